// Launch items (property lists in the user's and the system's LaunchAgents
// and LaunchDaemons folders, driven through /bin/launchctl) and the login
// items of the user session (through System Events). A launch item is named
// by its label, its property list and its domain; a request in which the
// three disagree with the file on disk is refused before anything runs.
// Removed property lists go to the Trash.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "care/held_item.h"
#include "feature/reply.h"

namespace companion::care {

struct LaunchItemLocation {
    std::string plistPath;  // standardized
    std::string serviceTarget;
    bool admin = false;
    HeldItem held;  // the property list as it was checked
};

// "user", "agent" or "daemon" (exact case); nullopt for any other word.
struct LaunchDomain {
    std::string folder;
    std::string serviceTarget;
    bool admin = false;
};
std::optional<LaunchDomain> launchDomain(std::string_view domain);

// On a refusal, `broken` (when given) names the rule broken.
std::optional<LaunchItemLocation> locateLaunchItem(const std::string& label, const std::string& plist,
                                                   const std::string& domain, feature::Rule* broken = nullptr);
// A path in `folder` for `name` that nothing (not even a dangling link) occupies.
std::string uniquePathInFolder(const std::string& folder, const std::string& name);

using LaunchReply = std::pair<bool, std::string>;

// The two commands of switching an item on or off, run as the domain needs.
LaunchReply setLaunchItem(const LaunchItemLocation& location, const std::string& label, bool enabled);
LaunchReply moveLaunchItemToTrash(const LaunchItemLocation& location);

// launchctlStateWithReply: the disabled-services and loaded-services listings.
std::pair<std::string, std::string> launchctlState();

// The System Events scripts, as run.
std::string loginItemsScript();
std::string removeLoginItemScript(std::string_view name);
std::optional<std::string> loginItems();
bool isAcceptedLoginItemName(std::string_view name);
bool removeLoginItem(std::string_view name);

// The rows: each check on the connection's queue answers a refusal (or,
// for a removal whose second look fails, the whole answer) there, and hands
// what it located to the handler on `work`.
class LaunchItems {
public:
    // setLaunchItemWithLabel:plist:domain:enabled:reply:
    feature::Refusal<bool, std::string> setLaunchItemWithLabelCheck(const std::string& label, const std::string& plist,
                                                                    const std::string& domain, bool enabled);
    void setLaunchItemWithLabel(std::string label, std::string plist, std::string domain, bool enabled,
                                feature::Reply<bool, std::string> reply);
    LaunchReply set(const std::string& label, const std::string& plist, const std::string& domain, bool enabled);
    // removeLaunchItemWithLabel:plist:domain:reply:
    feature::Refusal<bool, std::string> removeLaunchItemWithLabelCheck(const std::string& label,
                                                                       const std::string& plist,
                                                                       const std::string& domain);
    void removeLaunchItemWithLabel(std::string label, std::string plist, std::string domain,
                                   feature::Reply<bool, std::string> reply);
    LaunchReply remove(const std::string& label, const std::string& plist, const std::string& domain);
    // launchctlStateWithReply:
    void launchctlStateWithReply(feature::Reply<std::string, std::string> reply) const;
    // loginItemsWithReply:
    void loginItemsWithReply(feature::Reply<std::optional<std::string>> reply) const { reply(loginItems()); }
    // removeLoginItemWithName:reply: -- refused (false) for a name
    // isAcceptedLoginItemName refuses.
    feature::Refusal<bool> removeLoginItemWithNameCheck(const std::string& name) const;
    void removeLoginItemWithName(std::string name, feature::Reply<bool> reply) const { reply(removeLoginItem(name)); }

private:
    using SetKey = std::tuple<std::string, std::string, std::string, bool>;
    using RemoveKey = std::tuple<std::string, std::string, std::string>;
    struct Removal {
        LaunchItemLocation first;   // whose file is moved
        LaunchItemLocation second;  // the disable step's own look
    };
    CheckedCalls<SetKey, std::shared_ptr<LaunchItemLocation>> checkedSets_;
    CheckedCalls<RemoveKey, std::shared_ptr<Removal>> checkedRemovals_;
};

}  // namespace companion::care
