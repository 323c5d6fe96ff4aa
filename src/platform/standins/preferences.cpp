#include "platform/standins/preferences.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <plist/plist.h>

#include "platform/os/bundle.h"
#include "platform/os/files.h"
#include "platform/os/locations.h"
#include "platform/os/unique_fd.h"

namespace companion::platform {
namespace {

struct PlistFree {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

constexpr std::string_view kBinaryMagic = "bplist00";

bool validDomain(std::string_view domain) {
    return !domain.empty() && domain.front() != '.' && domain.find('/') == std::string_view::npos &&
           domain.find('\0') == std::string_view::npos && domain.size() <= 200;
}

enum class Load { absent, loaded, unreadable };

// The domain's dictionary; a missing file is an empty dictionary.
Load load(const std::string& path, PlistPtr* out) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return Load::unreadable;
        out->reset(plist_new_dict());
        return Load::absent;
    }
    if (!S_ISREG(st.st_mode)) return Load::unreadable;
    const PropertyListLimits limits;
    auto bytes = readFile(path, limits.maxBytes + 1);
    if (!bytes || propertyListRefusal(*bytes, limits)) return Load::unreadable;
    plist_t raw = nullptr;
    const auto length = static_cast<std::uint32_t>(bytes->size());
    if (std::string_view(*bytes).substr(0, kBinaryMagic.size()) == kBinaryMagic) {
        plist_from_bin(bytes->data(), length, &raw);
    } else {
        plist_from_xml(bytes->data(), length, &raw);
    }
    PlistPtr root(raw);
    if (!root || plist_get_node_type(raw) != PLIST_DICT) return Load::unreadable;
    *out = std::move(root);
    return Load::loaded;
}

std::optional<PreferenceValue> convert(plist_t node) {
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            std::uint8_t value = 0;
            plist_get_bool_val(node, &value);
            return PreferenceValue{value != 0};
        }
        case PLIST_UINT: {
            std::uint64_t value = 0;
            plist_get_uint_val(node, &value);
            // Negative integers come back as their two's-complement pattern.
            return PreferenceValue{static_cast<std::int64_t>(value)};
        }
        case PLIST_REAL: {
            double value = 0;
            plist_get_real_val(node, &value);
            return PreferenceValue{value};
        }
        case PLIST_STRING: {
            char* raw = nullptr;
            plist_get_string_val(node, &raw);
            std::string value = raw != nullptr ? raw : "";
            std::free(raw);
            return PreferenceValue{std::move(value)};
        }
        case PLIST_DATE: {
            std::int32_t sec = 0;
            std::int32_t usec = 0;
            plist_get_date_val(node, &sec, &usec);
            return PreferenceValue{PreferenceDate{static_cast<double>(sec) + static_cast<double>(usec) / 1e6}};
        }
        default:
            return PreferenceValue{PreferenceOther{}};
    }
}

plist_t nodeOf(const PreferenceValue& value) {
    struct Make {
        plist_t operator()(bool v) const { return plist_new_bool(v ? 1 : 0); }
        plist_t operator()(std::int64_t v) const { return plist_new_uint(static_cast<std::uint64_t>(v)); }
        plist_t operator()(double v) const { return plist_new_real(v); }
        plist_t operator()(const std::string& v) const { return plist_new_string(v.c_str()); }
        plist_t operator()(const PreferenceDate& v) const {
            const double whole = std::floor(v.sinceReferenceDate);
            return plist_new_date(
                static_cast<std::int32_t>(whole),
                static_cast<std::int32_t>(std::lround((v.sinceReferenceDate - whole) * 1e6) % 1000000));
        }
        plist_t operator()(const PreferenceOther&) const { return nullptr; }
    };
    return std::visit(Make{}, value);
}

bool writeAtomically(const std::string& path, const std::string& bytes) {
    const std::string temporary = path + ".tmp-" + std::to_string(::getpid());
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return false;
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::unlink(temporary.c_str());
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> Preferences::pathOf(std::string_view domain) {
    if (!validDomain(domain)) return std::nullopt;
    return homeDirectoryForCurrentUser() + "/Library/Preferences/" + std::string(domain) + ".plist";
}

std::optional<PreferenceValue> Preferences::copyValue(std::string_view key, std::string_view domain) {
    const auto path = pathOf(domain);
    if (!path) return std::nullopt;
    PlistPtr root;
    if (load(*path, &root) != Load::loaded) return std::nullopt;
    const std::string k(key);
    plist_t node = plist_dict_get_item(static_cast<plist_t>(root.get()), k.c_str());
    if (node == nullptr) return std::nullopt;
    return convert(node);
}

bool Preferences::setValue(std::string_view key, const std::optional<PreferenceValue>& value, std::string_view domain) {
    const auto path = pathOf(domain);
    if (!path || (value && std::holds_alternative<PreferenceOther>(*value))) return false;
    std::error_code ignored;
    std::filesystem::create_directories(deletingLastPathComponent(*path), ignored);
    // Writers of the same domain take turns; readers need no lock, since the
    // file is only ever replaced whole.
    UniqueFd lock(::open((*path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) return false;
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return false;
    }
    PlistPtr root;
    if (load(*path, &root) == Load::unreadable) return false;
    const std::string k(key);
    auto* dict = static_cast<plist_t>(root.get());
    if (value) {
        plist_dict_set_item(dict, k.c_str(), nodeOf(*value));
    } else if (plist_dict_get_item(dict, k.c_str()) != nullptr) {
        plist_dict_remove_item(dict, k.c_str());
    }
    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(dict, &bytes, &length);
    if (bytes == nullptr) return false;
    const std::string encoded(bytes, length);
    std::free(bytes);
    return writeAtomically(*path, encoded);
}

bool Preferences::synchronize(std::string_view domain) {
    const auto path = pathOf(domain);
    if (!path) return false;
    PlistPtr root;
    return load(*path, &root) != Load::unreadable;
}

}  // namespace companion::platform
