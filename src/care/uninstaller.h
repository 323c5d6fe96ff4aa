// The application uninstaller (uninstallApps:reply:): each group of the
// request is an application bundle's path followed by the paths of its
// related items in the user's library. Every path is checked on the
// connection's queue; running copies are asked to quit; what passed goes to
// the user's Trash (never deleted), a bundle the user may not move through
// one administrator run for the whole request. Every path the client sent
// gets a status under the client's own string.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "care/held_item.h"
#include "feature/reply.h"
#include "platform/dispatch/dispatch.h"
#include "platform/standins/workspace.h"

namespace companion::care {

struct ApplicationInfo {
    std::string path;  // standardized
    std::string bundleIdentifier;
    std::string name;  // CFBundleDisplayName, else CFBundleName, else the file name without extension
};

// The folders a bundle must lie in directly: /Applications,
// /Applications/Utilities, /Applications/Setapp (under the system root) and
// <home>/Applications.
std::vector<std::string> uninstallerApplicationFolders();

std::optional<ApplicationInfo> inspectApplication(const std::string& bundlePath);
// The standardized path of an item accepted as related to the application.
std::optional<std::string> checkRelatedItem(const std::string& path, const std::string& bundleIdentifier,
                                            const std::string& applicationName);
bool matchesBundleIdentifier(std::string_view fileName, std::string_view bundleIdentifier);
bool matchesApplicationName(std::string_view fileName, std::string_view applicationName);
bool isStillRunning(const platform::RunningApplication& application);
// A path in the Trash folder that neither exists nor is in `reserved`.
std::string trashDestination(const std::string& path, const std::set<std::string>& reserved);

using UninstallRequest = std::vector<std::vector<std::string>>;
using StatusTable = std::map<std::string, std::string>;

// What the checks of one request prepared: the statuses of refused paths,
// and per accepted application its bundle and related items, held.
struct UninstallPlan {
    struct Item {
        std::string clientPath;  // as the client sent it
        HeldItem held;
    };
    struct Application {
        std::string bundleIdentifier;
        Item bundle;
        std::vector<Item> related;
    };
    StatusTable statuses;
    std::vector<Application> applications;
};

// On the connection's queue: every check of the request.
UninstallPlan prepareUninstall(const UninstallRequest& request);

struct UninstallTimings {
    std::chrono::milliseconds quitDeadline{15000};
    std::chrono::milliseconds pollInterval{250};
    std::chrono::milliseconds settle{500};  // after copies were asked to quit
};

// The rest of the request, blocking (on `work`): quitting on the main queue,
// the wait, the moves, the administrator fallback. Returns the status table.
StatusTable uninstall(UninstallPlan plan, const UninstallTimings& timings = {});

// The row: pairs each call's check with its handler.
class Uninstaller {
public:
    explicit Uninstaller(UninstallTimings timings = {}) : timings_(timings) {}
    // uninstallApps:reply: -- on the connection's queue. Never refuses: the
    // reply always comes from `work`.
    feature::Refusal<StatusTable> uninstallAppsCheck(const UninstallRequest& applications);
    // On `work`.
    void uninstallApps(UninstallRequest applications, feature::Reply<StatusTable> reply) { reply(run(applications)); }
    StatusTable run(const UninstallRequest& request);

private:
    UninstallTimings timings_;
    CheckedCalls<UninstallRequest, std::shared_ptr<UninstallPlan>> checked_;
};

}  // namespace companion::care
