// Mounts: the checks and the pure rules as tables, then real FUSE mounts of
// the real sshd through the bundle's rclone, with the real umount and ps of
// a system root, and a hanging umount put in their place.
#include "remote/mounts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <thread>

#include "fake_session.h"
#include "peers.h"
#include "platform/os/files.h"
#include "policy/path_policy.h"
#include "rclone/rclone_tool.h"
#include "remote_world.h"
#include "support/helper_process.h"
#include "support/scoped.h"

namespace companion::remote {
namespace {

namespace fs = std::filesystem;
using companion::testing::ScopedEnv;
using companion::testing::TempDir;
using feature::PidfdClientProcess;
using testing::Answer;
using ::testing::ElementsAre;
using testing::FakeRegistry;
using testing::RecordingClient;

std::string montage(const std::string& name) {
    return testing::world().home + std::string(kMontageFolder) + "/" + name;
}

TEST(MountRules, Identifiers) {
    EXPECT_TRUE(isValidMountId("a"));
    EXPECT_TRUE(isValidMountId(std::string(64, 'x')));
    EXPECT_TRUE(isValidMountId("Ab-09"));
    EXPECT_FALSE(isValidMountId(""));
    EXPECT_FALSE(isValidMountId(std::string(65, 'x')));
    EXPECT_FALSE(isValidMountId("a_b"));
    EXPECT_FALSE(isValidMountId("a b"));
    EXPECT_FALSE(isValidMountId("é"));
}

TEST(MountRules, LogFileSharesTheFirstEightCharacters) {
    EXPECT_EQ(mountLogFile("/L", "abcdefgh-1"), "/L/rclone-abcdefgh.log");
    EXPECT_EQ(mountLogFile("/L", "abcdefgh-2"), mountLogFile("/L", "abcdefgh-1"));
    EXPECT_EQ(mountLogFile("/L", "abc"), "/L/rclone-abc.log");
}

TEST(MountRules, ArgumentsReadOnlyOrWriteBack) {
    auto writable = mountArguments(":sftp:/", "/m", "V", "/l", "/c", false);
    EXPECT_THAT(writable,
                ElementsAre("nfsmount", ":sftp:/", "/m", "--volname", "V", "--dir-cache-time", "5m", "--poll-interval",
                            "1m", "--log-file", "/l", "--log-level", "NOTICE", "-o", "soft", "-o", "intr", "-o",
                            "deadtimeout=30", "-o", "actimeo=1", "--cache-dir", "/c", "--vfs-cache-mode", "full",
                            "--vfs-cache-max-size", "1G", "--vfs-write-back", "2s", "--inplace"));
    auto readOnly = mountArguments(":sftp:/", "/m", "V", "/l", "/c", true);
    EXPECT_EQ(readOnly.back(), "--read-only");
    EXPECT_EQ(std::count(readOnly.begin(), readOnly.end(), "--inplace"), 0);
    EXPECT_EQ(std::count(readOnly.begin(), readOnly.end(), "--vfs-write-back"), 0);
}

TEST(MountRules, FailureLine) {
    EXPECT_EQ(mountFailureLine("a\nERROR : x\nb\nFatal error: y\nc\n\n"), "Fatal error: y");
    EXPECT_EQ(mountFailureLine("CRITICAL one\nerror lower case\n"), "CRITICAL one");
    EXPECT_EQ(mountFailureLine("one\ntwo\n\n"), "two");
    EXPECT_EQ(mountFailureLine(""), "");
}

TEST(MountRules, StaleMountsFromTheProcessList) {
    const std::vector<std::string> roots = {"/h/M", "/c/M"};
    const std::string ps =
        "  101 /b/rclone nfsmount :sftp,host=\"h\":/ /h/M/My Disk --volname x\n"
        "  102 /b/rclone nfsmount r: /c/M/v\n"
        "  103 /b/rclone mount r: /h/M/v --x\n"  // not nfsmount
        "  x104 /b/rclone nfsmount r: /h/M/v\n"  // no pid
        "  105 /b/rclone nfsmount r: /elsewhere/v\n"
        "  +106 /b/rclone nfsmount r: /h/M/w -- -x\n"
        "\n";
    auto found = parseStaleMounts(ps, roots);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0], (StaleMount{101, ":sftp,host=\"h\":/", "/h/M/My Disk"}));
    EXPECT_EQ(found[1], (StaleMount{102, "r:", "/c/M/v"}));
    EXPECT_EQ(found[2], (StaleMount{106, "r:", "/h/M/w"}));
    EXPECT_EQ(staleMountText(found), "101\t:sftp,host=\"h\":/\t/h/M/My Disk\n102\tr:\t/c/M/v\n106\tr:\t/h/M/w");
    EXPECT_EQ(staleMountText({}), "");
}

// Every refusal answers (false, "invalid") at once and starts nothing.
TEST(Mount, RefusalsStartNothing) {
    std::atomic<int> started{0};
    RemoteServices tools = RemoteServices::system();
    tools.start = [&](const platform::SpawnOptions&, std::string*) {
        ++started;
        return std::shared_ptr<platform::RunningProcess>();
    };
    tools.rclone.path = [] { return std::optional<std::string>("/fake/rclone"); };
    const ConnectionDescription sftp = {{"kind", "sftp"}, {"host", "127.0.0.1"}};
    struct Case {
        std::string id, point, volume;
        ConnectionDescription connection;
    };
    const std::vector<Case> cases = {
        {std::string(65, 'a'), montage("a"), "v", sftp},
        {"", montage("a"), "v", sftp},
        {"a_b", montage("a"), "v", sftp},
        {"a", "/Volumes/a", "v", sftp},
        {"a", montage("a/b"), "v", sftp},
        {"a", montage(""), "v", sftp},
        {"a", "relative", "v", sftp},
        {"a", montage("a\tb"), "v", sftp},
        {"a", montage("a"), "v\n", sftp},
        {"a", montage("a"), "v", {{"kind", "ftp"}}},
        {"a", montage("a"), "v", {{"kind", "sftp"}, {"host", "-oProxyCommand=x"}}},
    };
    for (const auto& c : cases) {
        auto mounts = std::make_shared<RemoteMounts>(dispatch::ConcurrentQueue::create("companion.work"), tools,
                                                     MountSettings::system(), std::weak_ptr<SessionRegistry>(),
                                                     std::weak_ptr<ClientNotifications>());
        bool answered = false;
        mounts->mount(c.id, c.connection, c.point, c.volume, false, [&](bool ok, std::string text) {
            answered = true;
            EXPECT_FALSE(ok);
            EXPECT_EQ(text, "invalid");
        });
        EXPECT_TRUE(answered) << c.id << " " << c.point;
    }
    EXPECT_EQ(started.load(), 0);
}

// An SFTP mount always shows the server's root; other kinds their own path,
// or the root through the empty path.
TEST(Mount, PathInsideTheRemote) {
    struct Case {
        ConnectionDescription connection;
        std::string path;
    };
    const std::vector<Case> cases = {
        {{{"kind", "sftp"}, {"host", "h"}, {"path", "/srv"}}, "/"},
        {{{"kind", "s3"}, {"path", "bucket/p"}}, "bucket/p"},
        {{{"kind", "s3"}}, ""},
    };
    for (const auto& c : cases) {
        std::optional<std::string> seen;
        RemoteServices tools = RemoteServices::system();
        tools.resolve = [&](const ConnectionDescription&, std::string_view path) {
            seen = std::string(path);
            return std::optional<RemoteTarget>();
        };
        auto mounts = std::make_shared<RemoteMounts>(dispatch::ConcurrentQueue::create("companion.work"), tools,
                                                     MountSettings::system(), std::weak_ptr<SessionRegistry>(),
                                                     std::weak_ptr<ClientNotifications>());
        mounts->rcloneMountWithId("id", c.connection, montage("p"), "v", false, [](bool, std::string) {});
        EXPECT_EQ(seen, c.path);
    }
}

// What the real-mount tests share: the sshd, a system root whose umount and
// ps are the real tools, a session and its client.
class RealMounts : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access("/usr/bin/rclone", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/rclone";
        if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse (FUSE mounts need it)";
        ASSERT_TRUE(rclone::rclonePath());
        ASSERT_TRUE(dir_.made());
        server_ = std::make_unique<testing::SshServer>(dir_.path());
        if (auto reason = server_->start()) GTEST_SKIP() << *reason;
        fs::create_directories(dir_.at("root/sbin"));
        fs::create_directories(dir_.at("root/bin"));
        fs::create_symlink("/bin/umount", dir_.at("root/sbin/umount"));
        fs::create_symlink("/bin/ps", dir_.at("root/bin/ps"));
        // The bundle's launcher finds the system rclone under the root too.
        fs::create_directories(dir_.at("root/usr/bin"));
        fs::create_symlink("/usr/bin/rclone", dir_.at("root/usr/bin/rclone"));
        system_ = std::make_unique<ScopedEnv>("COMPANION_SYSTEM_ROOT", dir_.at("root").c_str());
        mounts_ = makeMounts(MountSettings::system());
        fs::create_directories(dir_.at("served"));
    }
    void TearDown() override {
        // Whatever a failed test left mounted goes.
        for (const auto& [point, type] : mountedFileSystems()) {
            if (point.rfind(testing::world().home, 0) == 0) {
                runCommand("/bin/umount", {"-l", point}, std::nullopt, std::nullopt, 10);
            }
        }
        // An unmounted volume's process ends a moment later; its end handler
        // (and the watch that holds the process) must have run before the
        // test's objects go, or the watch outlives the test.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (registry_->holdsMounts() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    std::shared_ptr<RemoteMounts> makeMounts(MountSettings settings) {
        return std::make_shared<RemoteMounts>(dispatch::ConcurrentQueue::create("companion.work"),
                                              RemoteServices::system(), std::move(settings), registry_, client_);
    }
    ConnectionDescription connection() const {
        return {{"kind", "sftp"},
                {"host", "127.0.0.1"},
                {"user", "root"},
                {"port", std::to_string(server_->port())},
                {"keyFile", server_->clientKey()}};
    }
    // Mounts `id` at montage(name) and expects it up.
    std::optional<MountEntry> mountUp(RemoteMounts& mounts, const std::string& id, const std::string& name) {
        Answer<bool, std::string> answer;
        mounts.mount(id, connection(), montage(name), "Vol " + name, false, answer.reply());
        auto [ok, text] = answer.get();
        EXPECT_TRUE(ok) << text << "\n" << testing::readText(mountLogFile(mounts.settings().logsFolder, id));
        EXPECT_EQ(text, "");
        if (!ok) return std::nullopt;
        auto entry = registry_->takeMount(id);
        if (entry) registry_->addMount(id, *entry);
        return entry;
    }
    bool mounted(const std::string& point) { return mountedFileSystems().count(point) != 0; }

    TempDir dir_{"mounts"};
    std::unique_ptr<testing::SshServer> server_;
    std::unique_ptr<ScopedEnv> system_;
    std::shared_ptr<FakeRegistry> registry_ = std::make_shared<FakeRegistry>();
    std::shared_ptr<RecordingClient> client_ = std::make_shared<RecordingClient>();
    std::shared_ptr<RemoteMounts> mounts_;
};

// Up at a montage point: in the mount table and in the stale listing; a file
// written through it reaches the server; a stop while mounted leaves the
// process serving; the unmount ends it within 8 s and the client hears it.
TEST_F(RealMounts, MountListStopUnmount) {
    const std::string point = montage("real one");
    auto entry = mountUp(*mounts_, "m-1", "real one");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->point, point);
    EXPECT_EQ(mountedFileSystems()[point], "fuse.rclone");

    Answer<std::string> stale;
    mounts_->staleMounts(stale.reply());
    const std::string expected = std::to_string(entry->process->pid()) + "\t";
    auto listing = std::get<0>(stale.get());
    EXPECT_THAT(listing, ::testing::HasSubstr(expected + ":sftp,"));
    EXPECT_THAT(listing, ::testing::HasSubstr(":/\t" + point));

    testing::writeText(point + dir_.at("served/through.txt"), "via the mount");
    for (int i = 0; i < 100 && testing::readText(dir_.at("served/through.txt")) != "via the mount"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(testing::readText(dir_.at("served/through.txt")), "via the mount");

    mounts_->stopRcloneMountWithId("m-1");
    EXPECT_FALSE(registry_->hasMount("m-1"));
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    EXPECT_TRUE(entry->process->isRunning());
    EXPECT_TRUE(mounted(point));
    EXPECT_TRUE(client_->ended().empty());

    const auto started = Clock::now();
    Answer<bool> unmounted;
    mounts_->unmount(point, false, unmounted.reply());
    EXPECT_TRUE(std::get<0>(unmounted.get()));
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(8));
    EXPECT_FALSE(mounted(point));
    EXPECT_TRUE(client_->waitForEnded("m-1", std::chrono::seconds(10)));

    // Not mounted any more: refused without running umount.
    Answer<bool> again;
    mounts_->unmount(point, false, again.reply());
    EXPECT_FALSE(std::get<0>(again.get(std::chrono::seconds(1))));
}

// An umount that hangs answers false after 8 s and holds its point in the
// pending set. A stop then finds the point pending and leaves rclone alone
// (the table is made not to show the volume, so that only the pending entry
// can protect it); once umount ends, the point leaves the set.
TEST_F(RealMounts, HangingUmount) {
    const std::string point = montage("hang");
    auto entry = mountUp(*mounts_, "hang", "hang");
    ASSERT_TRUE(entry);
    fs::create_directories(dir_.at("slow/sbin"));
    testing::writeText(dir_.at("slow/sbin/umount"), "#!/bin/sh\nsleep 10\nexit 0\n");
    ::chmod(dir_.at("slow/sbin/umount").c_str(), 0755);
    auto hidden = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<RemoteMounts> slow;
    {
        ScopedEnv slowRoot("COMPANION_SYSTEM_ROOT", dir_.at("slow").c_str());
        RemoteServices tools = RemoteServices::system();
        tools.mountTable = [hidden, point] {
            auto table = mountedFileSystems();
            if (*hidden) table.erase(point);
            return table;
        };
        slow = std::make_shared<RemoteMounts>(dispatch::ConcurrentQueue::create("companion.work"), tools,
                                              MountSettings::system(), registry_, client_);
    }
    const auto started = Clock::now();
    Answer<bool> unmounted;
    slow->unmount(point, false, unmounted.reply());
    EXPECT_FALSE(std::get<0>(unmounted.get()));
    const auto took = Clock::now() - started;
    EXPECT_GE(took, std::chrono::milliseconds(7900));
    EXPECT_LT(took, std::chrono::milliseconds(9500));
    EXPECT_EQ(pendingUnmounts().count(point), 1u);
    EXPECT_TRUE(mounted(point));

    *hidden = true;
    slow->stopRcloneMountWithId("hang");
    EXPECT_FALSE(registry_->hasMount("hang"));
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));  // past the stop's 3 s grace
    EXPECT_TRUE(entry->process->isRunning());
    for (int i = 0; i < 60 && pendingUnmounts().count(point) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(pendingUnmounts().count(point), 0u);
    ASSERT_EQ(runCommand("/bin/umount", {point}, std::nullopt, std::nullopt, 10).status, 0);
    EXPECT_TRUE(client_->waitForEnded("hang", std::chrono::seconds(10)));
}

// A password mount: while it serves, no process's command line and not its
// log hold the password or its obscured form.
TEST_F(RealMounts, PasswordMountKeepsTheSecretOffCommandLinesAndLogs) {
    testing::SshAgent agent(dir_.path());
    if (auto reason = agent.start()) GTEST_SKIP() << *reason;
    const std::string password = "s3cr3t-Mount-pw \"q\",:=";
    fs::create_directories(dir_.at("pw-served"));
    testing::writeText(dir_.at("pw-served/file.txt"), "x");
    testing::PasswordSftpServer server(dir_.path(), dir_.at("pw-served"), "u", password);
    const auto notStarted = server.start();
    ASSERT_FALSE(notStarted) << *notStarted;
    const int port = server.port();
    ScopedEnv agentSocket("SSH_AUTH_SOCK", agent.socketPath().c_str());

    ConnectionDescription connection = {
        {"kind", "sftp"}, {"host", "127.0.0.1"}, {"user", "u"}, {"port", std::to_string(port)}, {"password", password}};
    auto target = resolveConnection(connection, "/");
    ASSERT_TRUE(target);
    const std::string obscured = target->env.at("RCLONE_SFTP_PASS");
    Answer<bool, std::string> answer;
    mounts_->mount("pw", connection, montage("pw"), "pw", false, answer.reply());
    auto [ok, text] = answer.get();
    ASSERT_TRUE(ok) << text;
    EXPECT_EQ(testing::readText(montage("pw") + "/file.txt"), "x");

    int scanned = 0;
    for (const auto& process : fs::directory_iterator("/proc")) {
        const std::string name = process.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = testing::readText(process.path().string() + "/cmdline");
        ++scanned;
        EXPECT_EQ(cmdline.find("s3cr3t-Mount-pw"), std::string::npos) << name << ": " << cmdline;
        EXPECT_EQ(cmdline.find(obscured), std::string::npos) << name << ": " << cmdline;
    }
    EXPECT_GT(scanned, 3);
    const std::string log = testing::readText(mountLogFile(MountSettings::system().logsFolder, "pw"));
    EXPECT_EQ(log.find("s3cr3t-Mount-pw"), std::string::npos);
    EXPECT_EQ(log.find(obscured), std::string::npos);

    Answer<bool> unmounted;
    mounts_->unmount(montage("pw"), false, unmounted.reply());
    EXPECT_TRUE(std::get<0>(unmounted.get()));
    EXPECT_TRUE(client_->waitForEnded("pw", std::chrono::seconds(10)));
}

// Values that look like options reach rclone as values: a volume named
// "--read-only" gives a writable mount, at a mount point whose name starts
// with "-" and holds quotes, commas and colons.
TEST_F(RealMounts, OptionLikeValuesAreValues) {
    const std::string name = "-o x,\"y\":z --read-only";
    Answer<bool, std::string> answer;
    mounts_->mount("odd", connection(), montage(name), "--read-only", false, answer.reply());
    auto [ok, text] = answer.get();
    ASSERT_TRUE(ok) << text;
    EXPECT_TRUE(mounted(montage(name)));
    testing::writeText(montage(name) + dir_.at("served/odd.txt"), "writable");
    for (int i = 0; i < 100 && testing::readText(dir_.at("served/odd.txt")) != "writable"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(testing::readText(dir_.at("served/odd.txt")), "writable");
    Answer<bool> unmounted;
    mounts_->unmount(montage(name), false, unmounted.reply());
    EXPECT_TRUE(std::get<0>(unmounted.get()));
}

// A mount that cannot come up answers by the log-line rule, and is not
// registered.
TEST_F(RealMounts, NeverComesUpAnswersTheLogLine) {
    auto broken = connection();
    broken["port"] = std::to_string(testing::freeLoopbackPort());
    Answer<bool, std::string> answer;
    mounts_->mount("down", broken, montage("down"), "v", true, answer.reply());
    auto [ok, line] = answer.get();
    EXPECT_FALSE(ok);
    // rclone 1.60 logs this one without ERROR: the last line is the answer.
    EXPECT_THAT(line, ::testing::HasSubstr("connection refused"));
    EXPECT_EQ(mountFailureLine(testing::readText(mountLogFile(MountSettings::system().logsFolder, "down"))), line);
    EXPECT_FALSE(registry_->hasMount("down"));
}

// The release after a client that died starts at once; after a client that
// is only disconnected it waits for the bound (3 s here, 30 s in the agent).
TEST_F(RealMounts, ReleaseWaitsForTheClientProcess) {
    auto settings = MountSettings::system();
    settings.clientExitBound = std::chrono::milliseconds(3000);
    auto mounts = makeMounts(settings);
    for (bool clientDied : {true, false}) {
        const std::string name = clientDied ? "rel-dead" : "rel-alive";
        auto entry = mountUp(*mounts, name, name);
        ASSERT_TRUE(entry);
        registry_->takeMount(name);
        auto client = companion::testing::spawnChild("/bin/sleep", {"60"});
        ASSERT_TRUE(client);
        platform::UniqueFd pidfd(::dup(client->pidfd()));
        if (clientDied) {
            client->signal(SIGKILL);
            client->waitUntilExit();
        }
        PidfdClientProcess watched(std::move(pidfd));
        const auto started = Clock::now();
        mounts->releaseClientMounts(&watched, {*entry});
        const auto took = Clock::now() - started;
        EXPECT_FALSE(mounted(entry->point));
        EXPECT_TRUE(entry->process->waitUntil(Clock::now() + std::chrono::seconds(5)));
        if (clientDied) {
            EXPECT_LT(took, std::chrono::milliseconds(2000));
        } else {
            EXPECT_GE(took, std::chrono::milliseconds(2900));
            EXPECT_LT(took, std::chrono::milliseconds(8000));
            client->signal(SIGKILL);
            client->waitUntilExit();
        }
    }
}

// An unrelated pid is refused and not signalled; a listed mount's pid is
// stopped.
TEST_F(RealMounts, StopStaleRefusesAnUnrelatedPid) {
    auto unrelated = companion::testing::spawnChild("/bin/sleep", {"30"});
    ASSERT_TRUE(unrelated);
    Answer<bool> refused;
    mounts_->stopStale(unrelated->pid(), refused.reply());
    EXPECT_FALSE(std::get<0>(refused.get()));
    EXPECT_TRUE(unrelated->isRunning());
    unrelated->terminate();

    auto entry = mountUp(*mounts_, "stale", "stale");
    ASSERT_TRUE(entry);
    Answer<bool> stopped;
    mounts_->stopStale(entry->process->pid(), stopped.reply());
    EXPECT_TRUE(std::get<0>(stopped.get()));
    EXPECT_TRUE(entry->process->waitUntil(Clock::now() + std::chrono::seconds(10)));
    EXPECT_TRUE(client_->waitForEnded("stale", std::chrono::seconds(5)));
    EXPECT_FALSE(registry_->hasMount("stale"));
}

}  // namespace
}  // namespace companion::remote

namespace companion::remote {
namespace {

// The release's choices without FUSE: a point whose umount is still pending
// is skipped; a point the table does not hold has its process terminated
// without an umount; a client without a process is not waited for.
TEST(Release, PendingSkippedUnmountedTerminated) {
    TempDir root("release_root");
    ASSERT_TRUE(root.made());
    fs::create_directories(root.at("sbin"));
    const std::string log = root.at("umounts.log");
    testing::writeText(root.at("sbin/umount"), "#!/bin/sh\necho \"$@\" >> " + log + "\nsleep 2\n");
    ::chmod(root.at("sbin/umount").c_str(), 0755);
    RemoteServices tools;
    {
        ScopedEnv system("COMPANION_SYSTEM_ROOT", root.path().c_str());
        tools = RemoteServices::system();
    }
    tools.mountTable = [] { return platform::MountTable{{"/", "ext4"}, {"/m/pending", "fuse.rclone"}}; };
    auto mounts = std::make_shared<RemoteMounts>(dispatch::ConcurrentQueue::create("companion.work"), tools,
                                                 MountSettings::system(), std::weak_ptr<SessionRegistry>(),
                                                 std::weak_ptr<ClientNotifications>());
    // A umount that outruns its limit leaves its point pending for 2 s.
    EXPECT_FALSE(mounts->unmountVolume("/m/pending", false, 0.1));
    ASSERT_EQ(pendingUnmounts().count("/m/pending"), 1u);

    auto sleeper = [] {
        platform::SpawnOptions options;
        options.executable = "/bin/sleep";
        options.arguments = {"30"};
        options.stdoutMode = options.stderrMode = platform::SpawnOptions::Stdio::null;
        std::string error;
        return platform::RunningProcess::start(options, &error);
    };
    auto pendingProcess = sleeper();
    auto unmountedProcess = sleeper();
    ASSERT_TRUE(pendingProcess && unmountedProcess);
    PidfdClientProcess gone{platform::UniqueFd()};
    const auto started = Clock::now();
    mounts->releaseClientMounts(&gone, {{pendingProcess, "/m/pending"}, {unmountedProcess, "/m/not-mounted"}});
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(500));
    EXPECT_TRUE(unmountedProcess->waitUntil(Clock::now() + std::chrono::seconds(5)));
    EXPECT_EQ(unmountedProcess->termination(),
              (platform::Termination{platform::TerminationReason::uncaughtSignal, SIGTERM}));
    EXPECT_TRUE(pendingProcess->isRunning());
    EXPECT_EQ(testing::readText(log), "/m/pending\n");  // only the first, timed-out umount ran
    pendingProcess->terminate();
    for (int i = 0; i < 50 && pendingUnmounts().count("/m/pending") != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(pendingUnmounts().count("/m/pending"), 0u);
}

}  // namespace
}  // namespace companion::remote
