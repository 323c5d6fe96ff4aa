// A client for the admission tests. The first argument names its behaviour:
//   hello SOCKET [--wait] [--any-server]
//                          connects and at once sends a greeting call (call id
//                          1); prints "reply JSON" and exits 0 when it is
//                          answered, prints "closed" and exits 1 when the other
//                          end closes instead. With --wait it first prints
//                          "ready" and waits for a line on stdin; with
//                          --any-server it talks to a server that is not the
//                          signed agent (a test program's listener).
//   probe SOCKET           connects a plain socket and prints "admitted" when
//                          the other end sends a byte (its token), "eof" when
//                          it closes first; exits 0.
//   handoff SOCKET         connects, forks a child that keeps the socket, prints
//                          "child PID" and exits 0, so that the peer the
//                          listener sees is gone. The child prints "eof" when
//                          the other end closes ("data" when a byte arrives,
//                          "timeout" after 60 s) and exits.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/xpc.h"
#include "service/json_values.h"
#include "service/operations.h"
#include "service/protocol.h"

namespace {

using namespace companion;

int say(const char* text, int status) {
    std::printf("%s\n", text);
    std::fflush(stdout);
    return status;
}

int hello(const std::string& socket, bool wait, bool anyServer) {
    if (wait) {
        say("ready", 0);
        std::string line;
        if (!std::getline(std::cin, line)) return say("no go", 5);
    }
    std::string error;
    xpc::ClientOptions options;
    options.authenticateServer = !anyServer;
    auto connection = xpc::ClientConnection::connectToPath(socket, &error, options);
    if (!connection && error.rfind("refused", 0) == 0) return say("closed", 1);
    if (!connection) {
        std::printf("unreachable %s\n", error.c_str());
        return 2;
    }
    if (!connection->send(service::encodeCall<service::Op::helloWithReply>(1, {}))) return say("closed", 1);
    std::string payload;
    switch (connection->receive(payload, std::chrono::steady_clock::now() + std::chrono::seconds(30))) {
        case xpc::ClientConnection::Receive::frame:
            break;
        case xpc::ClientConnection::Receive::closed:
            return say("closed", 1);
        case xpc::ClientConnection::Receive::timeout:
            return say("timeout", 4);
        case xpc::ClientConnection::Receive::malformed:
            return say("malformed", 3);
    }
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
    const auto header = wire::decodeHeader(bytes);
    if (!header || header->kind != wire::MessageKind::reply || header->id != 1) return say("unexpected", 3);
    const auto* op = service::operationByOrdinal(static_cast<std::uint16_t>(service::Op::helloWithReply));
    const auto values = service::readValuesAsJson(op->replies, header->values);
    if (!values) return say("unexpected", 3);
    std::printf("reply %s\n", values->dump().c_str());
    std::fflush(stdout);
    return 0;
}

int plainSocket(const std::string& socket) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

int probe(const std::string& socket) {
    const int fd = plainSocket(socket);
    if (fd < 0) return say("unreachable", 2);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return say("timeout", 4);
    char byte;
    return say(::recv(fd, &byte, 1, 0) > 0 ? "admitted" : "eof", 0);
}

int handoff(const std::string& socket) {
    // A plain socket: the point is who holds it, not what it says.
    const int fd = plainSocket(socket);
    if (fd < 0) {
        std::printf("unreachable %s\n", socket.c_str());
        return 2;
    }
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child < 0) return say("cannot fork", 6);
    if (child == 0) {
        // A group of its own: a group that still has members keeps the
        // parent's pid from being handed out again.
        ::setpgid(0, 0);
        pollfd p{fd, POLLIN, 0};
        const char* what = "timeout";
        if (::poll(&p, 1, 60000) > 0) {
            char byte;
            what = ::recv(fd, &byte, 1, 0) > 0 ? "data" : "eof";
        }
        say(what, 0);
        ::_exit(0);
    }
    std::printf("child %d\n", static_cast<int>(child));
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "hello" && argc >= 3) {
        bool wait = false;
        bool anyServer = false;
        bool known = true;
        for (int i = 3; i < argc; ++i) {
            const std::string flag = argv[i];
            wait = wait || flag == "--wait";
            anyServer = anyServer || flag == "--any-server";
            known = known && (flag == "--wait" || flag == "--any-server");
        }
        if (known) return hello(argv[2], wait, anyServer);
    }
    if (mode == "probe" && argc == 3) return probe(argv[2]);
    if (mode == "handoff" && argc == 3) return handoff(argv[2]);
    std::fprintf(stderr, "usage: admission_client hello SOCKET [--wait] [--any-server] | probe SOCKET | handoff SOCKET\n");
    return 64;
}
