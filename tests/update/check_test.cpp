// The manifest check against a real HTTPS server reached under the update
// host's name, the daily rule, and the notification of a new build on a
// private session bus.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <vector>

#include "build_settings.h"
#include "platform/standins/preferences.h"
#include "support/scoped.h"
#include "support/world.h"
#include "update/harness.h"
#include "update/update_world.h"

namespace companion {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::updates::UpdaterHarness;
using testing::updates::UpdateServer;

constexpr const char* kDomain = "es.quillorbit.tavio.companion";
constexpr const char* kManifest = "/companion/latest.json";
// The two failure texts split the errors. This one is for a connection that yields no complete
// answer: time-out, rejected certificate, refused port. kNothing is for an answer that came but
// held no usable manifest.
const std::string kNoConnection = "Impossible de vérifier les mises à jour : pas de connexion au site.";
const std::string kNothing = "Aucune version n'est annoncée sur le site pour l'instant.";

nlohmann::json manifest(std::int64_t build, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json m = {
        {"version", "1." + std::to_string(build - 40)},
        {"build", build},
        {"url", std::string("https://") + build::updateServerHost + "/releases/" + std::to_string(build) + ".dmg"},
        {"sha256", std::string(64, '0')}};
    m.update(extra);
    return m;
}

// A route is itself a JSON object whose body is a string, so the manifest has to be serialised
// first.
nlohmann::json body(const nlohmann::json& j) { return {{"status", 200}, {"body", j.dump()}}; }

// Preference dates count from another starting point than the system clock, so the offset between
// the two is taken off before they are compared.
double nowSinceReferenceDate() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
           platform::kReferenceDateOffset;
}

// Gives nothing both when the key is absent and when it holds something other than a date, so a
// test that asserts a value also asserts its type.
std::optional<double> lastCheck() {
    const auto v = platform::Preferences::copyValue("updateCheck", kDomain);
    if (!v) return std::nullopt;
    const auto* d = std::get_if<platform::PreferenceDate>(&*v);
    return d ? std::optional<double>(d->sinceReferenceDate) : std::nullopt;
}

class CheckTest : public testing::updates::ServedSuite {
protected:
    void SetUp() override {
        // Every test begins with nothing served and an empty list of requests, so that an earlier
        // test's manifest or requests cannot pass for its own.
        server_->route(kManifest, nullptr);
        server_->forgetRequests();
        testing::updates::BundleRecipe running;
        // Build 41 is what every case compares with: 42 is newer, 41 the same and 40 older. The
        // comparison goes by build and not by version text.
        running.build = 41;
        running.version = "1.1";
        running.sign = false;
        testing::updates::makeBundle(bundlePath(), running);
    }

    std::string bundlePath() const { return dir_.at("Applications/Tavio Files Companion.app"); }

    // Options for an updater cut off from the machine: local server, temporary folder, fixed
    // system version and language, no notification bus unless one is given. A test changes single
    // fields before handing them to the harness.
    UpdaterOptions options(platform::UserNotificationCenter* center = nullptr) {
        UpdaterOptions o;
        o.bundle = platform::Bundle::open(bundlePath());
        o.url = server_->settings();
        // Kept short because one case waits for it to run out, and stretched by kSlowdown for slow
        // builds. The stalling route has to last longer than this.
        o.requestTimeout = std::chrono::milliseconds(static_cast<long>(1500 * testing::kSlowdown));
        o.temporaryDirectory = dir_.at("tmp");
        std::filesystem::create_directories(o.temporaryDirectory);
        // Fixed at 14.0.0, so a manifest that asks for 14.1 is just out of reach wherever the
        // tests run.
        o.systemVersion = [] { return platform::OperatingSystemVersion{14, 0, 0}; };
        o.notifications = center != nullptr ? center : &noBus_;
        // A regional language on purpose: the manifest's notes carry only "fr", so the choice has
        // to fall back from fr-CA.
        o.preferredLocalization = [] { return std::string("fr-CA"); };
        o.showSetupWindow = [this] { setupWindowShown_ = true; };
        // Does nothing, as a real restart would have no place in the test process.
        o.restart = [](const std::string&) {};
        return o;
    }

    // The order of these members matters: home_ takes its path from dir_, so dir_ has to be built
    // before it, and is then destroyed after it.
    TempDir dir_{"update-check"};
    ScopedEnv home_{"COMPANION_HOME", dir_.at("home").c_str()};
    platform::UserNotificationCenter noBus_{std::nullopt};
    // Atomic because the updater's callback sets it while the test thread polls it.
    std::atomic<bool> setupWindowShown_{false};
};

// One answer of the server and the state it must lead to. adjust is for failures the route cannot
// express, such as an unknown certificate authority; left empty, the options stay as they are.
struct ResultCase {
    const char* name;
    nlohmann::json route;  // null: nothing served (404)
    State expected;
    std::function<void(UpdaterOptions&)> adjust = {};
};

TEST_F(CheckTest, EachServerAnswerEndsInItsState) {
    const std::string big(2u << 20, ' ');
    const ResultCase cases[] = {
        {"newer build", body(manifest(42)), State::available("1.2")},
        {"same build", body(manifest(41)), State::upToDate()},
        {"older build", body(manifest(40)), State::upToDate()},
        {"system too old", body(manifest(42, {{"minimumSystem", "14.1"}})), State::upToDate()},
        {"not served", nullptr, State::failed(kNothing)},
        {"server error", {{"status", 500}, {"body", manifest(42).dump()}}, State::failed(kNothing)},
        {"not JSON", {{"status", 200}, {"body", "<html></html>"}}, State::failed(kNothing)},
        {"build as text", body(manifest(42, {{"build", "42"}})), State::failed(kNothing)},
        {"no body", {{"status", 200}, {"body", ""}}, State::failed(kNothing)},
        {"larger than a manifest", {{"status", 200}, {"body", big}}, State::failed(kNothing)},
        // A redirect without a place to go is the answer itself.
        {"redirect without a location", {{"status", 302}, {"body", ""}}, State::failed(kNothing)},
        {"stalls past the time-out",
         {{"status", 200}, {"body", manifest(42).dump()}, {"stall", 10}},
         State::failed(kNoConnection)},
        {"certificate of an unknown authority", body(manifest(42)), State::failed(kNoConnection),
         [](UpdaterOptions& o) { o.url.caFile = "/etc/ssl/certs/ca-certificates.crt"; }},
        {"nobody listening", body(manifest(42)), State::failed(kNoConnection),
         [](UpdaterOptions& o) { o.url.connectTo = std::string(build::updateServerHost) + ":443:127.0.0.1:1"; }},
    };
    for (const ResultCase& c : cases) {
        SCOPED_TRACE(c.name);
        server_->route(kManifest, c.route);
        server_->forgetRequests();
        UpdaterOptions o = options();
        if (c.adjust) c.adjust(o);
        UpdaterHarness h(std::move(o));
        const double before = nowSinceReferenceDate();
        const auto result = h.check(false);
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, c.expected) << result->text;
        EXPECT_EQ(h.seen().front(), State::checking());
        // Stored whatever the outcome, so that a failing server is not asked again within a day.
        ASSERT_TRUE(lastCheck());
        EXPECT_GE(*lastCheck(), before - 1);
        for (const std::string& path : server_->requestedPaths()) {
            EXPECT_EQ(path, kManifest);
        }
    }
}

TEST_F(CheckTest, AsksOnlyForTheManifestAndSendsNothingOfTheUser) {
    server_->route(kManifest, body(manifest(42)));
    UpdaterHarness h(options());
    ASSERT_EQ(h.check(false), State::available("1.2"));
    const auto requests = server_->requests();
    // ASSERT and not EXPECT, because the lines below index the first request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "GET");
    EXPECT_EQ(requests[0]["path"], kManifest);
    // Host and Accept, nothing else: no cookie, credentials or agent string.
    std::set<std::string> headers;
    for (const auto& [name, value] : requests[0]["headers"].items()) headers.insert(name);
    // Compared as a whole set, so an added header fails the test just as a missing one does.
    EXPECT_EQ(headers, (std::set<std::string>{"Host", "Accept"}));
    // The connection goes to the local server, but the request still names the update host.
    EXPECT_EQ(requests[0]["headers"]["Host"], build::updateServerHost);
}

TEST_F(CheckTest, ChecksWhenTheLastCheckIsMoreThanADayOld) {
    server_->route(kManifest, body(manifest(41)));
    // Read once for all cases, so the stored ages only grow while the loop runs. "Just under a
    // day" leaves 100 s of the 86400 for that; "just over" is past the limit from the start.
    const double now = nowSinceReferenceDate();
    const struct {
        const char* name;
        std::optional<platform::PreferenceValue> stored;
        bool checks;
    } cases[] = {
        {"never checked", std::nullopt, true},
        {"an hour ago", platform::PreferenceDate{now - 3600}, false},
        {"just under a day", platform::PreferenceDate{now - 86300}, false},
        {"just over a day", platform::PreferenceDate{now - 86401}, true},
        {"not a date", std::string("yesterday"), true},
        {"in the future", platform::PreferenceDate{now + 3600}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(platform::Preferences::setValue("updateCheck", c.stored, kDomain));
        server_->forgetRequests();
        UpdaterHarness h(options());
        // The updater is used through on(), which runs the call where the updater lives and not on
        // the test thread.
        h.on([&] { h.updater().checkIfDue(); });
        if (c.checks) {
            ASSERT_TRUE(h.waitFor([](const State& s) { return s.kind == State::Kind::upToDate; }));
            EXPECT_EQ(server_->requestedPaths(), std::vector<std::string>{kManifest});
        } else {
            // A check that had begun would have moved the state away from idle. With the empty
            // request list this shows that nothing was started, without waiting for something not
            // to happen.
            EXPECT_EQ(h.on([&] { return h.updater().state(); }), State::idle());
            EXPECT_TRUE(server_->requestedPaths().empty());
        }
    }
}

TEST_F(CheckTest, ACheckWhileAReleaseIsKnownStartsOverAndEndsFresh) {
    server_->route(kManifest, body(manifest(42)));
    UpdaterHarness h(options());
    ASSERT_EQ(h.check(false), State::available("1.2"));
    server_->route(kManifest, {{"status", 404}, {"body", ""}});
    ASSERT_EQ(h.check(false), State::failed(kNothing));
    EXPECT_EQ(h.seen(), (std::vector<State>{State::checking(), State::available("1.2"), State::checking(),
                                            State::failed(kNothing)}));
    // The release found earlier stays known.
    EXPECT_EQ(h.on([&] { return h.updater().release()->build; }), 42);
}

TEST_F(CheckTest, InstallWithoutAKnownReleaseChecksFirst) {
    // The image is not served: the installation that follows the check fails at the digest.
    const State digest = State::failed("Le fichier téléchargé n'est pas celui annoncé (empreinte différente).");
    server_->route(kManifest, body(manifest(42)));
    UpdaterHarness h(options());
    h.on([&] { h.updater().install(); });
    ASSERT_TRUE(h.waitFor([](const State& s) { return s.kind == State::Kind::failed; }));
    // One call to install() runs the whole chain. The check's result is published before the
    // installation starts, so an observer sees available in between even though nobody has to act
    // on it.
    EXPECT_EQ(h.seen(), (std::vector<State>{State::checking(), State::available("1.2"), State::installing(), digest}));
    // The order counts: the address of the image is known only from the manifest.
    EXPECT_EQ(server_->requestedPaths(), (std::vector<std::string>{kManifest, "/releases/42.dmg"}));

    // Nothing installable: the check's result stays, and nothing is downloaded.
    server_->route(kManifest, body(manifest(41)));
    server_->forgetRequests();
    // A second updater, because the first one already knows build 42 and would have no need to
    // check.
    UpdaterHarness second(options());
    second.on([&] { second.updater().install(); });
    ASSERT_TRUE(second.waitFor([](const State& s) { return s.kind == State::Kind::upToDate; }));
    EXPECT_EQ(server_->requestedPaths(), std::vector<std::string>{kManifest});
}

TEST_F(CheckTest, TheUpdateCardFollowsTheUpdater) {
    server_->route(kManifest, {{"status", 500}, {"body", ""}});
    UpdaterHarness h(options());
    // Shared with the callback by value, so the counter is still there if a change is reported
    // late.
    auto changes = std::make_shared<std::atomic<int>>(0);
    std::unique_ptr<UpdateRow> row;
    // The row observes the updater, so it is created, asked and destroyed inside on(), in the same
    // place where the state changes.
    h.on([&] { row = std::make_unique<UpdateRow>(h.updater(), [changes] { ++*changes; }); });
    EXPECT_EQ(h.on([&] { return row->versionText(); }), "Version 1.1");
    // Showing the card while the updater is idle starts a check by itself; no button is involved.
    h.on([&] { row->shown(); });
    ASSERT_TRUE(h.waitFor([](const State& s) { return s.kind == State::Kind::failed; }));
    h.on([&] {
        EXPECT_EQ(row->statusText(), kNothing);
        EXPECT_TRUE(row->statusIsWarning());
        EXPECT_EQ(row->control(), UpdateRow::Control::checkButton);
        EXPECT_EQ(*changes, 2);  // checking, then failed
    });
    // Shown again with a result: no new check. The button checks again.
    h.on([&] { row->shown(); });
    // Still the one request from the first showing. A failed result also counts as a result, so
    // only the button asks again.
    EXPECT_EQ(server_->requestedPaths().size(), 1u);
    server_->route(kManifest, body(manifest(42)));
    h.on([&] { row->activate(); });
    ASSERT_TRUE(h.waitFor([](const State& s) { return s.kind == State::Kind::available; }));
    h.on([&] {
        // The same button that checked before now installs: the control follows the state.
        EXPECT_EQ(row->control(), UpdateRow::Control::installButton);
        EXPECT_FALSE(row->statusIsWarning());
        // Destroyed in here so that no state change can reach the row while it goes away.
        row.reset();
    });
}

TEST_F(CheckTest, AnUpdateCardWithoutAShortVersionShowsAQuestionMark) {
    // The bundle has a Contents folder but no information file, so there is no version to read and
    // the row falls back to "?".
    std::filesystem::create_directories(dir_.at("Bare.app/Contents"));
    UpdaterOptions o = options();
    o.bundle = platform::Bundle::open(dir_.at("Bare.app"));
    UpdaterHarness h(std::move(o));
    h.on([&] {
        UpdateRow row(h.updater());
        EXPECT_EQ(row.version(), "?");
        EXPECT_EQ(row.versionText(), "Version ?");
    });
}

// Redirects of the manifest and of the image: followed on the update host
// (same scheme and port), refused when they leave it, bounded in number.
constexpr const char* kImage = "/releases/42.dmg";
constexpr const char* kTarget = "/mirror/file";
const std::string kHost = build::updateServerHost;

enum class Outcome {
    followed,  // the chain reaches its end, whose body is the answer
    refused,   // a hop leaves the update host's scheme, name or port
    tooMany,   // more redirects than the loader follows
    answered,  // not a redirect to follow: that response is the answer
};

struct RedirectCase {
    std::string name;
    std::vector<std::pair<std::string, nlohmann::json>> routes;
    Outcome outcome;
    std::vector<std::string> paths;  // requested, in order
};

nlohmann::json redirect(int status, const std::string& location) {
    // A 304 has no body.
    return {{"status", status}, {"body", status == 304 ? "" : "moved"}, {"location", location}};
}

std::string upperCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Chains that start at `start` (one folder deep) and end at kTarget, which
// serves `end`.
std::vector<RedirectCase> redirectCases(const std::string& start, const nlohmann::json& end) {
    const std::vector<std::string> reached{start, kTarget};
    const std::vector<std::string> stopped{start};
    const auto one = [&](const std::string& name, nlohmann::json first, Outcome outcome) {
        return RedirectCase{name,
                            {{start, std::move(first)}, {kTarget, end}},
                            outcome,
                            outcome == Outcome::followed ? reached : stopped};
    };
    std::vector<RedirectCase> cases;
    for (const int status : {301, 302, 303, 307, 308}) {
        cases.push_back(one(std::to_string(status) + " to a path", redirect(status, kTarget), Outcome::followed));
    }
    cases.push_back(one("relative to the folder", redirect(302, std::string("..") + kTarget), Outcome::followed));
    cases.push_back(one("without a scheme", redirect(302, "//" + kHost + kTarget), Outcome::followed));
    cases.push_back(one("absolute", redirect(302, "https://" + kHost + kTarget), Outcome::followed));
    cases.push_back(
        one("the default port written out", redirect(302, "https://" + kHost + ":443" + kTarget), Outcome::followed));
    cases.push_back(
        one("another host", redirect(302, std::string("https://downloads.example.com") + kTarget), Outcome::refused));
    cases.push_back(one("a host that begins like it", redirect(302, "https://" + kHost + ".example.com" + kTarget),
                        Outcome::refused));
    cases.push_back(
        one("the host as a user name", redirect(302, "https://" + kHost + "@example.com" + kTarget), Outcome::refused));
    cases.push_back(
        one("credentials for the host", redirect(302, "https://user:secret@" + kHost + kTarget), Outcome::refused));
    cases.push_back(
        one("the host in capitals", redirect(302, "https://" + upperCase(kHost) + kTarget), Outcome::refused));
    cases.push_back(one("another port", redirect(307, "https://" + kHost + ":8443" + kTarget), Outcome::refused));
    cases.push_back(one("http", redirect(301, "http://" + kHost + kTarget), Outcome::refused));
    cases.push_back(one("not a URL", redirect(302, "https://[" + kHost + "]" + kTarget), Outcome::refused));
    cases.push_back(one("300 is not followed", redirect(300, kTarget), Outcome::answered));
    cases.push_back(one("304 is not followed", redirect(304, kTarget), Outcome::answered));

    RedirectCase twice{
        "on the host, then off it",
        {{start, redirect(302, "/hop")}, {"/hop", redirect(302, "https://downloads.example.com/")}, {kTarget, end}},
        Outcome::refused,
        {start, "/hop"}};
    cases.push_back(std::move(twice));

    // A chain of exactly the limit is followed; one more is refused.
    for (const int length : {platform::kMaxRedirects, platform::kMaxRedirects + 1}) {
        RedirectCase chain{std::to_string(length) + " redirects in a row", {}, Outcome::followed, {}};
        std::string from = start;
        for (int i = 1; i <= length; ++i) {
            const std::string to = i == length ? std::string(kTarget) : "/hop-" + std::to_string(i);
            chain.routes.emplace_back(from, redirect(302, to));
            chain.paths.push_back(from);
            from = to;
        }
        chain.routes.emplace_back(kTarget, end);
        if (length > platform::kMaxRedirects) {
            chain.outcome = Outcome::tooMany;
        } else {
            chain.paths.push_back(kTarget);
        }
        cases.push_back(std::move(chain));
    }
    RedirectCase loop{"to itself",
                      {{start, redirect(302, start)}, {kTarget, end}},
                      Outcome::tooMany,
                      std::vector<std::string>(platform::kMaxRedirects + 1, start)};
    cases.push_back(std::move(loop));
    return cases;
}

class RedirectTest : public CheckTest {
protected:
    // Serves the case's routes in place of the last case's.
    void serve(const RedirectCase& c) {
        for (const std::string& path : routed_) server_->route(path, nullptr);
        routed_.clear();
        for (const auto& [path, route] : c.routes) {
            server_->route(path, route);
            routed_.push_back(path);
        }
        server_->forgetRequests();
    }

    // Every request of every hop: the update host, and nothing of the user.
    void expectBareRequests() {
        for (const auto& request : server_->requests()) {
            std::set<std::string> headers;
            for (const auto& [name, value] : request["headers"].items()) headers.insert(name);
            EXPECT_EQ(headers, (std::set<std::string>{"Host", "Accept"})) << request.dump();
            EXPECT_EQ(request["headers"]["Host"], kHost);
            EXPECT_EQ(request["method"], "GET");
        }
    }

    std::vector<std::string> routed_;
};

TEST_F(RedirectTest, TheManifestFollowsRedirectsOnTheUpdateHostOnly) {
    for (const RedirectCase& c : redirectCases(kManifest, body(manifest(42)))) {
        SCOPED_TRACE(c.name);
        serve(c);
        UpdaterHarness h(options());
        const auto result = h.check(false);
        ASSERT_TRUE(result);
        // The server answered, with nothing to use: not a lost connection.
        EXPECT_EQ(*result, c.outcome == Outcome::followed ? State::available("1.2") : State::failed(kNothing))
            << result->text;
        EXPECT_EQ(server_->requestedPaths(), c.paths);
        expectBareRequests();
    }
}

TEST_F(RedirectTest, TheImageFollowsRedirectsOnTheUpdateHostOnlyAndItsDigestDecides) {
    const std::string image = dir_.at("image.dmg");
    std::ofstream(image, std::ios::binary) << "not a disk image, but the one announced\n";
    const std::string digest = testing::updates::sha256Hex(image);
    const std::string other = dir_.at("other.dmg");
    std::ofstream(other, std::ios::binary) << "some other file\n";
    // Past the digest the next step looks at the image, which is no image.
    const std::map<Outcome, std::string> messages = {
        {Outcome::followed, "Image disque illisible."},
        {Outcome::refused, "Adresse de téléchargement refusée."},
        {Outcome::tooMany, "Téléchargement impossible."},
        {Outcome::answered, "Le fichier téléchargé n'est pas celui annoncé (empreinte différente)."},
    };
    std::vector<RedirectCase> cases = redirectCases(kImage, {{"file", image}});
    cases.push_back({"to a file that is not the one announced",
                     {{kImage, redirect(302, kTarget)}, {kTarget, {{"file", other}}}},
                     Outcome::answered,
                     {kImage, kTarget}});
    server_->route(kManifest, body(manifest(42, {{"sha256", digest}})));
    for (const RedirectCase& c : cases) {
        SCOPED_TRACE(c.name);
        UpdaterHarness h(options());
        ASSERT_EQ(h.check(false), State::available("1.2"));
        serve(c);
        h.on([&] { h.updater().install(); });
        const auto final =
            h.waitFor([](const State& s) { return s.kind == State::Kind::failed || s.kind == State::Kind::upToDate; });
        ASSERT_TRUE(final);
        EXPECT_EQ(*final, State::failed(messages.at(c.outcome))) << final->text;
        EXPECT_EQ(server_->requestedPaths(), c.paths);
        expectBareRequests();
    }
}

class NotificationTest : public CheckTest {
protected:
    // The response is what the bus answers to each notification; "none" leaves it unanswered. It
    // is also part of the folder's name, so buses with different responses do not share one.
    std::unique_ptr<testing::updates::NotificationBus> startBus(const std::string& response) {
        return testing::updates::NotificationBus::start(dir_.at("bus-" + response), response);
    }
    // The last build noted as announced. 0 stands for none, whether the key is absent or holds
    // another type, and no test build has that number.
    std::int64_t notified() {
        const auto v = platform::Preferences::copyValue("updateNotified", kDomain);
        const auto* n = v ? std::get_if<std::int64_t>(&*v) : nullptr;
        return n ? *n : 0;
    }
};

TEST_F(NotificationTest, ABackgroundCheckNotifiesOncePerBuild) {
    auto bus = startBus("none");
    platform::UserNotificationCenter center(bus->address());
    UpdaterHarness h(options(&center));
    // Set up before the first check, so that the handler is in place when an answer arrives.
    h.on([&] { h.updater().installNotificationHandling(); });
    server_->route(kManifest, body(manifest(42, {{"notes", {{"en", "English notes"}, {"fr", "Notes en français"}}}})));
    ASSERT_EQ(h.check(true), State::available("1.2"));
    ASSERT_TRUE(bus->waitForNotifications(1, 10));
    EXPECT_EQ(notified(), 42);
    // Unanswered, the notification keeps the process for its answer.
    EXPECT_TRUE(h.on([&] { return h.updater().keepsProcessAlive(); }));
    // A second background check of the same build. That it shows nothing is proved further down,
    // where only two notifications exist after build 43.
    ASSERT_EQ(h.check(true), State::available("1.2"));
    // Not shown from the setup window's checks either.
    ASSERT_EQ(h.check(false), State::available("1.2"));
    server_->route(kManifest, body(manifest(43)));
    ASSERT_EQ(h.check(true), State::available("1.3"));
    ASSERT_TRUE(bus->waitForNotifications(2, 10));
    EXPECT_EQ(notified(), 43);

    const auto shown = bus->notifications();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0]["summary"], "Tavio Files Companion 1.2 est disponible");
    EXPECT_EQ(shown[0]["body"], "Notes en français");  // fr-CA takes the French notes
    // A flat list of pairs, identifier then label. "default" is the click on the notification
    // itself and needs no label.
    EXPECT_EQ(shown[0]["actions"], (nlohmann::json{"default", "", "update", "Mettre à jour"}));
    EXPECT_EQ(shown[0]["app"], "Tavio Files Companion");
    EXPECT_EQ(shown[1]["summary"], "Tavio Files Companion 1.3 est disponible");
    // This manifest has no notes, so a fixed sentence takes their place.
    EXPECT_EQ(shown[1]["body"], "Cliquez sur « Mettre à jour » : il s'installe et redémarre tout seul.");
}

TEST_F(NotificationTest, WithoutABusNothingIsShownAndTheBuildIsStillNoted) {
    platform::UserNotificationCenter center(std::nullopt);
    server_->route(kManifest, body(manifest(42)));
    {
        UpdaterHarness h(options(&center));
        h.on([&] { h.updater().installNotificationHandling(); });
        ASSERT_EQ(h.check(true), State::available("1.2"));
        // Refused: nothing to wait for.
        const auto deadline = UpdaterHarness::deadline(5);
        // The refusal comes back some time after the check has ended, so this polls until it has
        // been handled, within a limit.
        while (h.on([&] { return h.updater().keepsProcessAlive(); }) && dispatch::Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_FALSE(h.on([&] { return h.updater().keepsProcessAlive(); }));
    }
    // The build is noted although nobody saw a notification, which is what keeps it from being
    // announced again.
    EXPECT_EQ(notified(), 42);
    // A bus appearing later does not bring the same build back.
    auto bus = startBus("none");
    platform::UserNotificationCenter later(bus->address());
    // A new updater with a working bus, so only the stored build number can keep 42 quiet.
    UpdaterHarness h(options(&later));
    ASSERT_EQ(h.check(true), State::available("1.2"));
    server_->route(kManifest, body(manifest(43)));
    ASSERT_EQ(h.check(true), State::available("1.3"));
    ASSERT_TRUE(bus->waitForNotifications(1, 10));
    // The first notification on this bus is for 1.3. Had build 42 been announced again, it would
    // stand here.
    EXPECT_EQ(bus->notifications().at(0)["summary"], "Tavio Files Companion 1.3 est disponible");
}

TEST_F(NotificationTest, EachResponseDoesWhatItSays) {
    server_->route(kManifest, body(manifest(42)));
    // The image is not served: an installation that starts fails at the digest.
    const std::string digest = "Le fichier téléchargé n'est pas celui annoncé (empreinte différente).";
    const struct {
        const char* response;
        bool installs;
        bool opensSetupWindow;
    } cases[] = {
        {"update", true, false},
        {"default", false, true},
        {"dismiss", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.response);
        setupWindowShown_ = false;
        // Every case uses build 42. Without this the first case would leave it noted, and the
        // later ones would get no notification to answer.
        ASSERT_TRUE(platform::Preferences::setValue("updateNotified", std::nullopt, kDomain));
        auto bus = startBus(c.response);
        platform::UserNotificationCenter center(bus->address());
        UpdaterHarness h(options(&center));
        h.on([&] { h.updater().installNotificationHandling(); });
        ASSERT_EQ(h.check(true), State::available("1.2"));
        ASSERT_TRUE(bus->waitForNotifications(1, 10));
        if (c.installs) {
            ASSERT_TRUE(h.waitFor([](const State& s) { return s.kind == State::Kind::failed; }));
            EXPECT_EQ(h.seen().back(), State::failed(digest));
            // The last state shows that the installation failed, the one before it that it had
            // really begun.
            EXPECT_EQ(h.seen().at(h.seen().size() - 2), State::installing());
        } else {
            // The response has been handled once the main queue has run what
            // it queued; wait for the bus to deliver it first.
            const auto deadline = UpdaterHarness::deadline(1);
            // Waits only in the case that expects the window; in the other the loop ends at once.
            while (!setupWindowShown_ && c.opensSetupWindow && dispatch::Clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            EXPECT_EQ(setupWindowShown_, c.opensSetupWindow);
            // Neither opening the window nor dismissing touches the release: it stays on offer.
            EXPECT_EQ(h.on([&] { return h.updater().state(); }), State::available("1.2"));
            // Answered: nothing keeps the process any longer.
            const auto answered = UpdaterHarness::deadline(5);
            while (h.on([&] { return h.updater().keepsProcessAlive(); }) && dispatch::Clock::now() < answered) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            EXPECT_FALSE(h.on([&] { return h.updater().keepsProcessAlive(); }));
        }
    }
}

}  // namespace
}  // namespace companion
