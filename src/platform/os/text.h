// Small text helpers shared by every layer: errno messages and UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace companion::platform {

// "what: <description of errno>", read from errno at the call.
std::string errnoText(std::string_view what);

// The non-empty pieces of `text` between separators, as views into it.
std::vector<std::string_view> splitNonEmpty(std::string_view text, char separator);

// Well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool isValidUtf8(std::string_view text);

// The bytes as UTF-8, each maximal invalid subpart replaced by U+FFFD;
// valid text comes back unchanged, without a copy.
std::string utf8Repaired(std::string bytes);

// Appends the UTF-8 form of `codePoint` (REQUIRES: at most U+10FFFF and not
// a surrogate; callers replace those with U+FFFD first).
void appendUtf8(std::string& out, std::uint32_t codePoint);

}  // namespace companion::platform
