// Dialog detection and the Finder's folders, against the desktop program.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "assistant/dialog_assistant.h"
#include "support/desktop_program.h"
#include "support/dialog_scenes.h"
#include "support/process_status.h"
#include "support/scoped.h"

namespace companion::assistant {
namespace {

namespace fs = std::filesystem;
using namespace companion::testing;
using Seconds = std::chrono::duration<double>;

// Each test describes a desktop as a JSON scene, starts a desktop program on it in a temporary
// folder, and questions it through that program's client once ready() holds. The path of the
// test's own executable goes into the scene's "trusted" list, so the process counts as trusted by
// its own answer. Dialog tests compare the frame, the save flag and the status, while Finder tests
// compare the whole list of folders. Tests with a delayed application also measure the time spent,
// so their limits grow with kSlowdown.
std::string self() { return fs::read_symlink("/proc/self/exe").string(); }

TEST(FindDialog, SceneTable) {
    TempDir dir("detection_test");
    const auto cases = detectionCases();
    DesktopProgram desktop(dir.path(), detectionScene(cases, 1000, {self()}));
    ASSERT_TRUE(desktop.ready());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The scene numbers its applications from 1000 in table order, so case i is asked for as
        // process 1000 + i.
        const auto found = findDialog(desktop.client(), 1000 + static_cast<pid_t>(i));
        // Stops the test on a mismatch. Past the `continue` below, both optionals therefore hold a
        // value and can be dereferenced.
        ASSERT_EQ(found.has_value(), cases[i].frame.has_value()) << cases[i].name;
        if (!found) continue;
        EXPECT_EQ(found->frame, *cases[i].frame) << cases[i].name;
        EXPECT_EQ(found->isSave, cases[i].isSave) << cases[i].name;
    }
}

// Every request to the application carries the 0.25 s time-out: a silent
// one costs three of them (focused window, window list, role) and answers
// the platform's time-out code.
TEST(DetectDialog, SilentApplicationCostsOneTimeoutPerRequest) {
    TempDir dir("detection_test");
    DesktopProgram desktop(dir.path(),
                           {{"trusted", {self()}}, {"applications", {{{"pid", 700}, {"delay", 3.0}}, {{"pid", 701}}}}});
    ASSERT_TRUE(desktop.ready());
    TrustCheck trust(desktop.client(), {});
    DialogAssistant assistant(desktop.client(), trust, dispatch::SerialQueue::create("test.main"));
    const auto start = Clock::now();
    const DetectReply silent = assistant.detectDialog(700);
    const double took = Seconds(Clock::now() - start).count();
    EXPECT_EQ(silent.status, platform::kAXErrorCannotComplete);
    EXPECT_TRUE(silent.frame.empty());
    EXPECT_GE(took, 3 * kApplicationTimeout);
    EXPECT_LT(took, 3 * kApplicationTimeout + 0.3 * kSlowdown);
    EXPECT_EQ(desktop.recorded({{"op", "get"}, {"pid", 700}}).size(), 3u);

    // One that answers and shows nothing: 0.
    const DetectReply none = assistant.detectDialog(701);
    EXPECT_EQ(none.status, 0);
    EXPECT_TRUE(none.frame.empty());
    EXPECT_FALSE(none.isSave);
}

// The rectangle turned to the bottom-left origin of the main display,
// whatever its height.
TEST(DetectDialog, RectangleFromTheBottomOfTheMainDisplay) {
    const auto cases = detectionCases();
    // The y values below hold for this one case's rectangle, so a reordered table stops here
    // instead of failing with puzzling numbers.
    ASSERT_EQ(cases.front().name, "save sheet found by its identifier");
    // y is the display height less the sheet's top edge less its height. With the top at 50 and a
    // height of 500, 1080 gives 530, 900 gives 350, and 550 gives 0, where the sheet touches the
    // bottom edge.
    for (const auto& [height, y] : std::vector<std::pair<double, double>>{{1080, 530}, {900, 350}, {550, 0}}) {
        TempDir dir("detection_test");
        json scene = detectionScene({cases.front()}, 1000, {self()});
        // The display must be set before the program starts, because the scene is handed over in
        // its constructor. Each height therefore gets a program of its own.
        scene["display"] = {0, 0, 1440, height};
        DesktopProgram desktop(dir.path(), scene);
        ASSERT_TRUE(desktop.ready());
        TrustCheck trust(desktop.client(), {});
        DialogAssistant assistant(desktop.client(), trust, dispatch::SerialQueue::create("test.main"));
        const DetectReply found = assistant.detectDialog(1000);
        EXPECT_EQ(found.frame, (std::vector<double>{100, y, 800, 500})) << height;
        EXPECT_TRUE(found.isSave);
        EXPECT_EQ(found.status, 0);
    }
}

json finderWindow(const std::string& id, json document) {
    json attributes = {{"AXRole", "AXWindow"}};
    // A null document leaves the attribute out altogether. Any other value goes in as it is, even
    // the number 42, which makes an attribute of the wrong type.
    if (!document.is_null()) attributes["AXDocument"] = document;
    return element(id, attributes);
}

TEST(FinderWindowFolders, DocumentsOfTheFirstTwelveWindows) {
    struct Case {
        std::string name;
        std::vector<json> documents;  // one window each; null: no AXDocument
        std::vector<std::string> folders;
    } const cases[] = {
        {"file URLs, standardised",
         {"file:///Users/ana/Documents/", "file://localhost/tmp/./a/../b"},
         {"/Users/ana/Documents", "/tmp/b"}},
        {"the same folder twice keeps its first place",
         {"file:///Users/ana/", "file:///Volumes/Disk", "file:///Users/ana"},
         {"/Users/ana", "/Volumes/Disk"}},
        {"escapes decoded",
         {"file:///Users/ana/My%20Files/", "file:///Users/ana/Caf%C3%A9"},
         {"/Users/ana/My Files", "/Users/ana/Café"}},
        {"not file URLs",
         {"https://example.com/x", "/Users/ana/plain", "file:///bad space", nullptr, 42, "search:query", "file:///ok"},
         {"/ok"}},
        {"bad escape", {"file:///a%2", "file:///a%zz", "file:///a%00b"}, {}},
    };
    for (const auto& c : cases) {
        TempDir dir("finder_test");
        json windows = json::array();
        for (std::size_t i = 0; i < c.documents.size(); ++i) {
            windows.push_back(finderWindow(numbered("w", i), c.documents[i]));
        }
        DesktopProgram desktop(
            dir.path(),
            {{"trusted", {self()}},
             {"applications", {{{"pid", 90}, {"bundleIdentifier", kFinderBundleIdentifier}, {"windows", windows}}}}});
        ASSERT_TRUE(desktop.ready());
        EXPECT_EQ(finderWindowFolders(desktop.client()), c.folders) << c.name;
    }
}

TEST(FinderWindowFolders, TwelveWindowsAtMostAndNoFinder) {
    TempDir dir("finder_test");
    json windows = json::array();
    // Counting from 1 makes each name its window's position. The folders all differ, so dropping
    // duplicates cannot shorten the list, and "/f13" is the one that must be missing.
    for (int i = 1; i <= 13; ++i) windows.push_back(finderWindow(numbered("w", i), numbered("file:///f", i)));
    DesktopProgram desktop(
        dir.path(),
        {{"trusted", {self()}},
         {"applications",
          {{{"pid", 90}, {"bundleIdentifier", kFinderBundleIdentifier}, {"windows", windows}},
           // Only the first Finder counts.
           {{"pid", 91}, {"bundleIdentifier", kFinderBundleIdentifier}, {"windows", {finderWindow("x", "file:///x")}}},
           {{"pid", 92}, {"bundleIdentifier", "com.example.other"}, {"windows", {finderWindow("y", "file:///y")}}}}}});
    ASSERT_TRUE(desktop.ready());
    const auto folders = finderWindowFolders(desktop.client());
    ASSERT_EQ(folders.size(), 12u);
    EXPECT_EQ(folders.front(), "/f1");
    EXPECT_EQ(folders.back(), "/f12");

    // The first program runs until the test ends, so the second needs a folder of its own.
    TempDir other("finder_test");
    DesktopProgram noFinder(other.path(), {{"trusted", {self()}}, {"applications", {{{"pid", 92}}}}});
    ASSERT_TRUE(noFinder.ready());
    EXPECT_TRUE(finderWindowFolders(noFinder.client()).empty());
}

TEST(FinderWindowFolders, SilentFinderCostsOneTimeout) {
    TempDir dir("finder_test");
    DesktopProgram desktop(dir.path(), {{"trusted", {self()}},
                                        {"applications",
                                         {{{"pid", 90},
                                           {"bundleIdentifier", kFinderBundleIdentifier},
                                           {"delay", 3.0},
                                           {"windows", {finderWindow("w", "file:///a")}}}}}});
    ASSERT_TRUE(desktop.ready());
    const auto start = Clock::now();
    EXPECT_TRUE(finderWindowFolders(desktop.client()).empty());
    EXPECT_LT(Seconds(Clock::now() - start).count(), kApplicationTimeout + 0.3 * kSlowdown);
}

}  // namespace
}  // namespace companion::assistant
