// The update card of the setup window: the running version, the updater's
// state and its one control, following the updater's changes.
#pragma once

#include <functional>
#include <memory>
#include <string>

class QWidget;

namespace companion {
class CompanionUpdater;
}

namespace companion::setup {

class UpdateCard {
public:
    virtual ~UpdateCard() = default;
    // The card's content, a child of `parent`; the window draws the card
    // around it and fits its height again when `changed` is called (after
    // each change of the content's texts).
    virtual QWidget* makeContent(QWidget* parent, std::function<void()> changed) = 0;
};

// The card over `updater`, which must outlive it and whose main queue is
// drained on the window's thread. Its widgets: "updateVersion",
// "updateStatus", "updateButton", "updateProgress". When first shown in
// the idle state it starts a check.
std::unique_ptr<UpdateCard> makeUpdateCard(CompanionUpdater& updater);

// After an installation: the installed copy at `bundlePath` starts as a new
// instance (the setup application then quits). False, logged, when it
// cannot be started.
bool openInstalledCopy(const std::string& bundlePath);

}  // namespace companion::setup
