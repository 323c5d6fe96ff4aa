#include "platform/bundle.h"

#include <dirent.h>
#include <plist/plist.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "platform/files.h"
#include "platform/locations.h"

namespace companion::platform {
namespace {

using InfoMap = std::map<std::string, Bundle::InfoValue, std::less<>>;

constexpr size_t kMaxInfoPlistBytes = 16u << 20;

// A plist_t is a plain void pointer. Freeing the root frees the whole tree, so nodes reached from
// it are borrowed and must not be freed or outlive it.
struct PlistDeleter {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// libplist allocates the strings it hands out with malloc, so they must go back through free, not
// delete.
struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};
using CString = std::unique_ptr<char, FreeDeleter>;

// Accepts a null node, so the result of an array lookup can be passed in directly. The library's
// copy is owned as soon as it is received, which frees it on each return.
std::optional<std::string> stringValue(plist_t node) {
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    char* raw = nullptr;
    plist_get_string_val(node, &raw);
    CString owned(raw);
    if (!owned) return std::nullopt;
    return std::string(owned.get());
}

// Nothing means that this one value is unsupported; dictionaryOf then leaves the entry out and
// goes on. Nested dictionaries, dates and data end in the default case.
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
            // The 64 bits are taken as signed, so 0xFFFFFFFFFFFFFFFF becomes -1.
            return Bundle::InfoValue(static_cast<std::int64_t>(value));
        }
        case PLIST_REAL: {
            double value = 0;
            plist_get_real_val(node, &value);
            return Bundle::InfoValue(value);
        }
        // Only arrays of strings are kept. One other item drops the whole array, so ["a", 1] gives
        // nothing rather than ["a"], while an empty array stays an empty list.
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

InfoMap readInfoPlist(const std::string& path) {
    InfoMap info;
    auto bytes = readFile(path, kMaxInfoPlistBytes);
    if (!bytes || bytes->empty()) return info;
    plist_t raw = nullptr;
    plist_from_memory(bytes->data(), static_cast<uint32_t>(bytes->size()), &raw);
    PlistPtr root(raw);
    if (!root || plist_get_node_type(raw) != PLIST_DICT) return info;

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

// When the current directory cannot be read, the path comes back unchanged and still relative.
std::string absolutePath(std::string_view path) {
    if (!path.empty() && path.front() == '/') return std::string(path);
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return std::string(path);
    return appendingPathComponent(cwd, path);
}

// The length test comes first because the subtraction would wrap for a string shorter than the
// suffix.
bool hasSuffix(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::optional<Bundle> Bundle::open(std::string_view path) {
    if (path.empty()) return std::nullopt;
    std::string standardized = standardizingPath(absolutePath(path));
    bool isDirectory = false;
    if (!fileExists(standardized, &isDirectory) || !isDirectory) return std::nullopt;
    InfoMap info = readInfoPlist(standardized + "/Contents/Info.plist");
    return Bundle(std::move(standardized), std::move(info));
}

std::optional<Bundle> Bundle::forExecutable(std::string_view executablePath) {
    if (executablePath.empty() || executablePath.front() != '/') return std::nullopt;
    std::string path = standardizingPath(executablePath);
    std::string name = lastPathComponent(path);
    std::string macos = deletingLastPathComponent(path);
    std::string contents = deletingLastPathComponent(macos);
    std::string bundlePath = deletingLastPathComponent(contents);
    if (lastPathComponent(macos) != "MacOS" || lastPathComponent(contents) != "Contents" ||
        !hasSuffix(bundlePath, ".app") || lastPathComponent(bundlePath) == ".app") {
        return std::nullopt;
    }
    auto bundle = open(bundlePath);
    if (!bundle || bundle->infoString("CFBundleExecutable") != name) return std::nullopt;
    return bundle;
}

// Worked out on the first call and then kept. A failure is kept too, so later calls do not look
// again.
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
    // The name comes from the file's content, so it must be a single plain component; a slash or
    // ".." could lead out of the MacOS directory.
    if (!name || name->empty() || *name == "." || *name == ".." || name->find('/') != std::string::npos) {
        return std::nullopt;
    }
    std::string path = bundlePath_ + "/Contents/MacOS/" + *name;
    bool isDirectory = true;
    if (!fileExists(path, &isDirectory) || isDirectory) return std::nullopt;
    return path;
}

std::string Bundle::resourcePath() const { return bundlePath_ + "/Contents/Resources"; }

// A resource directory that cannot be opened gives an empty list, the same as one without
// localizations.
std::vector<std::string> Bundle::localizations() const {
    std::vector<std::string> names;
    std::string resources = resourcePath();
    DIR* dir = opendir(resources.c_str());
    if (dir == nullptr) return names;
    while (const dirent* entry = readdir(dir)) {
        std::string_view file(entry->d_name);
        constexpr std::string_view kSuffix = ".lproj";
        // The length test also skips an entry named just ".lproj", which would give an empty name;
        // "en.lproj" gives "en".
        if (file.size() <= kSuffix.size() || !hasSuffix(file, kSuffix)) continue;
        bool isDirectory = false;
        if (!fileExists(resources + "/" + std::string(file), &isDirectory) || !isDirectory) continue;
        names.emplace_back(file.substr(0, file.size() - kSuffix.size()));
    }
    closedir(dir);
    // readdir promises no order, so sorting makes the result repeatable. It compares bytes, which
    // puts "Base" before "en".
    std::sort(names.begin(), names.end());
    return names;
}

// A key holding another type gives nothing, just as a missing key does; infoValue tells the two
// apart.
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
