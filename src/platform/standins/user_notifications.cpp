#include "platform/standins/user_notifications.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <systemd/sd-bus.h>

#include "platform/dispatch/dispatch.h"
#include "platform/os/dynamic_symbols.h"
#include "platform/os/log.h"
#include "platform/dispatch/thread_annotations.h"
#include "platform/os/unique_fd.h"

namespace companion::platform {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr std::uint64_t kCallTimeoutUsec = 5'000'000;
// NotificationClosed reason for a notification the user dismissed.
constexpr std::uint32_t kClosedByUser = 2;

// The session bus library's entry points, resolved once.
struct SdBus {
    decltype(&::sd_bus_new) busNew = nullptr;
    decltype(&::sd_bus_set_address) setAddress = nullptr;
    decltype(&::sd_bus_set_bus_client) setBusClient = nullptr;
    decltype(&::sd_bus_start) start = nullptr;
    decltype(&::sd_bus_flush_close_unref) flushCloseUnref = nullptr;
    decltype(&::sd_bus_message_new_method_call) newMethodCall = nullptr;
    int (*append)(sd_bus_message*, const char*, ...) = nullptr;
    decltype(&::sd_bus_message_append_strv) appendStrv = nullptr;
    decltype(&::sd_bus_call) call = nullptr;
    int (*read)(sd_bus_message*, const char*, ...) = nullptr;
    decltype(&::sd_bus_message_unref) messageUnref = nullptr;
    decltype(&::sd_bus_error_free) errorFree = nullptr;
    decltype(&::sd_bus_match_signal) matchSignal = nullptr;
    decltype(&::sd_bus_process) process = nullptr;
    decltype(&::sd_bus_get_fd) getFd = nullptr;
    decltype(&::sd_bus_get_events) getEvents = nullptr;
    decltype(&::sd_bus_get_timeout) getTimeout = nullptr;
    bool loaded = false;
};

const SdBus& sdbus() {
    static SdBus b;
    static std::once_flag once;
    std::call_once(once, [] {
        void* l = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
        if (l == nullptr) return;
        b.loaded =
            resolveSymbol(l, "sd_bus_new", b.busNew) && resolveSymbol(l, "sd_bus_set_address", b.setAddress) &&
            resolveSymbol(l, "sd_bus_set_bus_client", b.setBusClient) && resolveSymbol(l, "sd_bus_start", b.start) &&
            resolveSymbol(l, "sd_bus_flush_close_unref", b.flushCloseUnref) &&
            resolveSymbol(l, "sd_bus_message_new_method_call", b.newMethodCall) &&
            resolveSymbol(l, "sd_bus_message_append", b.append) &&
            resolveSymbol(l, "sd_bus_message_append_strv", b.appendStrv) && resolveSymbol(l, "sd_bus_call", b.call) &&
            resolveSymbol(l, "sd_bus_message_read", b.read) &&
            resolveSymbol(l, "sd_bus_message_unref", b.messageUnref) &&
            resolveSymbol(l, "sd_bus_error_free", b.errorFree) &&
            resolveSymbol(l, "sd_bus_match_signal", b.matchSignal) && resolveSymbol(l, "sd_bus_process", b.process) &&
            resolveSymbol(l, "sd_bus_get_fd", b.getFd) && resolveSymbol(l, "sd_bus_get_events", b.getEvents) &&
            resolveSymbol(l, "sd_bus_get_timeout", b.getTimeout);
    });
    return b;
}

std::uint64_t monotonicUsec() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace

struct UserNotificationCenter::Impl {
    using Task = std::function<void()>;

    std::optional<std::string> address;
    UniqueFd wake;

    Mutex mutex;
    std::deque<Task> tasks GUARDED_BY(mutex);
    bool stopping GUARDED_BY(mutex) = false;
    bool started GUARDED_BY(mutex) = false;
    std::weak_ptr<NotificationDelegate> delegate GUARDED_BY(mutex);
    std::shared_ptr<dispatch::Queue> delegateQueue GUARDED_BY(mutex);
    std::vector<NotificationCategory> categories GUARDED_BY(mutex);
    std::thread thread;

    // The bus thread's own.
    sd_bus* bus = nullptr;
    std::map<std::uint32_t, NotificationRequest> shown;

    void post(Task task) {
        {
            MutexLock lock(mutex);
            tasks.push_back(std::move(task));
            if (!started) {
                started = true;
                thread = std::thread([this] { loop(); });
            }
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake.get(), &one, sizeof one);
    }

    void closeBus() {
        if (bus != nullptr) sdbus().flushCloseUnref(bus);
        bus = nullptr;
        shown.clear();
    }

    bool ensureBus() {
        if (bus != nullptr) return true;
        if (!address || address->empty()) return false;
        const SdBus& b = sdbus();
        if (!b.loaded) return false;
        sd_bus* candidate = nullptr;
        if (b.busNew(&candidate) < 0) return false;
        if (b.setAddress(candidate, address->c_str()) < 0 || b.setBusClient(candidate, 1) < 0 ||
            b.start(candidate) < 0) {
            b.flushCloseUnref(candidate);
            return false;
        }
        bus = candidate;
        // Floating matches: they go with the bus.
        if (b.matchSignal(bus, nullptr, kService, kPath, kInterface, "ActionInvoked", &Impl::onActionInvoked, this) <
                0 ||
            b.matchSignal(bus, nullptr, kService, kPath, kInterface, "NotificationClosed", &Impl::onClosed, this) < 0) {
            closeBus();
            return false;
        }
        return true;
    }

    // A method call on the notification service; the reply (to unref) or null.
    sd_bus_message* callService(const char* member, const std::function<bool(sd_bus_message*)>& fill) {
        const SdBus& b = sdbus();
        sd_bus_message* m = nullptr;
        if (b.newMethodCall(bus, &m, kService, kPath, kInterface, member) < 0) return nullptr;
        sd_bus_message* reply = nullptr;
        sd_bus_error error{nullptr, nullptr, 0};
        if (fill(m)) {
            const int r = b.call(bus, m, kCallTimeoutUsec, &error, &reply);
            if (r < 0) {
                reply = nullptr;
                logLine(std::string("notifications: ") + member +
                        " failed: " + (error.message != nullptr ? error.message : "no answer"));
            }
        }
        b.errorFree(&error);
        b.messageUnref(m);
        return reply;
    }

    void authorize(const std::function<void(bool)>& completion) {
        bool granted = false;
        if (ensureBus()) {
            sd_bus_message* reply = callService("GetCapabilities", [](sd_bus_message*) { return true; });
            granted = reply != nullptr;
            if (reply != nullptr) sdbus().messageUnref(reply);
        }
        completion(granted);
    }

    void show(const NotificationRequest& request) {
        if (!ensureBus()) return;
        std::shared_ptr<NotificationDelegate> d;
        std::vector<NotificationCategory> known;
        {
            MutexLock lock(mutex);
            d = delegate.lock();
            known = categories;
        }
        if (d && (d->willPresentNotification(request) & kPresentationBanner) == 0) return;
        // Action keys and labels alternate; "default" is the click.
        std::vector<std::string> actions = {"default", ""};
        for (const NotificationCategory& c : known) {
            if (c.identifier != request.content.categoryIdentifier) continue;
            for (const NotificationAction& a : c.actions) {
                actions.push_back(a.identifier);
                actions.push_back(a.title);
            }
        }
        std::vector<char*> strv;
        strv.reserve(actions.size() + 1);
        for (std::string& a : actions) strv.push_back(a.data());
        strv.push_back(nullptr);
        const SdBus& b = sdbus();
        sd_bus_message* reply = callService("Notify", [&](sd_bus_message* m) {
            return b.append(m, "susss", "Tavio Files Companion", std::uint32_t{0}, "", request.content.title.c_str(),
                            request.content.body.c_str()) >= 0 &&
                   b.appendStrv(m, strv.data()) >= 0 && b.append(m, "a{sv}i", 0, std::int32_t{-1}) >= 0;
        });
        if (reply == nullptr) return;
        std::uint32_t id = 0;
        if (b.read(reply, "u", &id) >= 0) shown[id] = request;
        b.messageUnref(reply);
    }

    void respond(std::uint32_t id, std::string action) {
        const auto it = shown.find(id);
        if (it == shown.end()) return;
        NotificationResponse response{std::move(action), it->second};
        shown.erase(it);
        std::shared_ptr<dispatch::Queue> queue;
        std::weak_ptr<NotificationDelegate> target;
        {
            MutexLock lock(mutex);
            queue = delegateQueue;
            target = delegate;
        }
        if (!queue) return;
        queue->async([target, response = std::move(response)] {
            if (auto d = target.lock()) d->didReceiveNotificationResponse(response, [] {});
        });
    }

    static int onActionInvoked(sd_bus_message* m, void* self, sd_bus_error*) {
        std::uint32_t id = 0;
        const char* key = nullptr;
        if (sdbus().read(m, "us", &id, &key) < 0 || key == nullptr) return 0;
        const std::string action = std::string(key) == "default" ? kDefaultActionIdentifier : key;
        static_cast<Impl*>(self)->respond(id, action);
        return 0;
    }

    static int onClosed(sd_bus_message* m, void* self, sd_bus_error*) {
        std::uint32_t id = 0;
        std::uint32_t reason = 0;
        if (sdbus().read(m, "uu", &id, &reason) < 0) return 0;
        auto* impl = static_cast<Impl*>(self);
        if (reason == kClosedByUser) {
            impl->respond(id, kDismissActionIdentifier);
        } else {
            impl->shown.erase(id);
        }
        return 0;
    }

    void loop() {
        for (;;) {
            std::deque<Task> due;
            {
                MutexLock lock(mutex);
                if (stopping) break;
                due.swap(tasks);
            }
            for (Task& t : due) t();
            if (bus != nullptr) {
                int r = 0;
                while ((r = sdbus().process(bus, nullptr)) > 0) {
                }
                if (r < 0) closeBus();
            }
            pollfd fds[2] = {{wake.get(), POLLIN, 0}, {-1, 0, 0}};
            int timeoutMs = -1;
            if (bus != nullptr) {
                fds[1].fd = sdbus().getFd(bus);
                const int events = sdbus().getEvents(bus);
                fds[1].events = static_cast<short>(events < 0 ? POLLIN : events);
                std::uint64_t until = 0;
                if (sdbus().getTimeout(bus, &until) >= 0 && until != UINT64_MAX) {
                    const std::uint64_t now = monotonicUsec();
                    timeoutMs =
                        until <= now ? 0 : static_cast<int>(std::min<std::uint64_t>((until - now) / 1000 + 1, 60000));
                }
            }
            {
                MutexLock lock(mutex);
                if (!tasks.empty() || stopping) continue;
            }
            ::poll(fds, bus != nullptr ? 2 : 1, timeoutMs);
            if (fds[0].revents & POLLIN) {
                std::uint64_t count = 0;
                [[maybe_unused]] const ssize_t n = ::read(wake.get(), &count, sizeof count);
            }
        }
        closeBus();
    }
};

UserNotificationCenter& UserNotificationCenter::current() {
    static UserNotificationCenter* center = [] {
        const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        return new UserNotificationCenter(address != nullptr ? std::optional<std::string>(address) : std::nullopt);
    }();
    return *center;
}

UserNotificationCenter::UserNotificationCenter(std::optional<std::string> busAddress)
    : impl_(std::make_unique<Impl>()) {
    impl_->address = std::move(busAddress);
    impl_->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

UserNotificationCenter::~UserNotificationCenter() {
    {
        MutexLock lock(impl_->mutex);
        impl_->stopping = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(impl_->wake.get(), &one, sizeof one);
    if (impl_->thread.joinable()) impl_->thread.join();
}

void UserNotificationCenter::setDelegate(std::weak_ptr<NotificationDelegate> delegate,
                                         std::shared_ptr<dispatch::Queue> queue) {
    MutexLock lock(impl_->mutex);
    impl_->delegate = std::move(delegate);
    impl_->delegateQueue = std::move(queue);
}

void UserNotificationCenter::setNotificationCategories(std::vector<NotificationCategory> categories) {
    MutexLock lock(impl_->mutex);
    impl_->categories = std::move(categories);
}

void UserNotificationCenter::requestAuthorization(std::function<void(bool granted)> completion) {
    impl_->post([impl = impl_.get(), completion = std::move(completion)] { impl->authorize(completion); });
}

void UserNotificationCenter::add(NotificationRequest request) {
    impl_->post([impl = impl_.get(), request = std::move(request)] { impl->show(request); });
}

}  // namespace companion::platform
