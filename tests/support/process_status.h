// What tests read of a process from /proc, whether resident size means
// anything in this build, and how much slower it runs.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace companion::testing {

// Under a sanitizer the allocator keeps freed memory (quarantine, shadow),
// so resident size says nothing about leaks there (LeakSanitizer does).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedAllocator = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitizedAllocator = true;
#else
inline constexpr bool kSanitizedAllocator = false;
#endif
#else
inline constexpr bool kSanitizedAllocator = false;
#endif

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

}  // namespace companion::testing
