// The service manager as the setup application sees it: the agent service of
// a launch description in the application bundle (register, unregister,
// status) and the manager's settings pages. The manager itself is a program
// of ours (tools/service-manager) listening on a control socket in the
// runtime folder; this is its client.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace companion::platform {

// The platform's values of a service's status.
enum class ServiceStatus : int { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

// The control socket's service name (its path is serviceSocketPath of it).
inline constexpr const char* kServiceManagerName = "companion-service-manager";

// One request to the manager and its reply (a JSON object), or nullopt with
// the reason in *error: the manager is not running, or did not answer in 5 s.
std::optional<nlohmann::json> serviceManagerRequest(const nlohmann::json& request, std::string* error);

class AgentService {
public:
    // The agent of Contents/Library/LaunchAgents/<plistName> in the main
    // bundle (no bundle: a description that is not found).
    static AgentService agentServiceWithPlistName(const std::string& plistName);
    // The same in the bundle at `bundlePath`.
    static AgentService inBundle(const std::string& bundlePath, const std::string& plistName);

    const std::string& plistPath() const { return plistPath_; }
    // The description's Label, when it can be read.
    std::optional<std::string> label() const;

    // notFound without a readable description; notRegistered when the
    // manager has no registration of its label (or cannot be reached).
    ServiceStatus status() const;
    // registerAndReturnError: true when the service is enabled afterwards;
    // otherwise false with the reason (also when it now requires approval).
    bool registerService(std::string* error) const;
    // unregisterAndReturnError:
    bool unregisterService(std::string* error) const;
    // unregisterWithCompletionHandler: the completion runs on a thread of
    // its own with the error text (empty on success).
    void unregister(std::function<void(std::string error)> completion) const;

    // openSystemSettingsLoginItems: there is no settings application here;
    // the request goes to the log.
    static void openSystemSettingsLoginItems();

private:
    explicit AgentService(std::string plistPath) : plistPath_(std::move(plistPath)) {}
    std::string plistPath_;
};

}  // namespace companion::platform
