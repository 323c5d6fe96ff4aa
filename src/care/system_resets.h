// Small system actions for the client: the Finder's information windows,
// quitting and restarting the Finder, resetting privacy permissions with the
// permission-reset tool, and restarting the service that keeps the lists of
// recent items.
//
// The quick checks are static and ask nothing slow (they run on the client's
// connection queue); the actions block on their tools (run them on `work`),
// except relaunchFinder, which lives on the main queue.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "care/maintenance.h"
#include "feature/reply.h"

namespace companion::care {

inline constexpr std::string_view kFinderBundleIdentifier = "com.apple.finder";

class SystemResets {
public:
    // `finderIdentifier`: the bundle identifier relaunchFinder quits and
    // opens (tests give one of their own, so that they never reach another
    // test's Finder).
    explicit SystemResets(CareRunners runners, std::string finderIdentifier = std::string(kFinderBundleIdentifier));

    // finderGetInfoWithPaths:reply: -- refused (false) when no path is kept.
    static feature::Refusal<bool> finderGetInfoWithPathsCheck(const std::vector<std::string>& paths);
    void finderGetInfoWithPaths(std::vector<std::string> paths, feature::Reply<bool> reply) const {
        reply(showInfoWindows(paths));
    }
    // The paths that are absolute, free of control characters and name
    // something, standardised, in order.
    static std::vector<std::string> infoWindowPaths(const std::vector<std::string>& paths);
    // The Finder script that opens one information window per path.
    static std::string infoWindowScript(const std::vector<std::string>& keptPaths);
    // False without running anything when no path is kept; else whether the
    // script ran without an error.
    bool showInfoWindows(const std::vector<std::string>& paths) const;

    // relaunchFinderWithReply: -- REQUIRES: on the main queue. Asks every
    // running Finder to quit, and 1.5 s later (a main-queue timer, the thread
    // is free meanwhile) opens the Finder again; `done` gets, on the main
    // queue, whether it opened.
    void relaunchFinderWithReply(feature::Reply<bool> done) const { relaunchFinder(std::move(done)); }
    void relaunchFinder(feature::Reply<bool> done) const;

    // resetPermissionsWithServices:clients:systemWide:reply: -- refused with
    // (false, "invalid") unless acceptsPermissionReset.
    static feature::Refusal<bool, std::string> resetPermissionsWithServicesCheck(
        const std::vector<std::string>& services, const std::vector<std::string>& clients,
        const std::vector<bool>& systemWide);
    void resetPermissionsWithServices(std::vector<std::string> services, std::vector<std::string> clients,
                                      std::vector<bool> systemWide, feature::Reply<bool, std::string> reply) const;
    // Three arrays of one length, services of letters only, clients that are
    // bundle identifiers or absolute paths without control characters or "'".
    static bool acceptsPermissionReset(const std::vector<std::string>& services,
                                       const std::vector<std::string>& clients, const std::vector<bool>& systemWide);
    // The first of those rules the arrays break; nothing when they pass.
    static std::optional<feature::Rule> permissionResetBrokenRule(const std::vector<std::string>& services,
                                                                  const std::vector<std::string>& clients,
                                                                  const std::vector<bool>& systemWide);
    static bool isServiceName(std::string_view service);
    static bool isResetClient(std::string_view client);
    struct ResetPlan {
        std::vector<Command> unprivileged;  // run at once, one by one
        std::vector<Command> privileged;    // the one administrator run
    };
    // REQUIRES: acceptsPermissionReset(services, clients, systemWide).
    static ResetPlan permissionResetPlan(const std::vector<std::string>& services,
                                         const std::vector<std::string>& clients, const std::vector<bool>& systemWide);
    // The unprivileged resets (10 s each, results ignored), then the
    // administrator run, whose outcome is the answer.
    AdministratorResult resetPermissions(const std::vector<std::string>& services,
                                         const std::vector<std::string>& clients,
                                         const std::vector<bool>& systemWide) const;

    // restartRecentItemsWithReply: -- never reports a failure.
    void restartRecentItemsWithReply(feature::Reply<> reply) const {
        restartRecentItems();
        reply();
    }
    void restartRecentItems() const;

private:
    std::shared_ptr<const CareRunners> runners_;
    std::string finderIdentifier_;
};

}  // namespace companion::care
