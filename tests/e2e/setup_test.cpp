// The setup application and the service manager, as real processes: the
// launch sequence from each kind of copy, the window's place on a display,
// the window opened from the agent's update notification, and the agent
// started on demand by a client's connection, ending when idle and started
// again.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "build_settings.h"
#include "platform/os/child_process.h"
#include "platform/standins/service_management.h"
#include "platform/standins/workspace.h"
#include "platform/os/unique_fd.h"
#include "service/client.h"
#include "setup/controller.h"
#include "setup/virtual_display.h"
#include "support/helper_process.h"
#include "support/output_log.h"
#include "support/process_status.h"
#include "support/scoped.h"
#include "support/world.h"
#include "update/update_world.h"

namespace companion::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string managerExecutable() { return std::string(COMPANION_BUILD_DIR) + "/companion-service-manager"; }
std::string signedBundle() { return bundleOfExecutable(agentExecutable()); }

// A child whose standard error is collected; asked to end when it goes.
class Logged {
public:
    static std::unique_ptr<Logged> start(platform::SpawnOptions options) {
        options.stdoutMode = platform::SpawnOptions::Stdio::null;
        options.stderrMode = platform::SpawnOptions::Stdio::pipe;
        auto process = spawnChild(options);
        if (!process) return nullptr;
        auto logged = std::unique_ptr<Logged>(new Logged(std::move(*process)));
        logged->log_ = OutputLog::collect(logged->process_.releaseFd(platform::Stream::error));
        return logged;
    }
    ~Logged() {
        if (process_.isRunning()) {
            process_.terminate();
            if (!process_.waitUntil(Clock::now() + 5s)) process_.signal(SIGKILL);
        }
        process_.waitUntil(Clock::now() + 5s);
    }
    std::string log() const { return log_->text(); }
    std::size_t count(const std::string& text) const { return log_->count(text); }
    bool waitFor(const std::string& text, std::chrono::duration<double> limit) const {
        return log_->waitFor(text, limit);
    }
    platform::Process& process() { return process_; }

private:
    explicit Logged(platform::Process p) : process_(std::move(p)) {}
    platform::Process process_;
    std::shared_ptr<OutputLog> log_;
};

// A world for one test: its own runtime folder (sockets of the manager and
// of the agent) and system root with launchctl.
struct SetupWorld {
    explicit SetupWorld(const std::string& name) {
        dir = World::shared().privateRuntimeDir("setup-" + name);
        runtime = dir + "/run";
        fs::create_directories(runtime);
        ::chmod(runtime.c_str(), 0700);
        root = dir + "/root";
        fs::create_directories(root + "/bin");
        fs::create_symlink(managerExecutable(), root + "/bin/launchctl");
        environment = World::shared().environment();
        environment["XDG_RUNTIME_DIR"] = runtime;
        environment["COMPANION_SYSTEM_ROOT"] = root;
        environment["QT_QPA_PLATFORM"] = "offscreen";
        environment["LANGUAGE"] = "fr";
    }
    std::unique_ptr<Logged> startManager() const {
        platform::SpawnOptions options;
        options.executable = managerExecutable();
        options.arguments = {"serve"};
        options.environment = environment;
        auto m = Logged::start(options);
        if (m && !m->waitFor("listening on", 10s * kSlowdown)) ADD_FAILURE() << "the service manager did not start";
        return m;
    }
    // A copy of the signed bundle at DIR/<relative>/Tavio Files Companion.app.
    std::string copyAt(const std::string& relative) const {
        const std::string app = dir + "/" + relative + "/Tavio Files Companion.app";
        fs::create_directories(fs::path(app).parent_path());
        fs::copy(signedBundle(), app, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        return app;
    }
    // launchctl and the manager's own requests, from this process.
    std::optional<nlohmann::json> request(const nlohmann::json& body) const {
        ScopedEnv scoped("XDG_RUNTIME_DIR", runtime.c_str());
        return platform::serviceManagerRequest(body, nullptr);
    }
    RunResult launchctl(const std::vector<std::string>& arguments) const {
        return run(root + "/bin/launchctl", arguments, 20s, environment);
    }
    std::string dir, runtime, root;
    platform::Environment environment;
};

// Linux lists a process's mapped files here. A file that cannot be read gives an empty string, so
// a caller that checks for absence needs the pid of a live process.
std::string mapsOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string executableIn(const std::string& app) { return app + "/Contents/MacOS/Tavio Files Companion"; }
// The tests look for this exact path in the manager's log and in launchctl's output to tell which
// copy is registered.
std::string plistIn(const std::string& app) {
    return app + "/Contents/Library/LaunchAgents/es.quillorbit.tavio.companion.plist";
}

// Starts the setup application of `app` and waits for its window; the
// controller's background work gets `settle` to finish.
std::unique_ptr<Logged> runSetup(const SetupWorld& world, const std::string& app,
                                 const std::vector<std::string>& wrapper = {}) {
    platform::SpawnOptions options;
    if (wrapper.empty()) {
        options.executable = executableIn(app);
    } else {
        // The wrapper is a complete command line and must start the application itself; `app` is
        // not added to it.
        options.executable = wrapper.front();
        options.arguments.assign(wrapper.begin() + 1, wrapper.end());
    }
    options.environment = world.environment;
    auto setup = Logged::start(options);
    // The window says nothing about the background check, so each test adds its own wait for that.
    // A setup application without a window is still returned, with the failure recorded.
    if (setup && !setup->waitFor("setup window shown", 20s * kSlowdown)) {
        ADD_FAILURE() << "no window: " << setup->log();
    }
    return setup;
}

TEST(E2eSetup, LaunchFromACopyThatCannotActivateRegistersNothing) {
    SetupWorld world("cannot");
    auto manager = world.startManager();
    ASSERT_TRUE(manager);

    struct Case {
        const char* name;
        std::string app;
        std::vector<std::string> wrapper;
    };
    std::vector<Case> cases = {{"translocated", world.copyAt("AppTranslocation/5F1C/d"), {}}};
    // A read-only volume: the copy's folder bound read-only in a mount
    // namespace of the setup application's own (needs the right to mount).
    const std::string readOnly = world.copyAt("volume");
    const RunResult probe = run("/usr/bin/unshare", {"-m", "/bin/true"}, 10s);
    if (probe.status == 0) {
        const std::string volume = fs::path(readOnly).parent_path().string();
        cases.push_back({"read-only volume",
                         readOnly,
                         {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                          "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" && exec \"$2\"", "sh", volume,
                          executableIn(readOnly)}});
    } else {
        std::printf("[ skipped  ] read-only volume: no mount namespace here (%s)\n", probe.errorOutput.c_str());
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = manager->count("request ");
        auto setup = runSetup(world, c.app, c.wrapper);
        ASSERT_TRUE(setup);
        EXPECT_TRUE(setup->waitFor("cannot activate the agent", 5s)) << setup->log();
        std::this_thread::sleep_for(300ms);  // what a background check would have done by now
        EXPECT_EQ(manager->count("request "), before) << "no registration and no launchctl";
        EXPECT_TRUE(setup->process().isRunning());
    }
}

// The three launches depend on each other: the first leaves this copy registered, the second finds
// it so, and the third starts after the test has put the other copy in its place.
TEST(E2eSetup, LaunchChecksThatTheRunningAgentIsThisCopy) {
    SetupWorld world("copies");
    auto manager = world.startManager();
    ASSERT_TRUE(manager);
    const std::string thisCopy = world.copyAt("Applications");
    const std::string otherCopy = world.copyAt("Downloads");
    const std::string target = setup::agentTarget();

    // Not registered: the first launch registers this copy, and runs no launchctl.
    {
        auto setup = runSetup(world, thisCopy);
        ASSERT_TRUE(setup);
        ASSERT_TRUE(manager->waitFor("request register " + plistIn(thisCopy), 5s * kSlowdown));
        // An unwanted kickstart or print would follow the registration, so the test leaves time
        // for one before counting.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(manager->count("request kickstart"), 0u);
        EXPECT_EQ(manager->count("request print"), 0u);
    }
    // Enabled and running from this copy: one kickstart, one print, nothing else.
    {
        const std::size_t requests = manager->count("request ");
        auto setup = runSetup(world, thisCopy);
        ASSERT_TRUE(setup);
        ASSERT_TRUE(manager->waitFor("request print " + target, 10s * kSlowdown)) << manager->log();
        std::this_thread::sleep_for(500ms);
        // One in the whole log means one in this launch, since the block before found none.
        EXPECT_EQ(manager->count("request kickstart " + target), 1u);
        EXPECT_EQ(manager->count("request print " + target), 1u);
        EXPECT_EQ(manager->count("request unregister"), 0u);
        // With one request logged before this launch, for example, the total must now be 3: the
        // kickstart and the print. The test's own launchctl call comes after the counts because it
        // would add to them.
        EXPECT_EQ(manager->count("request "), requests + 2);
        const RunResult printed = world.launchctl({"print", target});
        EXPECT_EQ(printed.status, 0);
        EXPECT_NE(printed.output.find("path = " + plistIn(thisCopy)), std::string::npos);
        EXPECT_TRUE(setup::pidFromPrintOutput(printed.output)) << "the kickstart started the agent";
    }
    // Registered (and running) from another copy: unregistered and registered from this one.
    {
        ASSERT_TRUE(world.request({{"op", "register"}, {"plist", plistIn(otherCopy)}}));
        ASSERT_EQ(world.launchctl({"kickstart", target}).status, 0);
        const RunResult before = world.launchctl({"print", target});
        ASSERT_NE(before.output.find("path = " + plistIn(otherCopy)), std::string::npos);
        const auto otherPid = setup::pidFromPrintOutput(before.output);
        ASSERT_TRUE(otherPid);

        // This copy was registered before: it is the next registration that counts.
        const std::string registeredHere = "registered es.quillorbit.tavio.companion (" + plistIn(thisCopy) + ")";
        const std::size_t earlier = manager->count(registeredHere);
        auto setup = runSetup(world, thisCopy);
        ASSERT_TRUE(setup);
        // waitFor() would return at once here, because the first launch already logged the same
        // line; only a growing count shows a new registration.
        for (const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(10s * kSlowdown);
             manager->count(registeredHere) == earlier && Clock::now() < until;) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_GT(manager->count(registeredHere), earlier) << manager->log();
        const std::string all = manager->log();
        // The last occurrences matter. A search from the start would find the first launch's
        // registration, which comes before any unregistering, and the order would look wrong.
        const auto unregistered = all.rfind("request unregister es.quillorbit.tavio.companion");
        const auto registered = all.rfind("request register " + plistIn(thisCopy));
        ASSERT_NE(unregistered, std::string::npos) << all;
        ASSERT_NE(registered, std::string::npos);
        EXPECT_LT(unregistered, registered);
        EXPECT_TRUE(setup->waitFor("not this copy", 1s)) << setup->log();
        const RunResult after = world.launchctl({"print", target});
        EXPECT_NE(after.output.find("path = " + plistIn(thisCopy)), std::string::npos) << after.output;
        // The other copy's agent was asked to end.
        for (const auto until = Clock::now() + 10s; ::kill(*otherPid, 0) == 0 && Clock::now() < until;) {
            std::this_thread::sleep_for(10ms);
        }
        // Signal 0 sends nothing and only asks whether the process exists. An ended child that
        // nobody has waited for still exists, so this also needs the manager to have collected it.
        EXPECT_NE(::kill(*otherPid, 0), 0);
    }
}

// The window in the middle of the screen and whole, as the display server
// places it, in both languages: from a copy that cannot activate (its
// warning makes the tallest window) and from one that can.
TEST(E2eSetup, TheWindowIsCentredOnTheScreen) {
    std::string why;
    const auto display = VirtualDisplay::start(&why);
    if (!display) GTEST_SKIP() << why;
    SetupWorld world("centred");
    auto manager = world.startManager();
    ASSERT_TRUE(manager);
    const std::string translocated = world.copyAt("AppTranslocation/7A2B/d");
    const std::string installed = world.copyAt("Applications");
    using Geometry = VirtualDisplay::Geometry;
    // How far the window's centre is from the screen's, doubled (so that an
    // odd height is off by one, not by a half).
    const auto offCentre = [](const Geometry& g) {
        return std::max(std::abs(2 * g.x + g.width - VirtualDisplay::kWidth),
                        std::abs(2 * g.y + g.height - VirtualDisplay::kHeight));
    };
    int worst = 0;
    for (const char* language : {"fr", "en"}) {
        for (const std::string& app : {translocated, installed}) {
            SCOPED_TRACE(std::string(language) + " " + app);
            SetupWorld here = world;
            here.environment["LANGUAGE"] = language;
            here.environment["QT_QPA_PLATFORM"] = "xcb";
            here.environment["DISPLAY"] = display->name();
            auto setup = runSetup(here, app);
            ASSERT_TRUE(setup);
            // The update card's check ends soon after the window shows and
            // may change its height: the placement after it counts.
            std::optional<Geometry> window;
            for (const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(5s * kSlowdown);
                 Clock::now() < until;) {
                window = display->windowTitled("Tavio Files Companion");
                const bool checked = setup->log().find("update: check ended") != std::string::npos;
                if (window && offCentre(*window) <= 1 && checked) break;
                std::this_thread::sleep_for(50ms);
            }
            ASSERT_TRUE(window) << "no window on the display";
            EXPECT_GE(window->y, 0) << "its top is off the screen";
            EXPECT_LE(window->y + window->height, VirtualDisplay::kHeight);
            EXPECT_LE(offCentre(*window), 1)
                << "at " << window->x << "," << window->y << ", " << window->width << " x " << window->height;
            worst = std::max(worst, offCentre(*window) / 2);
        }
    }
    std::printf("[ measured ] the real window's centre at most %d px from the screen's\n", worst);
}

// A click on the update notification itself, in the agent: the agent opens
// its own bundle, and what starts is the setup application beside it, whose
// window appears (read back from a display server of the test's own; where
// Xvfb is missing, the started process is seen to load the window).
TEST(E2eSetup, ClickingTheUpdateNotificationOpensTheSetupWindow) {
    SetupWorld world("notification");
    const std::string app = fs::canonical(world.copyAt("Applications")).string();
    const auto server = updates::UpdateServer::start(world.dir + "/server");
    ASSERT_TRUE(server);
    const nlohmann::json manifest = {{"version", "1.2"},
                                     {"build", 42},
                                     {"url", std::string("https://") + build::updateServerHost + "/releases/42.dmg"},
                                     {"sha256", std::string(64, '0')}};
    server->route("/companion/latest.json", {{"status", 200}, {"body", manifest.dump()}});
    auto bus = updates::NotificationBus::start(world.dir + "/bus", "default");
    ASSERT_TRUE(bus);
    std::string why;
    const auto display = VirtualDisplay::start(&why);
    if (!display) std::printf("[   note   ] the window is not looked for: %s\n", why.c_str());

    platform::Environment env = {{"XDG_RUNTIME_DIR", world.runtime},
                                 {"COMPANION_SYSTEM_ROOT", world.root},
                                 {"COMPANION_HOME", world.dir + "/home"},
                                 {"COMPANION_CA_FILE", server->caFile()},
                                 {"COMPANION_CONNECT_TO", server->connectTo()},
                                 {"DBUS_SESSION_BUS_ADDRESS", bus->address()},
                                 {"LANGUAGE", "fr"},
                                 {"QT_QPA_PLATFORM", display ? "xcb" : "offscreen"}};
    if (display) env["DISPLAY"] = display->name();
    auto agent = AgentProcess::startExecutable(executableIn(app), {}, env);
    ASSERT_TRUE(agent);
    ASSERT_TRUE(bus->waitForNotifications(1, 20 * kSlowdown)) << agent->log();

    std::optional<platform::RunningApplication> setup;
    const auto limit = std::chrono::duration_cast<Clock::duration>(20s * kSlowdown);
    for (const auto until = Clock::now() + limit; !setup && Clock::now() < until;) {
        for (const auto& running : platform::runningApplicationsWithBundleIdentifier(setup::kAgentLabel)) {
            if (running.bundleURL() == app && running.processIdentifier() != agent->pid()) setup = running;
        }
        if (!setup) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(setup) << "no setup application started\n" << agent->log();
    EXPECT_TRUE(agent->isRunning());
    if (display) {
        std::optional<VirtualDisplay::Geometry> window;
        for (const auto until = Clock::now() + limit; !window && Clock::now() < until;) {
            window = display->windowTitled("Tavio Files Companion");
            if (!window) std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(window) << "no setup window on the display";
        EXPECT_EQ(window->width, 540);
    } else {
        bool loaded = false;
        for (const auto until = Clock::now() + limit; !loaded && Clock::now() < until;) {
            loaded = mapsOf(setup->processIdentifier()).find("libcompanion-setup.so") != std::string::npos;
            if (!loaded) std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(loaded) << "the started process did not load the window";
    }
    EXPECT_TRUE(setup->terminate());
    for (const auto until = Clock::now() + 10s; !setup->isTerminated() && Clock::now() < until;) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(setup->isTerminated());
}

// launchctl's answers for services it does not know and requests it does not take.
TEST(E2eSetup, LaunchctlStandInAnswersLikeTheTool) {
    // Nothing is registered in this world, so the agent's own target is an unknown service here.
    SetupWorld world("launchctl");
    auto manager = world.startManager();
    ASSERT_TRUE(manager);
    const std::string target = setup::agentTarget();
    struct Case {
        std::vector<std::string> arguments;
        int status;
        // A fragment to be found in standard error, not the whole message.
        std::string errorText;
    };
    // An unknown service and an unknown domain share status 113, so only the text tells them
    // apart; malformed requests give 64.
    const std::vector<Case> cases = {
        {{"print", target}, 113, "Could not find service \"es.quillorbit.tavio.companion\""},
        {{"kickstart", target}, 113, "Could not find service"},
        {{"print", "gui/999999/es.quillorbit.tavio.companion"}, 113, "Could not find domain"},
        {{"print"}, 64, "Usage"},
        {{"frobnicate"}, 64, "Unrecognized subcommand"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        const RunResult r = world.launchctl(c.arguments);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.errorOutput.find(c.errorText), std::string::npos) << r.errorOutput;
    }
}

// A connection while no agent runs makes the manager start the agent with
// the socket; clients are served by it; the agent leaves 60 s after its last
// client, the socket stays the manager's, and the next connection starts it
// again. The connection that wakes the agent was queued while the manager
// listened, so it names the manager as its server: our client sends it
// nothing and connects again until the agent itself answers.
TEST(E2eSetup, OnDemandStartIdleExitAndStartAgain) {
    SetupWorld world("ondemand");
    auto manager = world.startManager();
    ASSERT_TRUE(manager);
    const std::string app = world.copyAt("Applications");
    ASSERT_TRUE(world.request({{"op", "register"}, {"plist", plistIn(app)}}));
    const std::string socket = agentSocketIn(world.runtime);
    struct stat st {};
    ASSERT_EQ(::stat(socket.c_str(), &st), 0) << "the manager listens for the agent";
    EXPECT_EQ(manager->count("started "), 0u);

    std::string error;
    auto first = service::ServiceClient::connectToPath(socket, &error);
    ASSERT_TRUE(first) << "the first client, which started the agent, was not served: " << error;
    EXPECT_TRUE(manager->waitFor("(a client connected)", 5s * kSlowdown));
    ASSERT_TRUE(greet(*first));
    const auto pid = setup::pidFromPrintOutput(world.launchctl({"print", setup::agentTarget()}).output);
    ASSERT_TRUE(pid);
    EXPECT_EQ(mapsOf(*pid).find("libQt"), std::string::npos) << "the agent maps no window toolkit";
    EXPECT_EQ(mapsOf(*pid).find("libcompanion-setup"), std::string::npos);
    // A second client at once: the same agent serves both.
    std::string why;
    auto second = greetedClient(socket, &why);
    ASSERT_TRUE(second) << why;
    EXPECT_EQ(manager->count("started "), 1u);
    first.reset();
    second.reset();
    const auto lastLeft = Clock::now();

    ASSERT_TRUE(manager->waitFor("ended with 0", 90s * kSlowdown)) << "no idle exit";
    const double after = std::chrono::duration<double>(Clock::now() - lastLeft).count();
    EXPECT_GE(after, 55.0);
    EXPECT_LE(after, 75.0 * kSlowdown);
    ASSERT_EQ(::stat(socket.c_str(), &st), 0) << "the socket outlives the agent";

    auto third = service::ServiceClient::connectToPath(socket, &error);
    ASSERT_TRUE(third) << error;
    ASSERT_TRUE(greet(*third));
    EXPECT_EQ(manager->count("started "), 2u);
    const auto again = setup::pidFromPrintOutput(world.launchctl({"print", setup::agentTarget()}).output);
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *pid);
    std::printf("[ measured ] idle exit %.1f s after the last client; started again as pid %d\n", after, *again);
}

}  // namespace
}  // namespace companion::testing
