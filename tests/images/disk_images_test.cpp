// Vaults and encrypted archives: what each operation accepts and refuses
// (nothing runs for a refusal), the tool's argument list, the password on
// standard input and nowhere else, the time limits, and what comes back.
// The tool is the recording stand-in, run for real through runCommand.
#include "images/disk_images.h"
#include "support/refusal_printer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "support/recording_tool.h"
#include "support/scoped.h"

namespace companion::images {
namespace {

namespace fs = std::filesystem;
using companion::testing::RecordingTool;
using companion::testing::TempDir;
using companion::testing::ToolAnswer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A check that lets its call go on refuses nothing.
template <class Refusal>
bool passes(const Refusal& refusal) {
    return !refusal;
}

constexpr feature::Rule kPassword{"password", "a text without NUL"};

void touch(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "x";
}

// Shares the limits and the mount table with the objects that images() returns, so a test can read
// or change them after the object is built.
class DiskImagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.made());
        fs::create_directories(dir_.at("vaults"));
        // Serves as an item to archive, and as a parent that is not a folder in the refused vault
        // paths.
        touch(dir_.at("vaults/a file"));
    }

    // The tools: the stand-in through the real runner, the time limit of
    // every run noted, and a mount table the test sets.
    DiskImages images() {
        ImageTools tools;
        tools.hdiutilPath = tool_.path();
        tools.run = [limits = limits_](const std::string& executable, const std::vector<std::string>& arguments,
                                       const std::optional<std::string>& input,
                                       const std::optional<platform::Environment>& environment, double limit) {
            // Noted before the run, so a limit is recorded whatever the tool then answers.
            limits->push_back(limit);
            return runCommand(executable, arguments, input, environment, limit);
        };
        // Copies the table at each call, not once at construction; the detach test changes the
        // table after building its object and relies on this.
        tools.mountTable = [table = table_] { return *table; };
        return DiskImages(std::move(tools));
    }

    TempDir dir_{"disk-images"};
    // Needs dir_ already constructed, so the order of these members matters.
    RecordingTool tool_{dir_.path(), "/usr/bin/hdiutil"};
    std::shared_ptr<std::vector<double>> limits_ = std::make_shared<std::vector<double>>();
    std::shared_ptr<platform::MountTable> table_ = std::make_shared<platform::MountTable>();
};

TEST_F(DiskImagesTest, VaultCreationAcceptsAndRefuses) {
    const std::string vaults = dir_.at("vaults");
    fs::create_directories(vaults + "/taken.sparsebundle");
    fs::create_symlink(dir_.at("elsewhere.sparsebundle"), vaults + "/dangling.sparsebundle");
    struct Case {
        std::string path;
        std::string volumeName;
        std::int64_t maxGB;
        std::optional<std::vector<std::string>> arguments;  // absent: refused
    };
    auto created = [](std::string size, std::string name, std::string path) {
        return std::vector<std::string>{"create",  "-type", "SPARSEBUNDLE", "-fs",      "APFS", "-encryption",
                                        "AES-256", "-size", size + "g",     "-volname", name,   "-stdinpass",
                                        path};
    };
    const std::vector<Case> cases = {
        {vaults + "/v.sparsebundle", "Vault", 50, created("50", "Vault", vaults + "/v.sparsebundle")},
        {vaults + "/max.sparsebundle", "Vault", 16384, created("16384", "Vault", vaults + "/max.sparsebundle")},
        {vaults + "/min.sparsebundle", "Vault", 1, created("1", "Vault", vaults + "/min.sparsebundle")},
        // Blanks, quotes, a leading dash, non-ASCII letters: one argument, unchanged.
        {vaults + "/n.sparsebundle", "-My 'Vault' \"été\"", 2,
         created("2", "-My 'Vault' \"été\"", vaults + "/n.sparsebundle")},
        // Standardized before use.
        {vaults + "/./x//../s.sparsebundle", "S", 3, created("3", "S", vaults + "/s.sparsebundle")},
        {vaults + "/v.SPARSEBUNDLE", "Vault", 50, std::nullopt},
        {vaults + "/v.sparsebundle.dmg", "Vault", 50, std::nullopt},
        {vaults + "/taken.sparsebundle", "Vault", 50, std::nullopt},
        {vaults + "/dangling.sparsebundle", "Vault", 50, std::nullopt},
        {dir_.at("missing/v.sparsebundle"), "Vault", 50, std::nullopt},
        {vaults + "/a file/v.sparsebundle", "Vault", 50, std::nullopt},
        {"vaults/v.sparsebundle", "Vault", 50, std::nullopt},
        {vaults + "/tab\t.sparsebundle", "Vault", 50, std::nullopt},
        {vaults + "/v.sparsebundle", "Vault", 0, std::nullopt},
        {vaults + "/v.sparsebundle", "Vault", 16385, std::nullopt},
        {vaults + "/v.sparsebundle", "Vault", -1, std::nullopt},
        {vaults + "/v.sparsebundle", "", 50, std::nullopt},
        {vaults + "/v.sparsebundle", "a/b", 50, std::nullopt},
        {vaults + "/v.sparsebundle", "line\nfeed", 50, std::nullopt},
    };
    const DiskImages feature = images();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " | " + c.volumeName + " | " + std::to_string(c.maxGB));
        tool_.clear();
        tool_.answer(ToolAnswer{"", "created\n", 0, 0});
        EXPECT_EQ(passes(feature.vaultCreateWithPathCheck(c.path, c.volumeName, c.maxGB, "pw")),
                  c.arguments.has_value());
        const StatusText reply = feature.vaultCreate(c.path, c.volumeName, c.maxGB, "pw");
        if (c.arguments) {
            EXPECT_EQ(reply, (StatusText{0, "created\n"}));
            EXPECT_THAT(tool_.argumentLists(), ElementsAre(*c.arguments));
        } else {
            EXPECT_EQ(reply, (StatusText{-1, "invalid"}));
            EXPECT_THAT(tool_.calls(), IsEmpty());
        }
    }
}

// Every operation that takes a password hands it over as its bytes and one
// zero byte, with no environment of its own, and never as an argument.
TEST_F(DiskImagesTest, PasswordOnlyOnStandardInput) {
    companion::testing::ScopedEnv marker("IMAGES_TEST_MARKER", "inherited");
    touch(dir_.at("vaults/image.sparsebundle"));
    const DiskImages feature = images();
    using Run = std::function<std::int32_t(const std::string& password)>;
    const std::vector<std::pair<std::string, Run>> operations = {
        {"create",
         [&](const std::string& p) {
             return feature.vaultCreate(dir_.at("vaults/new.sparsebundle"), "V", 1, p).status;
         }},
        {"attach",
         [&](const std::string& p) {
             return feature.vaultAttach(dir_.at("vaults/image.sparsebundle"), p, true).status;
         }},
        {"archive",
         [&](const std::string& p) {
             return feature.encryptedArchive({dir_.at("vaults/a file")}, dir_.at("vaults/out.dmg"), p).status;
         }},
    };
    const std::vector<std::string> passwords = {
        "",           "correct horse battery", "it's \"quoted\" \\ too", "mot de passe é ü 密码",
        "-stdinpass", std::string(300, 'k')};
    for (const auto& [name, run] : operations) {
        for (const std::string& password : passwords) {
            SCOPED_TRACE(name + " with " + companion::testing::hexOf(password));
            tool_.clear();
            EXPECT_EQ(run(password), 0);
            const auto calls = tool_.calls();
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].input, password + std::string(1, '\0'));
            if (!password.empty() && password != "-stdinpass") {
                for (const std::string& argument : calls[0].arguments) {
                    EXPECT_EQ(argument.find(password), std::string::npos) << argument;
                }
                // No environment of its own: ours, inherited, and the password
                // in none of it.
                EXPECT_EQ(calls[0].environment.at("IMAGES_TEST_MARKER"), "inherited");
                for (const auto& [key, value] : calls[0].environment) {
                    EXPECT_EQ(value.find(password), std::string::npos) << key;
                }
            }
        }
        // The tool would stop reading at a zero byte and use less of the
        // password than the client gave: refused, nothing run.
        tool_.clear();
        const std::string withZero("abc\0def", 7);
        EXPECT_EQ(run(withZero), -1);
        EXPECT_THAT(tool_.calls(), IsEmpty());
    }
    EXPECT_EQ(feature.vaultCreateWithPathCheck(dir_.at("vaults/new.sparsebundle"), "V", 1, std::string("a\0b", 3)),
              feature::refuse(kPassword, -1, "invalid"));
    EXPECT_EQ(feature.vaultAttachWithPathCheck(dir_.at("vaults/image.sparsebundle"), std::string("a\0b", 3), false),
              feature::refuse(kPassword, -1, "", "invalid"));
    EXPECT_EQ(feature.encryptedArchiveWithItemsCheck({dir_.at("vaults/a file")}, dir_.at("vaults/out.dmg"),
                                                     std::string("\0", 1)),
              feature::refuse(kPassword, -1, "invalid"));
}

TEST_F(DiskImagesTest, AttachPlacesNobrowseBeforeThePathAndPassesTheToolsTexts) {
    const std::string image = dir_.at("vaults/image.sparsebundle");
    fs::create_directories(image);
    const DiskImages feature = images();
    const std::string plist =
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>system-entities</key>"
        "<array/></dict></plist>\n";
    tool_.answer(ToolAnswer{plist, "note\n", 0, 0});
    EXPECT_EQ(feature.vaultAttach(image, "pw", false), (CommandResult{0, plist, "note\n"}));
    EXPECT_EQ(feature.vaultAttach(image + "/", "pw", true), (CommandResult{0, plist, "note\n"}));
    EXPECT_THAT(tool_.argumentLists(), ElementsAre(ElementsAre("attach", "-plist", "-stdinpass", image),
                                                   ElementsAre("attach", "-plist", "-stdinpass", "-nobrowse", image)));

    tool_.clear();
    tool_.answer(ToolAnswer{"", "hdiutil: attach failed - Authentication error\n", 1, 0});
    EXPECT_EQ(feature.vaultAttach(image, "wrong", false),
              (CommandResult{1, "", "hdiutil: attach failed - Authentication error\n"}));

    tool_.clear();
    for (const std::string& refused :
         {dir_.at("vaults/missing.sparsebundle"), std::string("vaults/image.sparsebundle"), image + "\n"}) {
        EXPECT_EQ(feature.vaultAttachWithPathCheck(refused, "pw", true),
                  feature::refuse({"path", "an absolute path that exists"}, -1, "", "invalid"));
        EXPECT_EQ(feature.vaultAttach(refused, "pw", true), (CommandResult{-1, "", "invalid"}));
    }
    EXPECT_THAT(tool_.calls(), IsEmpty());
}

// Only a mount point of the mount table is detached, and the table is read
// again at the run: a point that went away in between is refused there.
TEST_F(DiskImagesTest, DetachOnlyMountPointsOfTheTable) {
    const std::string point = dir_.at("vaults/Mounted");
    fs::create_directories(point);
    fs::create_directories(dir_.at("vaults/Plain"));
    *table_ = {{point, "apfs"}, {"/", "ext4"}};
    const DiskImages feature = images();
    tool_.answer(ToolAnswer{"\"disk4\" ejected.\n", "warning\n", 0, 0});

    EXPECT_TRUE(passes(feature.vaultDetachWithMountPointCheck(point + "/", false)));
    EXPECT_EQ(feature.vaultDetach(point + "/", false), (StatusText{0, "\"disk4\" ejected.\nwarning\n"}));
    EXPECT_EQ(feature.vaultDetach(dir_.at("vaults/x/../Mounted"), true).status, 0);
    EXPECT_THAT(tool_.argumentLists(),
                ElementsAre(ElementsAre("detach", point), ElementsAre("detach", "-force", point)));
    EXPECT_TRUE(tool_.calls()[0].input.empty());

    tool_.clear();
    for (const std::string& refused : {dir_.at("vaults/Plain"), dir_.at("vaults/Gone"), std::string("Mounted")}) {
        EXPECT_EQ(feature.vaultDetachWithMountPointCheck(refused, true),
                  feature::refuse({"mountPoint", "a mount point of the mount table"}, -1, "invalid"));
        EXPECT_EQ(feature.vaultDetach(refused, true), (StatusText{-1, "invalid"}));
    }
    EXPECT_TRUE(passes(feature.vaultDetachWithMountPointCheck(point, false)));
    table_->clear();
    EXPECT_EQ(feature.vaultDetach(point, false), (StatusText{-1, "invalid"}));
    EXPECT_THAT(tool_.calls(), IsEmpty());
}

TEST_F(DiskImagesTest, ArchiveItemsInOrderDestinationLast) {
    const std::string vaults = dir_.at("vaults");
    touch(vaults + "/one.txt");
    fs::create_directories(vaults + "/Two folder");
    touch(vaults + "/three");
    touch(vaults + "/taken.dmg");
    const DiskImages feature = images();
    tool_.answer(ToolAnswer{"ignored", "created: x\n", 0, 0});

    EXPECT_EQ(feature.encryptedArchive({vaults + "/three", vaults + "/./one.txt", vaults + "/Two folder/"},
                                       vaults + "/Secret.dmg", "pw"),
              (StatusText{0, "created: x\n"}));
    EXPECT_THAT(tool_.argumentLists(),
                ElementsAre(ElementsAre("create", "-format", "UDZO", "-encryption", "AES-256", "-stdinpass", "-volname",
                                        "Secret", "-srcfolder", vaults + "/three", "-srcfolder", vaults + "/one.txt",
                                        "-srcfolder", vaults + "/Two folder", vaults + "/Secret.dmg")));

    tool_.clear();
    struct Refused {
        std::vector<std::string> items;
        std::string destination;
        feature::Rule rule;
    };
    constexpr feature::Rule kItems{"items", "one or more absolute paths that exist"};
    constexpr feature::Rule kDestination{"destination", "a new .dmg path, absolute, in an existing folder"};
    const std::vector<Refused> refused = {
        {{vaults + "/one.txt", vaults + "/missing", vaults + "/three"}, vaults + "/a.dmg", kItems},
        {{}, vaults + "/a.dmg", kItems},
        {{"one.txt"}, vaults + "/a.dmg", kItems},
        {{vaults + "/one.txt\n"}, vaults + "/a.dmg", kItems},
        {{vaults + "/one.txt"}, vaults + "/a.DMG", kDestination},
        {{vaults + "/one.txt"}, vaults + "/taken.dmg", kDestination},
        {{vaults + "/one.txt"}, vaults + "/no folder/a.dmg", kDestination},
        {{vaults + "/one.txt"}, "a.dmg", kDestination},
        {{vaults + "/one.txt"}, vaults + "/a\r.dmg", kDestination},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.destination);
        EXPECT_EQ(feature.encryptedArchiveWithItemsCheck(r.items, r.destination, "pw"),
                  feature::refuse(r.rule, -1, "invalid"));
        EXPECT_EQ(feature.encryptedArchive(r.items, r.destination, "pw"), (StatusText{-1, "invalid"}));
    }
    EXPECT_THAT(tool_.calls(), IsEmpty());
}

TEST(ArchiveVolumeName, LastComponentWithoutItsExtension) {
    const std::vector<std::pair<std::string, std::string>> cases = {{"/Users/a/Secret.dmg", "Secret"},
                                                                    {"/a/my.old.dmg", "my.old"},
                                                                    {"/a/with space.dmg", "with space"},
                                                                    {"/a/.dmg", ".dmg"}};
    for (const auto& [destination, name] : cases) EXPECT_EQ(archiveVolumeName(destination), name) << destination;
}

TEST_F(DiskImagesTest, ListingAndTimeLimits) {
    touch(dir_.at("vaults/image.sparsebundle"));
    fs::create_directories(dir_.at("vaults/Mounted"));
    *table_ = {{dir_.at("vaults/Mounted"), "apfs"}};
    const DiskImages feature = images();
    tool_.answers({ToolAnswer{"<plist>info</plist>\n", "", 0, 0}, ToolAnswer{"partial", "no", 3, 0}});
    EXPECT_EQ(feature.attachedImages(), "<plist>info</plist>\n");
    // Whatever the status, the output is the answer.
    EXPECT_EQ(feature.attachedImages(), "partial");
    EXPECT_THAT(tool_.argumentLists(), ElementsAre(ElementsAre("info", "-plist"), ElementsAre("info", "-plist")));

    limits_->clear();
    feature.vaultCreate(dir_.at("vaults/v.sparsebundle"), "V", 1, "");
    feature.vaultAttach(dir_.at("vaults/image.sparsebundle"), "", false);
    feature.vaultDetach(dir_.at("vaults/Mounted"), false);
    feature.attachedImages();
    feature.encryptedArchive({dir_.at("vaults/a file")}, dir_.at("vaults/a.dmg"), "");
    EXPECT_THAT(*limits_, ElementsAre(600, 300, 30, 15, 3600));
}

// A tool that cannot start: status -1 with the start error's text, and an
// empty listing.
TEST_F(DiskImagesTest, ToolThatCannotStart) {
    touch(dir_.at("vaults/image.sparsebundle"));
    fs::create_directories(dir_.at("vaults/Mounted"));
    ImageTools tools{runCommand,
                     [this] {
                         return platform::MountTable{{dir_.at("vaults/Mounted"), "apfs"}};
                     },
                     dir_.at("no/hdiutil")};
    const DiskImages feature(std::move(tools));
    const StatusText created = feature.vaultCreate(dir_.at("vaults/v.sparsebundle"), "V", 1, "pw");
    EXPECT_EQ(created.status, -1);
    EXPECT_THAT(created.text, ::testing::Not(IsEmpty()));
    EXPECT_NE(created.text, "invalid");
    const CommandResult attached = feature.vaultAttach(dir_.at("vaults/image.sparsebundle"), "pw", false);
    EXPECT_EQ(attached.status, -1);
    EXPECT_THAT(attached.errorOutput, ::testing::Not(IsEmpty()));
    EXPECT_EQ(feature.vaultDetach(dir_.at("vaults/Mounted"), false).status, -1);
    EXPECT_EQ(feature.encryptedArchive({dir_.at("vaults/a file")}, dir_.at("vaults/a.dmg"), "pw").status, -1);
    EXPECT_EQ(feature.attachedImages(), "");
}

}  // namespace
}  // namespace companion::images
