#include "care/uninstaller.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <thread>

#include "platform/os/bundle.h"
#include "platform/os/files.h"
#include "platform/os/locations.h"
#include "platform/standins/trash.h"
#include "platform/os/unique_fd.h"
#include "policy/path_policy.h"
#include "process/runner.h"

namespace companion::care {
namespace {

using Clock = std::chrono::steady_clock;

// ^[A-Za-z0-9_.@][A-Za-z0-9_.@-]*$
bool isIdentifier(std::string_view text) {
    if (text.empty() || text.front() == '-') return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.' || c == '@' || c == '-';
    });
}

std::string lowered(std::string_view text) {
    std::string out(text);
    // Works byte by byte, so in the C locale only A to Z change and accented UTF-8 letters keep
    // their case.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

constexpr std::string_view kByIdentifier[] = {"Application Support",
                                              "Caches",
                                              "Preferences",
                                              "Containers",
                                              "Group Containers",
                                              "Saved Application State",
                                              "HTTPStorages",
                                              "WebKit",
                                              "Cookies",
                                              "Application Scripts",
                                              "Logs",
                                              "LaunchAgents"};
// A display name is a weaker sign than an identifier, so it counts in fewer folders: a file "Foo"
// is accepted in Caches but not in Preferences.
constexpr std::string_view kByName[] = {"Application Support", "Caches", "Logs"};

template <std::size_t N>
bool among(const std::string_view (&list)[N], std::string_view value) {
    return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

// The two belong together: the identifier was read from a folder whose device and inode matched
// the held entry.
struct InspectedApplication {
    ApplicationInfo info;
    HeldItem held;
};

std::optional<InspectedApplication> inspectHeld(const std::string& bundlePath, HeldItem::Folders* folders) {
    auto path = sanitizedPath(bundlePath);
    if (!path || !path->ends_with(".app")) return std::nullopt;
    const auto applicationFolders = uninstallerApplicationFolders();
    // Only direct children of these folders are accepted, so /Applications/Sub/Foo.app is refused.
    if (std::find(applicationFolders.begin(), applicationFolders.end(), platform::deletingLastPathComponent(*path)) ==
        applicationFolders.end()) {
        return std::nullopt;
    }
    auto held = HeldItem::hold(*path, folders);
    if (!held || held->type != S_IFDIR) return std::nullopt;
    // The bundle is read through a descriptor of the entry that was held, so
    // that its identifier is the one of the folder that will be moved.
    const platform::UniqueFd folder(
        ::openat(held->parentFd(), held->name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    // The name could lead to another folder by the time openat runs; equal device and inode show
    // that it is still the held one.
    if (!folder || ::fstat(folder.get(), &st) != 0 || st.st_dev != held->device || st.st_ino != held->inode) {
        return std::nullopt;
    }
    // This path leads to the open folder itself, whatever its name points to by now. The
    // descriptor must stay open while the bundle is read.
    auto bundle = platform::Bundle::open("/proc/self/fd/" + std::to_string(folder.get()));
    if (!bundle) return std::nullopt;
    auto identifier = bundle->bundleIdentifier();
    // A bundle with no identifier, or one outside the accepted alphabet, is refused, as is the
    // whole family under this prefix.
    if (!identifier || !isIdentifier(*identifier) || identifier->starts_with("es.quillorbit.")) return std::nullopt;
    // Identifiers under com.apple. pass only with a Mac App Store receipt in the bundle, which
    // separates applications installed from the store from those that belong to the system.
    if (identifier->starts_with("com.apple.") && !platform::fileExists(*path + "/Contents/_MASReceipt/receipt")) {
        return std::nullopt;
    }
    std::string name;
    // This name also decides which related files match by name. It falls back from display name to
    // bundle name to the folder's name without its extension: Foo.app gives "Foo".
    if (auto display = bundle->infoString("CFBundleDisplayName")) {
        name = *display;
    } else if (auto bundleName = bundle->infoString("CFBundleName")) {
        name = *bundleName;
    } else {
        name = platform::splitPathExtension(platform::lastPathComponent(*path)).first;
    }
    return InspectedApplication{ApplicationInfo{*path, *identifier, std::move(name)}, std::move(*held)};
}

std::optional<HeldItem> checkRelatedHeld(const std::string& path, const std::string& bundleIdentifier,
                                         const std::string& applicationName, HeldItem::Folders* folders) {
    auto standardized = sanitizedPath(path);
    if (!standardized) return std::nullopt;
    // The closing slash makes the test stop at a folder border, so "Library2" doesn't pass as
    // "Library", and neither do items directly in Library.
    const std::string prefix = platform::standardizingPath(platform::homeDirectoryForCurrentUser()) + "/Library/";
    const std::string parent = platform::deletingLastPathComponent(*standardized);
    if (!parent.starts_with(prefix)) return std::nullopt;
    // With home /Users/u, the item /Users/u/Library/Caches/com.example.foo has the parent
    // /Users/u/Library/Caches, which leaves "Caches". The view points into parent, so parent has
    // to outlive it.
    const std::string_view subFolder = std::string_view(parent).substr(prefix.size());
    auto held = HeldItem::hold(*standardized, folders);
    if (!held) return std::nullopt;
    // Either rule is enough, but each pairs its own folder list with its own way of matching.
    const bool byIdentifier = among(kByIdentifier, subFolder) && matchesBundleIdentifier(held->name, bundleIdentifier);
    const bool byName = among(kByName, subFolder) && matchesApplicationName(held->name, applicationName);
    if (!byIdentifier && !byName) return std::nullopt;
    return held;
}

std::vector<std::string> resolved(std::initializer_list<const char*> paths) {
    std::vector<std::string> out;
    for (const char* p : paths) out.push_back(platform::resolveSystemPath(p));
    return out;
}

bool anyStillRunning(const std::vector<platform::RunningApplication>& applications) {
    return std::any_of(applications.begin(), applications.end(), isStillRunning);
}

}  // namespace

std::vector<std::string> uninstallerApplicationFolders() {
    std::vector<std::string> folders;
    for (const std::string& folder : resolved({"/Applications", "/Applications/Utilities", "/Applications/Setapp"})) {
        // Standardized because inspectHeld compares these as plain text with the parent of a
        // sanitized path.
        folders.push_back(platform::standardizingPath(folder));
    }
    folders.push_back(platform::standardizingPath(platform::homeDirectoryForCurrentUser() + "/Applications"));
    return folders;
}

std::optional<ApplicationInfo> inspectApplication(const std::string& bundlePath) {
    // The hold ends when this returns, so the answer describes the bundle only at this moment;
    // prepareUninstall inspects it again and keeps the hold.
    auto inspected = inspectHeld(bundlePath, nullptr);
    if (!inspected) return std::nullopt;
    return std::move(inspected->info);
}

std::optional<std::string> checkRelatedItem(const std::string& path, const std::string& bundleIdentifier,
                                            const std::string& applicationName) {
    auto held = checkRelatedHeld(path, bundleIdentifier, applicationName, nullptr);
    if (!held) return std::nullopt;
    return held->path;
}

bool matchesBundleIdentifier(std::string_view fileName, std::string_view bundleIdentifier) {
    const std::string name = lowered(fileName);
    const std::string id = lowered(bundleIdentifier);
    // An empty identifier would otherwise turn the tests below into a search for dots and match
    // unrelated files, such as any name starting with one.
    if (id.empty()) return false;
    // The identifier must be bounded by dots or the ends of the name. com.example.foo matches
    // com.example.foo.plist, group.com.example.foo and group.com.example.foo.plist, but not
    // com.example.foobar.
    return name == id || name.starts_with(id + ".") || name.ends_with("." + id) ||
           name.find("." + id + ".") != std::string::npos;
}

bool matchesApplicationName(std::string_view fileName, std::string_view applicationName) {
    const auto first = applicationName.find_first_not_of(" \t");
    // A name made only of spaces and tabs matches nothing.
    if (first == std::string_view::npos) return false;
    const auto last = applicationName.find_last_not_of(" \t");
    const std::string name = lowered(applicationName.substr(first, last - first + 1));
    // The whole name must be equal apart from case: "Foo" matches "foo" but not "foo helper". Only
    // the application's name is trimmed, not the file's.
    return lowered(fileName) == name;
}

bool isStillRunning(const platform::RunningApplication& application) {
    if (application.isTerminated()) return false;
    const pid_t pid = application.processIdentifier();
    // kill gives zero and negative numbers a wider meaning, a process group or many processes, so
    // they must not reach it.
    if (pid <= 0) return false;
    // Signal 0 delivers nothing and only tests that the process exists. EPERM also means it
    // exists, but belongs to someone else.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

std::string trashDestination(const std::string& path, const std::set<std::string>& reserved) {
    const std::string folder = platform::trashDirectory();
    const std::string name = platform::lastPathComponent(path);
    for (unsigned n = 1;; ++n) {
        std::string candidate = folder + "/" + platform::numberedName(name, n);
        struct stat st {};
        if (::lstat(candidate.c_str(), &st) != 0 && reserved.count(candidate) == 0) return candidate;
    }
}

UninstallPlan prepareUninstall(const UninstallRequest& request) {
    UninstallPlan plan;
    HeldItem::Folders folders;
    for (const auto& group : request) {
        if (group.empty()) continue;
        auto inspected = inspectHeld(group.front(), &folders);
        if (!inspected) {
            // Related items are judged by the bundle's identifier and name, so without an accepted
            // bundle none of the group can be checked.
            for (const std::string& path : group) plan.statuses[path] = "invalid";
            continue;
        }
        UninstallPlan::Application application;
        application.bundleIdentifier = inspected->info.bundleIdentifier;
        // The client's own spelling is kept as the status key, while the hold carries the path
        // that is worked on.
        application.bundle = UninstallPlan::Item{group.front(), std::move(inspected->held)};
        for (std::size_t i = 1; i < group.size(); ++i) {
            auto held = checkRelatedHeld(group[i], inspected->info.bundleIdentifier, inspected->info.name, &folders);
            if (held) {
                application.related.push_back(UninstallPlan::Item{group[i], std::move(*held)});
            } else {
                // A refused related item doesn't stop the rest of its group.
                plan.statuses[group[i]] = "invalid";
            }
        }
        plan.applications.push_back(std::move(application));
    }
    return plan;
}

StatusTable uninstall(UninstallPlan plan, const UninstallTimings& timings) {
    StatusTable statuses = std::move(plan.statuses);
    auto& applications = plan.applications;

    // Quitting: the workspace is asked on the main queue, as the platform's is.
    std::vector<std::vector<platform::RunningApplication>> collected(applications.size());
    bool anyCollected = false;
    if (!applications.empty()) {
        dispatch::mainQueue()->sync([&] {
            const auto running = platform::runningApplications();
            for (std::size_t i = 0; i < applications.size(); ++i) {
                for (const auto& app : running) {
                    if (app.bundleIdentifier() == applications[i].bundleIdentifier ||
                        app.bundleURL() == applications[i].bundle.held.path) {
                        app.terminate();
                        collected[i].push_back(app);
                    }
                }
                anyCollected = anyCollected || !collected[i].empty();
            }
        });
    }

    // Waiting.
    const auto deadline = Clock::now() + timings.quitDeadline;
    for (;;) {
        if (std::none_of(collected.begin(), collected.end(), anyStillRunning)) break;
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(timings.pollInterval);
    }
    if (anyCollected) std::this_thread::sleep_for(timings.settle);

    // Moving.
    struct Queued {
        const UninstallPlan::Item* bundle;
        std::string destination;
    };
    std::vector<Queued> queued;
    std::set<std::string> reserved;
    const platform::UniqueFd trash = platform::openTrashDirectory();
    const int trashError = trash ? 0 : errno;
    for (std::size_t i = 0; i < applications.size(); ++i) {
        auto& application = applications[i];
        if (anyStillRunning(collected[i])) {
            statuses[application.bundle.clientPath] = "running";
            for (const auto& item : application.related) statuses[item.clientPath] = "running";
            continue;
        }
        const auto move = [&](const UninstallPlan::Item& item, bool isBundle) {
            // What was checked is what moves: an entry replaced since is refused,
            // and one replaced in the instant before the move is put back.
            if (!item.held.unchanged()) {
                statuses[item.clientPath] = "invalid";
                return;
            }
            const platform::TrashOutcome outcome =
                trash ? platform::trashItemAt(item.held.parentFd(), item.held.name, item.held.identity(), trash.get())
                      : platform::TrashOutcome{false, trashError, "", false, ""};
            if (outcome.ok || outcome.replaced) {
                statuses[item.clientPath] = outcome.ok ? "" : "invalid";
                return;
            }
            const int code = outcome.error;  // errno: the POSIX domain
            struct stat st {};
            const bool ownedBySuperuser =
                ::fstatat(item.held.parentFd(), item.held.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                st.st_uid == 0;
            if (isBundle && (ownedBySuperuser || code == EACCES)) {
                std::string destination = trashDestination(item.held.path, reserved);
                reserved.insert(destination);
                queued.push_back(Queued{&item, std::move(destination)});
                return;
            }
            statuses[item.clientPath] = isBundle && code == EPERM ? "appManagement" : "denied";
        };
        move(application.bundle, true);
        for (const auto& item : application.related) move(item, false);
    }

    // The administrator fallback: one run, one password prompt, for every
    // bundle queued. Its paths name the held folders (see HeldItem), and
    // each bundle is checked once more right before.
    if (!queued.empty()) {
        const std::string owner = std::to_string(::getuid()) + ":" + std::to_string(::getgid());
        const std::string mv = platform::resolveSystemPath("/bin/mv");
        const std::string chown = platform::resolveSystemPath("/usr/sbin/chown");
        const std::string chmod = platform::resolveSystemPath("/bin/chmod");
        const std::string find = platform::resolveSystemPath("/usr/bin/find");
        std::vector<Command> commands;
        std::vector<const Queued*> sent;
        for (const Queued& q : queued) {
            if (!trash || !q.bundle->held.unchanged()) {
                statuses[q.bundle->clientPath] = trash ? "invalid" : "denied";
                continue;
            }
            const std::string source = q.bundle->held.pinnedPath();
            const std::string destination = pinnedPathIn(trash.get(), platform::lastPathComponent(q.destination));
            commands.push_back({mv, "-n", source, destination});
            commands.push_back({chown, "-h", owner, destination});
            commands.push_back({chmod, "u+rwx", destination});
            commands.push_back({find, destination, "-mindepth", "1", "-type", "d", "-execdir", chown, "-h", owner, "{}",
                                "+", "-execdir", chmod, "u+rwx", "{}", "+"});
            sent.push_back(&q);
        }
        if (!commands.empty()) {
            const AdministratorBatchResult result = runAdministratorBatch(commands);
            for (const Queued* q : sent) {
                std::string& status = statuses[q->bundle->clientPath];
                const ShellMove move =
                    settleShellMove(q->bundle->held, trash.get(), platform::lastPathComponent(q->destination));
                if (move != ShellMove::unknown) {
                    status = move == ShellMove::checked ? "" : "invalid";
                } else if (q->bundle->held.gone()) {
                    status = "";
                } else if (!result.cancelled && !result.message.empty()) {
                    status = result.message;
                } else {
                    status = result.cancelled ? "cancelled" : "denied";
                }
            }
        }
    }
    return statuses;
}

feature::Refusal<StatusTable> Uninstaller::uninstallAppsCheck(const UninstallRequest& applications) {
    checked_.put(applications, std::make_shared<UninstallPlan>(prepareUninstall(applications)));
    return std::nullopt;
}

StatusTable Uninstaller::run(const UninstallRequest& request) {
    auto plan = checked_.take(request);
    // The plan is moved into uninstall, which owns its holds and lets go of them when it returns.
    return uninstall(plan ? std::move(**plan) : prepareUninstall(request), timings_);
}

}  // namespace companion::care
