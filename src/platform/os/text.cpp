#include "platform/os/text.h"

#include <cerrno>
#include <cstring>

namespace companion::platform {

std::string errnoText(std::string_view what) {
    const int saved = errno;
    std::string text(what);
    text += ": ";
    const char* description = ::strerrordesc_np(saved);
    text += description ? description : ("error " + std::to_string(saved));
    return text;
}

std::vector<std::string_view> splitNonEmpty(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

namespace {

// Length of the well-formed sequence at `s[i]`, or 0 with `*bad` set to the
// length of its maximal invalid subpart (at least 1).
std::size_t sequenceLength(const unsigned char* s, std::size_t size, std::size_t i, std::size_t* bad) {
    const unsigned char lead = s[i];
    std::size_t length;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;        // overlong
        else if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;        // overlong
        else if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        *bad = 1;
        return 0;
    }
    std::size_t j = i + 1;
    for (std::size_t k = 1; k < length; ++k, ++j) {
        const unsigned char lo = k == 1 ? low : 0x80;
        const unsigned char hi = k == 1 ? high : 0xBF;
        if (j >= size || s[j] < lo || s[j] > hi) {
            *bad = j - i;
            return 0;
        }
    }
    return length;
}

}  // namespace

bool isValidUtf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = s + text.size();
    while (s < end) {
        // Eight bytes at a time while they are ASCII: most text is (rclone's
        // log lines, every frame's names), and each received text is checked.
        while (end - s >= 8) {
            std::uint64_t word;
            std::memcpy(&word, s, sizeof word);
            if ((word & 0x8080808080808080ULL) != 0) break;
            s += 8;
        }
        if (s == end) break;
        const unsigned char c = *s;
        if (c < 0x80) {
            ++s;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        if (c >= 0xc2 && c <= 0xdf) {
            len = 2;
            cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            cp = c & 0x07;
        } else return false;
        if (static_cast<std::size_t>(end - s) < len) return false;
        for (std::size_t i = 1; i < len; ++i) {
            if ((s[i] & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (s[i] & 0x3f);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
            (cp >= 0xd800 && cp <= 0xdfff)) {
            return false;
        }
        s += len;
    }
    return true;
}

void appendUtf8(std::string& out, std::uint32_t codePoint) {
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xc0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3f));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xe0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (codePoint & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (codePoint & 0x3f));
    }
}

std::string utf8Repaired(std::string bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    std::size_t i = 0;
    // Fast path: valid text is returned as it is.
    while (i < size) {
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        std::size_t bad = 0;
        const std::size_t length = sequenceLength(s, size, i, &bad);
        if (length == 0) break;
        i += length;
    }
    if (i == size) return bytes;

    std::string repaired;
    repaired.reserve(size + 16);
    repaired.append(bytes, 0, i);
    while (i < size) {
        if (s[i] < 0x80) {
            repaired.push_back(static_cast<char>(s[i++]));
            continue;
        }
        std::size_t bad = 0;
        const std::size_t length = sequenceLength(s, size, i, &bad);
        if (length > 0) {
            repaired.append(bytes, i, length);
            i += length;
        } else {
            repaired.append("\xEF\xBF\xBD");
            i += bad;
        }
    }
    return repaired;
}

}  // namespace companion::platform
