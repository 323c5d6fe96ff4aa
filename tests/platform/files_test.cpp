#include "platform/os/files.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/scoped.h"

namespace companion::platform {
namespace {

namespace fs = std::filesystem;

using testing::ScopedEnv;
using testing::TempDir;

// A temporary folder with its real path (no links above it), removed at the end.
class FilesTree : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to build
    // paths when the folder could not be made.
    void SetUp() override { ASSERT_TRUE(dir_.made()); }
    std::string at(const std::string& relative) const { return dir_.at(relative); }
    // The parent folders come first because ofstream does not create them. For "real/sub/file"
    // this also makes real and real/sub. The stream is a temporary, so the file is flushed and
    // closed when the statement ends.
    void makeFile(const std::string& relative) const {
        fs::create_directories(fs::path(at(relative)).parent_path());
        std::ofstream(at(relative)) << "x";
    }
    TempDir dir_{"files_test"};
};

// The link tests hold paths relative to the temporary folder and wrap both fields in at(); the
// lexical table is compared exactly as written. The tilde table wraps only the expected side.
struct PathCase {
    const char* input;
    const char* expected;
};

// A relative path keeps its ".." because nothing is known about what precedes it, while an
// absolute one drops a component per ".." and stops at the root. In "/nx-files-test/a/../../.."
// the first ".." removes a, the second removes nx-files-test and the third has nothing left to
// remove, giving "/". A leading "./" survives, later "." components go, and a tilde counts only as
// the first character.
TEST(StandardizingPath, LexicalRules) {
    // "/nx-..." does not exist, so ".." can only be resolved by name there.
    const PathCase cases[] = {
        {"", ""},
        {".", "."},
        {"..", ".."},
        {"a/../b", "a/../b"},
        {"../../a", "../../a"},
        {"./a/./b/", "./a/b"},
        {"a//b///", "a/b"},
        {"a/.", "a"},
        {"/", "/"},
        {"//", "/"},
        {"/./", "/"},
        {"/..", "/"},
        {"/../nx-files-test", "/nx-files-test"},
        {"/nx-files-test/a//b/./c/", "/nx-files-test/a/b/c"},
        {"/nx-files-test/a/.", "/nx-files-test/a"},
        {"/nx-files-test/a/../b", "/nx-files-test/b"},
        {"/nx-files-test/a/b/../../c", "/nx-files-test/c"},
        {"/nx-files-test/a/../../..", "/"},
        {"a~/b", "a~/b"},
    };
    for (const auto& c : cases) EXPECT_EQ(standardizingPath(c.input), c.expected) << "input: " << c.input;
}

// The prefix is dropped when the rest names something that exists: /tmp does, /nx-files-test does
// not. "/private" alone has no rest to fall back on and stays whole.
TEST(StandardizingPath, RemovesPrivatePrefixOnlyWhenTheShorterPathExists) {
    EXPECT_EQ(standardizingPath("/private/tmp"), "/tmp");
    EXPECT_EQ(standardizingPath("/private/tmp/"), "/tmp");
    EXPECT_EQ(standardizingPath("/private/nx-files-test"), "/private/nx-files-test");
    EXPECT_EQ(standardizingPath("/private"), "/private");
}

TEST_F(FilesTree, StandardizingResolvesParentOfLinksOnly) {
    fs::create_directories(at("real/sub"));
    fs::create_symlink(at("real/sub"), at("abs"));  // absolute target
    fs::create_symlink("real/sub", at("rel"));      // relative target
    const PathCase cases[] = {
        {"abs/..", "real"},         {"abs/../x", "real/x"},  {"rel/..", "real"},
        {"rel/../../real", "real"}, {"real/sub/..", "real"}, {"abs/.", "abs"},  // no "..": the link stays
        {"abs/missing/..", "abs"},  // a missing component is removed by name
        {"abs//sub2/", "abs/sub2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(standardizingPath(at(c.input)), at(c.expected)) << "input: " << c.input;
    }
}

TEST_F(FilesTree, TildeExpansion) {
    fs::create_directories(at("home/b"));
    ScopedEnv home("COMPANION_HOME", at("home").c_str());
    ScopedEnv shellHome("HOME", "/nx-not-the-home");
    passwd* root = getpwuid(0);
    ASSERT_NE(root, nullptr);
    const PathCase cases[] = {
        {"~", "home"},
        {"~/", "home"},
        {"~/a/../b", "home/b"},
        {"~//b/.", "home/b"},
    };
    for (const auto& c : cases) EXPECT_EQ(standardizingPath(c.input), at(c.expected)) << "input: " << c.input;
    EXPECT_EQ(standardizingPath(std::string("~") + root->pw_name + "/x"),
              standardizingPath(std::string(root->pw_dir) + "/x"));
    EXPECT_EQ(standardizingPath("~nx-no-such-user/x"), "~nx-no-such-user/x");
    EXPECT_EQ(expandingTildeInPath("/a/~"), "/a/~");
}

TEST_F(FilesTree, ResolvingSymlinks) {
    makeFile("real/sub/file");
    fs::create_symlink(at("real"), at("abs"));
    fs::create_symlink("real/sub", at("rel"));
    fs::create_symlink("abs", at("chain"));  // link to a link
    fs::create_symlink("../" + fs::path(dir_.path()).filename().string() + "/real", at("up"));
    fs::create_symlink("loopB", at("loopA"));
    fs::create_symlink("loopA", at("loopB"));
    fs::create_symlink(at("missing-target"), at("dangling"));
    const PathCase cases[] = {
        {"abs/sub/file", "real/sub/file"},
        {"rel/file", "real/sub/file"},
        {"chain/sub", "real/sub"},
        {"up/sub/", "real/sub"},
        {"abs/../real", "real"},  // ".." applies to the link's target
        {"rel/../sub/./file", "real/sub/file"},
        {"abs/missing/tail/", "real/missing/tail"},
        {"abs/missing/../sub", "real/sub"},
        {"real/sub/file/extra", "real/sub/file/extra"},
        {"dangling/x", "missing-target/x"},
        {"loopA/x", "loopA/x"},   // a loop stays unresolved
        {"loopA/../abs", "abs"},  // ... and is only standardised
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolvingSymlinksInPath(at(c.input)), at(c.expected)) << "input: " << c.input;
    }
    EXPECT_EQ(resolvingSymlinksInPath("rel/../x"), "rel/../x");

    ScopedEnv home("COMPANION_HOME", dir_.path().c_str());
    EXPECT_EQ(resolvingSymlinksInPath("~/abs/sub"), at("real/sub"));
}

TEST_F(FilesTree, FileExistsFollowsLinks) {
    makeFile("dir/file");
    fs::create_symlink(at("dir"), at("dirlink"));
    fs::create_symlink(at("dir/file"), at("filelink"));
    fs::create_symlink(at("nothing"), at("dangling"));
    struct Case {
        const char* relative;
        bool exists;
        bool isDirectory;
    } const cases[] = {
        {"dir", true, true},       {"dir/file", true, false},  {"dirlink", true, true},
        {"filelink", true, false}, {"dangling", false, false}, {"nothing", false, false},
    };
    for (const auto& c : cases) {
        bool isDirectory = !c.isDirectory;
        EXPECT_EQ(fileExists(at(c.relative), &isDirectory), c.exists) << c.relative;
        if (c.exists) {
            EXPECT_EQ(isDirectory, c.isDirectory) << c.relative;
        }
        EXPECT_EQ(fileExists(at(c.relative)), c.exists) << c.relative;
    }
    EXPECT_FALSE(fileExists(""));
}

// A trailing slash does not count as an empty last component, and a doubled slash counts as one
// separator. The root is its own last component and its own parent, while a lone relative name has
// an empty parent.
TEST(PathComponents, Table) {
    struct Case {
        const char* path;
        const char* last;
        const char* parent;
    } const cases[] = {
        {"/tmp/scratch.tiff", "scratch.tiff", "/tmp"},
        {"/tmp/lock/", "lock", "/tmp"},
        {"/tmp", "tmp", "/"},
        {"/", "/", "/"},
        {"scratch", "scratch", ""},
        {"a//b", "b", "a"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lastPathComponent(c.path), c.last) << c.path;
        EXPECT_EQ(deletingLastPathComponent(c.path), c.parent) << c.path;
    }
    // The join leaves exactly one slash whichever side brings its own. An empty base adds none, so
    // the result stays relative.
    EXPECT_EQ(appendingPathComponent("/tmp", "x"), "/tmp/x");
    EXPECT_EQ(appendingPathComponent("/tmp/", "/x"), "/tmp/x");
    EXPECT_EQ(appendingPathComponent("/", "x"), "/x");
    EXPECT_EQ(appendingPathComponent("", "x"), "x");
}

TEST_F(FilesTree, ReadFile) {
    // The explicit length of 5 keeps the bytes after the embedded NUL; built from the literal
    // alone, the string would end after "a".
    std::ofstream(at("data"), std::ios::binary) << std::string("a\0b\nc", 5);
    EXPECT_EQ(readFile(at("data")), std::string("a\0b\nc", 5));
    // The file holds 5 bytes and the limit is 4: the caller gets no value at all, not the first 4
    // bytes.
    EXPECT_EQ(readFile(at("data"), 4), std::nullopt);  // larger than allowed
    EXPECT_EQ(readFile(at("missing")), std::nullopt);
    EXPECT_EQ(readFile(dir_.path()), std::nullopt);     // a folder
    auto mountinfo = readFile("/proc/self/mountinfo");  // size 0 in stat, read to the end
    ASSERT_TRUE(mountinfo.has_value());
    // Each mountinfo line carries this separator, so finding it shows that real content was read
    // despite the reported size of 0.
    EXPECT_NE(mountinfo->find(" - "), std::string::npos);
}

}  // namespace
}  // namespace companion::platform
