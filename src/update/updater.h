// The self-updater's process-wide object. Created on first use.
#pragma once

namespace companion {

class CompanionUpdater {
public:
    static CompanionUpdater& shared();

    // Becomes the handler of the updater's user notifications.
    void installNotificationHandling();
    // Starts the daily release check when one is due.
    void checkIfDue();

    bool notificationHandlingInstalled() const { return notificationHandlingInstalled_; }

private:
    CompanionUpdater() = default;
    bool notificationHandlingInstalled_ = false;
};

}  // namespace companion
