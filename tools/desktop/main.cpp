// companion-desktop: a desktop for the companion on a machine that has none.
//
//   companion-desktop SOCKET SCENE.json
//
// Holds the scene (applications with their windows as trees of elements,
// the focus, the frontmost application, the main display, the executables
// trusted for accessibility) and answers the requests of
// platform/accessibility.h on the local socket SOCKET, one JSON line per
// connection. It reacts as a desktop would: an activation brings an
// application to the front after its activation delay; in a focused dialog
// that offers a go-to field, Command-Shift-G opens it and moves the focus
// there; typing or setting AXValue fills a field; Command-A selects its text;
// Return in the go-to field takes the dialog to that folder. A request to an
// application is answered after the application's delay, so that the
// requester's messaging time-out is real.
//
// Every request (except the control requests below) and every reaction is
// recorded with its time in seconds since the start ("t") and the
// requester's pid ("peer"; for a trust question also its executable and
// arguments); {"op":"record"} reads the record back.
//
// Control requests, also usable as scripted events in the scene's "script"
// (each {"at": seconds, "do": {...}} or {"after": {record fields},
// "delay": seconds, "do": {...}}, fired once):
//   {"op":"click","pid":P}                     the user brings P to the front
//   {"op":"trust","executable":E,"trusted":B}  the user grants or revokes
//   {"op":"add","pid":P,"parent":ID,"element":{...}}  an element appears (a sheet)
//   {"op":"remove","pid":P,"id":ID}
//   {"op":"focus","pid":P,"element":ID}        P's focus moves
//   {"op":"inspect","pid":P,"id":ID}           an element's attributes now
//   {"op":"record"}
//
// Scene:
//   {"display": [x, y, w, h], "trusted": [executable...], "frontmost": pid,
//    "applications": [{"pid": P, "bundleIdentifier": B, "bundleURL": U,
//        "delay": s, "activationDelay": s, "focus": ID, "focusedWindow": ID,
//        "attributes": {...}, "windows": [element...]}],
//    "script": [...]}
//   element: {"id": ID, "attributes": {"AXRole": ..., "AXPosition": {"point": [x, y]},
//             "AXSize": {"size": [w, h]}, "AXValue": "...", ...},
//             "settable": ["AXValue"], "children": [element...],
//             "goToField": element, "goToDelay": s}
//   An attribute {"ref": ID} is that element; null has no value (kAXErrorNoValue);
//   an attribute not listed is unsupported. AXChildren comes from "children",
//   an application's AXWindows from "windows", unless listed.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/standins/accessibility.h"
#include "platform/os/files.h"
#include "platform/os/unique_fd.h"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace companion::platform;

constexpr int kGoKey = 5;
// Also the key code under which typed text arrives: with text and without Command, reactToKey
// inserts the text whatever its letters are.
constexpr int kAKey = 0;
constexpr int kReturnKey = 36;

// One node of an application's tree. Nodes lie flat in Application::elements and refer to each
// other by id, so a change to the tree must update the parent's children as well as the node's own
// parent.
struct Element {
    std::string id;
    std::string parent;  // empty for a window
    json attributes = json::object();
    std::set<std::string> settable;
    std::vector<std::string> children;
    // The description of the field, not yet an element. Its presence is what makes this element a
    // dialog for dialogAround; the field itself is loaded when the shortcut is pressed.
    std::optional<json> goToField;
    double goToDelay = 0;
    // Set by Command-A. The next typed text then replaces the value and does not extend it.
    bool selectedAll = false;
    // Kept beside AXValue because a surrogate pair can arrive as two key events, and half a pair
    // does not survive conversion to UTF-8.
    std::optional<std::u16string> typed;  // what typing put in, unit by unit
};

// Owns its elements; windows, focusedWindow and focus hold only ids. An id can outlive its element
// or come unchecked from the scene, so code that follows one looks it up and handles a miss.
struct Application {
    pid_t pid = 0;
    std::string bundleIdentifier;
    std::string bundleURL;
    // Seconds. This one holds up the answers to get and set requests, while activationDelay
    // postpones only the change of the frontmost application.
    double delay = 0;
    double activationDelay = 0;
    json attributes = json::object();
    std::vector<std::string> windows;
    std::optional<std::string> focusedWindow;
    std::optional<std::string> focus;
    // Where the focus returns when Return closes the go-to field.
    std::optional<std::string> focusBeforeField;
    std::map<std::string, Element> elements;
    // Numbers the elements that the scene leaves without an id: e1, e2 and so on. The count is per
    // application, so ids are unique only together with the pid.
    int nextId = 1;
};

// A scripted event. With `at` it is scheduled once at start-up and record() passes over it;
// otherwise record() compares `after` with each new entry, and `delay` counts from the match.
struct Trigger {
    std::optional<double> at;
    json after;
    double delay = 0;
    json action;
    bool fired = false;
};

// Guards the scene state below once threads run. It is not recursive, so the functions that work
// on the scene expect it held and must not lock it again; answer() and Timers::run() take it for
// them.
std::mutex gLock;
// The zero of all recorded times. main sets it again when the socket is listening, before any
// other thread starts.
Clock::time_point gStart = Clock::now();
std::map<pid_t, Application> gApps;
std::vector<std::string> gTrusted;
std::optional<pid_t> gFrontmost;
json gDisplay = json::array({0, 0, 1920, 1080});
std::vector<json> gRecord;
std::vector<Trigger> gTriggers;

// PREFIX followed by N (written so that g++ 12 at -O3 sees no overlapping copy).
std::string numbered(std::string_view prefix, long long n) {
    std::string text(prefix);
    text += std::to_string(n);
    return text;
}

double now() { return std::chrono::duration<double>(Clock::now() - gStart).count(); }

// One thread runs what is due later (activations, fields that appear after
// a while, scripted events), each under gLock.
class Timers {
public:
    void after(double seconds, std::function<void()> block) {
        {
            std::lock_guard<std::mutex> l(m_);
            due_.emplace(
                Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)),
                std::move(block));
        }
        cv_.notify_all();
    }
    void run() {
        std::unique_lock<std::mutex> l(m_);
        for (;;) {
            if (due_.empty()) {
                cv_.wait(l);
                continue;
            }
            auto first = due_.begin();
            if (Clock::now() < first->first) {
                cv_.wait_until(l, first->first);
                continue;
            }
            auto block = std::move(first->second);
            due_.erase(first);
            l.unlock();
            {
                std::lock_guard<std::mutex> scene(gLock);
                try {
                    block();
                } catch (const json::exception& e) {
                    std::fprintf(stderr, "companion-desktop: scripted event skipped: %s\n", e.what());
                }
            }
            l.lock();
        }
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::multimap<Clock::time_point, std::function<void()>> due_;
};
Timers gTimers;

void record(json entry, std::optional<double> at = std::nullopt);

std::string loadElement(Application& app, const json& description, const std::string& parent) {
    Element e;
    e.id = description.contains("id") && description["id"].is_string() ? description["id"].get<std::string>()
                                                                       : numbered("e", app.nextId++);
    e.parent = parent;
    if (description.contains("attributes") && description["attributes"].is_object())
        e.attributes = description["attributes"];
    if (description.contains("settable") && description["settable"].is_array()) {
        for (const auto& s : description["settable"]) {
            if (s.is_string()) e.settable.insert(s.get<std::string>());
        }
    }
    if (description.contains("goToField") && description["goToField"].is_object())
        e.goToField = description["goToField"];
    e.goToDelay = description.value("goToDelay", 0.0);
    const std::string id = e.id;
    app.elements[id] = std::move(e);
    if (description.contains("children") && description["children"].is_array()) {
        for (const auto& child : description["children"]) {
            const std::string childId = loadElement(app, child, id);
            app.elements[id].children.push_back(childId);
        }
    }
    return id;
}

// Removes an element with all its descendants and unlinks it from its parent, the window list and
// the focus. An unknown id does nothing.
void removeElement(Application& app, const std::string& id) {
    auto it = app.elements.find(id);
    if (it == app.elements.end()) return;
    // Iterates over a copy, because each recursive call erases its child from this element's own
    // list.
    for (const auto& child : std::vector<std::string>(it->second.children)) removeElement(app, child);
    if (auto parent = app.elements.find(it->second.parent); parent != app.elements.end()) {
        auto& siblings = parent->second.children;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), id), siblings.end());
    }
    app.windows.erase(std::remove(app.windows.begin(), app.windows.end(), id), app.windows.end());
    if (app.focus == id) app.focus.reset();
    app.elements.erase(id);
}

// The form in which a requester gets an element and can name it again. The pid belongs to it
// because the same id may occur in two applications.
json reference(pid_t pid, const std::string& id) { return {{"element", {{"pid", pid}, {"id", id}}}}; }

// A scene value as the requester sees it: {"ref": ID} becomes that element.
json outward(const Application& app, const json& value) {
    // Only an object whose single key is "ref" is translated; others, such as {"point": [x, y]},
    // pass through unchanged. Arrays are translated item by item.
    if (value.is_object() && value.size() == 1 && value.contains("ref") && value["ref"].is_string()) {
        return reference(app.pid, value["ref"]);
    }
    if (value.is_array()) {
        json out = json::array();
        for (const auto& v : value) out.push_back(outward(app, v));
        return out;
    }
    return value;
}

std::string executableOf(pid_t pid) {
    char target[4096];
    // readlink adds no terminator, so the length comes from its result. A process that has ended
    // or cannot be inspected gives an empty string, which isTrustedExecutable takes as not
    // trusted.
    const ssize_t n = ::readlink((numbered("/proc/", pid) + "/exe").c_str(), target, sizeof(target) - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// The command line of a process, for the record of who asked.
json argumentsOf(pid_t pid) {
    // The arguments are separated by NUL bytes, hence the delimiter below. A file that cannot be
    // opened yields an empty array.
    std::ifstream in(numbered("/proc/", pid) + "/cmdline");
    json arguments = json::array();
    std::string argument;
    while (std::getline(in, argument, '\0')) arguments.push_back(argument);
    return arguments;
}

bool isTrustedExecutable(pid_t pid) {
    const std::string exe = executableOf(pid);
    if (exe.empty()) return false;
    for (const auto& entry : gTrusted) {
        // The link under /proc names the real file, so an entry that goes through a symbolic link
        // matches only once it is resolved. The list is searched on each question, so a grant or
        // revocation counts from the next request.
        if (entry == exe || resolvingSymlinksInPath(entry) == exe) return true;
    }
    return false;
}

// kAXErrorSuccess with *value, or the error.
AXError readAttribute(pid_t pid, const std::string& id, const std::string& attribute, json* value) {
    // Pid 0 stands for the system-wide element. It has one attribute, the focus of the frontmost
    // application, and that has no value while there is no such application or it has no focus.
    if (pid == 0) {
        if (id != "system") return kAXErrorInvalidUIElement;
        if (attribute != "AXFocusedUIElement") return kAXErrorAttributeUnsupported;
        if (!gFrontmost) return kAXErrorNoValue;
        auto app = gApps.find(*gFrontmost);
        if (app == gApps.end() || !app->second.focus) return kAXErrorNoValue;
        *value = reference(app->first, *app->second.focus);
        return kAXErrorSuccess;
    }
    auto found = gApps.find(pid);
    if (found == gApps.end()) return kAXErrorCannotComplete;
    const Application& app = found->second;
    const json* attributes = nullptr;
    if (id == "app") {
        attributes = &app.attributes;
    } else {
        auto e = app.elements.find(id);
        if (e == app.elements.end()) return kAXErrorInvalidUIElement;
        attributes = &e->second.attributes;
    }
    // What the scene lists comes before what is derived below, so a scene can replace AXWindows or
    // AXChildren, or give either no value with null.
    if (attributes->contains(attribute)) {
        const json& v = (*attributes)[attribute];
        if (v.is_null()) return kAXErrorNoValue;
        *value = outward(app, v);
        return kAXErrorSuccess;
    }
    if (id == "app") {
        if (attribute == "AXRole") {
            *value = "AXApplication";
        } else if (attribute == "AXWindows") {
            *value = json::array();
            for (const auto& w : app.windows) value->push_back(reference(pid, w));
        } else if (attribute == "AXFocusedWindow" || attribute == "AXFocusedUIElement") {
            const auto& which = attribute == "AXFocusedWindow" ? app.focusedWindow : app.focus;
            if (!which) return kAXErrorNoValue;
            *value = reference(pid, *which);
        } else {
            return kAXErrorAttributeUnsupported;
        }
        return kAXErrorSuccess;
    }
    // Built from the current children at each read, so elements added or removed since then show
    // up.
    if (attribute == "AXChildren") {
        *value = json::array();
        for (const auto& c : app.elements.at(id).children) value->push_back(reference(pid, c));
        return kAXErrorSuccess;
    }
    return kAXErrorAttributeUnsupported;
}

// Changes only attributes the element lists as settable, whether or not they had a value before.
// The application object itself cannot be written, since only entries of its element map are
// looked up. The value is stored as it came, with no check of its type.
AXError writeAttribute(pid_t pid, const std::string& id, const std::string& attribute, const json& value) {
    auto found = gApps.find(pid);
    if (found == gApps.end()) return kAXErrorCannotComplete;
    auto e = found->second.elements.find(id);
    if (e == found->second.elements.end()) return kAXErrorInvalidUIElement;
    if (!e->second.settable.count(attribute)) return kAXErrorAttributeUnsupported;
    e->second.attributes[attribute] = value;
    if (attribute == "AXValue") {
        // Typing continues from `typed` when it is set, so leaving it would bring back the old
        // text with the next key event and lose the value written here.
        e->second.typed.reset();
        e->second.selectedAll = false;
    }
    return kAXErrorSuccess;
}

// The nearest element from `id` up that offers a go-to field.
Element* dialogAround(Application& app, std::string id) {
    // The search begins with the element itself and ends after a window, whose parent is empty. An
    // id that leads nowhere also ends it, with null.
    while (!id.empty()) {
        auto e = app.elements.find(id);
        if (e == app.elements.end()) return nullptr;
        if (e->second.goToField) return &e->second;
        id = e->second.parent;
    }
    return nullptr;
}

// Needs gLock held. A key goes to the focused element of the application in front at that moment;
// without one it has no effect. At most one of the branches below handles it.
void reactToKey(int keyCode, std::uint64_t flags, const std::u16string& text) {
    if (!gFrontmost) return;
    auto found = gApps.find(*gFrontmost);
    if (found == gApps.end() || !found->second.focus) return;
    Application& app = found->second;
    // A copy, because removeElement below resets app.focus while it still uses the id passed to
    // it.
    const std::string focus = *app.focus;
    auto focusedEntry = app.elements.find(focus);
    if (focusedEntry == app.elements.end()) return;
    Element* focused = &focusedEntry->second;
    const bool command = (flags & kCGEventFlagMaskCommand) != 0;
    const bool shift = (flags & kCGEventFlagMaskShift) != 0;
    if (keyCode == kGoKey && command && shift) {
        Element* dialog = dialogAround(app, focus);
        if (!dialog) return;
        const pid_t pid = app.pid;
        const std::string dialogId = dialog->id;
        // The block captures ids and no pointers: the application's elements can change before it
        // runs, so each one is looked up again and the block gives up if it is gone.
        gTimers.after(dialog->goToDelay, [pid, dialogId] {
            auto a = gApps.find(pid);
            if (a == gApps.end()) return;
            auto d = a->second.elements.find(dialogId);
            if (d == a->second.elements.end() || !d->second.goToField) return;
            const json description = *d->second.goToField;
            const std::string fieldId = description.value("id", std::string("goto"));
            // A field that is already open is not loaded again, so its text stays as it is and
            // only the focus moves.
            if (!a->second.elements.count(fieldId)) {
                loadElement(a->second, description, dialogId);
                a->second.elements[dialogId].children.push_back(fieldId);
            }
            a->second.focusBeforeField = a->second.focus;
            a->second.focus = fieldId;
            record({{"op", "event"}, {"event", "goToField"}, {"pid", pid}, {"dialog", dialogId}, {"field", fieldId}});
        });
        return;
    }
    if (keyCode == kAKey && command && !shift) {
        focused->selectedAll = true;
        return;
    }
    // Typing needs an AXValue listed in the scene, even if it is null, which counts as empty text.
    // With "ab" in the field, typing "c" gives "abc"; after Command-A it gives "c".
    if (keyCode == kAKey && !command && !text.empty()) {
        if (!focused->attributes.contains("AXValue")) return;
        std::u16string value;
        if (!focused->selectedAll) {
            // Continues from the exact units when there are some. The units D83D and DE00 in two
            // events thus join into one character; going through AXValue would have spoiled the
            // first half.
            value = focused->typed ? *focused->typed
                                   : utf16Units(focused->attributes["AXValue"].is_string()
                                                    ? focused->attributes["AXValue"].get<std::string>()
                                                    : std::string());
        }
        value += text;
        focused->typed = value;
        focused->selectedAll = false;
        focused->attributes["AXValue"] = utf8FromUnits(value);
        return;
    }
    if (keyCode == kReturnKey) {
        // The search starts at the parent because an open field is a child of its dialog. A
        // focused window has no parent and so nothing to confirm.
        Element* dialog = focused->parent.empty() ? nullptr : dialogAround(app, focused->parent);
        // Return counts only in the go-to field itself; in any other element of the dialog it does
        // nothing.
        if (!dialog || dialog->goToField->value("id", std::string("goto")) != focus) return;
        // The path is what was typed, else what was set through AXValue, else empty when the value
        // is not a string. It is not checked against the file system.
        const std::string path = focused->typed ? utf8FromUnits(*focused->typed)
                                 : focused->attributes.value("AXValue", json()).is_string()
                                     ? focused->attributes["AXValue"].get<std::string>()
                                     : std::string();
        record({{"op", "event"}, {"event", "navigated"}, {"pid", app.pid}, {"dialog", dialog->id}, {"path", path}});
        dialog->attributes["AXDocument"] = path;
        // Read before the field goes away. Removing the field clears the focus, and the next line
        // puts it back where it was before the field opened.
        auto before = app.focusBeforeField;
        removeElement(app, focus);
        app.focus = before;
    }
}

json control(const json& request);

// REQUIRES: gLock held. `at`: when the request arrived, if not now.
void record(json entry, std::optional<double> at) {
    // The arrival time can lie before the times of entries already recorded, so the record is in
    // the order of handling and "t" need not rise steadily.
    entry["t"] = at.value_or(now());
    gRecord.push_back(entry);
    for (auto& trigger : gTriggers) {
        if (trigger.fired || trigger.at || !trigger.after.is_object()) continue;
        bool matches = true;
        // Each field named in `after` must be in the entry with an equal value; further fields of
        // the entry do not matter. {"event": "click"} matches a click on any application, and an
        // empty object matches the next entry whatever it is.
        for (const auto& [key, v] : trigger.after.items()) {
            if (!entry.contains(key) || entry[key] != v) matches = false;
        }
        if (!matches) continue;
        // Set before the action runs, because control() may record an entry of its own and come
        // back here. Since each trigger fires once, a chain of events that set each other off
        // comes to an end.
        trigger.fired = true;
        const json action = trigger.action;
        // Without a delay the event happens before the request is answered.
        if (trigger.delay <= 0) {
            control(action);
        } else {
            // Runs later on the timer thread, which takes gLock itself, so the action is captured
            // by value.
            gTimers.after(trigger.delay, [action] { control(action); });
        }
    }
}

// REQUIRES: gLock held.
json control(const json& request) {
    // Serves both the socket and the script. Of its operations click, trust and add leave an event
    // in the record, which can fire further triggers; record, remove, focus and inspect leave
    // none.
    const std::string op = request.value("op", "");
    if (op == "record") return {{"record", gRecord}};
    if (op == "click") {
        const pid_t pid = request.value("pid", 0);
        if (!gApps.count(pid)) return {{"ok", false}};
        // Changed before the event is recorded, so that a trigger on the click already finds the
        // new frontmost application. Unlike an activation, a click takes effect with no delay.
        gFrontmost = pid;
        record({{"op", "event"}, {"event", "click"}, {"pid", pid}});
        return {{"ok", true}};
    }
    if (op == "trust") {
        const std::string exe = request.value("executable", "");
        // Any old entry goes first, so granting twice leaves one entry and revoking removes them
        // all. The comparison is by exact text, so a revocation must spell the path as the grant
        // did.
        gTrusted.erase(std::remove(gTrusted.begin(), gTrusted.end(), exe), gTrusted.end());
        if (request.value("trusted", true)) gTrusted.push_back(exe);
        record({{"op", "event"}, {"event", "trust"}, {"executable", exe}, {"trusted", request.value("trusted", true)}});
        return {{"ok", true}};
    }
    auto app = gApps.find(request.value("pid", 0));
    if (app == gApps.end()) return {{"ok", false}};
    if (op == "add") {
        const std::string parent = request.value("parent", "");
        if (!request.contains("element")) return {{"ok", false}};
        // Refused before anything is loaded, so that no element is left with a missing parent. An
        // empty parent means a new window.
        if (!parent.empty() && !app->second.elements.count(parent)) return {{"ok", false}};
        const std::string id = loadElement(app->second, request["element"], parent);
        if (parent.empty()) {
            app->second.windows.push_back(id);
        } else {
            app->second.elements[parent].children.push_back(id);
        }
        record({{"op", "event"}, {"event", "add"}, {"pid", app->first}, {"id", id}});
        return {{"ok", true}, {"id", id}};
    }
    if (op == "remove") {
        // The answer is ok even when there was no such element.
        removeElement(app->second, request.value("id", ""));
        return {{"ok", true}};
    }
    if (op == "focus") {
        const std::string id = request.value("element", "");
        if (!app->second.elements.count(id)) return {{"ok", false}};
        app->second.focus = id;
        return {{"ok", true}};
    }
    if (op == "inspect") {
        auto e = app->second.elements.find(request.value("id", ""));
        if (e == app->second.elements.end()) return {{"ok", false}};
        // The attributes come as they are stored: a {"ref": ID} is not translated as it is for a
        // get request, and the children are bare ids.
        return {{"ok", true}, {"attributes", e->second.attributes}, {"children", e->second.children}};
    }
    return {{"error", "unknown request"}};
}

json applicationJson(const Application& app) {
    return {{"pid", app.pid}, {"bundleIdentifier", app.bundleIdentifier}, {"bundleURL", app.bundleURL}};
}

// The answer to one request of `peer`; may wait for the application's delay
// (without holding the scene).
json answer(const json& request, pid_t peer, double arrived) {
    std::unique_lock<std::mutex> l(gLock);
    const std::string op = request.value("op", "");
    static const std::set<std::string> kControl = {"record", "click", "trust", "add", "remove", "focus", "inspect"};
    // Control requests are answered before the peer is looked at, so they need no trust and the
    // request itself is not recorded.
    if (kControl.count(op)) return control(request);

    json entry = request;
    entry["peer"] = peer;
    if (op == "post") {
        std::u16string text;
        if (request.contains("text") && request["text"].is_array()) {
            for (const auto& u : request["text"]) {
                // Text arrives as numbers, one for each UTF-16 unit. Items that are not unsigned
                // integers are skipped.
                if (u.is_number_unsigned()) text.push_back(static_cast<char16_t>(u.get<unsigned>()));
            }
        }
        entry["text"] = utf8FromUnits(text);
        // The count is of units, not characters: one character outside the basic plane is recorded
        // with 2.
        entry["units"] = text.size();
        // Decided before the entry is recorded, so a trigger that changes the trust in response to
        // this event affects only later ones, and the entry shows the decision that was applied.
        const bool trusted = isTrustedExecutable(peer);
        entry["trusted"] = trusted;
        record(entry, arrived);
        // Events of a process without the permission never reach anything.
        if (trusted && request.value("down", false)) {
            reactToKey(request.value("keyCode", -1), request.value("flags", std::uint64_t{0}), text);
        }
        return json::object();
    }
    if (op == "trusted" || op == "prompt") {
        entry["executable"] = executableOf(peer);
        entry["arguments"] = argumentsOf(peer);
    }
    record(entry, arrived);
    if (op == "trusted" || op == "prompt") {
        // Asked after the request is recorded, so a trigger without delay that grants trust on
        // this very question already changes the answer, and no prompt is recorded.
        const bool trusted = isTrustedExecutable(peer);
        if (op == "prompt" && !trusted) record({{"op", "event"}, {"event", "promptShown"}, {"peer", peer}});
        return {{"trusted", trusted}};
    }
    if (op == "frontmost") return gFrontmost ? json{{"pid", *gFrontmost}} : json::object();
    if (op == "display") return {{"bounds", gDisplay}};
    if (op == "beep") return json::object();
    if (op == "application") {
        auto app = gApps.find(request.value("pid", 0));
        if (app == gApps.end()) return json::object();
        return {{"application", applicationJson(app->second)}};
    }
    if (op == "applications") {
        json list = json::array();
        for (const auto& [pid, app] : gApps) {
            // Several processes can share a bundle identifier. The matches come in order of pid,
            // as the map is sorted by it.
            if (app.bundleIdentifier == request.value("bundleIdentifier", "")) list.push_back(applicationJson(app));
        }
        return {{"applications", list}};
    }
    if (op == "activate") {
        auto app = gApps.find(request.value("pid", 0));
        if (app == gApps.end()) return {{"activated", false}};
        const pid_t pid = app->first;
        // The reply says that the activation was accepted, not that it has happened: the
        // application comes to the front on the timer thread, after this answer even when the
        // delay is zero or while another activation is still pending.
        gTimers.after(app->second.activationDelay, [pid] {
            gFrontmost = pid;
            record({{"op", "event"}, {"event", "frontmost"}, {"pid", pid}});
        });
        return {{"activated", true}};
    }
    if (op == "get" || op == "set") {
        // Checked before the delay, so a requester without permission is refused at once.
        if (!isTrustedExecutable(peer)) return {{"error", kAXErrorAPIDisabled}};
        const pid_t pid = request.value("pid", 0);
        // The system-wide element asks the frontmost application.
        const std::optional<pid_t> target = pid == 0 ? gFrontmost : std::optional<pid_t>(pid);
        if (target) {
            auto app = gApps.find(*target);
            if (app != gApps.end() && app->second.delay > 0) {
                // Copied while the lock is held, because the application may change during the
                // sleep. Other requests and timers go on meanwhile, and the read or write below
                // looks everything up afresh.
                const double delay = app->second.delay;
                l.unlock();
                std::this_thread::sleep_for(std::chrono::duration<double>(delay));
                l.lock();
            }
        }
        json value;
        const std::string id = request.value("element", "");
        const std::string attribute = request.value("attribute", "");
        if (op == "set") return {{"error", writeAttribute(pid, id, attribute, request.value("value", json()))}};
        const AXError error = readAttribute(pid, id, attribute, &value);
        if (error != kAXErrorSuccess) return {{"error", error}};
        // On success the error is 0 and a value comes with it; a failed read has the error alone.
        return {{"error", 0}, {"value", value}};
    }
    // An operation that is not known gets this answer, but by now it is in the record like the
    // others.
    return {{"error", kAXErrorIllegalArgument}};
}

// Runs on its own thread for each connection, so one application's delay does not hold up other
// requesters. It reads one line, answers it and ends.
void serve(companion::platform::UniqueFd fd, double arrived) {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    pid_t peer = 0;
    // The kernel supplies this pid, so the requester cannot choose it in the JSON. If the call
    // fails, the peer stays 0.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0) peer = credentials.pid;
    std::string line;
    char buffer[4096];
    while (line.find('\n') == std::string::npos) {
        const ssize_t n = ::recv(fd.get(), buffer, sizeof(buffer), 0);
        if (n <= 0) return;
        line.append(buffer, static_cast<std::size_t>(n));
        // A line may grow to 1 MiB (1 << 20 bytes) before its line feed. Beyond that, or when the
        // sender stops early, the connection ends without a reply.
        if (line.size() > (1u << 20)) return;
    }
    line.resize(line.find('\n'));
    // With exceptions off, malformed text gives a value that is not an object, and the
    // illegal-argument reply prepared below stands.
    const json request = json::parse(line, nullptr, false);
    json reply = {{"error", kAXErrorIllegalArgument}};
    try {
        if (request.is_object()) reply = answer(request, peer, arrived);
    } catch (const json::exception&) {
        // A field of the wrong type: an illegal argument, as the platform says.
    }
    const std::string out = reply.dump() + "\n";
    (void)::send(fd.get(), out.data(), out.size(), MSG_NOSIGNAL);
}

bool loadScene(const std::string& path, std::string* error) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const json scene = json::parse(text.str(), nullptr, false);
    if (!scene.is_object()) {
        *error = "the scene is not a JSON object";
        return false;
    }
    try {
        if (scene.contains("display")) gDisplay = scene["display"];
        for (const auto& t : scene.value("trusted", json::array())) gTrusted.push_back(t.get<std::string>());
        if (scene.contains("frontmost") && scene["frontmost"].is_number_integer()) gFrontmost = scene["frontmost"];
        for (const auto& description : scene.value("applications", json::array())) {
            Application app;
            app.pid = description.at("pid").get<pid_t>();
            app.bundleIdentifier = description.value("bundleIdentifier", "");
            app.bundleURL = description.value("bundleURL", "");
            app.delay = description.value("delay", 0.0);
            app.activationDelay = description.value("activationDelay", 0.0);
            if (description.contains("attributes")) app.attributes = description["attributes"];
            for (const auto& w : description.value("windows", json::array()))
                app.windows.push_back(loadElement(app, w, ""));
            if (description.contains("focus")) app.focus = description["focus"].get<std::string>();
            if (description.contains("focusedWindow"))
                app.focusedWindow = description["focusedWindow"].get<std::string>();
            gApps[app.pid] = std::move(app);
        }
        for (const auto& s : scene.value("script", json::array())) {
            Trigger t;
            if (s.contains("at")) t.at = s["at"].get<double>();
            t.after = s.value("after", json());
            t.delay = s.value("delay", 0.0);
            t.action = s.at("do");
            gTriggers.push_back(std::move(t));
        }
    } catch (const json::exception& e) {
        *error = e.what();
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: companion-desktop SOCKET SCENE.json\n", stderr);
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    const std::string socketPath = argv[1];
    std::string error;
    if (!loadScene(argv[2], &error)) {
        std::fprintf(stderr, "companion-desktop: %s: %s\n", argv[2], error.c_str());
        return 1;
    }
    companion::platform::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The length must be strictly smaller than the array, to leave room for the terminator that
    // the memcpy copies along.
    if (!listener || socketPath.size() >= sizeof(address.sun_path)) {
        std::fputs("companion-desktop: bad socket path\n", stderr);
        return 1;
    }
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ::unlink(socketPath.c_str());
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener.get(), 128) != 0) {
        std::fprintf(stderr, "companion-desktop: cannot listen on %s\n", socketPath.c_str());
        return 1;
    }
    // Started over once the socket is listening, so the time spent loading the scene does not
    // count in recorded times or in the script's `at`.
    gStart = Clock::now();
    std::thread([] { gTimers.run(); }).detach();
    {
        std::lock_guard<std::mutex> l(gLock);
        // Events with a fixed time are queued here and marked as fired. The others stay in
        // gTriggers and wait for a matching entry in record().
        for (auto& trigger : gTriggers) {
            if (!trigger.at) continue;
            trigger.fired = true;
            const json action = trigger.action;
            gTimers.after(*trigger.at, [action] { control(action); });
        }
    }
    for (;;) {
        const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // These errors concern a single connection or a passing shortage, not the listener, so
            // accepting goes on. Any other error ends the program with status 1.
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
            break;
        }
        // Requests are timed from their connection's arrival.
        std::thread(serve, companion::platform::UniqueFd(fd), now()).detach();
    }
    return 1;
}
