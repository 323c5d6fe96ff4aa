// The real program's life: how the command line picks the run mode, and when
// the agent ends by itself.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/bundle.h"
#include "platform/os/child_process.h"
#include "platform/ipc/xpc.h"
#include "service/client.h"
#include "support/desktop_program.h"
#include "support/scoped.h"
#include "support/world.h"

namespace companion::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using service::ServiceClient;

double secondsOf(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A runtime folder of its own, so that each agent here has its own socket.
std::string privateRuntime(const std::string& name) { return World::shared().privateRuntimeDir("lifecycle-" + name); }

bool isCleanExit(const std::optional<platform::Termination>& t) {
    return t && t->reason == platform::TerminationReason::exit && t->status == 0;
}

// Both waits of 60 s run side by side: an agent nobody connects to, and one
// whose clients come and go.
TEST(E2eLifecycle, AgentExitsSixtySecondsAfterTheLastClientLeft) {
    const std::string busyRuntime = privateRuntime("busy");
    const auto lonelyStart = Clock::now();
    auto lonely = AgentProcess::start({}, {{"XDG_RUNTIME_DIR", privateRuntime("lonely")}});
    ASSERT_TRUE(lonely);
    const auto busyStart = Clock::now();
    auto busy = AgentProcess::start({}, {{"XDG_RUNTIME_DIR", busyRuntime}});
    ASSERT_TRUE(busy);
    const std::string socket = agentSocketIn(busyRuntime);

    auto first = greetedClient(socket);
    auto second = greetedClient(socket);
    ASSERT_TRUE(first && second);
    std::this_thread::sleep_until(busyStart + 1s);
    first.reset();
    std::this_thread::sleep_until(busyStart + 2s);
    // One left, one stays: still served.
    ASSERT_TRUE(greet(*second));
    second.reset();  // the last one: an exit falls due about 62 s after start...
    std::this_thread::sleep_until(busyStart + 4s);
    auto third = greetedClient(socket);  // ...and this one comes in time
    ASSERT_TRUE(third);
    std::this_thread::sleep_until(busyStart + 10s);
    ASSERT_TRUE(greet(*third));
    third.reset();
    const auto lastLeft = Clock::now();

    const auto lonelyEnd = lonely->waitForExit(90s);
    const double lonelyAfter = secondsOf(Clock::now() - lonelyStart);
    EXPECT_TRUE(isCleanExit(lonelyEnd));
    EXPECT_GE(lonelyAfter, 55.0);
    EXPECT_LE(lonelyAfter, 75.0);

    // Had the exit armed at start or when the second client left gone off,
    // the agent would be gone less than 55 s after the third left.
    const auto busyEnd = busy->waitForExit(90s);
    const double busyAfter = secondsOf(Clock::now() - lastLeft);
    EXPECT_TRUE(isCleanExit(busyEnd));
    EXPECT_GE(busyAfter, 55.0);
    EXPECT_LE(busyAfter, 75.0);
    std::printf(
        "[ measured ] agent without clients exited after %.1f s; agent whose last client left at %.1f s "
        "exited %.1f s later\n",
        lonelyAfter, secondsOf(lastLeft - busyStart), busyAfter);
}

// The agent's Info.plist short version, which its greeting reports.
std::string bundleShortVersion() {
    auto bundle = platform::Bundle::open(COMPANION_APP_DIR);
    if (!bundle) return "";
    return bundle->infoString("CFBundleShortVersionString").value_or("");
}

TEST(E2eLifecycle, CommandLineChoosesTheRunMode) {
    // The probe asks the desktop program whether its executable is trusted.
    TempDir desktopDir("lifecycle-desktop");
    DesktopProgram desktop(desktopDir.path(), {{"trusted", {agentExecutable()}}});
    ASSERT_TRUE(desktop.ready());
    const std::string sceneTrustingAgent = desktop.socketPath();
    const std::string version = bundleShortVersion();
    ASSERT_FALSE(version.empty());

    enum class Mode { probe, agent, setup, usage };
    struct Case {
        std::vector<std::string> arguments;
        Mode mode;
        std::string scene = "";  // COMPANION_DESKTOP
        std::string probeOutput = "";
    };
    const std::vector<Case> cases = {
        {{"--accessibility-check"}, Mode::probe, "", "0\n"},
        {{"--accessibility-check"}, Mode::probe, sceneTrustingAgent, "1\n"},
        {{"--accessibility-check", "--verbose"}, Mode::usage},
        {{"--accessibility-check", "--accessibility-check"}, Mode::setup, sceneTrustingAgent},
        {{"x", "--accessibility-check"}, Mode::setup},
        {{"--accessibility-check", ""}, Mode::setup},
        {{}, Mode::setup},
        {{"--Agent"}, Mode::usage},
        {{"--agent=1"}, Mode::usage},
        {{"--agent"}, Mode::agent},
        {{"x", "--agent"}, Mode::agent},
        {{"--accessibility-check", "--agent"}, Mode::agent, sceneTrustingAgent},
        {{"--agent", "--accessibility-check"}, Mode::agent},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.arguments) line += " '" + a + "'";
        SCOPED_TRACE("arguments:" + line);
        const std::string runtime = privateRuntime("mode-" + std::to_string(++n));
        const std::string socket = agentSocketIn(runtime);
        const platform::Environment overrides = {{"XDG_RUNTIME_DIR", runtime}, {"COMPANION_DESKTOP", c.scene}};

        if (c.mode == Mode::probe) {
            const RunResult r = run(agentExecutable(), c.arguments, 20s, overrides);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.output, c.probeOutput);
            EXPECT_EQ(r.errorOutput, "");
            EXPECT_FALSE(fs::exists(socket)) << "no mode but the agent listens";
            continue;
        }
        if (c.mode == Mode::usage) {
            // An option that is none of ours: one line, status 2, nothing started.
            const RunResult r = run(agentExecutable(), c.arguments, 20s, overrides);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.output, "");
            EXPECT_NE(r.errorOutput.find("unknown option"), std::string::npos) << r.errorOutput;
            EXPECT_FALSE(fs::exists(socket)) << "no mode but the agent listens";
            continue;
        }
        if (c.mode == Mode::setup) {
            // The setup application opens its window (offscreen here) and
            // stays until it is closed; it prints nothing on its output.
            auto env = World::shared().environment();
            for (const auto& [k, v] : overrides) env[k] = v;
            env["QT_QPA_PLATFORM"] = "offscreen";
            env["COMPANION_SYSTEM_ROOT"] = World::shared().dir() + "/lifecycle-empty-root";
            platform::SpawnOptions options;
            options.executable = agentExecutable();
            options.arguments = c.arguments;
            options.environment = env;
            std::string error;
            auto setup = platform::Process::spawn(options, &error);
            ASSERT_TRUE(setup) << error;
            std::string output;
            std::string log;
            bool shown = false;
            for (const auto until = Clock::now() + 20s; !shown && Clock::now() < until && setup->isRunning();) {
                char chunk[4096];
                pollfd fds[2] = {{setup->fd(platform::Stream::output), POLLIN, 0},
                                 {setup->fd(platform::Stream::error), POLLIN, 0}};
                if (::poll(fds, 2, 50) <= 0) continue;
                for (int i = 0; i < 2; ++i) {
                    if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
                    const ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
                    if (got > 0) (i == 0 ? output : log).append(chunk, static_cast<std::size_t>(got));
                }
                shown = log.find("setup window shown") != std::string::npos;
            }
            EXPECT_TRUE(shown) << log;
            EXPECT_EQ(output, "");
            EXPECT_FALSE(fs::exists(socket)) << "no mode but the agent listens";
            setup->terminate();
            setup->waitUntil(Clock::now() + 10s);
            continue;
        }

        auto agent =
            AgentProcess::startWith(World::shared().spawnOptions(agentExecutable(), c.arguments, overrides), socket);
        ASSERT_TRUE(agent) << "the agent did not listen";
        std::string error;
        auto client = ServiceClient::connectToPath(socket, &error);
        ASSERT_TRUE(client) << error;
        const auto values = greet(*client);
        ASSERT_TRUE(values);
        EXPECT_EQ(*values, nlohmann::json::array({2, version}));
    }
}

// SIGTERM and SIGINT end the agent cleanly: each open connection is ended
// (its session torn down), the socket is removed, the exit status is 0, and
// the log says so, one line each, with the reason a connection ended. The
// agent is started as a shell starts a background job: SIGINT ignored.
TEST(E2eLifecycle, SignalsEndTheAgentCleanly) {
    for (const int sig : {SIGTERM, SIGINT}) {
        const std::string name = sig == SIGTERM ? "SIGTERM" : "SIGINT";
        SCOPED_TRACE(name);
        const std::string runtime = privateRuntime("signal-" + name);
        const std::string socket = agentSocketIn(runtime);
        auto agent = AgentProcess::startWith(
            World::shared().spawnOptions("/bin/sh", {"-c", "trap '' INT; exec \"$0\" --agent", agentExecutable()},
                                         {{"XDG_RUNTIME_DIR", runtime}}),
            socket);
        ASSERT_TRUE(agent) << "the agent did not listen";
        auto client = greetedClient(socket);
        ASSERT_TRUE(client);
        // A second client breaks the protocol: its connection ends with the rule.
        std::string error;
        auto breaker = ServiceClient::connectToPath(socket, &error);
        ASSERT_TRUE(breaker) << error;
        ASSERT_TRUE(breaker->connection().send(std::string("\x84\x00\x01\x01\x05", 5)));  // hello with a number
        std::string payload;
        EXPECT_EQ(breaker->connection().receive(payload, Clock::now() + 10s), xpc::ClientConnection::Receive::closed);

        const auto signalled = Clock::now();
        ASSERT_EQ(::kill(agent->pid(), sig), 0);
        const auto ended = agent->waitForExit(10s);
        ASSERT_TRUE(ended);
        EXPECT_TRUE(isCleanExit(ended)) << static_cast<int>(ended->reason) << " " << ended->status;
        std::printf("[ measured ] %s: agent ended %.1f ms after the signal\n", name.c_str(),
                    secondsOf(Clock::now() - signalled) * 1000);
        EXPECT_FALSE(fs::exists(socket));
        // The session was torn down: its connection is closed.
        EXPECT_FALSE(greet(*client));

        for (const std::string& line :
             {std::string("listening on ") + socket, std::string("invalidated: frame refused: wrong type"),
              name + ": exiting, tearing down ", std::string("invalidated: agent exiting")}) {
            EXPECT_TRUE(agent->waitForLog(line)) << "no '" << line << "' in the log:\n" << agent->log();
        }
    }
}

// Each connection's end is one line of the log: a client that closes its
// connection ended it, and nothing calls that an invalidation.
TEST(E2eLifecycle, AConnectionsEndIsOneLineOfTheLog) {
    const std::string runtime = privateRuntime("one-line");
    auto agent = AgentProcess::start({}, {{"XDG_RUNTIME_DIR", runtime}});
    ASSERT_TRUE(agent);
    {
        auto client = greetedClient(agentSocketIn(runtime));
        ASSERT_TRUE(client);
    }
    const std::string ours = "connection of pid " + std::to_string(::getpid()) + " ";
    ASSERT_TRUE(agent->waitForLog(ours + "ended: peer closed")) << agent->log();
    // A moment for a second line, were one written.
    std::this_thread::sleep_for(200ms);
    const std::string log = agent->log();
    std::size_t lines = 0;
    for (std::size_t at = log.find(ours); at != std::string::npos; at = log.find(ours, at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << log;
    EXPECT_EQ(log.find("invalidated"), std::string::npos) << log;
}

}  // namespace
}  // namespace companion::testing
