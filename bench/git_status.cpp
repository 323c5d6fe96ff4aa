// gitStatusWithRoot:reply: through the running agent against the same git
// commands started directly with posix_spawn (the listings of filter drivers
// and submodules, then the status), in the same run, rounds interleaved. The
// repository holds 10,000 committed files, 100 of them changed and 100
// untracked files beside them, so that the listing is not trivial. Prints the
// median of the rounds' ratios (agent / direct, of the median time per
// status) beside its target. Exits 1 only when a reply differs from
// git's own listing or something could not start.
//
//   git_status [files]   (default 10000)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "platform/os/child_process.h"
#include "service/client.h"
#include "service/protocol.h"
#include "support/git_fixture.h"
#include "support/scoped.h"
#include "support/world.h"

namespace {

using namespace companion;
using Clock = std::chrono::steady_clock;
// Agent / direct, of the median time per status, at most.
constexpr double kRatioTarget = 1.10;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "git_status bench: %s\n", what.c_str());
    std::exit(1);
}

// Needs at least one value. Both counts used here are odd, so the result is a true middle: index 2
// of 5 times, index 7 of 15 rounds.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// git started the plain way: posix_spawn, its output read from a pipe to the
// end, its error output and input the null device, then waitpid. It must
// exit with 0 or with `alsoAccepted`.
std::string spawnDirectly(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                          int alsoAccepted = 0) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) fail("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) fail("posix_spawn git");
    std::string output;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != alsoAccepted)) {
        fail("git failed directly: " + argv[argv.size() > 6 ? 6 : 0]);
    }
    return output;
}

}  // namespace

int main(int argc, char** argv) {
    testing::reexecAsSignedClient(argc, argv, "GitStatusBench");
    const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
    if (!testing::systemGitPresent()) fail("no /usr/bin/git");

    testing::TempDir dir("bench-git-status");
    if (!dir.made()) fail("temporary folder");
    const std::string repo = dir.at("repo");
    if (auto error = testing::makeLargeRepository(repo, files); !error.empty()) fail(error);
    for (int i = 0; i < files; i += files / 100) {
        testing::writeFileBytes(repo + "/d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".txt", "changed\n");
        testing::writeFileBytes(repo + "/d" + std::to_string(i / 100) + "/new" + std::to_string(i) + ".txt", "new\n");
    }
    const std::string root = dir.at("root");
    std::filesystem::create_directories(root + "/usr/local/bin");
    std::filesystem::create_symlink(testing::kSystemGit, root + "/usr/local/bin/git");

    const std::string runtime = testing::World::shared().privateRuntimeDir("git-bench-" + std::to_string(::getpid()));
    auto agent = testing::AgentProcess::start({}, {{"XDG_RUNTIME_DIR", runtime}, {"COMPANION_SYSTEM_ROOT", root}});
    if (!agent) fail("the agent did not start");
    std::string error;
    auto client = service::ServiceClient::connectToPath(testing::agentSocketIn(runtime), &error);
    if (!client) fail("connect: " + error);

    // The agent's environment, with the settings git gets from it.
    platform::Environment environment = testing::World::shared().environment();
    environment["XDG_RUNTIME_DIR"] = runtime;
    environment["COMPANION_SYSTEM_ROOT"] = root;
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"GIT_OPTIONAL_LOCKS", "0"},
                                     {"LC_ALL", "C"},
                                     {"GIT_CONFIG_NOSYSTEM", "1"},
                                     {"GIT_ALLOW_PROTOCOL", ""},
                                     {"COMPANION_GIT_EMPTY", ""},
                                     {"COMPANION_GIT_FALSE", "false"}}) {
        environment.insert_or_assign(key, value);
    }
    std::vector<std::string> envp;
    for (const auto& [k, v] : environment) envp.push_back(k + "=" + v);
    const std::vector<std::string> guards = {
        testing::kSystemGit, "-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null", "-C", repo};
    auto withGuards = [&guards](std::vector<std::string> rest) {
        rest.insert(rest.begin(), guards.begin(), guards.end());
        return rest;
    };
    // The repository names no filter driver (git config exits with 1) and
    // holds no submodule, so the status has nothing more on its line.
    const auto listDrivers = withGuards({"config", "-z", "--name-only", "--get-regexp", "^filter\\."});
    const auto listIndex = withGuards({"ls-files", "-z", "--stage", "--", ":/"});
    const auto command = withGuards({"status", "--porcelain=v1", "-z", "--branch", "--untracked-files=normal"});

    const std::string expected = spawnDirectly(command, envp);
    auto viaAgent = [&] {
        auto reply = client->call<service::Op::gitStatusWithRoot>({repo}, Clock::now() + std::chrono::seconds(60));
        if (reply.status != service::CallOutcome::Status::replied) fail("no reply: " + reply.reason);
        const auto& bytes = std::get<1>(reply.replies);
        if (std::get<0>(reply.replies) != 0 || std::string(bytes.begin(), bytes.end()) != expected) {
            fail("the agent's listing differs from git's");
        }
    };
    auto direct = [&] {
        if (!spawnDirectly(listDrivers, envp, 1).empty()) fail("the repository names a filter driver");
        if (spawnDirectly(listIndex, envp).empty()) fail("no index listing");
        if (spawnDirectly(command, envp) != expected) fail("git's listing changed between runs");
    };
    auto timed = [](auto&& f) {
        const auto start = Clock::now();
        f();
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    for (int i = 0; i < 3; ++i) {
        direct();
        viaAgent();
    }

    constexpr int kRounds = 15;
    constexpr int kPerRound = 5;
    std::vector<double> ratios, agentTimes, directTimes;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<double> a, d;
        for (int i = 0; i < kPerRound; ++i) {
            // Alternate which goes first, so that neither always meets a warm cache.
            if ((round + i) % 2 == 0) {
                d.push_back(timed(direct));
                a.push_back(timed(viaAgent));
            } else {
                a.push_back(timed(viaAgent));
                d.push_back(timed(direct));
            }
        }
        agentTimes.push_back(median(a));
        directTimes.push_back(median(d));
        ratios.push_back(median(a) / median(d));
    }
    const double ratio = median(ratios);
    std::printf("git_status files=%d listing_bytes=%zu agent_pid=%d cpus=%u\n", files, expected.size(), agent->pid(),
                std::thread::hardware_concurrency());
    std::printf(
        "git_status_ratio %.3f (agent %.2f ms / direct %.2f ms, medians of %d rounds of %d; ratio range "
        "%.3f..%.3f) target <= %.2f %s\n",
        ratio, median(agentTimes), median(directTimes), kRounds, kPerRound,
        *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()), kRatioTarget,
        ratio <= kRatioTarget ? "met" : "MISSED");
    agent->stop();
    return 0;
}
