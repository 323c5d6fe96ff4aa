#include "sync/backups.h"

#include "platform/os/locations.h"

namespace companion::sync {
namespace {

constexpr double kListTimeLimit = 10;

}  // namespace

BackupTools BackupTools::system() { return BackupTools{runCommand, platform::resolveSystemPath("/usr/bin/tmutil")}; }

std::string timeMachineBackups(const BackupTools& tools) {
    return tools.run(tools.tmutilPath, {"listbackups"}, std::nullopt, std::nullopt, kListTimeLimit).output;
}

}  // namespace companion::sync
