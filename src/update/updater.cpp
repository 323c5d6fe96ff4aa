#include "update/updater.h"

namespace companion {

CompanionUpdater& CompanionUpdater::shared() {
    static CompanionUpdater* updater = new CompanionUpdater();
    return *updater;
}

void CompanionUpdater::installNotificationHandling() {
    // The release check and its notifications are not part of this build yet;
    // nothing is registered beyond noting that start-up asked.
    notificationHandlingInstalled_ = true;
}

void CompanionUpdater::checkIfDue() {
    // No release check in this build: never due.
}

}  // namespace companion
