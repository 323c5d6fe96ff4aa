// Sending a dialog to a folder as a user would: bring its application to the
// front, Command-Shift-G, the path into the go-to field, Return. Each wait is
// a step scheduled on the navigation's queue, so the queue serves other work
// in between.
#include "assistant/dialog_assistant.h"
#include "policy/path_policy.h"

namespace companion::assistant {
namespace {

using platform::kAXErrorSuccess;
using platform::kCGEventFlagMaskCommand;
using platform::kCGEventFlagMaskShift;
using platform::KeyboardEvent;

constexpr std::uint16_t kGKey = 5;
constexpr std::uint16_t kAKey = 0;
constexpr std::uint16_t kReturnKey = 36;

void pressKey(const Desktop& desktop, std::uint16_t keyCode, std::uint64_t flags, std::u16string text = {}) {
    desktop.post(KeyboardEvent{keyCode, true, flags, text});
    desktop.post(KeyboardEvent{keyCode, false, flags, std::move(text)});
}

class Navigation : public std::enable_shared_from_this<Navigation> {
public:
    Navigation(const Desktop& desktop, std::shared_ptr<dispatch::Queue> queue, pid_t pid, std::string path,
               feature::Reply<bool> done)
        : desktop_(desktop), queue_(std::move(queue)), pid_(pid), path_(std::move(path)), done_(std::move(done)) {}

    void start() {
        if (desktop_.runningApplicationWithProcessIdentifier(pid_)) desktop_.activate(pid_);
        later(kActivationWait, &Navigation::afterActivation);
    }

private:
    using Step = void (Navigation::*)();
    void later(Clock::duration delay, Step step) {
        queue_->after(delay, [self = shared_from_this(), step] { ((*self).*step)(); });
    }
    void finish(bool ok, bool beep = false) {
        if (beep) desktop_.beep();
        done_(ok);  // answered once: later calls do nothing
    }
    bool isFrontmost() const { return desktop_.frontmostApplication() == pid_; }

    void afterActivation() {
        if (!isFrontmost()) return finish(false);
        lookForFocus();
    }
    void lookForFocus() {
        earlierFocus_ = focusedElement(desktop_);
        if (!earlierFocus_) {
            if (focusLooks_++ < kFocusRetries) return later(kRetryInterval, &Navigation::lookForFocus);
            return finish(false, true);
        }
        if (!isFrontmost()) return finish(false, true);
        pressKey(desktop_, kGKey, kCGEventFlagMaskCommand | kCGEventFlagMaskShift);
        lookForField();
    }
    void lookForField() {
        field_ = pathField(desktop_, *earlierFocus_);
        if (!field_ && fieldLooks_++ < kFieldRetries) return later(kRetryInterval, &Navigation::lookForField);
        putPathIn();
    }
    void putPathIn() {
        if (!isFrontmost()) return finish(false);
        if (!field_) return finish(false, true);
        if (desktop_.setAttributeValue(*field_, "AXValue", path_) != kAXErrorSuccess) {
            if (focusedElement(desktop_) != field_) return finish(false, true);
            // The field takes no value: select what it holds and type over it.
            pressKey(desktop_, kAKey, kCGEventFlagMaskCommand);
            typeText(desktop_, platform::utf16Units(path_));
        }
        later(kReturnWait, &Navigation::confirm);
    }
    void confirm() {
        // The user may have gone elsewhere meanwhile: then Return would land
        // there, and the path is in the field all the same.
        if (isFrontmost() && focusedElement(desktop_) == field_) pressKey(desktop_, kReturnKey, 0);
        finish(true);
    }

    const Desktop& desktop_;
    std::shared_ptr<dispatch::Queue> queue_;
    const pid_t pid_;
    const std::string path_;
    feature::Reply<bool> done_;
    std::optional<AXElement> earlierFocus_;
    std::optional<AXElement> field_;
    int focusLooks_ = 0;
    int fieldLooks_ = 0;
};

}  // namespace

std::optional<AXElement> focusedElement(const Desktop& desktop) {
    AXElement systemWide = Desktop::createSystemWide();
    systemWide.setMessagingTimeout(kSystemWideTimeout);
    platform::AXAttributeValue value;
    if (desktop.copyAttributeValue(systemWide, "AXFocusedUIElement", &value) != kAXErrorSuccess) return std::nullopt;
    return value.element();
}

std::optional<AXElement> pathField(const Desktop& desktop, const AXElement& earlierFocus) {
    auto focus = focusedElement(desktop);
    if (!focus || *focus == earlierFocus) return std::nullopt;
    auto text = [&](std::string_view attribute) {
        platform::AXAttributeValue value;
        if (desktop.copyAttributeValue(*focus, attribute, &value) != kAXErrorSuccess) return std::string();
        return value.string().value_or("");
    };
    const std::string identifier = text("AXIdentifier");
    const std::string role = text("AXRole");
    const std::string subrole = text("AXSubrole");
    if (identifier == "PathTextField") return focus;
    if (subrole == "AXSearchField") return std::nullopt;
    // The name field of a Save dialog is no place for a folder.
    if (identifier == "saveAsNameTextField") return std::nullopt;
    if (role == "AXComboBox" || role == "AXTextField") return focus;
    return std::nullopt;
}

void typeText(const Desktop& desktop, std::u16string_view text) {
    for (std::size_t at = 0; at < text.size(); at += kTypingChunk) {
        pressKey(desktop, kAKey, 0, std::u16string(text.substr(at, kTypingChunk)));
    }
}

feature::Refusal<bool> DialogAssistant::navigateDialogWithPidCheck(std::int32_t /*pid*/, const std::string& path) {
    if (!sanitizedPath(path)) return feature::refuse({"path", "an absolute path that exists"}, false);
    if (!trust_.isAccessibilityTrusted()) {
        return feature::refuse({"the companion", "trusted for accessibility to drive a dialog"}, false);
    }
    return std::nullopt;
}

void DialogAssistant::navigate(pid_t pid, std::string_view path, feature::Reply<bool> done) {
    // Standardised again where it is used: the check ran on another queue.
    auto standardised = sanitizedPath(path);
    if (!standardised) return done(false);
    std::make_shared<Navigation>(desktop_, main_, pid, std::move(*standardised), std::move(done))->start();
}

}  // namespace companion::assistant
