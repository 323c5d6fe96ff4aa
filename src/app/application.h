// The process's application object: its activation policy and the event
// loop, which here is the main dispatch queue.
#pragma once

#include <string>
#include <vector>

namespace companion {

enum class ActivationPolicy { regular = 0, accessory = 1, prohibited = 2 };

class Application {
public:
    static Application& shared();
    // Why the setup window could not be shown here: no display that the
    // window toolkit would reach, for the platform plugin it would choose
    // (its -platform argument, QT_QPA_PLATFORM, else the desktop's).
    // Empty when there is one, or when the plugin needs none (offscreen).
    static std::string missingDisplay(const std::vector<std::string>& arguments);
    void setActivationPolicy(ActivationPolicy policy) { policy_ = policy; }
    ActivationPolicy activationPolicy() const { return policy_; }
    // Runs the main loop until the process exits.
    void run();

private:
    Application() = default;
    ActivationPolicy policy_ = ActivationPolicy::regular;
};

}  // namespace companion
