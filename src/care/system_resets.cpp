#include "care/system_resets.h"

#include <chrono>
#include <memory>

#include "platform/dispatch/dispatch.h"
#include "platform/os/locations.h"
#include "platform/standins/workspace.h"
#include "policy/path_policy.h"

namespace companion::care {

namespace {

constexpr auto kRelaunchDelay = std::chrono::milliseconds(1500);
constexpr double kUnprivilegedResetTimeLimit = 10;
constexpr double kRecentItemsTimeLimit = 5;

// Plain ranges, unlike the library's character classes, don't depend on the locale.
bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// ^[A-Za-z0-9_.@][A-Za-z0-9_.@-]*$ : never empty, never an option.
bool isBundleIdentifierLike(std::string_view text) {
    if (text.empty() || text.front() == '-') return false;
    for (const char c : text) {
        if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '_' && c != '.' && c != '@' && c != '-') return false;
    }
    return true;
}

}  // namespace

SystemResets::SystemResets(CareRunners runners, std::string finderIdentifier)
    : runners_(std::make_shared<const CareRunners>(std::move(runners))),
      finderIdentifier_(std::move(finderIdentifier)) {}

std::vector<std::string> SystemResets::infoWindowPaths(const std::vector<std::string>& paths) {
    std::vector<std::string> kept;
    for (const std::string& path : paths) {
        // A path that sanitizedPath refuses is dropped without a word; the others still get their
        // windows.
        if (auto standardized = sanitizedPath(path)) kept.push_back(std::move(*standardized));
    }
    return kept;
}

std::string SystemResets::infoWindowScript(const std::vector<std::string>& keptPaths) {
    // "as alias" needs the file to exist when the script runs. A missing one raises an error that
    // ends the script, so windows for later paths are not opened.
    std::string source = "tell application \"Finder\"\nactivate\n";
    for (std::size_t i = 0; i < keptPaths.size(); ++i) {
        // The opening text already ends in a newline, so a separator is needed only between
        // entries: two paths give two lines, with "end tell" on its own line after them.
        if (i > 0) source += '\n';
        // Inside the string literal: \ and " escaped, control characters
        // refused before, so a path can never end the literal.
        source += "open information window of (POSIX file \"" + appleScriptStringEscaped(keptPaths[i]) + "\" as alias)";
    }
    source += "\nend tell";
    return source;
}

bool SystemResets::showInfoWindows(const std::vector<std::string>& paths) const {
    const std::vector<std::string> kept = infoWindowPaths(paths);
    if (kept.empty()) return false;
    return !runners_->runAppleScript(infoWindowScript(kept)).error;
}

void SystemResets::relaunchFinder(feature::Reply<bool> done) const {
    for (const platform::RunningApplication& finder :
         platform::runningApplicationsWithBundleIdentifier(finderIdentifier_)) {
        finder.terminate();
    }
    dispatch::mainQueue()->after(kRelaunchDelay, [identifier = finderIdentifier_, done = std::move(done)]() mutable {
        const auto url = platform::urlForApplicationWithBundleIdentifier(identifier);
        if (!url) {
            done(false);
            return;
        }
        std::string error;
        done(platform::openApplicationAtURL(*url, platform::OpenConfiguration{}, &error).has_value());
    });
}

bool SystemResets::isServiceName(std::string_view service) {
    // The loop alone would accept an empty name, since it would find no wrong character in it.
    if (service.empty()) return false;
    for (const char c : service) {
        if (!isAsciiLetter(c)) return false;
    }
    return true;
}

bool SystemResets::isResetClient(std::string_view client) {
    // "com.example.app" passes here. "/Applications/A.app" contains '/', fails, and is judged by
    // the path rule below. A word starting with '-' fails both, so a client can't be taken for an
    // option.
    if (isBundleIdentifierLike(client)) return true;
    // A path is passed on as given, not standardised; a "'" is refused
    // although the administrator line quotes every word.
    return client.starts_with('/') && !containsControlCharacter(client) && client.find('\'') == std::string_view::npos;
}

bool SystemResets::acceptsPermissionReset(const std::vector<std::string>& services,
                                          const std::vector<std::string>& clients,
                                          const std::vector<bool>& systemWide) {
    return !permissionResetBrokenRule(services, clients, systemWide);
}

std::optional<feature::Rule> SystemResets::permissionResetBrokenRule(const std::vector<std::string>& services,
                                                                     const std::vector<std::string>& clients,
                                                                     const std::vector<bool>& systemWide) {
    if (services.size() != clients.size() || services.size() != systemWide.size()) {
        return feature::Rule{"services, clients and systemWide", "arrays of one length"};
    }
    for (const std::string& service : services) {
        if (!isServiceName(service)) return feature::Rule{"services", "names of ASCII letters"};
    }
    for (const std::string& client : clients) {
        if (!isResetClient(client)) {
            return feature::Rule{"clients",
                                 "bundle identifiers, or absolute paths without control characters or \"'\""};
        }
    }
    return std::nullopt;
}

SystemResets::ResetPlan SystemResets::permissionResetPlan(const std::vector<std::string>& services,
                                                          const std::vector<std::string>& clients,
                                                          const std::vector<bool>& systemWide) {
    ResetPlan plan;
    // Entries at one index belong together. With services Camera and Microphone and systemWide
    // false and true, the first reset goes to the unprivileged list and the second to the
    // privileged one.
    for (std::size_t i = 0; i < services.size(); ++i) {
        Command command{"/usr/bin/tccutil", "reset", services[i], clients[i]};
        (systemWide[i] ? plan.privileged : plan.unprivileged).push_back(std::move(command));
    }
    return plan;
}

feature::Refusal<bool> SystemResets::finderGetInfoWithPathsCheck(const std::vector<std::string>& paths) {
    if (!infoWindowPaths(paths).empty()) return std::nullopt;
    return feature::refuse({"paths", "a list holding an absolute path that exists"}, false);
}

feature::Refusal<bool, std::string> SystemResets::resetPermissionsWithServicesCheck(
    const std::vector<std::string>& services, const std::vector<std::string>& clients,
    const std::vector<bool>& systemWide) {
    if (auto broken = permissionResetBrokenRule(services, clients, systemWide)) {
        return feature::refuse(*broken, false, std::string("invalid"));
    }
    return std::nullopt;
}

void SystemResets::resetPermissionsWithServices(std::vector<std::string> services, std::vector<std::string> clients,
                                                std::vector<bool> systemWide,
                                                feature::Reply<bool, std::string> reply) const {
    const AdministratorResult outcome = resetPermissions(services, clients, systemWide);
    reply(outcome.ok, outcome.message);
}

AdministratorResult SystemResets::resetPermissions(const std::vector<std::string>& services,
                                                   const std::vector<std::string>& clients,
                                                   const std::vector<bool>& systemWide) const {
    ResetPlan plan = permissionResetPlan(services, clients, systemWide);
    for (Command& command : plan.unprivileged) {
        const Command placed = underSystemRoot(std::move(command));
        (void)runners_->run(placed.front(), Command(placed.begin() + 1, placed.end()), std::nullopt, std::nullopt,
                            kUnprivilegedResetTimeLimit);
    }
    std::vector<Command> privileged;
    for (Command& command : plan.privileged) privileged.push_back(underSystemRoot(std::move(command)));
    return runners_->runAsAdministrator(privileged);
}

// Ending the process is enough for a restart, because launchd starts the service again when it is
// next needed.
void SystemResets::restartRecentItems() const {
    (void)runners_->run(platform::resolveSystemPath("/usr/bin/killall"), {"sharedfilelistd"}, std::nullopt,
                        std::nullopt, kRecentItemsTimeLimit);
}

}  // namespace companion::care
