// The smallest server the agent's start-up and memory are compared against:
// binds a Unix socket, answers one frame (4-byte little-endian length +
// payload) with a frame of a fixed size, and exits once the client hangs up.
//
//   minimal_server SOCKET_PATH REPLY_BYTES
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Loops because a stream recv may hand back fewer bytes than asked for. Returns false on an error
// or when the peer closes before size bytes have come; a size of 0 returns true without a call.
bool readExactly(int fd, char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: minimal_server SOCKET_PATH REPLY_BYTES\n");
        return 2;
    }
    const std::size_t replyBytes = std::strtoul(argv[2], nullptr, 10);
    // One buffer holds the request and then the reply, header and payload alike, so a payload of
    // 65532 bytes fills it.
    static char buffer[65536];
    if (replyBytes + 4 > sizeof buffer) return 2;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must be shorter than sun_path, so that strcpy has room for the closing zero.
    if (std::strlen(argv[1]) >= sizeof addr.sun_path) return 2;
    std::strcpy(addr.sun_path, argv[1]);
    const int listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0 || ::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
        ::listen(listenFd, 16) < 0) {
        std::perror("minimal_server: bind");
        return 1;
    }
    // The single accept: later connections stay in the backlog unanswered.
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return 1;
    if (!readExactly(fd, buffer, 4)) return 1;
    const std::size_t length = static_cast<std::size_t>(static_cast<unsigned char>(buffer[0])) |
                               (static_cast<std::size_t>(static_cast<unsigned char>(buffer[1])) << 8) |
                               (static_cast<std::size_t>(static_cast<unsigned char>(buffer[2])) << 16) |
                               (static_cast<std::size_t>(static_cast<unsigned char>(buffer[3])) << 24);
    // The length is checked before the payload is read, since it comes from the client and decides
    // how far readExactly writes.
    if (length > sizeof buffer - 4 || !readExactly(fd, buffer + 4, length)) return 1;
    // Reply: the request's first bytes, then zeros.
    for (std::size_t i = length; i < replyBytes; ++i) buffer[4 + i] = '\0';
    // Overwrites the request's length with the reply's, low byte first: 300 becomes 2c 01 00 00.
    for (int i = 0; i < 4; ++i) buffer[i] = static_cast<char>((replyBytes >> (8 * i)) & 0xff);
    std::size_t off = 0;
    while (off < replyBytes + 4) {
        const ssize_t n = ::send(fd, buffer + off, replyBytes + 4 - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 1;
        off += static_cast<std::size_t>(n);
    }
    // Discards further input until the client closes, so the process stays up and its idle memory
    // can be sampled.
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    ::unlink(argv[1]);
    return 0;
}
