// What a Linux user would write instead of the agent: an sd-bus service on
// the session bus (DBUS_SESSION_BUS_ADDRESS) that owns NAME and answers the
// method Echo (in: ay, out: ay) of the interface bench.companion.Echo at
// /bench/companion/Echo with REPLY_BYTES bytes, the first of them the
// request's (so that the client can check which call it answers), the rest
// zeros. The loop is the library's own: sd_bus_process, then sd_bus_wait.
//
//   dbus_echo_service NAME REPLY_BYTES [--once]
//
// With --once it leaves after its first reply has been written (a service
// started by the bus for one call, so that the next call starts it again).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <systemd/sd-bus.h>

namespace {

struct Service {
    std::size_t replyBytes = 0;
    bool once = false;
    bool answered = false;
    std::vector<std::uint8_t> reply;
};

int echo(sd_bus_message* call, void* userdata, sd_bus_error*) {
    auto& s = *static_cast<Service*>(userdata);
    const void* data = nullptr;
    std::size_t size = 0;
    int r = sd_bus_message_read_array(call, 'y', &data, &size);
    if (r < 0) return r;
    const std::size_t n = size < s.replyBytes ? size : s.replyBytes;
    if (n > 0) std::memcpy(s.reply.data(), data, n);
    std::memset(s.reply.data() + n, 0, s.replyBytes - n);
    sd_bus_message* answer = nullptr;
    r = sd_bus_message_new_method_return(call, &answer);
    if (r >= 0) r = sd_bus_message_append_array(answer, 'y', s.reply.data(), s.replyBytes);
    if (r >= 0) r = sd_bus_send(nullptr, answer, nullptr);
    sd_bus_message_unref(answer);
    if (r >= 0) s.answered = true;
    return r;
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Echo", "ay", "ay", echo, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4 || (argc == 4 && std::strcmp(argv[3], "--once") != 0)) {
        std::fprintf(stderr, "usage: dbus_echo_service NAME REPLY_BYTES [--once]\n");
        return 2;
    }
    Service s;
    s.replyBytes = std::strtoul(argv[2], nullptr, 10);
    s.once = argc == 4;
    s.reply.resize(s.replyBytes);
    sd_bus* bus = nullptr;
    int r = sd_bus_open_user(&bus);
    // The object first: a call that started this service waits in the bus
    // until the name is taken, and is delivered at once after that.
    if (r >= 0) {
        r = sd_bus_add_object_vtable(bus, nullptr, "/bench/companion/Echo", "bench.companion.Echo", kVtable, &s);
    }
    if (r >= 0) r = sd_bus_request_name(bus, argv[1], 0);
    if (r < 0) {
        std::fprintf(stderr, "dbus_echo_service: %s\n", std::strerror(-r));
        return 1;
    }
    for (;;) {
        r = sd_bus_process(bus, nullptr);
        if (r < 0) break;
        if (s.once && s.answered) break;
        if (r > 0) continue;
        r = sd_bus_wait(bus, UINT64_MAX);
        if (r < 0) break;
    }
    sd_bus_flush_close_unref(bus);
    return r < 0 ? 1 : 0;
}
