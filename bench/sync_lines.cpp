// Sync line forwarding: lines per second from a child writing rclone-style
// JSON log lines on its standard error to their receipt, against a raw
// read()-and-memchr split of the same child's pipe in the same run (beside
// its target), and the CPU spent per 100,000 lines. Two paths are measured:
//   - in process: the sync run's reader to a client face that takes every
//     line (this process's CPU);
//   - through the agent: the real agent started as for the end-to-end
//     tests runs the child as its rclone, and a client connected to it
//     receives and decodes every syncOutput:line: notification until the
//     reply (the agent's own CPU, read from /proc, rclone's not included).
//
//   sync_lines [lines per round]     (default 400000; 7 rounds, medians)
//
// The child is this program again: started as "rclone" by the sync run (its
// first argument is then "copy"; the agent's launcher also asks it
// "listremotes"), or with --writer by the raw path.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "feature/client.h"
#include "platform/os/child_process.h"
#include "platform/os/locations.h"
#include "platform/ipc/xpc.h"
#include "service/protocol.h"
#include "service/wire.h"
#include "support/world.h"
#include "sync/sync_runs.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 7;
// Lines per second against the raw split's, at least.
constexpr double kRateTarget = 0.80;

long long nanosOf(clockid_t clock) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Nanoseconds this thread has waited, runnable, for a processor (the
// scheduler's own count); -1 where the kernel does not keep it.
long long runQueueWaitNanos() {
    long long onCpu = 0, waiting = -1;
    if (std::FILE* file = std::fopen("/proc/thread-self/schedstat", "r")) {
        if (std::fscanf(file, "%lld %lld", &onCpu, &waiting) != 2) waiting = -1;
        std::fclose(file);
    }
    return waiting;
}

// The writer's time over one interval, from its first line to its last
// write: on the processor, waiting for one, and in all. The rest of the
// interval it was blocked, waiting for its reader. All three are read inside
// the same two stamps of the wall clock, so that no part can exceed the
// whole (the process's start, before the first stamp, is in none of them).
struct WriterTimes {
    long long wall0 = 0, cpu0 = 0, wait0 = 0;
    void start() {
        wall0 = nanosOf(CLOCK_MONOTONIC);
        cpu0 = nanosOf(CLOCK_PROCESS_CPUTIME_ID);
        wait0 = runQueueWaitNanos();
    }
    // Written to SYNC_LINES_CHILD_REPORT when it is set: "cpu wait wall" in
    // nanoseconds, wait -1 when unknown.
    void report() const {
        const long long wait1 = runQueueWaitNanos();
        const long long cpu1 = nanosOf(CLOCK_PROCESS_CPUTIME_ID);
        const long long wall1 = nanosOf(CLOCK_MONOTONIC);
        const char* path = std::getenv("SYNC_LINES_CHILD_REPORT");
        if (!path) return;
        if (std::FILE* file = std::fopen(path, "w")) {
            std::fprintf(file, "%lld %lld %lld\n", cpu1 - cpu0, wait0 < 0 || wait1 < 0 ? -1 : wait1 - wait0,
                         wall1 - wall0);
            std::fclose(file);
        }
    }
};

// Writes `count` lines as SYNC_LINES_WRITES says: "line", one write(2) a
// line, as rclone writes its log; otherwise in writes of up to 64 KiB, the
// most a pipe takes at once (a writer far faster than rclone).
int writeLines(long count) {
    WriterTimes times;
    times.start();
    const char* writes = std::getenv("SYNC_LINES_WRITES");
    const std::size_t flushAt = writes && std::strcmp(writes, "line") == 0 ? 1 : (1 << 16) - 256;
    // Lines of the size and shape rclone's stats lines have.
    std::string buffer;
    buffer.reserve(1 << 16);
    for (long i = 0; i < count; ++i) {
        char line[256];
        int n = std::snprintf(line, sizeof line,
                              "{\"level\":\"info\",\"msg\":\"Copied (new)\",\"object\":\"folder/file-%ld.dat\","
                              "\"objectType\":\"*local.Object\",\"size\":%ld,\"source\":\"operations/copy.go:1\","
                              "\"time\":\"2024-05-01T10:20:30.123456+00:00\"}\n",
                              i, i * 7);
        buffer.append(line, static_cast<size_t>(n));
        if (buffer.size() >= flushAt) {
            if (::write(2, buffer.data(), buffer.size()) < 0) return 1;
            buffer.clear();
        }
    }
    if (!buffer.empty() && ::write(2, buffer.data(), buffer.size()) < 0) return 1;
    times.report();
    return 0;
}

// What the last writer reported, in seconds; all zero when it reported
// nothing, waiting < 0 when its kernel keeps no count of it.
struct WriterReport {
    double cpu = 0;
    double waiting = 0;  // runnable, for a processor
    double wall = 0;
};
WriterReport writerReport(const std::string& path) {
    long long cpu = 0, waiting = 0, wall = 0;
    if (std::FILE* file = std::fopen(path.c_str(), "r")) {
        if (std::fscanf(file, "%lld %lld %lld", &cpu, &waiting, &wall) != 3) cpu = waiting = wall = 0;
        std::fclose(file);
    }
    std::remove(path.c_str());
    return {static_cast<double>(cpu) / 1e9, waiting < 0 ? -1.0 : static_cast<double>(waiting) / 1e9,
            static_cast<double>(wall) / 1e9};
}

// Where a writer's rounds went, over all of them: shares of their summed
// wall time that add up to 100 %.
struct WriterShares {
    double cpu = 0, waiting = 0, wall = 0;
    bool waitingKnown = true;
    void add(const WriterReport& r) {
        cpu += r.cpu;
        wall += r.wall;
        if (r.waiting < 0) waitingKnown = false;
        else waiting += r.waiting;
    }
    // "on the processor A%, waiting for a processor B%, for its reader C%":
    // A and B rounded, C what is left, so that the printed figures add up.
    std::string text() const {
        if (wall <= 0) return "no report";
        const double on = std::round(100 * cpu / wall);
        char out[160];
        if (!waitingKnown) {
            std::snprintf(out, sizeof out,
                          "on the processor %.0f%%, off it %.0f%% (waiting for its reader or a processor)", on,
                          100 - on);
        } else {
            const double queued = std::round(100 * waiting / wall);
            std::snprintf(out, sizeof out,
                          "on the processor %.0f%%, waiting for a processor %.0f%%, for its reader %.0f%%", on, queued,
                          100 - on - queued);
        }
        return out;
    }
};

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Measure {
    double seconds = 0;
    double cpu = 0;
    long lines = 0;
    double clientCpu = 0;  // through the agent: this process, the receiving client
    double streaming = 0;  // seconds from the first line received to the last
    WriterReport writer;   // the writing child's own times
};

Measure raw(const std::string& self, long count) {
    companion::platform::SpawnOptions options;
    options.executable = self;
    options.arguments = {"--writer", std::to_string(count)};
    options.stdoutMode = companion::platform::SpawnOptions::Stdio::null;
    options.stderrMode = companion::platform::SpawnOptions::Stdio::pipe;
    const double cpu = cpuSeconds();
    const auto start = Clock::now();
    std::string error;
    auto child = companion::platform::Process::spawn(options, &error);
    if (!child) {
        std::fprintf(stderr, "spawn: %s\n", error.c_str());
        std::exit(1);
    }
    Measure m;
    char buffer[64 * 1024];
    std::optional<Clock::time_point> first;
    Clock::time_point last;
    for (;;) {
        ssize_t n = ::read(child->fd(companion::platform::Stream::error), buffer, sizeof buffer);
        if (n <= 0) break;
        if (!first) first = Clock::now();
        last = Clock::now();
        for (const char* p = buffer;
             (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(buffer + n - p)))); ++p) {
            ++m.lines;
        }
    }
    child->waitUntilExit();
    m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (first) m.streaming = std::chrono::duration<double>(last - *first).count();
    m.cpu = cpuSeconds() - cpu;
    return m;
}

// A client whose connection always has room: the cost measured is ours.
class CountingClient final : public companion::feature::ClientNotifications {
public:
    void syncOutput(const std::string&, std::string_view line) override {
        lines.fetch_add(1, std::memory_order_relaxed);
        bytes.fetch_add(line.size(), std::memory_order_relaxed);
    }
    void rcloneMountEnded(const std::string&) override {}
    std::size_t unsentBytes() const override { return 0; }
    std::size_t unsentLimit() const override { return 1 << 20; }
    std::atomic<long> lines{0};
    std::atomic<long> bytes{0};
};

class NoRegistry final : public companion::feature::SessionRegistry {
public:
    void addMount(const std::string&, companion::feature::MountEntry) override {}
    std::optional<companion::feature::MountEntry> takeMount(const std::string&) override { return std::nullopt; }
    void addSync(const std::string&, std::shared_ptr<companion::platform::RunningProcess>) override {}
    std::shared_ptr<companion::platform::RunningProcess> findSync(const std::string&) override { return nullptr; }
    std::shared_ptr<companion::platform::RunningProcess> takeSync(const std::string&) override { return nullptr; }
};

Measure throughSync(const std::string& self, long count, const std::string& source) {
    using namespace companion;
    sync::SyncServices services = sync::SyncServices::system();
    services.rclone.path = [self] { return std::optional<std::string>(self); };
    services.rclone.environment = [count](const platform::Environment&) {
        return platform::Environment{{"SYNC_LINES_COUNT", std::to_string(count)},
                                     {"SYNC_LINES_CHILD_REPORT", std::getenv("SYNC_LINES_CHILD_REPORT")}};
    };
    services.remotes = [] { return std::vector<rclone::RemoteEntry>{{"bench", "local"}}; };
    services.remoteEnvironment = [](std::string_view) { return platform::Environment(); };
    auto client = std::make_shared<CountingClient>();
    auto registry = std::make_shared<NoRegistry>();
    auto runs = std::make_shared<sync::SyncRuns>(dispatch::ConcurrentQueue::create("companion.work"), services,
                                                 registry, client);
    std::promise<std::int32_t> done;
    const double cpu = cpuSeconds();
    const auto start = Clock::now();
    runs->sync({"bench", source, "bench:x", false, false, {}, std::nullopt, false},
               [&done](std::int32_t status) { done.set_value(status); });
    const std::int32_t status = done.get_future().get();
    Measure m;
    m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    m.cpu = cpuSeconds() - cpu;
    m.lines = client->lines.load();
    if (status != 0) {
        std::fprintf(stderr, "sync run answered %d\n", status);
        std::exit(1);
    }
    return m;
}

// utime + stime of a process (all its threads), in seconds.
double processCpuSeconds(pid_t pid) {
    std::FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!file) return 0;
    char text[4096] = {};
    const size_t n = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    // Fields after the command name, which may hold spaces: state is field 3.
    const char* rest = std::strrchr(text, ')');
    if (!rest || static_cast<size_t>(rest - text) >= n) return 0;
    unsigned long utime = 0, stime = 0;
    if (std::sscanf(rest + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return 0;
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

Measure throughAgent(const companion::testing::AgentProcess& agent, const std::string& socket,
                     const std::string& source, int round) {
    using namespace companion;
    std::string error;
    auto connection = xpc::ClientConnection::connectToPath(socket, &error);
    if (!connection) {
        std::fprintf(stderr, "connect to the agent: %s\n", error.c_str());
        std::exit(1);
    }
    const std::uint64_t callId = 100 + static_cast<std::uint64_t>(round);
    const auto call = service::encodeCall<service::Op::rcloneSyncWithId>(
        callId, {"bench", source, "bench:x", false, false, {}, std::nullopt, false});
    Measure m;
    const double cpu = processCpuSeconds(agent.pid());
    const double clientCpu = cpuSeconds();
    const auto start = Clock::now();
    if (!connection->send(call)) {
        std::fprintf(stderr, "cannot send the sync call\n");
        std::exit(1);
    }
    std::optional<std::int32_t> status;
    std::span<const std::uint8_t> frame;
    std::tuple<std::string, std::string> line;
    std::optional<Clock::time_point> first;
    Clock::time_point last;
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (!status && connection->receive(frame, deadline) == xpc::ClientConnection::Receive::frame) {
        auto header = wire::decodeHeader(frame);
        if (!header) break;
        if (header->kind == wire::MessageKind::notification &&
            header->id == static_cast<std::uint64_t>(service::Notification::syncOutput)) {
            wire::Reader reader(header->values);
            if (wire::decodeTuple(reader, line)) ++m.lines;
            // The clock every 64 lines, not to time the timing: the last
            // stamp is then at most 63 lines early.
            if (!first) {
                first = Clock::now();
            } else if ((m.lines & 63) == 0) {
                last = Clock::now();
            }
        } else if (header->kind == wire::MessageKind::reply && header->id == callId) {
            std::tuple<std::int32_t> values;
            wire::Reader reader(header->values);
            if (wire::decodeTuple(reader, values)) status = std::get<0>(values);
        }
    }
    m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    m.cpu = processCpuSeconds(agent.pid()) - cpu;
    m.clientCpu = cpuSeconds() - clientCpu;
    if (first) m.streaming = std::chrono::duration<double>(last - *first).count();
    if (status != 0) {
        std::fprintf(stderr, "the agent's sync answered %d\n", status ? *status : -999);
        std::exit(1);
    }
    return m;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One set of rounds with the child writing as `writes` says, through an
// agent of its own (started with that setting, which its rclone inherits).
bool runSet(const char* writes, long count, const std::string& self, const std::string& source,
            const std::string& report) {
    auto& world = companion::testing::World::shared();
    auto agent =
        companion::testing::AgentProcess::start({}, {{"SYNC_LINES_COUNT", std::to_string(count)},
                                                     {"SYNC_LINES_CHILD_REPORT", report},
                                                     {"SYNC_LINES_WRITES", writes},
                                                     {"COMPANION_RCLONE_DIR", world.dir() + "/rclone"},
                                                     {"COMPANION_RCLONE_USER", world.dir() + "/rclone/user.conf"}});
    if (!agent) {
        std::fprintf(stderr, "cannot start the agent\n");
        return false;
    }

    std::vector<double> rawRate, syncRate, ratio, rawCpu, syncCpu, agentRate, agentRatio, agentCpu, clientCpu,
        streamRatio;
    std::vector<double> rawWriterCpu, agentWriterCpu;
    WriterShares rawWriter, agentWriter;
    for (int round = 0; round < kRounds; ++round) {
        Measure r = raw(self, count);
        r.writer = writerReport(report);
        Measure s = throughSync(self, count, source);
        writerReport(report);
        Measure a = throughAgent(*agent, world.socketPath(), source, round);
        a.writer = writerReport(report);
        if (r.lines != count || s.lines != count || a.lines != count) {
            std::fprintf(stderr, "lines: raw %ld, sync %ld, agent %ld, expected %ld\n", r.lines, s.lines, a.lines,
                         count);
            return false;
        }
        rawRate.push_back(static_cast<double>(r.lines) / r.seconds);
        syncRate.push_back(static_cast<double>(s.lines) / s.seconds);
        agentRate.push_back(static_cast<double>(a.lines) / a.seconds);
        ratio.push_back(syncRate.back() / rawRate.back());
        agentRatio.push_back(agentRate.back() / rawRate.back());
        rawCpu.push_back(r.cpu / static_cast<double>(count) * 1e5);
        syncCpu.push_back(s.cpu / static_cast<double>(count) * 1e5);
        agentCpu.push_back(a.cpu / static_cast<double>(count) * 1e5);
        clientCpu.push_back(a.clientCpu / static_cast<double>(count) * 1e5);
        if (r.streaming > 0 && a.streaming > 0) streamRatio.push_back(r.streaming / a.streaming);
        if (r.writer.wall > 0 && a.writer.wall > 0) {
            rawWriterCpu.push_back(r.writer.cpu / static_cast<double>(count) * 1e5);
            agentWriterCpu.push_back(a.writer.cpu / static_cast<double>(count) * 1e5);
            rawWriter.add(r.writer);
            agentWriter.add(a.writer);
        }
    }
    agent->stop();
    std::printf("sync_lines, %s: %ld lines of ~200 bytes per round, %d rounds, medians\n",
                std::strcmp(writes, "line") == 0 ? "one write a line (as rclone writes)" : "writes of 64 KiB", count,
                kRounds);
    std::printf("  raw split        %10.0f lines/s   cpu %6.1f ms per 100,000 lines (this process)\n", median(rawRate),
                median(rawCpu) * 1e3);
    std::printf("  sync to client   %10.0f lines/s   cpu %6.1f ms per 100,000 lines (this process)\n", median(syncRate),
                median(syncCpu) * 1e3);
    std::printf("  through agent    %10.0f lines/s   cpu %6.1f ms per 100,000 lines (the agent)\n", median(agentRate),
                median(agentCpu) * 1e3);
    std::printf("  (its client)                        cpu %6.1f ms per 100,000 lines (this process)\n",
                median(clientCpu) * 1e3);
    std::printf("  ratio sync/raw   %10.2fx (target >= %.2fx)\n", median(ratio), kRateTarget);
    std::printf("  ratio agent/raw  %10.2fx (target >= %.2fx)\n", median(agentRatio), kRateTarget);
    // Without the start of each run (the agent's remote listing, two
    // process starts): from the first line received to the last.
    if (!streamRatio.empty()) {
        std::printf("  ratio agent/raw  %10.2fx first line to last\n", median(streamRatio));
    }
    // The writing child: its processor time per line, and where its time
    // from the first line to the last write went.
    if (!rawWriterCpu.empty()) {
        std::printf("  writer, raw      cpu %6.1f ms per 100,000 lines; of its runs: %s\n", median(rawWriterCpu) * 1e3,
                    rawWriter.text().c_str());
        std::printf("  writer, agent    cpu %6.1f ms per 100,000 lines; of its runs: %s\n",
                    median(agentWriterCpu) * 1e3, agentWriter.text().c_str());
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // The child's parts come first: the agent runs this program as rclone
    // before any world is entered.
    if (argc >= 3 && std::strcmp(argv[1], "--writer") == 0) return writeLines(std::atol(argv[2]));
    if (argc >= 2 && std::strcmp(argv[1], "copy") == 0) {
        const char* count = std::getenv("SYNC_LINES_COUNT");
        return writeLines(count ? std::atol(count) : 0);
    }
    if (argc >= 2 && std::strcmp(argv[1], "listremotes") == 0) {
        std::printf("bench: local\n");
        return 0;
    }
    const long count = argc >= 2 ? std::atol(argv[1]) : 400000;
    const std::string self = companion::platform::currentExecutablePath().value_or(argv[0]);
    companion::testing::reexecAsSignedClient(argc, argv, "SyncLinesBench");
    auto& world = companion::testing::World::shared();
    const std::string source = world.dir() + "/sync-source";
    std::filesystem::create_directories(source);
    // The agent's launcher hands every command but nfsmount to the system
    // root's rclone: this program.
    const std::string rclone = world.systemRoot() + "/usr/bin/rclone";
    std::filesystem::create_directories(std::filesystem::path(rclone).parent_path());
    std::filesystem::remove(rclone);
    std::filesystem::create_symlink(self, rclone);
    const std::string report = world.dir() + "/writer-report";
    ::setenv("SYNC_LINES_CHILD_REPORT", report.c_str(), 1);
    // rclone's way first, then the fast writer.
    for (const char* writes : {"line", "batch"}) {
        ::setenv("SYNC_LINES_WRITES", writes, 1);
        if (!runSet(writes, count, self, source, report)) return 1;
    }
    return 0;
}
