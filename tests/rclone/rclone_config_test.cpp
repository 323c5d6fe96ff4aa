#include "rclone/rclone_config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "platform/os/child_process.h"
#include "platform/os/unique_fd.h"
#include "rclone/rclone_tool.h"
#include "remote_world.h"
#include "support/scoped.h"

namespace companion::rclone {
namespace {

namespace fs = std::filesystem;
using companion::testing::ScopedEnv;
using companion::testing::TempDir;
using platform::UniqueFd;
using remote::testing::linesOf;
using remote::testing::readText;
using remote::testing::world;
using remote::testing::writeText;

TEST(ParseConfigSections, Cases) {
    using S = ConfigSection;
    struct Case {
        const char* what;
        std::string text;
        std::vector<ConfigSection> expected;
    } const cases[] = {
        {"the empty text", "", {}},
        {"a header and a key, each ended", "[a]\nk = v\n", {S{"a", "[a]\nk = v\n\n"}}},
        {"no final newline", "[a]\nk = v", {S{"a", "[a]\nk = v\n"}}},
        {"comments before the first header are dropped", "# c\n; d\n[a]\n", {S{"a", "[a]\n\n"}}},
        {"spaces and tabs around a header", " \t[b]  \nx\n", {S{"b", " \t[b]  \nx\n\n"}}},
        {"brackets alone are no header", "[a]\n[]\n", {S{"a", "[a]\n[]\n\n"}}},
        {"a header ended by CR is no header", "[a]\n[b]\r\n", {S{"a", "[a]\n[b]\r\n\n"}}},
        {"a name may hold brackets and spaces", "[[x] y]\n", {S{"[x] y", "[[x] y]\n\n"}}},
        {"names are not deduplicated", "[a]\n1\n[a]\n2\n", {S{"a", "[a]\n1\n"}, S{"a", "[a]\n2\n\n"}}},
        {"blank lines stay in the section", "[a]\n\n\nk\n\n[b]\n", {S{"a", "[a]\n\n\nk\n\n"}, S{"b", "[b]\n\n"}}},
        {"an unclosed header is a line", "[a]\n[b\n", {S{"a", "[a]\n[b\n\n"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(parseConfigSections(c.text), c.expected) << c.what;
}

TEST(ClientCloudRemoteName, Pattern) {
    for (const char* name : {"velk-dropbox", "velk-pcloud", "velk-drive", "velk-onedrive", "velk-box", "velk-pcloud-2",
                             "velk-box-0123456789"}) {
        EXPECT_TRUE(isClientCloudRemoteName(name)) << name;
    }
    for (const char* name : {"velk-", "velk-dropbox-x", "velk-drive-", "velk-drive-2a", "Velk-drive", "velk-ftp",
                             " velk-drive", "velk-drive ", "velk-drivex", "xvelk-drive", "velk-drive-2-3"}) {
        EXPECT_FALSE(isClientCloudRemoteName(name)) << name;
    }
}

class Import : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.made()); }
    std::string source() const { return dir_.at("user.conf"); }
    std::string destination() const { return dir_.at("conf/rclone.conf"); }
    TempDir dir_{"import_test"};
};

TEST_F(Import, CopiesMissingClientRemotesInOrderAfterAnEmptyLine) {
    const std::string userText =
        "# mine\n[velk-drive]\ntype = drive\ntoken = {\"a\":1}\n[velk-pcloud-2]\ntype = pcloud\n\n"
        "[velk-dropbox-x]\ntype = dropbox\n[work]\ntype = sftp\n[velk-box]\ntype = box";
    struct Case {
        const char* what;
        std::optional<std::string> existing;  // absent: no destination file
        std::string expectedText;
        std::vector<std::string> expectedNames;
    } const cases[] = {
        {"no destination",
         std::nullopt,
         "[velk-drive]\ntype = drive\ntoken = {\"a\":1}\n\n[velk-pcloud-2]\ntype = pcloud\n\n[velk-box]\ntype = "
         "box\n\n",
         {"velk-drive", "velk-pcloud-2", "velk-box"}},
        {"an empty destination",
         "",
         "[velk-drive]\ntype = drive\ntoken = {\"a\":1}\n\n[velk-pcloud-2]\ntype = pcloud\n\n[velk-box]\ntype = "
         "box\n\n",
         {"velk-drive", "velk-pcloud-2", "velk-box"}},
        {"no final newline; a same-named section is kept as it is",
         "[velk-drive]\ntype = other",
         "[velk-drive]\ntype = other\n\n[velk-pcloud-2]\ntype = pcloud\n\n[velk-box]\ntype = box\n\n",
         {"velk-pcloud-2", "velk-box"}},
        {"one final newline",
         "[a]\nx\n",
         "[a]\nx\n\n[velk-drive]\ntype = drive\ntoken = {\"a\":1}\n\n[velk-pcloud-2]\ntype = "
         "pcloud\n\n[velk-box]\ntype = box\n\n",
         {"velk-drive", "velk-pcloud-2", "velk-box"}},
        {"already ends with an empty line",
         "[a]\n\n",
         "[a]\n\n[velk-drive]\ntype = drive\ntoken = {\"a\":1}\n\n[velk-pcloud-2]\ntype = pcloud\n\n[velk-box]\ntype = "
         "box\n\n",
         {"velk-drive", "velk-pcloud-2", "velk-box"}},
        {"everything there already",
         "[velk-drive]\n[velk-pcloud-2]\n[velk-box]\n",
         "[velk-drive]\n[velk-pcloud-2]\n[velk-box]\n",
         {}},
    };
    writeText(source(), userText);
    for (const auto& c : cases) {
        fs::remove_all(dir_.at("conf"));
        if (c.existing) {
            fs::create_directories(dir_.at("conf"));
            writeText(destination(), *c.existing);
        }
        EXPECT_EQ(importUserRemotes(source(), destination()), c.expectedNames) << c.what;
        EXPECT_EQ(readText(destination()), c.expectedText) << c.what;
        struct stat info {};
        ASSERT_EQ(::stat(destination().c_str(), &info), 0) << c.what;
        if (!c.expectedNames.empty()) {
            EXPECT_EQ(info.st_mode & 0777, 0600u) << c.what;
        }
        for (const auto& entry : fs::directory_iterator(dir_.at("conf"))) {
            auto name = entry.path().filename().string();
            EXPECT_TRUE(name == "rclone.conf" || name == ".copy.lock") << c.what << ": left " << name;
        }
    }
}

TEST_F(Import, NothingToDoLeavesTheFileAlone) {
    // The folder is made (0700) whatever happens next.
    writeText(source(), "[work]\ntype = sftp\n");
    EXPECT_TRUE(importUserRemotes(source(), destination()).empty());
    struct stat info {};
    ASSERT_EQ(::stat(dir_.at("conf").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_FALSE(fs::exists(destination()));
    EXPECT_FALSE(fs::exists(dir_.at("conf/.copy.lock"))) << "no lock without a [velk- section";

    EXPECT_TRUE(importUserRemotes(dir_.at("missing.conf"), destination()).empty());
    writeText(destination(), "[velk-drive]\n");
    EXPECT_TRUE(importUserRemotes(destination(), destination()).empty()) << "source is destination";
    EXPECT_EQ(readText(destination()), "[velk-drive]\n");
    // An existing folder keeps its mode.
    ::chmod(dir_.at("conf").c_str(), 0755);
    writeText(source(), "[velk-box]\n");
    EXPECT_EQ(importUserRemotes(source(), destination()), std::vector<std::string>{"velk-box"});
    ASSERT_EQ(::stat(dir_.at("conf").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
}

TEST_F(Import, TextThatIsNotUtf8) {
    fs::create_directories(dir_.at("conf"));
    writeText(source(), "[velk-drive]\ntype = drive\nx = \xff\n");
    EXPECT_TRUE(importUserRemotes(source(), destination()).empty()) << "a source that is not UTF-8 is not read";
    EXPECT_FALSE(fs::exists(destination()));
    writeText(source(), "[velk-drive]\ntype = drive\n");
    const std::string invalid = "[work]\ntype = local\npass = \xc3\x28\n";
    writeText(destination(), invalid);
    EXPECT_TRUE(importUserRemotes(source(), destination()).empty());
    EXPECT_EQ(readText(destination()), invalid) << "the companion's remotes are kept";
    EXPECT_TRUE(configSectionNames(destination()).empty());
}

// Sets or clears the immutable attribute; false where the file system has none.
bool setImmutable(const std::string& path, bool on) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    int flags = 0;
    if (!fd || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

TEST_F(Import, AFailedRenameChangesNothingAndLeavesNoTemporary) {
    writeText(source(), "[velk-drive]\ntype = drive\n");
    fs::create_directories(dir_.at("conf"));
    writeText(destination(), "[mine]\n");
    // An immutable destination cannot be renamed onto, even by root.
    if (!setImmutable(destination(), true)) GTEST_SKIP() << "no immutable attribute on this file system";
    auto copied = importUserRemotes(source(), destination());
    setImmutable(destination(), false);
    EXPECT_TRUE(copied.empty());
    EXPECT_EQ(readText(destination()), "[mine]\n");
    for (const auto& entry : fs::directory_iterator(dir_.at("conf"))) {
        EXPECT_EQ(entry.path().filename().string().rfind(".rclone.conf.", 0), std::string::npos) << entry.path();
    }
}

// 50 processes import from the same file into the same file at once, by
// the call itself and by the one-time import of each process's first rclone
// environment (as 50 agents starting at once would): each section arrives
// exactly once, and a reader never sees a partial file.
TEST_F(Import, FiftyProcessesAtOnce) {
    std::string userText;
    std::vector<std::string> velk;
    for (int i = 0; i < 40; ++i) {
        std::string name = "velk-drive-" + std::to_string(i);
        velk.push_back(name);
        userText +=
            "[" + name + "]\ntype = drive\ntoken = " + std::string(2000, static_cast<char>('a' + i % 26)) + "\n";
        userText += "[plain-" + std::to_string(i) + "]\ntype = local\n";
    }
    writeText(source(), userText);
    fs::create_directories(dir_.at("conf"));
    const std::string initial = "[mine]\ntype = local";
    // What one import alone gives, in a copy.
    fs::create_directories(dir_.at("alone"));
    writeText(dir_.at("alone/rclone.conf"), initial);
    ASSERT_EQ(importUserRemotes(source(), dir_.at("alone/rclone.conf")), velk);
    const std::string expected = readText(dir_.at("alone/rclone.conf"));

    struct Way {
        const char* what;
        std::vector<std::string> arguments;  // then the go file
        bool printsNames;
    };
    for (const Way& way : std::vector<Way>{{"importUserRemotes", {"import", source(), destination()}, true},
                                           {"the first rclone environment", {"environment-after"}, false}}) {
        SCOPED_TRACE(way.what);
        writeText(destination(), initial);
        const std::string go = dir_.at(std::string("go-") + (way.printsNames ? "import" : "environment"));
        std::vector<platform::Process> processes;
        for (int i = 0; i < 50; ++i) {
            platform::SpawnOptions options;
            options.executable = COMPANION_HELPERS_DIR "/remote_probe";
            options.arguments = way.arguments;
            options.arguments.push_back(go);
            options.environment = platform::Environment{{"COMPANION_RCLONE_DIR", dir_.at("conf")},
                                                        {"COMPANION_RCLONE_USER", source()},
                                                        {"COMPANION_HOME", world().home}};
            std::string error;
            auto process = platform::Process::spawn(options, &error);
            ASSERT_TRUE(process) << error;
            processes.push_back(std::move(*process));
        }
        std::atomic<bool> done{false};
        std::atomic<int> reads{0};
        std::atomic<int> partial{0};
        std::thread reader([&] {
            while (!done) {
                std::string seen = readText(destination());
                if (seen != initial && seen != expected) ++partial;
                ++reads;
            }
        });
        writeText(go, "");
        std::vector<std::string> printed;
        for (auto& process : processes) {
            std::string output;
            char buffer[4096];
            for (ssize_t n; (n = ::read(process.fd(platform::Stream::output), buffer, sizeof buffer)) > 0;) {
                output.append(buffer, static_cast<size_t>(n));
            }
            EXPECT_EQ(process.waitUntilExit(), platform::Termination{});
            for (auto& line : linesOf(output)) printed.push_back(line);
        }
        done = true;
        reader.join();
        if (way.printsNames) {
            std::vector<std::string> sortedVelk = velk;
            std::sort(sortedVelk.begin(), sortedVelk.end());
            std::sort(printed.begin(), printed.end());
            EXPECT_EQ(printed, sortedVelk) << "every section copied exactly once";
        } else {
            EXPECT_EQ(printed, std::vector<std::string>(50, destination())) << "each built its environment";
        }
        EXPECT_EQ(readText(destination()), expected);
        EXPECT_EQ(partial.load(), 0) << "of " << reads.load() << " reads";
        EXPECT_GT(reads.load(), 0);
        RecordProperty(std::string("reads_while_importing_by_") + (way.printsNames ? "call" : "environment"),
                       reads.load());
    }
}

TEST(ConfigSectionNames, CachedUntilTheFileChanges) {
    TempDir dir("section_names");
    ASSERT_TRUE(dir.made());
    const std::string file = dir.at("rclone.conf");
    EXPECT_TRUE(configSectionNames(file).empty()) << "missing";
    writeText(file, "[a]\n[b]\n");
    EXPECT_EQ(configSectionNames(file), (std::set<std::string>{"a", "b"}));
    // Same size, same inode, a later modification time.
    writeText(file, "[c]\n[d]\n");
    struct timespec times[2] = {{0, UTIME_OMIT}, {1234567, 1}};
    ::utimensat(AT_FDCWD, file.c_str(), times, 0);
    EXPECT_EQ(configSectionNames(file), (std::set<std::string>{"c", "d"}));
    // Replaced by another file (another inode) with the same size and time.
    const std::string other = dir.at("other.conf");
    writeText(other, "[e]\n[f]\n");
    ::utimensat(AT_FDCWD, other.c_str(), times, 0);
    fs::rename(other, file);
    EXPECT_EQ(configSectionNames(file), (std::set<std::string>{"e", "f"}));
    fs::remove(file);
    EXPECT_TRUE(configSectionNames(file).empty());
}

TEST(ConfigSectionNames, ConcurrentCallersAgree) {
    TempDir dir("section_names_threads");
    ASSERT_TRUE(dir.made());
    const std::string file = dir.at("rclone.conf");
    writeText(file, "[a]\n[b]\n");
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                if (configSectionNames(file) != std::set<std::string>{"a", "b"}) ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(ParseRemoteListing, Cases) {
    using E = RemoteEntry;
    struct Case {
        const char* output;
        std::vector<RemoteEntry> expected;
    } const cases[] = {
        {"work:   sftp\n", {E{"work", "sftp"}}},
        {"work:\n", {}},
        {"a:b:c\n", {E{"a", "b:c"}}},
        {"mylocal: local\nmys3:    s3\n", {E{"mylocal", "local"}, E{"mys3", "s3"}}},
        {"::x: y\n", {E{"x", "y"}}},
        {"no colon\n\n\n", {}},
        {"my remote: drive", {E{"my remote", "drive"}}},
        {"  : t\n", {E{"", "t"}}},
        {"w:  \n", {E{"w", ""}}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parseRemoteListing(c.output), c.expected) << c.output;
}

TEST(RemoteListText, TabsAndNewlines) {
    EXPECT_EQ(remoteListText({}), "");
    EXPECT_EQ(remoteListText({{"a", "sftp"}, {"b c", "drive"}}), "a\tsftp\nb c\tdrive");
}

// The companion's configuration file of this process, rewritten for one test.
class CompanionFile : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_SYSTEM_RCLONE();
        ASSERT_TRUE(rclonePath()) << "the tests run from a bundle with Contents/Helpers/rclone";
        fs::create_directories(world().companionDir);
    }
    void TearDown() override {
        fs::remove(world().companionFile);
        fs::remove(world().userFile);
    }
};

TEST_F(CompanionFile, AllRemotesFromBothFilesTheCompanionWinning) {
    writeText(world().companionFile, "[work]\ntype = local\n\n[both]\ntype = local\n");
    writeText(world().userFile,
              "[mine]\ntype = local\n\n[both]\ntype = sftp\nhost = x\n\n[a user]\ntype = alias\nremote = /tmp\n");
    EXPECT_EQ(allRemotes(),
              (std::vector<RemoteEntry>{{"both", "local"}, {"work", "local"}, {"a user", "alias"}, {"mine", "local"}}));
    EXPECT_EQ(remoteEnvironment("mine"), (platform::Environment{{"RCLONE_CONFIG", world().userFile}}));
    EXPECT_TRUE(remoteEnvironment("both").empty());
    EXPECT_TRUE(remoteEnvironment(":sftp").empty());
    EXPECT_TRUE(remoteEnvironment("").empty());
    // A name of neither file would only be reachable through the user's.
    EXPECT_EQ(remoteEnvironment("nowhere"), (platform::Environment{{"RCLONE_CONFIG", world().userFile}}));

    ScopedEnv same("COMPANION_RCLONE_USER", world().companionFile.c_str());
    EXPECT_EQ(allRemotes(), (std::vector<RemoteEntry>{{"both", "local"}, {"work", "local"}}))
        << "one file, listed once";
}

TEST_F(CompanionFile, AFailingListingCountsAsEmpty) {
    writeText(world().userFile, "[mine]\ntype = local\n");
    // A companion file rclone cannot read: that listing fails, the user's stays.
    fs::create_directories(world().companionFile);
    EXPECT_EQ(allRemotes(), (std::vector<RemoteEntry>{{"mine", "local"}}));
    fs::remove(world().companionFile);
}

}  // namespace
}  // namespace companion::rclone
