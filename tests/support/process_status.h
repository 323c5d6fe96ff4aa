// What tests read of a process from /proc, whether resident size means
// anything in this build, and how much slower it runs.
#pragma once

#include <sys/types.h>

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "support/sanitizers.h"

namespace companion::testing {

// Under a sanitizer the allocator keeps freed memory (quarantine, shadow),
// so resident size says nothing about leaks there (LeakSanitizer does).
inline constexpr bool kSanitizedAllocator = kUnderAddressSanitizer || kUnderThreadSanitizer;

// How many times longer a wall-clock bound may be in this build: sanitized
// processes start and run several times slower, and many run at once.
inline constexpr double kSlowdown = kSanitizedAllocator ? 5.0 : 1.0;

// A field of /proc/PID/status ("VmRSS", "VmHWM" in kB, "Threads"); -1 when absent.
inline long statusField(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size() + 1, key + ":") == 0) return std::stol(line.substr(key.size() + 1));
    }
    return -1;
}

// User plus system time of a process so far, in seconds (/proc/PID/stat).
inline double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command name, which may hold blanks: state is field 3,
    // utime field 14 and stime field 15.
    const std::size_t end = text.rfind(')');
    if (end == std::string::npos) return -1;
    std::istringstream rest(text.substr(end + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i >= 14) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace companion::testing
