// The raw system the service benchmarks compare against: a Unix-socket
// server that answers every frame (4-byte little-endian length + payload)
// with one frame of a fixed size, one thread per connection, blocking I/O.
// The reply starts with the request's first bytes, so that the client can
// check which call it answers; the rest is zeros.
//
//   pingpong_server SOCKET_PATH REPLY_BYTES
//
// Runs until killed, or until the thread that started it ends.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::size_t replyBytes = 0;

bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::size_t getLength(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return static_cast<std::size_t>(u[0]) | (static_cast<std::size_t>(u[1]) << 8) |
           (static_cast<std::size_t>(u[2]) << 16) | (static_cast<std::size_t>(u[3]) << 24);
}

// Reads what has arrived, answers every complete frame in it with one write.
void serve(int fd) {
    std::string in;
    std::string out;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        in.append(chunk, static_cast<std::size_t>(n));
        std::size_t at = 0;
        out.clear();
        while (in.size() - at >= 4) {
            const std::size_t length = getLength(in.data() + at);
            if (in.size() - at - 4 < length) break;
            for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((replyBytes >> (8 * i)) & 0xff));
            const std::size_t copied = length < replyBytes ? length : replyBytes;
            out.append(in, at + 4, copied);
            out.append(replyBytes - copied, '\0');
            at += 4 + length;
        }
        in.erase(0, at);
        if (!out.empty() && !sendAll(fd, out.data(), out.size())) break;
    }
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: pingpong_server SOCKET_PATH REPLY_BYTES\n");
        return 2;
    }
    replyBytes = std::strtoul(argv[2], nullptr, 10);
    // A benchmark that dies must not leave its server behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (std::strlen(argv[1]) >= sizeof addr.sun_path) return 2;
    std::strcpy(addr.sun_path, argv[1]);
    const int listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::unlink(argv[1]);
    if (listenFd < 0 || ::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
        ::listen(listenFd, 1024) < 0) {
        std::perror("pingpong_server: bind");
        return 1;
    }
    for (;;) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            std::perror("pingpong_server: accept");
            return 1;
        }
        std::thread(serve, fd).detach();
    }
}
