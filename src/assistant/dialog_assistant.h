// The dialog assistant: accessibility trust, Open and Save dialogs of other
// applications (where they are, sending them to a folder) and the folders
// of the Finder's windows, all through the desktop (platform/accessibility.h).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "feature/reply.h"
#include "platform/dispatch/dispatch.h"
#include "platform/dispatch/thread_annotations.h"
#include "platform/standins/accessibility.h"

namespace companion::assistant {

using platform::AXElement;
using platform::AXRect;
using platform::Desktop;
using Clock = std::chrono::steady_clock;

// Reading windows and elements.
inline constexpr double kApplicationTimeout = 0.25;  // seconds per request to an application
inline constexpr std::size_t kMaxWindows = 8;        // examined besides the focused one
inline constexpr int kSidebarDepth = 5;
inline constexpr double kMinSheetWidth = 420;
inline constexpr double kMinSheetHeight = 240;
inline constexpr std::size_t kMaxFinderWindows = 12;
inline constexpr const char* kFinderBundleIdentifier = "com.apple.finder";

// Navigation.
inline constexpr Clock::duration kActivationWait = std::chrono::milliseconds(120);
inline constexpr Clock::duration kRetryInterval = std::chrono::milliseconds(80);
inline constexpr int kFocusRetries = 4;
inline constexpr int kFieldRetries = 14;
inline constexpr Clock::duration kReturnWait = std::chrono::milliseconds(250);
inline constexpr double kSystemWideTimeout = 0.3;
inline constexpr std::size_t kTypingChunk = 18;  // UTF-16 code units per key event

// Trust: the desktop's answer for this process, and while that is no, a
// fresh process's (the program's own executable with
// "--accessibility-check"), whose negative answer is kept for a while so
// that a client asking often starts few processes.
class TrustCheck {
public:
    struct Settings {
        std::string probeExecutable;  // "" starts nothing and counts as not trusted
        Clock::duration cacheLifetime = std::chrono::seconds(8);
        double probeTimeLimit = 5;
        std::function<Clock::time_point()> now = [] { return Clock::now(); };
    };
    TrustCheck(Desktop& desktop, Settings settings) : desktop_(desktop), settings_(std::move(settings)) {}
    // The process's: the shared desktop, the main bundle's executable.
    static TrustCheck& shared();

    // Safe from several threads at once; the lock guards only the time stamp
    // (two threads may probe at the same time).
    bool isAccessibilityTrusted() EXCLUDES(lock_);

private:
    Desktop& desktop_;
    const Settings settings_;
    Mutex lock_;
    std::optional<Clock::time_point> lastNegative_ GUARDED_BY(lock_);
};

bool isAccessibilityTrusted();  // TrustCheck::shared()

struct DialogFinding {
    AXRect frame;  // top-left origin, y downwards
    bool isSave = false;
};

std::optional<AXRect> elementFrame(const Desktop& desktop, const AXElement& element);
bool hasSidebar(const Desktop& desktop, const AXElement& element, int depth);
std::optional<DialogFinding> findDialog(const Desktop& desktop, pid_t pid);
std::vector<std::string> finderWindowFolders(const Desktop& desktop);
std::optional<AXElement> focusedElement(const Desktop& desktop);
std::optional<AXElement> pathField(const Desktop& desktop, const AXElement& earlierFocus);
void typeText(const Desktop& desktop, std::u16string_view text);

// The path of a file URL text once standardised; nothing for a text that is
// not a URL or names another scheme.
std::optional<std::string> fileURLPath(std::string_view text);

struct DetectReply {
    std::vector<double> frame;  // [x, y, width, height], bottom-left origin; empty when none
    bool isSave = false;
    std::int32_t status = 0;
};

class DialogAssistant {
public:
    // `main`: where navigation runs its steps (the main queue in the agent).
    DialogAssistant(Desktop& desktop, TrustCheck& trust, std::shared_ptr<dispatch::Queue> main)
        : desktop_(desktop), trust_(trust), main_(std::move(main)) {}

    // accessibilityWithPrompt:reply: -- connection queue.
    void accessibilityWithPrompt(bool prompt, feature::Reply<bool> reply) { reply(accessibility(prompt)); }
    bool accessibility(bool prompt);
    // detectDialogWithPid:reply: -- axQueue.
    void detectDialogWithPid(std::int32_t pid, feature::Reply<std::vector<double>, bool, std::int32_t> reply) {
        auto found = detectDialog(pid);
        reply(std::move(found.frame), found.isSave, found.status);
    }
    DetectReply detectDialog(pid_t pid);
    // finderFoldersWithReply: -- axQueue.
    void finderFoldersWithReply(feature::Reply<std::vector<std::string>> reply) { reply(finderFolders()); }
    std::vector<std::string> finderFolders();
    // navigateDialogWithPid:path:reply: -- the check on the connection
    // queue (refused with false unless the path exists and the companion is
    // trusted for accessibility), the navigation on `main`.
    feature::Refusal<bool> navigateDialogWithPidCheck(std::int32_t pid, const std::string& path);
    void navigateDialogWithPid(std::int32_t pid, std::string path, feature::Reply<bool> reply) {
        navigate(pid, path, std::move(reply));
    }
    // On `main`: starts the steps; `done` is called once, on `main` (at
    // once with false when `path` no longer passes).
    void navigate(pid_t pid, std::string_view path, feature::Reply<bool> done);

private:
    Desktop& desktop_;
    TrustCheck& trust_;
    std::shared_ptr<dispatch::Queue> main_;
};

}  // namespace companion::assistant
