// Repository status against the real git: the listing's bytes are git's,
// whatever the names hold; refusals run nothing; and where git is looked
// for, in which order, under a system root of the test's own.
#include "sync/git_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "remote/rclone_tool.h"
#include "support/git_fixture.h"
#include "support/recording_tool.h"
#include "support/scoped.h"
#include "sync/backups.h"

namespace companion::sync {
namespace {

namespace fs = std::filesystem;
using companion::testing::hexOf;
using companion::testing::RecordingTool;
using companion::testing::ToolAnswer;
using companion::testing::ScopedEnv;
using companion::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Runs git for real but adds one to `runs` each time, so a test can prove that nothing was
// started. The lambda shares ownership of the counter; the default argument is evaluated per call,
// so callers that pass none do not share a count.
GitTools realGit(std::shared_ptr<int> runs = std::make_shared<int>(0)) {
    return GitTools{[runs](const std::string& executable, const std::vector<std::string>& arguments,
                           const std::optional<std::string>& input,
                           const std::optional<platform::Environment>& environment, double limit) {
                        ++*runs;
                        return runCommandKeepingOutputBytes(executable, arguments, input, environment, limit);
                    },
                    [] { return std::optional<std::string>(companion::testing::kSystemGit); },
                    remote::processEnvironment};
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

// Compares the reply with a direct run of the same git in the same environment. The root is
// spelled with "/./" on one side only, so that spelling must not change a byte.
TEST_F(GitStatusTest, ListingIsGitsOwnBytes) {
    const std::string repo = dir_.at("repo");
    ASSERT_EQ(companion::testing::makeMixedRepository(repo), "");
    const GitStatus git(realGit());
    ASSERT_TRUE(git.check(repo + "/./"));
    const GitStatusReply reply = git.status(repo + "/./");
    const CommandResult direct =
        companion::testing::gitStatusDirectly(companion::testing::kSystemGit, repo, remote::processEnvironment());
    ASSERT_EQ(direct.status, 0) << direct.errorOutput;
    EXPECT_EQ(reply.status, 0);
    EXPECT_EQ(hexOf(reply.output), hexOf(direct.output));

    // The fixture shows what it is meant to: every kind of entry, names
    // with a line feed and a byte that is not UTF-8 as they are on disk,
    // and nothing ignored.
    const std::string& out = reply.output;
    // rfind with position 0 can match only at the start, so this asks whether the listing begins
    // with the branch line.
    EXPECT_EQ(out.rfind("## ", 0), 0u) << out;
    using namespace std::string_literals;
    // The s suffix keeps the NUL bytes: as a C string, the rename entry would stop after "new
    // name.txt" and lose the old name. In "caf\xe9 latin1" the space ends the hex escape; a
    // following hex digit would be taken into it.
    for (const std::string& entry : {" M changed.txt\0"s, "A  staged new.txt\0"s, "R  new name.txt\0old name.txt\0"s,
                                     " D deleted.txt\0"s, "?? untracked file.txt\0"s, "?? line\nbreak.txt\0"s,
                                     "?? caf\xe9 latin1.txt\0"s}) {
        EXPECT_THAT(out, HasSubstr(entry)) << hexOf(entry);
    }
    // These match any part of the listing, so no other entry of the fixture may have "build" or
    // "module.o" in its name.
    EXPECT_THAT(out, ::testing::Not(HasSubstr("build")));
    EXPECT_THAT(out, ::testing::Not(HasSubstr("module.o")));
}

TEST_F(GitStatusTest, FolderOutsideARepository) {
    const std::string plain = dir_.at("plain");
    fs::create_directories(plain);
    // Keeps git from searching above the temporary folder, where a repository would change the
    // result. check() still accepts the folder; it is git's own exit status 128 that reports the
    // missing repository.
    ScopedEnv ceiling("GIT_CEILING_DIRECTORIES", dir_.path().c_str());
    const GitStatus git(realGit());
    ASSERT_TRUE(git.check(plain));
    const GitStatusReply reply = git.status(plain);
    EXPECT_EQ(reply.status, 128);
    EXPECT_THAT(reply.output, IsEmpty());
}

// Status -1 stands for "git was not run", unlike the 128 that git itself returns above. Both
// GitStatus objects count into the same `runs`, so the last line covers every case here.
TEST_F(GitStatusTest, RefusedRootsRunNothing) {
    std::ofstream(dir_.at("file")) << "x";
    auto runs = std::make_shared<int>(0);
    const GitStatus git(realGit(runs));
    for (const std::string& root : {dir_.at("file"), std::string("relative"), dir_.at("missing"),
                                    dir_.path() + "/tab\there", std::string()}) {
        EXPECT_FALSE(git.check(root)) << root;
        const GitStatusReply reply = git.status(root);
        EXPECT_EQ(reply.status, -1);
        EXPECT_THAT(reply.output, IsEmpty());
    }
    // The root is an existing folder this time, so what is missing is git itself.
    GitTools none = realGit(runs);
    none.git = [] { return std::optional<std::string>(); };
    const GitStatus noGit(std::move(none));
    EXPECT_FALSE(noGit.check(dir_.path()));
    EXPECT_EQ(noGit.status(dir_.path()).status, -1);
    EXPECT_EQ(*runs, 0);
}

// The search under a system root of the test's own. Each case installs
// what it lists; the developer folder comes from a stand-in xcode-select.
TEST(GitSearchOrder, PlacesThenDeveloperFolder) {
    // Paths begin with '/' and are appended to the case's root. One that ends in '/' in
    // `executables` is made as a folder. An absent `found` means that the search must find
    // nothing.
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
    // /usr/bin/git alone is never enough: it is found only when the folder xcode-select prints
    // holds usr/bin/git too, and then /usr/bin/git is the result, not the copy in that folder. The
    // printed folder lacks the test's root, so the search has to add it. The spaces before it and
    // the line feed after it must go, while the space inside "Selected Tools" must stay.
    const std::vector<Case> cases = {
        {"local only", {local, "/usr/bin/git"}, {}, std::nullopt, local, false},
        {"/opt first", {local, optGit, tools}, {}, std::nullopt, optGit, false},
        {"command line tools", {tools}, {}, std::nullopt, tools, false},
        {"not executable skipped", {local}, {optGit}, std::nullopt, local, false},
        {"a folder is no git", {local, optGit + "/"}, {}, std::nullopt, local, false},
        {"nothing, no developer folder", {"/usr/bin/git"}, {}, std::nullopt, std::nullopt, true},
        {"developer folder with git", {"/usr/bin/git", developer + "/usr/bin/git"}, {}, "  " + developer + "\n",
         "/usr/bin/git", true},
        {"developer folder without git", {"/usr/bin/git"}, {}, developer + "\n", std::nullopt, true},
        {"empty developer folder answer", {"/usr/bin/git"}, {}, "\n", std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root("git-search");
        ASSERT_TRUE(root.made());
        for (const std::string& path : c.executables) {
            // The folder gets mode 0755 like the files, so the permission bits alone cannot tell
            // it from a program.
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
        // Installed in every case, so that a call which should not happen is recorded as well.
        RecordingTool xcodeSelect(root.path(), "/usr/bin/xcode-select");
        xcodeSelect.answer(c.xcodeOutput ? ToolAnswer{*c.xcodeOutput, "", 0, 0}
                                         : ToolAnswer{"", "no developer folder\n", 2, 0});
        // Declared after `root`, so the variable is put back before the folder it names is
        // removed.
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
        "/Volumes/Backup/Backups.backupdb/Mac/2026-12-01-101010\n/Volumes/Backup/Backups.backupdb/Mac/2026-12-02-101010\n";
    // Answers go out in call order, so the first call below gets the full listing and the second
    // the failed run. That one still yields "partial\n": neither status 1 nor the error text
    // changes what is returned.
    tmutil.answers({ToolAnswer{listing, "", 0, 0},
                    ToolAnswer{"partial\n", "No machine directory found\n", 1, 0}});
    EXPECT_EQ(timeMachineBackups(BackupTools::system()), listing);
    EXPECT_EQ(timeMachineBackups(BackupTools::system()), "partial\n");
    EXPECT_THAT(tmutil.argumentLists(), ElementsAre(ElementsAre("listbackups"), ElementsAre("listbackups")));
    // No program exists at this path, and the result is empty text instead of an error.
    EXPECT_EQ(timeMachineBackups(BackupTools{runCommand, root.at("no/tmutil")}), "");
}

}  // namespace
}  // namespace companion::sync
