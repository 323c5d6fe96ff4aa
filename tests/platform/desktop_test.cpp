// The agent's side of the desktop against the desktop program: trust by
// executable, the platform's error codes, messaging time-outs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/standins/accessibility.h"
#include "support/desktop_program.h"
#include "support/process_status.h"
#include "support/scoped.h"

namespace companion::platform {
namespace {

namespace fs = std::filesystem;
using companion::testing::DesktopProgram;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The path is read from the kernel's link for the running process, so it is absolute and does not
// depend on how the test was started. It is read once and handed out by reference for the life of
// the process.
const std::string& self() {
    static const std::string path = fs::read_symlink("/proc/self/exe").string();
    return path;
}

TEST(DesktopTrust, TrustedOnlyWhenListed) {
    companion::testing::TempDir dir("desktop_test");
    ASSERT_TRUE(dir.made());
    // The link points at the directory of the test binary, so viaLink spells the same executable
    // by another path. A plain comparison of strings would fail that case.
    fs::create_symlink(fs::path(self()).parent_path(), dir.at("bin-link"));
    const std::string viaLink = dir.at("bin-link/") + fs::path(self()).filename().string();
    struct Case {
        json trusted;
        bool expected;
    } const cases[] = {
        {json::array({self()}), true},
        {json::array({"/usr/bin/other", self()}), true},
        {json::array({viaLink}), true},
        {json::array({"/usr/bin/other"}), false},
        {json::array(), false},
        {json::array({fs::path(self()).filename().string()}), false},  // a name is not the executable
    };
    // Each case gets its own desktop program and client, since a client keeps the first trust
    // answer it was given and would carry it into the next case.
    for (const auto& c : cases) {
        companion::testing::TempDir caseDir("desktop_case");
        DesktopProgram desktop(caseDir.path(), {{"trusted", c.trusted}});
        ASSERT_TRUE(desktop.ready());
        EXPECT_EQ(desktop.client().isProcessTrusted(), c.expected) << c.trusted.dump();
        EXPECT_EQ(desktop.client().isProcessTrustedWithOptions(false), c.expected) << c.trusted.dump();
    }
}

// Both an empty socket path and a path where no socket exists must give plain negative answers, so
// callers need no separate check for a desktop.
TEST(DesktopTrust, NoDesktopMeansNotTrustedAndNothingFrontmost) {
    companion::testing::TempDir dir("desktop_test");
    for (const std::string& socket : {std::string(), dir.at("missing.sock")}) {
        Desktop desktop(socket);
        EXPECT_FALSE(desktop.isProcessTrusted()) << socket;
        EXPECT_EQ(desktop.frontmostApplication(), std::nullopt) << socket;
        EXPECT_FALSE(desktop.activate(1)) << socket;
        AXAttributeValue value;
        // Just the absence of success is required here; the test does not fix which error code
        // stands for an unreachable desktop.
        EXPECT_NE(desktop.copyAttributeValue(Desktop::createApplication(1), "AXRole", &value), kAXErrorSuccess);
    }
    // The setting names the process's desktop.
    companion::testing::ScopedEnv unset("COMPANION_DESKTOP", nullptr);
    // With the variable unset the path is empty, which is the first of the two cases in the loop
    // above.
    EXPECT_EQ(Desktop::shared().socketPath(), "");
}

// As on the platform, a running process keeps its first answer; a fresh one
// (here: a new client) sees the grant, and the element requests follow the
// grant at once.
TEST(DesktopTrust, AProcessKeepsItsFirstAnswer) {
    companion::testing::TempDir dir("desktop_test");
    // The scene has no "trusted" entry, so the first answer is a refusal. The innermost braces
    // make an object and the pair around it an array, giving one application with pid 300.
    DesktopProgram desktop(dir.path(), {{"applications", {{{"pid", 300}}}}});
    ASSERT_TRUE(desktop.ready());
    Desktop& running = desktop.client();
    EXPECT_FALSE(running.isProcessTrusted());
    AXAttributeValue value;
    EXPECT_EQ(running.copyAttributeValue(Desktop::createApplication(300), "AXRole", &value), kAXErrorAPIDisabled);
    // The grant comes after the running client has asked once. Asking for the first time below
    // this line would remove the stale answer the test is about.
    desktop.control({{"op", "trust"}, {"executable", self()}, {"trusted", true}});
    EXPECT_FALSE(running.isProcessTrusted());
    // The temporary client connects to the same socket but has no earlier answer, so it sees the
    // grant.
    EXPECT_TRUE(Desktop(desktop.socketPath()).isProcessTrusted());
    // The same client that still reports itself untrusted now reads the element: the request is
    // judged by the present grant, not by the remembered answer.
    EXPECT_EQ(running.copyAttributeValue(Desktop::createApplication(300), "AXRole", &value), kAXErrorSuccess);
    EXPECT_EQ(value.string(), "AXApplication");
}

// Each read or write answers the platform's code for what it met.
TEST(DesktopElements, ErrorCodesOfThePlatform) {
    companion::testing::TempDir dir("desktop_test");
    const json scene = {{"trusted", {self()}},
                        {"applications",
                         {{{"pid", 300},
                           {"windows",
                            {{{"id", "w"},
                              {"attributes", {{"AXRole", "AXWindow"}, {"AXTitle", nullptr}, {"AXValue", "x"}}},
                              {"settable", {"AXTitle"}}}}}},
                          {{"pid", 301}, {"delay", 1.0}}}}};
    DesktopProgram desktop(dir.path(), scene);
    ASSERT_TRUE(desktop.ready());
    Desktop& d = desktop.client();
    struct Case {
        pid_t pid;
        std::string element;
        std::string attribute;
        AXError expected;
    } const reads[] = {
        {300, "w", "AXRole", kAXErrorSuccess},
        {300, "w", "AXTitle", kAXErrorNoValue},
        {300, "w", "AXSubrole", kAXErrorAttributeUnsupported},
        {300, "gone", "AXRole", kAXErrorInvalidUIElement},
        {302, "app", "AXRole", kAXErrorCannotComplete},  // no such application
        {300, "app", "AXFocusedWindow", kAXErrorNoValue},
    };
    for (const auto& c : reads) {
        AXElement element(c.pid, c.element, 0.25);
        AXAttributeValue value;
        EXPECT_EQ(d.copyAttributeValue(element, c.attribute, &value), c.expected)
            << c.pid << " " << c.element << " " << c.attribute;
    }
    EXPECT_EQ(d.setAttributeValue(AXElement(300, "w"), "AXValue", "y"), kAXErrorAttributeUnsupported);
    EXPECT_EQ(d.setAttributeValue(AXElement(300, "w"), "AXTitle", "y"), kAXErrorSuccess);
    AXAttributeValue title;
    ASSERT_EQ(d.copyAttributeValue(AXElement(300, "w"), "AXTitle", &title), kAXErrorSuccess);
    EXPECT_EQ(title.string(), "y");

    // An application slower than the time-out: the platform's time-out error
    // after the time-out, not after the application's delay.
    for (const double timeout : {0.25, 0.5}) {
        AXElement slow = Desktop::createApplication(301);
        slow.setMessagingTimeout(timeout);
        const auto start = Clock::now();
        EXPECT_EQ(d.copyAttributeValue(slow, "AXRole", nullptr), kAXErrorCannotComplete);
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        EXPECT_GE(took, timeout);
        EXPECT_LT(took, timeout + 0.2 * companion::testing::kSlowdown);
    }
}

// Path text crosses as UTF-16 units, including pairs cut by a chunk edge.
TEST(DesktopText, Utf16UnitsRoundTrip) {
    // The counts are UTF-16 units, not bytes or characters. "/Users/" is 7 units; the folder sign
    // after it is 4 bytes in UTF-8 but a surrogate pair in UTF-16, which makes 9. The euro sign is
    // 3 bytes and 1 unit.
    struct Case {
        std::string utf8;
        std::size_t units;
    } const cases[] = {
        {"/Users/ana", 10}, {"/Users/José", 11}, {"/Users/\xF0\x9F\x93\x81", 9}, {"", 0}, {"\xE2\x82\xAC", 1},
    };
    for (const auto& c : cases) {
        const auto units = utf16Units(c.utf8);
        EXPECT_EQ(units.size(), c.units) << c.utf8;
        EXPECT_EQ(utf8FromUnits(units), c.utf8);
    }
    // The byte 0xFF cannot occur in UTF-8 and turns into one replacement character, so malformed
    // text does not survive the round trip.
    EXPECT_EQ(utf16Units("a\xFF"), (std::u16string{u'a', 0xFFFD}));
    // 0xD83D is the first half of the folder sign's pair. Without its second half it becomes
    // U+FFFD, whose UTF-8 form is these three bytes.
    EXPECT_EQ(utf8FromUnits(std::u16string{0xD83D}), "\xEF\xBF\xBD");  // a lone surrogate
}

}  // namespace
}  // namespace companion::platform

namespace companion::platform {
namespace {

// Scripted events at their times: a sheet appears, the user grants the
// permission, brings another application to the front.
TEST(DesktopScript, EventsAtGivenTimes) {
    companion::testing::TempDir dir("desktop_test");
    const json scene = {
        {"frontmost", 300},
        {"applications",
         {{{"pid", 300}, {"windows", {{{"id", "w"}, {"attributes", {{"AXRole", "AXWindow"}}}}}}}, {{"pid", 301}}}},
        {"script",
         {{{"at", 0.3},
           {"do",
            {{"op", "add"},
             {"pid", 300},
             {"parent", "w"},
             {"element", {{"id", "sheet"}, {"attributes", {{"AXRole", "AXSheet"}}}}}}}},
          {{"at", 0.3}, {"do", {{"op", "trust"}, {"executable", self()}, {"trusted", true}}}},
          {{"at", 0.3}, {"do", {{"op", "click"}, {"pid", 301}}}}}}};
    DesktopProgram desktop(dir.path(), scene);
    ASSERT_TRUE(desktop.ready());
    EXPECT_FALSE(Desktop(desktop.socketPath()).isProcessTrusted());
    EXPECT_EQ(desktop.client().frontmostApplication(), 300);
    const auto events = [&] { return desktop.recorded({{"op", "event"}}).size(); };
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (events() < 3 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(events(), 3u);
    for (const auto& e : desktop.recorded({{"op", "event"}})) {
        EXPECT_GE(e["t"].get<double>(), 0.3);
        EXPECT_LT(e["t"].get<double>(), 0.3 + 0.2 * companion::testing::kSlowdown);
    }
    Desktop fresh(desktop.socketPath());
    EXPECT_TRUE(fresh.isProcessTrusted());
    EXPECT_EQ(fresh.frontmostApplication(), 301);
    AXAttributeValue children;
    ASSERT_EQ(fresh.copyAttributeValue(AXElement(300, "w"), "AXChildren", &children), kAXErrorSuccess);
    EXPECT_EQ(children.elements(), (std::vector<AXElement>{AXElement(300, "sheet")}));
}

}  // namespace
}  // namespace companion::platform
