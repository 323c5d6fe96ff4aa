#include "platform/os/bundle.h"

#include <dirent.h>
#include <plist/plist.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/os/files.h"
#include "platform/os/locations.h"

namespace companion::platform {
namespace {

using InfoMap = Bundle::InfoDictionary;

constexpr std::string_view kBinaryMagic = "bplist00";

struct PlistDeleter {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};
using CString = std::unique_ptr<char, FreeDeleter>;

std::optional<std::string> stringValue(plist_t node) {
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    char* raw = nullptr;
    plist_get_string_val(node, &raw);
    CString owned(raw);
    if (!owned) return std::nullopt;
    return std::string(owned.get());
}

std::optional<Bundle::InfoValue> convert(plist_t node) {
    switch (plist_get_node_type(node)) {
        case PLIST_STRING: {
            auto s = stringValue(node);
            if (!s) return std::nullopt;
            return Bundle::InfoValue(std::move(*s));
        }
        case PLIST_BOOLEAN: {
            uint8_t value = 0;
            plist_get_bool_val(node, &value);
            return Bundle::InfoValue(value != 0);
        }
        case PLIST_UINT: {
            uint64_t value = 0;
            plist_get_uint_val(node, &value);
            return Bundle::InfoValue(static_cast<std::int64_t>(value));
        }
        case PLIST_REAL: {
            double value = 0;
            plist_get_real_val(node, &value);
            return Bundle::InfoValue(value);
        }
        case PLIST_ARRAY: {
            std::vector<std::string> items;
            uint32_t count = plist_array_get_size(node);
            for (uint32_t i = 0; i < count; ++i) {
                auto item = stringValue(plist_array_get_item(node, i));
                if (!item) return std::nullopt;
                items.push_back(std::move(*item));
            }
            return Bundle::InfoValue(std::move(items));
        }
        default:
            return std::nullopt;
    }
}

InfoMap dictionaryOf(plist_t raw) {
    InfoMap info;
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(raw, &it);
    if (it == nullptr) return info;
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(raw, it, &key, &value);
        CString ownedKey(key);
        if (value == nullptr) break;
        if (!ownedKey) continue;
        if (auto converted = convert(value)) info.emplace(ownedKey.get(), std::move(*converted));
    }
    std::free(it);
    return info;
}

// ---- Bounds checked before the property-list library parses ----

std::uint64_t bigEndian(const unsigned char* p, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v = v << 8 | p[i];
    return v;
}

// The binary format: objects, a table of their offsets, and a trailer naming
// the root. Every object reachable from the root is visited with an explicit
// stack (the library recurses once per level, and expands an object each time
// it is referenced); a reference back to an object on the current path is a
// cycle.
std::optional<std::string> binaryRefusal(std::string_view text, const PropertyListLimits& limits) {
    const auto* b = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    constexpr std::size_t kTrailer = 32;
    if (size < kBinaryMagic.size() + kTrailer + 1) return "binary property list too short";
    const unsigned char* trailer = b + size - kTrailer;
    const std::size_t offsetWidth = trailer[6];
    const std::size_t refWidth = trailer[7];
    const std::uint64_t objectCount = bigEndian(trailer + 8, 8);
    const std::uint64_t top = bigEndian(trailer + 16, 8);
    const std::uint64_t tableOffset = bigEndian(trailer + 24, 8);
    const std::size_t objectsEnd = size - kTrailer;
    if (offsetWidth < 1 || offsetWidth > 8 || refWidth < 1 || refWidth > 8 || objectCount == 0 || top >= objectCount ||
        tableOffset < kBinaryMagic.size() || tableOffset > objectsEnd ||
        objectCount > (objectsEnd - tableOffset) / offsetWidth) {
        return "malformed binary property list trailer";
    }
    auto offsetOf = [&](std::uint64_t index) { return bigEndian(b + tableOffset + index * offsetWidth, offsetWidth); };

    // Where the object at `offset` keeps its references, or its end for a
    // leaf; false when it does not fit before the offset table.
    struct Shape {
        std::uint64_t refs = 0;  // references that follow (dictionaries: keys and values)
        std::size_t refsAt = 0;
    };
    auto shapeOf = [&](std::uint64_t offset, Shape& shape) -> bool {
        if (offset < kBinaryMagic.size() || offset >= tableOffset) return false;
        const unsigned marker = b[offset];
        const unsigned type = marker >> 4;
        std::uint64_t count = marker & 0xf;
        std::size_t at = static_cast<std::size_t>(offset) + 1;
        const bool counted = type == 0x4 || type == 0x5 || type == 0x6 || type == 0xa || type == 0xc || type == 0xd;
        if (counted && count == 0xf) {
            if (at >= tableOffset || (b[at] >> 4) != 0x1 || (b[at] & 0xf) > 3) return false;
            const std::size_t width = std::size_t{1} << (b[at] & 0xf);
            if (width > tableOffset - at - 1) return false;
            count = bigEndian(b + at + 1, width);
            at += 1 + width;
        }
        std::uint64_t bytes = 0;
        switch (type) {
            case 0x0:
                bytes = 0;
                break;  // null, booleans, fill
            case 0x1:
            case 0x2:
                bytes = std::uint64_t{1} << (marker & 0x7);
                break;  // integer, real
            case 0x3:
                bytes = 8;
                break;  // date
            case 0x4:
            case 0x5:
                bytes = count;
                break;  // data, ASCII string
            case 0x6:
                bytes = count * 2;
                if (count > (UINT64_MAX >> 1)) return false;
                break;  // UTF-16
            case 0x8:
                bytes = (marker & 0xf) + 1u;
                break;  // UID
            case 0xa:
            case 0xc:
                shape.refs = count;
                break;  // array, set
            case 0xd:
                if (count > (UINT64_MAX >> 1)) return false;
                shape.refs = count * 2;
                break;
            default:
                return false;
        }
        if (shape.refs != 0) {
            if (shape.refs > (tableOffset - at) / refWidth) return false;
        } else if (bytes > tableOffset - at) {
            return false;
        }
        // A NUL inside a string: the library asserts when it hands one out.
        if (type == 0x5 && std::memchr(b + at, 0, static_cast<std::size_t>(bytes)) != nullptr) return false;
        if (type == 0x6) {
            for (std::uint64_t i = 0; i < bytes; i += 2) {
                if (b[at + i] == 0 && b[at + i + 1] == 0) return false;
            }
        }
        shape.refsAt = at;
        return true;
    };

    struct Frame {
        std::uint64_t object;
        Shape shape;
        std::uint64_t next = 0;
    };
    std::vector<Frame> stack;
    std::vector<bool> onPath(static_cast<std::size_t>(objectCount), false);
    std::size_t visited = 0;
    auto enter = [&](std::uint64_t object) -> std::optional<std::string> {
        if (object >= objectCount) return "binary property list refers to a missing object";
        if (onPath[object]) return "binary property list refers to itself";
        if (++visited > limits.maxObjects) return "property list has too many objects";
        Shape shape;
        if (!shapeOf(offsetOf(object), shape)) return "malformed binary property list object";
        if (shape.refs == 0) return std::nullopt;
        if (stack.size() >= static_cast<std::size_t>(limits.maxDepth)) return "property list nested too deeply";
        onPath[object] = true;
        stack.push_back({object, shape, 0});
        return std::nullopt;
    };
    if (auto refused = enter(top)) return refused;
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.shape.refs) {
            onPath[frame.object] = false;
            stack.pop_back();
            continue;
        }
        const std::uint64_t child = bigEndian(b + frame.shape.refsAt + frame.next * refWidth, refWidth);
        ++frame.next;
        if (auto refused = enter(child)) return refused;
    }
    return std::nullopt;
}

// The XML format: elements are counted as they open and close, skipping the
// declaration, comments, CDATA and quoted attribute values.
std::optional<std::string> xmlRefusal(std::string_view text, const PropertyListLimits& limits) {
    // A NUL, written or as a character reference: the library asserts when
    // it hands out a string holding one.
    if (text.find('\0') != std::string_view::npos) return "property list holds a NUL";
    for (std::size_t at = text.find("&#"); at != std::string_view::npos; at = text.find("&#", at + 2)) {
        std::size_t j = at + 2;
        const bool hexadecimal = j < text.size() && (text[j] == 'x' || text[j] == 'X');
        if (hexadecimal) ++j;
        bool nonZero = false;
        for (; j < text.size() && std::isxdigit(static_cast<unsigned char>(text[j])); ++j) {
            nonZero = nonZero || text[j] != '0';
        }
        if (!nonZero) return "property list holds a NUL";
    }
    int depth = 0;
    std::size_t elements = 0;
    std::size_t i = 0;
    auto skipPast = [&](std::string_view end) {
        const std::size_t at = text.find(end, i);
        i = at == std::string_view::npos ? text.size() : at + end.size();
    };
    while (i < text.size()) {
        if (text[i] != '<') {
            ++i;
            continue;
        }
        const std::string_view rest = text.substr(i);
        if (rest.substr(0, 4) == "<!--") {
            skipPast("-->");
        } else if (rest.substr(0, 9) == "<![CDATA[") {
            skipPast("]]>");
        } else if (rest.substr(0, 2) == "<?") {
            skipPast("?>");
        } else if (rest.substr(0, 2) == "<!") {
            skipPast(">");
        } else if (rest.substr(0, 2) == "</") {
            --depth;
            skipPast(">");
        } else {
            // An opening tag: find its end outside quotes.
            std::size_t j = i + 1;
            char quote = 0;
            for (; j < text.size(); ++j) {
                const char c = text[j];
                if (quote != 0) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    break;
                }
            }
            if (j >= text.size()) return "malformed XML property list";
            if (text[j - 1] != '/') {
                if (++depth > limits.maxDepth + 1) return "property list nested too deeply";  // + <plist>
            }
            if (++elements > limits.maxObjects) return "property list has too many objects";
            i = j + 1;
        }
    }
    return std::nullopt;
}

std::string absolutePath(std::string_view path) {
    if (!path.empty() && path.front() == '/') return std::string(path);
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return std::string(path);
    return appendingPathComponent(cwd, path);
}

bool hasSuffix(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::optional<std::string> bundlePathForExecutable(std::string_view executablePath) {
    if (executablePath.size() < 2 || executablePath.front() != '/' || executablePath.size() >= PATH_MAX ||
        executablePath.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    // Every component is a plain name.
    std::vector<std::string_view> parts;
    std::string_view rest = executablePath.substr(1);
    for (;;) {
        const std::size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        if (part.empty() || part == "." || part == "..") return std::nullopt;
        parts.push_back(part);
        if (slash == std::string_view::npos) break;
        rest = rest.substr(slash + 1);
    }
    if (parts.size() < 4) return std::nullopt;
    const std::string_view bundleName = parts[parts.size() - 4];
    if (parts[parts.size() - 2] != "MacOS" || parts[parts.size() - 3] != "Contents" || bundleName.size() <= 4 ||
        !hasSuffix(bundleName, ".app")) {
        return std::nullopt;
    }
    const std::size_t bundleEnd =
        static_cast<std::size_t>(bundleName.data() + bundleName.size() - executablePath.data());
    return std::string(executablePath.substr(0, bundleEnd));
}

std::optional<std::string> propertyListRefusal(std::string_view bytes, const PropertyListLimits& limits) {
    if (bytes.size() > limits.maxBytes) return "property list too large";
    if (bytes.substr(0, kBinaryMagic.size()) == kBinaryMagic) return binaryRefusal(bytes, limits);
    const std::size_t start = bytes.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos || bytes[start] != '<') return "not a property list";
    return xmlRefusal(bytes, limits);
}

std::optional<Bundle::InfoDictionary> Bundle::parseInfo(std::string_view bytes, const PropertyListLimits& limits,
                                                        std::string* error) {
    if (auto refused = propertyListRefusal(bytes, limits)) {
        if (error != nullptr) *error = std::move(*refused);
        return std::nullopt;
    }
    plist_t raw = nullptr;
    const auto length = static_cast<std::uint32_t>(bytes.size());
    if (bytes.substr(0, kBinaryMagic.size()) == kBinaryMagic) {
        plist_from_bin(bytes.data(), length, &raw);
    } else {
        plist_from_xml(bytes.data(), length, &raw);
    }
    PlistPtr root(raw);
    if (!root || plist_get_node_type(raw) != PLIST_DICT) {
        if (error != nullptr) *error = root ? "property list is not a dictionary" : "malformed property list";
        return std::nullopt;
    }
    return dictionaryOf(raw);
}

std::optional<Bundle> Bundle::open(std::string_view path) {
    if (path.empty()) return std::nullopt;
    std::string standardized = standardizingPath(absolutePath(path));
    bool isDirectory = false;
    if (!fileExists(standardized, &isDirectory) || !isDirectory) return std::nullopt;
    const PropertyListLimits limits;
    auto bytes = readFile(standardized + "/Contents/Info.plist", limits.maxBytes);
    InfoMap info;
    if (bytes && !bytes->empty()) info = parseInfo(*bytes, limits).value_or(InfoMap{});
    return Bundle(std::move(standardized), std::move(info));
}

std::optional<Bundle> Bundle::forExecutable(std::string_view executablePath) {
    auto bundlePath = bundlePathForExecutable(executablePath);
    if (!bundlePath) return std::nullopt;
    auto bundle = open(*bundlePath);
    if (!bundle || bundle->infoString("CFBundleExecutable") != lastPathComponent(executablePath)) return std::nullopt;
    return bundle;
}

const std::optional<Bundle>& Bundle::mainBundle() {
    static const std::optional<Bundle> bundle = []() -> std::optional<Bundle> {
        auto executable = currentExecutablePath();
        return executable ? forExecutable(*executable) : std::nullopt;
    }();
    return bundle;
}

std::optional<std::string> Bundle::bundleIdentifier() const { return infoString("CFBundleIdentifier"); }

std::optional<std::string> Bundle::executablePath() const {
    auto name = infoString("CFBundleExecutable");
    if (!name || name->empty() || *name == "." || *name == ".." || name->find('/') != std::string::npos) {
        return std::nullopt;
    }
    std::string path = bundlePath_ + "/Contents/MacOS/" + *name;
    bool isDirectory = true;
    if (!fileExists(path, &isDirectory) || isDirectory) return std::nullopt;
    return path;
}

std::string Bundle::resourcePath() const { return bundlePath_ + "/Contents/Resources"; }

std::vector<std::string> Bundle::localizations() const {
    std::vector<std::string> names;
    std::string resources = resourcePath();
    DIR* dir = opendir(resources.c_str());
    if (dir == nullptr) return names;
    while (const dirent* entry = readdir(dir)) {
        std::string_view file(entry->d_name);
        constexpr std::string_view kSuffix = ".lproj";
        if (file.size() <= kSuffix.size() || !hasSuffix(file, kSuffix)) continue;
        bool isDirectory = false;
        if (!fileExists(resources + "/" + std::string(file), &isDirectory) || !isDirectory) continue;
        names.emplace_back(file.substr(0, file.size() - kSuffix.size()));
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::string> Bundle::infoString(std::string_view key) const {
    auto it = info_.find(key);
    if (it == info_.end()) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
    return std::nullopt;
}

std::optional<Bundle::InfoValue> Bundle::infoValue(std::string_view key) const {
    auto it = info_.find(key);
    if (it == info_.end()) return std::nullopt;
    return it->second;
}

}  // namespace companion::platform
