// The edge cases of remote storage through the running agent: an S3 server,
// an SFTP server that takes a password, ssh past a login banner, the
// stale-mount stop, a mount that never comes up, an unmount that hangs, the
// release of a client that merely went away, secrets while they are in use,
// and hostile values against the real tools.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/os/locations.h"
#include "remote_agent.h"
#include "support/process_status.h"
#include "support/recording_tool.h"

namespace companion::testing {
namespace {

using namespace e2e_remote;
// The one that fails the test when it cannot write the file.
using remote::testing::writeText;

// Every place of the machine a secret must not be seen while it is in use:
// the command line of every process, and every log file of the agent and
// of its mounts. Answers where each secret was found.
std::vector<std::string> placesHolding(const std::vector<std::string>& secrets,
                                       const std::vector<std::string>& logFolders, const std::string& agentLog,
                                       int* processesScanned) {
    std::vector<std::string> found;
    int scanned = 0;
    for (const auto& entry : fs::directory_iterator("/proc", fs::directory_options::skip_permission_denied)) {
        const std::string name = entry.path().filename();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        const std::string cmdline = readText(entry.path().string() + "/cmdline");
        if (cmdline.empty()) continue;  // a kernel thread, or gone meanwhile
        ++scanned;
        for (const auto& secret : secrets) {
            if (cmdline.find(secret) != std::string::npos) found.push_back("command line of " + name + ": " + cmdline);
        }
    }
    for (const auto& folder : logFolders) {
        std::error_code ignored;
        for (const auto& entry : fs::recursive_directory_iterator(folder, ignored)) {
            if (!entry.is_regular_file()) continue;
            const std::string text = readText(entry.path());
            for (const auto& secret : secrets) {
                if (text.find(secret) != std::string::npos) found.push_back("log " + entry.path().string());
            }
        }
    }
    for (const auto& secret : secrets) {
        if (agentLog.find(secret) != std::string::npos) found.push_back("the agent's log");
    }
    if (processesScanned) *processesScanned = scanned;
    return found;
}

// What /proc says of a process's environment.
platform::Environment environmentOf(pid_t pid) {
    platform::Environment env;
    const std::string text = readText("/proc/" + std::to_string(pid) + "/environ");
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        const std::string entry = text.substr(start, end - start);
        const size_t eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
        start = end + 1;
    }
    return env;
}

// The argument vector of a process.
std::vector<std::string> argumentsOf(pid_t pid) {
    std::vector<std::string> out;
    const std::string text = readText("/proc/" + std::to_string(pid) + "/cmdline");
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The next notification named `selector`, past any other (a sync's lines).
std::optional<service::ClientNotification> nextNamed(service::ServiceClient& client, const std::string& selector,
                                                     Clock::duration within) {
    const auto deadline = Clock::now() + within;
    while (auto n = client.nextNotification(deadline)) {
        if (n->info->selector == selector) return n;
    }
    return std::nullopt;
}

class E2eRemoteEdgeCases : public E2eRemote {
protected:
    std::string logsFolder() const { return World::shared().homeDir() + "/Library/Logs/Tavio"; }

    // The ssh of the system root: the real client, told where the server's
    // host key is and to read no configuration of the machine's user.
    void sshKnowing(const remote::testing::SshServer& server) {
        writeText(dir_.at("known_hosts"), server.knownHostsLine());
        const std::string ssh = dir_.at("root/usr/bin/ssh");
        fs::remove(ssh);
        writeText(ssh, "#!/bin/sh\nexec /usr/bin/ssh -F /dev/null -o UserKnownHostsFile=" + dir_.at("known_hosts") +
                           " -o IdentitiesOnly=yes \"$@\"\n");
        ::chmod(ssh.c_str(), 0755);
    }
};

constexpr const char* kS3Secret = "Zs3-e2e-Secret-9q4Tw";

// An S3 connection against the real S3 server: a sync to a named S3 remote
// (its secret in the companion's file), then a test, stats and a mount of an
// on-the-fly connection whose secret travels in rclone's environment.
TEST_F(E2eRemoteEdgeCases, S3ConnectionTestedStatMountedAndSynced) {
    remote::testing::S3Server s3(dir_.at("s3"));
    fs::create_directories(dir_.at("s3"));
    if (auto reason = s3.start()) GTEST_SKIP() << "S3 server: " << *reason;
    writeText(companionFile(),
              "[box]\ntype = s3\nprovider = Other\nenv_auth = false\naccess_key_id = " + std::string(s3.kAccessKey) +
                  "\nsecret_access_key = " + kS3Secret + "\nendpoint = " + s3.endpoint() + "\n");
    touch(dir_.at("Reports/q1.txt"), "quarter one");
    touch(dir_.at("Reports/sub/q2.txt"), "two");
    startAgent();
    auto client = connect();
    ASSERT_TRUE(client);

    auto synced = client->call<Op::rcloneSyncWithId>(
        {"e2e-s3", dir_.at("Reports"), "box:testbucket/reports", true, false, {}, std::nullopt, false},
        Clock::now() + scaled(60s));
    ASSERT_EQ(synced.status, CallOutcome::Status::replied) << synced.reason;
    EXPECT_EQ(std::get<0>(synced.replies), 0);
    EXPECT_EQ(readText(s3.bucketFolder() + "/reports/q1.txt._S3rver_object"), "quarter one");
    EXPECT_EQ(readText(s3.bucketFolder() + "/reports/sub/q2.txt._S3rver_object"), "two");

    const wire::StringMap connection = {
        {"kind", "s3"},        {"provider", "Other"},         {"accessKey", s3.kAccessKey}, {"endpoint", s3.endpoint()},
        {"secret", kS3Secret}, {"path", "testbucket/reports"}};
    auto tested = client->call<Op::rcloneTestWithConnection>({connection}, Clock::now() + scaled(40s));
    ASSERT_EQ(tested.status, CallOutcome::Status::replied) << tested.reason;
    EXPECT_TRUE(std::get<0>(tested.replies)) << std::get<1>(tested.replies);

    struct Stat {
        const char* path;
        bool found;
        const char* holding;
    };
    for (const Stat& c : std::vector<Stat>{{"testbucket/reports/q1.txt", true, "\"Size\": 11,"},
                                           {"testbucket/reports/sub", true, "\"IsDir\": true"},
                                           {"nobucket/q1.txt", false, ""}}) {
        auto statted = client->call<Op::rcloneStatWithConnection>({connection, c.path}, Clock::now() + scaled(40s));
        ASSERT_EQ(statted.status, CallOutcome::Status::replied) << statted.reason;
        if (c.found) {
            EXPECT_EQ(std::get<0>(statted.replies), 0) << c.path;
            EXPECT_THAT(std::get<1>(statted.replies), ::testing::HasSubstr(c.holding)) << c.path;
        } else {
            EXPECT_GT(std::get<0>(statted.replies), 0) << c.path << ": rclone's own failure, not a refusal";
        }
    }

    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse: the S3 mount is not tried";
    wire::StringMap bucket = connection;
    bucket["path"] = "testbucket";
    const std::string point = montagePrefix() + "s3";
    auto up =
        client->call<Op::rcloneMountWithId>({"e2e-s3", bucket, point, "Bucket", false}, Clock::now() + scaled(60s));
    ASSERT_EQ(up.status, CallOutcome::Status::replied) << up.reason;
    ASSERT_TRUE(std::get<0>(up.replies)) << std::get<1>(up.replies);
    EXPECT_EQ(readText(point + "/reports/q1.txt"), "quarter one");
    writeText(point + "/from-the-mount.txt", "written through the volume");
    EXPECT_TRUE(eventually(
        [&] {
            return readText(s3.bucketFolder() + "/from-the-mount.txt._S3rver_object") == "written through the volume";
        },
        scaled(20s)));

    auto down = client->call<Op::unmountWithPath>({point, false}, Clock::now() + scaled(20s));
    ASSERT_EQ(down.status, CallOutcome::Status::replied) << down.reason;
    EXPECT_TRUE(std::get<0>(down.replies));
    auto ended = nextNamed(*client, "rcloneMountEnded:", scaled(15s));
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->arguments, nlohmann::json::array({"e2e-s3"}));
}

// An SFTP server that takes a password only: the agent obscures it and hands
// rclone the obscured form in RCLONE_SFTP_PASS; test, stat and mount log in
// with it. A wrong password fails with rclone's own message.
TEST_F(E2eRemoteEdgeCases, SftpWithAPassword) {
    const std::string password = "-pw \"a,b:c=d\" e2e";
    touch(dir_.at("served/doc.txt"), "by password");
    remote::testing::PasswordSftpServer server(dir_.path(), dir_.at("served"), "e2e.user@x-1", password);
    if (auto reason = server.start()) GTEST_SKIP() << *reason;
    startAgent();
    auto client = connect();
    ASSERT_TRUE(client);
    wire::StringMap connection = {{"kind", "sftp"},
                                  {"host", "127.0.0.1"},
                                  {"user", "e2e.user@x-1"},
                                  {"port", std::to_string(server.port())},
                                  {"password", password}};
    auto tested = client->call<Op::rcloneTestWithConnection>({connection}, Clock::now() + scaled(40s));
    ASSERT_EQ(tested.status, CallOutcome::Status::replied) << tested.reason;
    EXPECT_TRUE(std::get<0>(tested.replies)) << std::get<1>(tested.replies);
    auto statted = client->call<Op::rcloneStatWithConnection>({connection, "/doc.txt"}, Clock::now() + scaled(40s));
    ASSERT_EQ(statted.status, CallOutcome::Status::replied) << statted.reason;
    EXPECT_EQ(std::get<0>(statted.replies), 0);
    EXPECT_THAT(std::get<1>(statted.replies), ::testing::HasSubstr("\"Size\": 11,"));

    wire::StringMap wrong = connection;
    wrong["password"] = password + "!";
    auto refused = client->call<Op::rcloneTestWithConnection>({wrong}, Clock::now() + scaled(40s));
    ASSERT_EQ(refused.status, CallOutcome::Status::replied) << refused.reason;
    EXPECT_FALSE(std::get<0>(refused.replies));
    EXPECT_THAT(std::get<1>(refused.replies), ::testing::HasSubstr("unable to authenticate"));

    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse: the mount is not tried";
    const std::string point = montagePrefix() + "pw";
    auto up =
        client->call<Op::rcloneMountWithId>({"e2e-pw", connection, point, "PW", false}, Clock::now() + scaled(60s));
    ASSERT_EQ(up.status, CallOutcome::Status::replied) << up.reason;
    ASSERT_TRUE(std::get<0>(up.replies)) << std::get<1>(up.replies);
    EXPECT_EQ(readText(point + "/doc.txt"), "by password");

    // The mount's rclone got the obscured form, not the password, and that
    // form is the password's.
    const auto servers = processesWith(point);
    ASSERT_FALSE(servers.empty());
    const auto env = environmentOf(servers.front());
    ASSERT_TRUE(env.count("RCLONE_SFTP_PASS"));
    const std::string obscured = env.at("RCLONE_SFTP_PASS");
    EXPECT_EQ(obscured.find(password), std::string::npos);
    // The obscured form is base64url of a random start: one in 64 begins
    // with '-', which rclone would take for a flag without the "--".
    auto revealed = runCommand("/usr/bin/rclone", {"reveal", "--", obscured}, std::nullopt,
                               platform::Environment{{"RCLONE_CONFIG", "/dev/null"}}, 20);
    EXPECT_EQ(revealed.output, password + "\n") << revealed.errorOutput;

    auto down = client->call<Op::unmountWithPath>({point, false}, Clock::now() + scaled(20s));
    ASSERT_EQ(down.status, CallOutcome::Status::replied) << down.reason;
    EXPECT_TRUE(std::get<0>(down.replies));
}

// The server's login script prints a line before the command runs; the
// agent answers the login folder after it, and nothing for a key the server
// does not know.
TEST_F(E2eRemoteEdgeCases, SshHomePastABannerLine) {
    remote::testing::SshServer server(dir_.at("sshd"));
    fs::create_directories(dir_.at("sshd"));
    server.setExtraConfig("ForceCommand echo 'Welcome to the e2e server'; echo; eval \"$SSH_ORIGINAL_COMMAND\"\n");
    if (auto reason = server.start()) GTEST_SKIP() << "sshd: " << *reason;
    sshKnowing(server);
    remote::testing::SshServer stranger(dir_.at("stranger"));
    fs::create_directories(dir_.at("stranger"));
    if (auto reason = stranger.start()) GTEST_SKIP() << "sshd: " << *reason;
    startAgent();
    auto client = connect();
    ASSERT_TRUE(client);

    auto home = client->call<Op::sshHomeWithHost>({"127.0.0.1", "root", server.port(), server.clientKey()},
                                                  Clock::now() + scaled(30s));
    ASSERT_EQ(home.status, CallOutcome::Status::replied) << home.reason;
    EXPECT_EQ(std::get<0>(home.replies), platform::homeDirectoryForUser("root").value_or("?"));

    auto unknownKey = client->call<Op::sshHomeWithHost>({"127.0.0.1", "root", server.port(), stranger.clientKey()},
                                                        Clock::now() + scaled(30s));
    ASSERT_EQ(unknownKey.status, CallOutcome::Status::replied) << unknownKey.reason;
    EXPECT_EQ(std::get<0>(unknownKey.replies), std::nullopt);
}

// stopStaleRcloneMountWithPid: only a pid the stale listing shows is
// signalled. An unrelated process, one whose command line merely holds the
// word nfsmount outside any montage folder, and the pids that mean groups
// or everyone to kill(2) are all refused, and each process lives on.
TEST_F(E2eRemoteEdgeCases, StopStaleRefusesPidsItDidNotList) {
    startAgent();
    auto client = connect();
    ASSERT_TRUE(client);
    auto spawn = [&](std::vector<std::string> arguments) {
        platform::SpawnOptions options;
        options.executable = "/bin/sh";
        options.arguments = std::move(arguments);
        options.stdoutMode = options.stderrMode = platform::SpawnOptions::Stdio::null;
        std::string error;
        auto process = platform::Process::spawn(options, &error);
        EXPECT_TRUE(process) << error;
        return std::move(*process);
    };
    auto unrelated = spawn({"-c", "sleep 60; :"});
    auto lookalike = spawn({"-c", "sleep 60; :", "rclone", "nfsmount", "disk:", dir_.at("not-a-montage"), "--x"});
    const pid_t group = ::getpgrp();
    struct Case {
        const char* what;
        std::int32_t pid;
    };
    for (const Case& c : std::vector<Case>{{"unrelated", unrelated.pid()},
                                           {"nfsmount outside the montage folders", lookalike.pid()},
                                           {"the agent itself", agent_->pid()},
                                           {"0 (the caller's group)", 0},
                                           {"-1 (every process)", -1},
                                           {"a group", -group}}) {
        auto answer = client->call<Op::stopStaleRcloneMountWithPid>({c.pid}, Clock::now() + scaled(20s));
        ASSERT_EQ(answer.status, CallOutcome::Status::replied) << c.what << ": " << answer.reason;
        EXPECT_FALSE(std::get<0>(answer.replies)) << c.what;
    }
    EXPECT_TRUE(unrelated.isRunning());
    EXPECT_TRUE(lookalike.isRunning());
    EXPECT_TRUE(agent_->isRunning());
    auto stale = client->call<Op::staleRcloneMountsWithReply>({}, Clock::now() + scaled(20s));
    ASSERT_EQ(stale.status, CallOutcome::Status::replied);
    EXPECT_EQ(std::get<0>(stale.replies).find(std::to_string(lookalike.pid()) + "\t"), std::string::npos);
    unrelated.terminate();
    lookalike.terminate();
}

// A mount through the agent is in the machine's stale listing with its
// launcher's pid, address and point; stopping that pid ends the mount, and
// its client hears rcloneMountEnded:.
TEST_F(E2eRemoteEdgeCases, StaleListingShowsAMountAndStopsIt) {
    requireFuse();
    fs::create_directories(dir_.at("local"));
    writeText(companionFile(), "[disk]\ntype = local\n");
    startAgent();
    auto client = connect();
    ASSERT_TRUE(client);
    const std::string point = montagePrefix() + "stale point";
    auto up = client->call<Op::rcloneMountWithId>(
        {"e2e-stale", {{"kind", "remote"}, {"remote", "disk"}, {"path", dir_.at("local")}}, point, "Stale", false},
        Clock::now() + scaled(60s));
    ASSERT_EQ(up.status, CallOutcome::Status::replied) << up.reason;
    ASSERT_TRUE(std::get<0>(up.replies)) << std::get<1>(up.replies);
    pid_t launcher = -1;
    for (pid_t pid : processesWith(point)) {
        auto arguments = argumentsOf(pid);
        if (arguments.size() > 1 && arguments[1] == "nfsmount") launcher = pid;
    }
    ASSERT_GT(launcher, 0);

    auto stale = client->call<Op::staleRcloneMountsWithReply>({}, Clock::now() + scaled(20s));
    ASSERT_EQ(stale.status, CallOutcome::Status::replied) << stale.reason;
    EXPECT_THAT(remote::testing::linesOf(std::get<0>(stale.replies)),
                ::testing::Contains(std::to_string(launcher) + "\tdisk:" + dir_.at("local") + "\t" + point));
    auto stopped = client->call<Op::stopStaleRcloneMountWithPid>({launcher}, Clock::now() + scaled(20s));
    ASSERT_EQ(stopped.status, CallOutcome::Status::replied) << stopped.reason;
    EXPECT_TRUE(std::get<0>(stopped.replies));
    auto ended = nextNamed(*client, "rcloneMountEnded:", scaled(15s));
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->arguments, nlohmann::json::array({"e2e-stale"}));
    EXPECT_TRUE(eventually([&] { return !mounted(point) && processesWith(point).empty(); }, scaled(10s)));
}

// A mount whose server is not there ends before its volume appears: the
// reply is false with rclone's last log line, the volume is not mounted and
// no rclone is left.
TEST_F(E2eRemoteEdgeCases, MountThatNeverComesUpAnswersItsLogLine) {
    requireFuse();
    startAgent();
    auto client = connect();
    ASSERT_TRUE(client);
    const std::string point = montagePrefix() + "down";
    const wire::StringMap nowhere = {{"kind", "sftp"},
                                     {"host", "127.0.0.1"},
                                     {"user", "u"},
                                     {"port", std::to_string(remote::testing::freeLoopbackPort())},
                                     {"password", "pw"}};
    auto up =
        client->call<Op::rcloneMountWithId>({"e2e-down", nowhere, point, "Down", true}, Clock::now() + scaled(60s));
    ASSERT_EQ(up.status, CallOutcome::Status::replied) << up.reason;
    EXPECT_FALSE(std::get<0>(up.replies));
    EXPECT_THAT(std::get<1>(up.replies), ::testing::HasSubstr("connection refused"));
    const auto log = remote::testing::linesOf(readText(logsFolder() + "/rclone-e2e-down.log"));
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(std::get<1>(up.replies), log.back());
    EXPECT_FALSE(mounted(point));
    EXPECT_TRUE(eventually([&] { return processesWith(point).empty(); }, scaled(10s)));
}

// companionctl --watch of a sync: rclone's JSON progress lines as
// syncOutput:line: notifications of that run while it runs, then its answer,
// after which companionctl ends.
TEST_F(E2eRemoteEdgeCases, SyncProgressReachesCompanionctlWatch) {
    writeText(companionFile(), "[loc]\ntype = local\n");
    touch(dir_.at("docs/a.txt"), "a");
    touch(dir_.at("docs/b.txt"), "b");
    startAgent();
    auto ctl = spawnCtl(
        {"--watch", "rcloneSyncWithId:source:destination:mirror:checksum:excludes:trashRoot:dryRun:reply:", "e2e-watch",
         dir_.at("docs"), "loc:" + dir_.at("out"), "false", "false", "[]", "null", "false"},
        platform::SpawnOptions::Stdio::inherit);
    ASSERT_TRUE(ctl);
    LineReader out(ctl->fd(platform::Stream::output));
    int stats = 0;
    int lines = 0;
    std::optional<std::string> answer;
    while (auto printed = out.next(scaled(60s))) {
        ASSERT_FALSE(answer) << "a line after the answer: " << *printed;
        if (printed->front() == '[') {
            answer = *printed;
            continue;
        }
        const auto record = nlohmann::json::parse(*printed, nullptr, false);
        ASSERT_TRUE(record.is_object()) << *printed;
        EXPECT_EQ(record["notification"], "syncOutput:line:");
        EXPECT_EQ(record["arguments"][0], "e2e-watch");
        const auto line = nlohmann::json::parse(record["arguments"][1].get<std::string>(), nullptr, false);
        EXPECT_TRUE(line.is_object()) << "not one of rclone's JSON log lines: " << *printed;
        if (line.is_object() && line.contains("stats")) ++stats;
        ++lines;
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "[0]");
    EXPECT_GT(lines, 0);
    EXPECT_GT(stats, 0) << "no progress line";
    EXPECT_EQ(readText(dir_.at("out/b.txt")), "b");
    const auto end = ctl->waitUntil(Clock::now() + scaled(10s));
    ASSERT_TRUE(end) << "companionctl did not end after the answer";
    EXPECT_EQ(end->status, 0);
}

// An umount that hangs (a stand-in at the system root that answers after
// far longer than the limit): the agent answers false after 8 s, and the
// point stays pending while the umount runs, so that the release of the
// killed client that mounted it neither unmounts it again nor stops rclone.
TEST_F(E2eRemoteEdgeCases, HangingUnmountAnswersFalseAndStaysPending) {
    requireFuse();
    fs::create_directories(dir_.at("local"));
    writeText(companionFile(), "[disk]\ntype = local\n");
    const double hang = 12 + 8 * (kSlowdown - 1);
    fs::remove(dir_.at("root/sbin/umount"));
    RecordingTool umount(dir_.at("root"), "/sbin/umount");
    umount.answer({.output = "", .errorOutput = "", .status = 0, .delaySeconds = hang});
    startAgent();
    const std::string point = montagePrefix() + "hang";
    auto ctl = followedDiskMount("e2e-hang", point, "Hang", scaled(60s));
    ASSERT_TRUE(ctl);
    const auto servers = processesWith(point);
    ASSERT_FALSE(servers.empty());

    auto client = connect();
    ASSERT_TRUE(client);
    const auto asked = Clock::now();
    auto down = client->call<Op::unmountWithPath>({point, false}, Clock::now() + scaled(30s));
    const auto took = Clock::now() - asked;
    ASSERT_EQ(down.status, CallOutcome::Status::replied) << down.reason;
    EXPECT_FALSE(std::get<0>(down.replies));
    EXPECT_GE(took, 7900ms);
    EXPECT_LT(took, scaled(11s));
    ASSERT_EQ(umount.argumentLists(), (std::vector<std::vector<std::string>>{{point}}));

    // The mounting client dies: the release finds the point pending.
    ::kill(ctl->pid(), SIGKILL);
    ctl->waitUntilExit();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(umount.argumentLists().size(), 1u) << "the release unmounted a pending point again";
    EXPECT_TRUE(mounted(point));
    EXPECT_EQ(processesWith(point), servers) << "the release stopped the rclone of a pending point";
    EXPECT_TRUE(agent_->isRunning());
}

// A client that closes its connection but keeps running keeps its mounts for
// 30 s (it may be reconnecting), then they are unmounted and rclone ends.
TEST_F(E2eRemoteEdgeCases, DisconnectedClientReleasesItsMountsAfterThirtySeconds) {
    requireFuse();
    fs::create_directories(dir_.at("local"));
    writeText(companionFile(), "[disk]\ntype = local\n");
    startAgent();
    const std::string point = montagePrefix() + "left";
    {
        auto client = connect();
        ASSERT_TRUE(client);
        auto up = client->call<Op::rcloneMountWithId>(
            {"e2e-left", {{"kind", "remote"}, {"remote", "disk"}, {"path", dir_.at("local")}}, point, "Left", false},
            Clock::now() + scaled(60s));
        ASSERT_EQ(up.status, CallOutcome::Status::replied) << up.reason;
        ASSERT_TRUE(std::get<0>(up.replies)) << std::get<1>(up.replies);
    }
    const auto left = Clock::now();
    ASSERT_FALSE(processesWith(point).empty());
    // This process is the client, and it runs on: the mount stays.
    std::this_thread::sleep_for(25s);
    EXPECT_TRUE(mounted(point)) << "released before the 30 s";
    ASSERT_TRUE(eventually([&] { return !mounted(point); }, scaled(25s))) << "not released";
    const auto released = Clock::now() - left;
    EXPECT_GE(released, 29500ms);
    EXPECT_TRUE(eventually([&] { return processesWith(point).empty(); }, scaled(10s)));
}

// While a password SFTP mount, an S3 mount with a secret and two syncs (one
// to each server) run at once, no process's command line holds a secret or
// the obscured password, and neither does any log file.
TEST_F(E2eRemoteEdgeCases, SecretsAppearOnNoCommandLineAndInNoLog) {
    requireFuse();
    const std::string password = "Pw-e2e-Ks8v \"x\",y:z=";
    const std::string s3Secret = "S3-e2e-Hh3k2-secret";
    touch(dir_.at("served/in.txt"), "x");
    remote::testing::PasswordSftpServer sftpServer(dir_.path(), dir_.at("served"), "u", password);
    if (auto reason = sftpServer.start()) GTEST_SKIP() << *reason;
    remote::testing::S3Server s3(dir_.at("s3"));
    fs::create_directories(dir_.at("s3"));
    if (auto reason = s3.start()) GTEST_SKIP() << "S3 server: " << *reason;
    auto obscuredRun = runCommand("/usr/bin/rclone", {"obscure", "-"}, password,
                                  platform::Environment{{"RCLONE_CONFIG", "/dev/null"}}, 20);
    ASSERT_EQ(obscuredRun.status, 0);
    std::string storedPass = obscuredRun.output.substr(0, obscuredRun.output.find('\n'));
    // Named remotes for the syncs keep their secrets in the companion's file.
    writeText(companionFile(),
              "[box]\ntype = s3\nprovider = Other\nenv_auth = false\naccess_key_id = S3RVER\n"
              "secret_access_key = " +
                  s3Secret + "\nendpoint = " + s3.endpoint() +
                  "\n\n[far]\ntype = sftp\nhost = 127.0.0.1\nuser = u\nport = " + std::to_string(sftpServer.port()) +
                  "\npass = " + storedPass + "\nkey_use_agent = true\n");
    touch(dir_.at("big/blob"), std::string(3u << 20, 'b'));
    startAgent({{"RCLONE_BWLIMIT", "512k"}});
    auto client = connect();
    ASSERT_TRUE(client);

    const std::string sftpPoint = montagePrefix() + "secret-sftp";
    const std::string s3Point = montagePrefix() + "secret-s3";
    auto sftpUp = client->call<Op::rcloneMountWithId>({"e2e-sec1",
                                                       {{"kind", "sftp"},
                                                        {"host", "127.0.0.1"},
                                                        {"user", "u"},
                                                        {"port", std::to_string(sftpServer.port())},
                                                        {"password", password}},
                                                       sftpPoint,
                                                       "Secret",
                                                       false},
                                                      Clock::now() + scaled(60s));
    ASSERT_EQ(sftpUp.status, CallOutcome::Status::replied) << sftpUp.reason;
    ASSERT_TRUE(std::get<0>(sftpUp.replies)) << std::get<1>(sftpUp.replies);
    auto s3Up = client->call<Op::rcloneMountWithId>({"e2e-sec2",
                                                     {{"kind", "s3"},
                                                      {"provider", "Other"},
                                                      {"accessKey", "S3RVER"},
                                                      {"endpoint", s3.endpoint()},
                                                      {"secret", s3Secret},
                                                      {"path", "testbucket"}},
                                                     s3Point,
                                                     "Secret",
                                                     false},
                                                    Clock::now() + scaled(60s));
    ASSERT_EQ(s3Up.status, CallOutcome::Status::replied) << s3Up.reason;
    ASSERT_TRUE(std::get<0>(s3Up.replies)) << std::get<1>(s3Up.replies);
    const std::string obscured = environmentOf(processesWith(sftpPoint).at(0)).at("RCLONE_SFTP_PASS");

    std::string error;
    auto syncs = xpc::ClientConnection::connectToPath(socket(), &error);
    ASSERT_TRUE(syncs) << error;
    ASSERT_TRUE(syncs->send(service::encodeCall<Op::rcloneSyncWithId>(
        1, {"e2e-sec-s3", dir_.at("big"), "box:testbucket/big", false, false, {}, std::nullopt, false})));
    ASSERT_TRUE(syncs->send(service::encodeCall<Op::rcloneSyncWithId>(
        2, {"e2e-sec-sftp", dir_.at("big"), "far:big", false, false, {}, std::nullopt, false})));
    ASSERT_TRUE(
        eventually([&] { return processesWith("box:testbucket/big").size() + processesWith("far:big").size() >= 2; },
                   scaled(30s)));

    // Look several times while everything runs.
    const std::vector<std::string> secrets = {password, obscured, storedPass, s3Secret};
    for (int look = 0; look < 5; ++look) {
        int scanned = 0;
        EXPECT_THAT(placesHolding(secrets, {World::shared().homeDir() + "/Library/Logs"}, agent_->log(), &scanned),
                    ::testing::IsEmpty());
        EXPECT_GT(scanned, 5);
        ASSERT_FALSE(processesWith("box:testbucket/big").empty()) << "the S3 sync ended before the look";
        ASSERT_FALSE(processesWith("far:big").empty()) << "the SFTP sync ended before the look";
        std::this_thread::sleep_for(300ms);
    }
    // The same look finds them where they are kept: the companion's file.
    EXPECT_THAT(placesHolding({storedPass, s3Secret}, {dir_.at("companion")}, "", nullptr),
                ::testing::ElementsAre(::testing::HasSubstr("rclone.conf"), ::testing::HasSubstr("rclone.conf")));
    // The syncs were really running with their secrets.
    ASSERT_TRUE(eventually([&] { return fs::exists(dir_.at("served/big/blob")); }, scaled(30s)));
    auto cancel = client->call<Op::cancelSyncWithId>({"e2e-sec-s3"}, Clock::now() + 5s);
    client->call<Op::cancelSyncWithId>({"e2e-sec-sftp"}, Clock::now() + 5s);
    EXPECT_EQ(cancel.status, CallOutcome::Status::sent);
    for (const auto& point : {sftpPoint, s3Point}) {
        auto down = client->call<Op::unmountWithPath>({point, false}, Clock::now() + scaled(20s));
        EXPECT_TRUE(down.status == CallOutcome::Status::replied && std::get<0>(down.replies)) << point;
    }
}

// Characters of rclone's connection strings and option syntax, in every
// value below: a leading dash, a double quote, a comma, a colon, an equals
// sign and spaces.
const std::string kHostile = " \"q\",:= x";

// A mirror whose source, destination, trash root and excludes all look like
// options or hold those characters: rclone copies into exactly the named
// folders, and each exclude keeps exactly the file of its name out, which
// it would not do as an option (as "--dry-run" it would copy nothing).
TEST_F(E2eRemoteEdgeCases, SyncValuesReachRcloneAsValues) {
    writeText(companionFile(), "[loc]\ntype = local\n");
    const std::string source = dir_.at("-src" + kHostile);
    const std::string target = dir_.at("-dst" + kHostile);
    const std::string trash = dir_.at("-trash" + kHostile);
    struct Excluded {
        std::string file;
        std::string pattern;
        const char* asAnOption;
    };
    const std::vector<Excluded> excluded = {
        {"--dry-run", "--dry-run", "nothing would be copied"},
        {"--max-size=0", "--max-size=0", "no file with content would be copied"},
        {"-v", "-v", "rclone would log every copy"},
        {"--exclude=keep.txt", "--exclude=keep.txt", "keep.txt would be left out too"},
        {"-a,b:c=d \"e\" f", "-a,b:c=d \"e\" f", ""},
        // 64 KiB: only its tail names the file.
        {"long-excluded.txt", "{" + std::string(64u << 10, 'z') + ",long-excluded.txt}", "it was cut"},
    };
    touch(source + "/keep.txt", "kept");
    std::vector<std::string> patterns;
    for (const auto& e : excluded) {
        touch(source + "/" + e.file, "excluded");
        patterns.push_back(e.pattern);
    }
    touch(target + "/old.txt", "old");
    startAgent();
    auto client = connect();
    ASSERT_TRUE(client);
    auto status = client->call<Op::rcloneSyncWithId>(
        {"e2e-values", source, "loc:" + target, true, false, patterns, "loc:" + trash, false},
        Clock::now() + scaled(60s));
    ASSERT_EQ(status.status, CallOutcome::Status::replied) << status.reason;
    EXPECT_EQ(std::get<0>(status.replies), 0);
    EXPECT_EQ(readText(target + "/keep.txt"), "kept");
    for (const auto& e : excluded) {
        EXPECT_FALSE(fs::exists(target + "/" + e.file)) << e.file << " was copied: " << e.asAnOption;
    }
    EXPECT_FALSE(fs::exists(target + "/old.txt"));
    std::vector<fs::path> stamps;
    std::error_code ignored;
    for (const auto& e :
         fs::directory_iterator(trash + "/.velk-corbeille/" + fs::path(source).filename().string(), ignored)) {
        stamps.push_back(e.path());
    }
    ASSERT_EQ(stamps.size(), 1u) << "no trash under the hostile trash root";
    EXPECT_EQ(readText(stamps[0].string() + "/old.txt"), "old");
    while (auto n = client->nextNotification(Clock::now() + 200ms)) {
        const std::string line = n->arguments[1].get<std::string>();
        EXPECT_EQ(line.find("Copied (new)"), std::string::npos) << "-v reached rclone as an option: " << line;
    }
}

// Hostile values where a remote name must stand are refused before rclone
// runs; a value that passes the checks reaches rclone whole, which then
// fails on it itself.
TEST_F(E2eRemoteEdgeCases, SyncValuesThatNameNoRemoteAreRefused) {
    writeText(companionFile(), "[loc]\ntype = local\n");
    touch(dir_.at("src/file"));
    startAgent();
    auto client = connect();
    ASSERT_TRUE(client);
    const std::string dst = "loc:" + dir_.at("dst");
    struct Case {
        const char* what;
        std::string source, destination;
        std::optional<std::string> trashRoot;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"destination without a colon", dir_.at("src"), "--dry-run", std::nullopt, true},
        {"destination naming an option", dir_.at("src"), "--config=/dev/null:" + dir_.at("dst"), std::nullopt, true},
        {"destination on an on-the-fly backend", dir_.at("src"), ":local:" + dir_.at("dst"), std::nullopt, true},
        {"destination remote with a leading dash", dir_.at("src"), "-loc:" + dir_.at("dst"), std::nullopt, true},
        {"trash root without a colon", dir_.at("src"), dst, "--dry-run", true},
        {"trash root naming an option", dir_.at("src"), dst, "--backup-dir=loc:" + dir_.at("t"), true},
        {"relative source", "-src", dst, std::nullopt, true},
        {"source of 64 KiB", "/" + std::string(64u << 10, 's'), dst, std::nullopt, true},
        {"destination path of 64 KiB", dir_.at("src"), dst + "/" + std::string(64u << 10, 'd'), std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto out = client->call<Op::rcloneSyncWithId>(
            {"r", c.source, c.destination, false, false, {}, c.trashRoot, false}, Clock::now() + scaled(60s));
        ASSERT_EQ(out.status, CallOutcome::Status::replied) << c.what << ": " << out.reason;
        if (c.refused) {
            EXPECT_EQ(std::get<0>(out.replies), -1) << c.what;
        } else {
            EXPECT_GT(std::get<0>(out.replies), 0) << c.what << ": rclone's own failure";
        }
    }
    EXPECT_FALSE(fs::exists(dir_.at("t")));
    EXPECT_FALSE(fs::exists(dir_.at("dst/file")));
}

// A mount of a folder with a hostile name, at a mount point with one, named
// "--read-only": the volume shows the folder and takes writes, and the
// launcher's command line holds each value as one argument. A volume name
// of 64 KiB reaches it whole too.
TEST_F(E2eRemoteEdgeCases, MountValuesReachRcloneAsValues) {
    requireFuse();
    writeText(companionFile(), "[disk]\ntype = local\n");
    const std::string folder = dir_.at("-p" + kHostile);
    touch(folder + "/inside.txt", "inside");
    startAgent();
    auto client = connect();
    ASSERT_TRUE(client);
    struct Case {
        std::string id, point, volumeName;
    };
    for (const Case& c : std::vector<Case>{{"e2e-v1", montagePrefix() + "-m" + kHostile, "--read-only"},
                                           {"e2e-v2", montagePrefix() + "long", std::string(64u << 10, 'v')}}) {
        auto up = client->call<Op::rcloneMountWithId>(
            {c.id, {{"kind", "remote"}, {"remote", "disk"}, {"path", folder}}, c.point, c.volumeName, false},
            Clock::now() + scaled(60s));
        ASSERT_EQ(up.status, CallOutcome::Status::replied) << up.reason;
        ASSERT_TRUE(std::get<0>(up.replies)) << c.id << ": " << std::get<1>(up.replies);
        EXPECT_EQ(readText(c.point + "/inside.txt"), "inside");
        const std::string written = c.point + "/by-" + c.id + ".txt";
        writeText(written, "written");
        EXPECT_TRUE(eventually([&] { return readText(folder + "/by-" + c.id + ".txt") == "written"; }, scaled(15s)))
            << c.id << ": the volume took no write";
        std::vector<std::string> launcher;
        for (pid_t pid : processesWith(c.point)) {
            auto arguments = argumentsOf(pid);
            if (arguments.size() > 1 && arguments[1] == "nfsmount") launcher = arguments;
        }
        ASSERT_GE(launcher.size(), 6u) << c.id;
        EXPECT_EQ(launcher[2], "disk:" + folder);
        EXPECT_EQ(launcher[3], c.point);
        EXPECT_EQ(launcher[4], "--volname");
        EXPECT_EQ(launcher[5], c.volumeName);
        auto down = client->call<Op::unmountWithPath>({c.point, false}, Clock::now() + scaled(20s));
        ASSERT_EQ(down.status, CallOutcome::Status::replied) << down.reason;
        EXPECT_TRUE(std::get<0>(down.replies)) << c.id;
    }
}

// Hosts, users, ports and key files that would be options of ssh or break
// rclone's connection string are refused before anything runs (a
// ProxyCommand would leave its mark); those that pass reach rclone or ssh
// whole: a 64 KiB host fails in rclone itself, and an access key that
// begins with a dash and holds "=" signs the S3 request as exactly itself.
TEST_F(E2eRemoteEdgeCases, ConnectionValuesAreRefusedOrReachTheToolWhole) {
    remote::testing::RecordingHttpServer http;
    ASSERT_GT(http.port(), 0);
    startAgent();
    auto client = connect();
    ASSERT_TRUE(client);
    const std::string mark = dir_.at("proxy-command-ran");
    const std::string proxy = "-oProxyCommand=touch " + mark;
    const std::string key = dir_.at("key");
    touch(key);
    auto sftp = [&](std::string field, std::string value) {
        wire::StringMap c = {{"kind", "sftp"}, {"host", "127.0.0.1"}, {"user", "u"}, {"port", "1"}, {"keyFile", key}};
        c[field] = std::move(value);
        return c;
    };
    auto s3 = [&](std::string field, std::string value) {
        wire::StringMap c = {{"kind", "s3"}, {"provider", "Other"}, {"accessKey", "AK"}, {"path", "b"}};
        c[field] = std::move(value);
        return c;
    };
    struct Case {
        const char* what;
        wire::StringMap connection;
    };
    const std::vector<Case> refused = {
        {"host as an ssh option", sftp("host", proxy)},
        {"host with an option after a space", sftp("host", "127.0.0.1 " + proxy)},
        {"host with a quote", sftp("host", "a\"b")},
        {"host with a comma", sftp("host", "a,port=2")},
        {"host with an equals sign", sftp("host", "a=b")},
        {"user as an ssh option", sftp("user", proxy)},
        {"user with a space", sftp("user", "u x")},
        {"user with a comma", sftp("user", "u,host=x")},
        {"user with a colon", sftp("user", "u:x")},
        {"user with a quote", sftp("user", "u\"x")},
        {"port with a parameter", sftp("port", "22,host=x")},
        {"negative port", sftp("port", "-22")},
        {"relative key file", sftp("keyFile", proxy)},
        {"provider as an option", s3("provider", "-x")},
        {"access key with a comma", s3("accessKey", "AK,endpoint=x")},
        {"region with a parameter", s3("region", "r,endpoint=x")},
    };
    for (const auto& c : refused) {
        auto out = client->call<Op::rcloneTestWithConnection>({c.connection}, Clock::now() + scaled(30s));
        ASSERT_EQ(out.status, CallOutcome::Status::replied) << c.what;
        EXPECT_EQ(out.replies, std::make_tuple(false, std::string("invalid"))) << c.what;
    }
    struct Ssh {
        const char* what;
        std::string host, user, keyFile;
    };
    for (const Ssh& c : std::vector<Ssh>{{"host", proxy, "", ""},
                                         {"host and option", "127.0.0.1 " + proxy, "", ""},
                                         {"user", "127.0.0.1", proxy, ""},
                                         {"key file", "127.0.0.1", "", proxy}}) {
        auto out = client->call<Op::sshHomeWithHost>({c.host, c.user, 22, c.keyFile}, Clock::now() + scaled(30s));
        ASSERT_EQ(out.status, CallOutcome::Status::replied) << c.what;
        EXPECT_EQ(std::get<0>(out.replies), std::nullopt) << c.what;
    }

    auto longHost = client->call<Op::rcloneTestWithConnection>({sftp("host", std::string(64u << 10, 'h'))},
                                                               Clock::now() + scaled(40s));
    ASSERT_EQ(longHost.status, CallOutcome::Status::replied);
    EXPECT_FALSE(std::get<0>(longHost.replies));
    EXPECT_NE(std::get<1>(longHost.replies), "invalid") << "a host the patterns allow reaches rclone";

    wire::StringMap dashed = s3("accessKey", "-AK/+=x");
    dashed["endpoint"] = "http://127.0.0.1:" + std::to_string(http.port());
    dashed["region"] = "r.g-1";
    dashed["secret"] = "--secret,x:y=\"z\"";
    auto signedOut = client->call<Op::rcloneTestWithConnection>({dashed}, Clock::now() + scaled(40s));
    ASSERT_EQ(signedOut.status, CallOutcome::Status::replied);
    EXPECT_FALSE(std::get<0>(signedOut.replies)) << "the listener answers 403";
    auto head = http.firstRequestHead();
    ASSERT_TRUE(head) << "rclone sent nothing to the endpoint";
    EXPECT_THAT(*head, ::testing::HasSubstr("Credential=-AK/+=x/"));
    EXPECT_THAT(*head, ::testing::HasSubstr("/r.g-1/s3/aws4_request"));
    EXPECT_FALSE(fs::exists(mark)) << "an ssh option ran";
}

// Extra parameters of an authorization reach "config create" as
// key=value arguments that rclone writes into the companion's file
// exactly; keys that are not option names are refused. rclone's authorize
// step needs a browser, so the system root's rclone answers that one
// command with a token and hands every other to the real rclone.
TEST_F(E2eRemoteEdgeCases, AuthorizeExtraParametersReachRcloneAsValues) {
    const std::string rclone = dir_.at("root/usr/bin/rclone");
    fs::remove(rclone);
    writeText(rclone,
              "#!/bin/sh\n"
              "if [ \"$1\" = authorize ]; then\n"
              "  echo 'Paste the following into your remote machine --->'\n"
              "  echo '{\"access_token\":\"e2e\",\"token_type\":\"Bearer\",\"expiry\":\"2099-01-01T00:00:00Z\"}'\n"
              "  echo '<---End paste'\n"
              "  exit 0\n"
              "fi\n"
              "exec /usr/bin/rclone \"$@\"\n");
    ::chmod(rclone.c_str(), 0755);
    startAgent();
    auto client = connect();
    ASSERT_TRUE(client);
    const wire::StringMap extra = {
        {"client_id", "-x" + kHostile}, {"team_drive", "--dry-run"}, {"root_folder_id", std::string(64u << 10, 'r')}};
    auto made = client->call<Op::rcloneAuthorizeWithType>({"drive", "e2e drive", extra}, Clock::now() + scaled(60s));
    ASSERT_EQ(made.status, CallOutcome::Status::replied) << made.reason;
    EXPECT_EQ(std::get<0>(made.replies), std::nullopt) << *std::get<0>(made.replies);
    const std::string text = readText(companionFile());
    EXPECT_THAT(text, ::testing::HasSubstr("[e2e drive]\n"));
    for (const auto& [key, value] : extra) {
        EXPECT_THAT(text, ::testing::HasSubstr("\n" + key + " = " + value + "\n")) << key;
    }
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"client-id", "x"}, {"-x", "y"}, {"client_id=x client_secret", "y"}, {"scope", "a\nb"}}) {
        auto refused =
            client->call<Op::rcloneAuthorizeWithType>({"drive", "refused", {{key, value}}}, Clock::now() + scaled(30s));
        ASSERT_EQ(refused.status, CallOutcome::Status::replied);
        EXPECT_EQ(std::get<0>(refused.replies), std::optional<std::string>("invalid")) << key;
    }
    EXPECT_EQ(readText(companionFile()).find("[refused]"), std::string::npos);
}

}  // namespace
}  // namespace companion::testing
