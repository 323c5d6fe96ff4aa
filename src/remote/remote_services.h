// The services the remote-storage operations run on, gathered so that a
// test can put a fake one in place: the one-shot runner, the start of
// long-lived children, the mount table, the rclone program and its
// environment, connection resolution, and the fixed system tools (resolved
// under the system root).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/child_process.h"
#include "platform/os/mount_table.h"
#include "process/runner.h"
#include "rclone/rclone_tool.h"
#include "remote/connection_description.h"

namespace companion::remote {

using ProcessStarter =
    std::function<std::shared_ptr<platform::RunningProcess>(const platform::SpawnOptions&, std::string* error)>;

struct RemoteServices {
    CommandRunner run;
    ProcessStarter start;
    std::function<platform::MountTable()> mountTable;
    rclone::RcloneProgram rclone;
    std::function<std::optional<RemoteTarget>(const ConnectionDescription&, std::string_view path)> resolve;
    std::string umountPath;  // /sbin/umount under the system root
    std::string psPath;      // /bin/ps
    std::string sshPath;     // /usr/bin/ssh

    // The real ones: runCommand, RunningProcess::start, mountedFileSystems,
    // RcloneProgram::system(), resolveConnection, and the system tools
    // resolved now.
    static RemoteServices system();
};

}  // namespace companion::remote
