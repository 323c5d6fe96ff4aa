#include "platform/os/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/dispatch/dispatch.h"
#include "support/scoped.h"

namespace companion::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// The first argument selects what the helper does: "signals" prints its signal masks, "fds" lists
// its open descriptors and "spew" fills both output streams.
const std::string kChild = std::string(COMPANION_HELPERS_DIR) + "/process_child";

SpawnOptions childOptions(std::vector<std::string> arguments) {
    SpawnOptions options;
    options.executable = kChild;
    options.arguments = std::move(arguments);
    return options;
}

// Blocks until end of file, which a pipe reports only once every copy of its write end is closed,
// usually when the child exits. A read error ends the loop too and returns what has arrived so
// far.
std::string readAll(int fd) {
    std::string data;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return data;
        data.append(buffer, static_cast<std::size_t>(n));
    }
}

SpawnOptions spawnOptions(std::string executable, std::vector<std::string> arguments) {
    SpawnOptions o;
    o.executable = std::move(executable);
    o.arguments = std::move(arguments);
    return o;
}

// True when the pid vanishes (reaped, not left a zombie) within a generous bound.
bool disappears(pid_t pid) {
    // A zombie keeps its /proc entry until its parent collects it, so a missing entry proves that
    // the child was reaped, not merely that it ended.
    const std::string proc = "/proc/" + std::to_string(pid);
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline && std::filesystem::exists(proc)) std::this_thread::sleep_for(10ms);
    return !std::filesystem::exists(proc);
}

TEST(ProcessSpawn, RefusesWhatCannotStart) {
    testing::TempDir directory("companion-process");
    ASSERT_TRUE(directory.made());
    const std::string notExecutable = directory.at("plain");
    std::ofstream(notExecutable) << "#!/bin/sh\n";
    std::filesystem::permissions(notExecutable,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const struct {
        std::string executable;
        std::string error;
    } cases[] = {
        {"/nonexistent/program", "No such file or directory"},
        {"", "No such file or directory"},
        {"relative/program", "Invalid argument"},
        {notExecutable, "Permission denied"},
    };
    for (const auto& c : cases) {
        SpawnOptions options;
        options.executable = c.executable;
        std::string error;
        EXPECT_FALSE(Process::spawn(options, &error).has_value()) << c.executable;
        EXPECT_EQ(error, c.error) << c.executable;
    }
}

// The status holds the exit code after a normal exit and the signal number after a fatal signal,
// and the reason tells the two apart.
TEST(ProcessSpawn, ReportsExitCodesAndSignalsAsThePlatformDoes) {
    auto exits = Process::spawn(spawnOptions("/bin/sh", {"-c", "exit 3"}), nullptr);
    ASSERT_TRUE(exits);
    EXPECT_EQ(exits->waitUntilExit(), (Termination{TerminationReason::exit, 3}));
    EXPECT_FALSE(exits->isRunning());

    auto sleeper = Process::spawn(spawnOptions("/bin/sleep", {"30"}), nullptr);
    ASSERT_TRUE(sleeper);
    EXPECT_TRUE(sleeper->isRunning());
    // A wait that times out returns no value and leaves the child running, so it can still be
    // terminated afterwards.
    EXPECT_FALSE(sleeper->waitUntil(Clock::now() + 50ms).has_value());
    EXPECT_TRUE(sleeper->terminate());
    EXPECT_EQ(sleeper->waitUntilExit(), (Termination{TerminationReason::uncaughtSignal, SIGTERM}));
    // Reaped: signals no longer go anywhere.
    EXPECT_FALSE(sleeper->terminate());
    EXPECT_FALSE(sleeper->signalGroup(SIGKILL));
}

TEST(ProcessSpawn, ChildStartsWithCleanSignalsAndOnlyItsStandardDescriptors) {
    // What a careless parent could leak: a blocked and an ignored signal, and a
    // descriptor without close-on-exec.
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigset_t previousMask;
    pthread_sigmask(SIG_BLOCK, &block, &previousMask);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previousAction {};
    sigaction(SIGUSR2, &ignore, &previousAction);
    const int leaky = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
    ASSERT_GE(leaky, 0);

    auto signals = Process::spawn(childOptions({"signals"}), nullptr);
    auto fds = Process::spawn(childOptions({"fds"}), nullptr);

    ::close(leaky);
    sigaction(SIGUSR2, &previousAction, nullptr);
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);

    ASSERT_TRUE(signals && fds);
    // Signals 32 and 33 are the C library's own; its spawn leaves them ignored
    // and its startup in the new program takes them over again.
    unsigned long long blocked = ~0ull;
    unsigned long long ignored = ~0ull;
    ASSERT_EQ(
        std::sscanf(readAll(signals->fd(Stream::output)).c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2);
    EXPECT_EQ(blocked, 0u);
    EXPECT_EQ(ignored & ~0x180000000ull, 0u);
    EXPECT_EQ(signals->waitUntilExit().status, 0);
    // stdin is the null device, stdout and stderr are pipes: nothing else.
    EXPECT_EQ(readAll(fds->fd(Stream::output)), "0\n1\n2\n");
    EXPECT_EQ(fds->waitUntilExit().status, 0);
}

TEST(ProcessSpawn, AppliesProcessGroupWorkingDirectoryAndStdioModes) {
    auto grouped = Process::spawn(spawnOptions("/bin/sleep", {"30"}), nullptr);
    SpawnOptions shared = spawnOptions("/bin/sleep", {"30"});
    shared.newProcessGroup = false;
    auto ungrouped = Process::spawn(shared, nullptr);
    ASSERT_TRUE(grouped && ungrouped);
    // By default the child leads a group of its own, whose id equals its pid; with the flag off it
    // stays in the group of the test.
    EXPECT_EQ(::getpgid(grouped->pid()), grouped->pid());
    EXPECT_EQ(::getpgid(ungrouped->pid()), ::getpgrp());
    EXPECT_TRUE(grouped->signalGroup(SIGKILL));
    EXPECT_EQ(grouped->waitUntilExit().status, SIGKILL);
    // Only the child itself is signalled here, since its group also contains the test program.
    ungrouped->signal(SIGKILL);
    ungrouped->waitUntilExit();

    SpawnOptions pwd = spawnOptions("/bin/pwd", {});
    pwd.workingDirectory = "/usr/lib";
    pwd.stderrMode = SpawnOptions::Stdio::null;
    auto inDirectory = Process::spawn(pwd, nullptr);
    ASSERT_TRUE(inDirectory);
    // A stream connected to the null device has no end on the parent's side, which shows as -1.
    // Standard input is such a stream by default.
    EXPECT_EQ(inDirectory->fd(Stream::input), -1);
    EXPECT_EQ(inDirectory->fd(Stream::error), -1);
    EXPECT_EQ(readAll(inDirectory->fd(Stream::output)), "/usr/lib\n");
    inDirectory->waitUntilExit();

    SpawnOptions cat = spawnOptions("/bin/cat", {});
    cat.stdinMode = SpawnOptions::Stdio::pipe;
    auto echo = Process::spawn(cat, nullptr);
    ASSERT_TRUE(echo);
    ASSERT_EQ(::write(echo->fd(Stream::input), "ping", 4), 4);
    // cat runs until its input ends. Without this close it would keep waiting, and readAll below
    // would never see the end of the output.
    echo->closeFd(Stream::input);
    EXPECT_EQ(readAll(echo->fd(Stream::output)), "ping");
    EXPECT_EQ(echo->waitUntilExit().status, 0);
}

TEST(ProcessSpawn, DroppedHandleOfARunningChildLeavesNoZombie) {
    pid_t pid = -1;
    {
        // The child outlives the inner scope, so the handle is destroyed while there is still
        // nothing to reap.
        auto child = Process::spawn(spawnOptions("/bin/sleep", {"0.2"}), nullptr);
        ASSERT_TRUE(child);
        pid = child->pid();
    }
    // Reaped by the reaper: the pid disappears, it does not stay a zombie.
    EXPECT_TRUE(disappears(pid));
}

TEST(RunningProcess, TerminationHandlerRunsOnceOnItsQueue) {
    auto queue = dispatch::SerialQueue::create("companion.test.process");
    std::string error;
    auto child = RunningProcess::start(spawnOptions("/bin/sh", {"-c", "exit 4"}), &error);
    ASSERT_TRUE(child) << error;
    dispatch::Semaphore done;
    // No lock is needed: the handlers append on the serial queue, and the test reads the list only
    // after the semaphore and the final sync.
    std::vector<Termination> seen;  // written on `queue` only
    bool onQueue = false;
    child->setTerminationHandler(queue, [&](Termination t) {
        onQueue = queue->isCurrent();
        seen.push_back(t);
        done.signal();
    });
    ASSERT_TRUE(done.waitUntil(Clock::now() + 10s));
    EXPECT_EQ(child->waitUntilExit(), (Termination{TerminationReason::exit, 4}));
    EXPECT_EQ(child->terminationStatus(), 4);
    EXPECT_FALSE(child->isRunning());
    EXPECT_FALSE(child->signalGroup(SIGKILL));

    // Set after the end: queued at once.
    child->setTerminationHandler(queue, [&](Termination t) {
        seen.push_back(t);
        done.signal();
    });
    ASSERT_TRUE(done.waitUntil(Clock::now() + 10s));
    // The semaphore is signalled inside the handler, which may still be running at that point. An
    // empty block on the serial queue returns only after the handler has finished.
    queue->sync([] {});
    EXPECT_TRUE(onQueue);
    // One entry per handler: the first ran once when the child ended, and the second ran once
    // although it was set afterwards.
    EXPECT_THAT(seen, ElementsAre(Termination{TerminationReason::exit, 4}, Termination{TerminationReason::exit, 4}));
}

TEST(RunningProcess, TerminateAndWaitOfALongLivedChild) {
    auto child = RunningProcess::start(spawnOptions("/bin/sleep", {"30"}), nullptr);
    ASSERT_TRUE(child);
    EXPECT_TRUE(child->isRunning());
    // The short wait runs out without ending the child, so the termination that follows is what
    // stops it.
    EXPECT_FALSE(child->waitUntil(Clock::now() + 50ms).has_value());
    EXPECT_TRUE(child->terminate());
    EXPECT_EQ(child->waitUntilExit(), (Termination{TerminationReason::uncaughtSignal, SIGTERM}));
    EXPECT_FALSE(child->terminate());  // gone: the pidfd does not reach a reused pid
}

TEST(RunningProcess, OutputHandlersDeliverEverythingInOrderThenEndOfFile) {
    // One MiB per stream is more than a pipe holds by default, so the child can finish only if
    // both streams are drained while it runs.
    constexpr std::size_t kSize = 1 << 20;
    auto child = RunningProcess::start(childOptions({"spew", std::to_string(kSize)}), nullptr);
    ASSERT_TRUE(child);
    // A concurrent queue: order must come from the handler protocol itself.
    auto queue = dispatch::ConcurrentQueue::create("companion.test.output");
    dispatch::Group group;
    // The fields are plain and unlocked, so they depend on the calls for one stream never
    // overlapping, even on a concurrent queue.
    struct Sink {
        std::string data;
        int endings = 0;
        bool chunkAfterEnd = false;
    } sinks[2];
    for (int i = 0; i < 2; ++i) {
        // Entered once per stream and left at that stream's end, so the wait below finishes only
        // when both streams have ended.
        group.enter();
        Sink& sink = sinks[i];
        child->setOutputHandler(i == 0 ? Stream::output : Stream::error, queue, [&sink, &group](std::string_view c) {
            if (sink.endings > 0) sink.chunkAfterEnd = true;
            // An empty chunk is the end-of-file mark. It must come once and last, which the two
            // other fields record.
            if (c.empty()) {
                ++sink.endings;
                group.leave();
            } else {
                sink.data.append(c);
            }
        });
    }
    bool secondHandlerCalled = false;
    // The stream already has a handler, so this one must be ignored and must not take any chunks
    // from the first.
    child->setOutputHandler(Stream::output, queue, [&](std::string_view) { secondHandlerCalled = true; });
    ASSERT_TRUE(group.waitUntil(Clock::now() + 30s));
    EXPECT_EQ(child->waitUntilExit().status, 0);
    EXPECT_FALSE(secondHandlerCalled);  // the first handler keeps the stream
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(sinks[i].data.size(), kSize);
        bool inOrder = true;
        for (std::size_t k = 0; k < kSize && inOrder; ++k) {
            // Standard output repeats the alphabet and standard error the digits, so each position
            // has one right value: at k = 27 they hold 'b' and '7'. A lost, repeated or swapped
            // chunk would generally break the pattern.
            inOrder = sinks[i].data[k] == (i == 0 ? static_cast<char>('a' + k % 26) : static_cast<char>('0' + k % 10));
        }
        EXPECT_TRUE(inOrder) << "stream " << i;
        EXPECT_EQ(sinks[i].endings, 1);
        EXPECT_FALSE(sinks[i].chunkAfterEnd);
    }
}

// The child is dropped with no handler set and nobody waiting, so cleanup must happen without any
// help from the caller.
TEST(RunningProcess, AbandonedChildIsStillReaped) {
    pid_t pid = -1;
    {
        auto child = RunningProcess::start(spawnOptions("/bin/sleep", {"0.2"}), nullptr);
        ASSERT_TRUE(child);
        pid = child->pid();
    }
    EXPECT_TRUE(disappears(pid));
}

}  // namespace
}  // namespace companion::platform
