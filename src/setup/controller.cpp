#include "setup/controller.h"

#include <unistd.h>

#include <cctype>
#include <climits>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "platform/os/bundle.h"
#include "platform/standins/desktop.h"
#include "platform/dispatch/dispatch.h"
#include "platform/os/files.h"
#include "platform/os/locations.h"
#include "platform/os/log.h"
#include "platform/os/mount_table.h"
#include "platform/os/text.h"
#include "platform/standins/workspace.h"
#include "process/runner.h"

namespace companion::setup {
namespace {

constexpr double kLaunchctlTimeLimit = 5.0;
constexpr const char* kAccessibilitySettings =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

// Returns a view into the caller's text, which must outlive the result. The casts are needed
// because isspace is undefined for a negative char.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())) != 0) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())) != 0) s.remove_suffix(1);
    return s;
}

std::mutex& currentLock() {
    static std::mutex lock;
    return lock;
}
// Use it only while holding currentLock(). The slot is weak so that it does not keep a controller
// alive after its owners let go.
std::weak_ptr<SetupController>& currentSlot() {
    static std::weak_ptr<SetupController> slot;
    return slot;
}

// The path with its symbolic links resolved, as the kernel names it.
std::string resolved(const std::string& path) {
    char buffer[PATH_MAX];
    // realpath fails when the path does not exist; the fallback still yields a name to compare.
    if (::realpath(path.c_str(), buffer) != nullptr) return buffer;
    return platform::resolvingSymlinksInPath(path);
}

std::optional<std::string> executableOfProcess(pid_t pid) {
    char buffer[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    // readlink writes no terminating zero, so the string is built from the returned length. A
    // process that has exited or may not be inspected gives nothing.
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
    if (n <= 0) return std::nullopt;
    return platform::utf8Repaired(std::string(buffer, static_cast<std::size_t>(n)));
}

// Reads the arguments from the kernel, where each ends in a zero byte, so callers need no argv. An
// argument must match as a whole; an unreadable file gives false.
bool argumentGiven(std::string_view wanted) {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const auto piece : platform::splitNonEmpty(all, '\0')) {
        if (piece == wanted) return true;
    }
    return false;
}

}  // namespace

std::string agentTarget() { return "gui/" + std::to_string(::getuid()) + "/" + kAgentLabel; }

std::optional<std::int32_t> parseInt32(std::string_view text) {
    if (text.empty()) return std::nullopt;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        // The value may reach 2147483648, one past the positive limit, because "-2147483648" is
        // valid. Stopping right after that keeps a long run of digits from overflowing; the range
        // test below rejects the same digits without a minus sign.
        if (value > std::int64_t{INT32_MAX} + 1) return std::nullopt;
    }
    if (negative) value = -value;
    if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

std::optional<pid_t> pidFromPrintOutput(std::string_view output) {
    for (const auto line : platform::splitNonEmpty(output, '\n')) {
        const std::string_view t = trimmed(line);
        // An indented "pid = 4312" is trimmed, split at the equals sign, and its last piece gives
        // 4312. Testing the start of the trimmed line passes over one such as "last pid = 7".
        if (t.substr(0, 6) != "pid = ") continue;
        const auto pieces = platform::splitNonEmpty(t, '=');
        if (pieces.empty()) return std::nullopt;
        auto value = parseInt32(trimmed(pieces.back()));
        if (!value) return std::nullopt;
        return static_cast<pid_t>(*value);
    }
    return std::nullopt;
}

bool canActivateFrom(const std::string& bundlePath) {
    if (bundlePath.find("/AppTranslocation/") != std::string::npos) return false;
    const auto readOnly = platform::volumeIsReadOnly(bundlePath);
    return !readOnly.value_or(false);
}

std::shared_ptr<SetupController> SetupController::create(Options options) {
    return std::shared_ptr<SetupController>(new SetupController(std::move(options)));
}

SetupController::SetupController(Options options) : options_(std::move(options)) {
    if (options_.bundlePath.empty()) {
        if (const auto& bundle = platform::Bundle::mainBundle()) options_.bundlePath = bundle->bundlePath();
    }
    if (!options_.onMain) {
        options_.onMain = [](std::function<void()> block) { dispatch::mainQueue()->async(std::move(block)); };
    }
}

void SetupController::onMain(std::function<void()> block) const { options_.onMain(std::move(block)); }

void SetupController::launch() {
    {
        std::lock_guard<std::mutex> hold(currentLock());
        // Published before the activation test, so a copy that cannot activate can still be found
        // and its window brought forward.
        currentSlot() = weak_from_this();
    }
    if (!canActivateFromHere()) {
        platform::logLine("setup: this copy cannot activate the agent (" + options_.bundlePath + ")");
        return;
    }
    // An enabled agent may still be running from another copy, so its executable is checked. The
    // completion is an empty lambda, not a null function, because it is handed on without a null
    // test.
    if (agentStatus() == static_cast<int>(platform::ServiceStatus::enabled)) {
        ensureAgentFromThisCopy([] {});  // on a background queue; the launch goes on
    } else {
        registerAgentIfNeeded();
    }
}

bool SetupController::shouldAskForAccessibilityAtLaunch() const {
    for (const auto& a : options_.arguments) {
        if (a == "--ask-accessibility") return !processIsTrusted();
    }
    return false;
}

bool SetupController::canActivateFromHere() const { return canActivateFrom(options_.bundlePath); }

platform::AgentService SetupController::agentService() const {
    return platform::AgentService::inBundle(options_.bundlePath, kAgentPlistName);
}

int SetupController::agentStatus() const { return static_cast<int>(agentService().status()); }

void SetupController::registerAgentIfNeeded() const {
    if (!canActivateFromHere() || agentStatus() == static_cast<int>(platform::ServiceStatus::enabled)) return;
    std::string error;
    if (!agentService().registerService(&error)) platform::logLine("setup: registering the agent: " + error);
}

// refresh runs on the calling thread before this returns, and also after a failure, so the caller
// shows the status as it really is.
void SetupController::registerAgent(const std::function<void()>& refresh) const {
    std::string error;
    if (!agentService().registerService(&error)) platform::logLine("setup: registering the agent: " + error);
    if (refresh) refresh();
}

void SetupController::unregisterAgent(const std::function<void()>& refresh) const {
    std::string error;
    if (!agentService().unregisterService(&error)) platform::logLine("setup: unregistering the agent: " + error);
    if (refresh) refresh();
}

// Registering happens inside the unregister callback, which keeps the two in order. An unregister
// error is logged but does not stop it, and completion is posted even when registering failed. The
// captured self keeps the controller alive until then.
void SetupController::reregisterAgent(std::function<void()> completion) const {
    auto self = shared_from_this();
    agentService().unregister([self, completion = std::move(completion)](const std::string& error) mutable {
        if (!error.empty()) platform::logLine("setup: unregistering the agent: " + error);
        std::string again;
        if (!self->agentService().registerService(&again)) platform::logLine("setup: registering the agent: " + again);
        self->onMain(std::move(completion));
    });
}

void SetupController::ensureAgentFromThisCopy(std::function<void()> completion) const {
    auto self = shared_from_this();
    dispatch::globalQueue(dispatch::QoS::userInitiated)->async([self, completion = std::move(completion)]() mutable {
        // The trailing slash keeps "/Applications/A.app2/agent" from matching
        // "/Applications/A.app". Both sides are resolved, so reaching the same copy through a
        // symbolic link does not count as a difference.
        const std::string prefix = resolved(self->options_.bundlePath) + "/";
        const auto agent = self->runningAgentExecutable();
        if (agent && resolved(*agent).rfind(prefix, 0) == 0) {
            self->onMain(std::move(completion));
            return;
        }
        platform::logLine("setup: the running agent is " + (agent ? *agent : std::string("not found")) +
                          ", not this copy: registering it again");
        self->reregisterAgent(std::move(completion));
    });
}

std::optional<std::string> SetupController::runningAgentExecutable() const {
    const std::string launchctl = platform::resolveSystemPath("/bin/launchctl");
    const std::string target = agentTarget();
    (void)runCommand(launchctl, {"kickstart", target}, std::nullopt, std::nullopt, kLaunchctlTimeLimit);
    for (int attempt = 0; attempt < options_.printAttempts; ++attempt) {
        const auto printed = runCommand(launchctl, {"print", target}, std::nullopt, std::nullopt, kLaunchctlTimeLimit);
        if (const auto pid = pidFromPrintOutput(printed.output)) {
            if (auto path = executableOfProcess(*pid)) return path;
        }
        std::this_thread::sleep_for(options_.printRetryDelay);
    }
    return std::nullopt;
}

void SetupController::openLoginItemsSettings() const { platform::AgentService::openSystemSettingsLoginItems(); }

void SetupController::askForAccessibility() const {
    // The desktop shows (and records) its request to grant the permission;
    // it has no settings application, so the page is named in the log.
    platform::Desktop::shared().isProcessTrustedWithOptions(true);
    platform::logLine("setup: accessibility prompt shown; settings page " + std::string(kAccessibilitySettings));
}

std::optional<std::string> SetupController::clientApplicationURL() const {
    return platform::urlForApplicationWithBundleIdentifier(kClientBundleIdentifier);
}

void SetupController::openClientApplication() const {
    const auto url = clientApplicationURL();
    if (!url) return;
    std::string error;
    if (!platform::openApplicationAtURL(*url, platform::OpenConfiguration{}, &error)) {
        platform::logLine("setup: opening " + *url + ": " + error);
    }
}

bool SetupController::processIsTrusted() { return platform::isProcessTrusted(); }

bool SetupController::isAccessibilityTrusted() const {
    std::call_once(trustMade_, [this] {
        assistant::TrustCheck::Settings settings;
        if (const auto bundle = platform::Bundle::open(options_.bundlePath)) {
            settings.probeExecutable = bundle->executablePath().value_or("");
        }
        trust_ = std::make_unique<assistant::TrustCheck>(platform::Desktop::shared(), std::move(settings));
    });
    return trust_->isAccessibilityTrusted();
}

std::shared_ptr<SetupController> currentController() {
    std::lock_guard<std::mutex> hold(currentLock());
    // Null before launch() and after the last owner has let go. The returned pointer keeps the
    // controller alive once the lock is released.
    return currentSlot().lock();
}

void showSetupWindow() {
    // The agent is recognised by its own command line. In the setup application the window lives
    // in this process, so it is presented directly.
    if (!argumentGiven("--agent")) {
        if (auto controller = currentController(); controller && controller->hasWindow()) controller->presentWindow();
        return;
    }
    const auto& bundle = platform::Bundle::mainBundle();
    if (!bundle) return;
    platform::OpenConfiguration configuration;
    // The agent is itself a running process of this bundle: without a new
    // instance, the workspace would answer with the agent.
    configuration.createsNewApplicationInstance = true;
    std::string error;
    if (!platform::openApplicationAtURL(bundle->bundlePath(), configuration, &error)) {
        platform::logLine("opening the setup application: " + error);
    }
}

}  // namespace companion::setup
