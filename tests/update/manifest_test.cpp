// The manifest, the version rule, the download address rule and what the
// update card shows: tables of cases, no server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/standins/system_version.h"
#include "support/scoped.h"
#include "update/install.h"
#include "update/updater.h"

namespace companion {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

constexpr const char* kValid =
    R"({"version": "1.2", "build": 42, "url": "https://updates.quillorbit.es/r/42.dmg", "sha256": "ab"})";

struct DecodeCase {
    const char* name;
    std::string json;
    bool readable;
    std::int64_t build = 0;
};

TEST(ManifestTest, DecodesOnlyWellTypedManifests) {
    const std::string url = R"("url": "https://updates.quillorbit.es/r.dmg")";
    const std::string rest = R"("version": "1.2", "sha256": "ab", )" + url;
    const DecodeCase cases[] = {
        {"complete", kValid, true, 42},
        {"other keys ignored", R"({"extra": [1], "build": 7, )" + rest + "}", true, 7},
        {"negative build", R"({"build": -1, )" + rest + "}", true, -1},
        {"largest build", R"({"build": 9223372036854775807, )" + rest + "}", true, INT64_MAX},
        {"minimumSystem null", R"({"build": 42, "minimumSystem": null, )" + rest + "}", true, 42},
        {"notes", R"({"build": 42, "notes": {"en": "A", "fr": "B"}, )" + rest + "}", true, 42},
        {"any scheme decodes", R"({"build": 42, "version": "1", "sha256": "a", "url": "ftp://x/y"})", true, 42},
        {"build missing", "{" + rest + "}", false},
        {"build as text", R"({"build": "42", )" + rest + "}", false},
        {"build fractional", R"({"build": 42.5, )" + rest + "}", false},
        {"build past 64 bits", R"({"build": 9223372036854775808, )" + rest + "}", false},
        {"key in another case", R"({"Build": 42, )" + rest + "}", false},
        {"version missing", R"({"build": 42, "sha256": "ab", )" + url + "}", false},
        {"version a number", R"({"build": 42, "version": 1.2, "sha256": "ab", )" + url + "}", false},
        {"sha256 missing", R"({"build": 42, "version": "1.2", )" + url + "}", false},
        {"url missing", R"({"build": 42, "version": "1.2", "sha256": "ab"})", false},
        {"url relative", R"({"build": 42, "version": "1.2", "sha256": "ab", "url": "r/42.dmg"})", false},
        {"url with a blank", R"({"build": 42, "version": "1.2", "sha256": "ab", "url": "https://a b/c"})", false},
        {"minimumSystem a number", R"({"build": 42, "minimumSystem": 14, )" + rest + "}", false},
        {"notes not an object", R"({"build": 42, "notes": "A", )" + rest + "}", false},
        {"a note not a text", R"({"build": 42, "notes": {"en": 1}, )" + rest + "}", false},
        {"an array", "[" + std::string(kValid) + "]", false},
        {"not JSON", "<html>Not found</html>", false},
        {"empty", "", false},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto release = Release::decode(c.json);
        ASSERT_EQ(release.has_value(), c.readable);
        if (release) {
            EXPECT_EQ(release->build, c.build);
        }
    }
}

TEST(ManifestTest, KeepsEveryField) {
    const auto r = Release::decode(
        R"({"version": "1.2 bêta", "build": 42, "url": "https://h/x.dmg", "sha256": "AB12",
            "minimumSystem": "13.4", "notes": {"fr": "Nouveautés"}})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->version, "1.2 bêta");
    EXPECT_EQ(r->url, "https://h/x.dmg");
    EXPECT_EQ(r->sha256, "AB12");
    EXPECT_EQ(r->minimumSystem, "13.4");
    ASSERT_TRUE(r->notes);
    EXPECT_EQ(r->notes->at("fr"), "Nouveautés");
}

// A bundle whose Info.plist has `build` as CFBundleVersion (absent: none).
std::optional<platform::Bundle> bundleWithBuild(const TempDir& dir, const std::optional<std::string>& build) {
    const std::string path = dir.at("B.app");
    std::filesystem::create_directories(path + "/Contents");
    std::ofstream(path + "/Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
        << "<key>CFBundleIdentifier</key><string>es.quillorbit.tavio.companion</string>"
        << (build ? "<key>CFBundleVersion</key><string>" + *build + "</string>" : std::string()) << "</dict></plist>";
    return platform::Bundle::open(path);
}

struct VersionCase {
    std::optional<std::string> runningBuild;
    std::int64_t manifestBuild;
    std::optional<std::string> minimumSystem;
    platform::OperatingSystemVersion system;
    bool installable;
};

TEST(VersionRuleTest, OffersOnlyNewerBuildsTheSystemCanRun) {
    const platform::OperatingSystemVersion v14{14, 0, 0};
    const VersionCase cases[] = {
        {"41", 42, std::nullopt, v14, true},         {"41", 41, std::nullopt, v14, false},
        {"41", 40, std::nullopt, v14, false},        {"+41", 42, std::nullopt, v14, true},
        {std::nullopt, 1, std::nullopt, v14, true},  // no CFBundleVersion: build 0
        {std::nullopt, 0, std::nullopt, v14, false}, {"1.2", 1, std::nullopt, v14, true},  // not an integer: build 0
        {"41a", 1, std::nullopt, v14, true},         {"-3", 0, std::nullopt, v14, true},
        {"41", 42, "14", {14, 0, 0}, true},          {"41", 42, "14", {13, 9, 9}, false},
        {"41", 42, "14.1", {14, 0, 9}, false},       {"41", 42, "x.13", {13, 0, 0}, true},  // only 13 remains: 13.0
        {"41", 42, "x.13", {12, 9, 0}, false},       {"41", 42, "", {0, 0, 0}, true},       // no numbers: every system
        {"41", 42, "13.4.1", {13, 4, 0}, true},  // the third number is not asked for
        {"41", 42, "13..5", {13, 5, 0}, true},   // empty pieces dropped: 13.5
        {"41", 42, "15.0", {14, 9, 0}, false},
    };
    for (const VersionCase& c : cases) {
        SCOPED_TRACE(c.runningBuild.value_or("(none)") + " vs " + std::to_string(c.manifestBuild) + " min " +
                     c.minimumSystem.value_or("(none)"));
        TempDir dir("version-rule");
        Release release;
        release.build = c.manifestBuild;
        release.minimumSystem = c.minimumSystem;
        EXPECT_EQ(isInstallable(release, runningBuild(bundleWithBuild(dir, c.runningBuild)), c.system), c.installable);
    }
}

TEST(VersionRuleTest, ReadsTheRunningSystemFromItsVersionFile) {
    TempDir root("system-version");
    ScopedEnv env("COMPANION_SYSTEM_ROOT", root.path().c_str());
    EXPECT_FALSE(platform::isOperatingSystemAtLeastVersion({0, 0, 1}));  // no file: 0.0.0
    std::filesystem::create_directories(root.at("System/Library/CoreServices"));
    std::ofstream(root.at("System/Library/CoreServices/SystemVersion.plist"))
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
           "<key>ProductName</key><string>macOS</string><key>ProductVersion</key><string>14.2.1</string>"
           "</dict></plist>";
    const auto v = platform::operatingSystemVersion();
    EXPECT_EQ(v.major, 14);
    EXPECT_EQ(v.minor, 2);
    EXPECT_EQ(v.patch, 1);
    EXPECT_TRUE(platform::isOperatingSystemAtLeastVersion({14, 2, 1}));
    EXPECT_FALSE(platform::isOperatingSystemAtLeastVersion({14, 3, 0}));
}

TEST(ReleaseNotesTest, PicksTheLanguageThenEnglish) {
    Release both;
    both.notes = std::map<std::string, std::string>{{"en", "A"}, {"fr", "B"}, {"pt", "C"}};
    Release frenchOnly;
    frenchOnly.notes = std::map<std::string, std::string>{{"fr", "B"}};
    const Release none;
    const struct {
        const Release* release;
        const char* localization;
        std::optional<std::string> notes;
    } cases[] = {
        {&both, "fr-CA", "B"},
        {&both, "fr", "B"},
        {&both, "pt-BR", "C"},
        {&both, "de", "A"},
        {&frenchOnly, "de", std::nullopt},
        {&none, "fr", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.localization);
        EXPECT_EQ(notesFor(*c.release, c.localization), c.notes);
    }
}

TEST(DownloadAddressTest, AcceptsOnlyHttpsOnTheUpdateHost) {
    const char* host = "updates.quillorbit.es";
    const struct {
        const char* url;
        bool accepted;
    } cases[] = {
        {"https://updates.quillorbit.es/r/42.dmg", true},
        {"https://updates.quillorbit.es", true},
        {"https://updates.quillorbit.es:8443/r.dmg", true},
        {"https://updates.quillorbit.es?x=1", true},
        {"http://updates.quillorbit.es/r/42.dmg", false},
        {"HTTPS://updates.quillorbit.es/r/42.dmg", false},
        {"https://UPDATES.quillorbit.es/r/42.dmg", false},
        {"https://updates.quillorbit.es.example.com/r.dmg", false},
        {"https://example.com/updates.quillorbit.es/r.dmg", false},
        {"https://user:secret@updates.quillorbit.es/r.dmg", false},
        {"https://updates.quillorbit.es:x/r.dmg", false},
        {"https:///r.dmg", false},
        {"ftp://updates.quillorbit.es/r.dmg", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(update::isAcceptedDownloadURL(c.url, host), c.accepted);
    }
}

TEST(UpdateCardTest, ShowsEachStateWithItsControl) {
    using Control = UpdateRow::Control;
    const std::string search = "Recherche d'une mise à jour…";
    const struct {
        State state;
        std::string status;
        Control control;
        std::string title;
    } cases[] = {
        {State::idle(), search, Control::checkButton, "Rechercher une mise à jour"},
        {State::checking(), search, Control::progress, ""},
        {State::upToDate(), "C'est la version la plus récente.", Control::checkButton, "Rechercher une mise à jour"},
        {State::available("1.2"), "La version 1.2 est disponible : elle s'installe et redémarre toute seule.",
         Control::installButton, "Mettre à jour"},
        {State::installing(), "Installation de la mise à jour…", Control::progress, ""},
        {State::failed("Image disque illisible."), "Image disque illisible.", Control::checkButton,
         "Rechercher une mise à jour"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(UpdateRow::statusTextFor(c.state), c.status);
        EXPECT_EQ(UpdateRow::controlFor(c.state), c.control);
        EXPECT_EQ(UpdateRow::controlTitleFor(c.control), c.title);
    }
}

}  // namespace
}  // namespace companion
