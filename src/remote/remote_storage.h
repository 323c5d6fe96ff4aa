// Remote storage: the operations that run the companion's bundled rclone.
// Built so far: whether the tool is there (rcloneInstalledWithReply:).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "remote/rclone_tool.h"
#include "service/protocol.h"

namespace companion::remote {

// What the feature asks of the file system, so that tests can answer.
class FileProbe {
public:
    virtual ~FileProbe() = default;
    // A regular file (links followed) that the agent may execute.
    virtual bool isExecutableFile(const std::string& path) const = 0;
};

// The real file system.
const FileProbe& systemFileProbe();

// Where the bundled rclone is, decided once: the bundle's
// Contents/Helpers/rclone when it is an executable file; absent otherwise
// (also outside a bundle), and then for the life of the process.
class RcloneLocation {
public:
    RcloneLocation(std::optional<std::string> bundlePath, const FileProbe& probe);
    // rclonePath(): the one every rclone run of the process uses.
    static const RcloneLocation& forThisProcess();

    const std::optional<std::string>& rclonePath() const { return path_; }

private:
    RcloneLocation() = default;
    std::optional<std::string> path_;
};

class RemoteStorage {
public:
    explicit RemoteStorage(const RcloneLocation& location) : location_(location) {}

    // Connection queue: answers at once and runs nothing.
    void rcloneInstalled(service::RcloneInstalledArguments arguments,
                         service::ReplyOf<service::Op::rcloneInstalledWithReply> reply) const;

private:
    const RcloneLocation& location_;
};

}  // namespace companion::remote
