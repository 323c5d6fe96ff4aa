#include "platform/os/mount_table.h"

#include <vector>

#include "platform/os/files.h"
#include "platform/os/text.h"

namespace companion::platform {
namespace {

std::vector<std::string_view> splitFields(std::string_view line) { return splitNonEmpty(line, ' '); }

bool isOctalDigit(char c) { return c >= '0' && c <= '7'; }

// Undoes the kernel's escaping of " \t\n\\" as a backslash and three octal
// digits. Anything else, including a lone backslash, stays as it is.
std::string decodeField(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && isOctalDigit(field[i + 1]) && isOctalDigit(field[i + 2]) &&
            isOctalDigit(field[i + 3])) {
            int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
            if (value <= 0xff) {
                out += static_cast<char>(value);
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

}  // namespace

MountTable parseMountInfo(std::string_view text) {
    MountTable table;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        auto fields = splitFields(text.substr(start, end - start));
        start = end + 1;

        // id parent major:minor root mount-point options [optional...] - type source super-options
        size_t separator = 6;
        while (separator < fields.size() && fields[separator] != "-") ++separator;
        if (separator + 1 >= fields.size()) continue;
        std::string mountPoint = decodeField(fields[4]);
        if (mountPoint.empty() || mountPoint.front() != '/') continue;
        table[std::move(mountPoint)] = decodeField(fields[separator + 1]);
    }
    return table;
}

std::map<std::string, bool> parseReadOnlyFlags(std::string_view text) {
    std::map<std::string, bool> flags;
    for (const auto line : splitNonEmpty(text, '\n')) {
        auto fields = splitFields(line);
        if (fields.size() < 6) continue;
        std::string mountPoint = decodeField(fields[4]);
        if (mountPoint.empty() || mountPoint.front() != '/') continue;
        bool readOnly = false;
        for (const auto option : splitNonEmpty(fields[5], ',')) readOnly = readOnly || option == "ro";
        flags[std::move(mountPoint)] = readOnly;
    }
    return flags;
}

std::optional<bool> volumeIsReadOnly(std::string_view path) {
    auto text = readFile("/proc/self/mountinfo");
    if (!text || path.empty() || path.front() != '/') return std::nullopt;
    const auto flags = parseReadOnlyFlags(*text);
    std::optional<bool> found;
    std::size_t longest = 0;
    for (const auto& [point, readOnly] : flags) {
        const bool holds =
            point == "/" || path == point ||
            (path.size() > point.size() && path.substr(0, point.size()) == point && path[point.size()] == '/');
        if (holds && point.size() >= longest) {
            longest = point.size();
            found = readOnly;
        }
    }
    return found;
}

MountTable readMountTable() {
    auto text = readFile("/proc/self/mountinfo");
    return text ? parseMountInfo(*text) : MountTable();
}

}  // namespace companion::platform
