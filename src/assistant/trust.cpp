#include "assistant/dialog_assistant.h"

#include "platform/os/bundle.h"
#include "process/runner.h"

namespace companion::assistant {
namespace {

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

}  // namespace

TrustCheck& TrustCheck::shared() {
    static TrustCheck* check = [] {
        Settings settings;
        const auto& bundle = platform::Bundle::mainBundle();
        if (bundle) settings.probeExecutable = bundle->executablePath().value_or("");
        return new TrustCheck(Desktop::shared(), std::move(settings));
    }();
    return *check;
}

bool TrustCheck::isAccessibilityTrusted() {
    // A yes of the process itself is never cached and never probed.
    if (desktop_.isProcessTrusted()) return true;
    {
        // Released at the end of this block, so that other callers do not wait while a probe runs,
        // up to probeTimeLimit.
        MutexLock lock(lock_);
        if (lastNegative_ && settings_.now() - *lastNegative_ < settings_.cacheLifetime) return false;
    }
    const CommandResult probe = runCommand(settings_.probeExecutable, {"--accessibility-check"}, std::nullopt,
                                           std::nullopt, settings_.probeTimeLimit);
    // Empty or different output counts as a no.
    const bool trusted = trimmed(probe.output) == "1";
    MutexLock lock(lock_);
    if (trusted) {
        lastNegative_.reset();
    } else {
        lastNegative_ = settings_.now();
    }
    return trusted;
}

bool isAccessibilityTrusted() { return TrustCheck::shared().isAccessibilityTrusted(); }

}  // namespace companion::assistant
