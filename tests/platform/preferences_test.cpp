#include "platform/standins/preferences.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/scoped.h"

namespace companion::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

class PreferencesTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(home_.made()); }
    std::string file(const std::string& domain) const { return home_.at("Library/Preferences/" + domain + ".plist"); }
    TempDir home_{"prefs"};
    // Must stay declared after home_: members are initialised in order, and this one needs the
    // folder's path. Destruction runs the other way, so the setting is restored before the folder
    // is removed.
    ScopedEnv env_{"COMPANION_HOME", home_.path().c_str()};
};

TEST_F(PreferencesTest, EveryKindRoundTripsThroughTheFile) {
    // Zero-like, negative, fractional and non-ASCII values are included, along with characters
    // that XML would have to escape. The keys become k0 to k6 in this order, so k0 holds false and
    // k2 holds 42.
    const PreferenceValue values[] = {PreferenceValue{false},
                                      PreferenceValue{true},
                                      PreferenceValue{std::int64_t{42}},
                                      PreferenceValue{std::int64_t{-7}},
                                      PreferenceValue{2.5},
                                      PreferenceValue{std::string("é \"x\" <y>")},
                                      PreferenceValue{PreferenceDate{788918400.25}}};
    int i = 0;
    for (const auto& value : values) {
        std::string key("k");
        key += std::to_string(i++);
        ASSERT_TRUE(Preferences::setValue(key, value, "com.example.one"));
        EXPECT_EQ(Preferences::copyValue(key, "com.example.one"), value) << key;
    }
    // An explicit false is a stored value, not a removal; earlier keys stay.
    EXPECT_EQ(Preferences::copyValue("k0", "com.example.one"), PreferenceValue{false});
    // Binary property lists begin with these eight bytes, so this shows which format was written
    // without parsing the file.
    std::ifstream in(file("com.example.one"), std::ios::binary);
    std::string head(8, '\0');
    in.read(head.data(), 8);
    EXPECT_EQ(head, "bplist00");
    // An empty optional removes the key, unlike the stored false above. The check of k2 shows that
    // the removal leaves its neighbours alone.
    ASSERT_TRUE(Preferences::setValue("k0", std::nullopt, "com.example.one"));
    EXPECT_FALSE(Preferences::copyValue("k0", "com.example.one"));
    EXPECT_EQ(Preferences::copyValue("k2", "com.example.one"), PreferenceValue{std::int64_t{42}});
}

TEST_F(PreferencesTest, XmlFilesAreReadAndOtherKindsArePresentButOpaque) {
    fs::create_directories(home_.at("Library/Preferences"));
    std::ofstream(file("com.example.xml")) << R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>FXRemoveOldTrashItems</key><true/><key>list</key><array/></dict></plist>)";
    EXPECT_EQ(Preferences::copyValue("FXRemoveOldTrashItems", "com.example.xml"), PreferenceValue{true});
    // An array has no matching value kind, so it comes back as PreferenceOther; a caller can still
    // tell it from a missing key.
    EXPECT_EQ(Preferences::copyValue("list", "com.example.xml"), PreferenceValue{PreferenceOther{}});
    EXPECT_FALSE(Preferences::copyValue("missing", "com.example.xml"));
    // Writing to a file that began as XML must carry over what it already held.
    ASSERT_TRUE(Preferences::setValue("n", PreferenceValue{std::int64_t{1}}, "com.example.xml"));
    EXPECT_EQ(Preferences::copyValue("FXRemoveOldTrashItems", "com.example.xml"), PreferenceValue{true});
}

TEST_F(PreferencesTest, RefusalsLoseNothing) {
    // A domain becomes part of a file name, so empty, hidden and path-like names yield no path and
    // no write.
    for (const char* domain : {"", ".hidden", "a/b", "../x"}) {
        EXPECT_FALSE(Preferences::pathOf(domain)) << domain;
        EXPECT_FALSE(Preferences::setValue("k", PreferenceValue{true}, domain)) << domain;
    }
    // A file that does not parse is never replaced by a one-key dictionary.
    fs::create_directories(home_.at("Library/Preferences"));
    // The text stops in the middle of the dictionary. Both calls must fail and leave these bytes
    // exactly as they are.
    std::ofstream(file("com.example.bad")) << "<plist><dict><key>a</key>";
    EXPECT_FALSE(Preferences::setValue("k", PreferenceValue{true}, "com.example.bad"));
    EXPECT_FALSE(Preferences::synchronize("com.example.bad"));
    std::ifstream in(file("com.example.bad"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "<plist><dict><key>a</key>");
    // A domain without a file has nothing to read, and that counts as success.
    EXPECT_TRUE(Preferences::synchronize("com.example.absent"));
}

TEST_F(PreferencesTest, WritersInTwoProcessesKeepEachOthersKeys) {
    constexpr int kKeys = 60;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    const char* side = child == 0 ? "child" : "parent";
    bool ok = true;
    for (int i = 0; i < kKeys; ++i) {
        ok = Preferences::setValue(std::string(side) + std::to_string(i), PreferenceValue{std::int64_t{i}},
                                   "com.example.shared") &&
             ok;
    }
    if (child == 0) ::_exit(ok ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(ok);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    for (int i = 0; i < kKeys; ++i) {
        EXPECT_EQ(Preferences::copyValue("child" + std::to_string(i), "com.example.shared"),
                  PreferenceValue{std::int64_t{i}});
        EXPECT_EQ(Preferences::copyValue("parent" + std::to_string(i), "com.example.shared"),
                  PreferenceValue{std::int64_t{i}});
    }
}

}  // namespace
}  // namespace companion::platform
