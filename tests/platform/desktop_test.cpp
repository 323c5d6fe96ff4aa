#include "platform/desktop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/scoped.h"

namespace companion::platform {
namespace {

namespace fs = std::filesystem;

class DesktopScene : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.made()); }
    void writeScene(const std::string& text) const { std::ofstream(scene_) << text; }

    testing::TempDir dir_{"desktop_test"};
    const std::string scene_ = dir_.at("scene.json");
    const std::string self_ = fs::read_symlink("/proc/self/exe").string();
    testing::ScopedEnv sceneEnv_{"COMPANION_DESKTOP_SCENE", scene_.c_str()};
};

TEST_F(DesktopScene, TrustedOnlyWhenListed) {
    fs::create_symlink(fs::path(self_).parent_path(), dir_.at("bin-link"));
    const std::string viaLink = dir_.at("bin-link/") + fs::path(self_).filename().string();
    struct Case {
        std::string scene;
        bool trusted;
    } const cases[] = {
        {R"({"trusted": [")" + self_ + R"("]})", true},
        {R"({"trusted": ["/usr/bin/other", 3, null, ")" + self_ + R"("]})", true},
        {R"({"trusted": [")" + viaLink + R"("]})", true},
        {R"({"trusted": ["/usr/bin/other"]})", false},
        {R"({"trusted": []})", false},
        {R"({"trusted": ")" + self_ + R"("})", false},  // not an array
        {R"({})", false},
        {R"([")" + self_ + R"("])", false},              // not an object
        {R"({"trusted": [")" + self_, false},             // malformed
        {"", false},
    };
    for (const auto& c : cases) {
        writeScene(c.scene);
        EXPECT_EQ(isProcessTrusted(), c.trusted) << c.scene;
    }
}

TEST_F(DesktopScene, NoSceneMeansNotTrusted) {
    unsetenv("COMPANION_DESKTOP_SCENE");
    EXPECT_FALSE(isProcessTrusted());
    EXPECT_EQ(trustedExecutables(), std::nullopt);
    setenv("COMPANION_DESKTOP_SCENE", "", 1);
    EXPECT_FALSE(isProcessTrusted());
    setenv("COMPANION_DESKTOP_SCENE", dir_.at("missing.json").c_str(), 1);
    EXPECT_FALSE(isProcessTrusted());
}

TEST_F(DesktopScene, SceneIsReadAtEveryCall) {
    writeScene(R"({"trusted": [")" + self_ + R"("]})");
    EXPECT_TRUE(isProcessTrusted());
    writeScene(R"({"trusted": []})");
    EXPECT_FALSE(isProcessTrusted());
    EXPECT_EQ(trustedExecutables(), std::vector<std::string>{});
}

}  // namespace
}  // namespace companion::platform
