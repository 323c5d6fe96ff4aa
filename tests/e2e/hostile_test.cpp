// Hostile and careless peers of the real agent: each may lose its own
// connection, none may slow down, starve or bloat the agent for the others.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ipc/xpc.h"
#include "service/agent.h"
#include "service/client.h"
#include "service/operations.h"
#include "service/protocol.h"
#include "service/wire.h"
#include "support/process_status.h"
#include "support/raw_frames.h"
#include "support/world.h"

namespace companion::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using service::Op;
using service::ServiceClient;

const std::string kPeerFlood = std::string(COMPANION_HELPERS_DIR) + "/peer_flood";

double millisecondsOf(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// An agent with a runtime folder of its own, so that its socket is apart
// from every other agent the suite starts.
struct Agent {
    std::string socket;
    AgentProcess process;
};

// The signed copy of this program was made a moment ago, and a file that
// recent is hashed again at every admission (the digest cache keeps only
// files that have settled for a second). An installed client's files have
// long settled; wait for ours so that latencies are the agent's own.
void waitUntilClientBundleSettled() {
    struct stat st {};
    if (::stat("/proc/self/exe", &st) != 0) return;
    const auto changed =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
    std::this_thread::sleep_until(changed + 2s);
}

std::optional<Agent> startAgent() {
    static int counter = 0;
    waitUntilClientBundleSettled();
    const std::string runtime = World::shared().privateRuntimeDir("hostile-" + std::to_string(++counter));
    auto process = AgentProcess::start({}, {{"XDG_RUNTIME_DIR", runtime}});
    if (!process) return std::nullopt;
    return Agent{agentSocketIn(runtime), std::move(*process)};
}

// Connects as a new client and greets; the time from connecting to the
// answer, or nothing when the agent did not answer.
std::optional<Clock::duration> timedGreeting(const std::string& socket) {
    const auto start = Clock::now();
    std::string error;
    auto client = ServiceClient::connectToPath(socket, &error);
    if (!client || !greets(*client)) return std::nullopt;
    return Clock::now() - start;
}

// The next frame on a raw connection is the reply to call `id`.
bool receivesReply(xpc::ClientConnection& c, std::uint64_t id, Clock::duration within = 10s) {
    std::string payload;
    if (c.receive(payload, Clock::now() + within) != xpc::ClientConnection::Receive::frame) return false;
    auto header = wire::decodeHeader({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
    return header && header->kind == wire::MessageKind::reply && header->id == id;
}

// A raw connection, admitted: its first greeting was answered.
std::unique_ptr<xpc::ClientConnection> admittedRaw(const std::string& socket) {
    std::string error;
    auto c = xpc::ClientConnection::connectToPath(socket, &error);
    if (!c || !c->send(service::encodeCall<Op::helloWithReply>(1, {})) || !receivesReply(*c, 1)) return nullptr;
    return c;
}

TEST(E2eHostile, ThousandRefusedPeersLeaveTheAgentServing) {
    auto agent = startAgent();
    ASSERT_TRUE(agent);
    const pid_t pid = agent->process.pid();
    // What the agent builds once is built by a first client and a small
    // crowd (the admission threads the pool keeps warm).
    ASSERT_TRUE(timedGreeting(agent->socket));
    ASSERT_EQ(run(kPeerFlood, {agent->socket, "50", "8", "10"}, 60s).status, 0);
    std::this_thread::sleep_for(300ms);
    const long baseThreads = statusField(pid, "Threads");
    const long baseRss = statusField(pid, "VmRSS");
    ASSERT_GT(baseThreads, 0);

    struct Crowd {
        const char* what;
        std::string executable;
    };
    const std::vector<Crowd> crowds = {
        {"outside any bundle", kPeerFlood},
        // Refused on the requirement, after its signature was checked.
        {"signed by another team",
         World::shared().makeClientBundle("FloodOtherTeam", kPeerFlood, "es.quillorbit.tavio", kOtherTeamIdentity)},
    };
    for (const auto& crowd : crowds) {
        SCOPED_TRACE(crowd.what);
        RunResult flood;
        std::atomic<bool> flooding{true};
        std::thread peers([&] {
            // Each peer must be closed within 10 s, or the crowd reports it.
            flood = run(crowd.executable, {agent->socket, "1000", "8", "10"}, 60s);
            flooding = false;
        });
        // Good clients keep arriving while the crowd is refused.
        std::vector<double> during;
        bool allAnswered = true;
        while (flooding) {
            auto t = timedGreeting(agent->socket);
            if (!t) allAnswered = false;
            else during.push_back(millisecondsOf(*t));
            std::this_thread::sleep_for(2ms);
        }
        peers.join();
        EXPECT_EQ(flood.status, 0) << flood.output << flood.errorOutput;
        EXPECT_NE(flood.output.find("closed=1000 connected=1000 failed=0"), std::string::npos) << flood.output;
        EXPECT_TRUE(allAnswered);
        double worstDuring = 0;
        for (double d : during) worstDuring = std::max(worstDuring, d);
        // Queued behind the crowd's checks, but never starved by them.
        EXPECT_LT(worstDuring, 10000.0);

        std::vector<double> after;
        for (int i = 0; i < 20; ++i) {
            auto t = timedGreeting(agent->socket);
            ASSERT_TRUE(t) << "greeting " << i << " after the crowd";
            after.push_back(millisecondsOf(*t));
        }
        std::sort(after.begin(), after.end());
        const double medianAfter = after[after.size() / 2];
        EXPECT_LT(medianAfter, 200.0);

        // Refused peers leave nothing behind: no thread, no memory.
        long threads = statusField(pid, "Threads");
        for (const auto until = Clock::now() + 10s; threads > baseThreads && Clock::now() < until;) {
            std::this_thread::sleep_for(50ms);
            threads = statusField(pid, "Threads");
        }
        EXPECT_LE(threads, baseThreads);
        const long rss = statusField(pid, "VmRSS");
        if (!kSanitizedAllocator) {
            EXPECT_LT(rss - baseRss, 8 * 1024) << "kB";
        }
        EXPECT_TRUE(agent->process.isRunning());

        std::printf("[ measured ] crowd %s: %s", crowd.what, flood.output.c_str());
        std::printf(
            "[ measured ]   greetings during the crowd: %zu, worst %.1f ms; after: median of 20 %.1f ms, "
            "worst %.1f ms\n",
            during.size(), worstDuring, medianAfter, after.back());
        std::printf("[ measured ]   agent threads %ld -> %ld, VmRSS %ld kB -> %ld kB\n", baseThreads, threads, baseRss,
                    rss);
    }
}

// Each case breaks the protocol on a connection that was admitted (its
// greeting answered): that connection ends, in order, and only it.
TEST(E2eHostile, ProtocolViolationsInvalidateOnlyTheirConnection) {
    auto agent = startAgent();
    ASSERT_TRUE(agent);
    std::string why;
    auto bystander = greetedClient(agent->socket, &why);
    ASSERT_TRUE(bystander) << why;

    const auto call = [](std::uint16_t ordinal, const std::string& values) {
        return framed(wire::encodeCallHeader(7, ordinal) + values);
    };
    const auto hello = framed(service::encodeCall<Op::helloWithReply>(7, {}));
    const auto prompt = static_cast<std::uint16_t>(Op::accessibilityWithPrompt);
    struct Case {
        const char* what;
        std::string bytes;
        int repliesFirst;  // valid calls before the violation
    };
    const std::vector<Case> cases = {
        {"length prefix of 4 GiB", lengthPrefix(0xFFFFFFFFu), 0},
        {"length prefix of 4 GiB with bytes after it", lengthPrefix(0xFFFFFFFFu) + std::string(100, 'x'), 0},
        {"length one past the limit", lengthPrefix(xpc::kMaxFramePayload + 1), 0},
        {"length zero", lengthPrefix(0), 0},
        {"unknown selector", call(999, "\x80"), 0},
        {"selector zero", call(0, "\x80"), 0},
        {"wrong arity: an argument for the greeting", call(1, "\x81\x01"), 0},
        {"wrong arity: no argument for a boolean", call(prompt, "\x80"), 0},
        {"wrong type: integer for a boolean", call(prompt, "\x81\x01"), 0},
        {"wrong type: text for a pid", call(static_cast<std::uint16_t>(Op::detectDialogWithPid), "\x81\x61x"), 0},
        {"invalid UTF-8 in a one-way call", call(static_cast<std::uint16_t>(Op::cancelSyncWithId), "\x81\x62\xc3\x28"),
         0},
        {"not a message", framed("\x01"), 0},
        {"a reply sent by the client", framed(wire::encodeReplyHeader(1) + "\x80"), 0},
        {"an agent's notification sent by the client", framed(wire::encodeNotificationHeader(2) + "\x81\x61x"), 0},
        {"valid call, then a 4 GiB prefix in the same write", hello + lengthPrefix(0xFFFFFFFFu), 1},
        {"unknown selector, then a valid call in the same write", call(999, "\x80") + hello, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto peer = admittedRaw(agent->socket);
        ASSERT_TRUE(peer);
        ASSERT_TRUE(sendAll(peer->fd(), c.bytes));
        for (int i = 0; i < c.repliesFirst; ++i) EXPECT_TRUE(receivesReply(*peer, 7));
        std::string payload;
        // Nothing more for it: the agent closes the connection.
        EXPECT_EQ(peer->receive(payload, Clock::now() + 10s), xpc::ClientConnection::Receive::closed);
        EXPECT_TRUE(greets(*bystander));
    }
    EXPECT_TRUE(agent->process.isRunning());
    EXPECT_TRUE(timedGreeting(agent->socket));
}

// Decided: a frame that trickles in is waited for, without a time limit of
// its own, and answered once complete; the agent neither spins on it nor
// makes other sessions wait.
TEST(E2eHostile, FrameSentOneByteASecondCompletesWithoutDisturbingOthers) {
    auto agent = startAgent();
    ASSERT_TRUE(agent);
    const pid_t pid = agent->process.pid();
    auto slow = admittedRaw(agent->socket);
    ASSERT_TRUE(slow);

    std::atomic<bool> trickling{true};
    std::vector<double> latencies;
    bool bystanderServed = true;
    std::thread bystander([&] {
        std::string error;
        auto client = ServiceClient::connectToPath(agent->socket, &error);
        if (!client) {
            bystanderServed = false;
            return;
        }
        while (trickling) {
            const auto start = Clock::now();
            if (!greets(*client)) bystanderServed = false;
            latencies.push_back(millisecondsOf(Clock::now() - start));
            std::this_thread::sleep_for(20ms);
        }
    });

    const std::string bytes = framed(service::encodeCall<Op::helloWithReply>(9, {}));
    const double cpuBefore = cpuSeconds(pid);
    const auto start = Clock::now();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(1s);
        ASSERT_TRUE(sendAll(slow->fd(), bytes.substr(i, 1)));
        if (i + 1 < bytes.size()) {
            std::string payload;
            EXPECT_EQ(slow->receive(payload, Clock::now()), xpc::ClientConnection::Receive::timeout)
                << "answered before the frame was complete, after byte " << i + 1;
        }
    }
    const double cpuUsed = cpuSeconds(pid) - cpuBefore;
    const auto trickle = Clock::now() - start;
    const auto lastByte = Clock::now();
    EXPECT_TRUE(receivesReply(*slow, 9, 5s));
    const auto answerDelay = Clock::now() - lastByte;
    trickling = false;
    bystander.join();

    EXPECT_TRUE(bystanderServed);
    double worst = 0;
    for (double l : latencies) worst = std::max(worst, l);
    EXPECT_GT(latencies.size(), 50u);
    EXPECT_LT(worst, 500.0);
    // Waiting for bytes costs nothing; a connection that spun on its partial
    // frame would burn a whole core for the length of the trickle.
    EXPECT_LT(cpuUsed, 0.25 * std::chrono::duration<double>(trickle).count());
    std::printf(
        "[ measured ] trickle of %zu bytes over %.1f s: answered %.1f ms after the last byte; agent CPU %.2f s; "
        "%zu greetings of another session meanwhile, worst %.1f ms\n",
        bytes.size(), std::chrono::duration<double>(trickle).count(), millisecondsOf(answerDelay), cpuUsed,
        latencies.size(), worst);
}

// Decided: a peer that pipelines calls and reads nothing is held back (the
// agent stops reading its requests), not dropped; its replies wait for it,
// bounded, and every one arrives once it reads.
TEST(E2eHostile, PipelinedCallsWhoseRepliesAreNeverReadAreHeldBack) {
    auto agent = startAgent();
    ASSERT_TRUE(agent);
    const pid_t pid = agent->process.pid();
    auto hostile = admittedRaw(agent->socket);
    ASSERT_TRUE(hostile);
    std::string why;
    auto bystander = greetedClient(agent->socket, &why);
    ASSERT_TRUE(bystander) << why;
    std::this_thread::sleep_for(200ms);
    const long baseRss = statusField(pid, "VmRSS");

    // A million greetings: their replies (about 18 MB) would pass the hard
    // limit of pending output if the agent kept reading.
    constexpr int kCalls = 1'000'000;
    std::string calls;
    calls.reserve(static_cast<std::size_t>(kCalls) * 9);
    for (int i = 0; i < kCalls; ++i) calls += framed(service::encodeCall<Op::helloWithReply>(100 + i, {}));
    std::atomic<bool> allSent{false};
    bool sendOk = true;
    std::thread sender([&] {
        sendOk = sendAll(hostile->fd(), calls);
        allSent = true;
    });

    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(allSent) << "the agent kept reading requests whose replies nobody read";
    long peakRss = 0;
    double worst = 0;
    for (int i = 0; i < 20; ++i) {
        const auto start = Clock::now();
        EXPECT_TRUE(greets(*bystander));
        worst = std::max(worst, millisecondsOf(Clock::now() - start));
        auto fresh = timedGreeting(agent->socket);
        EXPECT_TRUE(fresh);
        if (fresh) worst = std::max(worst, millisecondsOf(*fresh));
        peakRss = std::max(peakRss, statusField(pid, "VmRSS"));
        std::this_thread::sleep_for(25ms);
    }
    EXPECT_LT(worst, 500.0);

    // Now it reads: every call was kept, in order.
    const auto drainStart = Clock::now();
    int received = 0;
    bool inOrder = true;
    std::string payload;
    while (received < kCalls) {
        if (hostile->receive(payload, Clock::now() + 20s) != xpc::ClientConnection::Receive::frame) break;
        auto header = wire::decodeHeader({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
        if (!header || header->kind != wire::MessageKind::reply ||
            header->id != static_cast<std::uint64_t>(100 + received)) {
            inOrder = false;
            break;
        }
        ++received;
    }
    sender.join();
    EXPECT_TRUE(sendOk);
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(received, kCalls);
    EXPECT_TRUE(agent->process.isRunning());
    // The peak covers the whole exchange, also moments no sample caught.
    const long hwm = statusField(pid, "VmHWM");
    if (!kSanitizedAllocator) {
        EXPECT_LT(hwm - baseRss, 16 * 1024) << "kB";
    }
    std::printf(
        "[ measured ] held back with %d calls in flight: agent VmRSS %ld kB -> peak %ld kB (VmHWM %ld kB); "
        "worst greeting of others %.1f ms; all replies read in %.0f ms\n",
        kCalls, baseRss, peakRss, hwm, worst, millisecondsOf(Clock::now() - drainStart));
}

TEST(E2eHostile, IdleAdmittedClientKeepsItsSession) {
    auto agent = startAgent();
    ASSERT_TRUE(agent);
    std::string why;
    auto client = greetedClient(agent->socket, &why);
    ASSERT_TRUE(client) << why;
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(greets(*client));
    EXPECT_TRUE(agent->process.isRunning());
}

}  // namespace
}  // namespace companion::testing
