// A library the attack tests preload into a genuine agent, as an attacker
// would: every byte the process receives on a socket is appended to the file
// named by RECV_COPY_FILE.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace {

void copy(const void* bytes, ssize_t n) {
    const char* path = std::getenv("RECV_COPY_FILE");
    if (n <= 0 || path == nullptr) return;
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    [[maybe_unused]] const ssize_t w = ::write(fd, bytes, static_cast<size_t>(n));
    ::close(fd);
}

template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t recvmsg(int fd, struct msghdr* msg, int flags) {
    static const auto real = next<ssize_t (*)(int, struct msghdr*, int)>("recvmsg");
    const ssize_t n = real(fd, msg, flags);
    ssize_t left = n;
    for (size_t i = 0; left > 0 && i < msg->msg_iovlen; ++i) {
        const ssize_t part =
            left < static_cast<ssize_t>(msg->msg_iov[i].iov_len) ? left : static_cast<ssize_t>(msg->msg_iov[i].iov_len);
        copy(msg->msg_iov[i].iov_base, part);
        left -= part;
    }
    return n;
}

extern "C" ssize_t recv(int fd, void* buffer, size_t length, int flags) {
    static const auto real = next<ssize_t (*)(int, void*, size_t, int)>("recv");
    const ssize_t n = real(fd, buffer, length, flags);
    copy(buffer, n);
    return n;
}
