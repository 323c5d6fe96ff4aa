// Sync runs: the rules as tables, the refusals (none of which starts
// rclone), real runs of the bundle's rclone to a local remote and to the
// real sshd, and the output reader against a child whose writing the test
// controls (order, split lines, back-pressure, cancel).
#include "sync/sync_runs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <thread>

#include "fake_session.h"
#include "peers.h"
#include "policy/path_policy.h"
#include "rclone/rclone_tool.h"
#include "remote_world.h"
#include "support/scoped.h"

namespace companion::sync {
namespace {

namespace fs = std::filesystem;
using companion::testing::TempDir;
using remote::testing::FakeRegistry;
using remote::testing::readText;
using remote::testing::RecordingClient;
using remote::testing::writeText;
using ::testing::ElementsAre;

// 2024-05-01T10:20:30Z
const auto kWhen = std::chrono::system_clock::from_time_t(1714558830);

// Turns the asynchronous reply of a run into something a test can wait for. One Answer serves one
// run: a second reply would throw from the promise, and std::future::get() can be called only
// once. The reply captures this, so the Answer must stay where it is until the run has answered.
struct Answer {
    std::promise<std::int32_t> promise;
    // Initialised from promise, so promise has to stay declared above it.
    std::future<std::int32_t> future = promise.get_future();
    Reply<std::int32_t> reply() {
        return [this](std::int32_t status) { promise.set_value(status); };
    }
    std::int32_t get(std::chrono::seconds limit = std::chrono::seconds(120)) {
        EXPECT_EQ(future.wait_for(limit), std::future_status::ready);
        return future.get();
    }
};

// Makes the parent folders too, so a case can name a nested file such as a/b/c/d.txt in one go.
void touch(const std::string& path, const std::string& text = "x") {
    fs::create_directories(fs::path(path).parent_path());
    writeText(path, text);
}

// The first line names the shell, so the script given here is only the body. Mode 0755 lets the
// file be started directly by its path, which is how it takes rclone's place.
std::string executable(const std::string& path, const std::string& script) {
    writeText(path, "#!/bin/sh\n" + script);
    ::chmod(path.c_str(), 0755);
    return path;
}

TEST(SyncRules, RemoteRoot) {
    // A destination is a root when it has a colon and nothing but slashes and blanks after it.
    // Without a colon ("r") it names no remote at all, so it is not a root either. SyncRuns
    // refuses a mirror onto a root because it would delete from the whole remote.
    struct Case {
        std::string destination;
        bool root;
    };
    for (const Case& c : std::vector<Case>{{"r:", true},
                                           {"r:/", true},
                                           {"r: /", true},
                                           {"r:// ", true},
                                           {"r:a", false},
                                           {"r:/a/", false},
                                           {"r", false},
                                           {"r:a:b", false}}) {
        EXPECT_EQ(isRemoteRoot(c.destination), c.root) << c.destination;
    }
}

TEST(SyncRules, TrashFolder) {
    // The colons of the time become hyphens, 10:20:30 giving 10-20-30, because the stamp is used
    // as a folder name.
    EXPECT_EQ(trashTimestamp(kWhen), "2024-05-01T10-20-30Z");
    // The middle folder is the last part of the source path, here Photos. A trash root that ends
    // in its colon is joined without a slash, which keeps the path relative to the remote's root;
    // after a path a slash is put in.
    EXPECT_EQ(trashFolder("r:", "/u/Photos", kWhen), "r:.velk-corbeille/Photos/2024-05-01T10-20-30Z");
    EXPECT_EQ(trashFolder("r:bak", "/u/Photos", kWhen), "r:bak/.velk-corbeille/Photos/2024-05-01T10-20-30Z");
    // The joining slash is added without looking at the end of the root, so a root that already
    // ends in one gets two.
    EXPECT_EQ(trashFolder("r:bak/", "/u/Photos", kWhen), "r:bak//.velk-corbeille/Photos/2024-05-01T10-20-30Z");
}

TEST(SyncRules, Arguments) {
    // In order: identifier, source, destination, mirror, compare by checksum, excludes, trash
    // root, dry run. The source handed to syncArguments apart from the request is the one used:
    // /u/src appears in the arguments and /s does not.
    SyncRequest request{"id", "/s", "r:d", true, true, {"*.tmp", "--dry-run"}, "r:", true};
    // Every pattern follows an --exclude of its own, so the user's "--dry-run" is read as a value
    // and only the last argument is the option. The trash folder is excluded with a leading slash,
    // which ties the pattern to the top of the tree; without it a mirror would treat earlier trash
    // as files the source lacks and delete them.
    EXPECT_THAT(syncArguments(request, "/u/src", kWhen),
                ElementsAre("sync", "/u/src", "r:d", "--stats", "1s", "--stats-log-level", "NOTICE", "--use-json-log",
                            "--create-empty-src-dirs", "--checksum", "--exclude", "*.tmp", "--exclude", "--dry-run",
                            "--backup-dir", "r:.velk-corbeille/src/2024-05-01T10-20-30Z", "--exclude",
                            "/.velk-corbeille/**", "--dry-run"));
    // With mirror off the command is copy, which deletes nothing at the destination. Each switch
    // that is off leaves its arguments out altogether, with no empty or default value in their
    // place.
    SyncRequest plain{"id", "/s", "r:d", false, false, {}, std::nullopt, false};
    EXPECT_THAT(syncArguments(plain, "/u/src", kWhen),
                ElementsAre("copy", "/u/src", "r:d", "--stats", "1s", "--stats-log-level", "NOTICE", "--use-json-log",
                            "--create-empty-src-dirs"));
}

TEST(SyncRules, MatchesExclude) {
    EXPECT_TRUE(matchesExclude(".hidden", {"*"}));  // no flags: * matches a leading dot
    // One matching pattern is enough, wherever it stands in the list.
    EXPECT_TRUE(matchesExclude("a.tmp", {"x", "*.tmp"}));
    EXPECT_TRUE(matchesExclude("ab", {"a?"}));
    // Three patterns that must not match: two hold a slash and are passed over, and the empty one
    // matches no name. SourceHasContent depends on this, as it tests single names and not paths.
    EXPECT_FALSE(matchesExclude("a.tmp", {"/a.tmp", "dir/*", ""}));  // a "/" is rclone's business only
    EXPECT_FALSE(matchesExclude("b", {"a*"}));
}

TEST(SyncRules, SourceHasContent) {
    struct Case {
        const char* name;
        std::vector<std::string> files;
        std::vector<std::string> folders;
        std::vector<std::string> excludes;
        bool content;
    };
    // Content means at least one file that is no system name, matches no exclude and lies under no
    // ignored or excluded folder. Folders alone do not count, however many there are. "Icon\r" is
    // a system name while "Icon" is an ordinary file, so the carriage return decides.
    const std::vector<Case> cases = {
        {"empty", {}, {}, {}, false},
        {"system names only", {".DS_Store", "._x", "Icon\r", ".localized", "sub/.apdisk"}, {"empty"}, {}, false},
        {"inside ignored folders", {".Trashes/501/f", ".Spotlight-V100/s", ".fseventsd/e"}, {}, {}, false},
        {"excluded files", {"a.tmp", "d/b.tmp"}, {}, {"*.tmp"}, false},
        {"excluded folder's contents", {"cache/x", "cache/y/z"}, {}, {"cache"}, false},
        {"one visible file", {"doc.txt"}, {}, {}, true},
        {"deep visible file", {"a/b/c/d.txt"}, {}, {"*.tmp"}, true},
        {"Icon without CR counts", {"Icon"}, {}, {}, true},
        {"slash pattern not applied", {"a.tmp"}, {}, {"/a.tmp"}, true},
    };
    for (const auto& c : cases) {
        // A new folder for each case, so that a visible file of one case cannot turn the next
        // one's answer to true.
        TempDir dir("content");
        for (const auto& f : c.files) touch(dir.at(f));
        for (const auto& d : c.folders) fs::create_directories(dir.at(d));
        EXPECT_EQ(sourceHasContent(dir.path(), c.excludes), c.content) << c.name;
    }
}

TEST(SyncRules, LineSplitter) {
    LineSplitter splitter;
    std::vector<std::string> lines;
    auto sink = [&](std::string_view line) { lines.emplace_back(line); };
    // No newline yet, so the sink is not called and the piece is kept for the next feed.
    splitter.feed("{\"a\":", sink);
    EXPECT_TRUE(lines.empty());
    // Ends the line begun before, then passes on an empty line as a line of its own, and keeps
    // {"b" back. One feed can thus yield no line, one or several.
    splitter.feed("1}\n\n{\"b\"", sink);
    // The bytes FF and FE can never occur in UTF-8. Each becomes one replacement character, EF BF
    // BD, so two bad bytes give two of them and the rest of the line is kept.
    splitter.feed(":2}\nbad \xff\xfe\nrest", sink);
    EXPECT_THAT(lines, ElementsAre("{\"a\":1}", "", "{\"b\":2}", "bad \xEF\xBF\xBD\xEF\xBF\xBD"));
    // Text after the last newline stays with the splitter and is not delivered; the caller decides
    // what becomes of it.
    EXPECT_EQ(splitter.pending(), "rest");
}

// The world of the sync tests: a local remote and, when sshd starts, an SFTP
// remote, both in the companion's configuration file.
class Syncs : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.made());
        fs::create_directories(dir_.at("src"));
    }
    // The system's own services with two changes: a fixed clock, which makes the name of the trash
    // folder predictable, and a spawn that counts before it starts the real process. The lambda
    // captures the fixture, so no run may outlast its test.
    SyncServices services() {
        SyncServices services = SyncServices::system();
        services.now = [] { return kWhen; };
        services.spawn = [this](const platform::SpawnOptions& options, std::string* error) {
            // Counted before the attempt, so a start that fails counts as well. The counter is
            // atomic because a run may start its child on the work queue while the test thread
            // reads it.
            ++started_;
            return platform::Process::spawn(options, error);
        };
        return services;
    }
    // Each call makes a new SyncRuns on a queue of its own, but all of them share the fixture's
    // registry and client. Tests that make several therefore tell their lines apart by identifier.
    std::shared_ptr<SyncRuns> runs(SyncServices s) {
        return std::make_shared<SyncRuns>(dispatch::ConcurrentQueue::create("companion.work"), std::move(s), registry_,
                                          client_);
    }
    void writeRemotes(const std::string& text) {
        fs::create_directories(remote::testing::world().companionDir);
        writeText(remote::testing::world().companionFile, text);
    }
    // The client records the lines of all runs in one list. Picking them by identifier keeps their
    // order of arrival, which the order tests rely on.
    std::vector<std::string> linesOf(const std::string& id) {
        std::vector<std::string> out;
        for (const auto& [lineId, line] : client_->lines()) {
            if (lineId == id) out.push_back(line);
        }
        return out;
    }

    TempDir dir_{"syncs"};
    std::atomic<int> started_{0};
    std::shared_ptr<FakeRegistry> registry_ = std::make_shared<FakeRegistry>();
    std::shared_ptr<RecordingClient> client_ = std::make_shared<RecordingClient>();
};

// -1 to -4, each answered without starting rclone.
TEST_F(Syncs, RefusalsStartNothing) {
    SKIP_WITHOUT_SYSTEM_RCLONE();
    writeRemotes("[loc]\ntype = local\n");
    touch(dir_.at("src/file"));
    fs::create_directories(dir_.at("hollow/empty"));
    touch(dir_.at("hollow/.DS_Store"));
    touch(dir_.at("hollow/._file"));
    touch(dir_.at("excluded/a.tmp"));
    touch(dir_.at("plain.txt"));
    const std::string unmounted = remote::testing::world().home + std::string(kMontageFolder) + "/gone/folder";
    fs::create_directories(unmounted);
    touch(unmounted + "/f");
    const std::string dst = "loc:" + dir_.at("dst");
    struct Case {
        const char* name;
        SyncRequest request;
        std::int32_t status;
    };
    const std::vector<Case> cases = {
        {"no colon", {"i", dir_.at("src"), "loc", false, false, {}, std::nullopt, false}, -1},
        {"unknown remote", {"i", dir_.at("src"), "nope:x", false, false, {}, std::nullopt, false}, -1},
        {"control in destination", {"i", dir_.at("src"), dst + "\t", false, false, {}, std::nullopt, false}, -1},
        {"empty trash root", {"i", dir_.at("src"), dst, false, false, {}, std::string(), false}, -1},
        {"trash root without colon", {"i", dir_.at("src"), dst, false, false, {}, std::string("loc"), false}, -1},
        {"trash root unknown", {"i", dir_.at("src"), dst, false, false, {}, std::string("nope:"), false}, -1},
        {"control in exclude", {"i", dir_.at("src"), dst, false, false, {"a\nb"}, std::nullopt, false}, -1},
        {"relative source", {"i", "src", dst, false, false, {}, std::nullopt, false}, -1},
        {"missing source", {"i", dir_.at("nothing"), dst, false, false, {}, std::nullopt, false}, -1},
        {"source is a file", {"i", dir_.at("plain.txt"), dst, false, false, {}, std::nullopt, false}, -1},
        {"mirror of nothing", {"i", dir_.at("hollow"), dst, true, false, {}, std::nullopt, false}, -2},
        {"mirror of excluded", {"i", dir_.at("excluded"), dst, true, false, {"*.tmp"}, std::nullopt, false}, -2},
        {"unmounted volume", {"i", unmounted, dst, false, false, {}, std::nullopt, false}, -3},
        {"mirror onto root", {"i", dir_.at("src"), "loc:/", true, false, {}, std::nullopt, false}, -4},
        {"mirror onto root, colon only", {"i", dir_.at("src"), "loc:", true, false, {}, std::nullopt, false}, -4},
        {"mirror onto root, space", {"i", dir_.at("src"), "loc: /", true, false, {}, std::nullopt, false}, -4},
    };
    auto sync = runs(services());
    for (const auto& c : cases) {
        Answer answer;
        sync->sync(c.request, answer.reply());
        EXPECT_EQ(answer.get(), c.status) << c.name;
    }
    EXPECT_EQ(started_.load(), 0);
    auto missing = services();
    missing.rclone.path = [] { return std::optional<std::string>(); };
    Answer noRclone;
    runs(missing)->sync({"i", dir_.at("src"), dst, false, false, {}, std::nullopt, false}, noRclone.reply());
    EXPECT_EQ(noRclone.get(), -1);

    // A dry run of the empty mirror runs, as does a copy onto a root.
    Answer dry;
    sync->sync({"i", dir_.at("hollow"), dst, true, false, {}, std::nullopt, true}, dry.reply());
    EXPECT_EQ(dry.get(), 0);
    EXPECT_EQ(started_.load(), 1);
}

// A mirror deletes what the source lacks; what it deletes or overwrites
// lands in .velk-corbeille/<source name>/<time stamp> under the trash root.
// Run against a local remote and against the real sshd.
TEST_F(Syncs, MirrorWithTrashToALocalRemoteAndToTheSftpServer) {
    SKIP_WITHOUT_SYSTEM_RCLONE();
    remote::testing::SshServer server(dir_.at("sshd"));
    // The server's folder has to exist before start(), which works in it. An empty result from
    // start() means sshd is running; otherwise it holds the reason.
    fs::create_directories(dir_.at("sshd"));
    std::optional<std::string> sshdDown = server.start();
    std::string remotes = "[loc]\ntype = local\n";
    if (!sshdDown) {
        // The shell type and hash commands are written out so that rclone need not find them by
        // probing the server.
        remotes += "[srv]\ntype = sftp\nhost = 127.0.0.1\nuser = root\nport = " + std::to_string(server.port()) +
                   "\nkey_file = " + server.clientKey() +
                   "\nshell_type = unix\nmd5sum_command = md5sum\nsha1sum_command = sha1sum\n";
    }
    writeRemotes(remotes);
    // Sizes differ: the SFTP backend compares modification times to the second.
    touch(dir_.at("src/a.txt"), "new a, longer");
    touch(dir_.at("src/sub dir/b.txt"), "b");
    // The remote's name is also the identifier of its run, so linesOf and hasSync can be asked
    // with it.
    for (const std::string remote : {"loc", "srv"}) {
        // An sshd that does not start is a test failure and not a skip, but the local remote has
        // been checked by then.
        if (remote == "srv" && sshdDown) {
            ADD_FAILURE() << "sshd: " << *sshdDown;
            continue;
        }
        const std::string dst = dir_.at("dst-" + remote);
        // One file to be overwritten and one the source lacks: the two ways in which a mirror puts
        // something in the trash.
        touch(dst + "/a.txt", "old a");
        touch(dst + "/stale.txt", "stale");
        auto sync = runs(services());
        Answer answer;
        // The trash root is the destination itself, so the trash lies inside the tree being
        // mirrored. rclone accepts such a backup folder only when a filter excludes it, which is
        // what the extra --exclude argument does.
        sync->sync({remote, dir_.at("src"), remote + ":" + dst, true, false, {}, remote + ":" + dst, false},
                   answer.reply());
        EXPECT_EQ(answer.get(), 0) << remote;
        EXPECT_EQ(readText(dst + "/a.txt"), "new a, longer") << remote;
        EXPECT_EQ(readText(dst + "/sub dir/b.txt"), "b") << remote;
        EXPECT_FALSE(fs::exists(dst + "/stale.txt")) << remote;
        const std::string trash = dst + "/.velk-corbeille/src/2024-05-01T10-20-30Z";
        EXPECT_EQ(readText(trash + "/stale.txt"), "stale") << remote;
        EXPECT_EQ(readText(trash + "/a.txt"), "old a") << remote;
        // The run has left the registry by the time its answer arrives, so whoever receives the
        // answer may rely on that.
        EXPECT_FALSE(registry_->hasSync(remote));

        // rclone's JSON log lines reached the client, the final stats among them.
        auto lines = linesOf(remote);
        ASSERT_FALSE(lines.empty()) << remote;
        for (const auto& line : lines) EXPECT_EQ(line.front(), '{') << line;
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.find("\"stats\"") != std::string::npos; }));
    }
}

// An exclude that looks like an option is an exclude: the file of that name
// stays behind and the run is no dry run.
TEST_F(Syncs, ExcludeThatLooksLikeAnOption) {
    SKIP_WITHOUT_SYSTEM_RCLONE();
    writeRemotes("[loc]\ntype = local\n");
    touch(dir_.at("src/--dry-run"), "d");
    touch(dir_.at("src/keep.txt"), "k");
    touch(dir_.at("src/-v"), "v");
    Answer answer;
    runs(services())
        ->sync({"x", dir_.at("src"), "loc:" + dir_.at("out"), false, false, {"--dry-run", "-v"}, std::nullopt, false},
               answer.reply());
    EXPECT_EQ(answer.get(), 0);
    EXPECT_EQ(readText(dir_.at("out/keep.txt")), "k");
    EXPECT_FALSE(fs::exists(dir_.at("out/--dry-run")));
    EXPECT_FALSE(fs::exists(dir_.at("out/-v")));
}

// The reader with a child of the test's own in rclone's place.
class Reader : public Syncs {
protected:
    void SetUp() override {
        Syncs::SetUp();
        touch(dir_.at("src/f"));
    }
    std::shared_ptr<SyncRuns> runsWith(const std::string& script) {
        auto s = services();
        const std::string path = executable(dir_.at("child"), script);
        s.rclone.path = [path] { return std::optional<std::string>(path); };
        s.remotes = [] { return std::vector<rclone::RemoteEntry>{{"r", "local"}}; };
        s.remoteEnvironment = [](std::string_view) { return platform::Environment(); };
        return runs(std::move(s));
    }
    SyncRequest request(const std::string& id) {
        return {id, dir_.at("src"), "r:d", false, false, {}, std::nullopt, false};
    }
};

TEST_F(Reader, SplitLinesArriveWholeAndInOrderAndAnUnfinishedLastLineIsDropped) {
    // The first line is written in two halves 0.2 s apart, so the reader is likely to get them in
    // separate reads. The doubled backslashes leave \n for printf to turn into a newline. The
    // script ends with status 4, which has to come through as the answer.
    auto sync = runsWith(
        "printf '{\"n\":1' >&2; sleep 0.2; printf '}\\n{\"n\":2}\\n' >&2; sleep 0.1\n"
        "seq 3 2000 | sed 's/.*/{\"n\":&}/' >&2\n"
        // A line that is not UTF-8 between whole ones of the same read: it
        // is repaired and keeps its place.
        "printf '{\"n\":2001}\\n{\"bad\":\"\\377\"}\\n{\"n\":2002}\\n' >&2\n"
        "printf 'no newline' >&2\nexit 4\n");
    Answer answer;
    sync->sync(request("order"), answer.reply());
    EXPECT_EQ(answer.get(), 4);
    auto lines = linesOf("order");
    // 2001 numbered lines, the repaired one and number 2002 make 2003. "no newline" would be the
    // 2004th; it never got its newline and is dropped when the output ends.
    ASSERT_EQ(lines.size(), 2003u);
    // Index i holds number i + 1, so indexes 0 to 2000 cover 1 to 2001 and any lost, doubled or
    // swapped line shows up here.
    for (size_t i = 0; i < 2001; ++i) {
        ASSERT_EQ(lines[i], "{\"n\":" + std::to_string(i + 1) + "}");
    }
    EXPECT_EQ(lines[2001], "{\"bad\":\"\xEF\xBF\xBD\"}");
    EXPECT_EQ(lines[2002], "{\"n\":2002}");
}

// While the client's connection holds more unsent bytes than its limit the
// reader stops reading: the child blocks on its full pipe. Once the client
// catches up, every line arrives, in order.
TEST_F(Reader, SlowClientSlowsTheRunAndLosesNothing) {
    const int count = 100000;  // about 3 MB: more than the pipe and a read hold
    // The shell runs touch only once the pipeline has ended, so the file "finished" means that all
    // output has left the child. A five-digit line takes 27 bytes with its newline, which makes
    // about 2.7 MB in all.
    auto sync = runsWith("seq 1 " + std::to_string(count) + " | sed 's/.*/{\"level\":\"info\",\"n\":&}/' >&2\ntouch " +
                         dir_.at("finished") + "\n");
    // Set before the run starts, so the reader finds the client behind from its first look. The
    // figure has to be above the reader's limit, otherwise lines would arrive at once.
    client_->setUnsent(5000);
    Answer answer;
    sync->sync(request("slow"), answer.reply());
    // Time enough for a child that is not held back to write everything and create its file.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(linesOf("slow").empty());
    EXPECT_FALSE(fs::exists(dir_.at("finished"))) << "the child was never held back";
    // A wait of zero only asks whether the answer is there, without taking it.
    EXPECT_EQ(answer.future.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    client_->setUnsent(0);
    EXPECT_EQ(answer.get(), 0);
    EXPECT_TRUE(fs::exists(dir_.at("finished")));
    auto lines = linesOf("slow");
    ASSERT_EQ(lines.size(), static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) ASSERT_EQ(lines[i], "{\"level\":\"info\",\"n\":" + std::to_string(i + 1) + "}");
}

// Cancel sends SIGTERM; the run answers whatever status the child then ends
// with. An identifier that is not running is left alone.
TEST_F(Reader, CancelEndsTheRunWithItsStatus) {
    auto sync = runsWith("trap 'echo bye >&2; exit 7' TERM\necho started >&2\nwhile :; do sleep 0.05; done\n");
    Answer answer;
    sync->sync(request("c"), answer.reply());
    for (int i = 0; i < 200 && linesOf("c").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(registry_->hasSync("c"));
    sync->cancelSyncWithId("other");
    EXPECT_EQ(answer.future.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    sync->cancelSyncWithId("c");
    EXPECT_EQ(answer.get(std::chrono::seconds(10)), 7);
    EXPECT_THAT(linesOf("c"), ElementsAre("started", "bye"));
    EXPECT_FALSE(registry_->hasSync("c"));
}

// With the real rclone: a cancelled run answers rclone's own status for
// SIGTERM.
TEST_F(Syncs, CancelARealRun) {
    SKIP_WITHOUT_SYSTEM_RCLONE();
    writeRemotes("[loc]\ntype = local\n");
    // A source the local backend takes a while over: many small files.
    for (int i = 0; i < 3000; ++i) touch(dir_.at("src/f" + std::to_string(i)), std::to_string(i));
    auto sync = runs(services());
    Answer answer;
    sync->sync({"real", dir_.at("src"), "loc:" + dir_.at("out"), false, true, {}, std::nullopt, false}, answer.reply());
    for (int i = 0; i < 500 && !registry_->hasSync("real"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    sync->cancelSyncWithId("real");
    const std::int32_t status = answer.get();
    if (status == 0) GTEST_SKIP() << "the run ended before the cancel reached it";
    EXPECT_TRUE(status == 143 || status == SIGTERM) << status;
}

}  // namespace
}  // namespace companion::sync
