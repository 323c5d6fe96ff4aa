#include "platform/os/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

namespace companion::platform {

namespace {
std::atomic<bool> enabled{true};
}

void setLogEnabled(bool on) { enabled.store(on, std::memory_order_relaxed); }

void logLine(std::string_view text) {
    if (!enabled.load(std::memory_order_relaxed)) return;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    ::gmtime_r(&now.tv_sec, &utc);
    char head[96];
    const int n = std::snprintf(head, sizeof head, "companion[%d] %04d-%02d-%02dT%02d:%02d:%02d.%03ldZ ",
                                static_cast<int>(::getpid()), utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                                utc.tm_hour, utc.tm_min, utc.tm_sec, now.tv_nsec / 1'000'000);
    std::string line(head, n > 0 ? static_cast<std::size_t>(n) : 0);
    line.reserve(line.size() + text.size() + 1);
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        line.push_back(u < 0x20 || u == 0x7f ? '?' : c);
    }
    line.push_back('\n');
    const int saved = errno;
    std::size_t off = 0;
    while (off < line.size()) {
        const ssize_t w = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        off += static_cast<std::size_t>(w);
    }
    errno = saved;
}

}  // namespace companion::platform
