// The list of the system backup tool's backups, as the tool prints it.
#pragma once

#include <string>

#include "feature/reply.h"
#include "process/runner.h"

namespace companion::sync {

struct BackupTools {
    CommandRunner run;
    std::string tmutilPath;  // /usr/bin/tmutil under the system root

    static BackupTools system();
};

// The tool's standard output whatever its status (empty when it failed or
// could not start).
std::string timeMachineBackups(const BackupTools& tools);

class Backups {
public:
    explicit Backups(BackupTools tools) : tools_(std::move(tools)) {}
    // timeMachineBackupsWithReply:
    void timeMachineBackupsWithReply(feature::Reply<std::string> reply) const { reply(timeMachineBackups(tools_)); }

private:
    BackupTools tools_;
};

}  // namespace companion::sync
