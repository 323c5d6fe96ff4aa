// Preference domains: a domain is the property list
// <home>/Library/Preferences/<domain>.plist (binary or XML when read; written
// in binary, atomically, by rename over the old file).
//
// Every call reads the file again, so that a change made by another process
// is seen at once; a write is a read-modify-write of the whole file under an
// advisory lock on a sibling lock file, so that two writers in different
// processes never lose each other's keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace companion::platform {

// A date, as the platform keeps it: seconds since 2001-01-01T00:00:00Z.
struct PreferenceDate {
    double sinceReferenceDate = 0;
    bool operator==(const PreferenceDate&) const = default;
};

// Anything else the file holds under the key (arrays, dictionaries, data)
// is read as Other: present, of a kind this program does not read.
struct PreferenceOther {
    bool operator==(const PreferenceOther&) const = default;
};

using PreferenceValue = std::variant<bool, std::int64_t, double, std::string, PreferenceDate, PreferenceOther>;

// Seconds between 1970-01-01 and 2001-01-01.
inline constexpr double kReferenceDateOffset = 978307200.0;

class Preferences {
public:
    // <home>/Library/Preferences/<domain>.plist; nullopt for a domain that is
    // not a single, non-hidden path component.
    static std::optional<std::string> pathOf(std::string_view domain);

    // The value under `key`; nullopt when the key, the file or the domain is
    // absent or the file is unreadable.
    static std::optional<PreferenceValue> copyValue(std::string_view key, std::string_view domain);

    // Stores `value` under `key` (nullopt removes the key) and writes the
    // file at once. False when the domain is refused or the file cannot be
    // written; a file that exists but cannot be read is never replaced (its
    // other keys would be lost).
    static bool setValue(std::string_view key, const std::optional<PreferenceValue>& value, std::string_view domain);

    // Writes are immediate, so there is nothing left to flush: true when the
    // domain's file is readable or absent.
    static bool synchronize(std::string_view domain);
};

}  // namespace companion::platform
