// One-click maintenance: a fixed catalogue of tasks, each a list of tool
// commands, and the runner of a chosen subset. Unprivileged commands run
// first, one after another; every privileged command of the request then goes
// into one administrator run, so that a request asks for a password at most
// once.
//
// The catalogue names the tools by their absolute system paths; they are
// placed under the system root (COMPANION_SYSTEM_ROOT) when they run.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/child_process.h"
#include "process/runner.h"

namespace companion::care {

// What the care operations run their tools through; tests put fakes here.
struct CareRunners {
    std::function<CommandResult(const std::string& executable, const std::vector<std::string>& arguments,
                                const std::optional<std::string>& input,
                                const std::optional<platform::Environment>& environment, double timeLimit)>
        run;
    std::function<AdministratorResult(const std::vector<Command>& commands)> runAsAdministrator;
    std::function<AppleScriptResult(const std::string& source)> runAppleScript;

    // runCommand, runAsAdministrator and runAppleScript.
    static CareRunners system();
};

// A command of the catalogue (or of a reset) with its executable placed under
// the system root: what actually runs.
Command underSystemRoot(Command command);

struct MaintenanceOutcome {
    bool ok = false;
    std::string message;
};

class CompanionMaintenance {
public:
    struct Task {
        bool admin = false;
        std::vector<Command> commands;  // each: the tool's absolute path, then its arguments
        bool operator==(const Task&) const = default;
    };

    // The eight tasks by key, built once (the first caller builds it, the
    // others wait) and never changed.
    static const std::map<std::string, Task>& catalogue();

    // The tasks of `keys`, in their order (a key given twice gives its task
    // twice); nullopt when any key is not in the catalogue (compared exactly).
    static std::optional<std::vector<Task>> tasksFor(const std::vector<std::string>& keys);

    // The unprivileged commands of `tasks` in task order, then the privileged
    // ones likewise (the list for the one administrator run).
    static std::vector<Command> unprivilegedCommands(const std::vector<Task>& tasks);
    static std::vector<Command> privilegedCommands(const std::vector<Task>& tasks);

    // runMaintenance:reply: after its keys were found: every unprivileged
    // command (120 s each, results ignored), then one administrator run of
    // the privileged ones. Blocks: run it on `work`.
    static MaintenanceOutcome run(const std::vector<Task>& tasks, const CareRunners& runners);
};

}  // namespace companion::care
