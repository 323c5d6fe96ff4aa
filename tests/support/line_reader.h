// The lines a child writes to a pipe, each waited for with a time limit.
// Header-only, for test programs that do not link the test-support library.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

namespace companion::testing {

class LineReader {
public:
    // REQUIRES: `fd` stays open while this reader is used.
    explicit LineReader(int fd) : fd_(fd) {}

    // The next line without its '\n'; nothing at the end of the stream, on
    // an error, or when no whole line came within `timeout`.
    std::optional<std::string> next(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return std::nullopt;
            char chunk[4096];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    std::string buffer_;
};

}  // namespace companion::testing
