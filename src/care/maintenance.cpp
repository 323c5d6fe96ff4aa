#include "care/maintenance.h"

#include <unistd.h>

#include "platform/os/locations.h"

namespace companion::care {

namespace {

constexpr double kUnprivilegedTimeLimit = 120;

constexpr const char* kLsregister =
    "/System/Library/Frameworks/CoreServices.framework/Frameworks/LaunchServices.framework/Support/lsregister";

std::map<std::string, CompanionMaintenance::Task> buildCatalogue() {
    // The real user id: the agent runs as the logged-in user, whose folder the
    // command repairs even though it runs as the superuser.
    const std::string uid = std::to_string(::getuid());
    // Each value is the admin flag followed by the commands. The flag covers the whole task, so a
    // task that needed both kinds of command would have to be split in two.
    return {
        {"dns", {true, {{"/usr/bin/dscacheutil", "-flushcache"}, {"/usr/bin/killall", "-HUP", "mDNSResponder"}}}},
        {"purgeable", {true, {{"/usr/bin/tmutil", "thinlocalsnapshots", "/", "999999999999", "4"}}}},
        {"spotlight", {true, {{"/usr/bin/mdutil", "-E", "/"}}}},
        {"ram", {true, {{"/usr/sbin/purge"}}}},
        {"launchservices",
         {false, {{kLsregister, "-kill", "-r", "-domain", "local", "-domain", "system", "-domain", "user"}}}},
        {"quicklook", {false, {{"/usr/bin/qlmanage", "-r"}, {"/usr/bin/qlmanage", "-r", "cache"}}}},
        {"permissions", {true, {{"/usr/sbin/diskutil", "resetUserPermissions", "/", uid}}}},
        {"fonts", {false, {{"/usr/bin/atsutil", "databases", "-removeUser"}}}},
    };
}

std::vector<Command> commandsWhere(const std::vector<CompanionMaintenance::Task>& tasks, bool admin) {
    std::vector<Command> commands;
    // Task order and the order inside a task are both kept. For dns, quicklook, spotlight with
    // admin true, the result is the two dns commands and then the spotlight one.
    for (const auto& task : tasks) {
        if (task.admin != admin) continue;
        commands.insert(commands.end(), task.commands.begin(), task.commands.end());
    }
    return commands;
}

}  // namespace

CareRunners CareRunners::system() {
    return {companion::runCommand, companion::runAsAdministrator, companion::runAppleScript};
}

Command underSystemRoot(Command command) {
    // Only the executable is placed; arguments such as the "/" given to mdutil stay as written.
    if (!command.empty()) command.front() = platform::resolveSystemPath(command.front());
    return command;
}

const std::map<std::string, CompanionMaintenance::Task>& CompanionMaintenance::catalogue() {
    static const std::map<std::string, Task> tasks = buildCatalogue();
    return tasks;
}

std::optional<std::vector<CompanionMaintenance::Task>> CompanionMaintenance::tasksFor(
    const std::vector<std::string>& keys) {
    const auto& all = catalogue();
    std::vector<Task> tasks;
    tasks.reserve(keys.size());
    for (const std::string& key : keys) {
        const auto found = all.find(key);
        // One unknown key rejects the whole request, so no part of it runs. An empty key list is
        // not an error and gives an empty task list.
        if (found == all.end()) return std::nullopt;
        tasks.push_back(found->second);
    }
    return tasks;
}

std::vector<Command> CompanionMaintenance::unprivilegedCommands(const std::vector<Task>& tasks) {
    return commandsWhere(tasks, false);
}

std::vector<Command> CompanionMaintenance::privilegedCommands(const std::vector<Task>& tasks) {
    return commandsWhere(tasks, true);
}

AdministratorResult CompanionMaintenance::run(const std::vector<Task>& tasks, const CareRunners& runners) {
    for (const Command& command : unprivilegedCommands(tasks)) {
        const Command placed = underSystemRoot(command);
        // A failing or hanging tool neither stops the others nor changes the reply.
        (void)runners.run(placed.front(), Command(placed.begin() + 1, placed.end()), std::nullopt, std::nullopt,
                          kUnprivilegedTimeLimit);
    }
    std::vector<Command> privileged;
    for (Command& command : privilegedCommands(tasks)) privileged.push_back(underSystemRoot(std::move(command)));
    return runners.runAsAdministrator(privileged);
}

feature::Refusal<bool, std::string> CompanionMaintenance::runMaintenanceCheck(
    const std::vector<std::string>& tasks) const {
    if (tasksFor(tasks)) return std::nullopt;
    return feature::refuse({"tasks", "names of the maintenance tasks"}, false, std::string("invalid"));
}

void CompanionMaintenance::runMaintenance(std::vector<std::string> tasks,
                                          feature::Reply<bool, std::string> reply) const {
    const auto found = tasksFor(tasks);  // found by the check
    const AdministratorResult outcome = run(found ? *found : std::vector<Task>{}, runners_);
    reply(outcome.ok, outcome.message);
}

}  // namespace companion::care
