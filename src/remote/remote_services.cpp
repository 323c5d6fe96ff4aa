#include "remote/remote_services.h"

#include "platform/os/locations.h"
#include "policy/path_policy.h"

namespace companion::remote {

RemoteServices RemoteServices::system() {
    RemoteServices services;
    services.run = runCommand;
    services.start = [](const platform::SpawnOptions& options, std::string* error) {
        return platform::RunningProcess::start(options, error);
    };
    services.mountTable = mountedFileSystems;
    services.rclone = rclone::RcloneProgram::system();
    services.resolve = resolveConnection;
    services.umountPath = platform::resolveSystemPath("/sbin/umount");
    services.psPath = platform::resolveSystemPath("/bin/ps");
    services.sshPath = platform::resolveSystemPath("/usr/bin/ssh");
    return services;
}

}  // namespace companion::remote
