// The agent's self-update from end to end: the real agent, started from a
// bundle of the test's own, checks the HTTPS update server at start, notifies
// through the desktop's notification service on a private bus, and installs
// the release when the notification's action is chosen.
#include <gtest/gtest.h>

#include <filesystem>

#include "build_settings.h"
#include "platform/standins/preferences.h"
#include "support/process_status.h"
#include "support/scoped.h"
#include "support/waiting.h"
#include "support/world.h"
#include "update/update_world.h"

namespace companion {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Starts a real agent from a bundle of build 41 and lets it find newer builds on a local HTTPS
// server. The fixture prepares the bundle, the server and the environment that leads the agent to
// them; a test then publishes a release, starts a notification bus and only then the agent, which
// checks at start. Results are read from the agent's log, the server's request list, the bus and
// the agent's stored preferences. The preferences outlive each agent, so the starts within one
// test build on each other.
constexpr const char* kDomain = "es.quillorbit.tavio.companion";
constexpr const char* kManifest = "/companion/latest.json";

// Moves the system clock's seconds to the epoch that PreferenceDate counts from, so the result can
// be compared with lastCheck() and passed to setLastCheck().
double nowSinceReferenceDate() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
           platform::kReferenceDateOffset;
}

class E2eUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        testing::World& world = testing::World::shared();
        server_ = testing::updates::UpdateServer::start(dir_.at("server"));
        testing::updates::BundleRecipe running;
        // Lower than the builds 42 and 43 that the tests release, so both count as newer.
        running.build = 41;
        running.version = "1.1";
        running.executableFrom = testing::builtAgentExecutable();
        testing::updates::makeBundle(bundlePath(), running);
        fs::create_directories(dir_.at("tmp"));
        // The server must be running by now, because its certificate file and address go into this
        // map. Home, system root and temporary folder all lie below dir_, where the tests can
        // inspect what the agent leaves.
        overrides_ = {{"COMPANION_HOME", dir_.at("home")},
                      {"COMPANION_SYSTEM_ROOT", dir_.at("root")},
                      {"COMPANION_CA_FILE", server_->caFile()},
                      {"COMPANION_CONNECT_TO", server_->connectTo()},
                      {"TMPDIR", dir_.at("tmp")},
                      {"XDG_RUNTIME_DIR", world.privateRuntimeDir("update-runtime")}};
        fs::create_directories(dir_.at("root"));
    }

    std::string bundlePath() const { return dir_.at("Applications/Tavio Files Companion.app"); }
    std::string executable() const { return bundlePath() + "/Contents/MacOS/Tavio Files Companion"; }

    // Serves build `build` as the release, its image made from the agent.
    testing::updates::TreeSnapshot serveRelease(std::int64_t build, const std::string& version) {
        // Named after the build, so one test can serve several releases side by side.
        const std::string content = dir_.at("release-" + std::to_string(build));
        testing::updates::BundleRecipe recipe;
        recipe.build = build;
        recipe.version = version;
        recipe.executableFrom = testing::builtAgentExecutable();
        testing::updates::makeBundle(content + "/Tavio Files Companion.app", recipe);
        const std::string image = dir_.at("release-" + std::to_string(build) + ".dmg");
        // Without the right to mount, no image is made, but its route and the manifest are still
        // served. That is enough for a test that stops at the notification.
        if (testing::updates::canMountImages()) testing::updates::makeImage(content, image);
        const std::string imagePath = "/releases/" + std::to_string(build) + ".dmg";
        server_->route(imagePath, {{"file", image}});
        // Without an image the checksum is a placeholder of 64 characters, the length of a SHA-256
        // in hex, which keeps the manifest well formed.
        const nlohmann::json m = {
            {"version", version},
            {"build", build},
            {"url", std::string("https://") + build::updateServerHost + imagePath},
            {"sha256", fs::exists(image) ? testing::updates::sha256Hex(image) : std::string(64, '0')},
            {"notes", {{"en", "Notes for " + version}}}};
        // Both releases use the same manifest path, so a later call replaces what the agent is
        // told, as the step from build 42 to 43 relies on.
        server_->route(kManifest, {{"status", 200}, {"body", m.dump()}});
        return testing::updates::snapshot(content + "/Tavio Files Companion.app");
    }

    // Works on a copy of the overrides, as the bus address is known only once the test has started
    // its bus.
    std::optional<testing::AgentProcess> startAgent(const std::string& busAddress) {
        platform::Environment env = overrides_;
        env["DBUS_SESSION_BUS_ADDRESS"] = busAddress;
        return testing::AgentProcess::startExecutable(executable(), {}, env);
    }

    // Preferences are read inside the test process, so COMPANION_HOME points at the agent's home
    // for the length of the call. A missing value and one of another type both give nullopt.
    std::optional<double> lastCheck() {
        ScopedEnv home("COMPANION_HOME", dir_.at("home").c_str());
        const auto v = platform::Preferences::copyValue("updateCheck", kDomain);
        const auto* d = v ? std::get_if<platform::PreferenceDate>(&*v) : nullptr;
        return d ? std::optional<double>(d->sinceReferenceDate) : std::nullopt;
    }
    // The assertion leaves only this function: on failure the test is marked failed but its body
    // goes on.
    void setLastCheck(double since) {
        ScopedEnv home("COMPANION_HOME", dir_.at("home").c_str());
        ASSERT_TRUE(platform::Preferences::setValue("updateCheck", platform::PreferenceDate{since}, kDomain));
    }
    // Returns 0 when no build has been announced yet.
    std::int64_t notified() {
        ScopedEnv home("COMPANION_HOME", dir_.at("home").c_str());
        const auto v = platform::Preferences::copyValue("updateNotified", kDomain);
        const auto* n = v ? std::get_if<std::int64_t>(&*v) : nullptr;
        return n ? *n : 0;
    }

    // Declared first and so destroyed last: the server goes before the folder that holds its
    // files.
    TempDir dir_{"update-e2e"};
    std::unique_ptr<testing::updates::UpdateServer> server_;
    platform::Environment overrides_;
};

TEST_F(E2eUpdate, TheNotificationsActionInstallsTheReleaseAndTheAgentExits) {
    if (!testing::updates::canMountImages()) GTEST_SKIP() << "loop mounts need root, /dev/loop-control and mksquashfs";
    testing::updates::installDiskImageTool(dir_.at("root"));
    const testing::updates::TreeSnapshot release = serveRelease(42, "1.2");
    auto bus = testing::updates::NotificationBus::start(dir_.at("bus"), "update");
    const double before = nowSinceReferenceDate();

    auto agent = startAgent(bus->address());
    ASSERT_TRUE(agent);
    const auto end = agent->waitForExit(testing::scaled(std::chrono::seconds(30)));
    ASSERT_TRUE(end) << agent->log();
    EXPECT_EQ(*end, (platform::Termination{platform::TerminationReason::exit, 0})) << agent->log();

    EXPECT_EQ(testing::updates::snapshot(bundlePath()), release);
    ASSERT_TRUE(lastCheck());
    EXPECT_GE(*lastCheck(), before - 1);
    EXPECT_EQ(notified(), 42);
    const auto shown = bus->notifications();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["summary"], "Tavio Files Companion 1.2 est disponible");
    EXPECT_EQ(shown[0]["body"], "Notes for 1.2");
    EXPECT_EQ(shown[0]["actions"], (nlohmann::json{"default", "", "update", "Mettre à jour"}));
    // The manifest and the image, nothing else, and nothing of the user's.
    EXPECT_EQ(server_->requestedPaths(), (std::vector<std::string>{kManifest, "/releases/42.dmg"}));
    for (const auto& request : server_->requests()) {
        std::set<std::string> headers;
        for (const auto& [name, value] : request["headers"].items()) headers.insert(name);
        EXPECT_EQ(headers, (std::set<std::string>{"Host", "Accept"}));
    }
    EXPECT_EQ(testing::updates::entriesStartingWith(dir_.at("Applications"), ".Tavio Files Companion "),
              std::vector<std::string>{});
    EXPECT_EQ(testing::updates::entriesStartingWith(dir_.at("tmp"), "companion-update-"), std::vector<std::string>{});
    EXPECT_EQ(testing::updates::mountsBelow(dir_.path()), std::vector<std::string>{});

    // The installed agent starts, and does not check again the same day.
    auto installed = startAgent(bus->address());
    ASSERT_TRUE(installed);
    EXPECT_TRUE(installed->waitForLog("update: checked less than a day ago", testing::scaled(std::chrono::seconds(10))))
        << installed->log();
}

TEST_F(E2eUpdate, ChecksOnceADayAndNotifiesOncePerBuild) {
    serveRelease(42, "1.2");
    auto bus = testing::updates::NotificationBus::start(dir_.at("bus"), "none");
    {
        auto agent = startAgent(bus->address());
        ASSERT_TRUE(agent);
        ASSERT_TRUE(
            agent->waitForLog("update: check ended: available (build 42)", testing::scaled(std::chrono::seconds(20))))
            << agent->log();
        ASSERT_TRUE(bus->waitForNotifications(1, 10 * testing::kSlowdown));
    }
    EXPECT_EQ(server_->requestedPaths(), std::vector<std::string>{kManifest});
    {
        // Checked a moment ago: no request at all.
        auto agent = startAgent(bus->address());
        ASSERT_TRUE(agent);
        ASSERT_TRUE(agent->waitForLog("update: checked less than a day ago", testing::scaled(std::chrono::seconds(20))))
            << agent->log();
    }
    EXPECT_EQ(server_->requestedPaths().size(), 1u);
    {
        // A day later the same build: checked, not announced again.
        setLastCheck(nowSinceReferenceDate() - 86401);
        auto agent = startAgent(bus->address());
        ASSERT_TRUE(agent);
        ASSERT_TRUE(
            agent->waitForLog("update: check ended: available (build 42)", testing::scaled(std::chrono::seconds(20))))
            << agent->log();
        EXPECT_EQ(agent->log().find("update: notifying"), std::string::npos);
    }
    EXPECT_EQ(server_->requestedPaths().size(), 2u);
    {
        // A newer build is announced.
        serveRelease(43, "1.3");
        setLastCheck(nowSinceReferenceDate() - 86401);
        auto agent = startAgent(bus->address());
        ASSERT_TRUE(agent);
        ASSERT_TRUE(bus->waitForNotifications(2, 20 * testing::kSlowdown)) << agent->log();
    }
    EXPECT_EQ(bus->notifications().size(), 2u);
    EXPECT_EQ(bus->notifications().at(1)["summary"], "Tavio Files Companion 1.3 est disponible");
    EXPECT_EQ(notified(), 43);
    {
        // A failed check is stored too, so that the server is not asked again within the day.
        server_->route(kManifest, {{"status", 503}, {"body", ""}});
        const double old = nowSinceReferenceDate() - 90000;
        setLastCheck(old);
        auto agent = startAgent(bus->address());
        ASSERT_TRUE(agent);
        ASSERT_TRUE(agent->waitForLog("update: check ended: failed", testing::scaled(std::chrono::seconds(20))))
            << agent->log();
        ASSERT_TRUE(lastCheck());
        EXPECT_GT(*lastCheck(), old + 80000);
    }
    for (const std::string& path : server_->requestedPaths()) {
        EXPECT_EQ(path, kManifest);
    }
}

}  // namespace
}  // namespace companion
