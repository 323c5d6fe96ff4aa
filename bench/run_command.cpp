// runCommand against a raw posix_spawn of the same child in the same run, and
// how late runCommand returns after a time limit.
//
//   run_command_true     runCommand("/bin/true", input "x") vs posix_spawn +
//                        pipes drained + input written + waitpid (target <= 1.2x)
//   run_command_timeout  /bin/sleep 10 with a 0.1 s limit: return time minus
//                        the limit (includes the spawn, so an upper bound on the
//                        overshoot; target < 2 ms)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "process/runner.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double microsecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double percentile(std::vector<double> samples, double p) {
    std::sort(samples.begin(), samples.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
    return samples[index];
}

// The least a careful caller must do: three pipes, the input written, both
// outputs read to end of file, the child reaped.
bool rawSpawnTrue() {
    int in[2];
    int out[2];
    int err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    char program[] = "/bin/true";
    char* argv[] = {program, nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (rc != 0) return false;
    if (write(in[1], "x", 1) < 0) {
        // the child may already be gone
    }
    close(in[1]);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    char buffer[65536];
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) continue;
        for (auto& fd : fds) {
            if (fd.fd < 0 || fd.revents == 0) continue;
            if (read(fd.fd, buffer, sizeof buffer) <= 0) {
                close(fd.fd);
                fd.fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 300;
    // The raw path's cheapest answer to a child that exits before reading.
    signal(SIGPIPE, SIG_IGN);

    // Warm up both paths (page cache, the reaper thread, allocator).
    for (int i = 0; i < 50; ++i) {
        rawSpawnTrue();
        companion::runCommand("/bin/true", {}, std::string("x"), std::nullopt, 10);
    }

    std::vector<double> ours;
    std::vector<double> raw;
    std::vector<double> roundRatios;
    for (int round = 0; round < rounds; ++round) {
        std::vector<double> roundOurs;
        std::vector<double> roundRaw;
        for (int i = 0; i < runs; ++i) {
            // Alternate, so that drift of the machine hits both alike.
            auto start = Clock::now();
            const auto result = companion::runCommand("/bin/true", {}, std::string("x"), std::nullopt, 10);
            roundOurs.push_back(microsecondsSince(start));
            if (result.status != 0) {
                std::fprintf(stderr, "runCommand /bin/true failed: %d %s\n", result.status, result.errorOutput.c_str());
                return 1;
            }
            start = Clock::now();
            if (!rawSpawnTrue()) {
                std::fprintf(stderr, "raw spawn of /bin/true failed\n");
                return 1;
            }
            roundRaw.push_back(microsecondsSince(start));
        }
        roundRatios.push_back(percentile(roundOurs, 0.5) / percentile(roundRaw, 0.5));
        ours.insert(ours.end(), roundOurs.begin(), roundOurs.end());
        raw.insert(raw.end(), roundRaw.begin(), roundRaw.end());
    }
    std::printf(
        "run_command_true ratio=%.2f (runCommand median %.0fus p99 %.0fus, raw median %.0fus p99 %.0fus; "
        "per-round ratios %.2f..%.2f; %d rounds x %d runs)\n",
        percentile(ours, 0.5) / percentile(raw, 0.5), percentile(ours, 0.5), percentile(ours, 0.99),
        percentile(raw, 0.5), percentile(raw, 0.99), *std::min_element(roundRatios.begin(), roundRatios.end()),
        *std::max_element(roundRatios.begin(), roundRatios.end()), rounds, runs);

    constexpr double kLimit = 0.1;
    constexpr int kTimeoutsPerRound = 5;
    std::vector<double> overshoots;
    std::vector<double> roundMedians;
    for (int round = 0; round < rounds; ++round) {
        std::vector<double> roundOvershoots;
        for (int i = 0; i < kTimeoutsPerRound; ++i) {
            const auto start = Clock::now();
            const auto result = companion::runCommand("/bin/sleep", {"10"}, std::nullopt, std::nullopt, kLimit);
            const double overshoot = microsecondsSince(start) - kLimit * 1e6;
            if (result.status != 15) {
                std::fprintf(stderr, "sleep ended with %d, not SIGTERM\n", result.status);
                return 1;
            }
            roundOvershoots.push_back(overshoot);
        }
        roundMedians.push_back(percentile(roundOvershoots, 0.5));
        overshoots.insert(overshoots.end(), roundOvershoots.begin(), roundOvershoots.end());
    }
    // The limit counts from after the spawn; the start and end of a run are
    // about what a /bin/true run costs, so that median is taken off too.
    const double median = percentile(roundMedians, 0.5);
    std::printf(
        "run_command_timeout overshoot median=%.2fms max=%.2fms (net of a run's start and end: %.2fms) target<2ms "
        "(%d rounds x %d runs, limit %.1fs)\n",
        median / 1000, *std::max_element(overshoots.begin(), overshoots.end()) / 1000,
        std::max(0.0, median - percentile(ours, 0.5)) / 1000, rounds, kTimeoutsPerRound, kLimit);
    return 0;
}
