// Hostile property lists as an attacker writes them, byte by byte: a binary
// Info.plist whose dictionary holds a chain of arrays nested `depth` deep.
// Header-only: used by unit tests that do not link the test-support library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace companion::testing {

// { "CFBundleExecutable": executable, "Nested": [[[...]]] } with `depth`
// arrays, the innermost empty; with `cycle`, the innermost holds the
// outermost instead.
inline std::string deepBinaryPlist(std::size_t depth, const std::string& executable, bool cycle = false) {
    auto widthFor = [](std::uint64_t max) {
        std::size_t w = 1;
        while (w < 8 && (max >> (8 * w)) != 0) ++w;
        return w;
    };
    auto putBig = [](std::string& out, std::uint64_t v, std::size_t width) {
        for (std::size_t i = width; i-- > 0;) out += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    auto putString = [](std::string& out, const std::string& s) {
        if (s.size() < 15) {
            out += static_cast<char>(0x50 | s.size());
        } else {
            out += static_cast<char>(0x5f);
            out += static_cast<char>(0x11);  // a two-byte integer count follows
            out += static_cast<char>((s.size() >> 8) & 0xff);
            out += static_cast<char>(s.size() & 0xff);
        }
        out += s;
    };
    // Objects: 0 the dictionary, 1 and 2 its keys, 3 the executable, 4... the arrays.
    const std::uint64_t count = 4 + depth;
    const std::size_t ref = widthFor(count - 1);
    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets;
    offsets.push_back(out.size());
    out += static_cast<char>(0xd2);
    for (std::uint64_t r : {1, 2, 3, 4}) putBig(out, r, ref);
    offsets.push_back(out.size());
    putString(out, "CFBundleExecutable");
    offsets.push_back(out.size());
    putString(out, "Nested");
    offsets.push_back(out.size());
    putString(out, executable);
    for (std::uint64_t i = 0; i < depth; ++i) {
        offsets.push_back(out.size());
        const bool last = i + 1 == depth;
        if (last && !cycle) {
            out += static_cast<char>(0xa0);
        } else {
            out += static_cast<char>(0xa1);
            putBig(out, last ? 4 : 4 + i + 1, ref);
        }
    }
    const std::uint64_t table = out.size();
    const std::size_t offsetWidth = widthFor(table);
    for (std::uint64_t o : offsets) putBig(out, o, offsetWidth);
    out.append(6, '\0');
    out += static_cast<char>(offsetWidth);
    out += static_cast<char>(ref);
    putBig(out, count, 8);
    putBig(out, 0, 8);  // the root
    putBig(out, table, 8);
    return out;
}

// The XML form of the same nesting.
inline std::string deepXmlPlist(std::size_t depth, const std::string& executable) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>CFBundleExecutable</key><string>" +
        executable + "</string><key>Nested</key>";
    out.reserve(out.size() + depth * 15 + 32);
    for (std::size_t i = 0; i < depth; ++i) out += "<array>";
    for (std::size_t i = 0; i < depth; ++i) out += "</array>";
    out += "</dict></plist>\n";
    return out;
}

}  // namespace companion::testing
