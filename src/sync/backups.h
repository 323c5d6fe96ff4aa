// The list of the system backup tool's backups, as the tool prints it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "process/runner.h"
#include "sync/git_status.h"

namespace companion::sync {

struct BackupTools {
    ToolRunner run;
    std::string tmutilPath;  // /usr/bin/tmutil under the system root

    static BackupTools system();
};

// timeMachineBackupsWithReply: -- the tool's standard output whatever its
// status (empty when it failed or could not start).
std::string timeMachineBackups(const BackupTools& tools);

}  // namespace companion::sync
