// Repository status against the real git: the listing is git's, as UTF-8
// text; no program that the repository's configuration names runs, and the
// listing stays right; refusals run nothing; and where git is looked for, in
// which order, under a system root of the test's own.
#include "sync/git_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "feature/environment.h"
#include "support/git_fixture.h"
#include "support/refusal_printer.h"
#include "support/recording_tool.h"
#include "support/scoped.h"
#include "sync/backups.h"

namespace companion::sync {
namespace {

namespace fs = std::filesystem;
using companion::testing::hexOf;
using companion::testing::RecordingTool;
using companion::testing::ScopedEnv;
using companion::testing::TempDir;
using companion::testing::ToolAnswer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// `overrides` on top of this process's environment.
GitTools realGit(std::shared_ptr<int> runs = std::make_shared<int>(0), platform::Environment overrides = {}) {
    return GitTools{[runs](const std::string& executable, const std::vector<std::string>& arguments,
                           const std::optional<std::string>& input,
                           const std::optional<platform::Environment>& environment, double limit) {
                        ++*runs;
                        return runCommandKeepingOutputBytes(executable, arguments, input, environment, limit);
                    },
                    [] { return std::optional<std::string>(companion::testing::kSystemGit); },
                    [overrides] {
                        platform::Environment environment = feature::processEnvironment();
                        for (const auto& [key, value] : overrides) environment.insert_or_assign(key, value);
                        return environment;
                    }};
}

std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class GitStatusTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip or a failed assertion in SetUp keeps the test body from running, so the tests may
        // rely on git and on dir_.
        if (!companion::testing::systemGitPresent()) GTEST_SKIP() << "no /usr/bin/git";
        ASSERT_TRUE(dir_.made());
    }
    TempDir dir_{"git-status"};
};

TEST_F(GitStatusTest, ListingIsGitsOwnAsText) {
    const std::string repo = dir_.at("repo");
    ASSERT_EQ(companion::testing::makeMixedRepository(repo), "");
    const GitStatus git(realGit());
    ASSERT_EQ(git.gitStatusWithRootCheck(repo + "/./"), std::nullopt);
    const feature::StatusText reply = git.status(repo + "/./");
    const CommandResult direct =
        companion::testing::gitStatusDirectly(companion::testing::kSystemGit, repo, feature::processEnvironment());
    ASSERT_EQ(direct.status, 0) << direct.errorOutput;
    EXPECT_EQ(reply.status, 0);
    // git's bytes, but for the one name that is not UTF-8: its stray byte
    // becomes U+FFFD.
    std::string expected = direct.output;
    const std::string latin1 = "caf\xe9 latin1.txt";
    const auto at = expected.find(latin1);
    ASSERT_NE(at, std::string::npos) << hexOf(expected);
    expected.replace(at, latin1.size(), "caf\xef\xbf\xbd latin1.txt");
    EXPECT_EQ(hexOf(reply.text), hexOf(expected));
    // The row answers the same bytes.
    std::optional<std::tuple<std::int32_t, feature::Bytes>> answered;
    git.gitStatusWithRoot(
        repo, [&answered](std::int32_t status, feature::Bytes bytes) { answered.emplace(status, std::move(bytes)); });
    ASSERT_TRUE(answered);
    EXPECT_EQ(std::get<0>(*answered), 0);
    EXPECT_EQ(hexOf(std::string(std::get<1>(*answered).begin(), std::get<1>(*answered).end())), hexOf(expected));

    // The fixture shows what it is meant to: every kind of entry, a name
    // with a line feed as it is on disk, and nothing ignored.
    const std::string& out = reply.text;
    EXPECT_EQ(out.rfind("## ", 0), 0u) << out;
    using namespace std::string_literals;
    for (const std::string& entry :
         {" M changed.txt\0"s, "A  staged new.txt\0"s, "R  new name.txt\0old name.txt\0"s, " D deleted.txt\0"s,
          "?? untracked file.txt\0"s, "?? line\nbreak.txt\0"s, "?? caf\xef\xbf\xbd latin1.txt\0"s}) {
        EXPECT_THAT(out, HasSubstr(entry)) << hexOf(entry);
    }
    EXPECT_THAT(out, ::testing::Not(HasSubstr("build")));
    EXPECT_THAT(out, ::testing::Not(HasSubstr("module.o")));
}

TEST_F(GitStatusTest, FolderOutsideARepository) {
    const std::string plain = dir_.at("plain");
    fs::create_directories(plain);
    ScopedEnv ceiling("GIT_CEILING_DIRECTORIES", dir_.path().c_str());
    const GitStatus git(realGit());
    ASSERT_EQ(git.gitStatusWithRootCheck(plain), std::nullopt);
    const feature::StatusText reply = git.status(plain);
    EXPECT_EQ(reply.status, 128);
    EXPECT_THAT(reply.text, IsEmpty());
}

// A repository whose configuration names programs that a status would start,
// each program adding its name to a file of marks when it runs. Through
// GitStatus none runs and the listing is what git gives without them (the
// filters here change nothing); a plain "git status" of the same repository
// afterwards starts the ones named in `plainRuns`, which shows that each case
// is live (a smudge filter runs on checkout, not in a status, and the index
// hook only where the status may write the index). The drivers' names hold a
// dot, an "=", a quote and a backslash.
TEST_F(GitStatusTest, NoProgramOfTheRepositoryRuns) {
    using namespace std::string_literals;
    using companion::testing::gitIn;
    using companion::testing::writeFileBytes;
    struct Setup {
        std::string repo;
        std::string marks;
        std::string userConfig;  // GIT_CONFIG_GLOBAL
        // A program at `path` that marks `name`; a filter copies its input
        // through, anything else fails.
        std::string program(const std::string& name, bool filter = true) const {
            const std::string path = repo + ".programs/" + name;
            writeFileBytes(path,
                           "#!/bin/sh\necho " + name + " >> '" + marks + "'\n" + (filter ? "exec cat\n" : "exit 1\n"));
            ::chmod(path.c_str(), 0755);
            return path;
        }
        void config(const std::string& folder, const std::string& key, const std::string& value) const {
            const CommandResult r = gitIn(folder, {"config", key, value});
            ASSERT_EQ(r.status, 0) << key << ": " << r.errorOutput;
        }
        void configFile(const std::string& file, const std::string& key, const std::string& value) const {
            const CommandResult r = gitIn(repo, {"config", "--file", file, key, value});
            ASSERT_EQ(r.status, 0) << key << ": " << r.errorOutput;
        }
        // The index asks for a blob that is gone, in a partial clone of a
        // remote that the rest of the case describes.
        void partialCloneMissingABlob() const {
            ASSERT_EQ(gitIn(repo, {"mv", "long.txt", "renamed.txt"}).status, 0);
            writeFileBytes(repo + "/renamed.txt", readBytes(repo + "/renamed.txt") + "more\n");
            ASSERT_EQ(gitIn(repo, {"add", "renamed.txt"}).status, 0);
            const std::string blob = gitIn(repo, {"rev-parse", "HEAD:long.txt"}).output.substr(0, 40);
            ASSERT_TRUE(fs::remove(repo + "/.git/objects/" + blob.substr(0, 2) + "/" + blob.substr(2)));
            config(repo, "core.repositoryFormatVersion", "1");
            config(repo, "extensions.partialClone", "origin");
            config(repo, "remote.origin.promisor", "true");
        }
    };
    // A repository at `folder` holding s.txt (filtered by `driver`) and
    // m.txt, and a submodule "deep" of `deep` when given.
    const auto makeSubmoduleSource = [](const std::string& folder, const std::string& driver, const std::string& deep) {
        fs::create_directories(folder);
        ASSERT_EQ(gitIn(folder, {"init", "-q"}).status, 0);
        writeFileBytes(folder + "/.gitattributes", "s.txt filter=" + driver + "\n");
        writeFileBytes(folder + "/s.txt", "s\n");
        writeFileBytes(folder + "/m.txt", "m\n");
        if (!deep.empty()) {
            const CommandResult added =
                gitIn(folder, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", deep, "deep"});
            ASSERT_EQ(added.status, 0) << added.errorOutput;
        }
        ASSERT_EQ(gitIn(folder, {"add", "-A"}).status, 0);
        ASSERT_EQ(gitIn(folder, {"commit", "-q", "-m", "s"}).status, 0);
    };
    struct Case {
        std::string name;
        std::function<void(const Setup&)> configure;
        std::vector<std::string> plainRuns;
        std::optional<std::string> listing;  // absent: git fails, having read no missing object
    };
    const std::string plainListing = "## main\0 M changed.txt\0?? new.txt\0"s;
    const std::vector<Case> cases = {
        {"clean and smudge filter, required",
         [](const Setup& s) {
             s.config(s.repo, "filter.dotted.name.clean", s.program("clean"));
             s.config(s.repo, "filter.dotted.name.smudge", s.program("smudge"));
             s.config(s.repo, "filter.dotted.name.required", "true");
         },
         {"clean"},
         plainListing},
        {"filter process, required",
         [](const Setup& s) {
             s.config(s.repo, "filter.a=b.process", s.program("process"));
             s.config(s.repo, "filter.a=b.required", "true");
         },
         {"process"},
         plainListing},
        {"filter of the user's file",
         [](const Setup& s) { s.configFile(s.userConfig, "filter.Up\"q\\.clean", s.program("user")); },
         {"user"},
         plainListing},
        {"filter of a file included for this repository",
         [](const Setup& s) {
             s.config(s.repo, "includeIf.gitdir:" + s.repo + "/.path", s.repo + ".included");
             s.configFile(s.repo + ".included", "filter.included.clean", s.program("included"));
         },
         {"included"},
         plainListing},
        {"file-system monitor",
         [](const Setup& s) { s.config(s.repo, "core.fsmonitor", s.program("fsmonitor", false)); },
         {"fsmonitor"},
         plainListing},
        {"index hook",
         [](const Setup& s) { fs::copy_file(s.program("hook", false), s.repo + "/.git/hooks/post-index-change"); },
         {"hook"},
         plainListing},
        {"submodules' own filters and monitor, nested",
         [&makeSubmoduleSource](const Setup& s) {
             makeSubmoduleSource(s.repo + ".deep", "deep", "");
             makeSubmoduleSource(s.repo + ".middle", "sub=driver", s.repo + ".deep");
             for (const std::vector<std::string>& arguments :
                  {std::vector<std::string>{"submodule", "add", "-q", s.repo + ".middle", "sub"},
                   std::vector<std::string>{"submodule", "update", "-q", "--init", "--recursive"}}) {
                 std::vector<std::string> all = {"-c", "protocol.file.allow=always"};
                 all.insert(all.end(), arguments.begin(), arguments.end());
                 const CommandResult r = gitIn(s.repo, all);
                 ASSERT_EQ(r.status, 0) << r.errorOutput;
             }
             ASSERT_EQ(gitIn(s.repo, {"commit", "-q", "-m", "submodule"}).status, 0);
             s.config(s.repo + "/sub", "filter.sub=driver.clean", s.program("sub-clean"));
             s.config(s.repo + "/sub", "filter.sub=driver.required", "true");
             s.config(s.repo + "/sub", "core.fsmonitor", s.program("sub-fsmonitor", false));
             s.config(s.repo + "/sub/deep", "filter.deep.clean", s.program("deep-clean"));
             for (const char* stale : {"/sub/s.txt", "/sub/deep/s.txt"}) {
                 fs::last_write_time(s.repo + stale, fs::last_write_time(s.repo + stale) - std::chrono::hours(24));
             }
             writeFileBytes(s.repo + "/sub/deep/m.txt", "changed\n");
         },
         {"sub-clean", "sub-fsmonitor", "deep-clean"},
         "## main\0 M changed.txt\0 M sub\0?? new.txt\0"s},
        {"partial clone fetching by a command",
         [](const Setup& s) {
             s.partialCloneMissingABlob();
             s.config(s.repo, "remote.origin.url", "ext::" + s.program("transport", false));
             s.config(s.repo, "protocol.ext.allow", "always");
         },
         {"transport"},
         std::nullopt},
        {"partial clone fetching by its upload program",
         [](const Setup& s) {
             s.partialCloneMissingABlob();
             s.config(s.repo, "remote.origin.url", s.repo);
             s.config(s.repo, "remote.origin.uploadpack", s.program("upload-pack", false));
         },
         {"upload-pack"},
         std::nullopt},
        {"partial clone fetching by its ssh command",
         [](const Setup& s) {
             s.partialCloneMissingABlob();
             s.config(s.repo, "remote.origin.url", "ssh://example.invalid/repository");
             s.config(s.repo, "core.sshCommand", s.program("ssh", false));
         },
         {"ssh"},
         std::nullopt},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string base = dir_.at("case" + std::to_string(index++));
        const Setup s{base + "/repo", base + "/marks", base + "/user.gitconfig"};
        fs::create_directories(s.repo);
        writeFileBytes(s.userConfig, "");
        ASSERT_EQ(gitIn(s.repo, {"init", "-q"}).status, 0);
        writeFileBytes(s.repo + "/.gitattributes",
                       "a.txt filter=dotted.name\nb.txt filter=a=b\nc.txt filter=Up\"q\\\nd.txt filter=included\n");
        for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "changed.txt"}) {
            writeFileBytes(s.repo + "/" + name, std::string(name) + "\n");
        }
        std::string lines;
        for (int i = 0; i < 200; ++i) lines += "line " + std::to_string(i) + "\n";
        writeFileBytes(s.repo + "/long.txt", lines);
        ASSERT_EQ(gitIn(s.repo, {"add", "-A"}).status, 0);
        ASSERT_EQ(gitIn(s.repo, {"commit", "-q", "-m", "files"}).status, 0);
        c.configure(s);
        if (::testing::Test::HasFatalFailure()) return;
        // Times that no longer match the index, so that a status reads the
        // filtered files again; one change and one new file to list.
        for (const char* name : {"/a.txt", "/b.txt", "/c.txt", "/d.txt"}) {
            fs::last_write_time(s.repo + name, fs::last_write_time(s.repo + name) - std::chrono::hours(24));
        }
        writeFileBytes(s.repo + "/changed.txt", "changed\n");
        writeFileBytes(s.repo + "/new.txt", "new\n");
        fs::remove(s.marks);

        const platform::Environment user = {{"GIT_CONFIG_GLOBAL", s.userConfig}};
        const feature::StatusText reply = GitStatus(realGit(std::make_shared<int>(0), user)).status(s.repo);
        EXPECT_FALSE(fs::exists(s.marks)) << readBytes(s.marks);
        if (c.listing) {
            EXPECT_EQ(reply.status, 0);
            EXPECT_EQ(hexOf(reply.text), hexOf(*c.listing));
        } else {
            EXPECT_NE(reply.status, 0);
        }

        platform::Environment plainEnvironment = feature::processEnvironment();
        plainEnvironment.insert_or_assign("GIT_CONFIG_GLOBAL", s.userConfig);
        runCommandKeepingOutputBytes(companion::testing::kSystemGit, {"-C", s.repo, "status", "--porcelain"},
                                     std::nullopt, plainEnvironment, 60);
        const std::string ran = readBytes(s.marks);
        for (const std::string& name : c.plainRuns) EXPECT_THAT(ran, HasSubstr(name + "\n"));
    }
}

TEST_F(GitStatusTest, RefusedRootsRunNothing) {
    std::ofstream(dir_.at("file")) << "x";
    auto runs = std::make_shared<int>(0);
    const GitStatus git(realGit(runs));
    for (const std::string& root :
         {dir_.at("file"), std::string("relative"), dir_.at("missing"), dir_.path() + "/tab\there", std::string()}) {
        EXPECT_EQ(git.gitStatusWithRootCheck(root),
                  feature::refuse({"root", "an absolute path of a folder that exists"}, -1, feature::Bytes()))
            << root;
        const feature::StatusText reply = git.status(root);
        EXPECT_EQ(reply.status, -1);
        EXPECT_THAT(reply.text, IsEmpty());
    }
    GitTools none = realGit(runs);
    none.git = [] { return std::optional<std::string>(); };
    const GitStatus noGit(std::move(none));
    EXPECT_EQ(noGit.gitStatusWithRootCheck(dir_.path()),
              feature::refuse({"the system", "one with git installed"}, -1, feature::Bytes()));
    EXPECT_EQ(noGit.status(dir_.path()).status, -1);
    EXPECT_EQ(*runs, 0);
}

// The search under a system root of the test's own. Each case installs
// what it lists; the developer folder comes from a stand-in xcode-select.
TEST(GitSearchOrder, PlacesThenDeveloperFolder) {
    struct Case {
        std::string name;
        std::vector<std::string> executables;  // under the root
        std::vector<std::string> notExecutable;
        std::optional<std::string> xcodeOutput;  // absent: xcode-select fails
        std::optional<std::string> found;        // under the root
        bool asksXcodeSelect;
    };
    const std::string optGit = "/opt/homebrew/bin/git";
    const std::string local = "/usr/local/bin/git";
    const std::string tools = "/Library/Developer/CommandLineTools/usr/bin/git";
    const std::string developer = "/Library/Developer/Selected Tools";
    const std::vector<Case> cases = {
        {"local only", {local, "/usr/bin/git"}, {}, std::nullopt, local, false},
        {"/opt first", {local, optGit, tools}, {}, std::nullopt, optGit, false},
        {"command line tools", {tools}, {}, std::nullopt, tools, false},
        {"not executable skipped", {local}, {optGit}, std::nullopt, local, false},
        {"a folder is no git", {local, optGit + "/"}, {}, std::nullopt, local, false},
        {"nothing, no developer folder", {"/usr/bin/git"}, {}, std::nullopt, std::nullopt, true},
        {"developer folder with git",
         {"/usr/bin/git", developer + "/usr/bin/git"},
         {},
         "  " + developer + "\n",
         "/usr/bin/git",
         true},
        {"developer folder without git", {"/usr/bin/git"}, {}, developer + "\n", std::nullopt, true},
        {"empty developer folder answer", {"/usr/bin/git"}, {}, "\n", std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root("git-search");
        ASSERT_TRUE(root.made());
        for (const std::string& path : c.executables) {
            if (path.back() == '/') {
                fs::create_directories(root.path() + path);
                ::chmod((root.path() + path).c_str(), 0755);
                continue;
            }
            companion::testing::writeFileBytes(root.path() + path, "#!/bin/sh\nexit 0\n");
            ::chmod((root.path() + path).c_str(), 0755);
        }
        for (const std::string& path : c.notExecutable) {
            companion::testing::writeFileBytes(root.path() + path, "#!/bin/sh\nexit 0\n");
            ::chmod((root.path() + path).c_str(), 0644);
        }
        RecordingTool xcodeSelect(root.path(), "/usr/bin/xcode-select");
        xcodeSelect.answer(c.xcodeOutput ? ToolAnswer{*c.xcodeOutput, "", 0, 0}
                                         : ToolAnswer{"", "no developer folder\n", 2, 0});
        ScopedEnv systemRoot("COMPANION_SYSTEM_ROOT", root.path().c_str());
        const auto found = searchGit(GitSearch::system());
        EXPECT_EQ(found, c.found ? std::optional<std::string>(root.path() + *c.found) : std::nullopt);
        if (c.asksXcodeSelect) {
            EXPECT_THAT(xcodeSelect.argumentLists(), ElementsAre(ElementsAre("-p")));
        } else {
            EXPECT_THAT(xcodeSelect.calls(), IsEmpty());
        }
    }
}

TEST(Backups, ToolTextWhateverItsStatus) {
    TempDir root("backups");
    ASSERT_TRUE(root.made());
    RecordingTool tmutil(root.path(), "/usr/bin/tmutil");
    ScopedEnv systemRoot("COMPANION_SYSTEM_ROOT", root.path().c_str());
    const std::string listing =
        "/Volumes/Backup/Backups.backupdb/Mac/2026-12-01-101010\n/Volumes/Backup/Backups.backupdb/Mac/"
        "2026-12-02-101010\n";
    tmutil.answers({ToolAnswer{listing, "", 0, 0}, ToolAnswer{"partial\n", "No machine directory found\n", 1, 0}});
    EXPECT_EQ(timeMachineBackups(BackupTools::system()), listing);
    EXPECT_EQ(timeMachineBackups(BackupTools::system()), "partial\n");
    EXPECT_THAT(tmutil.argumentLists(), ElementsAre(ElementsAre("listbackups"), ElementsAre("listbackups")));
    EXPECT_EQ(timeMachineBackups(BackupTools{runCommand, root.at("no/tmutil")}), "");
}

}  // namespace
}  // namespace companion::sync
