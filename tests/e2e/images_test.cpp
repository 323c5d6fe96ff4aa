// Vaults, archives, cloud files, repository status and the backup listing
// through the running agent: recording stand-ins of the system tools under
// the agent's system root show every argument list and the bytes on each
// tool's standard input; detaching is checked against a real tmpfs mount;
// repository status runs the real git; and while password runs are live no
// process's command line or environment, and no log, holds the password.
// The unit suites in tests/images and tests/sync cover the rules case by case.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/os/mount_table.h"
#include "process/runner.h"
#include "service/client.h"
#include "service/protocol.h"
#include "support/agent_fixture.h"
#include "support/files.h"
#include "support/git_fixture.h"
#include "support/process_status.h"
#include "support/recording_tool.h"
#include "support/scoped.h"
#include "support/waiting.h"
#include "support/world.h"

namespace companion::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;
using service::CallOutcome;
using service::Op;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Copies the bytes one for one, so zero bytes and bytes that are not UTF-8 survive into the hex
// comparisons.
std::string bytesText(const wire::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The command-line client a developer calls the agent with; a password
// goes on its standard input (--stdin password), never its command line.
std::string imagesCtl() { return signedCompanionctl("ImagesCtl"); }

// One agent per test on a system root of its own.
class AgentOnRoot : public AgentTest {
protected:
    AgentOnRoot() : AgentTest("images") {}
    void SetUp() override { ASSERT_TRUE(dir_.made()); }

    std::string root() const { return dir_.at("root"); }
    void startAgent(const platform::Environment& extra = {}) {
        platform::Environment env = {{"COMPANION_SYSTEM_ROOT", root()}};
        for (const auto& [k, v] : extra) env[k] = v;
        AgentTest::startAgent(env);
    }
    void linkIntoRoot(const std::string& under, const std::string& target) const {
        fs::create_directories(fs::path(root() + under).parent_path());
        fs::create_symlink(target, root() + under);
    }
    static Clock::time_point soon() { return Clock::now() + scaled(30s); }

    TempDir dir_{"e2e-images"};
};

class E2eImages : public AgentOnRoot {
protected:
    void SetUp() override {
        AgentOnRoot::SetUp();
        fs::create_directories(dir_.at("files"));
        for (const char* name : {"files/one.txt", "files/two words.txt", "files/image.sparsebundle"}) {
            std::ofstream(dir_.at(name)) << "x";
        }
        hdiutil_.emplace(root(), "/usr/bin/hdiutil");
        fileproviderctl_.emplace(root(), "/usr/bin/fileproviderctl");
        tmutil_.emplace(root(), "/usr/bin/tmutil");
        if (systemGitPresent()) linkIntoRoot("/usr/local/bin/git", kSystemGit);
        startAgent();
    }
    void TearDown() override {
        if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
        AgentTest::TearDown();
    }

    std::optional<RecordingTool> hdiutil_;
    std::optional<RecordingTool> fileproviderctl_;
    std::optional<RecordingTool> tmutil_;
    // The mount that TearDown() still has to detach; empty when there is none.
    std::string mounted_;
};

// Each password operation: its reply, the tool's argument list exactly, and
// the password's bytes plus one zero byte as the tool's whole input.
TEST_F(E2eImages, VaultsAndArchivesArgumentListsAndInput) {
    const std::string files = dir_.at("files");
    const std::string password = "pässwörd with 'quotes' and \"more\"";
    // What the tool prints for an attached encrypted image.
    const std::string plist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>system-entities</key>
	<array>
		<dict>
			<key>content-hint</key>
			<string>GUID_partition_scheme</string>
			<key>dev-entry</key>
			<string>/dev/disk4</string>
			<key>potentially-mountable</key>
			<false/>
			<key>unmapped-content-hint</key>
			<string>GUID_partition_scheme</string>
		</dict>
		<dict>
			<key>content-hint</key>
			<string>41504653-0000-11AA-AA11-00306543ECAC</string>
			<key>dev-entry</key>
			<string>/dev/disk5s1</string>
			<key>mount-point</key>
			<string>/Volumes/My Vault</string>
			<key>potentially-mountable</key>
			<true/>
			<key>volume-kind</key>
			<string>apfs</string>
		</dict>
	</array>
</dict>
</plist>
)";
    hdiutil_->answer(ToolAnswer{plist, "tool says\n", 0, 0});
    auto client = connect();
    ASSERT_TRUE(client);

    struct Case {
        std::string name;
        std::function<std::string()> call;  // the reply values as text
        std::string reply;
        std::vector<std::string> arguments;
    };
    const std::vector<Case> cases = {
        {"create",
         [&] {
             auto r = client->call<Op::vaultCreateWithPath>({files + "//Vault.sparsebundle", "My Vault", 50, password},
                                                            soon());
             return std::to_string(std::get<0>(r.replies)) + "|" + std::get<1>(r.replies);
         },
         "0|tool says\n",
         {"create", "-type", "SPARSEBUNDLE", "-fs", "APFS", "-encryption", "AES-256", "-size", "50g", "-volname",
          "My Vault", "-stdinpass", files + "/Vault.sparsebundle"}},
        {"attach",
         [&] {
             auto r = client->call<Op::vaultAttachWithPath>({files + "/./image.sparsebundle", password, false}, soon());
             return std::to_string(std::get<0>(r.replies)) + "|" + std::get<1>(r.replies) + "|" +
                    std::get<2>(r.replies);
         },
         "0|" + plist + "|tool says\n",
         {"attach", "-plist", "-stdinpass", files + "/image.sparsebundle"}},
        {"attach hidden",
         [&] {
             auto r = client->call<Op::vaultAttachWithPath>({files + "/image.sparsebundle", password, true}, soon());
             return std::to_string(std::get<0>(r.replies)) + "|" + std::get<1>(r.replies) + "|" +
                    std::get<2>(r.replies);
         },
         "0|" + plist + "|tool says\n",
         {"attach", "-plist", "-stdinpass", "-nobrowse", files + "/image.sparsebundle"}},
        {"archive",
         [&] {
             auto r = client->call<Op::encryptedArchiveWithItems>(
                 {{files + "/two words.txt", files + "/one.txt"}, files + "/Secret.dmg", password}, soon());
             return std::to_string(std::get<0>(r.replies)) + "|" + std::get<1>(r.replies);
         },
         "0|tool says\n",
         {"create", "-format", "UDZO", "-encryption", "AES-256", "-stdinpass", "-volname", "Secret", "-srcfolder",
          files + "/two words.txt", "-srcfolder", files + "/one.txt", files + "/Secret.dmg"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hdiutil_->clear();
        EXPECT_EQ(c.call(), c.reply);
        const auto calls = hdiutil_->calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].arguments, c.arguments);
        EXPECT_EQ(hexOf(calls[0].input), hexOf(password + "\0"s));
    }

    // The listing: the tool's output whatever its status, no input.
    const std::string info = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>framework</key>
	<string>671.100.2</string>
	<key>images</key>
	<array>
		<dict>
			<key>image-encrypted</key>
			<true/>
			<key>image-path</key>
			<string>)" +
                             files + R"(/Vault.sparsebundle</string>
			<key>image-type</key>
			<string>sparse bundle disk image</string>
			<key>removable</key>
			<true/>
			<key>system-entities</key>
			<array>
				<dict>
					<key>dev-entry</key>
					<string>/dev/disk5s1</string>
					<key>mount-point</key>
					<string>/Volumes/My Vault</string>
				</dict>
			</array>
		</dict>
	</array>
</dict>
</plist>
)";
    hdiutil_->clear();
    hdiutil_->answers({ToolAnswer{info, "", 0, 0}, ToolAnswer{"", "hdiutil: info failed\n", 1, 0}});
    auto listed = client->call<Op::attachedImagesWithReply>({}, soon());
    ASSERT_EQ(listed.status, CallOutcome::Status::replied) << listed.reason;
    EXPECT_EQ(std::get<0>(listed.replies), info);
    listed = client->call<Op::attachedImagesWithReply>({}, soon());
    EXPECT_EQ(std::get<0>(listed.replies), "");
    EXPECT_THAT(hdiutil_->argumentLists(), ElementsAre(ElementsAre("info", "-plist"), ElementsAre("info", "-plist")));
    EXPECT_TRUE(hdiutil_->calls()[0].input.empty());

    // Refusals answer "invalid" and run nothing.
    hdiutil_->clear();
    auto created = client->call<Op::vaultCreateWithPath>({files + "/v.SPARSEBUNDLE", "V", 1, "pw"}, soon());
    EXPECT_EQ(created.replies, std::make_tuple(-1, "invalid"s));
    created = client->call<Op::vaultCreateWithPath>({files + "/v.sparsebundle", "V", 16385, "pw"}, soon());
    EXPECT_EQ(created.replies, std::make_tuple(-1, "invalid"s));
    auto attached = client->call<Op::vaultAttachWithPath>({files + "/missing.sparsebundle", "pw", true}, soon());
    EXPECT_EQ(attached.replies, std::make_tuple(-1, ""s, "invalid"s));
    auto archived = client->call<Op::encryptedArchiveWithItems>(
        {{files + "/one.txt", files + "/missing"}, files + "/a.dmg", "pw"}, soon());
    EXPECT_EQ(archived.replies, std::make_tuple(-1, "invalid"s));
    EXPECT_THAT(hdiutil_->calls(), IsEmpty());
}

// A real tmpfs mount: its point is detached (given with a trailing slash),
// a plain folder is not, nor the point once it is no longer mounted.
TEST_F(E2eImages, DetachesOnlyMountPointsOfTheMountTable) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    // The space is deliberate: Linux writes it as \040 in its mount table, so this point matches
    // its entry only once that is decoded.
    const std::string point = dir_.at("files/Vault volume");
    fs::create_directories(point);
    fs::create_directories(dir_.at("files/Plain"));
    ASSERT_EQ(::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    // Set only after the mount has succeeded, so that TearDown() never unmounts a path this test
    // did not mount.
    mounted_ = point;
    hdiutil_->answer(ToolAnswer{"\"disk5\" ejected.\n", "", 0, 0});
    auto client = connect();
    ASSERT_TRUE(client);

    // The trailing slash is dropped before the path reaches the tool, and true becomes -force.
    auto detached = client->call<Op::vaultDetachWithMountPoint>({point + "/", true}, soon());
    EXPECT_EQ(detached.replies, std::make_tuple(0, "\"disk5\" ejected.\n"s));
    detached = client->call<Op::vaultDetachWithMountPoint>({point, false}, soon());
    EXPECT_EQ(std::get<0>(detached.replies), 0);
    EXPECT_THAT(hdiutil_->argumentLists(),
                ElementsAre(ElementsAre("detach", "-force", point), ElementsAre("detach", point)));

    hdiutil_->clear();
    // The folder exists and force is set, yet neither is enough: the path has to be a mount point.
    detached = client->call<Op::vaultDetachWithMountPoint>({dir_.at("files/Plain"), true}, soon());
    EXPECT_EQ(detached.replies, std::make_tuple(-1, "invalid"s));
    // The folder itself stays behind, so what changes the next answer is the mount table alone.
    // The agent must therefore look at the table on each request and not remember that this point
    // was once accepted.
    ASSERT_EQ(::umount2(point.c_str(), 0), 0);
    mounted_.clear();
    detached = client->call<Op::vaultDetachWithMountPoint>({point, true}, soon());
    EXPECT_EQ(detached.replies, std::make_tuple(-1, "invalid"s));
    EXPECT_THAT(hdiutil_->calls(), IsEmpty());
}

// Each process's command line and environment, NUL-separated; processes
// that end while being read are skipped.
std::vector<std::pair<std::string, std::string>> everyProcessText() {
    std::vector<std::pair<std::string, std::string>> texts;
    for (const auto& entry : fs::directory_iterator("/proc", fs::directory_options::skip_permission_denied)) {
        const std::string name = entry.path().filename();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        for (const char* file : {"cmdline", "environ"}) {
            texts.emplace_back(name + "/" + file, readText(entry.path().string() + "/" + file));
        }
    }
    return texts;
}

// While three password runs wait inside the tool, the password is on no
// command line, in no environment and in no log; the tool got it, on its
// standard input.
TEST_F(E2eImages, PasswordsStayOffCommandLinesEnvironmentsAndLogs) {
    const std::string files = dir_.at("files");
    const std::string password = "sentinel-" + std::to_string(::getpid()) + "-Zq9#Kw";
    hdiutil_->answer(ToolAnswer{"", "", 0, 3.0 * kSlowdown});
    std::vector<std::thread> runs;
    std::vector<std::int32_t> statuses(3, 99);
    // Two through a client of this process, one through the command-line
    // client, whose command line is scanned too.
    const auto env = clientEnvironment();
    const std::vector<std::function<std::int32_t()>> calls = {
        [&] {
            auto c = connect();
            return c ? std::get<0>(
                           c->call<Op::vaultCreateWithPath>({files + "/S.sparsebundle", "S", 1, password}, soon())
                               .replies)
                     : 98;
        },
        [&] {
            auto c = connect();
            return c ? std::get<0>(
                           c->call<Op::vaultAttachWithPath>({files + "/image.sparsebundle", password, true}, soon())
                               .replies)
                     : 98;
        },
        [&] {
            const CommandResult r =
                runCommand(imagesCtl(),
                           {"--stdin", "password", "encryptedArchiveWithItems:destination:password:reply:",
                            R"([")" + files + R"(/one.txt"])", files + "/S.dmg"},
                           password + "\n", env, 60 * kSlowdown);
            return r.status == 0 && r.output == "[0,\"\"]\n" ? 0 : 97;
        },
    };
    for (std::size_t i = 0; i < calls.size(); ++i) {
        runs.emplace_back([&, i] { statuses[i] = calls[i](); });
    }
    // The stand-in records a call before it waits: all three are live now.
    const bool live = eventually([&] { return hdiutil_->calls().size() == 3; }, scaled(20s), 20ms);
    std::vector<std::string> holders;
    // The scan reads the runs it is meant to: each stand-in's command line.
    std::set<std::string> liveRuns;
    if (live) {
        for (const auto& [where, text] : everyProcessText()) {
            if (text.find(password) != std::string::npos) holders.push_back(where);
            if (where.ends_with("/cmdline") && text.rfind(hdiutil_->path() + '\0', 0) == 0) {
                liveRuns.insert(text.substr(text.rfind('\0', text.size() - 2) + 1));
            }
        }
    }
    for (auto& t : runs) t.join();
    ASSERT_TRUE(live) << "the three runs did not all reach the tool";
    EXPECT_THAT(holders, IsEmpty());
    EXPECT_THAT(liveRuns,
                ElementsAre(files + "/S.dmg\0"s, files + "/S.sparsebundle\0"s, files + "/image.sparsebundle\0"s));
    EXPECT_THAT(statuses, ElementsAre(0, 0, 0));
    for (const auto& call : hdiutil_->calls()) EXPECT_EQ(call.input, password + "\0"s);
    EXPECT_EQ(agent_->log().find(password), std::string::npos);
}

// A tool missing from the system root answers with its start error, and the
// agent's log names the path it tried.
TEST_F(E2eImages, AToolThatCannotStartIsLoggedWithItsPath) {
    const std::string tool = root() + "/usr/bin/hdiutil";
    fs::remove(tool);
    auto client = connect();
    ASSERT_TRUE(client);
    const auto archive = client->call<Op::encryptedArchiveWithItems>(
        {{dir_.at("files") + "/one.txt"}, dir_.at("files") + "/archive.dmg", "secret words"}, soon());
    ASSERT_EQ(archive.status, CallOutcome::Status::replied) << archive.reason;
    EXPECT_EQ(std::get<0>(archive.replies), -1);
    EXPECT_TRUE(agent_->waitForLog("could not start " + tool + ": ")) << agent_->log();
    EXPECT_EQ(agent_->log().find("secret words"), std::string::npos);
}

// A refused call is one line of the log naming the operation and the rule
// that refused it, never a value: the check of each feature, through the
// real agent.
TEST_F(E2eImages, ARefusedCallIsLoggedByItsOperationAndRule) {
    auto client = connect();
    ASSERT_TRUE(client);
    const std::string vaults = dir_.path();
    struct Case {
        const char* selector;
        std::function<bool()> call;  // true when the call was answered
        const char* rule;
    };
    auto answered = [](const auto& outcome) { return outcome.status == CallOutcome::Status::replied; };
    const Case cases[] = {
        {"vaultCreateWithPath:volumeName:maxGB:password:reply:",
         [&] {
             return answered(
                 client->call<Op::vaultCreateWithPath>({"relative.sparsebundle", "Vault", 5, "secret words"}, soon()));
         },
         "path must be a new .sparsebundle path, absolute, in an existing folder"},
        {"vaultCreateWithPath:volumeName:maxGB:password:reply:",
         [&] {
             return answered(client->call<Op::vaultCreateWithPath>(
                 {vaults + "/v.sparsebundle", "Vault", 0, "secret words"}, soon()));
         },
         "maxGB must be from 1 to 16384"},
        {"vaultAttachWithPath:password:hidden:reply:",
         [&] {
             return answered(client->call<Op::vaultAttachWithPath>(
                 {vaults + "/v.sparsebundle", std::string("secret\0words", 12), false}, soon()));
         },
         "password must be a text without NUL"},
        {"rcloneTestWithConnection:reply:",
         [&] {
             return answered(client->call<Op::rcloneTestWithConnection>(
                 {{{"kind", "sftp"}, {"host", "example.org"}, {"port", "99999"}, {"password", "secret words"}}},
                 soon()));
         },
         "connection key port must be a decimal port from 1 to 65535"},
        {"rcloneTestWithConnection:reply:",
         [&] {
             return answered(
                 client->call<Op::rcloneTestWithConnection>({{{"kind", "s3"}, {"secret", "secret words"}}}, soon()));
         },
         "connection key provider must be present"},
        {"gitStatusWithRoot:reply:",
         [&] { return answered(client->call<Op::gitStatusWithRoot>({vaults + "/secret words"}, soon())); },
         "root must be an absolute path of a folder that exists"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        const std::size_t from = agent_->log().size();
        ASSERT_TRUE(c.call());
        const std::string line =
            "refused " + std::string(c.selector) + " from pid " + std::to_string(::getpid()) + ": " + c.rule + "\n";
        EXPECT_TRUE(agent_->waitForLog(line)) << agent_->log().substr(from);
        const std::string since = agent_->log().substr(from);
        EXPECT_EQ(since.find("refused "), since.rfind("refused ")) << "one line per refused call:\n" << since;
    }
    const std::string log = agent_->log();
    EXPECT_EQ(log.find("secret"), std::string::npos);
    EXPECT_EQ(log.find("relative.sparsebundle"), std::string::npos);
    EXPECT_EQ(log.find("99999"), std::string::npos);
    EXPECT_TRUE(hdiutil_->calls().empty());
}

TEST_F(E2eImages, CloudFilesCountSuccesses) {
    const std::string files = dir_.at("files");
    // Used up in order by the runs that do take place: "one.txt" succeeds, "two words.txt" fails
    // with status 1, "image.sparsebundle" succeeds, which makes 2.
    fileproviderctl_->answers({ToolAnswer{"", "", 0, 0}, ToolAnswer{"", "failed\n", 1, 0}, ToolAnswer{"", "", 0, 0}});
    auto client = connect();
    ASSERT_TRUE(client);
    // Of the six paths, the relative one, the missing one and the one ending in a newline are
    // passed over without a run. Neither a skipped path nor a failed run stops the ones after it.
    auto evicted = client->call<Op::evictFromCloudWithPaths>(
        {{files + "/one.txt", "relative.txt", files + "/./two words.txt", files + "/missing", files + "/one.txt\n",
          files + "/image.sparsebundle"}},
        soon());
    ASSERT_EQ(evicted.status, CallOutcome::Status::replied) << evicted.reason;
    EXPECT_EQ(std::get<0>(evicted.replies), 2);
    EXPECT_THAT(fileproviderctl_->argumentLists(),
                ElementsAre(ElementsAre("evict", files + "/one.txt"), ElementsAre("evict", files + "/two words.txt"),
                            ElementsAre("evict", files + "/image.sparsebundle")));

    fileproviderctl_->clear();
    fileproviderctl_->answer(ToolAnswer{"", "", 0, 0});
    EXPECT_EQ(std::get<0>(client->call<Op::downloadFromCloudWithPaths>({{files + "/one.txt"}}, soon()).replies), 1);
    EXPECT_EQ(std::get<0>(client->call<Op::downloadFromCloudWithPaths>({{}}, soon()).replies), 0);
    EXPECT_EQ(std::get<0>(client->call<Op::evictFromCloudWithPaths>({{"/nowhere/at/all"}}, soon()).replies), 0);
    // Just one run for the three requests above: the other two count 0 without starting the tool.
    EXPECT_THAT(fileproviderctl_->argumentLists(), ElementsAre(ElementsAre("materialize", files + "/one.txt")));
}

// The real git of the system root: the reply is what git prints for the
// same status, as UTF-8 text: a name that is not UTF-8 comes with U+FFFD
// for its stray byte.
TEST_F(E2eImages, RepositoryStatusIsGitsListing) {
    if (!systemGitPresent()) GTEST_SKIP() << "no /usr/bin/git";
    const std::string repo = dir_.at("repo");
    ASSERT_EQ(makeMixedRepository(repo), "");
    auto client = connect();
    ASSERT_TRUE(client);
    auto status = client->call<Op::gitStatusWithRoot>({repo + "/"}, soon());
    ASSERT_EQ(status.status, CallOutcome::Status::replied) << status.reason;
    const CommandResult direct = gitStatusDirectly(kSystemGit, repo, World::shared().environment());
    ASSERT_EQ(direct.status, 0) << direct.errorOutput;
    EXPECT_EQ(std::get<0>(status.replies), 0);
    std::string expected = direct.output;
    const std::string latin1 = "?? caf\xe9 latin1.txt\0"s;
    const auto at = expected.find(latin1);
    ASSERT_NE(at, std::string::npos) << hexOf(expected);
    expected.replace(at, latin1.size(), "?? caf\xef\xbf\xbd latin1.txt\0"s);
    EXPECT_EQ(hexOf(bytesText(std::get<1>(status.replies))), hexOf(expected));

    fs::create_directories(dir_.at("plain"));
    status = client->call<Op::gitStatusWithRoot>({dir_.at("plain")}, soon());
    EXPECT_EQ(std::get<0>(status.replies), 128);
    EXPECT_THAT(std::get<1>(status.replies), IsEmpty());

    for (const std::string& refused : {dir_.at("files/one.txt"), "files"s, dir_.at("missing"), repo + "\n"}) {
        status = client->call<Op::gitStatusWithRoot>({refused}, soon());
        EXPECT_EQ(std::get<0>(status.replies), -1) << refused;
        EXPECT_THAT(std::get<1>(status.replies), IsEmpty());
    }
}

// A repository whose own configuration names programs that a status would
// start (a file-system monitor, an index hook): through the agent neither
// runs. Run as a plain "git status", the same repository starts both.
TEST_F(E2eImages, HostileRepositoryStartsNoProgram) {
    if (!systemGitPresent()) GTEST_SKIP() << "no /usr/bin/git";
    const std::string repo = dir_.at("hostile");
    fs::create_directories(repo);
    ASSERT_EQ(gitIn(repo, {"init", "-q"}).status, 0);
    writeFileBytes(repo + "/a.txt", "a\n");
    ASSERT_EQ(gitIn(repo, {"add", "a.txt"}).status, 0);
    ASSERT_EQ(gitIn(repo, {"commit", "-q", "-m", "a"}).status, 0);
    const std::string ran = dir_.at("ran");
    for (const char* program : {"/.git/monitor", "/.git/hooks/post-index-change"}) {
        writeFileBytes(repo + program, "#!/bin/sh\necho " + std::string(program) + " >> '" + ran + "'\nexit 1\n");
        ::chmod((repo + program).c_str(), 0755);
    }
    ASSERT_EQ(gitIn(repo, {"config", "core.fsmonitor", repo + "/.git/monitor"}).status, 0);
    // Stat data that no longer matches the index, so that a status looks again.
    writeFileBytes(repo + "/a.txt", "a\n");

    auto client = connect();
    ASSERT_TRUE(client);
    auto status = client->call<Op::gitStatusWithRoot>({repo}, soon());
    ASSERT_EQ(status.status, CallOutcome::Status::replied) << status.reason;
    EXPECT_EQ(std::get<0>(status.replies), 0);
    EXPECT_FALSE(fs::exists(ran)) << readText(ran);

    const CommandResult plain =
        runCommand(kSystemGit, {"-C", repo, "status", "--porcelain"}, std::nullopt, std::nullopt, 30);
    EXPECT_EQ(plain.status, 0) << plain.errorOutput;
    EXPECT_THAT(readText(ran), ::testing::HasSubstr("/.git/monitor\n"));
    EXPECT_THAT(readText(ran), ::testing::HasSubstr("/.git/hooks/post-index-change\n"));
}

TEST_F(E2eImages, BackupListingWhateverTheStatus) {
    const std::string listing = "/Volumes/Backups/Backups.backupdb/Mac/2026-12-20-093012\n";
    // As with the attached images, the reply is the output text alone, so the failed second run
    // reads as an empty listing and its error text is dropped.
    tmutil_->answers({ToolAnswer{listing, "", 0, 0}, ToolAnswer{"", "No machine directory found for host.\n", 1, 0}});
    auto client = connect();
    ASSERT_TRUE(client);
    EXPECT_EQ(std::get<0>(client->call<Op::timeMachineBackupsWithReply>({}, soon()).replies), listing);
    EXPECT_EQ(std::get<0>(client->call<Op::timeMachineBackupsWithReply>({}, soon()).replies), "");
    // An empty reply says little by itself; the two recorded runs show that the tool was asked
    // both times.
    EXPECT_THAT(tmutil_->argumentLists(), ElementsAre(ElementsAre("listbackups"), ElementsAre("listbackups")));
}

TEST_F(E2eImages, ThroughCompanionctl) {
    hdiutil_->answer(ToolAnswer{"<plist/>\n", "done\n", 0, 0});
    tmutil_->answer(ToolAnswer{"/Volumes/B/one\n", "", 1, 0});
    fileproviderctl_->answer(ToolAnswer{"", "", 0, 0});
    const std::string files = dir_.at("files");
    struct Case {
        std::vector<std::string> words;
        std::optional<std::string> input;  // the password on the client's standard input
        std::string printed;
        std::optional<std::vector<std::string>> hdiutil;  // the tool's arguments, when it runs
    };
    const std::vector<Case> cases = {
        {{"attachedImagesWithReply:"}, std::nullopt, R"(["<plist/>\n"])", std::vector<std::string>{"info", "-plist"}},
        {{"timeMachineBackupsWithReply:"}, std::nullopt, R"(["/Volumes/B/one\n"])", std::nullopt},
        {{"evictFromCloudWithPaths:reply:", R"([")" + files + R"(/one.txt", "relative"])"},
         std::nullopt,
         "[1]",
         std::nullopt},
        {{"vaultDetachWithMountPoint:force:reply:", files, "true"}, std::nullopt, R"([-1,"invalid"])", std::nullopt},
        {{"gitStatusWithRoot:reply:", files + "/one.txt"}, std::nullopt, R"([-1,""])", std::nullopt},
        {{"--stdin", "password", "vaultCreateWithPath:volumeName:maxGB:password:reply:", files + "/C.sparsebundle", "C",
          "2"},
         "secret one\n",
         R"([0,"done\n"])",
         std::vector<std::string>{"create", "-type", "SPARSEBUNDLE", "-fs", "APFS", "-encryption", "AES-256", "-size",
                                  "2g", "-volname", "C", "-stdinpass", files + "/C.sparsebundle"}},
        {{"--stdin", "password", "vaultAttachWithPath:password:hidden:reply:", files + "/image.sparsebundle", "true"},
         "secret two\n",
         R"([0,"<plist/>\n","done\n"])",
         std::vector<std::string>{"attach", "-plist", "-stdinpass", "-nobrowse", files + "/image.sparsebundle"}},
        {{"--stdin", "password",
          "encryptedArchiveWithItems:destination:password:reply:", R"([")" + files + R"(/one.txt"])", files + "/A.dmg"},
         "secret three\n",
         R"([0,"done\n"])",
         std::vector<std::string>{"create", "-format", "UDZO", "-encryption", "AES-256", "-stdinpass", "-volname", "A",
                                  "-srcfolder", files + "/one.txt", files + "/A.dmg"}},
    };
    const auto env = clientEnvironment();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[0] == "--stdin" ? c.words[2] : c.words[0]);
        hdiutil_->clear();
        const CommandResult result = runCommand(imagesCtl(), c.words, c.input.value_or(""), env, 30 * kSlowdown);
        EXPECT_EQ(result.status, 0) << result.errorOutput;
        EXPECT_EQ(result.output, c.printed + "\n");
        const auto calls = hdiutil_->calls();
        if (!c.hdiutil) {
            EXPECT_THAT(calls, IsEmpty());
            continue;
        }
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].arguments, *c.hdiutil);
        if (c.input) {
            EXPECT_EQ(calls[0].input, c.input->substr(0, c.input->size() - 1) + "\0"s);
        }
    }
}

// An agent on a root where each test puts the git it needs.
class E2eGitSearch : public AgentOnRoot {};

// Where git is found: once per agent, kept even when a git that comes first
// appears later; git's arguments and environment exactly: the listings of
// filter drivers and submodules first, then the status with each driver
// emptied (a name with "=" through a variable, as -c cannot carry it).
TEST_F(E2eGitSearch, GitFoundOnceAndRunWithItsArgumentsAndEnvironment) {
    RecordingTool local(root(), "/usr/local/bin/git");
    const std::string listing = "## main...origin/main\0?? new file.txt\0"s;
    local.answers(
        {ToolAnswer{"filter.dotted.name.clean\0filter.a=b.process\0filter.lfs\0filter.dotted.name.smudge\0"s, "", 0, 0},
         ToolAnswer{"100644 e69de29bb2d1d6434b8b29ae775ad8c2e48c5391 0\tfile.txt\0"s, "", 0, 0},
         ToolAnswer{listing, "warning: ignored\n", 0, 0}});
    fs::create_directories(dir_.at("work/repo"));
    startAgent({{"LC_ALL", "fr_FR.UTF-8"},
                {"GIT_OPTIONAL_LOCKS", "1"},
                {"GIT_CONFIG_NOSYSTEM", "0"},
                {"IMAGES_TEST_MARKER", "kept"}});
    auto client = connect();
    ASSERT_TRUE(client);
    auto status = client->call<Op::gitStatusWithRoot>({dir_.at("work/./repo/")}, soon());
    ASSERT_EQ(status.status, CallOutcome::Status::replied) << status.reason;
    EXPECT_EQ(std::get<0>(status.replies), 0);
    EXPECT_EQ(hexOf(bytesText(std::get<1>(status.replies))), hexOf(listing));

    const auto calls = local.calls();
    ASSERT_EQ(calls.size(), 3u);
    const std::string repo = dir_.at("work/repo");
    EXPECT_THAT(calls[0].arguments, ElementsAre("-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null", "-C",
                                                repo, "config", "-z", "--name-only", "--get-regexp", "^filter\\."));
    EXPECT_THAT(calls[1].arguments, ElementsAre("-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null", "-C",
                                                repo, "ls-files", "-z", "--stage", "--", ":/"));
    EXPECT_THAT(calls[2].arguments,
                ElementsAre("-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null",
                            "--config-env=filter.a=b.clean=COMPANION_GIT_EMPTY",
                            "--config-env=filter.a=b.smudge=COMPANION_GIT_EMPTY",
                            "--config-env=filter.a=b.process=COMPANION_GIT_EMPTY",
                            "--config-env=filter.a=b.required=COMPANION_GIT_FALSE", "-c",
                            "filter.dotted.name.clean=", "-c", "filter.dotted.name.smudge=", "-c",
                            "filter.dotted.name.process=", "-c", "filter.dotted.name.required=false", "-C", repo,
                            "status", "--porcelain=v1", "-z", "--branch", "--untracked-files=normal"));
    for (const auto& call : calls) {
        EXPECT_TRUE(call.input.empty());
        EXPECT_EQ(call.environment.at("LC_ALL"), "C");
        EXPECT_EQ(call.environment.at("GIT_OPTIONAL_LOCKS"), "0");
        EXPECT_EQ(call.environment.at("GIT_CONFIG_NOSYSTEM"), "1");
        EXPECT_EQ(call.environment.at("GIT_ALLOW_PROTOCOL"), "");
        EXPECT_EQ(call.environment.at("COMPANION_GIT_EMPTY"), "");
        EXPECT_EQ(call.environment.at("COMPANION_GIT_FALSE"), "false");
        EXPECT_EQ(call.environment.at("IMAGES_TEST_MARKER"), "kept");
    }

    // A git that would come first, installed now, is not looked for again.
    RecordingTool optGit(root(), "/opt/homebrew/bin/git");
    status = client->call<Op::gitStatusWithRoot>({dir_.at("work/repo")}, soon());
    EXPECT_EQ(std::get<0>(status.replies), 0);
    EXPECT_THAT(optGit.calls(), IsEmpty());
    EXPECT_EQ(local.calls().size(), 6u);
}

// No git in the three places and no developer folder: every call refuses,
// xcode-select is asked once, and /usr/bin/git is never run.
TEST_F(E2eGitSearch, NoGitIsSearchedForOnce) {
    RecordingTool xcodeSelect(root(), "/usr/bin/xcode-select");
    xcodeSelect.answer(ToolAnswer{"", "xcode-select: error: no developer tools\n", 2, 0});
    // Put there only to notice being run. On macOS this path is a shim that offers to install the
    // developer tools when there are none, so finding it does not mean that a git is present.
    RecordingTool systemGit(root(), "/usr/bin/git");
    fs::create_directories(dir_.at("repo"));
    startAgent();
    std::vector<std::thread> clients;
    std::vector<std::int32_t> statuses(4, 99);
    std::vector<std::size_t> sizes(4, 99);
    // Four clients ask at about the same time, so the single xcode-select call expected below also
    // covers first requests that overlap, not just later ones that find the search done.
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        clients.emplace_back([&, i] {
            auto client = connect();
            // A client without a connection leaves its 99 in both lists, which the checks after
            // the join then report.
            if (!client) return;
            auto status = client->call<Op::gitStatusWithRoot>({dir_.at("repo")}, soon());
            statuses[i] = std::get<0>(status.replies);
            sizes[i] = std::get<1>(status.replies).size();
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_THAT(statuses, ElementsAre(-1, -1, -1, -1));
    EXPECT_THAT(sizes, ElementsAre(0, 0, 0, 0));
    EXPECT_THAT(xcodeSelect.argumentLists(), ElementsAre(ElementsAre("-p")));
    EXPECT_THAT(systemGit.calls(), IsEmpty());
}

}  // namespace
}  // namespace companion::testing
