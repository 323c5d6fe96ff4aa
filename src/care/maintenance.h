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

#include "feature/reply.h"
#include "platform/os/child_process.h"
#include "process/runner.h"

namespace companion::care {

// What the care operations run their tools through; tests put fakes here.
struct CareRunners {
    CommandRunner run;
    std::function<AdministratorResult(const std::vector<Command>& commands)> runAsAdministrator;
    std::function<AppleScriptResult(const std::string& source)> runAppleScript;

    // runCommand, runAsAdministrator and runAppleScript.
    static CareRunners system();
};

// A command of the catalogue (or of a reset) with its executable placed under
// the system root: what actually runs.
Command underSystemRoot(Command command);

class CompanionMaintenance {
public:
    explicit CompanionMaintenance(CareRunners runners) : runners_(std::move(runners)) {}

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
    // the privileged ones, whose outcome is the answer. Blocks: run it on
    // `work`.
    static AdministratorResult run(const std::vector<Task>& tasks, const CareRunners& runners);

    // runMaintenance:reply: -- refused with (false, "invalid") when a key
    // is not in the catalogue.
    feature::Refusal<bool, std::string> runMaintenanceCheck(const std::vector<std::string>& tasks) const;
    void runMaintenance(std::vector<std::string> tasks, feature::Reply<bool, std::string> reply) const;

private:
    CareRunners runners_;
};

}  // namespace companion::care
