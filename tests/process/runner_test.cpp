#include "process/runner.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/scoped.h"

namespace companion {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::hexOf;

// The directory is fixed when the tests are built. The helper's first argument selects a behaviour
// such as spew, stubborn or hex-stdin.
const std::string kChild = std::string(COMPANION_HELPERS_DIR) + "/process_child";

// A final newline adds no empty entry: "a\nb\n" and "a\nb" both give two lines, and empty text
// gives none.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

// Gone, or a zombie waiting for a parent that is not us: dead either way.
bool dead(pid_t pid) {
    // The entry disappears once the process has been reaped, so failing to open it counts as gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    // The line reads "pid (name) state ..." and the name may itself hold ")" or spaces, so the
    // search runs from the end. In "12 (a) b) Z 1" the last ")" is at index 8 and the state letter
    // at index 10.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool diesWithin(pid_t pid, std::chrono::seconds bound) {
    const auto deadline = Clock::now() + bound;
    while (!dead(pid) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    // Asked once more, since the process may have died during the last sleep before the deadline.
    return dead(pid);
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

TEST(RunCommand, MissingProgramIsAStartFailure) {
    const CommandResult r = runCommand("/nonexistent/tool", {"a"}, std::string("input"), std::nullopt, 5);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.output, "");
    // The system's own text for ENOENT. The -1 cannot be confused with an exit status, which lies
    // between 0 and 255.
    EXPECT_EQ(r.errorOutput, "No such file or directory");
}

TEST(RunCommand, ReturnsStatusAndBothOutputs) {
    const CommandResult r =
        runCommand("/bin/sh", {"-c", "printf 'out\\n'; printf err >&2; exit 7"}, std::nullopt, std::nullopt, 10);
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.output, "out\n");
    // Nothing is appended to either output: the shell wrote no newline here, and none comes back.
    EXPECT_EQ(r.errorOutput, "err");
}

TEST(RunCommand, DrainsLargeOutputsOnBothPipes) {
    // 4 MiB is far more than the 64 KiB a Linux pipe holds by default. A runner that read one pipe
    // to its end before the other would leave the child blocked on the full one until the time
    // limit.
    constexpr std::size_t kSize = 4 << 20;
    const CommandResult r = runCommand(kChild, {"spew", std::to_string(kSize)}, std::nullopt, std::nullopt, 60);
    EXPECT_EQ(r.status, 0);
    // Asserted before the contents, because substr throws when it starts past the end of a shorter
    // string.
    ASSERT_EQ(r.output.size(), kSize);
    ASSERT_EQ(r.errorOutput.size(), kSize);
    // Standard output repeats a to z and error output 0 to 9. 4194304 % 26 is 10, so the last
    // three letters have remainders 7, 8 and 9 and read "hij"; the last digit is 4194303 % 10,
    // which is 3.
    EXPECT_EQ(r.output.substr(kSize - 3), std::string(1, static_cast<char>('a' + (kSize - 3) % 26)) +
                                              static_cast<char>('a' + (kSize - 2) % 26) +
                                              static_cast<char>('a' + (kSize - 1) % 26));
    EXPECT_EQ(r.errorOutput[kSize - 1], static_cast<char>('0' + (kSize - 1) % 10));
}

TEST(RunCommand, TimeLimitSendsSigtermAndReportsItsStatus) {
    const auto start = Clock::now();
    const CommandResult r = runCommand("/bin/sleep", {"30"}, std::nullopt, std::nullopt, 0.3);
    const double elapsed = secondsSince(start);
    // The bare signal number, 15 on Linux, and not the 128 + 15 a shell would report.
    EXPECT_EQ(r.status, SIGTERM);
    EXPECT_GE(elapsed, 0.3);
    EXPECT_LT(elapsed, 5.0);
}

// At the time limit nothing of the child's process group survives the call,
// whether the child dies of SIGTERM and leaves a descendant holding its
// output, or ignores SIGTERM altogether.
TEST(RunCommand, TimeLimitLeavesNoProcessOfTheGroup) {
    const double grace = std::chrono::duration<double>(kKillGrace).count();
    const struct {
        const char* name;
        std::string executable;
        std::vector<std::string> arguments;
        int status;
        // The shell dies of SIGTERM, so its call may return right after 0.3 s. The stubborn pair
        // lives until SIGKILL, which comes one kill grace later.
        double minimum;
    } cases[] = {
        {"descendant outlives the child", "/bin/sh", {"-c", "/bin/sleep 30 & echo $$ $!; wait"}, SIGTERM, 0.3},
        {"child and grandchild ignore SIGTERM", kChild, {"stubborn"}, SIGKILL, 0.3 + grace},
    };
    for (const auto& c : cases) {
        const auto start = Clock::now();
        const CommandResult r = runCommand(c.executable, c.arguments, std::nullopt, std::nullopt, 0.3);
        const double elapsed = secondsSince(start);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_GE(elapsed, c.minimum) << c.name;
        EXPECT_LT(elapsed, c.minimum + 5.0) << c.name;
        const auto pids = lines(r.output);
        // One line with two pids, the child's own and its descendant's; in the shell case these
        // are $$ and $!.
        ASSERT_EQ(pids.size(), 1u) << c.name << ": " << r.output;
        std::istringstream in(pids[0]);
        pid_t child = 0;
        pid_t descendant = 0;
        in >> child >> descendant;
        ASSERT_GT(child, 0);
        ASSERT_GT(descendant, 0);
        EXPECT_TRUE(dead(child)) << c.name;  // reaped before returning
        // The descendant is not a child of this process and cannot be waited for here, so its end
        // is polled for.
        EXPECT_TRUE(diesWithin(descendant, 5s)) << c.name;
    }
}

TEST(RunCommand, DescendantHoldingTheOutputDelaysTheReturnOnlyBriefly) {
    const auto start = Clock::now();
    // The child exits with 0 after printing the grandchild's pid, but the pipe gives no end of
    // file while the grandchild holds it open. The runner has to stop reading after the drain
    // grace.
    const CommandResult r = runCommand(kChild, {"background"}, std::nullopt, std::nullopt, 60);
    const double elapsed = secondsSince(start);
    EXPECT_EQ(r.status, 0);
    const pid_t grandchild = std::atoi(r.output.c_str());
    // atoi gives 0 for text without a number, and kill with pid 0 would signal the test's own
    // process group, so the test must stop here in that case.
    ASSERT_GT(grandchild, 0);
    // The grandchild keeps stdout open for 30 s; the time limit was not
    // reached, so it is left alone.
    EXPECT_LT(elapsed, std::chrono::duration<double>(kDrainGrace).count() + 5.0);
    // Not an assertion that returns, so the grandchild is killed even when this check fails.
    EXPECT_FALSE(dead(grandchild));
    ::kill(grandchild, SIGKILL);
}

TEST(Utf8Repaired, ReplacesEachMaximalInvalidSubpart) {
    const std::string R = "\xEF\xBF\xBD";
    const struct {
        std::string bytes;
        std::string expected;
    } cases[] = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80"},
        {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF
        {"a\xFF"
         "b",
         "a" + R + "b"},
        {"\x80\xBF", R + R},  // lone continuation bytes
        {"\xC0\xAF", R + R},  // overlong: C0 never starts a sequence
        {"\xC1\xBF", R + R},
        {"\xE0\x80\xAF", R + R + R},          // overlong three-byte form
        {"\xF0\x80\x80\xAF", R + R + R + R},  // overlong four-byte form
        {"\xED\xA0\x80", R + R + R},          // surrogate U+D800
        {"\xED\xBF\xBF", R + R + R},          // surrogate U+DFFF
        {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
        {"\xF5\x80\x80\x80", R + R + R + R},
        {"\xE6\x97", R},  // truncated at the end: one subpart
        {"\xF0\x9F\x98", R},
        {"\xE6\x97"
         "a",
         R + "a"},                                     // truncated before ASCII
        {"\xF0\x9F\xE6\x97\xA5", R + "\xE6\x97\xA5"},  // truncated before a valid sequence
        {"\xC3", R},
        {"\xC3\xC3\xA9", R + "\xC3\xA9"},
        {"\xE0\xA0", R},  // valid prefix of U+0800
        {"\xF1\x80\x80", R},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hexOf(utf8Repaired(c.bytes)), hexOf(c.expected)) << "input " << hexOf(c.bytes);
    }
}

TEST(RunCommand, OutputIsRepairedUtf8) {
    const CommandResult r =
        runCommand("/usr/bin/printf", {"ok\\377\\303\\251\\355\\240\\200"}, std::nullopt, std::nullopt, 10);
    EXPECT_EQ(r.status, 0);
    // The octal escapes are decoded by printf: \377 is one stray byte, \303\251 is a valid
    // two-byte letter that stays, and \355\240\200 is an encoded surrogate that gives three
    // replacements.
    EXPECT_EQ(r.output, "ok\xEF\xBF\xBD\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Kept byte for byte on standard output (file names need not be UTF-8);
// the error output is still repaired.
TEST(RunCommand, KeepingOutputBytesLeavesStandardOutputAsWritten) {
    const CommandResult r = runCommandKeepingOutputBytes(
        "/bin/sh", {"-c", "printf 'ok\\377\\000\\303\\251\\355\\240\\200'; printf '\\377' >&2"}, std::nullopt,
        std::nullopt, 10);
    EXPECT_EQ(r.status, 0);
    // The length is given because the literal holds a zero byte, where the string would otherwise
    // end after three of its nine bytes.
    EXPECT_EQ(hexOf(r.output), hexOf(std::string("ok\xFF\0\xC3\xA9\xED\xA0\x80", 9)));
    EXPECT_EQ(r.errorOutput, "\xEF\xBF\xBD");
    // A failed start is reported in the same way by this variant.
    const CommandResult missing = runCommandKeepingOutputBytes("/nonexistent/tool", {}, std::nullopt, std::nullopt, 10);
    EXPECT_EQ(missing.status, -1);
    EXPECT_FALSE(missing.errorOutput.empty());
}

TEST(RunCommand, EnvironmentIsInheritedWhenAbsentAndWholeWhenPresent) {
    ::setenv("COMPANION_RUNNER_TEST_MARK", "inherited value", 1);
    // The child has to start while the mark is set; it is removed right afterwards so that later
    // tests do not inherit it.
    const CommandResult inherited = runCommand(kChild, {"env"}, std::nullopt, std::nullopt, 10);
    ::unsetenv("COMPANION_RUNNER_TEST_MARK");
    const auto inheritedLines = lines(inherited.output);
    EXPECT_NE(std::find(inheritedLines.begin(), inheritedLines.end(), "COMPANION_RUNNER_TEST_MARK=inherited value"),
              inheritedLines.end());
    EXPECT_NE(std::find_if(inheritedLines.begin(), inheritedLines.end(),
                           [](const std::string& l) { return l.rfind("PATH=", 0) == 0; }),
              inheritedLines.end());

    const platform::Environment given{{"ONLY", "this"}, {"AND", "that = too"}, {"EMPTY", ""}};
    const CommandResult replaced = runCommand(kChild, {"env"}, std::nullopt, given, 10);
    const auto replacedLines = lines(replaced.output);
    // Compared as a set, since the order of the variables does not matter. PATH is missing from
    // it, which shows that the given environment replaces the inherited one and is not merged into
    // it.
    EXPECT_EQ(std::set<std::string>(replacedLines.begin(), replacedLines.end()),
              (std::set<std::string>{"ONLY=this", "AND=that = too", "EMPTY="}));

    // A present but empty environment differs from an absent one: the child gets no variables at
    // all.
    const CommandResult empty = runCommand(kChild, {"env"}, std::nullopt, platform::Environment{}, 10);
    EXPECT_EQ(empty.output, "");
}

TEST(RunCommand, InputArrivesByteExact) {
    std::string allBytes;
    for (int b = 0; b < 256; ++b) allBytes += static_cast<char>(b);
    // The fixed seed gives the same bytes in every run, so a failure can be repeated.
    std::mt19937 random(7);
    std::string large(3 << 20, '\0');
    for (char& c : large) c = static_cast<char>(random());
    const struct {
        const char* name;
        std::optional<std::string> input;
        std::size_t fillerFirst;  // output the child writes before reading its input
    } cases[] = {
        {"absent", std::nullopt, 0},
        {"empty", std::string(), 0},
        {"every byte", allBytes, 0},
        {"larger than a pipe", large, 0},
        // A runner that wrote the whole input before draining would deadlock here.
        {"child writes first", large, 1 << 20},
    };
    for (const auto& c : cases) {
        const CommandResult r =
            runCommand(kChild, {"hex-stdin", std::to_string(c.fillerFirst)}, c.input, std::nullopt, 60);
        EXPECT_EQ(r.status, 0) << c.name;
        // The filler line is expected only when filler was asked for. Absent and empty input look
        // alike to the child: both end at once and add no hex.
        const std::string expected =
            (c.fillerFirst ? std::string(c.fillerFirst, 'f') + "\n" : "") + hexOf(c.input.value_or(""));
        // A plain true or false check keeps megabytes of hex out of the failure message and prints
        // the sizes instead.
        EXPECT_TRUE(r.output == expected) << c.name << ": " << r.output.size() << " vs " << expected.size();
    }
}

TEST(RunCommand, InputRefusedByTheChildIsIgnoredWithoutSigpipe) {
    // Without a new action sigaction just reads the current one. A write to a pipe nobody reads
    // raises SIGPIPE, which by default ends the whole process.
    struct sigaction before {};
    sigaction(SIGPIPE, nullptr, &before);
    const CommandResult r = runCommand(kChild, {"close-stdin"}, std::string(4 << 20, 'x'), std::nullopt, 30);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "done");
    // The process-wide disposition is untouched and no SIGPIPE is left pending.
    struct sigaction after {};
    sigaction(SIGPIPE, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(RunCommand, ManyConcurrentCallsShareNothing) {
    std::vector<std::thread> threads;
    std::vector<CommandResult> results(8);
    for (std::size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&results, i] {
            results[i] =
                runCommand(kChild, {"hex-args", std::to_string(i)}, std::string(100000, 'y'), std::nullopt, 30);
        });
    }
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].status, 0);
        EXPECT_EQ(results[i].output, hexOf(std::to_string(i)) + "\n");
    }
}

// waitThenTerminate takes both a Process and a RunningProcess, and in either case waitUntilExit
// still gives the status afterwards.
TEST(WaitThenTerminate, StopsAChildThatDoesNotEndWithinTheGrace) {
    platform::SpawnOptions quick;
    quick.executable = "/bin/sleep";
    quick.arguments = {"0.1"};
    auto ending = platform::Process::spawn(quick, nullptr);
    ASSERT_TRUE(ending);
    auto start = Clock::now();
    waitThenTerminate(*ending);
    EXPECT_LT(secondsSince(start), 2.5);  // returned when the child ended, not after 3 s
    EXPECT_EQ(ending->waitUntilExit().status, 0);

    platform::SpawnOptions slow = quick;
    slow.arguments = {"30"};
    auto running = platform::RunningProcess::start(slow, nullptr);
    ASSERT_TRUE(running);
    start = Clock::now();
    waitThenTerminate(*running);
    EXPECT_GE(secondsSince(start), 3.0);
    EXPECT_EQ(running->waitUntilExit().status, SIGTERM);
}

}  // namespace
}  // namespace companion
