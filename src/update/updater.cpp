#include "update/updater.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "build_settings.h"
#include "platform/dispatch/dispatch.h"
#include "platform/standins/localized.h"
#include "platform/os/log.h"
#include "platform/standins/preferences.h"
#include "platform/os/text.h"
#include "platform/os/unique_fd.h"
#include "platform/standins/workspace.h"
#include "update/install.h"

namespace companion {

namespace {

// The category ties a notification to this updater: notifyUser stamps it on the request and
// didReceiveNotificationResponse ignores answers that carry another one. The two preference keys
// hold the date of the last handled check and the last build the user was notified of.
constexpr const char* kCategory = "companion-update";
constexpr const char* kUpdateAction = "update";
constexpr const char* kCheckKey = "updateCheck";
constexpr const char* kNotifiedKey = "updateNotified";
constexpr const char* kManifestPath = "/companion/latest.json";
constexpr double kDailyInterval = 86400;
// 1 << 20 is 1,048,576 bytes, passed to the loader as the limit for the manifest's body.
constexpr std::uint64_t kMaxManifestBytes = 1u << 20;

// These are keys, not final texts: handleManifest passes one of them to localized when a check
// fails.
constexpr const char* kNoConnection = "Impossible de vérifier les mises à jour : pas de connexion au site.";
constexpr const char* kNothingAnnounced = "Aucune version n'est annoncée sur le site pour l'instant.";

// An absolute URL: a scheme, a colon, and printable ASCII without blanks.
bool isAbsoluteURL(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    const auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!isAlpha(text[0])) return false;
    // Only the part before the colon is held to the scheme's alphabet: "https" passes, while
    // "my_app:x" is refused for its underscore.
    for (std::size_t i = 1; i < colon; ++i) {
        const char c = text[i];
        if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    }
    // A scheme with nothing after it, such as "https:", is not an address.
    if (colon + 1 == text.size()) return false;
    for (const char c : text) {
        // The accepted bytes run from 0x21 to 0x7e, so accented letters have to arrive
        // percent-encoded. Which scheme and host are allowed is decided later, in install.
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
    }
    return true;
}

// Read with read(2): a stream would set up the C++ library's locales, some
// hundred kilobytes of code that the agent otherwise never runs.
bool commandLineHasAgentFlag() {
    platform::UniqueFd fd(::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    // NUL-terminated arguments; the first is the program.
    std::size_t start = text.find('\0');
    while (start != std::string::npos && start + 1 < text.size()) {
        const std::size_t end = text.find('\0', start + 1);
        if (text.compare(start + 1, end == std::string::npos ? std::string::npos : end - start - 1, "--agent") == 0) {
            return true;
        }
        start = end;
    }
    return false;
}

// The first of the bundle's preferred localizations, the one its texts are
// shown in; "en" without a bundle or localizations.
std::string preferredLocalizationOf(const std::optional<platform::Bundle>& bundle) {
    if (bundle) {
        if (auto preferred = bundle->preferredLocalizations(); !preferred.empty()) return preferred.front();
    }
    return "en";
}

// A missing value and a value of another type both read as 0, so a damaged preference acts like
// one that was never written.
std::int64_t integerPreference(std::string_view key, std::string_view domain) {
    const auto value = platform::Preferences::copyValue(key, domain);
    if (value) {
        if (const auto* n = std::get_if<std::int64_t>(&*value)) return *n;
    }
    return 0;
}

const char* nameOf(State::Kind kind) {
    switch (kind) {
        case State::Kind::idle:
            return "idle";
        case State::Kind::checking:
            return "checking";
        case State::Kind::upToDate:
            return "upToDate";
        case State::Kind::available:
            return "available";
        case State::Kind::installing:
            return "installing";
        case State::Kind::failed:
            return "failed";
    }
    return "?";
}

// Preference dates count seconds from the platform's reference date, not from the Unix epoch.
// checkIfDue and handleManifest both use this clock, so the dates they compare share one origin.
double nowSinceReferenceDate() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
           platform::kReferenceDateOffset;
}

}  // namespace

// ---- Manifest and version rule ----

std::optional<std::int64_t> parseBuild(std::string_view text) {
    // from_chars accepts a minus sign but not a plus, so a leading plus is taken off first: "+42"
    // gives 42.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text == "-") return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    // Both conditions matter: ec reports text without digits or a number beyond 64 bits, while the
    // end pointer catches trailing characters. "42b" converts to 42 without an error but stops
    // before the "b", so it is refused.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::int64_t runningBuild(const std::optional<platform::Bundle>& bundle) {
    if (!bundle) return 0;
    const std::string text = bundle->infoString("CFBundleVersion").value_or("0");
    // A dotted version such as "1.2.3" is not a build number and gives 0, as does a missing
    // bundle. Against 0, a release with a positive build counts as newer.
    return parseBuild(text).value_or(0);
}

platform::OperatingSystemVersion minimumSystemVersion(std::string_view minimumSystem) {
    std::vector<std::int64_t> numbers;
    for (const std::string_view piece : platform::splitNonEmpty(minimumSystem, '.')) {
        // Pieces that don't convert are dropped rather than counted as 0, so later numbers move
        // up: "14.x.2" leaves 14 and 2 and asks for 14.2, while "10.15.7" asks for 10.15.
        if (const auto n = parseBuild(piece)) numbers.push_back(*n);
    }
    platform::OperatingSystemVersion v;
    if (!numbers.empty()) v.major = numbers[0];
    if (numbers.size() > 1) v.minor = numbers[1];
    return v;
}

bool isInstallable(const Release& release, std::int64_t running, const platform::OperatingSystemVersion& system) {
    // An equal build is not an update: with 42 running, 42 is refused and 43 goes on to the system
    // test.
    if (running >= release.build) return false;
    if (!release.minimumSystem) return true;
    return platform::isAtLeast(system, minimumSystemVersion(*release.minimumSystem));
}

std::optional<std::string> notesFor(const Release& release, std::string_view preferredLocalization) {
    if (!release.notes) return std::nullopt;
    // Without a hyphen find returns npos and substr keeps the whole text, so "fr" stays "fr" and
    // "pt-BR" becomes "pt".
    const std::string language(preferredLocalization.substr(0, preferredLocalization.find('-')));
    if (const auto it = release.notes->find(language); it != release.notes->end()) return it->second;
    if (const auto it = release.notes->find("en"); it != release.notes->end()) return it->second;
    return std::nullopt;
}

std::optional<Release> Release::decode(std::string_view json) {
    // The last argument turns exceptions off: malformed text yields a discarded value, tested on
    // the next line, instead of a throw.
    const nlohmann::json j = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    // Returns a pointer into j, or null when the key is missing or isn't a string. The pointers
    // are valid only while j lives, so the texts are copied into r below.
    const auto string = [&j](const char* key) -> const std::string* {
        const auto it = j.find(key);
        return it != j.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    Release r;
    const std::string* version = string("version");
    const std::string* url = string("url");
    const std::string* sha = string("sha256");
    const auto build = j.find("build");
    if (version == nullptr || url == nullptr || sha == nullptr || build == j.end()) return std::nullopt;
    // The library stores parsed non-negative integers as unsigned and negative ones as signed, and
    // is_number_integer is true for both, hence the double test. The unsigned branch refuses what
    // int64 can't hold: 9223372036854775807 passes and 9223372036854775808 doesn't. A fraction
    // such as 12.0 matches neither branch and rejects the manifest.
    if (build->is_number_integer() && !build->is_number_unsigned()) {
        r.build = build->get<std::int64_t>();
    } else if (build->is_number_unsigned() &&
               build->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        r.build = static_cast<std::int64_t>(build->get<std::uint64_t>());
    } else {
        return std::nullopt;
    }
    if (!isAbsoluteURL(*url)) return std::nullopt;
    r.version = *version;
    r.url = *url;
    r.sha256 = *sha;
    // For the two optional keys an explicit null means the same as absence, but a value of the
    // wrong type rejects the whole manifest.
    if (const auto m = j.find("minimumSystem"); m != j.end() && !m->is_null()) {
        if (!m->is_string()) return std::nullopt;
        r.minimumSystem = m->get<std::string>();
    }
    if (const auto n = j.find("notes"); n != j.end() && !n->is_null()) {
        if (!n->is_object()) return std::nullopt;
        std::map<std::string, std::string> notes;
        for (const auto& [language, text] : n->items()) {
            // One note that isn't text is enough to reject the release, even if the user's
            // language is a different one.
            if (!text.is_string()) return std::nullopt;
            notes[language] = text.get<std::string>();
        }
        r.notes = std::move(notes);
    }
    return r;
}

// ---- The updater ----

struct CompanionUpdater::Observers {
    // Weak pointers only: the token handed out by addObserver owns the function, so dropping the
    // token is all it takes to unsubscribe.
    std::vector<std::weak_ptr<std::function<void()>>> list;
};

CompanionUpdater& CompanionUpdater::shared() {
    static std::shared_ptr<CompanionUpdater> updater = create({});
    return *updater;
}

// The constructor is private, so make_shared can't reach it. Ownership by a shared_ptr is
// required, because the methods that hand work to other queues call weak_from_this.
std::shared_ptr<CompanionUpdater> CompanionUpdater::create(UpdaterOptions options) {
    return std::shared_ptr<CompanionUpdater>(new CompanionUpdater(std::move(options)));
}

// Fills each option left empty, so the methods can use them without testing again. weak_from_this
// doesn't work yet at this point, since the owning shared_ptr is made after the constructor
// returns; becoming the notification delegate is therefore left to installNotificationHandling.
// Two default callbacks capture this and must not be copied out to outlive the updater.
CompanionUpdater::CompanionUpdater(UpdaterOptions options)
    : options_(std::move(options)), observers_(std::make_shared<Observers>()) {
    if (!options_.mainQueue) options_.mainQueue = dispatch::mainQueue();
    // The main bundle is read on first use: the agent creates its updater
    // before it listens, and reads its bundle after.
    bundleResolved_ = options_.bundle.has_value();
    if (options_.serverHost.empty()) options_.serverHost = build::updateServerHost;
    if (options_.maxImageBytes == 0) options_.maxImageBytes = build::updateMaxImageBytes;
    if (options_.temporaryDirectory.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        // A relative TMPDIR is passed over, since its meaning would change with the current
        // directory.
        options_.temporaryDirectory = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
    }
    if (!options_.systemVersion) options_.systemVersion = [] { return platform::operatingSystemVersion(); };
    if (!options_.preferredLocalization) {
        options_.preferredLocalization = [this] { return preferredLocalizationOf(bundle()); };
    }
    if (options_.notifications == nullptr) options_.notifications = &platform::UserNotificationCenter::current();
    if (!options_.restart) {
        // The choice is made once, at construction. setRestart can still replace it before an
        // installation ends.
        if (commandLineHasAgentFlag()) {
            options_.restart = [](const std::string& path) {
                platform::logLine("update: installed " + path + "; the agent ends");
                // _Exit runs no destructors or exit handlers and need not flush the C streams, so
                // the log lines must be written out first.
                std::fflush(nullptr);
                std::_Exit(0);
            };
        } else {
            options_.restart = [](const std::string& path) {
                platform::OpenConfiguration configuration;
                // This process is still running when the new copy is opened, so a separate
                // instance is asked for.
                configuration.createsNewApplicationInstance = true;
                std::string error;
                if (!platform::openApplicationAtURL(path, configuration, &error)) {
                    platform::logLine("update: cannot open " + path + ": " + error);
                }
                std::fflush(nullptr);
                std::_Exit(0);
            };
        }
    }
    if (!options_.showSetupWindow) {
        options_.showSetupWindow = [this] {
            const std::string bundlePath = bundle() ? bundle()->bundlePath() : std::string();
            std::string error;
            if (bundlePath.empty() || !platform::openApplicationAtURL(bundlePath, {}, &error)) {
                platform::logLine("update: cannot open the setup window: " + error);
            }
        };
    }
}

CompanionUpdater::~CompanionUpdater() = default;

const std::optional<platform::Bundle>& CompanionUpdater::bundle() {
    // The flag, not the optional, records that the lookup was done: a process without a main
    // bundle gets an empty result once and doesn't search again.
    if (!bundleResolved_) {
        options_.bundle = platform::Bundle::mainBundle();
        bundleResolved_ = true;
    }
    return options_.bundle;
}

// Preferences are read and written under the bundle's identifier, so an updater created with
// another bundle keeps its own check date and notified build. The fixed name serves when there is
// no bundle or it has no identifier.
std::string CompanionUpdater::defaultsDomain() {
    if (bundle()) {
        if (auto id = bundle()->bundleIdentifier()) return *id;
    }
    return "es.quillorbit.tavio.companion";
}

// The list gets a weak copy and the caller gets the only lasting owner. A caller that discards the
// token loses its observer at once.
CompanionUpdater::ObserverToken CompanionUpdater::addObserver(std::function<void()> observer) {
    auto token = std::make_shared<std::function<void()>>(std::move(observer));
    observers_->list.push_back(token);
    return token;
}

// Observers run before this returns, so whatever they may read, such as release_, has to be set
// before the call.
void CompanionUpdater::setState(State state) {
    state_ = std::move(state);
    // Observers may add or drop observers while being told.
    const auto list = observers_->list;
    for (const auto& weak : list) {
        // Locking at each turn skips an observer that an earlier one just dropped, and keeps the
        // function alive while it runs even if it drops its own token. One added during the round
        // is first told at the next change.
        if (const auto o = weak.lock()) (*o)();
    }
    std::erase_if(observers_->list, [](const auto& weak) { return weak.expired(); });
}

void CompanionUpdater::installNotificationHandling() {
    if (std::exchange(notificationsInstalled_, true)) return;
    platform::UserNotificationCenter& center = *options_.notifications;
    center.setDelegate(weak_from_this(), options_.mainQueue);
    center.setNotificationCategories({{kCategory, {{kUpdateAction, platform::localized("Mettre à jour")}}}});
}

void CompanionUpdater::checkIfDue() {
    // With no stored date, or a value that isn't a date, the difference below is infinite and a
    // check is due. Exactly 86,400 seconds is not yet enough, as the comparison is strict.
    double last = -std::numeric_limits<double>::infinity();
    if (const auto value = platform::Preferences::copyValue(kCheckKey, defaultsDomain())) {
        if (const auto* date = std::get_if<platform::PreferenceDate>(&*value)) last = date->sinceReferenceDate;
    }
    if (nowSinceReferenceDate() - last > kDailyInterval) {
        platform::logLine("update: a check is due");
        check(true);
    } else {
        platform::logLine("update: checked less than a day ago");
    }
}

void CompanionUpdater::check(bool background, std::function<void(const State&)> completion) {
    setState(State::checking());
    platform::UrlRequest request;
    request.url = "https://" + options_.serverHost + kManifestPath;
    request.timeout = options_.requestTimeout;
    request.maxBytes = kMaxManifestBytes;
    // Everything the pool thread needs is copied here, on the main queue. The job must not touch
    // the members, which belong to this queue, and it doesn't keep the updater alive. If the
    // updater is gone when the answer comes, the completion isn't called.
    std::weak_ptr<CompanionUpdater> weak = weak_from_this();
    std::shared_ptr<dispatch::Queue> main = options_.mainQueue;
    const platform::UrlSettings settings = options_.url;
    const std::string tmp = options_.temporaryDirectory;
    const std::string bundlePath = bundle() ? bundle()->bundlePath() : std::string();
    dispatch::globalQueue(dispatch::QoS::userInitiated)
        ->async([weak, main, settings, request, background, tmp, bundlePath, completion = std::move(completion)] {
            // An installation killed half-way leaves its work folder, its
            // mounted image or a staging copy; the next check clears them.
            if (!bundlePath.empty()) update::removeLeftoversUnlessInstalling(tmp, bundlePath);
            platform::UrlResponse response = platform::loadData(request, settings);
            main->async([weak, background, response = std::move(response), completion] {
                if (auto self = weak.lock()) self->handleManifest(background, response, completion);
            });
        });
}

void CompanionUpdater::handleManifest(bool background, const platform::UrlResponse& response,
                                      const std::function<void(const State&)>& completion) {
    const std::string domain = defaultsDomain();
    platform::Preferences::setValue(
        kCheckKey, platform::PreferenceValue(platform::PreferenceDate{nowSinceReferenceDate()}), domain);
    std::optional<Release> decoded;
    if (response.error == platform::UrlError::none && response.statusCode == 200) {
        decoded = Release::decode(response.body);
    }
    if (decoded) {
        if (isInstallable(*decoded, runningBuild(bundle()), options_.systemVersion())) {
            release_ = *decoded;
            setState(State::available(decoded->version));
            if (background && integerPreference(kNotifiedKey, domain) != decoded->build) {
                platform::Preferences::setValue(kNotifiedKey, platform::PreferenceValue(decoded->build), domain);
                platform::logLine("update: notifying the user of build " + std::to_string(decoded->build));
                notifyUser(*decoded);
            }
        } else {
            setState(State::upToDate());
        }
    } else {
        // A manifest too large to be one, or a redirect not followed, is an
        // answer without a manifest, not a lost connection.
        const bool answered = response.error == platform::UrlError::tooLarge ||
                              response.error == platform::UrlError::redirectRefused ||
                              response.error == platform::UrlError::tooManyRedirects;
        const bool noConnection = (response.error != platform::UrlError::none && !answered) || response.statusCode == 0;
        if (response.error != platform::UrlError::none)
            platform::logLine("update: check failed: " + response.errorText);
        setState(State::failed(platform::localized(noConnection ? kNoConnection : kNothingAnnounced)));
    }
    platform::logLine(std::string("update: check ended: ") + nameOf(state_.kind) +
                      (decoded ? " (build " + std::to_string(decoded->build) + ")" : std::string()));
    if (completion) completion(state_);
}

void CompanionUpdater::notifyUser(const Release& release) {
    // Its category and its answers must be known before it shows.
    installNotificationHandling();
    platform::NotificationRequest request;
    request.identifier = "companion-update-" + std::to_string(release.build);
    request.content.title = platform::localized("Tavio Files Companion %@ est disponible", {release.version});
    request.content.body =
        notesFor(release, options_.preferredLocalization())
            .value_or(platform::localized("Cliquez sur « Mettre à jour » : il s'installe et redémarre tout seul."));
    request.content.categoryIdentifier = kCategory;
    platform::UserNotificationCenter* center = options_.notifications;
    notificationOutstandingUntil_ = std::chrono::steady_clock::now() + kNotificationPatience;
    std::weak_ptr<CompanionUpdater> weak = weak_from_this();
    std::shared_ptr<dispatch::Queue> main = options_.mainQueue;
    center->requestAuthorization([center, request, weak, main](bool granted) {
        if (granted) {
            center->add(request);
            return;
        }
        main->async([weak] {
            if (auto self = weak.lock()) self->notificationOutstandingUntil_.reset();
        });
    });
}

// An expired deadline needs no cleanup, since the comparison simply turns false. A check in
// progress does not hold the process by itself.
bool CompanionUpdater::keepsProcessAlive() const {
    return state_.kind == State::Kind::installing ||
           (notificationOutstandingUntil_ && std::chrono::steady_clock::now() < *notificationOutstandingUntil_);
}

unsigned CompanionUpdater::willPresentNotification(const platform::NotificationRequest&) {
    return platform::kPresentationBanner | platform::kPresentationSound;
}

void CompanionUpdater::didReceiveNotificationResponse(const platform::NotificationResponse& response,
                                                      std::function<void()> completionHandler) {
    if (response.request.content.categoryIdentifier == kCategory) {
        std::weak_ptr<CompanionUpdater> weak = weak_from_this();
        const std::string action = response.actionIdentifier;
        // An answer ends the wait whatever its action; one that is neither the button nor the
        // plain click does nothing more. If this process has no release yet, install fetches the
        // manifest first.
        options_.mainQueue->async([weak, action] {
            auto self = weak.lock();
            if (!self) return;
            self->notificationOutstandingUntil_.reset();
            if (action == kUpdateAction) {
                self->install();
            } else if (action == platform::kDefaultActionIdentifier) {
                self->options_.showSetupWindow();
            }
        });
    }
    // Called for other categories too, and without waiting for the queued work: it reports that
    // the answer was received, not that the installation is done.
    if (completionHandler) completionHandler();
}

void CompanionUpdater::install() {
    if (state_.kind == State::Kind::installing) return;
    if (!release_) {
        std::weak_ptr<CompanionUpdater> weak = weak_from_this();
        // The check sets release_ before it reports available, so the second call passes this test
        // and can't loop. Another final state ends the request, and its message is already in the
        // state.
        check(false, [weak](const State& final) {
            if (final.kind != State::Kind::available) return;
            if (auto self = weak.lock()) self->install();
        });
        return;
    }
    // Tested before a job is created, so a refused address leads to no download.
    if (!update::isAcceptedDownloadURL(release_->url, options_.serverHost)) {
        setState(State::failed(platform::localized("Adresse de téléchargement refusée.")));
        return;
    }
    // Set before the work is queued: a second call made right after finds this state and returns.
    setState(State::installing());
    update::InstallJob job;
    job.release = *release_;
    job.bundlePath = bundle() ? bundle()->bundlePath() : std::string();
    job.url = options_.url;
    job.timeout = options_.requestTimeout;
    job.maxImageBytes = options_.maxImageBytes;
    job.temporaryDirectory = options_.temporaryDirectory;
    job.stepReached = options_.stepReached;
    std::weak_ptr<CompanionUpdater> weak = weak_from_this();
    std::shared_ptr<dispatch::Queue> main = options_.mainQueue;
    // performInstallation blocks its thread until it ends and works from the job alone. Only the
    // outcome returns to the main queue, where the state may be changed.
    dispatch::globalQueue(dispatch::QoS::userInitiated)->async([weak, main, job = std::move(job)] {
        update::InstallOutcome outcome = update::performInstallation(job);
        main->async([weak, outcome = std::move(outcome)] {
            auto self = weak.lock();
            if (!self) return;
            if (!outcome.installedBundle) {
                platform::logLine("update: installation failed: " + outcome.failure);
                // release_ is kept after a failure, so a later install can start again without a
                // new check.
                self->setState(State::failed(outcome.failure));
                return;
            }
            // Must come before restart, whose defaults end the process and don't return. With a
            // replaced restart that does return, the observers have already left the installing
            // state.
            self->setState(State::upToDate());
            self->options_.restart(*outcome.installedBundle);
        });
    });
}

// ---- The update card ----

UpdateRow::UpdateRow(CompanionUpdater& updater, std::function<void()> changed)
    : updater_(updater), state_(updater.state()), changed_(std::move(changed)) {
    const auto& bundle = updater.bundle();
    version_ = bundle ? bundle->infoString("CFBundleShortVersionString").value_or("?") : "?";
    // The callback holds this, which is why the row can't be copied. token_ is the last member and
    // so is destroyed first, ending the calls before the other members go. The updater is held by
    // reference and must outlive the row.
    token_ = updater_.addObserver([this] {
        state_ = updater_.state();
        if (changed_) changed_();
    });
}

std::string UpdateRow::versionText() const { return platform::localized("Version %@", {version_}); }

std::string UpdateRow::statusTextFor(const State& state) {
    switch (state.kind) {
        case State::Kind::idle:
        case State::Kind::checking:
            return platform::localized("Recherche d'une mise à jour…");
        case State::Kind::upToDate:
            return platform::localized("C'est la version la plus récente.");
        case State::Kind::available:
            return platform::localized("La version %@ est disponible : elle s'installe et redémarre toute seule.",
                                       {state.text});
        case State::Kind::installing:
            return platform::localized("Installation de la mise à jour…");
        case State::Kind::failed:
            return state.text;
    }
    return {};
}

UpdateRow::Control UpdateRow::controlFor(const State& state) {
    switch (state.kind) {
        case State::Kind::checking:
        case State::Kind::installing:
            return Control::progress;
        case State::Kind::available:
            return Control::installButton;
        default:
            return Control::checkButton;
    }
}

std::string UpdateRow::controlTitleFor(Control control) {
    switch (control) {
        case Control::checkButton:
            return platform::localized("Rechercher une mise à jour");
        case Control::installButton:
            return platform::localized("Mettre à jour");
        case Control::progress:
            return {};
    }
    return {};
}

void UpdateRow::shown() {
    // A card shown again after a failure or a finished check keeps its result; a new check then
    // takes a press of the button.
    if (state_.kind == State::Kind::idle) updater_.check(false);
}

void UpdateRow::activate() {
    switch (control()) {
        case Control::checkButton:
            updater_.check(false);
            break;
        case Control::installButton:
            updater_.install();
            break;
        case Control::progress:
            break;
    }
}

}  // namespace companion
