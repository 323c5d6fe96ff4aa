#include "remote/remote_storage.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/os/files.h"

namespace companion::remote {

namespace {

class SystemFileProbe final : public FileProbe {
public:
    bool isExecutableFile(const std::string& path) const override {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
    }
};

}  // namespace

const FileProbe& systemFileProbe() {
    static const SystemFileProbe probe;
    return probe;
}

RcloneLocation::RcloneLocation(std::optional<std::string> bundlePath, const FileProbe& probe) {
    if (!bundlePath) return;
    std::string candidate = platform::appendingPathComponent(*bundlePath, kHelperRelativePath);
    if (probe.isExecutableFile(candidate)) path_ = std::move(candidate);
}

const RcloneLocation& RcloneLocation::forThisProcess() {
    static const RcloneLocation location = [] {
        RcloneLocation here;
        here.path_ = remote::rclonePath();
        return here;
    }();
    return location;
}

void RemoteStorage::rcloneInstalled(service::RcloneInstalledArguments /*arguments*/,
                                    service::ReplyOf<service::Op::rcloneInstalledWithReply> reply) const {
    reply(location_.rclonePath().has_value());
}

}  // namespace companion::remote
