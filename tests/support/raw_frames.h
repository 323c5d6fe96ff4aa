// Frames written by hand, for tests and helper programs that speak to the
// agent below the client library (header only: helpers link nothing).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace companion::testing {

// The 4-byte little-endian length that starts a frame.
inline std::string lengthPrefix(std::uint32_t length) {
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
    return out;
}

inline std::string framed(const std::string& payload) {
    return lengthPrefix(static_cast<std::uint32_t>(payload.size())) + payload;
}

// Writes all of `bytes`, blocking; false once the peer is gone.
inline bool sendAll(int fd, const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace companion::testing
