// The desktop: accessibility elements and their attributes, keyboard events,
// the frontmost application, activation, the main display's bounds and the
// beep. On this machine they are services of the desktop program
// (tools/desktop), reached over the local socket named by the setting
// COMPANION_DESKTOP; with none set, this process is not trusted and no
// application is frontmost.
//
// Each request is one line of JSON on a connection of its own, answered by
// one line. A request to an application's element waits at most the
// element's messaging time-out; an application that answers later gives
// kAXErrorCannotComplete, as on the platform.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/dispatch/thread_annotations.h"

namespace companion::platform {

// Accessibility error codes, with the platform's values and meanings.
using AXError = std::int32_t;
inline constexpr AXError kAXErrorSuccess = 0;
inline constexpr AXError kAXErrorFailure = -25200;
inline constexpr AXError kAXErrorIllegalArgument = -25201;
inline constexpr AXError kAXErrorInvalidUIElement = -25202;
inline constexpr AXError kAXErrorCannotComplete = -25204;  // also: the messaging time-out passed
inline constexpr AXError kAXErrorAttributeUnsupported = -25205;
inline constexpr AXError kAXErrorAPIDisabled = -25211;  // this process is not trusted
inline constexpr AXError kAXErrorNoValue = -25212;

// A new element's messaging time-out (the platform's global default).
inline constexpr double kDefaultMessagingTimeout = 6.0;

struct AXPoint {
    double x = 0;
    double y = 0;
};
struct AXSize {
    double width = 0;
    double height = 0;
};
struct AXRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const AXRect&) const = default;
};

// An accessibility element: an application (id "app"), the system-wide
// element (pid 0, id "system"), or an element inside an application.
class AXElement {
public:
    AXElement() = default;
    AXElement(pid_t pid, std::string id, double messagingTimeout = kDefaultMessagingTimeout)
        : pid_(pid), id_(std::move(id)), timeout_(messagingTimeout) {}

    pid_t pid() const { return pid_; }
    const std::string& id() const { return id_; }
    double messagingTimeout() const { return timeout_; }
    // AXUIElementSetMessagingTimeout; 0 or less restores the default.
    void setMessagingTimeout(double seconds) { timeout_ = seconds > 0 ? seconds : kDefaultMessagingTimeout; }

    // CFEqual: the same element, whatever the time-outs.
    bool operator==(const AXElement& other) const { return pid_ == other.pid_ && id_ == other.id_; }

private:
    pid_t pid_ = 0;
    std::string id_;
    double timeout_ = kDefaultMessagingTimeout;
};

// The value of an attribute as read. Each accessor gives nothing when the
// value is of another type. Elements read from an element keep its
// messaging time-out (the stand-in's rule; the platform leaves it open).
class AXAttributeValue {
public:
    AXAttributeValue() = default;
    AXAttributeValue(nlohmann::json value, double messagingTimeout)
        : value_(std::move(value)), timeout_(messagingTimeout) {}

    std::optional<std::string> string() const;
    std::optional<AXElement> element() const;
    // An array whose every item is an element.
    std::optional<std::vector<AXElement>> elements() const;
    // An AXValue of the point or size type (AXValueGetValue).
    std::optional<AXPoint> point() const;
    std::optional<AXSize> size() const;
    const nlohmann::json& json() const { return value_; }

private:
    nlohmann::json value_;
    double timeout_ = kDefaultMessagingTimeout;
};

// A keyboard event (CGEventCreateKeyboardEvent without a source, its flags,
// CGEventKeyboardSetUnicodeString), posted to the HID event tap.
struct KeyboardEvent {
    std::uint16_t keyCode = 0;
    bool keyDown = true;
    std::uint64_t flags = 0;
    std::u16string text;
};
inline constexpr std::uint64_t kCGEventFlagMaskShift = 0x20000;
inline constexpr std::uint64_t kCGEventFlagMaskCommand = 0x100000;

// A running application as the desktop knows it.
struct DesktopApplication {
    pid_t processIdentifier = 0;
    std::string bundleIdentifier;
    std::string bundleURL;
};

class Desktop {
public:
    // `socketPath` empty: no desktop.
    explicit Desktop(std::string socketPath) : socketPath_(std::move(socketPath)) {}
    // The process's desktop: COMPANION_DESKTOP as it was at first use.
    static Desktop& shared();

    const std::string& socketPath() const { return socketPath_; }

    // AXIsProcessTrusted. Like the platform's, a process keeps the answer of
    // its first question: only a fresh process sees a later grant.
    bool isProcessTrusted() EXCLUDES(lock_);
    // AXIsProcessTrustedWithOptions: with `prompt`, the desktop shows its
    // request to grant the permission when it is not granted. Asks afresh.
    bool isProcessTrustedWithOptions(bool prompt);

    // AXUIElementCreateApplication, AXUIElementCreateSystemWide.
    static AXElement createApplication(pid_t pid) { return AXElement(pid, "app"); }
    static AXElement createSystemWide() { return AXElement(0, "system"); }

    // AXUIElementCopyAttributeValue.
    AXError copyAttributeValue(const AXElement& element, std::string_view attribute, AXAttributeValue* value) const;
    // AXUIElementSetAttributeValue with a string.
    AXError setAttributeValue(const AXElement& element, std::string_view attribute, std::string_view value) const;

    // CGEventPost(kCGHIDEventTap, event). Returns once the desktop has taken
    // it, so that events and requests keep their order.
    void post(const KeyboardEvent& event) const;

    // NSWorkspace frontmostApplication's process identifier.
    std::optional<pid_t> frontmostApplication() const;
    // NSRunningApplication runningApplicationWithProcessIdentifier: and
    // runningApplicationsWithBundleIdentifier:.
    std::optional<DesktopApplication> runningApplicationWithProcessIdentifier(pid_t pid) const;
    std::vector<DesktopApplication> runningApplicationsWithBundleIdentifier(std::string_view bundleIdentifier) const;
    // activateWithOptions: 0. The application comes to the front after its
    // own delay; false when there is no such application.
    bool activate(pid_t pid) const;
    // CGDisplayBounds(CGMainDisplayID()); all zero without a desktop.
    AXRect mainDisplayBounds() const;
    // NSBeep.
    void beep() const;

    // One request to the desktop program, waiting at most `timeout`; nothing
    // without a desktop, when it cannot be reached, or in time.
    std::optional<nlohmann::json> request(const nlohmann::json& message, std::chrono::duration<double> timeout) const;

private:
    std::string socketPath_;
    Mutex lock_;
    std::optional<bool> firstTrustAnswer_ GUARDED_BY(lock_);
};

// UTF-8 to UTF-16 code units (invalid bytes as U+FFFD) and back (a lone
// surrogate as U+FFFD).
std::u16string utf16Units(std::string_view utf8);
std::string utf8FromUnits(std::u16string_view units);

}  // namespace companion::platform
