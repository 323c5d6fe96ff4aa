#include "care/launch_items.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "platform/os/bundle.h"
#include "platform/os/files.h"
#include "platform/os/locations.h"
#include "platform/standins/trash.h"
#include "platform/os/unique_fd.h"
#include "policy/path_policy.h"
#include "process/runner.h"

namespace companion::care {
namespace {

constexpr double kLaunchctlListLimit = 10;
constexpr double kLaunchctlSwitchLimit = 15;
constexpr std::size_t kMaxPropertyList = 1u << 20;
// What a refused lookup broke, until it says which rule.
constexpr feature::Rule kUnlocated{"plist", "a launch item of the domain"};

// ^[A-Za-z0-9_.@][A-Za-z0-9_.@-]*$
bool isLabel(std::string_view text) {
    // A '-' is refused only at the front: "-a" fails, "a-b" passes. With '/' outside the alphabet,
    // a label stays a single component of the service target that setLaunchItem builds.
    if (text.empty() || text.front() == '-') return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        // Without the cast a byte above 0x7F could reach isalnum as a negative number, which is
        // undefined.
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.' || c == '@' || c == '-';
    });
}

std::string launchctl() { return platform::resolveSystemPath("/bin/launchctl"); }

// For user id 501 this gives "gui/501", launchd's name for that user's login session.
std::string userTarget() { return "gui/" + std::to_string(::getuid()); }

// The property list's bytes, read through the held folder without
// following a link.
std::optional<std::string> readHeld(const HeldItem& held) {
    // The type can only be checked once the file is open, so O_NONBLOCK keeps the open from
    // waiting when the name turns out to be a FIFO.
    const platform::UniqueFd file(
        ::openat(held.parentFd(), held.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    // The descriptor is examined, not the name, so the file judged here is the file read below.
    // Device and inode are compared together because an inode number is unique only within its
    // device. The size limit is inclusive.
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != held.inode ||
        st.st_dev != held.device || st.st_size > static_cast<off_t>(kMaxPropertyList)) {
        return std::nullopt;
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        // The file can grow after fstat, so the limit is applied again to what arrives; the excess
        // held in memory is at most one buffer.
        if (bytes.size() > kMaxPropertyList) return std::nullopt;
    }
    return bytes;
}

}  // namespace

std::optional<LaunchDomain> launchDomain(std::string_view domain) {
    if (domain == "user") {
        return LaunchDomain{platform::homeDirectoryForCurrentUser() + "/Library/LaunchAgents", userTarget(), false};
    }
    if (domain == "agent")
        return LaunchDomain{platform::resolveSystemPath("/Library/LaunchAgents"), userTarget(), true};
    if (domain == "daemon") return LaunchDomain{platform::resolveSystemPath("/Library/LaunchDaemons"), "system", true};
    return std::nullopt;
}

std::optional<LaunchItemLocation> locateLaunchItem(const std::string& label, const std::string& plist,
                                                   const std::string& domain, feature::Rule* broken) {
    auto refused = [broken](const feature::Rule& rule) {
        if (broken != nullptr) *broken = rule;
        return std::nullopt;
    };
    auto where = launchDomain(domain);
    if (!where) return refused({"domain", "user, agent or daemon"});
    if (!isLabel(label)) return refused({"label", "a launch item label"});
    auto path = sanitizedPath(plist);
    if (!path || !path->ends_with(".plist") || platform::deletingLastPathComponent(*path) != where->folder) {
        return refused({"plist", "an existing .plist file directly in the domain's folder"});
    }
    constexpr feature::Rule kReadable{"plist", "a readable property list of at most 1 MiB"};
    auto held = HeldItem::hold(*path);
    if (!held) return refused(kReadable);
    auto bytes = readHeld(*held);
    if (!bytes) return refused(kReadable);
    platform::PropertyListLimits limits;
    limits.maxBytes = kMaxPropertyList;
    auto dictionary = platform::Bundle::parseInfo(*bytes, limits);
    if (!dictionary) return refused(kReadable);
    constexpr feature::Rule kLabelled{"plist", "a property list whose Label is the label given"};
    const auto found = dictionary->find("Label");
    if (found == dictionary->end()) return refused(kLabelled);
    const auto* text = std::get_if<std::string>(&found->second);
    if (text == nullptr || *text != label) return refused(kLabelled);
    return LaunchItemLocation{*path, where->serviceTarget, where->admin, std::move(*held)};
}

std::string uniquePathInFolder(const std::string& folder, const std::string& name) {
    for (unsigned n = 1;; ++n) {
        std::string candidate = folder + "/" + platform::numberedName(name, n);
        struct stat st {};
        if (::lstat(candidate.c_str(), &st) != 0) return candidate;
    }
}

LaunchReply setLaunchItem(const LaunchItemLocation& location, const std::string& label, bool enabled) {
    // The order matters: launchd won't bootstrap a service that is still disabled, so enable comes
    // first. For user 501 and label a.b, switching on runs "enable gui/501/a.b" and then
    // "bootstrap gui/501" with the property list's path.
    const std::vector<Command> commands{
        {launchctl(), enabled ? "enable" : "disable", location.serviceTarget + "/" + label},
        {launchctl(), enabled ? "bootstrap" : "bootout", location.serviceTarget, location.plistPath}};
    // Both commands share one administrator run, and here, unlike in the user's domain below, its
    // outcome is the reply.
    if (location.admin) {
        const AdministratorResult result = runAsAdministrator(commands);
        return {result.ok, result.message};
    }
    // What the tool says is not reported: the item may already be in the
    // state asked for.
    for (const Command& command : commands) {
        runCommand(command.front(), Command(command.begin() + 1, command.end()), std::nullopt, std::nullopt,
                   kLaunchctlSwitchLimit);
    }
    return {true, ""};
}

LaunchReply moveLaunchItemToTrash(const LaunchItemLocation& location) {
    const HeldItem& held = location.held;
    // What was checked is what moves: a file replaced since is refused, and
    // one replaced in the instant before the move is put back.
    if (!held.unchanged()) return {false, "invalid"};
    if (!location.admin) {
        const platform::TrashOutcome outcome = platform::trashItemAt(held.parentFd(), held.name, held.identity());
        if (outcome.ok) return {true, ""};
        return {false, outcome.replaced ? "invalid" : "trash"};
    }
    const platform::UniqueFd trash = platform::openTrashDirectory();
    if (!trash) return {false, "trash"};
    const std::string trashName =
        platform::lastPathComponent(uniquePathInFolder(platform::trashDirectory(), held.name));
    const std::string destination = pinnedPathIn(trash.get(), trashName);
    const std::string owner = std::to_string(::getuid()) + ":" + std::to_string(::getgid());
    const AdministratorResult result =
        runAsAdministrator({{platform::resolveSystemPath("/bin/mv"), "-n", held.pinnedPath(), destination},
                            {platform::resolveSystemPath("/usr/sbin/chown"), "-h", owner, destination}});
    // The file system decides, not the shell's status.
    switch (settleShellMove(held, trash.get(), trashName)) {
        case ShellMove::checked:
            return {true, ""};
        case ShellMove::replaced:
            return {false, "invalid"};
        case ShellMove::unknown:
            break;
    }
    if (held.gone()) return {true, ""};
    return {false, result.message.empty() ? std::string("trash") : result.message};
}

std::pair<std::string, std::string> launchctlState() {
    // Neither result's status is looked at: the pair carries whatever each command printed, the
    // disabled listing first.
    const CommandResult disabled =
        runCommand(launchctl(), {"print-disabled", userTarget()}, std::nullopt, std::nullopt, kLaunchctlListLimit);
    const CommandResult loaded = runCommand(launchctl(), {"list"}, std::nullopt, std::nullopt, kLaunchctlListLimit);
    return {disabled.output, loaded.output};
}

std::string loginItemsScript() {
    // Gives one line per item: name, tab, path, linefeed. With no login items the result is an
    // empty text.
    return "tell application \"System Events\"\n"
           "    set out to \"\"\n"
           "    repeat with i in every login item\n"
           "        set out to out & (name of i) & tab & (path of i) & linefeed\n"
           "    end repeat\n"
           "    return out\n"
           "end tell";
}

std::string removeLoginItemScript(std::string_view name) {
    // Precondition: the name has passed isAcceptedLoginItemName. Only escaping is done here, and
    // removeLoginItem adds no check of its own.
    return "tell application \"System Events\" to delete login item \"" + appleScriptStringEscaped(name) + "\"";
}

std::optional<std::string> loginItems() {
    AppleScriptResult run = runAppleScript(loginItemsScript());
    // nullopt means the script failed; an empty string means it ran and had nothing to list.
    if (run.error) return std::nullopt;
    return run.result ? std::move(*run.result) : std::string();
}

bool isAcceptedLoginItemName(std::string_view name) { return !name.empty() && !containsControlCharacter(name); }

bool removeLoginItem(std::string_view name) { return !runAppleScript(removeLoginItemScript(name)).error; }

feature::Refusal<bool, std::string> LaunchItems::setLaunchItemWithLabelCheck(const std::string& label,
                                                                             const std::string& plist,
                                                                             const std::string& domain, bool enabled) {
    feature::Rule broken = kUnlocated;
    auto location = locateLaunchItem(label, plist, domain, &broken);
    if (!location) return feature::refuse(broken, false, std::string("invalid"));
    checkedSets_.put({label, plist, domain, enabled}, std::make_shared<LaunchItemLocation>(std::move(*location)));
    return std::nullopt;
}

LaunchReply LaunchItems::set(const std::string& label, const std::string& plist, const std::string& domain,
                             bool enabled) {
    auto location = checkedSets_.take({label, plist, domain, enabled});
    // The location from checkSet is used as it stands; without one the same lookup runs below, so
    // set also works with no check before it.
    if (location) return setLaunchItem(**location, label, enabled);
    auto again = locateLaunchItem(label, plist, domain);
    return again ? setLaunchItem(*again, label, enabled) : LaunchReply{false, "invalid"};
}

void LaunchItems::setLaunchItemWithLabel(std::string label, std::string plist, std::string domain, bool enabled,
                                         feature::Reply<bool, std::string> reply) {
    auto [ok, text] = set(label, plist, domain, enabled);
    reply(ok, std::move(text));
}

feature::Refusal<bool, std::string> LaunchItems::removeLaunchItemWithLabelCheck(const std::string& label,
                                                                                const std::string& plist,
                                                                                const std::string& domain) {
    feature::Rule broken = kUnlocated;
    auto first = locateLaunchItem(label, plist, domain, &broken);
    if (!first) return feature::refuse(broken, false, std::string("invalid"));
    // The disable step looks for the item again; when that look fails the
    // move follows at once, here.
    auto second = locateLaunchItem(label, plist, domain);
    if (!second) {
        auto [moved, text] = moveLaunchItemToTrash(*first);
        return feature::answeredAtOnce(moved, std::move(text));
    }
    checkedRemovals_.put({label, plist, domain},
                         std::make_shared<Removal>(Removal{std::move(*first), std::move(*second)}));
    return std::nullopt;
}

LaunchReply LaunchItems::remove(const std::string& label, const std::string& plist, const std::string& domain) {
    auto removal = checkedRemovals_.take({label, plist, domain});
    if (!removal) {
        auto first = locateLaunchItem(label, plist, domain);
        if (!first) return {false, "invalid"};
        // The reply is ignored, so the move follows even if switching off failed. It has to come
        // first: bootout is given the property list's path, which no longer leads to the file
        // after the move.
        setLaunchItem(*first, label, false);
        return moveLaunchItemToTrash(*first);
    }
    setLaunchItem((*removal)->second, label, false);
    return moveLaunchItemToTrash((*removal)->first);
}

void LaunchItems::removeLaunchItemWithLabel(std::string label, std::string plist, std::string domain,
                                            feature::Reply<bool, std::string> reply) {
    auto [ok, text] = remove(label, plist, domain);
    reply(ok, std::move(text));
}

void LaunchItems::launchctlStateWithReply(feature::Reply<std::string, std::string> reply) const {
    auto [disabled, loaded] = launchctlState();
    reply(std::move(disabled), std::move(loaded));
}

feature::Refusal<bool> LaunchItems::removeLoginItemWithNameCheck(const std::string& name) const {
    if (isAcceptedLoginItemName(name)) return std::nullopt;
    return feature::refuse({"name", "a non-empty name without control characters"}, false);
}

}  // namespace companion::care
