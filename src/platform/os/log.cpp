#include "platform/os/log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <string>

namespace companion::platform {

namespace {
std::atomic<bool> enabled{true};
}

void setLogEnabled(bool on) { enabled.store(on, std::memory_order_relaxed); }

void logLine(std::string_view text) {
    if (!enabled.load(std::memory_order_relaxed)) return;
    // The calendar of <chrono>, not gmtime_r: the C library reads the time
    // zone file for that, even for UTC (a file and its parsing at each
    // start).
    using namespace std::chrono;
    const auto now = time_point_cast<milliseconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss time{now - day};
    char head[96];
    const int n = std::snprintf(head, sizeof head, "companion[%d] %04d-%02u-%02uT%02d:%02d:%02d.%03dZ ",
                                static_cast<int>(::getpid()), static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                                static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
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
