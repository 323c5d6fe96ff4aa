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
//   sleep MS               sleeps (the signed image an attacker execs).
//   hold SOCKET [--any-server]
//                          connects, greets, prints "fd N" with its socket's
//                          descriptor, waits for a line on stdin, greets
//                          again and prints "served" or "closed".
//   again SOCKET           connects and greets, connects and greets again while
//                          the first connection is open, closes both, and
//                          connects and greets a third time; prints
//                          "served N" with the greetings answered in order.
//   rawtoken SOCKET        connects a plain socket, takes the agent's token
//                          and prints "token", waits for a line on stdin,
//                          echoes it and greets (staying dumpable, unlike
//                          the client library); prints "served" or "closed".
//   execkeep SOCKET HOW EXE ARG...
//                          connects and greets, then keeps its socket open
//                          across an exec of EXE ARG... ("{fd}" in ARG
//                          becomes its descriptor), HOW being "exec" (by
//                          path), "memfd" (fexecve of a copy in a memfd),
//                          "execveat" (an empty path and a descriptor of
//                          EXE) or "unlinked" (a copy removed before its
//                          exec by descriptor).
//   give SOCKET PATH       connects, greets, passes its socket with SCM_RIGHTS
//                          to the program listening on PATH and exits 0.
//   flood SOCKET N         opens N plain connections, prints "opened N", and
//                          holds them until a line comes on stdin.
//   bigframes SOCKET N     opens N admitted connections and on each sends
//                          8 MiB - 1 bytes of an 8 MiB frame; prints "sent N",
//                          holds them until a line comes on stdin, then
//                          prints "closed K" (how many the agent had closed).
//   mapexec FILE SOCKET    maps FILE executable, then does what hello does.
//   handoff SOCKET         connects, forks a child that keeps the socket, prints
//                          "child PID" and exits 0, so that the peer the
//                          listener sees is gone. The child prints "eof" when
//                          the other end closes ("data" when a byte arrives,
//                          "timeout" after 60 s) and exits.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/ipc/xpc.h"
#include "service/json_values.h"
#include "service/operations.h"
#include "service/protocol.h"

extern char** environ;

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

bool greets(xpc::ClientConnection& connection) {
    std::string payload;
    return connection.send(service::encodeCall<service::Op::helloWithReply>(1, {})) &&
           connection.receive(payload, std::chrono::steady_clock::now() + std::chrono::seconds(10)) ==
               xpc::ClientConnection::Receive::frame;
}

bool waitForLine() {
    std::string line;
    return static_cast<bool>(std::getline(std::cin, line));
}

int hold(const std::string& socket, bool anyServer) {
    std::string error;
    xpc::ClientOptions options;
    options.authenticateServer = !anyServer;
    auto connection = xpc::ClientConnection::connectToPath(socket, &error, options);
    if (!connection || !greets(*connection)) return say("closed", 1);
    std::printf("fd %d\n", connection->fd());
    std::fflush(stdout);
    if (!waitForLine()) return say("no go", 5);
    return say(greets(*connection) ? "served" : "closed", 0);
}

int plainSocket(const std::string& socket);

// One frame read from a plain socket; empty on close or after 10 s.
std::string readFrame(int fd) {
    std::string bytes;
    for (;;) {
        if (bytes.size() >= xpc::kFrameHeaderSize) {
            const std::size_t length = xpc::frameLengthAt(bytes, 0);
            if (bytes.size() - xpc::kFrameHeaderSize >= length) return bytes.substr(xpc::kFrameHeaderSize, length);
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return {};
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return {};
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
}

bool sendFramed(int fd, const std::string& payload) {
    std::string frame;
    xpc::appendFrameHeader(frame, payload.size());
    frame += payload;
    return ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
}

int again(const std::string& socket) {
    int served = 0;
    std::string error;
    {
        auto first = xpc::ClientConnection::connectToPath(socket, &error);
        if (first && greets(*first)) ++served;
        auto second = served == 1 ? xpc::ClientConnection::connectToPath(socket, &error) : nullptr;
        if (second && greets(*second)) ++served;
    }
    auto third = served == 2 ? xpc::ClientConnection::connectToPath(socket, &error) : nullptr;
    if (third && greets(*third)) ++served;
    std::printf("served %d\n", served);
    if (served < 3) std::printf("%s\n", error.c_str());
    return 0;
}

int rawtoken(const std::string& socket) {
    const int fd = plainSocket(socket);
    if (fd < 0) return say("unreachable", 2);
    const std::string token = readFrame(fd);
    if (token.empty()) return say("closed", 1);
    say("token", 0);
    if (!waitForLine()) return say("no go", 5);
    if (!sendFramed(fd, token) || !sendFramed(fd, service::encodeCall<service::Op::helloWithReply>(1, {}))) {
        return say("closed", 1);
    }
    return say(readFrame(fd).empty() ? "closed" : "served", 0);
}

// A copy of `path` in a memfd, or in a file already removed; -1 on failure.
int copyOf(const std::string& path, bool memfd) {
    const int from = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (from < 0) return -1;
    int to = -1;
    if (memfd) {
        to = static_cast<int>(::syscall(SYS_memfd_create, "unsigned", 0));
    } else {
        char name[] = "/tmp/unlinked-copy.XXXXXX";
        to = ::mkstemp(name);
        if (to >= 0) {
            ::fchmod(to, 0700);
            // A descriptor opened for exec, then the name removed.
            const int exec = ::open(name, O_RDONLY | O_CLOEXEC);
            ::unlink(name);
            struct stat st {};
            ::fstat(from, &st);
            off_t at = 0;
            if (::sendfile(to, from, &at, static_cast<std::size_t>(st.st_size)) != st.st_size) return -1;
            ::close(to);
            ::close(from);
            return exec;
        }
    }
    struct stat st {};
    ::fstat(from, &st);
    off_t at = 0;
    if (to < 0 || ::sendfile(to, from, &at, static_cast<std::size_t>(st.st_size)) != st.st_size) return -1;
    ::close(from);
    return to;
}

int execkeep(const std::string& socket, const std::string& how, std::vector<std::string> argv) {
    std::string error;
    auto connection = xpc::ClientConnection::connectToPath(socket, &error);
    if (!connection || !greets(*connection)) return say("closed", 1);
    const int fd = connection->fd();
    ::fcntl(fd, F_SETFD, 0);
    for (auto& a : argv) {
        if (a == "{fd}") a = std::to_string(fd);
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (how == "exec") {
        ::execv(args[0], args.data());
    } else if (how == "memfd" || how == "unlinked") {
        const int image = copyOf(argv[0], how == "memfd");
        if (image >= 0) ::syscall(SYS_execveat, image, "", args.data(), environ, AT_EMPTY_PATH);
    } else if (how == "execveat") {
        const int image = ::open(args[0], O_PATH | O_CLOEXEC);
        if (image >= 0) ::syscall(SYS_execveat, image, "", args.data(), environ, AT_EMPTY_PATH);
    }
    std::printf("cannot exec: %s\n", std::strerror(errno));
    return 6;
}

int give(const std::string& socket, const std::string& path) {
    std::string error;
    auto connection = xpc::ClientConnection::connectToPath(socket, &error);
    if (!connection || !greets(*connection)) return say("closed", 1);
    const int to = plainSocket(path);
    if (to < 0) return say("unreachable", 2);
    char byte = 'x';
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    const int fd = connection->fd();
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    if (::sendmsg(to, &msg, 0) != 1) return say("cannot pass", 6);
    return say("given", 0);
}

int flood(const std::string& socket, int count) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        const int fd = plainSocket(socket);
        if (fd < 0) break;
        fds.push_back(fd);
    }
    std::printf("opened %zu\n", fds.size());
    std::fflush(stdout);
    waitForLine();
    return 0;
}

int bigframes(const std::string& socket, int count) {
    std::vector<std::unique_ptr<xpc::ClientConnection>> connections;
    const std::size_t length = xpc::kMaxFramePayload;
    std::string frame;
    xpc::appendFrameHeader(frame, length);
    frame.append(length - 1, 'x');
    for (int i = 0; i < count; ++i) {
        std::string error;
        auto c = xpc::ClientConnection::connectToPath(socket, &error);
        if (!c) continue;
        // The header and all but the last byte; the agent waits for it.
        const int fd = c->fd();
        const int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        std::size_t off = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (off < frame.size() && std::chrono::steady_clock::now() < deadline) {
            const ssize_t n = ::send(fd, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
            if (n > 0) {
                off += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN) break;
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
        }
        connections.push_back(std::move(c));
    }
    std::printf("sent %zu\n", connections.size());
    std::fflush(stdout);
    waitForLine();
    int closed = 0;
    for (auto& c : connections) {
        char byte;
        pollfd p{c->fd(), POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) continue;
        // End of stream, or a reset: the agent closed with our bytes unread.
        const ssize_t n = ::recv(c->fd(), &byte, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN)) ++closed;
    }
    std::printf("closed %d\n", closed);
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
    if (mode == "sleep" && argc == 3) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
        return 0;
    }
    if (mode == "hold" && (argc == 3 || (argc == 4 && std::string(argv[3]) == "--any-server"))) {
        return hold(argv[2], argc == 4);
    }
    if (mode == "rawtoken" && argc == 3) return rawtoken(argv[2]);
    if (mode == "again" && argc == 3) return again(argv[2]);
    if (mode == "execkeep" && argc >= 5)
        return execkeep(argv[2], argv[3], std::vector<std::string>(argv + 4, argv + argc));
    if (mode == "give" && argc == 4) return give(argv[2], argv[3]);
    if (mode == "flood" && argc == 4) return flood(argv[2], std::atoi(argv[3]));
    if (mode == "bigframes" && argc == 4) return bigframes(argv[2], std::atoi(argv[3]));
    if (mode == "mapexec" && argc == 4) {
        const int fd = ::open(argv[2], O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0) == MAP_FAILED) {
            return say("cannot map", 6);
        }
        return hello(argv[3], false, false);
    }
    if (mode == "handoff" && argc == 3) return handoff(argv[2]);
    std::fprintf(stderr,
                 "usage: admission_client hello SOCKET [--wait] [--any-server] | probe SOCKET | handoff SOCKET\n");
    return 64;
}
