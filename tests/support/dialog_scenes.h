// Scenes of Open and Save dialogs for the desktop program, and what dialog
// detection must find in each: shared by the assistant's own tests and the
// end-to-end suite, which runs the same table through the agent.
#pragma once

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/standins/accessibility.h"
#include <gtest/gtest.h>

#include "support/desktop_program.h"
#include "support/process_status.h"

namespace companion::testing {

using nlohmann::json;

// PREFIX followed by N (written so that g++ 12 at -O3 sees no overlapping copy).
inline std::string numbered(std::string_view prefix, long long n) {
    std::string text(prefix);
    text += std::to_string(n);
    return text;
}

// Children and windows are vectors: a json parameter given {x} may be x
// itself or [x], depending on the compiler.
using Elements = std::vector<json>;

inline json element(const std::string& id, json attributes, const Elements& children = {}) {
    return {{"id", id}, {"attributes", std::move(attributes)}, {"children", json(children)}};
}

inline json framed(json attributes, double x, double y, double w, double h) {
    attributes["AXPosition"] = point(x, y);
    attributes["AXSize"] = size(w, h);
    return attributes;
}

// Groups nested `levels` deep below the caller, the last one holding the
// sidebar outline (levels = 1: the outline is a direct child).
inline json sidebarAt(int levels, const std::string& prefix, const std::string& description = "sidebar") {
    json node = element(prefix + "-outline", {{"AXRole", "AXOutline"}, {"AXDescription", description}});
    for (int level = levels - 1; level > 0; --level) {
        node = element(prefix + numbered("-g", level), {{"AXRole", "AXGroup"}}, Elements{node});
    }
    return node;
}

inline json sheet(const std::string& id, json attributes, const Elements& children = {}) {
    attributes["AXRole"] = "AXSheet";
    return element(id, std::move(attributes), children);
}

inline json documentWindow(const std::string& id, const Elements& children = {}) {
    return element(id, framed({{"AXRole", "AXWindow"}, {"AXIdentifier", "document"}}, 0, 0, 1200, 800), children);
}

struct DetectionCase {
    std::string name;
    json application;                       // without its pid
    std::optional<platform::AXRect> frame;  // what findDialog finds, top-left origin
    bool isSave = false;
};

inline std::vector<DetectionCase> detectionCases() {
    using platform::AXRect;
    const json saveSheet = sheet("save", framed({{"AXIdentifier", "save-panel"}}, 100, 50, 800, 500));
    std::vector<DetectionCase> cases = {
        {"save sheet found by its identifier",
         {{"windows", {documentWindow("doc", {saveSheet})}}, {"focusedWindow", "doc"}},
         AXRect{100, 50, 800, 500},
         true},
        {"open panel window",
         {{"windows",
           {element("open", framed({{"AXRole", "AXWindow"}, {"AXIdentifier", "open-panel"}}, 10, 20, 700, 450))}},
          {"focusedWindow", "open"}},
         AXRect{10, 20, 700, 450},
         false},
        {"sheet by size and sidebar five levels down",
         {{"windows", {documentWindow("doc", {sheet("s", framed({}, 30, 40, 420, 240), {sidebarAt(5, "s")})})}}},
         AXRect{30, 40, 420, 240},
         true},
        {"sheet 419 points wide",
         {{"windows", {documentWindow("doc", {sheet("s", framed({}, 30, 40, 419, 600), {sidebarAt(1, "s")})})}}},
         std::nullopt},
        {"sheet 239 points high",
         {{"windows", {documentWindow("doc", {sheet("s", framed({}, 30, 40, 800, 239), {sidebarAt(1, "s")})})}}},
         std::nullopt},
        {"sidebar six levels down",
         {{"windows", {documentWindow("doc", {sheet("s", framed({}, 30, 40, 800, 600), {sidebarAt(6, "s")})})}}},
         std::nullopt},
        {"outline that is no sidebar",
         {{"windows",
           {documentWindow("doc", {sheet("s", framed({}, 30, 40, 800, 600), {sidebarAt(1, "s", "list")})})}}},
         std::nullopt},
        {"sheet of another identifier taken by size",
         {{"windows",
           {documentWindow(
               "doc", {sheet("s", framed({{"AXIdentifier", "print-panel"}}, 5, 6, 800, 600), {sidebarAt(2, "s")})})}}},
         AXRect{5, 6, 800, 600},
         true},
        {"panel identifier on a child that is no sheet",
         {{"windows",
           {documentWindow("doc", {element("g", framed({{"AXRole", "AXGroup"}, {"AXIdentifier", "save-panel"}}, 1, 2,
                                                       800, 600))})}}},
         std::nullopt},
        {"panel whose position is no point value",
         {{"windows",
           {element("open", {{"AXRole", "AXWindow"},
                             {"AXIdentifier", "open-panel"},
                             {"AXPosition", {10, 20}},
                             {"AXSize", size(700, 450)}})}}},
         std::nullopt},
        {"no dialog", {{"windows", {documentWindow("doc")}}, {"focusedWindow", "doc"}}, std::nullopt},
        {"focused window first, then the window list",
         {{"windows",
           {documentWindow("doc", {saveSheet}),
            element("open", framed({{"AXRole", "AXWindow"}, {"AXIdentifier", "open-panel"}}, 10, 20, 700, 450))}},
          {"focusedWindow", "open"}},
         AXRect{10, 20, 700, 450},
         false},
        {"focused window that is no element",
         {{"windows", {documentWindow("doc", {saveSheet})}}, {"attributes", {{"AXFocusedWindow", "doc"}}}},
         AXRect{100, 50, 800, 500},
         true},
    };
    // Eight windows besides the focused one: a dialog in the ninth is not
    // seen, unless it is the focused one.
    json nine = json::array();
    for (int i = 1; i <= 8; ++i) nine.push_back(documentWindow(numbered("w", i)));
    nine.push_back(documentWindow("w9", {saveSheet}));
    cases.push_back({"dialog in the ninth window", {{"windows", nine}}, std::nullopt});
    cases.push_back({"dialog in the ninth window, focused",
                     {{"windows", nine}, {"focusedWindow", "w9"}},
                     AXRect{100, 50, 800, 500},
                     true});
    json eight = nine;
    eight.erase(eight.begin());
    cases.push_back({"dialog in the eighth window", {{"windows", eight}}, AXRect{100, 50, 800, 500}, true});
    return cases;
}

// One application per case, pids from `firstPid` on, in the cases' order.
inline json detectionScene(const std::vector<DetectionCase>& cases, pid_t firstPid, json trusted) {
    json apps = json::array();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        json app = cases[i].application;
        app["pid"] = firstPid + static_cast<pid_t>(i);
        app["bundleIdentifier"] = numbered("com.example.case", i);
        apps.push_back(app);
    }
    return {{"trusted", trusted}, {"display", {0, 0, 1920, 1080}}, {"applications", apps}};
}

}  // namespace companion::testing

namespace companion::testing {

// The go-to field a Save sheet opens on Command-Shift-G, holding the path
// of its last use (typing without selecting it first would add to it).
inline json goToField(bool settable, json attributes = {{"AXRole", "AXTextField"}, {"AXIdentifier", "PathTextField"}}) {
    attributes["AXValue"] = "~/Earlier";
    json field = {{"id", "goto"}, {"attributes", attributes}, {"settable", json::array()}};
    if (settable) field["settable"].push_back("AXValue");
    return field;
}

// An editor whose document window shows a Save sheet with its name field
// focused; `field` null: the sheet offers no go-to field.
inline json editorWithSaveSheet(pid_t pid, json field, double goToDelay = 0) {
    json saveSheet =
        sheet("save", framed({{"AXIdentifier", "save-panel"}}, 100, 50, 800, 500),
              {element("name",
                       {{"AXRole", "AXTextField"}, {"AXIdentifier", "saveAsNameTextField"}, {"AXValue", "Untitled"}})});
    if (!field.is_null()) {
        saveSheet["goToField"] = field;
        saveSheet["goToDelay"] = goToDelay;
    }
    return {{"pid", pid},
            {"bundleIdentifier", numbered("com.example.editor", pid)},
            {"bundleURL", numbered("/Applications/Editor", pid) + ".app"},
            {"activationDelay", 0.02},
            {"windows", {documentWindow("doc", {saveSheet})}},
            {"focusedWindow", "doc"},
            {"focus", "name"}};
}

inline constexpr pid_t kFinderPid = 900;

inline json finderApplication(const Elements& windows = {}) {
    return {{"pid", kFinderPid},
            {"bundleIdentifier", "com.apple.finder"},
            {"bundleURL", "/System/Library/CoreServices/Finder.app"},
            {"windows", json(windows)}};
}

// What a navigation posted and met, read from the desktop's record.
struct NavigationTrace {
    std::vector<std::string> keys;  // key-downs: "cmd-shift-5", "cmd-0", "0:<units>", "36"
    int beeps = 0;
    std::optional<std::string> navigatedTo;
};

inline NavigationTrace traceOf(const std::vector<json>& slice) {
    NavigationTrace trace;
    for (const auto& e : slice) {
        const std::string op = e.value("op", "");
        if (op == "post" && e.value("down", false)) {
            const auto flags = e.value("flags", std::uint64_t{0});
            std::string key;
            if (flags & platform::kCGEventFlagMaskCommand) key += "cmd-";
            if (flags & platform::kCGEventFlagMaskShift) key += "shift-";
            key += std::to_string(e.value("keyCode", -1));
            if (e.value("units", 0) > 0) key += numbered(":", e.value("units", 0));
            trace.keys.push_back(key);
        } else if (op == "beep") {
            ++trace.beeps;
        } else if (op == "event" && e.value("event", "") == "navigated") {
            trace.navigatedTo = e.value("path", "");
        }
    }
    return trace;
}

struct NavigationCase {
    std::string name;
    json application;             // its pid is set by the scene
    json script = json::array();  // scripted events; "$pid" in them stands for the pid
    bool ok;
    std::vector<std::string> keys;
    int beeps;
    bool navigated;
};

// `longPath` is the path navigated to in the typing cases (40 UTF-16 units).
inline std::vector<NavigationCase> navigationCases(std::size_t longPathUnits) {
    std::vector<std::string> typing = {"cmd-shift-5", "cmd-0"};
    for (std::size_t left = longPathUnits; left > 0; left -= std::min<std::size_t>(left, 18)) {
        typing.push_back(numbered("0:", std::min<std::size_t>(left, 18)));
    }
    typing.push_back("36");
    return {
        {"field takes AXValue",
         editorWithSaveSheet(0, goToField(true)),
         json::array(),
         true,
         {"cmd-shift-5", "36"},
         0,
         true},
        {"field refuses AXValue: select all, type in chunks", editorWithSaveSheet(0, goToField(false)), json::array(),
         true, typing, 0, true},
        {"field appears after a while",
         editorWithSaveSheet(0, goToField(true), 0.5),
         json::array(),
         true,
         {"cmd-shift-5", "36"},
         0,
         true},
        {"combo box without identifier",
         editorWithSaveSheet(0, goToField(true, {{"AXRole", "AXComboBox"}})),
         json::array(),
         true,
         {"cmd-shift-5", "36"},
         0,
         true},
        {"not frontmost after the activation wait",
         [] {
             json app = editorWithSaveSheet(0, goToField(true));
             app["activationDelay"] = 0.6;
             return app;
         }(),
         json::array(),
         false,
         {},
         0,
         false},
        {"no focused element",
         [] {
             json app = editorWithSaveSheet(0, goToField(true));
             app.erase("focus");
             return app;
         }(),
         json::array(),
         false,
         {},
         1,
         false},
        {"no go-to field", editorWithSaveSheet(0, nullptr), json::array(), false, {"cmd-shift-5"}, 1, false},
        {"focus moves to a search field",
         editorWithSaveSheet(0, goToField(true, {{"AXRole", "AXTextField"}, {"AXSubrole", "AXSearchField"}})),
         json::array(),
         false,
         {"cmd-shift-5"},
         1,
         false},
        {"focus moves to a button",
         editorWithSaveSheet(0, goToField(true, {{"AXRole", "AXButton"}})),
         json::array(),
         false,
         {"cmd-shift-5"},
         1,
         false},
        {"focus moves to the name field of a Save dialog",
         editorWithSaveSheet(0, goToField(true, {{"AXRole", "AXTextField"}, {"AXIdentifier", "saveAsNameTextField"}})),
         json::array(),
         false,
         {"cmd-shift-5"},
         1,
         false},
        // The focus moves on as the value is refused: nothing to type into.
        {"field refuses AXValue and loses the focus",
         editorWithSaveSheet(0, goToField(false)),
         json::array({{{"after", {{"op", "set"}, {"pid", "$pid"}, {"attribute", "AXValue"}}},
                       {"delay", 0},
                       {"do", {{"op", "focus"}, {"pid", "$pid"}, {"element", "name"}}}}}),
         false,
         {"cmd-shift-5"},
         1,
         false},
        {"user clicks into another application during the last wait",
         editorWithSaveSheet(0, goToField(true)),
         json::array({{{"after", {{"op", "set"}, {"pid", "$pid"}, {"attribute", "AXValue"}}},
                       {"delay", 0.1},
                       {"do", {{"op", "click"}, {"pid", kFinderPid}}}}}),
         true,
         {"cmd-shift-5"},
         0,
         false},
    };
}

// Puts the pid in for "$pid" in a case's script.
inline json withPid(json value, pid_t pid) {
    if (value.is_string() && value == "$pid") return pid;
    if (value.is_structured()) {
        for (auto& item : value) item = withPid(item, pid);
    }
    return value;
}

// One application per case from `firstPid`, a Finder in front.
inline json navigationScene(const std::vector<NavigationCase>& cases, pid_t firstPid, json trusted) {
    json apps = json::array({finderApplication()});
    json script = json::array();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const pid_t pid = firstPid + static_cast<pid_t>(i);
        json app = cases[i].application;
        app["pid"] = pid;
        apps.push_back(app);
        for (const auto& s : cases[i].script) script.push_back(withPid(s, pid));
    }
    return {{"trusted", trusted}, {"frontmost", kFinderPid}, {"applications", apps}, {"script", script}};
}

// A path under `dir` of exactly `units` UTF-16 units that exists, its last
// component holding a character outside the basic plane across a typing
// chunk's edge.
inline std::string pathOfUnits(const std::string& dir, std::size_t units) {
    const std::size_t have = platform::utf16Units(dir).size() + 1;
    std::string name;
    std::size_t used = have;
    while (used < units) {
        if (used % 18 == 17 && units - used >= 2) {
            name += "\xF0\x9F\x93\x81";  // two units, cut by the first chunk's edge
            used += 2;
        } else {
            name += 'd';
            ++used;
        }
    }
    std::filesystem::create_directories(dir + "/" + name);
    return dir + "/" + name;
}

}  // namespace companion::testing

namespace companion::testing {

// Times between recorded requests of one navigation (seconds).
struct NavigationTimes {
    std::optional<double> activationWait;  // activation -> first frontmost check
    std::vector<double> focusLooks;        // between system-wide focus reads
    std::optional<double> returnWait;      // path put in -> Return
};

inline NavigationTimes timesOf(const std::vector<json>& slice) {
    NavigationTimes times;
    std::optional<double> activated, pathIn, lastLook;
    for (const auto& e : slice) {
        const std::string op = e.value("op", "");
        const double t = e.value("t", 0.0);
        if (op == "activate") activated = t;
        if (op == "frontmost" && activated && !times.activationWait) times.activationWait = t - *activated;
        if (op == "get" && e.value("pid", -1) == 0) {
            if (lastLook) times.focusLooks.push_back(t - *lastLook);
            lastLook = t;
        }
        if (op == "set" && e.value("attribute", "") == "AXValue") pathIn = t;
        if (op == "post" && e.value("down", false) && e.value("keyCode", -1) == 0 && e.value("units", 0) > 0) {
            pathIn = t;
        }
        if (op == "post" && e.value("down", false) && e.value("keyCode", -1) == 36 && pathIn) {
            times.returnWait = t - *pathIn;
        }
    }
    return times;
}

// Waits until an activation the desktop still holds for `pid` has happened,
// so that it cannot land in the next case.
inline void settleActivation(DesktopProgram& desktop, pid_t pid) {
    if (desktop.recorded({{"op", "activate"}, {"pid", pid}}).empty()) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (desktop.recorded({{"op", "event"}, {"event", "frontmost"}, {"pid", pid}}).empty() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace companion::testing

namespace companion::testing {

// A wait measured between two requests as the desktop took them: not shorter
// than `nominal`, less how much later than the second the desktop may have
// taken the first (a tenth of the wait: 14 ms was seen for 0.25 s on a
// loaded machine), and late by at most what a loaded machine adds.
inline ::testing::AssertionResult waitedAbout(double measured, double nominal) {
    const double early = std::max(0.005, 0.1 * nominal);
    const double late = 0.15 * kSlowdown;
    if (measured >= nominal - early && measured < nominal + late) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "waited " << measured << " s, not " << nominal << " s (-" << early << ", +"
                                         << late << ")";
}

}  // namespace companion::testing
