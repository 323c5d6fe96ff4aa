// The bundle's rclone launcher, run as the agent runs it: every command is
// the system rclone itself; "nfsmount" is a FUSE mount under a parent that
// keeps "nfsmount" on its command line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/os/mount_table.h"
#include "platform/os/child_process.h"
#include "process/runner.h"
#include "remote_world.h"
#include "support/scoped.h"

namespace companion::remote {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using companion::testing::TempDir;
using testing::readText;
using testing::writeText;

// These tests start the launcher binary as a child process and judge it from outside: by its exit,
// its process id, the mount table and the files left behind. Most use a fixture whose scripted
// rclone writes down what it was given, which makes argument rewriting, signal forwarding and exit
// statuses checkable without FUSE. The order there is start, wait for the ready file if signals
// are to be sent, then end the launcher and read the records. The last test repeats the path with
// the real rclone and a real volume, and skips where the machine lacks them.
constexpr const char* kLauncher = COMPANION_LAUNCHER;

// Waits up to `limit` for `condition`.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 10s) {
    // The condition is tested before the deadline, so it runs at least once even with a zero
    // limit. A slow condition can overrun the limit, since the clock is read only between calls.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Each part must end in a NUL, as the recording script writes them: "mount\0a:\0" gives {"mount",
// "a:"}. Empty arguments are kept as empty parts, while text after the last NUL is dropped.
std::vector<std::string> splitNul(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
        parts.push_back(text.substr(start, end - start));
    }
    return parts;
}

// A system root whose usr/bin/rclone records its argv, its pid and the
// signals it gets. As "mount" it serves until SIGTERM (exit 7) or SIGINT
// (exit 8), or kills itself with SIGKILL when FAKE_DIE is set; any other
// command exits 3.
class RecordingRoot : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root_.made());
        fs::create_directories(root_.at("usr/bin"));
        // The order inside the script matters. argv is written to a temporary name and renamed, so
        // a reader never sees half of it. The pid and both traps come before the ready file, so
        // once that exists a signal is caught and the records can be read. The sleep is short
        // because a shell runs its trap only after the foreground command returns.
        writeText(at("rclone"),
                  "#!/bin/sh\nd=$(dirname \"$0\")\nprintf '%s\\0' \"$@\" > \"$d/argv.tmp\"\n"
                  "mv \"$d/argv.tmp\" \"$d/argv\"\necho $$ > \"$d/pid\"\n"
                  "case \"$1\" in\n"
                  "mount)\n"
                  "  [ -n \"$FAKE_DIE\" ] && kill -KILL $$\n"
                  "  trap 'echo TERM >> \"$d/signals\"; exit 7' TERM\n"
                  "  trap 'echo INT >> \"$d/signals\"; exit 8' INT\n"
                  "  : > \"$d/ready\"\n"
                  "  while :; do sleep 0.02; done ;;\n"
                  "*) exit 3 ;;\n"
                  "esac\n");
        ::chmod(at("rclone").c_str(), 0755);
    }
    std::string at(const std::string& name) const { return root_.at("usr/bin/" + name); }

    std::optional<platform::Process> start(const std::vector<std::string>& arguments,
                                           const platform::Environment& extra = {}) {
        platform::SpawnOptions options;
        options.executable = kLauncher;
        options.arguments = arguments;
        platform::Environment environment = {{"PATH", "/usr/bin:/bin"}, {"COMPANION_SYSTEM_ROOT", root_.path()}};
        // Extra variables are applied last, so a test can override the two defaults as well as add
        // to them.
        for (const auto& [k, v] : extra) environment[k] = v;
        options.environment = environment;
        options.stdoutMode = platform::SpawnOptions::Stdio::null;
        options.stderrMode = platform::SpawnOptions::Stdio::null;
        std::string error;
        auto process = platform::Process::spawn(options, &error);
        // Only a non-fatal check is possible in a function that returns a value, so callers must
        // assert on the result before using it.
        EXPECT_TRUE(process) << error;
        return process;
    }
    bool ready() const { return fs::exists(at("ready")); }
    // Needs the pid file to be written already: call it after ready() holds or after the launcher
    // has ended, since std::stol throws on text without a number.
    pid_t childPid() const { return static_cast<pid_t>(std::stol(readText(at("pid")))); }

    TempDir root_{"launcher_root"};
};

// The companion's mount arguments, a volume name that looks like the
// dropped flag included.
const std::vector<std::string> kMountArguments = {":sftp,host=\"h\",key_use_agent=true:/p a",
                                                  "/home/u/Library/Application Support/Tavio/Montages/v 1",
                                                  "--volname",
                                                  "--inplace",
                                                  "--dir-cache-time",
                                                  "5m",
                                                  "--poll-interval",
                                                  "1m",
                                                  "--log-file",
                                                  "/l/m.log",
                                                  "--log-level",
                                                  "NOTICE",
                                                  "-o",
                                                  "soft",
                                                  "-o",
                                                  "intr",
                                                  "-o",
                                                  "deadtimeout=30",
                                                  "-o",
                                                  "actimeo=1",
                                                  "--cache-dir",
                                                  "/c",
                                                  "--vfs-cache-mode",
                                                  "full",
                                                  "--vfs-cache-max-size",
                                                  "1G",
                                                  "--vfs-write-back",
                                                  "2s",
                                                  "--inplace"};

TEST_F(RecordingRoot, NfsmountIsAFuseMountUnderAParentThatForwardsSignals) {
    std::vector<std::string> arguments = {"nfsmount"};
    arguments.insert(arguments.end(), kMountArguments.begin(), kMountArguments.end());
    for (const auto& [signalNumber, expectedStatus, expectedSignal] :
         {std::tuple{SIGTERM, 7, "TERM"}, std::tuple{SIGINT, 8, "INT"}}) {
        // Both rounds share one root. A ready file left from the SIGTERM round would end the wait
        // before the new script has set its traps, and the signals file is appended to, so an old
        // "TERM" would spoil the SIGINT comparison.
        fs::remove(at("ready"));
        fs::remove(at("signals"));
        auto launcher = start(arguments);
        ASSERT_TRUE(launcher);
        ASSERT_TRUE(eventually([&] { return ready(); }));

        std::vector<std::string> expected = {at("rclone"), "mount"};
        // Leaves out the final "--inplace", the flag the launcher has to drop. The earlier
        // "--inplace" is the value of "--volname" and has to survive, so a launcher that removes
        // every match fails here.
        expected.insert(expected.end(), kMountArguments.begin(), kMountArguments.end() - 1);
        // argv[0] of a script is the interpreter's business: compare from $1.
        auto recorded = splitNul(readText(at("argv")));
        EXPECT_EQ(recorded, std::vector<std::string>(expected.begin() + 1, expected.end()));

        // The launcher stays the parent, "nfsmount" on its own command line.
        const pid_t child = childPid();
        EXPECT_NE(child, launcher->pid());
        // The stat line reads "pid (name) state ppid ...". The name may itself contain a
        // parenthesis, hence the search for the last one. From there ") S 123" puts the parent's
        // pid four characters on.
        std::string stat = readText("/proc/" + std::to_string(child) + "/stat");
        auto afterName = stat.rfind(')');
        ASSERT_NE(afterName, std::string::npos);
        EXPECT_EQ(std::stol(stat.substr(afterName + 4)), launcher->pid()) << stat;
        // The doubled w lifts the width limit, so the long argument list is not cut off.
        auto ps = runCommand("/bin/ps", {"-axww", "-o", "pid=,args="}, std::nullopt, std::nullopt, 5);
        ASSERT_EQ(ps.status, 0);
        bool listed = false;
        for (const auto& line : testing::linesOf(ps.output)) {
            // std::stol skips the padding before the pid and stops at the space after it. Only the
            // launcher's own line counts, because another process could carry the same words.
            if (std::stol(line) == launcher->pid()) listed = line.find(" nfsmount :sftp,") != std::string::npos;
        }
        EXPECT_TRUE(listed) << ps.output;

        // The signal goes to the launcher alone. Status 7 or 8 can then come back only if it
        // reached the script and the script's status was passed up.
        ASSERT_TRUE(launcher->signal(signalNumber));
        auto end = launcher->waitUntil(platform::Clock::now() + 10s);
        ASSERT_TRUE(end) << "the launcher did not end";
        EXPECT_EQ(*end, (platform::Termination{platform::TerminationReason::exit, expectedStatus}));
        EXPECT_EQ(readText(at("signals")), std::string(expectedSignal) + "\n");
    }
}

TEST_F(RecordingRoot, NfsmountEndsAsRcloneEnded) {
    // There is no wait for the ready file here: with FAKE_DIE set the script kills itself before
    // creating it.
    auto launcher = start({"nfsmount", "a:", "/m", "--inplace=true"}, {{"FAKE_DIE", "1"}});
    ASSERT_TRUE(launcher);
    auto end = launcher->waitUntil(platform::Clock::now() + 10s);
    ASSERT_TRUE(end);
    // The launcher must die of the same signal as its child, so a plain exit with a status such as
    // 137 would fail.
    EXPECT_EQ(*end, (platform::Termination{platform::TerminationReason::uncaughtSignal, SIGKILL}));
    // The "--inplace=true" spelling is dropped too. The script records its arguments before it
    // dies, so they are there to compare.
    EXPECT_EQ(splitNul(readText(at("argv"))), (std::vector<std::string>{"mount", "a:", "/m"}));
}

TEST_F(RecordingRoot, AKilledLauncherTakesItsMountDown) {
    auto launcher = start({"nfsmount", "a:", "/m"});
    ASSERT_TRUE(launcher);
    ASSERT_TRUE(eventually([&] { return ready(); }));
    // SIGKILL cannot be caught, so the launcher has no chance to forward anything; the script's
    // SIGTERM has to come about without its help. Waiting for ready first makes sure the trap is
    // set to record it.
    ASSERT_TRUE(launcher->signal(SIGKILL));
    launcher->waitUntilExit();
    // Polls because the launcher's end says nothing about when its orphaned child handles the
    // signal.
    EXPECT_TRUE(eventually([&] { return readText(at("signals")) == "TERM\n"; })) << "rclone was left serving";
}

TEST_F(RecordingRoot, OtherCommandsAreTheSystemRcloneItself) {
    // The first argument alone selects the command, so a later "nfsmount" must not start a mount.
    // The quotes, comma and spaces would show any re-splitting or re-quoting on the way.
    const std::vector<std::string> arguments = {"lsjson", "--stat", "-x \"a,b:=c\"", "--inplace", "nfsmount"};
    auto launcher = start(arguments);
    ASSERT_TRUE(launcher);
    EXPECT_EQ(launcher->waitUntilExit(), (platform::Termination{platform::TerminationReason::exit, 3}));
    EXPECT_EQ(splitNul(readText(at("argv"))), arguments) << "unchanged, --inplace included";
    // exec keeps the process id, so the script's own $$ equals the pid that was spawned. A
    // launcher that forked would show two different ids.
    EXPECT_EQ(childPid(), launcher->pid()) << "exec, no extra process";
}

TEST_F(RecordingRoot, NoSystemRcloneIsAFailure) {
    fs::remove(at("rclone"));
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"version"}, std::vector<std::string>{"nfsmount", "a:", "/m"}}) {
        auto launcher = start(arguments);
        ASSERT_TRUE(launcher);
        auto end = launcher->waitUntilExit();
        EXPECT_EQ(end.reason, platform::TerminationReason::exit);
        EXPECT_NE(end.status, 0) << arguments.front();
    }
}

// A real FUSE volume through the launcher and the system rclone, with the
// companion's argument list.
TEST(LauncherFuse, MountsServesAndUnmountsOnSigterm) {
    if (::access("/usr/bin/rclone", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/rclone (tools/install-peers.sh)";
    if (::access("/usr/bin/fusermount3", X_OK) != 0 && ::access("/bin/fusermount3", X_OK) != 0) {
        GTEST_SKIP() << "no fusermount3 (fuse3)";
    }
    int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) GTEST_SKIP() << "/dev/fuse cannot be opened: " << std::strerror(errno);
    ::close(fuse);
    TempDir dir("launcher_fuse");
    ASSERT_TRUE(dir.made());
    fs::create_directories(dir.at("src"));
    fs::create_directories(dir.at("mnt point"));
    fs::create_directories(dir.at("logs"));
    writeText(dir.at("src/there.txt"), "from the server\n");
    writeText(dir.at("rclone.conf"), "");
    const std::string point = dir.at("mnt point");
    platform::SpawnOptions options;
    options.executable = kLauncher;
    options.arguments = {"nfsmount",
                         ":local:" + dir.at("src"),
                         point,
                         "--volname",
                         "vol",
                         "--dir-cache-time",
                         "5m",
                         "--poll-interval",
                         "1m",
                         "--log-file",
                         dir.at("logs/m.log"),
                         "--log-level",
                         "NOTICE",
                         "-o",
                         "soft",
                         "-o",
                         "intr",
                         "-o",
                         "deadtimeout=30",
                         "-o",
                         "actimeo=1",
                         "--cache-dir",
                         dir.at("cache"),
                         "--vfs-cache-mode",
                         "full",
                         "--vfs-cache-max-size",
                         "1G",
                         "--vfs-write-back",
                         "0s",
                         "--inplace"};
    options.environment = platform::Environment{{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
                                                {"RCLONE_CONFIG", dir.at("rclone.conf")},
                                                {"RCLONE_ASK_PASSWORD", "false"}};
    options.stdoutMode = platform::SpawnOptions::Stdio::null;
    options.stderrMode = platform::SpawnOptions::Stdio::null;
    std::string error;
    auto launcher = platform::Process::spawn(options, &error);
    ASSERT_TRUE(launcher) << error;
    auto mounted = [&] {
        auto table = platform::readMountTable();
        auto found = table.find(point);
        return found != table.end() && found->second == "fuse.rclone";
    };
    if (!eventually(mounted, 25s)) {
        launcher->terminate();
        launcher->waitUntilExit();
        FAIL() << "no fuse.rclone mount at " << point << "\n" << readText(dir.at("logs/m.log"));
    }
    EXPECT_EQ(readText(point + "/there.txt"), "from the server\n");
    writeText(point + "/written.txt", "through the volume\n");
    EXPECT_TRUE(eventually([&] { return readText(dir.at("src/written.txt")) == "through the volume\n"; }))
        << "the write never reached the server";

    ASSERT_TRUE(launcher->terminate());
    auto end = launcher->waitUntil(platform::Clock::now() + 15s);
    ASSERT_TRUE(end) << "the launcher did not end on SIGTERM";
    // rclone unmounts on SIGTERM and reports it as 143; we pass that on.
    EXPECT_EQ(*end, (platform::Termination{platform::TerminationReason::exit, 143}));
    EXPECT_FALSE(mounted());
}

}  // namespace
}  // namespace companion::remote
