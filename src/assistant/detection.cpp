// Trust answers, dialog detection and the Finder's folders.
#include <algorithm>
#include <cctype>

#include "assistant/dialog_assistant.h"

namespace companion::assistant {
namespace {

using platform::AXAttributeValue;
using platform::kAXErrorAPIDisabled;
using platform::kAXErrorSuccess;

// Folds each failure into nullopt, so a missing attribute and an application that did not answer
// look alike; detectDialog asks the desktop itself where it needs the error code.
std::optional<AXAttributeValue> read(const Desktop& desktop, const AXElement& element, std::string_view attribute) {
    AXAttributeValue value;
    if (desktop.copyAttributeValue(element, attribute, &value) != kAXErrorSuccess) return std::nullopt;
    return value;
}

std::string readString(const Desktop& desktop, const AXElement& element, std::string_view attribute) {
    auto value = read(desktop, element, attribute);
    return value ? value->string().value_or("") : "";
}

std::vector<AXElement> readElements(const Desktop& desktop, const AXElement& element, std::string_view attribute) {
    auto value = read(desktop, element, attribute);
    if (!value) return {};
    return value->elements().value_or(std::vector<AXElement>{});
}

bool isDialogIdentifier(const std::string& identifier) {
    return identifier == "open-panel" || identifier == "save-panel";
}

// Sets the timeout before the element is used, so that a hanging application holds up a request on
// this element for a quarter of a second at most.
AXElement applicationElement(pid_t pid) {
    AXElement app = Desktop::createApplication(pid);
    app.setMessagingTimeout(kApplicationTimeout);
    return app;
}

// A dialog found through its identifier, if `element` carries one and has a frame.
std::optional<DialogFinding> byIdentifier(const Desktop& desktop, const AXElement& element) {
    const std::string identifier = readString(desktop, element, "AXIdentifier");
    if (!isDialogIdentifier(identifier)) return std::nullopt;
    // A match without a readable frame counts as no match, and findDialog goes on searching.
    auto frame = elementFrame(desktop, element);
    if (!frame) return std::nullopt;
    return DialogFinding{*frame, identifier == "save-panel"};
}

}  // namespace

std::optional<AXRect> elementFrame(const Desktop& desktop, const AXElement& element) {
    auto position = read(desktop, element, "AXPosition");
    if (!position || !position->point()) return std::nullopt;
    auto size = read(desktop, element, "AXSize");
    if (!size || !size->size()) return std::nullopt;
    return AXRect{position->point()->x, position->point()->y, size->size()->width, size->size()->height};
}

// Searches depth first. `depth` is the number of levels looked at below `element`: 1 covers the
// children only, 0 finds nothing. The limit keeps the recursion finite whatever tree the
// application reports.
bool hasSidebar(const Desktop& desktop, const AXElement& element, int depth) {
    if (depth <= 0) return false;
    auto children = read(desktop, element, "AXChildren");
    if (!children) return false;
    for (const auto& child : children->elements().value_or(std::vector<AXElement>{})) {
        if (readString(desktop, child, "AXRole") == "AXOutline" &&
            readString(desktop, child, "AXDescription") == "sidebar") {
            return true;
        }
        if (hasSidebar(desktop, child, depth - 1)) return true;
    }
    return false;
}

std::optional<DialogFinding> findDialog(const Desktop& desktop, pid_t pid) {
    const AXElement app = applicationElement(pid);
    std::vector<AXElement> candidates;
    if (auto focused = read(desktop, app, "AXFocusedWindow")) {
        if (auto window = focused->element()) candidates.push_back(*window);
    }
    auto windows = readElements(desktop, app, "AXWindows");
    if (windows.size() > kMaxWindows) windows.resize(kMaxWindows);
    candidates.insert(candidates.end(), windows.begin(), windows.end());

    for (const auto& window : candidates) {
        if (auto found = byIdentifier(desktop, window)) return found;
        for (const auto& child : readElements(desktop, window, "AXChildren")) {
            if (readString(desktop, child, "AXRole") != "AXSheet") continue;
            if (auto found = byIdentifier(desktop, child)) return found;
            auto position = read(desktop, child, "AXPosition");
            auto size = read(desktop, child, "AXSize");
            if (!position || !size || !position->point() || !size->size()) continue;
            const AXRect frame{position->point()->x, position->point()->y, size->size()->width, size->size()->height};
            // A sheet this large with a sidebar is a Save panel that does
            // not say what it is.
            if (frame.width >= kMinSheetWidth && frame.height >= kMinSheetHeight &&
                hasSidebar(desktop, child, kSidebarDepth)) {
                return DialogFinding{frame, true};
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> fileURLPath(std::string_view text) {
    // The characters a URL text may hold; anything else makes no URL.
    for (const unsigned char c : text) {
        if (c <= 0x20 || c >= 0x7F ||
            std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos) {
            return std::nullopt;
        }
    }
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string scheme(text.substr(0, colon));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
    for (const char c : scheme) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    if (scheme != "file") return std::nullopt;
    std::string_view rest = text.substr(colon + 1);
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        const auto slash = rest.find('/');
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::string decoded;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            decoded += rest[i];
            continue;
        }
        if (i + 2 >= rest.size() || !std::isxdigit(static_cast<unsigned char>(rest[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(rest[i + 2]))) {
            return std::nullopt;
        }
        const char byte = static_cast<char>(std::stoi(std::string(rest.substr(i + 1, 2)), nullptr, 16));
        if (byte == '\0') return std::nullopt;
        decoded += byte;
        i += 2;
    }
    if (decoded.empty() || decoded[0] != '/') return std::nullopt;
    // Standardised: "." and ".." segments resolved as text, no trailing slash.
    std::vector<std::string> segments;
    std::size_t start = 1;
    while (start <= decoded.size()) {
        auto end = decoded.find('/', start);
        if (end == std::string::npos) end = decoded.size();
        const std::string segment = decoded.substr(start, end - start);
        if (segment == "..") {
            if (!segments.empty()) segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
        start = end + 1;
    }
    std::string path;
    for (const auto& s : segments) path += "/" + s;
    return path.empty() ? "/" : path;
}

// Gives each folder once, in the order the windows are listed. Windows without a document, or
// whose document is no file URL, are skipped.
std::vector<std::string> finderWindowFolders(const Desktop& desktop) {
    const auto finders = desktop.runningApplicationsWithBundleIdentifier(kFinderBundleIdentifier);
    if (finders.empty()) return {};
    auto windows = readElements(desktop, applicationElement(finders.front().processIdentifier), "AXWindows");
    if (windows.size() > kMaxFinderWindows) windows.resize(kMaxFinderWindows);
    std::vector<std::string> folders;
    for (const auto& window : windows) {
        auto document = read(desktop, window, "AXDocument");
        if (!document || !document->string()) continue;
        auto path = fileURLPath(*document->string());
        if (!path) continue;
        if (std::find(folders.begin(), folders.end(), *path) == folders.end()) folders.push_back(std::move(*path));
    }
    return folders;
}

bool DialogAssistant::accessibility(bool prompt) {
    // Only the prompt matters here. The answer comes from trust_, which may ask a fresh process
    // and so can say yes while this one still reads no.
    if (prompt) (void)desktop_.isProcessTrustedWithOptions(true);
    return trust_.isAccessibilityTrusted();
}

DetectReply DialogAssistant::detectDialog(pid_t pid) {
    // Returns before the application is asked anything; the status tells missing permission from a
    // missing dialog.
    if (!trust_.isAccessibilityTrusted()) return {{}, false, kAXErrorAPIDisabled};
    if (auto found = findDialog(desktop_, pid)) {
        // Turns the top-left origin into a bottom-left one: on a main display 900 high, a dialog
        // at y 100 and 400 high gets y 900 - (100 + 400) = 400.
        const double height = desktop_.mainDisplayBounds().height;
        const AXRect& r = found->frame;
        return {{r.x, height - (r.y + r.height), r.width, r.height}, found->isSave, 0};
    }
    // Why there is none: the application answered (0) or the platform's error.
    const AXElement app = applicationElement(pid);
    return {{}, false, desktop_.copyAttributeValue(app, "AXRole", nullptr)};
}

std::vector<std::string> DialogAssistant::finderFolders() {
    // An empty list therefore means no permission or no folder found; the caller is not told
    // which.
    if (!trust_.isAccessibilityTrusted()) return {};
    return finderWindowFolders(desktop_);
}

}  // namespace companion::assistant
