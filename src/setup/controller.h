// The setup application's controller: at launch it registers the agent with
// the service manager when needed and makes sure the running agent is this
// copy; it also holds the operations behind the window's buttons. No
// window code here (see setup_window.h): tests drive it without a display.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/dialog_assistant.h"
#include "platform/standins/service_management.h"

namespace companion::setup {

inline constexpr const char* kAgentLabel = "es.quillorbit.tavio.companion";
inline constexpr const char* kAgentPlistName = "es.quillorbit.tavio.companion.plist";
inline constexpr const char* kClientBundleIdentifier = "es.quillorbit.tavio";

// "gui/<uid>/es.quillorbit.tavio.companion".
std::string agentTarget();

// A 32-bit signed decimal: an optional "+" or "-", then digits only.
std::optional<std::int32_t> parseInt32(std::string_view text);
// The process id of the first line of `launchctl print` output that, trimmed,
// begins with "pid = "; nothing when that line holds no valid number.
std::optional<pid_t> pidFromPrintOutput(std::string_view output);

// Whether a copy at `bundlePath` may activate the agent: not when the path
// holds "/AppTranslocation/", nor on a volume mounted read-only (the mount
// table's longest mount point that contains the path decides; no answer
// there counts as writable).
bool canActivateFrom(const std::string& bundlePath);

class SetupController : public std::enable_shared_from_this<SetupController> {
public:
    struct Options {
        // This copy of the application; default: the main bundle.
        std::string bundlePath;
        // The command line, program path included.
        std::vector<std::string> arguments;
        // Runs a block on the main thread (the window's event loop); default:
        // the main dispatch queue.
        std::function<void(std::function<void()>)> onMain;
        // Between unanswered `launchctl print` attempts.
        std::chrono::milliseconds printRetryDelay{150};
        int printAttempts = 15;
    };

    static std::shared_ptr<SetupController> create(Options options);

    const std::string& bundlePath() const { return options_.bundlePath; }
    const std::vector<std::string>& arguments() const { return options_.arguments; }

    // The launch sequence up to the window: becomes currentController(),
    // then registers or checks the agent unless this copy cannot activate.
    void launch();
    // "--ask-accessibility" given and not trusted.
    bool shouldAskForAccessibilityAtLaunch() const;

    bool canActivateFromHere() const;
    platform::AgentService agentService() const;
    int agentStatus() const;
    void registerAgentIfNeeded() const;
    // The buttons "Activer" and "Désactiver": `refresh` re-reads the status.
    void registerAgent(const std::function<void()>& refresh) const;
    void unregisterAgent(const std::function<void()>& refresh) const;
    // "Réactiver": unregisters, registers again, then `completion` on the
    // main thread.
    void reregisterAgent(std::function<void()> completion) const;
    // On a background thread: re-registers unless the running agent's
    // executable lies inside this copy; `completion` on the main thread.
    void ensureAgentFromThisCopy(std::function<void()> completion) const;
    // Starts the agent if needed (`launchctl kickstart`) and finds its
    // executable through `launchctl print`. Blocks; not on the main thread.
    std::optional<std::string> runningAgentExecutable() const;

    void openLoginItemsSettings() const;
    void askForAccessibility() const;
    std::optional<std::string> clientApplicationURL() const;
    void openClientApplication() const;

    // AXIsProcessTrusted, the one question the window asks of the desktop.
    static bool processIsTrusted();
    // The dialog assistant's trust test with this copy's executable as its
    // probe: while not trusted, a fresh process (which sees a grant made
    // since this one started) at most once per 8 s, the kept no in between.
    // May block up to 5 s: not on the main thread.
    bool isAccessibilityTrusted() const;

    // Set by the window: brings it to the front.
    void setWindowPresenter(std::function<void()> presenter) { presenter_ = std::move(presenter); }
    bool hasWindow() const { return static_cast<bool>(presenter_); }
    void presentWindow() const {
        if (presenter_) presenter_();
    }

private:
    explicit SetupController(Options options);
    void onMain(std::function<void()> block) const;

    Options options_;
    std::function<void()> presenter_;
    // Its own, probing this copy (the setup application has one controller);
    // made on first use, so that the process's desktop is chosen then.
    mutable std::once_flag trustMade_;
    mutable std::unique_ptr<assistant::TrustCheck> trust_;
};

// The one controller of the setup application, while it lives.
std::shared_ptr<SetupController> currentController();

// Brings the setup window to the front; in the agent (or without a window),
// opens this application's bundle, which starts the setup application.
void showSetupWindow();

}  // namespace companion::setup
