// The agent in process: its session count and idle exit, driven on the main
// queue by this thread, and the teardown of an invalidated connection. The
// listener checks only the user here (no requirement is set).
#include "service/agent.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dispatch/dispatch.h"
#include "platform/os/child_process.h"
#include "platform/dispatch/thread_annotations.h"
#include "service/client.h"
#include "service/operations.h"
#include "support/scoped.h"

namespace companion::service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using service::CallOutcome;
using service::ServiceClient;

double millisecondsOf(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Runs the main queue on this thread for `duration`.
void runMainLoopFor(Clock::duration duration) {
    dispatch::mainQueue()->after(duration, [] { dispatch::stopMainLoop(); });
    dispatch::runMainLoop();
}

// Runs the main queue until `done` holds or the deadline passes.
template <class Predicate>
bool runMainLoopUntil(Predicate done, Clock::duration within = 5s) {
    const auto deadline = Clock::now() + within;
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        runMainLoopFor(10ms);
    }
    return true;
}

bool greets(ServiceClient& client) {
    const auto* hello = service::operationByOrdinal(static_cast<std::uint16_t>(service::Op::helloWithReply));
    return client.call(*hello, {}, Clock::now() + 10s).status == CallOutcome::Status::replied;
}

std::shared_ptr<platform::RunningProcess> startSleep() {
    platform::SpawnOptions options;
    options.executable = "/bin/sleep";
    options.arguments = {"30"};
    options.stdoutMode = platform::SpawnOptions::Stdio::null;
    options.stderrMode = platform::SpawnOptions::Stdio::null;
    std::string error;
    auto p = platform::RunningProcess::start(options, &error);
    EXPECT_TRUE(p) << error;
    return p;
}

// An agent on a socket of its own that records instead of ending the process.
class RecordingAgent {
public:
    struct Release {
        std::vector<MountEntry> mounts;
        pid_t clientPID = -1;
        bool onWorkQueue = false;
        bool registryEmpty = false;
    };

    explicit RecordingAgent(std::chrono::milliseconds idleDelay) {
        if (!dir_.made()) std::abort();
        socket_ = dir_.at("agent.sock");
        CompanionAgent::Options options;
        options.idleDelay = idleDelay;
        options.exitProcess = [this] {
            MutexLock lock(mutex_);
            exits_.push_back(Clock::now());
        };
        options.keepAlive = [this] { return held_.load(); };
        options.releaseMounts = [this](std::vector<MountEntry> mounts, pid_t client) {
            Release r;
            r.mounts = std::move(mounts);
            r.clientPID = client;
            MutexLock lock(mutex_);
            for (const auto& s : sessions_) {
                if (s->work->isCurrent()) r.onWorkQueue = true;
                if (s->clientPID == client && s->registeredCount() == 0) r.registryEmpty = true;
            }
            releases_.push_back(std::move(r));
        };
        options.sessionCreated = [this](const std::shared_ptr<CompanionSession>& session) {
            MutexLock lock(mutex_);
            sessions_.push_back(session);
        };
        options.listener.socketPath = socket_;
        options.listener.admitOwnProcess = true;
        agent_ = CompanionAgent::create(std::move(options));
        agent_->listener().setDelegate(agent_.get());
        std::string error;
        EXPECT_TRUE(agent_->listener().resume(&error)) << error;
    }

    ~RecordingAgent() {
        clients_.clear();
        // Let the closing connections report to the main queue, then drop the agent.
        runMainLoopUntil([this] { return agent_->sessions() == 0; }, 2s);
        agent_.reset();
        dispatch::drainMainQueue();
    }

    CompanionAgent& agent() { return *agent_; }

    // A client that has been greeted (so the agent has counted it).
    void connect(int client) {
        std::string error;
        auto c = ServiceClient::connectToPath(socket_, &error);
        ASSERT_TRUE(c) << error;
        ASSERT_TRUE(greets(*c));
        clients_[client] = std::move(c);
    }
    void leave(int client) { clients_.erase(client); }
    // What keepAlive answers.
    void hold(bool held) { held_ = held; }

    std::vector<Clock::time_point> exits() const {
        MutexLock lock(mutex_);
        return exits_;
    }
    std::vector<Release> releases() const {
        MutexLock lock(mutex_);
        return releases_;
    }
    std::shared_ptr<CompanionSession> session(std::size_t index) const {
        MutexLock lock(mutex_);
        return index < sessions_.size() ? sessions_[index] : nullptr;
    }

private:
    testing::TempDir dir_{"agent-test"};
    std::string socket_;
    std::shared_ptr<CompanionAgent> agent_;
    std::map<int, std::unique_ptr<ServiceClient>> clients_;
    std::atomic<bool> held_{false};
    mutable Mutex mutex_;
    std::vector<Clock::time_point> exits_ GUARDED_BY(mutex_);
    std::vector<Release> releases_ GUARDED_BY(mutex_);
    std::vector<std::shared_ptr<CompanionSession>> sessions_ GUARDED_BY(mutex_);
};

// The idle exit as sequences of events with a short delay. `expectServing`
// checks that the agent has not ended and counts `n` sessions; `expectExit`
// that it ends, once, no sooner than the delay after the last arming or
// leaving.
TEST(AgentIdleExit, SequencesOfClients) {
    constexpr auto kDelay = 300ms;
    enum class Do { arm, connect, leave, hold, release, wait, expectServing, expectExit };
    struct Step {
        Do what;
        int value = 0;  // client number, milliseconds or session count
    };
    struct Sequence {
        const char* what;
        std::vector<Step> steps;
    };
    const std::vector<Sequence> sequences = {
        {"nobody comes", {{Do::arm}, {Do::expectExit}}},
        {"a client before the delay holds it", {{Do::arm}, {Do::connect, 1}, {Do::wait, 700}, {Do::expectServing, 1}}},
        {"one of two leaves",
         {{Do::arm}, {Do::connect, 1}, {Do::connect, 2}, {Do::leave, 1}, {Do::wait, 700}, {Do::expectServing, 1}}},
        {"the last of two leaves",
         {{Do::arm},
          {Do::connect, 1},
          {Do::connect, 2},
          {Do::leave, 1},
          {Do::wait, 100},
          {Do::expectServing, 1},
          {Do::leave, 2},
          {Do::expectExit}}},
        {"a new client within the delay cancels the exit",
         {{Do::arm},
          {Do::connect, 1},
          {Do::leave, 1},
          {Do::wait, 150},
          {Do::connect, 2},
          {Do::wait, 700},
          {Do::expectServing, 1},
          {Do::leave, 2},
          {Do::expectExit}}},
        // Armed once the client has been counted, so that only the count
        // at the time it falls due keeps the agent alive.
        {"an exit falling due with a client connected does nothing",
         {{Do::connect, 1},
          {Do::wait, 50},
          {Do::arm},
          {Do::wait, 700},
          {Do::expectServing, 1},
          {Do::leave, 1},
          {Do::expectExit}}},
        // Work of the agent's own (an installation) puts the exit off by
        // whole delays until it is done.
        {"work that must not be cut holds the exit",
         {{Do::hold}, {Do::arm}, {Do::wait, 700}, {Do::expectServing, 0}, {Do::release}, {Do::expectExit}}},
        {"leaving restarts the full delay",
         {{Do::arm},
          {Do::wait, 150},
          {Do::connect, 1},
          {Do::leave, 1},
          {Do::wait, 200},
          {Do::expectServing, 0},
          {Do::expectExit}}},
    };

    for (const auto& sequence : sequences) {
        SCOPED_TRACE(sequence.what);
        RecordingAgent host(kDelay);
        Clock::time_point quietSince = Clock::now();
        for (std::size_t i = 0; i < sequence.steps.size(); ++i) {
            const Step& step = sequence.steps[i];
            SCOPED_TRACE("step " + std::to_string(i + 1));
            switch (step.what) {
                case Do::arm:
                    quietSince = Clock::now();
                    host.agent().armIdleExit();
                    break;
                case Do::connect:
                    host.connect(step.value);
                    break;
                case Do::leave:
                    quietSince = Clock::now();
                    host.leave(step.value);
                    break;
                case Do::hold:
                    host.hold(true);
                    break;
                case Do::release:
                    host.hold(false);
                    break;
                case Do::wait:
                    runMainLoopFor(std::chrono::milliseconds(step.value));
                    break;
                case Do::expectServing:
                    // A leaving client is counted off once its connection has ended.
                    runMainLoopUntil([&] { return host.agent().sessions() == step.value; }, 2s);
                    EXPECT_EQ(host.agent().sessions(), step.value);
                    EXPECT_TRUE(host.exits().empty());
                    break;
                case Do::expectExit: {
                    EXPECT_TRUE(runMainLoopUntil([&] { return !host.exits().empty(); }));
                    const auto exits = host.exits();
                    if (exits.empty()) break;
                    EXPECT_GE(exits.front() - quietSince, kDelay) << "ended early";
                    EXPECT_EQ(host.agent().sessions(), 0);
                    std::printf("[ measured ] %s: ended %.0f ms after the last event\n", sequence.what,
                                millisecondsOf(exits.front() - quietSince));
                    // Nothing else is pending that could end it a second time.
                    runMainLoopFor(kDelay + 200ms);
                    EXPECT_EQ(host.exits().size(), 1u);
                    break;
                }
            }
        }
        // No mounts were registered, so none were handed on.
        EXPECT_TRUE(host.releases().empty());
    }
}

// A client that quits while its synchronisation runs and its mounts are
// registered: the synchronisation is stopped at once, the mounts go to the
// release with the client's pid, from the session's work queue, with the
// registry already empty and their processes left to the release.
TEST(AgentTeardown, InvalidatedConnectionStopsSyncsAndHandsOverMounts) {
    RecordingAgent host(60s);
    host.connect(1);
    auto session = host.session(0);
    ASSERT_TRUE(session);

    auto sync = startSleep();
    auto finishedSync = startSleep();
    auto mountA = startSleep();
    auto mountB = startSleep();
    ASSERT_TRUE(sync && finishedSync && mountA && mountB);
    finishedSync->terminate();
    finishedSync->waitUntilExit();
    session->addSync("s1", sync);
    session->addSync("s0", finishedSync);  // already over: skipped
    session->addMount("m1", MountEntry{mountA, "/Volumes/A"});
    session->addMount("m2", MountEntry{mountB, "/Volumes/B b"});

    const auto quit = Clock::now();
    host.leave(1);
    const auto ended = sync->waitUntil(quit + 10s);
    const auto stopDelay = Clock::now() - quit;
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, (platform::Termination{platform::TerminationReason::uncaughtSignal, SIGTERM}));
    EXPECT_LT(stopDelay, 2s);

    ASSERT_TRUE(runMainLoopUntil([&] { return !host.releases().empty(); }));
    const auto releases = host.releases();
    ASSERT_EQ(releases.size(), 1u);
    const auto& r = releases.front();
    EXPECT_EQ(r.clientPID, ::getpid());
    EXPECT_TRUE(r.onWorkQueue);
    EXPECT_TRUE(r.registryEmpty);
    ASSERT_EQ(r.mounts.size(), 2u);
    EXPECT_EQ(r.mounts[0].point, "/Volumes/A");
    EXPECT_EQ(r.mounts[0].process, mountA);
    EXPECT_EQ(r.mounts[1].point, "/Volumes/B b");
    EXPECT_EQ(r.mounts[1].process, mountB);
    EXPECT_TRUE(mountA->isRunning());
    EXPECT_TRUE(mountB->isRunning());
    EXPECT_EQ(session->registeredCount(), 0u);
    EXPECT_TRUE(runMainLoopUntil([&] { return host.agent().sessions() == 0; }));
    EXPECT_TRUE(host.exits().empty());
    std::printf("[ measured ] synchronisation stopped %.1f ms after its client quit\n", millisecondsOf(stopDelay));

    mountA->terminate();
    mountB->terminate();
    mountA->waitUntilExit();
    mountB->waitUntilExit();
}

}  // namespace
}  // namespace companion::service
