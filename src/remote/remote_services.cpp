#include "remote/tools.h"

#include "platform/os/locations.h"
#include "policy/path_policy.h"
#include "remote/rclone_tool.h"

namespace companion::remote {

RemoteTools RemoteTools::system() {
    RemoteTools tools;
    tools.run = runCommand;
    tools.start = [](const platform::SpawnOptions& options, std::string* error) {
        return platform::RunningProcess::start(options, error);
    };
    tools.mountTable = mountedFileSystems;
    tools.rclone = [] { return rclonePath(); };
    tools.environment = [](const platform::Environment& extra) { return rcloneEnvironment(extra); };
    tools.resolve = resolveConnection;
    tools.umountPath = platform::resolveSystemPath("/sbin/umount");
    tools.psPath = platform::resolveSystemPath("/bin/ps");
    tools.sshPath = platform::resolveSystemPath("/usr/bin/ssh");
    return tools;
}

}  // namespace companion::remote
