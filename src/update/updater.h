// The self-updater: the release manifest and its daily check, the user
// notification of a new build, the setup window's update card (its model),
// and the download, verification and atomic installation of a release.
//
// Threads: state, release and the change observers belong to the updater's
// main queue (the process's main queue unless told otherwise); every public
// call but create() and shared() is made there. Network and installation
// work runs on pool threads and hands its result back to that queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/bundle.h"
#include "platform/standins/system_version.h"
#include "platform/standins/url_loading.h"
#include "platform/standins/user_notifications.h"

namespace companion::dispatch {
class Queue;
}

namespace companion {

struct State {
    enum class Kind { idle, checking, upToDate, available, installing, failed };
    Kind kind = Kind::idle;
    std::string text;  // available: the version; failed: the message, localized

    static State idle() { return {}; }
    static State checking() { return {Kind::checking, {}}; }
    static State upToDate() { return {Kind::upToDate, {}}; }
    static State available(std::string version) { return {Kind::available, std::move(version)}; }
    static State installing() { return {Kind::installing, {}}; }
    static State failed(std::string message) { return {Kind::failed, std::move(message)}; }
    friend bool operator==(const State&, const State&) = default;
};

struct Release {
    std::string version;
    std::int64_t build = 0;
    std::string url;
    std::string sha256;
    std::optional<std::string> minimumSystem;
    std::optional<std::map<std::string, std::string>> notes;

    // The manifest: a JSON object with the keys above (exact, case-sensitive;
    // others ignored). nullopt when a required key is missing, a value has the
    // wrong type, "url" is not an absolute URL, or the text is not JSON.
    static std::optional<Release> decode(std::string_view json);
};

// A build number as the bundle and the manifest write it: optional sign,
// decimal digits only, within 64 bits.
std::optional<std::int64_t> parseBuild(std::string_view text);
// The running build: CFBundleVersion when it is a text that converts, else 0.
std::int64_t runningBuild(const std::optional<platform::Bundle>& bundle);
// The version asked for by "minimumSystem": the first two pieces between
// dots that are numbers (0 when missing), patch 0.
platform::OperatingSystemVersion minimumSystemVersion(std::string_view minimumSystem);
// Newer than the running build, and the system is recent enough.
bool isInstallable(const Release& release, std::int64_t running, const platform::OperatingSystemVersion& system);
// The release notes for a preferred localization ("pt-BR" looks up "pt"),
// then "en"; nullopt when there are none.
std::optional<std::string> notesFor(const Release& release, std::string_view preferredLocalization);

// Points of an installation that tests may stop at.
enum class InstallStep {
    downloading,  // after each chunk written
    downloaded,
    attached,
    verified,   // the image's application
    copying,    // after each item copied into the staging copy
    staged,     // the staging copy verified
    exchanged,  // the staging copy is the application now
    finished,   // the old copy removed, the image detached
};

struct UpdaterOptions {
    // Where state lives; the process's main queue when null.
    std::shared_ptr<dispatch::Queue> mainQueue;
    // The running application (its build, its identifier as the defaults
    // domain, the bundle replaced by an installation); the main bundle when
    // absent.
    std::optional<platform::Bundle> bundle;
    std::string serverHost;  // the build setting when empty
    platform::UrlSettings url = platform::UrlSettings::fromEnvironment();
    std::chrono::milliseconds requestTimeout{15000};
    std::uint64_t maxImageBytes = 0;  // the build setting when 0
    // The user's temporary folder (TMPDIR, else /tmp) when empty.
    std::string temporaryDirectory;
    std::function<platform::OperatingSystemVersion()> systemVersion;  // the platform's when empty
    std::function<std::string()> preferredLocalization;               // the bundle's first, else "en"
    platform::UserNotificationCenter* notifications = nullptr;        // the current one when null
    // After a successful installation, on the main queue, with the installed
    // bundle. Default: exit(0) in the agent ("--agent" in the command line);
    // elsewhere open the new copy as a new instance and end this process.
    std::function<void(const std::string& bundlePath)> restart;
    // The notification's own click. Default: open this bundle as the setup
    // application.
    std::function<void()> showSetupWindow;
    // Tests: called on the installing thread at each step.
    std::function<void(InstallStep)> stepReached;
};

class CompanionUpdater : public platform::NotificationDelegate, public std::enable_shared_from_this<CompanionUpdater> {
public:
    // The process's updater, created on first use with default options.
    static CompanionUpdater& shared();
    static std::shared_ptr<CompanionUpdater> create(UpdaterOptions options);
    ~CompanionUpdater() override;

    // Registers the notification category and becomes the delegate of the
    // notification center; once (a notification to show does it first).
    void installNotificationHandling();
    // A background check when the last one was handled more than a day ago.
    void checkIfDue();
    // Fetches and judges the manifest; `completion` gets the final state.
    void check(bool background, std::function<void(const State&)> completion = {});
    // Downloads, verifies and installs the known release (checking first when
    // none is known). A request while one runs is ignored.
    void install();

    const State& state() const { return state_; }
    // While an installation runs, and after a notification until the user
    // answers it (at most kNotificationPatience): the process should stay,
    // so that the work is not cut and the answer finds it.
    bool keepsProcessAlive() const;
    static constexpr std::chrono::minutes kNotificationPatience{10};
    const std::optional<Release>& release() const { return release_; }

    // "companionUpdaterChanged": runs on the main queue after every change of
    // state, until the returned token is dropped.
    using ObserverToken = std::shared_ptr<void>;
    [[nodiscard]] ObserverToken addObserver(std::function<void()> observer);

    const UpdaterOptions& options() const { return options_; }
    // The running application (UpdaterOptions::bundle).
    const std::optional<platform::Bundle>& bundle();
    // For the application that owns the process (the setup window): how it
    // restarts after an installation and how it shows its window.
    void setRestart(std::function<void(const std::string& bundlePath)> restart) {
        options_.restart = std::move(restart);
    }
    void setShowSetupWindow(std::function<void()> show) { options_.showSetupWindow = std::move(show); }

    unsigned willPresentNotification(const platform::NotificationRequest& request) override;
    void didReceiveNotificationResponse(const platform::NotificationResponse& response,
                                        std::function<void()> completionHandler) override;

    struct Observers;

private:
    explicit CompanionUpdater(UpdaterOptions options);
    void setState(State state);
    void handleManifest(bool background, const platform::UrlResponse& response,
                        const std::function<void(const State&)>& completion);
    void notifyUser(const Release& release);
    std::string defaultsDomain();

    UpdaterOptions options_;
    bool bundleResolved_ = false;
    bool notificationsInstalled_ = false;
    State state_;
    std::optional<Release> release_;
    std::optional<std::chrono::steady_clock::time_point> notificationOutstandingUntil_;
    std::shared_ptr<Observers> observers_;
};

// The update card of the setup window, as a model: what it shows and what its
// control does. Lives on the updater's main queue.
class UpdateRow {
public:
    enum class Control { checkButton, installButton, progress };

    // Copies the updater's state and follows its changes; `changed` (when
    // given) runs after each copy.
    explicit UpdateRow(CompanionUpdater& updater, std::function<void()> changed = {});
    UpdateRow(const UpdateRow&) = delete;
    UpdateRow& operator=(const UpdateRow&) = delete;

    const State& state() const { return state_; }
    // While an installation runs, and after a notification until the user
    // answers it (at most kNotificationPatience): the process should stay,
    // so that the work is not cut and the answer finds it.
    bool keepsProcessAlive() const;
    static constexpr std::chrono::minutes kNotificationPatience{10};
    const std::string& version() const { return version_; }
    std::string versionText() const;  // "Version %@"
    std::string statusText() const { return statusTextFor(state_); }
    bool statusIsWarning() const { return state_.kind == State::Kind::failed; }  // shown in orange
    Control control() const { return controlFor(state_); }
    std::string controlTitle() const { return controlTitleFor(control()); }  // empty for the progress indicator

    static std::string statusTextFor(const State& state);
    static Control controlFor(const State& state);
    static std::string controlTitleFor(Control control);

    // The card became visible: checks when nothing was tried yet.
    void shown();
    // The control's button was pressed.
    void activate();

private:
    CompanionUpdater& updater_;
    State state_;
    std::string version_;
    std::function<void()> changed_;
    CompanionUpdater::ObserverToken token_;
};

}  // namespace companion
