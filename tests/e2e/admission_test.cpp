// Who the real agent admits: real client processes, each refused one followed
// by the good client in the same agent.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/os/child_process.h"
#include "support/agent_fixture.h"
#include "support/files.h"
#include "support/helper_process.h"
#include "support/world.h"

namespace companion::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

const std::string kHelper = std::string(COMPANION_HELPERS_DIR) + "/admission_client";
constexpr const platform::Termination kExit0{platform::TerminationReason::exit, 0};
constexpr const platform::Termination kExit1{platform::TerminationReason::exit, 1};

// The helper client started with "hello SOCKET --wait": it is running, and
// connects when told.
HelperProcess waitingClient(const std::string& executable) {
    HelperProcess client = HelperProcess::start(executable, {"hello", World::shared().socketPath(), "--wait"});
    EXPECT_EQ(client.next(), "ready");
    return client;
}

// Runs `executable` in the world's environment in a forked child, after
// `prepare` (which may only make system calls) has succeeded there; status
// 126 when it has not.
RunResult runForked(bool (*prepare)(const void*), const void* context, const std::string& executable,
                    const std::vector<std::string>& arguments) {
    std::vector<std::string> env;
    platform::Environment environment = World::shared().environment();
    // Copied into the world, which the test opens to the other user.
    reachableSanitizerFiles(environment, World::shared().dir());
    for (const auto& [k, v] : environment) env.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{executable};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    RunResult result;
    const int out = ::memfd_create("stdout", MFD_CLOEXEC);
    const int err = ::memfd_create("stderr", MFD_CLOEXEC);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || err < 0 || in < 0) return result;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        if (!prepare(context)) ::_exit(126);
        ::execve(executable.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    if (pid > 0) {
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        pollfd p{pidfd, POLLIN, 0};
        if (pidfd >= 0 && ::poll(&p, 1, 30000) == 0) ::kill(pid, SIGKILL);
        if (pidfd >= 0) ::close(pidfd);
        int status = 0;
        if (::waitpid(pid, &status, 0) == pid) result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        auto slurp = [](int fd) {
            std::string text;
            char chunk[4096];
            ssize_t n;
            for (off_t at = 0; (n = ::pread(fd, chunk, sizeof chunk, at)) > 0; at += n) {
                text.append(chunk, static_cast<std::size_t>(n));
            }
            return text;
        };
        result.output = slurp(out);
        result.errorOutput = slurp(err);
    }
    ::close(out);
    ::close(err);
    ::close(in);
    return result;
}

RunResult runAsUser(uid_t id, const std::string& executable, const std::vector<std::string>& arguments) {
    return runForked(
        [](const void* context) {
            const uid_t user = *static_cast<const uid_t*>(context);
            return ::setgroups(0, nullptr) == 0 && ::setgid(user) == 0 && ::setuid(user) == 0;
        },
        &id, executable, arguments);
}

// Runs the file `image` as if it were `path`: in a mount namespace of its
// own, `image` is bind-mounted over `path` and `path` is executed.
RunResult runWithImageOver(const std::string& image, const std::string& path,
                           const std::vector<std::string>& arguments) {
    const std::pair<std::string, std::string> binding{image, path};
    return runForked(
        [](const void* context) {
            const auto* m = static_cast<const std::pair<std::string, std::string>*>(context);
            return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                   ::mount(m->first.c_str(), m->second.c_str(), nullptr, MS_BIND, nullptr) == 0;
        },
        &binding, path, arguments);
}

// What a refused client of companionctl shows: it reached the agent, which
// closed the connection without a reply.
void expectRefused(const RunResult& r) {
    EXPECT_EQ(r.status, 1) << r.errorOutput;
    EXPECT_EQ(r.output, "");
    EXPECT_THAT(r.errorOutput, HasSubstr("closed the connection"));
}

void expectGreeted(const RunResult& r) {
    EXPECT_EQ(r.status, 0) << r.errorOutput;
    const auto values = nlohmann::json::parse(r.output, nullptr, false);
    ASSERT_TRUE(values.is_array() && values.size() == 2) << r.output;
    EXPECT_EQ(values[0], 2);
    EXPECT_TRUE(values[1].is_string() && !values[1].get<std::string>().empty()) << r.output;
}

class E2eAdmission : public SharedAgentTest {
protected:
    static void SetUpTestSuite() {
        goodClient_ = signedCompanionctl("GoodClient");
        SharedAgentTest::SetUpTestSuite();
    }

    static void expectGoodClientAdmitted() {
        SCOPED_TRACE("the good client afterwards");
        expectGreeted(run(goodClient_, {"helloWithReply:"}));
    }

    static inline std::string goodClient_;
};

TEST_F(E2eAdmission, RefusesEveryClientButACorrectlySignedOne) {
    World& world = World::shared();
    const std::string ctl = companionctlExecutable();
    expectGoodClientAdmitted();

    struct Case {
        const char* name;
        // Builds the client; returns its executable.
        std::function<std::string()> make;
        // When set, the client is admitted first, then this breaks it.
        std::function<void(const std::string& executable)> tamper;
    };
    const Case cases[] = {
        {"another signing identifier",
         [&] { return world.makeClientBundle("OtherIdentifier", ctl, "es.quillorbit.other", kGoodIdentity); },
         {}},
        {"another team, no vendor field",
         [&] { return world.makeClientBundle("OtherTeam", ctl, kDevIdentifier, kOtherTeamIdentity); },
         {}},
        {"unsigned bundle", [&] { return world.makeClientBundle("Unsigned", ctl, kDevIdentifier, std::nullopt); }, {}},
        {"signed by a key that is not an anchor",
         [&] { return world.makeClientBundle("Rogue", ctl, kDevIdentifier, kRogueIdentity); },
         {}},
        {"a file of the bundle changed after signing",
         [&] {
             const std::string exe = world.makeClientBundle("Changed", ctl, kDevIdentifier, std::nullopt);
             fs::create_directories(bundleOfExecutable(exe) + "/Contents/Resources");
             EXPECT_TRUE(writeText(bundleOfExecutable(exe) + "/Contents/Resources/notes.txt", "as signed\n"));
             EXPECT_TRUE(world.sign(bundleOfExecutable(exe), kGoodIdentity, kDevIdentifier));
             return exe;
         },
         [](const std::string& exe) {
             EXPECT_TRUE(writeText(bundleOfExecutable(exe) + "/Contents/Resources/notes.txt", "changed\n"));
         }},
        {"outside any bundle",
         [&] {
             const std::string loose = world.dir() + "/loose/companionctl";
             fs::create_directories(fs::path(loose).parent_path());
             fs::copy_file(ctl, loose, fs::copy_options::overwrite_existing);
             return loose;
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string exe = c.make();
        if (c.tamper) {
            expectGreeted(run(exe, {"helloWithReply:"}));
            c.tamper(exe);
        }
        expectRefused(run(exe, {"helloWithReply:"}));
        expectGoodClientAdmitted();
    }
}

// The agent reads nothing from a peer it refuses: a valid greeting sent at once
// by an unsigned client that names a client identifier gets no answer.
TEST_F(E2eAdmission, NeverAnswersTheFirstFrameOfARefusedClient) {
    World& world = World::shared();
    const std::string claiming = world.makeClientBundle("Claiming", kHelper, kDevIdentifier, std::nullopt);
    const RunResult refused = run(claiming, {"hello", world.socketPath()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.output, "closed\n");

    // The same client, signed, is answered.
    const std::string signedClient = world.makeClientBundle("Answered", kHelper, kDevIdentifier, kGoodIdentity);
    const RunResult answered = run(signedClient, {"hello", world.socketPath()});
    EXPECT_EQ(answered.status, 0);
    EXPECT_THAT(answered.output, StartsWith("reply [2,\""));
    expectGoodClientAdmitted();
}

// A client whose executable was replaced on disk after it started is not the
// signed code at that path, even though the bundle there verifies.
TEST_F(E2eAdmission, RefusesAClientWhoseExecutableWasReplacedAfterItStarted) {
    World& world = World::shared();
    const std::string keptExe = world.makeClientBundle("Kept", kHelper, kDevIdentifier, kGoodIdentity);
    const std::string replacedExe = world.makeClientBundle("Replaced", kHelper, kDevIdentifier, kGoodIdentity);
    HelperProcess kept = waitingClient(keptExe);
    HelperProcess replaced = waitingClient(replacedExe);
    ASSERT_TRUE(kept.process && replaced.process);

    const std::string fresh = fs::path(replacedExe).parent_path().string() + "/.fresh";
    fs::copy_file(kHelper, fresh, fs::copy_options::overwrite_existing);
    ::chmod(fresh.c_str(), 0755);
    ASSERT_EQ(::rename(fresh.c_str(), replacedExe.c_str()), 0);
    ASSERT_TRUE(world.sign(bundleOfExecutable(replacedExe), kGoodIdentity, kDevIdentifier));
    // The bundle on disk is valid: a process started from it now is admitted.
    const RunResult fromDisk = run(replacedExe, {"hello", world.socketPath()});
    EXPECT_EQ(fromDisk.status, 0);
    EXPECT_THAT(fromDisk.output, StartsWith("reply [2,\""));

    EXPECT_TRUE(replaced.tell());
    EXPECT_EQ(replaced.next(), "closed");
    EXPECT_EQ(replaced.process->waitUntil(Clock::now() + 30s), kExit1);
    EXPECT_TRUE(kept.tell());
    EXPECT_THAT(kept.next(), StartsWith("reply [2,\""));
    EXPECT_EQ(kept.process->waitUntil(Clock::now() + 30s), kExit0);
    expectGoodClientAdmitted();
}

// The path a client was started from can name a file other than its running
// image, here through a bind mount in the client's own mount namespace: the
// signed file at that path is not the code that runs.
TEST_F(E2eAdmission, RefusesAClientWhoseRunningImageIsNotTheFileAtItsPath) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    World& world = World::shared();
    const std::string signedExe = world.makeClientBundle("MountedOver", kHelper, kDevIdentifier, kGoodIdentity);
    const RunResult genuine = run(signedExe, {"hello", world.socketPath()});
    EXPECT_EQ(genuine.status, 0);
    EXPECT_THAT(genuine.output, StartsWith("reply [2,\""));

    // An unsigned copy of the same program, outside any bundle.
    const std::string image = world.dir() + "/loose/admission_client";
    fs::create_directories(fs::path(image).parent_path());
    fs::copy_file(kHelper, image, fs::copy_options::overwrite_existing);
    // It skips its own check of the server, which refuses an agent in
    // another mount namespace before the agent could refuse it.
    const RunResult impostor = runWithImageOver(image, signedExe, {"hello", world.socketPath(), "--any-server"});
    if (impostor.status == 126) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(impostor.status, 1) << impostor.errorOutput;
    EXPECT_EQ(impostor.output, "closed\n");
    expectGoodClientAdmitted();
}

// Another user that can reach the socket is refused; the runtime folder and
// the socket are opened to it for the test, so that only the agent's check
// stands in its way.
TEST_F(E2eAdmission, RefusesAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    constexpr uid_t kNobody = 65534;
    World& world = World::shared();

    // Puts the modes back however the test ends.
    struct Opened {
        std::vector<std::pair<std::string, fs::perms>> modes;
        void open(const std::string& path, fs::perms mode) {
            modes.emplace_back(path, fs::status(path).permissions());
            fs::permissions(path, mode);
        }
        ~Opened() {
            std::error_code ec;
            for (auto it = modes.rbegin(); it != modes.rend(); ++it) fs::permissions(it->first, it->second, ec);
        }
    } opened;
    opened.open(world.dir(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    opened.open(world.runtimeDir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    opened.open(world.socketPath(), fs::perms::all);
    // What that user runs is copied where it can reach it: the build folder
    // may lie in a folder only its owner may enter.
    const std::string probeHelper = world.dir() + "/bundles/probe/admission_client";
    fs::create_directories(fs::path(probeHelper).parent_path());
    fs::copy_file(kHelper, probeHelper, fs::copy_options::overwrite_existing);
    const auto readable = fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(world.dir() + "/bundles", readable, fs::perm_options::add);
    for (const auto& entry : fs::recursive_directory_iterator(world.dir() + "/bundles")) {
        fs::permissions(entry.path(), entry.is_directory() ? readable : fs::perms::others_read, fs::perm_options::add);
    }

    // A peer of another user reaching the socket is closed unread.
    const RunResult probe = runAsUser(kNobody, probeHelper, {"probe", world.socketPath()});
    EXPECT_EQ(probe.output, "eof\n") << probe.errorOutput;
    EXPECT_TRUE(agent_->waitForLog(": another user"));
    // And the signed client run by that user talks to no agent of ours: the
    // runtime folder it is given is not its own, and the server is not its user.
    const RunResult ctl = runAsUser(kNobody, goodClient_, {"helloWithReply:"});
    EXPECT_EQ(ctl.status, 1) << ctl.errorOutput;
    EXPECT_THAT(ctl.errorOutput, HasSubstr("not owned by the current user"));
    expectGoodClientAdmitted();
}

}  // namespace
}  // namespace companion::testing
