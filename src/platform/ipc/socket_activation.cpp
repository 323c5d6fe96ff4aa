#include "platform/ipc/socket_activation.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace companion::platform {

int takeInheritedListeningSocket(const std::string& socketPath, std::string* why) {
    why->clear();
    const char* pidText = std::getenv("LISTEN_PID");
    const char* countText = std::getenv("LISTEN_FDS");
    const std::string pid = pidText != nullptr ? pidText : "";
    const std::string count = countText != nullptr ? countText : "";
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    if (pid.empty() && count.empty()) return -1;
    if (pid != std::to_string(::getpid())) {
        *why = "inherited socket not for this process (LISTEN_PID " + pid + "): binding our own";
        return -1;
    }
    if (count.empty() || count == "0" || count.find_first_not_of("0123456789") != std::string::npos) {
        *why = "no inherited socket (LISTEN_FDS " + count + "): binding our own";
        return -1;
    }
    constexpr int fd = 3;
    int type = 0;
    int domain = 0;
    int listening = 0;
    socklen_t size = sizeof(int);
    const bool isSocket = ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 &&
                          (size = sizeof(int), ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0) &&
                          (size = sizeof(int), ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0);
    if (!isSocket || type != SOCK_STREAM || domain != AF_UNIX || listening == 0) {
        *why = "inherited descriptor 3 is not a listening Unix stream socket: binding our own";
        return -1;
    }
    sockaddr_un bound{};
    socklen_t length = sizeof bound;
    std::string path;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0 &&
        length > offsetof(sockaddr_un, sun_path)) {
        path.assign(bound.sun_path, ::strnlen(bound.sun_path, length - offsetof(sockaddr_un, sun_path)));
    }
    // Clients look for the service at its path: a socket bound elsewhere
    // would never see one.
    if (path != socketPath) {
        *why = "inherited socket is bound to " + path + ", not " + socketPath + ": binding our own";
        return -1;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

}  // namespace companion::platform
