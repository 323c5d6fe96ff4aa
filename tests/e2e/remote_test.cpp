// Remote storage and sync runs through the running agent: its bundled rclone
// launcher against real peers (the sshd of tests/remote/peers.h, rclone's
// local backend, FUSE), clients in this process and clients killed as
// separate processes. The unit suites in tests/remote and tests/sync cover
// the rules case by case; this suite shows the wiring.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/os/mount_table.h"
#include "platform/os/child_process.h"
#include "platform/ipc/xpc.h"
#include "policy/path_policy.h"
#include "process/runner.h"
#include "remote_world.h"
#include "peers.h"
#include "service/client.h"
#include "service/protocol.h"
#include "service/wire.h"
#include "support/scoped.h"
#include "support/world.h"
#include "remote_agent.h"

namespace companion::testing {
namespace {

using namespace e2e_remote;
// The one that fails the test when it cannot write the file.
using remote::testing::writeText;

// The launcher lies in the agent's signed bundle, so the agent finds its tool;
// remotes come from both files, the companion's winning a clash.
TEST_F(E2eRemote, InstalledAndRemotesFromBothFiles) {
    writeText(companionFile(), "[shared]\ntype = local\n\n[mine]\ntype = local\n");
    writeText(userFile(), "[shared]\ntype = sftp\nhost = example.invalid\n\n[theirs]\ntype = local\n");
    startAgent();
    auto client = connect();
    ASSERT_TRUE(client);
    auto installed = client->call<Op::rcloneInstalledWithReply>({}, Clock::now() + 10s);
    ASSERT_EQ(installed.status, CallOutcome::Status::replied) << installed.reason;
    EXPECT_TRUE(std::get<0>(installed.replies));

    auto remotes = client->call<Op::rcloneRemotesWithReply>({}, Clock::now() + 30s);
    ASSERT_EQ(remotes.status, CallOutcome::Status::replied) << remotes.reason;
    std::vector<std::string> lines = remote::testing::linesOf(std::get<0>(remotes.replies));
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"mine\tlocal", "shared\tlocal", "theirs\tlocal"}));
}

// An SFTP connection tested, stat'ed and mounted against the real sshd; a
// file written through the volume reaches the server. A stop while mounted
// leaves rclone serving; the unmount that follows ends it, and the client
// hears rcloneMountEnded:.
TEST_F(E2eRemote, SftpTestStatMountStopUnmount) {
    requireFuse();
    remote::testing::SshServer server(dir_.at("sshd"));
    fs::create_directories(dir_.at("sshd"));
    if (auto reason = server.start()) GTEST_SKIP() << "sshd: " << *reason;
    touch(dir_.at("served/a file.txt"), "hello!");
    startAgent();
    auto client = connect();
    ASSERT_TRUE(client);
    const auto connection = sftp(server);

    auto tested = client->call<Op::rcloneTestWithConnection>({connection}, Clock::now() + 60s);
    ASSERT_EQ(tested.status, CallOutcome::Status::replied) << tested.reason;
    EXPECT_TRUE(std::get<0>(tested.replies)) << std::get<1>(tested.replies);

    auto statted =
        client->call<Op::rcloneStatWithConnection>({connection, dir_.at("served/a file.txt")}, Clock::now() + 60s);
    ASSERT_EQ(statted.status, CallOutcome::Status::replied) << statted.reason;
    EXPECT_EQ(std::get<0>(statted.replies), 0);
    EXPECT_THAT(std::get<1>(statted.replies), ::testing::HasSubstr("\"Size\": 6,"));

    const std::string point = montagePrefix() + "sftp";
    auto up = client->call<Op::rcloneMountWithId>({"e2e-sftp", connection, point, "E2E", false}, Clock::now() + 60s);
    ASSERT_EQ(up.status, CallOutcome::Status::replied) << up.reason;
    ASSERT_TRUE(std::get<0>(up.replies)) << std::get<1>(up.replies);
    EXPECT_EQ(mountedFileSystems()[point], "fuse.rclone");
    writeText(point + dir_.at("served/through.txt"), "via the mount");
    EXPECT_TRUE(eventually([&] { return readText(dir_.at("served/through.txt")) == "via the mount"; }, 10s));

    ASSERT_EQ(client->call<Op::stopRcloneMountWithId>({"e2e-sftp"}, Clock::now() + 10s).status,
              CallOutcome::Status::sent);
    // The stop's grace: the volume stays mounted, so its process serves on.
    std::this_thread::sleep_for(3500ms);
    EXPECT_TRUE(mounted(point));
    EXPECT_FALSE(client->nextNotification(Clock::now() + 10ms));

    auto down = client->call<Op::unmountWithPath>({point, false}, Clock::now() + 20s);
    ASSERT_EQ(down.status, CallOutcome::Status::replied) << down.reason;
    EXPECT_TRUE(std::get<0>(down.replies));
    EXPECT_FALSE(mounted(point));
    auto ended = client->nextNotification(Clock::now() + 15s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->info->selector, "rcloneMountEnded:");
    EXPECT_EQ(ended->arguments, nlohmann::json::array({"e2e-sftp"}));
}

// A client killed with SIGKILL releases its mounts at once: the agent's
// pidfd of the client reports its end, the volume is unmounted and rclone
// ends, well within the 30 s a live client would be given.
TEST_F(E2eRemote, KilledClientReleasesItsMountsAtOnce) {
    requireFuse();
    fs::create_directories(dir_.at("local"));
    writeText(companionFile(), "[disk]\ntype = local\n");
    startAgent();
    const std::string point = montagePrefix() + "killed";
    auto ctl = followedDiskMount("e2e-killed", point, "Killed", 60s);
    ASSERT_TRUE(ctl);
    ASSERT_TRUE(mounted(point));
    const auto servers = processesWith(point);
    ASSERT_FALSE(servers.empty());

    ::kill(ctl->pid(), SIGKILL);
    const auto killed = Clock::now();
    ctl->waitUntilExit();
    EXPECT_TRUE(eventually([&] { return !mounted(point) && processesWith(point).empty(); }, 20s));
    EXPECT_LT(Clock::now() - killed, 20s);
}

// A mirror to a local remote with a trash root: what the source lacks is
// deleted and lands in .velk-corbeille/<name>/<time stamp>; rclone's JSON
// progress lines reach the client as syncOutput:line: while it runs.
TEST_F(E2eRemote, MirrorWithTrashAndProgressLines) {
    writeText(companionFile(), "[loc]\ntype = local\n");
    touch(dir_.at("Photos/a.txt"), "new a, longer");
    touch(dir_.at("Photos/sub/b.txt"), "b");
    touch(dir_.at("dst/a.txt"), "old a");
    touch(dir_.at("dst/stale.txt"), "stale");
    startAgent();
    auto client = connect();
    ASSERT_TRUE(client);
    auto status = client->call<Op::rcloneSyncWithId>(
        {"e2e-sync", dir_.at("Photos"), "loc:" + dir_.at("dst"), true, false, {}, "loc:" + dir_.at("dst"), false},
        Clock::now() + 120s);
    ASSERT_EQ(status.status, CallOutcome::Status::replied) << status.reason;
    EXPECT_EQ(std::get<0>(status.replies), 0);
    EXPECT_EQ(readText(dir_.at("dst/a.txt")), "new a, longer");
    EXPECT_EQ(readText(dir_.at("dst/sub/b.txt")), "b");
    EXPECT_FALSE(fs::exists(dir_.at("dst/stale.txt")));
    std::vector<fs::path> stamps;
    for (const auto& e : fs::directory_iterator(dir_.at("dst/.velk-corbeille/Photos"))) stamps.push_back(e.path());
    ASSERT_EQ(stamps.size(), 1u);
    EXPECT_THAT(stamps[0].filename().string(),
                ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}-[0-9]{2}-[0-9]{2}Z"));
    EXPECT_EQ(readText(stamps[0].string() + "/stale.txt"), "stale");
    EXPECT_EQ(readText(stamps[0].string() + "/a.txt"), "old a");

    // The lines were sent before the reply; they are all buffered by now.
    int lines = 0;
    bool stats = false;
    while (auto n = client->nextNotification(Clock::now() + 200ms)) {
        ASSERT_EQ(n->info->selector, "syncOutput:line:");
        EXPECT_EQ(n->arguments[0], "e2e-sync");
        const std::string line = n->arguments[1].get<std::string>();
        EXPECT_EQ(line.front(), '{') << line;
        stats = stats || line.find("\"stats\"") != std::string::npos;
        ++lines;
    }
    EXPECT_GT(lines, 0);
    EXPECT_TRUE(stats);
}

// Frames of a raw connection up to the reply to `callId`: the status it
// carries, and how many syncOutput:line: notifications came before it.
struct RunAnswer {
    std::optional<std::int32_t> status;
    int lines = 0;
    int holding = 0;  // lines holding the needle
};
RunAnswer awaitSyncReply(xpc::ClientConnection& connection, std::uint64_t callId, Clock::duration within,
                         const std::string& needle = "") {
    RunAnswer answer;
    const auto deadline = Clock::now() + within;
    std::string payload;
    while (connection.receive(payload, deadline) == xpc::ClientConnection::Receive::frame) {
        const std::span<const std::uint8_t> frame(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                                  payload.size());
        auto header = wire::decodeHeader(frame);
        if (!header) break;
        if (header->kind == wire::MessageKind::notification &&
            header->id == static_cast<std::uint64_t>(service::Notification::syncOutput)) {
            ++answer.lines;
            std::tuple<std::string, std::string> line;
            wire::Reader reader(header->values);
            if (!needle.empty() && wire::decodeTuple(reader, line) &&
                std::get<1>(line).find(needle) != std::string::npos) {
                ++answer.holding;
            }
        } else if (header->kind == wire::MessageKind::reply && header->id == callId) {
            std::tuple<std::int32_t> values;
            wire::Reader reader(header->values);
            if (wire::decodeTuple(reader, values)) answer.status = std::get<0>(values);
            break;
        }
    }
    return answer;
}

// A raw connection whose call `callId` started the sync `id` of `source` to
// `destination`, once rclone runs; nothing, with a failure, when it does not.
std::unique_ptr<xpc::ClientConnection> rawSyncRunning(const std::string& socket, std::uint64_t callId,
                                                      const std::string& id, const std::string& source,
                                                      const std::string& destination) {
    std::string error;
    auto owner = xpc::ClientConnection::connectToPath(socket, &error);
    EXPECT_TRUE(owner) << error;
    if (!owner) return nullptr;
    const bool sent = owner->send(service::encodeCall<Op::rcloneSyncWithId>(
        callId, {id, source, destination, false, false, {}, std::nullopt, false}));
    EXPECT_TRUE(sent);
    if (!sent) return nullptr;
    const bool running = eventually([&] { return !processesWith(destination).empty(); }, 30s);
    EXPECT_TRUE(running) << "rclone never ran";
    return running ? std::move(owner) : nullptr;
}

// A slow run (rclone takes its bandwidth limit from the agent's
// environment, as any flag): its progress arrives while it runs; a cancel
// from another client does not reach it; its own client's cancel ends it
// with rclone's status.
TEST_F(E2eRemote, CancelEndsTheRunWithRclonesStatus) {
    writeText(companionFile(), "[loc]\ntype = local\n");
    touch(dir_.at("big/blob"), std::string(4u << 20, 'b'));
    startAgent({{"RCLONE_BWLIMIT", "256k"}});
    const std::string destination = "loc:" + dir_.at("out");

    auto owner = rawSyncRunning(socket(), 7, "e2e-cancel", dir_.at("big"), destination);
    ASSERT_TRUE(owner);
    std::this_thread::sleep_for(2500ms);  // --stats 1s: a few progress lines

    auto other = connect();
    ASSERT_TRUE(other);
    EXPECT_EQ(other->call<Op::cancelSyncWithId>({"e2e-cancel"}, Clock::now() + 10s).status, CallOutcome::Status::sent);
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(processesWith(destination).empty()) << "another client's cancel reached the run";

    const auto cancelled = Clock::now();
    ASSERT_TRUE(owner->send(service::encodeCall<Op::cancelSyncWithId>(8, {"e2e-cancel"})));
    const auto answer = awaitSyncReply(*owner, 7, 30s);
    ASSERT_TRUE(answer.status);
    EXPECT_LT(Clock::now() - cancelled, 10s);
    // rclone's own status after SIGTERM: neither success nor a refusal.
    EXPECT_NE(*answer.status, 0);
    EXPECT_GT(*answer.status, 0);
    EXPECT_GE(answer.lines, 2);
    EXPECT_TRUE(processesWith(destination).empty());
}

// Back-pressure through the agent: a client that reads nothing holds its
// run (rclone's debug log of thousands of files, about 4 MB, is far more
// than the connection may hold unsent, the socket and rclone's pipe
// together), and once it reads, every line arrives and the run ends well.
TEST_F(E2eRemote, SlowReaderHoldsItsRunAndLosesNoLine) {
    writeText(companionFile(), "[loc]\ntype = local\n");
    constexpr int kFiles = 12000;
    for (int i = 0; i < kFiles; ++i) touch(dir_.at("many/f" + std::to_string(i)), "x");
    startAgent({{"RCLONE_LOG_LEVEL", "DEBUG"}});
    const std::string destination = "loc:" + dir_.at("out");
    auto owner = rawSyncRunning(socket(), 9, "e2e-slow", dir_.at("many"), destination);
    ASSERT_TRUE(owner);
    std::this_thread::sleep_for(5s);
    EXPECT_FALSE(processesWith(destination).empty()) << "the run ended while its client read nothing";

    const auto answer = awaitSyncReply(*owner, 9, 120s, "Copied (new)");
    ASSERT_TRUE(answer.status) << "no reply; lines seen: " << answer.lines;
    EXPECT_EQ(*answer.status, 0);
    EXPECT_EQ(answer.holding, kFiles);
    EXPECT_TRUE(agent_->isRunning());
}

// A client killed mid-run: the session's teardown terminates rclone.
TEST_F(E2eRemote, KilledClientLeavesNoRclone) {
    writeText(companionFile(), "[loc]\ntype = local\n");
    touch(dir_.at("big/blob"), std::string(4u << 20, 'b'));
    startAgent({{"RCLONE_BWLIMIT", "256k"}});
    const std::string destination = "loc:" + dir_.at("out");
    auto ctl =
        spawnCtl({"rcloneSyncWithId:source:destination:mirror:checksum:excludes:trashRoot:dryRun:reply:", "e2e-killed",
                  dir_.at("big"), destination, "false", "false", "[]", "null", "false"},
                 platform::SpawnOptions::Stdio::inherit);
    ASSERT_TRUE(ctl);
    ASSERT_TRUE(eventually([&] { return !processesWith(destination).empty(); }, 30s));
    ::kill(ctl->pid(), SIGKILL);
    const auto killed = Clock::now();
    ctl->waitUntilExit();
    EXPECT_TRUE(eventually([&] { return processesWith(destination).empty(); }, 10s));
    EXPECT_LT(Clock::now() - killed, 10s);
    EXPECT_TRUE(agent_->isRunning());
}

// The refusals through the agent, none of which starts rclone (its
// destination would show in the process list, and nothing is written).
TEST_F(E2eRemote, SyncRefusals) {
    writeText(companionFile(), "[loc]\ntype = local\n");
    touch(dir_.at("src/file"));
    touch(dir_.at("hollow/.DS_Store"));
    touch(dir_.at("hollow/._file"));
    fs::create_directories(dir_.at("hollow/empty"));
    const std::string unmounted =
        World::shared().homeDir() + std::string(kMontageFolder) + "/e2e-gone-" + std::to_string(::getpid()) + "/folder";
    touch(unmounted + "/f");
    startAgent();
    auto client = connect();
    ASSERT_TRUE(client);
    const std::string dst = "loc:" + dir_.at("dst");
    struct Case {
        const char* name;
        service::RcloneSyncArguments request;
        std::int32_t status;
    };
    const std::vector<Case> cases = {
        {"unknown remote", {"r", dir_.at("src"), "nope:x", false, false, {}, std::nullopt, false}, -1},
        {"empty trash root", {"r", dir_.at("src"), dst, false, false, {}, std::string(), false}, -1},
        {"option-like exclude with a control character",
         {"r", dir_.at("src"), dst, false, false, {"--x\n"}, std::nullopt, false},
         -1},
        {"mirror of nothing", {"r", dir_.at("hollow"), dst, true, false, {}, std::nullopt, false}, -2},
        {"unmounted volume", {"r", unmounted, dst, false, false, {}, std::nullopt, false}, -3},
        {"mirror onto the root", {"r", dir_.at("src"), "loc:/", true, false, {}, std::nullopt, false}, -4},
    };
    for (const auto& c : cases) {
        auto out = client->call<Op::rcloneSyncWithId>(c.request, Clock::now() + 60s);
        ASSERT_EQ(out.status, CallOutcome::Status::replied) << c.name << ": " << out.reason;
        EXPECT_EQ(std::get<0>(out.replies), c.status) << c.name;
    }
    EXPECT_FALSE(fs::exists(dir_.at("dst")));
    EXPECT_FALSE(client->nextNotification(Clock::now() + 100ms)) << "a refused run sent output";
}

}  // namespace
}  // namespace companion::testing
