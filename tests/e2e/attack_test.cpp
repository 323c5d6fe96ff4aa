// Attacks on the real agent by real processes of the same user: what was
// admitted or harmed the agent before, each now refused or bounded.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/os/child_process.h"
#include "platform/ipc/xpc.h"
#include "service/protocol.h"
#include "support/agent_fixture.h"
#include "support/helper_process.h"
#include "support/output_log.h"
#include "support/process_status.h"
#include "support/sanitizers.h"
#include "support/scoped.h"
#include "support/waiting.h"
#include "support/world.h"

namespace companion::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

const std::string kClientHelper = std::string(COMPANION_HELPERS_DIR) + "/admission_client";
const std::string kAttacker = std::string(COMPANION_HELPERS_DIR) + "/attacker";

// A greeting call, framed, as hex for the attacker's command line.
std::string helloFrameHex() {
    const std::string payload = service::encodeCall<service::Op::helloWithReply>(7, {});
    std::string frame;
    xpc::appendFrameHeader(frame, payload.size());
    return hexOf(frame + payload);
}

struct ProcFigures {
    long threads = -1;
    long rssKb = -1;
    long peakKb = -1;
    long descriptors = -1;
};

ProcFigures figuresOf(pid_t pid) {
    ProcFigures f;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "Threads:") status >> f.threads;
        else if (key == "VmRSS:") status >> f.rssKb;
        else if (key == "VmHWM:") status >> f.peakKb;
        std::getline(status, key);
    }
    std::error_code ec;
    f.descriptors = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
        ++f.descriptors;
    }
    return f;
}

class E2eAttack : public SharedAgentTest {
protected:
    static void SetUpTestSuite() {
        signedHelper_ = World::shared().makeClientBundle("SignedHelper", kClientHelper, kDevIdentifier, kGoodIdentity);
        SharedAgentTest::SetUpTestSuite();
    }

    static void expectGoodClientServed() {
        SCOPED_TRACE("a good client afterwards");
        const RunResult r = run(signedHelper_, {"hello", World::shared().socketPath()});
        EXPECT_EQ(r.status, 0) << r.output << r.errorOutput;
        EXPECT_THAT(r.output, HasSubstr("reply "));
    }

    static inline std::string signedHelper_;
};

// An unsigned process connects, forks a child that keeps the socket
// and execs the signed client in its own pid, racing the agent's check.
// Whether the check sees the unsigned image (refused) or the signed one
// (admitted), nothing of the unsigned code is ever served: its bytes written
// before the exec are not the token, and the child is another process.
TEST_F(E2eAttack, RacingForkAndExecIsNeverServed) {
    const std::string socket = World::shared().socketPath();
    const std::string hello = helloFrameHex();
    constexpr int kTries = 40;
    int served = 0;
    for (int i = 0; i < kTries; ++i) {
        SCOPED_TRACE("try " + std::to_string(i));
        std::vector<std::string> args{"race", socket, signedHelper_, hello};
        if (i % 2 == 1) args.push_back("--quiet");  // no bytes before the exec: the child echoes the token
        const RunResult r = run(kAttacker, args, 20s);
        EXPECT_THAT(r.output, ::testing::AnyOf(HasSubstr("closed"), HasSubstr("timeout"))) << r.errorOutput;
        if (r.output.find("served") != std::string::npos) ++served;
    }
    EXPECT_EQ(served, 0);
    const std::string log = agent_->log();
    const std::size_t refusedAtCheck = occurrences(log, "peer executable is not in a bundle");
    const std::size_t notToken = occurrences(log, "first frame is not the admission token");
    const std::size_t foreign = occurrences(log, "message from another process");
    // Caught while the exec was under way: the map unreadable as the old
    // address space went, the executable replaced, the peer changed.
    const std::size_t midExec = occurrences(log, "peer memory map cannot be read") +
                                occurrences(log, "peer executable was replaced") +
                                occurrences(log, "peer changed during its check");
    std::printf(
        "race: %d tries, %d served; refused at the check %zu, during the exec %zu; admitted then invalidated: "
        "not the token %zu, another process %zu\n",
        kTries, served, refusedAtCheck, midExec, notToken, foreign);
    // Under the thread sanitizer the agent's check is slow enough against
    // the attacker's exec that every try may end before it: the run still
    // shows that nothing was served, not that the window was reached.
    if (!kUnderThreadSanitizer) {
        EXPECT_GT(notToken + foreign + midExec, 0u)
            << "the race never reached the exec nor an admitted signed image: it proves nothing";
    }
    expectGoodClientServed();
}

// A thief takes (pidfd_getfd) the admitted socket of a running signed client;
// the thief's message ends the connection. Then with the client killed: the
// connection ends with it, before the thief speaks.
TEST_F(E2eAttack, StolenSocketIsNeverServed) {
    for (const bool killFirst : {false, true}) {
        SCOPED_TRACE(killFirst ? "client killed, then the thief speaks" : "client alive");
        HelperProcess holder = HelperProcess::start(signedHelper_, {"hold", World::shared().socketPath()});
        const std::string fdLine = holder.next();
        ASSERT_EQ(fdLine.rfind("fd ", 0), 0u) << fdLine;
        HelperProcess thief =
            HelperProcess::start(kAttacker, {"steal", std::to_string(holder.pid()), fdLine.substr(3), helloFrameHex()});
        ASSERT_EQ(thief.next(), "stolen");
        if (killFirst) {
            const std::size_t before = agent_->log().size();
            holder.process->signal(SIGKILL);
            (void)holder.process->waitUntilExit();
            EXPECT_TRUE(agent_->waitForLog("peer exited", 10s, before));
        }
        ASSERT_TRUE(thief.tell());
        EXPECT_EQ(thief.next(), "closed");
        if (!killFirst) {
            EXPECT_TRUE(agent_->waitForLog("invalidated: message from another process (pid " +
                                           std::to_string(thief.pid()) + ")"));
            // The connection is gone for its owner too.
            ASSERT_TRUE(holder.tell());
            EXPECT_EQ(holder.next(), "closed");
        }
    }
    expectGoodClientServed();
}

// A signed client passes its admitted socket with SCM_RIGHTS to an
// unsigned process and exits.
TEST_F(E2eAttack, SocketHandedOverIsNeverServed) {
    TempDir dir("companion-handover");
    ASSERT_TRUE(dir.made());
    const std::string path = dir.at("take");
    HelperProcess receiver = HelperProcess::start(kAttacker, {"receive", path, helloFrameHex()});
    ASSERT_EQ(receiver.next(), "listening");
    const RunResult giver = run(signedHelper_, {"give", World::shared().socketPath(), path});
    ASSERT_EQ(giver.status, 0) << giver.output << giver.errorOutput;
    ASSERT_EQ(receiver.next(), "got");
    ASSERT_TRUE(receiver.tell());
    EXPECT_EQ(receiver.next(), "closed");
    expectGoodClientServed();
}

// The hardened runtime's part: a signed client started
// with a loader variable, or with an executable mapping from outside its
// bundle and the system's library folders, is refused.
TEST_F(E2eAttack, InjectedCodeAtStartIsRefused) {
    const std::string library = "/usr/lib/x86_64-linux-gnu/libm.so.6";
    const std::string foreign = World::shared().dir() + "/foreign-code";
    fs::copy_file(kAttacker, foreign, fs::copy_options::overwrite_existing);
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        platform::Environment environment;
        const char* reason;
    };
    const std::string socket = World::shared().socketPath();
    const Case cases[] = {
        {"LD_PRELOAD", {"hello", socket}, {{"LD_PRELOAD", library}}, "loader variable LD_PRELOAD"},
        {"LD_AUDIT", {"hello", socket}, {{"LD_AUDIT", "/nonexistent/audit.so"}}, "loader variable LD_AUDIT"},
        {"LD_LIBRARY_PATH",
         {"hello", socket},
         {{"LD_LIBRARY_PATH", World::shared().dir()}},
         "loader variable LD_LIBRARY_PATH"},
        {"LD_BIND_NOW", {"hello", socket}, {{"LD_BIND_NOW", "1"}}, "loader variable LD_BIND_NOW"},
        {"executable mapping outside the bundle", {"mapexec", foreign, socket}, {}, "maps executable code from"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::Environment environment = c.environment;
        if (kSanitizedAllocator && environment.count("LD_PRELOAD")) {
            // An instrumented client refuses to start behind a preloaded
            // library unless told to; the agent must still see the variable.
            const char* asan = std::getenv("ASAN_OPTIONS");
            environment["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
        }
        const RunResult r = run(signedHelper_, c.arguments, 30s, environment);
        EXPECT_EQ(r.status, 1) << r.output << r.errorOutput;
        EXPECT_EQ(r.output, "closed\n");
        EXPECT_TRUE(agent_->waitForLog(c.reason));
    }
    // The same program mapping a system library is admitted.
    const RunResult system = run(signedHelper_, {"mapexec", library, socket});
    EXPECT_EQ(system.status, 0) << system.output << system.errorOutput;
    expectGoodClientServed();
}

// An admitted client made to exec unsigned code that keeps its
// socket, here by a debugger (ptrace: attach, clear close-on-exec, execve in
// the client's pid). The exec is seen before the next message is served.
TEST_F(E2eAttack, AdmittedClientMadeToExecUnsignedCodeIsNotServed) {
    HelperProcess holder = HelperProcess::start(signedHelper_, {"hold", World::shared().socketPath()});
    const std::string fdLine = holder.next();
    ASSERT_EQ(fdLine.rfind("fd ", 0), 0u) << fdLine;
    const std::string fd = fdLine.substr(3);
    // The client now waits in read(2) on its standard input.
    std::this_thread::sleep_for(100ms);
    const RunResult debugger =
        run(kAttacker, {"inject", std::to_string(holder.pid()), fd, kAttacker, "talk", fd, helloFrameHex()});
    if (debugger.output == "unsupported\n") GTEST_SKIP() << "no injection on this architecture";
    ASSERT_EQ(debugger.output, "injected\n") << debugger.errorOutput;
    // The unsigned program now runs in the client's pid and speaks on its socket.
    EXPECT_EQ(holder.next(), "closed");
    EXPECT_TRUE(
        agent_->waitForLog("pid " + std::to_string(holder.pid()) + " invalidated: peer executed another program"));
    expectGoodClientServed();
}

// One admitted process opens 10,500 connections. The agent's threads
// and descriptors stay bounded and a good client is served meanwhile.
TEST_F(E2eAttack, TenThousandConnectionsFromOneProcessStayBounded) {
    constexpr int kConnections = 10500;
    // Measured once the agent has served a client: its pools are up.
    expectGoodClientServed();
    std::this_thread::sleep_for(100ms);
    const ProcFigures before = figuresOf(agent_->pid());
    HelperProcess flood =
        HelperProcess::start(signedHelper_, {"flood", World::shared().socketPath(), std::to_string(kConnections)});
    EXPECT_EQ(flood.next(120s), "opened " + std::to_string(kConnections));
    // Every connection has been admitted or refused.
    EXPECT_TRUE(eventually(
        [&] {
            return occurrences(agent_->log(), "too many connections from one process") >= kConnections - 128u - 64u;
        },
        120s));
    const ProcFigures during = figuresOf(agent_->pid());
    std::printf("flood of %d: agent threads %ld -> %ld, descriptors %ld -> %ld, VmRSS %ld kB\n", kConnections,
                before.threads, during.threads, before.descriptors, during.descriptors, during.rssKb);
    const xpc::ListenerOptions limits;
    EXPECT_LE(during.threads, before.threads + limits.maxConnectionsPerProcess + 8);
    // Two descriptors per connection (socket, wake-up), five for the one
    // process admitted (its /proc folder, pidfd, image, status, map), and
    // the peers waiting for a check.
    EXPECT_LE(during.descriptors,
              before.descriptors + 2 * limits.maxConnectionsPerProcess + 5 + limits.maxPendingChecks + 8);
    expectGoodClientServed();
    ASSERT_TRUE(flood.tell());
    EXPECT_TRUE(flood.process->waitUntil(Clock::now() + 30s));
    EXPECT_TRUE(eventually([&] { return figuresOf(agent_->pid()).threads <= before.threads + 2; }, 30s));
}

// A fresh agent for the tests that measure or limit the whole process.
class E2eAttackFresh : public AgentTest {
protected:
    E2eAttackFresh() : AgentTest("fresh") {}
    void SetUp() override {
        startAgent();
        signedHelper_ = World::shared().makeClientBundle("FreshHelper", kClientHelper, kDevIdentifier, kGoodIdentity);
    }
    void expectGoodClientServed() {
        const RunResult r = run(signedHelper_, {"hello", socket()}, 30s, clientOverrides());
        EXPECT_EQ(r.status, 0) << r.output << r.errorOutput;
    }

    std::string signedHelper_;
};

// 300 admitted connections each send 8 MiB - 1 of an 8 MiB frame.
// Large frames draw on a shared input budget: past it, connections are
// ended; the agent's memory stays bounded and goes back afterwards.
TEST_F(E2eAttackFresh, LargePartialFramesStayWithinTheInputBudget) {
    constexpr int kProcesses = 10;
    constexpr int kPerProcess = 30;
    expectGoodClientServed();
    std::this_thread::sleep_for(100ms);
    const ProcFigures before = figuresOf(agent_->pid());
    std::vector<HelperProcess> senders;
    for (int i = 0; i < kProcesses; ++i) {
        senders.push_back(HelperProcess::start(signedHelper_, {"bigframes", socket(), std::to_string(kPerProcess)},
                                               clientOverrides()));
    }
    for (auto& s : senders) EXPECT_EQ(s.next(180s), "sent " + std::to_string(kPerProcess));
    const ProcFigures during = figuresOf(agent_->pid());
    expectGoodClientServed();
    int closed = 0;
    for (auto& s : senders) {
        ASSERT_TRUE(s.tell());
        const std::string line = s.next();
        if (line.rfind("closed ", 0) == 0) closed += std::stoi(line.substr(7));
        (void)s.process->waitUntil(Clock::now() + 30s);
    }
    ASSERT_TRUE(eventually([&] { return figuresOf(agent_->pid()).threads <= before.threads + 2; }, 30s));
    std::this_thread::sleep_for(200ms);
    const ProcFigures after = figuresOf(agent_->pid());
    std::printf(
        "%d x 8 MiB - 1: agent VmRSS %ld kB before, %ld kB with them held, peak %ld kB, %ld kB after; %d of %d "
        "connections ended by the budget\n",
        kProcesses * kPerProcess, before.rssKb, during.rssKb, during.peakKb, after.rssKb, closed,
        kProcesses * kPerProcess);
    const xpc::ListenerOptions limits;
    EXPECT_GE(closed, kProcesses * kPerProcess - static_cast<int>(limits.inputBudget / xpc::kMaxFramePayload));
    EXPECT_TRUE(agent_->waitForLog("input budget exhausted"));
    if (!kSanitizedAllocator) {
        const long budgetKb = static_cast<long>(limits.inputBudget / 1024);
        EXPECT_LT(during.peakKb, before.rssKb + budgetKb + 48 * 1024);
        EXPECT_LT(after.rssKb, before.rssKb + 24 * 1024);
    }
}

// The task limit is reached while connections arrive (a pids cgroup
// around the agent). Connections whose thread cannot start are refused; the
// agent lives and serves once tasks are free again.
TEST_F(E2eAttackFresh, TaskLimitRefusesConnectionsAndTheAgentSurvives) {
    const std::string root = "/sys/fs/cgroup/pids";
    if (::geteuid() != 0 || !fs::exists(root + "/cgroup.procs")) GTEST_SKIP() << "no pids cgroup to limit the agent";
    const std::string group = root + "/companion-attack-" + std::to_string(::getpid());
    std::error_code ec;
    fs::create_directory(group, ec);
    ASSERT_FALSE(ec) << ec.message();
    struct Cleanup {
        std::string root, group;
        pid_t pid;
        ~Cleanup() {
            std::ofstream(root + "/cgroup.procs") << pid;
            std::error_code e;
            fs::remove(group, e);
        }
    } cleanup{root, group, agent_->pid()};
    const long threads = figuresOf(agent_->pid()).threads;
    std::ofstream(group + "/pids.max") << threads + 2;
    std::ofstream(group + "/cgroup.procs") << agent_->pid();

    // More clients than tasks left: each greets and waits.
    std::vector<HelperProcess> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(HelperProcess::start(signedHelper_, {"hold", socket()}, clientOverrides()));
    }
    int served = 0;
    int refused = 0;
    for (auto& c : clients) {
        const std::string line = c.next();
        if (line.rfind("fd ", 0) == 0) ++served;
        else if (line == "closed") ++refused;
    }
    std::printf("task limit %ld: %d clients served, %d refused\n", threads + 2, served, refused);
    EXPECT_GT(refused, 0);
    EXPECT_TRUE(agent_->waitForLog("cannot start the connection's thread"));
    EXPECT_TRUE(agent_->isRunning());
    for (auto& c : clients) {
        if (c.process && c.process->isRunning()) c.process->signal(SIGKILL);
    }
    std::ofstream(group + "/pids.max") << "max";
    EXPECT_TRUE(agent_->isRunning());
    expectGoodClientServed();
}

// A same-user process binds the service's socket before the agent.
// The signed client authenticates the server first and sends it nothing.
TEST(E2eAttackSquatter, ClientSendsNothingToAProcessThatIsNotTheAgent) {
    World& world = World::shared();
    const std::string runtime = world.privateRuntimeDir("squatted");
    const std::string socket = agentSocketIn(runtime);
    HelperProcess squatter = HelperProcess::start(kAttacker, {"squat", socket});
    ASSERT_EQ(squatter.next(), "listening");
    const RunResult r = run(signedCompanionctl(), {"helloWithReply:"}, 30s, {{"XDG_RUNTIME_DIR", runtime}});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_THAT(r.errorOutput, HasSubstr("not the service"));
    EXPECT_EQ(squatter.next(), "received 0");
    squatter.process->signal(SIGKILL);
}

// A runtime folder or trust store that is not private to us
// stops the agent with a message.
TEST(E2eAttackSettings, AgentRefusesToStartWithSettingsOthersCanChange) {
    World& world = World::shared();
    const std::string dir = world.privateRuntimeDir("settings");
    const std::string openRuntime = dir + "/open-runtime";
    fs::create_directories(openRuntime);
    ::chmod(openRuntime.c_str(), 0777);
    const std::string writable = dir + "/writable-store";
    fs::copy_file(world.trustStorePath(), writable, fs::copy_options::overwrite_existing);
    ::chmod(writable.c_str(), 0666);
    const std::string linked = dir + "/linked-store";
    fs::remove(linked);
    fs::create_symlink(world.trustStorePath(), linked);
    const std::string theirs = dir + "/their-store";
    fs::copy_file(world.trustStorePath(), theirs, fs::copy_options::overwrite_existing);
    const bool canChown = ::chown(theirs.c_str(), 65534, 65534) == 0;
    const std::string openFolder = dir + "/open-folder";
    fs::create_directories(openFolder);
    ::chmod(openFolder.c_str(), 0777);
    fs::copy_file(world.trustStorePath(), openFolder + "/trust-store", fs::copy_options::overwrite_existing);

    struct Case {
        const char* name;
        platform::Environment overrides;
        const char* message;
    };
    std::vector<Case> cases = {
        {"runtime folder 0777", {{"XDG_RUNTIME_DIR", openRuntime}}, "is writable by group or others"},
        {"trust store writable by others", {{"COMPANION_TRUST_STORE", writable}}, "is writable by group or others"},
        {"trust store a symbolic link", {{"COMPANION_TRUST_STORE", linked}}, "is a symbolic link"},
        {"trust store in a folder others write to",
         {{"COMPANION_TRUST_STORE", openFolder + "/trust-store"}},
         "trust store folder"},
    };
    if (canChown)
        cases.push_back({"trust store of another user", {{"COMPANION_TRUST_STORE", theirs}}, "is not owned by"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto overrides = c.overrides;
        if (!overrides.count("XDG_RUNTIME_DIR")) overrides["XDG_RUNTIME_DIR"] = world.privateRuntimeDir("settings-run");
        const RunResult r = run(agentExecutable(), {"--agent"}, 20s, overrides);
        EXPECT_EQ(r.status, 1) << r.errorOutput;
        EXPECT_THAT(r.errorOutput, HasSubstr("refusing to start"));
        EXPECT_THAT(r.errorOutput, HasSubstr(c.message));
    }
}

// Why a client makes itself non-dumpable only once admitted: a process of
// our user that is not dumpable closes its /proc entries to the agent (same
// user, no CAP_SYS_PTRACE), so that its admission checks could not run. Both
// processes run as an unprivileged user.
TEST(E2eAttackDumpable, NonDumpableProcessHidesWhatAdmissionReads) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run both sides as an unprivileged user";
    constexpr uid_t kNobody = 65534;
    for (const bool dumpable : {true, false}) {
        SCOPED_TRACE(dumpable ? "dumpable" : "not dumpable");
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t peer = ::fork();
        ASSERT_GE(peer, 0);
        if (peer == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
            // A change of user resets the flag: set it either way.
            ::prctl(PR_SET_DUMPABLE, dumpable ? 1 : 0);
            [[maybe_unused]] const ssize_t w = ::write(ready[1], "r", 1);
            ::pause();
            ::_exit(0);
        }
        char byte;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        const pid_t checker = ::fork();
        ASSERT_GE(checker, 0);
        if (checker == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
            const std::string proc = "/proc/" + std::to_string(peer);
            char target[256];
            const bool exe = ::readlink((proc + "/exe").c_str(), target, sizeof target) > 0;
            const int environ = ::open((proc + "/environ").c_str(), O_RDONLY);
            const int maps = ::open((proc + "/maps").c_str(), O_RDONLY);
            const int readable = (exe ? 1 : 0) + (environ >= 0 ? 1 : 0) + (maps >= 0 ? 1 : 0);
            ::_exit(readable == 3 ? 0 : readable == 0 ? 1 : 3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(checker, &status, 0), checker);
        ::kill(peer, SIGKILL);
        ::waitpid(peer, nullptr, 0);
        ::close(ready[0]);
        ::close(ready[1]);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), dumpable ? 0 : 1) << "0: all readable, 1: none, 3: some";
    }
}

// ---- Attacks by one ordinary user on its own agent and clients

// The agent, its clients and the attackers all run as one ordinary user
// (root may forge credentials and trace anything, so a same-user attack
// means something only without it).
class E2eSameUser : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        world_ = new UserWorld("same-user");
        if (!world_->ready()) return;
        helper_ = world_->makeClientBundle("UserHelper", kClientHelper, kDevIdentifier, kGoodIdentity);
        ctl_ = world_->makeClientBundle("UserCtl", companionctlExecutable(), kDevIdentifier, kGoodIdentity);
        attacker_ = world_->copyProgram(kAttacker);
        agent_ = world_->startAgent();
    }
    static void TearDownTestSuite() {
        agent_.reset();
        delete world_;
        world_ = nullptr;
    }
    void SetUp() override {
        if (!world_->ready()) GTEST_SKIP() << world_->why();
        ASSERT_TRUE(agent_ && agent_->isRunning()) << "the agent did not start";
    }
    void TearDown() override {
        if (world_->ready()) {
            EXPECT_TRUE(agent_ && agent_->isRunning()) << "the agent did not survive";
        }
    }

    static HelperProcess start(const std::string& executable, const std::vector<std::string>& arguments,
                               const platform::Environment& overrides = {}) {
        return HelperProcess::start(world_->spawnOptions(executable, arguments, overrides));
    }
    static RunResult run(const std::string& executable, const std::vector<std::string>& arguments,
                         const platform::Environment& overrides = {}) {
        return world_->run(executable, arguments, 30s, overrides);
    }
    static void expectGoodClientServed() {
        SCOPED_TRACE("a good client afterwards");
        const RunResult r = run(helper_, {"hello", world_->socketPath()});
        EXPECT_EQ(r.status, 0) << r.output << r.errorOutput;
        EXPECT_THAT(r.output, HasSubstr("reply "));
    }
    // The system library this process maps as `name` (libc.so.6, ...).
    static std::string systemLibrary(const std::string& name) {
        std::ifstream maps("/proc/self/maps");
        std::string line;
        while (std::getline(maps, line)) {
            const auto at = line.find('/');
            if (at != std::string::npos && fs::path(line.substr(at)).filename() == name) return line.substr(at);
        }
        return {};
    }

    static inline UserWorld* world_ = nullptr;
    static inline std::string helper_;
    static inline std::string ctl_;
    static inline std::string attacker_;
    static inline std::optional<AgentProcess> agent_;
};

// A client that made itself non-dumpable on its first admission hides its
// /proc entries from an agent of its user: a second connection while the
// first is open is admitted through what the agent holds of that process,
// and one after both closed is admitted as the client lets its user look at
// it again while it has no connection.
TEST_F(E2eSameUser, AClientConnectsAgainWhileAdmittedAndAfterwards) {
    const RunResult r = run(helper_, {"again", world_->socketPath()});
    EXPECT_EQ(r.output, "served 3\n") << r.errorOutput;
}

// In a user and pid namespace of its own, a process holds every capability
// and may name any process of that pid namespace in its credentials (the
// kernel then also hands out that process's pidfd as the sender). It starts
// the genuine signed client there, stops it once admitted, takes its socket
// and calls 20 times naming the client: the client is refused at once, as a
// process of other namespaces. A client admitted in the agent's namespaces
// cannot be taken at all: it made itself non-dumpable, so its user may not
// take its descriptors, from its own namespaces or from ours.
TEST_F(E2eSameUser, AClientsSocketCannotBeTakenNorItsIdentityForged) {
    const std::string socket = world_->socketPath();
    const std::string hello = helloFrameHex();
    {
        SCOPED_TRACE("the signed client started in the attacker's namespaces");
        const std::size_t from = agent_->log().size();
        const RunResult r = run(attacker_, {"nsclient", hello, "20", helper_, "hold", socket, "--any-server"});
        EXPECT_EQ(r.output, "refused\n") << r.errorOutput;
        EXPECT_TRUE(agent_->waitForLog("peer runs in another user namespace", 10s, from));
        std::printf("client in the attacker's namespaces: %s", r.output.c_str());
    }
    struct Theft {
        const char* name;
        const char* mode;
    };
    for (const Theft& theft : {Theft{"from the attacker's own namespaces", "nssteal"}, Theft{"from ours", "steal"}}) {
        SCOPED_TRACE(theft.name);
        HelperProcess holder = start(helper_, {"hold", socket});
        const std::string fdLine = holder.next();
        ASSERT_EQ(fdLine.rfind("fd ", 0), 0u) << fdLine;
        holder.process->signal(SIGSTOP);
        std::vector<std::string> args{theft.mode, std::to_string(holder.pid()), fdLine.substr(3), hello};
        if (std::string(theft.mode) == "nssteal") args.push_back("20");
        HelperProcess thief = start(attacker_, args);
        const std::string outcome = thief.next();
        EXPECT_THAT(outcome, HasSubstr("cannot steal"));
        std::printf("stopped admitted client, socket taken %s: %s\n", theft.name, outcome.c_str());
        // The thief waits for a go only once it holds the socket; refused,
        // it has already left (a write to it then would be a broken pipe).
        if (std::string(theft.mode) == "steal" && outcome == "stolen") {
            ASSERT_TRUE(thief.tell());
        }
        holder.process->signal(SIGCONT);
        ASSERT_TRUE(holder.tell());
        EXPECT_EQ(holder.next(), "served");
    }
    expectGoodClientServed();
}

// In a user and mount namespace of its own, the attacker binds libraries of
// its own over the system's C and maths libraries and lays an
// /etc/ld.so.preload naming the second over /etc (every path the client
// loads is then a system library's), then runs the genuine signed client
// there, asking for a preference to be written. The client refuses the agent (another
// namespace, to it), and the agent refuses a client that skips that check;
// nothing is written.
TEST_F(E2eSameUser, ALibraryBoundInTheClientsNamespaceIsRefused) {
    const std::string libc = systemLibrary("libc.so.6");
    ASSERT_FALSE(libc.empty());
    const std::string ownLibc = world_->copyProgram(libc);
    const std::string libm = systemLibrary("libm.so.6");
    ASSERT_FALSE(libm.empty());
    const std::string ownLibm = world_->copyProgram(libm);
    const std::string preferences = world_->homeDir() + "/Library/Preferences/com.apple.finder.plist";
    const std::string socket = world_->socketPath();
    struct Case {
        const char* name;
        std::vector<std::string> client;
        const char* agentLog;  // what the agent logged, when it saw the client
    };
    const Case cases[] = {
        {"the signed command-line client", {ctl_, "setFinderRemovesOldTrash:reply:", "true"}, nullptr},
        {"a signed client that does not check the server",
         {helper_, "hello", socket, "--any-server"},
         "peer runs in another user namespace"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t from = agent_->log().size();
        std::vector<std::string> args{"nsbind", ownLibc, libc, ownLibm, libm};
        args.insert(args.end(), c.client.begin(), c.client.end());
        platform::Environment env;
        if (kSanitizedAllocator) {
            // An instrumented client refuses to start behind a preloaded
            // library unless told to.
            env["ASAN_OPTIONS"] = world_->environment()["ASAN_OPTIONS"] + ":verify_asan_link_order=0";
        }
        const RunResult r = run(attacker_, args, env);
        EXPECT_NE(r.status, 0) << r.output << r.errorOutput;
        EXPECT_THAT(r.output + r.errorOutput, ::testing::Not(HasSubstr("reply")));
        EXPECT_THAT(r.output + r.errorOutput, ::testing::Not(HasSubstr("cannot bind")));
        if (c.agentLog) {
            EXPECT_EQ(r.output, "closed\n") << r.errorOutput;
            EXPECT_TRUE(agent_->waitForLog(c.agentLog, 10s, from));
        } else {
            // From another user namespace, the agent's /proc entries cannot
            // even be opened.
            EXPECT_THAT(r.errorOutput, HasSubstr("not the service"));
        }
        std::printf("%s with a bound library: status %d, %s%s", c.name, r.status, r.output.c_str(),
                    r.errorOutput.c_str());
        EXPECT_FALSE(fs::exists(preferences)) << "a preference was written";
    }
    // The same call from the same client outside writes the preference.
    const RunResult genuine = run(ctl_, {"setFinderRemovesOldTrash:reply:", "true"});
    EXPECT_EQ(genuine.status, 0) << genuine.errorOutput;
    EXPECT_TRUE(fs::exists(preferences));
}

// Debuggers of the client's user: started as its parent (which no ptrace
// scope of 1 forbids), or attached before it connects, or between the
// agent's check and its echo of the token, each is refused. Once admitted,
// the client is non-dumpable: gdb -p, process_vm_writev and pidfd_getfd of
// its user fail with EPERM, and the client is still served.
TEST_F(E2eSameUser, DebuggersAreRefusedAndCannotAttachOnceAdmitted) {
    const std::string socket = world_->socketPath();
    const bool haveGdb = ::access("/usr/bin/gdb", X_OK) == 0;
    struct Case {
        const char* name;
        std::vector<std::string> command;  // the client, perhaps under a debugger
        const char* attachAt;              // the client's line after which one attaches; null: none
        const char* reason;
    };
    std::vector<Case> cases = {
        {"a ptrace parent of its own", {attacker_, "traceme", helper_, "hello", socket}, nullptr, "is traced by pid"},
        {"attached before it connects", {helper_, "hello", socket, "--wait"}, "ready", "is traced by pid"},
        {"attached after the check, before the echo", {helper_, "rawtoken", socket}, "token", "at its echo"},
    };
    if (haveGdb) {
        cases.insert(cases.begin(), Case{"gdb as its parent",
                                         // gdb writes to the client's output too: its thread
                                         // news would cut into the client's lines.
                                         {"/usr/bin/gdb", "-nx", "-batch", "-ex", "set print thread-events off", "-ex",
                                          "run", "--args", helper_, "hello", socket},
                                         nullptr,
                                         "is traced by pid"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t from = agent_->log().size();
        HelperProcess client = start(c.command[0], std::vector<std::string>(c.command.begin() + 1, c.command.end()));
        std::optional<HelperProcess> debugger;
        if (c.attachAt) {
            ASSERT_EQ(client.next(), c.attachAt);
            debugger = start(attacker_, {"seize", std::to_string(client.pid())});
            ASSERT_EQ(debugger->next(), "seized");
            ASSERT_TRUE(client.tell());
        }
        // Past what a debugger prints of its own.
        std::string outcome = client.next();
        std::string skipped;
        while (outcome != "closed" && outcome.rfind("reply ", 0) != 0 && outcome != "served" &&
               outcome != "(nothing)") {
            skipped += outcome + "\n";
            outcome = client.next();
        }
        EXPECT_EQ(outcome, "closed") << skipped;
        EXPECT_TRUE(agent_->waitForLog(c.reason, 10s, from));
        std::printf("client with %s: %s\n", c.name, outcome.c_str());
        if (debugger) {
            EXPECT_TRUE(debugger->tell());
        }
        (void)client.process->waitUntil(Clock::now() + 30s);
    }
    if (!haveGdb) std::printf("no /usr/bin/gdb: the gdb case did not run\n");

    // Before its admission the client's user may write into it (only the
    // address is wrong); once admitted, nothing of its user may.
    HelperProcess waiting = start(helper_, {"hello", socket, "--wait"});
    ASSERT_EQ(waiting.next(), "ready");
    EXPECT_EQ(run(attacker_, {"vmwrite", std::to_string(waiting.pid())}).output, "EFAULT\n");
    waiting.process->signal(SIGKILL);
    HelperProcess holder = start(helper_, {"hold", socket});
    const std::string fdLine = holder.next();
    ASSERT_EQ(fdLine.rfind("fd ", 0), 0u) << fdLine;
    const std::string pid = std::to_string(holder.pid());
    EXPECT_EQ(run(attacker_, {"vmwrite", pid}).output, "EPERM\n");
    EXPECT_THAT(run(attacker_, {"seize", pid}).output, HasSubstr("cannot seize: Operation not permitted"));
    HelperProcess thief = start(attacker_, {"steal", pid, fdLine.substr(3), helloFrameHex()});
    EXPECT_EQ(thief.next(), "cannot steal");
    if (haveGdb) {
        const RunResult gdb = run("/usr/bin/gdb", {"-nx", "-batch", "-p", pid});
        EXPECT_THAT(gdb.output + gdb.errorOutput, HasSubstr("Operation not permitted"));
    }
    ASSERT_TRUE(holder.tell());
    EXPECT_EQ(holder.next(), "served");
    expectGoodClientServed();
}

// An admitted client keeps its socket across an exec of unsigned code, by
// each way there is to exec: by path, a copy in a memfd, a descriptor with
// an empty path, a copy removed before it runs. The program then calls 20
// times; none is served. It execs right after its admission, while the
// threads that checked the agent may still hold its old address space.
TEST_F(E2eSameUser, UnsignedCodeExecutedByAnAdmittedClientIsNeverServed) {
    const std::string socket = world_->socketPath();
    for (const char* how : {"exec", "memfd", "execveat", "unlinked"}) {
        SCOPED_TRACE(how);
        const std::size_t from = agent_->log().size();
        const RunResult r = run(helper_, {"execkeep", socket, how, attacker_, "talk", "{fd}", helloFrameHex(), "20"});
        EXPECT_EQ(r.output, "served 0 of 20\n") << r.errorOutput;
        std::printf("exec by %s: %s", how, r.output.c_str());
        EXPECT_TRUE(agent_->waitForLog("invalidated: peer executed another program", 10s, from));
    }
    expectGoodClientServed();
}

// The genuine signed agent, started first on a service socket with a library
// of the attacker's loaded into it that copies all it receives: by
// LD_PRELOAD, or by an /etc/ld.so.preload of the attacker's own mount
// namespace. The signed client refuses it before sending anything: the vault
// password never reaches it.
TEST_F(E2eSameUser, ClientSendsNoSecretToATamperedGenuineAgent) {
    const std::string copier = world_->copyProgram(std::string(COMPANION_HELPERS_DIR) + "/librecv_copy.so");
    const std::string agent = world_->agentExecutable();
    const std::string libc = systemLibrary("libc.so.6");
    // A system library the agent does not load (it links the C++ runtime
    // statically), for the copying library to take the path of.
    const std::string spare = systemLibrary("libcrypto.so.3");
    ASSERT_FALSE(libc.empty() || spare.empty());
    const std::string ownLibc = world_->copyProgram(libc);
    constexpr const char* kSecret = "vault-password-8c1f5e";
    struct Case {
        const char* name;
        bool byPreloadFile;
        const char* refusal;
    };
    const Case cases[] = {
        {"LD_PRELOAD", false, "started with the loader variable LD_PRELOAD"},
        {"/etc/ld.so.preload in its own namespaces", true, "the server runs in another user namespace"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string runtime = world_->dir() + "/runtime-tampered-" + std::to_string(index);
        const std::string copy = world_->dir() + "/received-" + std::to_string(index++);
        fs::create_directories(runtime);
        ::chmod(runtime.c_str(), 0700);
        world_->handOver(runtime);
        platform::Environment env{{"XDG_RUNTIME_DIR", runtime}, {"RECV_COPY_FILE", copy}};
        if (kSanitizedAllocator)
            env["ASAN_OPTIONS"] = world_->environment()["ASAN_OPTIONS"] + ":verify_asan_link_order=0";
        // The variable is set by env(1) for the agent alone: the library is
        // built as the tests are, and a sanitizer's library cannot load into
        // a program that is not (setpriv, which starts it as the user).
        platform::SpawnOptions options =
            c.byPreloadFile
                ? world_->spawnOptions(attacker_, {"nsbind", ownLibc, libc, copier, spare, agent, "--agent"}, env)
                : world_->spawnOptions("/usr/bin/env", {"LD_PRELOAD=" + copier, agent, "--agent"}, env);
        auto tampered = AgentProcess::startWith(std::move(options), agentSocketIn(runtime));
        ASSERT_TRUE(tampered) << "the tampered agent did not start";
        // The library is in the running agent.
        std::ifstream maps("/proc/" + std::to_string(tampered->pid()) + "/maps");
        const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
        EXPECT_THAT(mapped, HasSubstr(c.byPreloadFile ? spare : copier));

        const RunResult r = run(ctl_,
                                {"vaultCreateWithPath:volumeName:maxGB:password:reply:", world_->homeDir() + "/v.dmg",
                                 "Vault", "1", kSecret},
                                {{"XDG_RUNTIME_DIR", runtime}});
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_THAT(r.errorOutput, HasSubstr("not the service"));
        EXPECT_THAT(r.errorOutput, HasSubstr(c.refusal));
        std::ifstream in(copy, std::ios::binary);
        const std::string received((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(received.find(kSecret), std::string::npos) << "the secret reached the tampered agent";
        std::printf("tampered agent (%s): client said \"%s\"; %zu bytes received by it\n", c.name,
                    r.errorOutput.substr(0, r.errorOutput.find('\n')).c_str(), received.size());
        if (!c.byPreloadFile) {
            // A client that skips the check of the server is admitted, and
            // what it sends is copied: the library works.
            const RunResult unchecked = run(helper_, {"hello", agentSocketIn(runtime), "--any-server"});
            EXPECT_THAT(unchecked.output, HasSubstr("reply ")) << unchecked.errorOutput;
            std::ifstream again(copy, std::ios::binary);
            EXPECT_TRUE(again && again.peek() != std::ifstream::traits_type::eof()) << "nothing was copied";
        }
    }
    expectGoodClientServed();
}

}  // namespace
}  // namespace companion::testing
