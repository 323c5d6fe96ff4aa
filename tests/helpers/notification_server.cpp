// A notification service for tests: owns org.freedesktop.Notifications on
// the session bus named by DBUS_SESSION_BUS_ADDRESS, records every Notify
// and answers it as told.
//   notification_server RECORD_FILE RESPONSE
// RECORD_FILE gets one JSON line per Notify: {"id", "app", "summary",
// "body", "actions": [...], "timeout"}. RESPONSE: "none" (nothing more),
// "update" or any other action key (ActionInvoked, then NotificationClosed
// as the user's), "default" (the click), "dismiss" (NotificationClosed as
// the user's only). Prints "ready" once it owns the name.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <systemd/sd-bus.h>

namespace {

constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

struct Server {
    std::string recordFile;
    std::string response;
    std::uint32_t nextId = 1;
    std::vector<std::uint32_t> pending;  // answered after the reply is sent
};

int notify(sd_bus_message* m, Server& s) {
    const char* app = nullptr;
    std::uint32_t replaces = 0;
    const char* icon = nullptr;
    const char* summary = nullptr;
    const char* body = nullptr;
    if (sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body) < 0) return -22;
    char** actions = nullptr;
    if (sd_bus_message_read_strv(m, &actions) < 0) return -22;
    nlohmann::json list = nlohmann::json::array();
    for (char** a = actions; a != nullptr && *a != nullptr; ++a) {
        list.push_back(*a);
        free(*a);
    }
    free(actions);
    if (sd_bus_message_skip(m, "a{sv}") < 0) return -22;
    std::int32_t timeout = 0;
    if (sd_bus_message_read(m, "i", &timeout) < 0) return -22;
    const std::uint32_t id = s.nextId++;
    nlohmann::json line = {{"id", id},        {"app", app},         {"summary", summary},  {"body", body},
                           {"actions", list}, {"timeout", timeout}, {"replaces", replaces}};
    std::ofstream(s.recordFile, std::ios::app) << line.dump() << "\n";
    s.pending.push_back(id);
    return sd_bus_reply_method_return(m, "u", id);
}

int handle(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& s = *static_cast<Server*>(userdata);
    if (sd_bus_message_is_method_call(m, kInterface, "Notify")) return notify(m, s);
    if (sd_bus_message_is_method_call(m, kInterface, "GetCapabilities")) {
        const char* caps[] = {"actions", "body", nullptr};
        sd_bus_message* reply = nullptr;
        sd_bus_message_new_method_return(m, &reply);
        sd_bus_message_append_strv(reply, const_cast<char**>(caps));
        const int r = sd_bus_send(nullptr, reply, nullptr);
        sd_bus_message_unref(reply);
        return r;
    }
    if (sd_bus_message_is_method_call(m, kInterface, "GetServerInformation")) {
        return sd_bus_reply_method_return(m, "ssss", "recording", "tests", "1", "1.2");
    }
    if (sd_bus_message_is_method_call(m, kInterface, "CloseNotification")) {
        return sd_bus_reply_method_return(m, "");
    }
    return 0;
}

void answer(sd_bus* bus, Server& s) {
    for (const std::uint32_t id : s.pending) {
        if (s.response == "none") continue;
        if (s.response != "dismiss") {
            sd_bus_emit_signal(bus, kPath, kInterface, "ActionInvoked", "us", id, s.response.c_str());
        }
        sd_bus_emit_signal(bus, kPath, kInterface, "NotificationClosed", "uu", id, std::uint32_t{2});
    }
    s.pending.clear();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: notification_server RECORD_FILE RESPONSE\n");
        return 2;
    }
    Server s;
    s.recordFile = argv[1];
    s.response = argv[2];
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) {
        std::fprintf(stderr, "notification_server: no session bus\n");
        return 1;
    }
    if (sd_bus_add_object(bus, nullptr, kPath, &handle, &s) < 0 ||
        sd_bus_request_name(bus, "org.freedesktop.Notifications", 0) < 0) {
        std::fprintf(stderr, "notification_server: cannot own the name\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        const int r = sd_bus_process(bus, nullptr);
        if (r < 0) return 0;
        answer(bus, s);
        if (r > 0) continue;
        if (sd_bus_wait(bus, UINT64_MAX) < 0) return 0;
    }
}
