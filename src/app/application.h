// The process's application object: its activation policy and the event
// loop, which here is the main dispatch queue.
#pragma once

namespace companion {

enum class ActivationPolicy { regular = 0, accessory = 1, prohibited = 2 };

class Application {
public:
    static Application& shared();
    void setActivationPolicy(ActivationPolicy policy) { policy_ = policy; }
    ActivationPolicy activationPolicy() const { return policy_; }
    // Runs the main loop until the process exits.
    void run();

private:
    Application() = default;
    ActivationPolicy policy_ = ActivationPolicy::regular;
};

}  // namespace companion
