// User notifications with actions, shown by the desktop's notification
// service (the freedesktop notification interface on the session bus).
//
// Contracts:
// - Authorization is granted when the session bus answers and a notification
//   service runs on it; without a bus (no DBUS_SESSION_BUS_ADDRESS, or one
//   that does not answer) it is refused and nothing is shown.
// - A notification offers its category's actions, plus the default action
//   (a click on the notification itself).
// - Responses reach the delegate on the queue given with it: an action's
//   identifier, kDefaultActionIdentifier for a click, kDismissActionIdentifier
//   when the user closed it. One response per notification at most.
// - All bus traffic runs on one thread of the center's, started on first
//   use; the session bus library is loaded then too (most agent starts show
//   nothing).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace companion::dispatch {
class Queue;
}

namespace companion::platform {

inline constexpr const char* kDefaultActionIdentifier = "companion.default-action";
inline constexpr const char* kDismissActionIdentifier = "companion.dismiss-action";

// Presentation options (the platform's values).
inline constexpr unsigned kPresentationSound = 2;
inline constexpr unsigned kPresentationBanner = 16;

struct NotificationAction {
    std::string identifier;
    std::string title;
};

struct NotificationCategory {
    std::string identifier;
    std::vector<NotificationAction> actions;
};

struct NotificationContent {
    std::string title;
    std::string body;
    std::string categoryIdentifier;
};

struct NotificationRequest {
    std::string identifier;
    NotificationContent content;
};

struct NotificationResponse {
    std::string actionIdentifier;
    NotificationRequest request;
};

class NotificationDelegate {
public:
    virtual ~NotificationDelegate() = default;
    // Presentation options for a notification about to be shown; without the
    // banner option it is not shown.
    virtual unsigned willPresentNotification(const NotificationRequest& request) = 0;
    virtual void didReceiveNotificationResponse(const NotificationResponse& response,
                                                std::function<void()> completionHandler) = 0;
};

class UserNotificationCenter {
public:
    // The center of the session bus named by DBUS_SESSION_BUS_ADDRESS (read
    // at first use); never destroyed.
    static UserNotificationCenter& current();

    // A center on the bus at `busAddress`; nullopt: no bus.
    explicit UserNotificationCenter(std::optional<std::string> busAddress);
    ~UserNotificationCenter();
    UserNotificationCenter(const UserNotificationCenter&) = delete;
    UserNotificationCenter& operator=(const UserNotificationCenter&) = delete;

    void setDelegate(std::weak_ptr<NotificationDelegate> delegate, std::shared_ptr<dispatch::Queue> queue);
    void setNotificationCategories(std::vector<NotificationCategory> categories);
    // `completion` runs on the center's thread.
    void requestAuthorization(std::function<void(bool granted)> completion);
    // Shows the notification now (when authorized and the delegate agrees).
    void add(NotificationRequest request);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace companion::platform
