// The services the remote-storage and sync operations run on, gathered so
// that a test can put a fake one in place: the one-shot runner, the start of
// long-lived children, the mount table, the rclone executable and its
// environment, connection resolution, and the fixed system tools (resolved
// under the system root).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/mount_table.h"
#include "platform/os/child_process.h"
#include "process/runner.h"
#include "remote/connection.h"

namespace companion::remote {

using CommandRunner = std::function<CommandResult(
    const std::string& executable, const std::vector<std::string>& arguments, const std::optional<std::string>& input,
    const std::optional<platform::Environment>& environment, double timeLimit)>;
using ProcessStarter =
    std::function<std::shared_ptr<platform::RunningProcess>(const platform::SpawnOptions&, std::string* error)>;

struct RemoteTools {
    CommandRunner run;
    ProcessStarter start;
    std::function<platform::MountTable()> mountTable;
    std::function<std::optional<std::string>()> rclone;
    std::function<platform::Environment(const platform::Environment& extra)> environment;
    std::function<std::optional<RemoteTarget>(const ConnectionDescription&, std::string_view path)> resolve;
    std::string umountPath;  // /sbin/umount under the system root
    std::string psPath;      // /bin/ps
    std::string sshPath;     // /usr/bin/ssh

    // The real ones: runCommand, RunningProcess::start, mountedFileSystems,
    // rclonePath, rcloneEnvironment, resolveConnection, and the system tools
    // resolved now.
    static RemoteTools system();
};

}  // namespace companion::remote
