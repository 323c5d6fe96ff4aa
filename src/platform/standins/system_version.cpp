#include "platform/standins/system_version.h"

#include <charconv>
#include <string>

#include "platform/os/bundle.h"
#include "platform/os/files.h"
#include "platform/os/locations.h"
#include "platform/os/text.h"

namespace companion::platform {

OperatingSystemVersion operatingSystemVersion() {
    OperatingSystemVersion v;
    const auto bytes = readFile(resolveSystemPath("/System/Library/CoreServices/SystemVersion.plist"), 256u * 1024);
    if (!bytes) return v;
    const auto info = Bundle::parseInfo(*bytes);
    if (!info) return v;
    const auto it = info->find("ProductVersion");
    if (it == info->end()) return v;
    const auto* text = std::get_if<std::string>(&it->second);
    if (text == nullptr) return v;
    std::int64_t* parts[] = {&v.major, &v.minor, &v.patch};
    std::size_t i = 0;
    for (const std::string_view piece : splitNonEmpty(*text, '.')) {
        if (i == 3) break;
        std::int64_t n = 0;
        const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
        if (ec != std::errc() || end != piece.data() + piece.size() || n < 0) break;
        *parts[i++] = n;
    }
    return v;
}

bool isAtLeast(const OperatingSystemVersion& running, const OperatingSystemVersion& wanted) {
    if (running.major != wanted.major) return running.major > wanted.major;
    if (running.minor != wanted.minor) return running.minor > wanted.minor;
    return running.patch >= wanted.patch;
}

bool isOperatingSystemAtLeastVersion(const OperatingSystemVersion& version) {
    return isAtLeast(operatingSystemVersion(), version);
}

}  // namespace companion::platform
