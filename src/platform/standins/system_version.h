// The running system's version, as the platform keeps it: ProductVersion of
// System/Library/CoreServices/SystemVersion.plist under the system root.
#pragma once

#include <cstdint>

namespace companion::platform {

struct OperatingSystemVersion {
    std::int64_t major = 0;
    std::int64_t minor = 0;
    std::int64_t patch = 0;
};

// Read on every call. A missing or unreadable file, or a ProductVersion that
// does not start with a number, reads 0.0.0, which is at least no version
// above 0.0.0.
OperatingSystemVersion operatingSystemVersion();

// isOperatingSystemAtLeastVersion:
bool isOperatingSystemAtLeastVersion(const OperatingSystemVersion& version);
bool isAtLeast(const OperatingSystemVersion& running, const OperatingSystemVersion& wanted);

}  // namespace companion::platform
