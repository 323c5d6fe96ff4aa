// The updater's texts are French keys shown through `localized`.
//
// STAND-IN, to be wired to the setup folder's string-table lookup when both
// are merged: until then it returns the key, each "%@" filled with the next
// argument and each "%%" reduced to "%".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace companion::update {

inline std::string localized(std::string_view key, const std::vector<std::string>& arguments = {}) {
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < key.size(); ++i) {
        if (key[i] == '%' && i + 1 < key.size() && (key[i + 1] == '@' || key[i + 1] == '%')) {
            if (key[i + 1] == '%') out += '%';
            else if (next < arguments.size()) out += arguments[next++];
            ++i;
        } else {
            out += key[i];
        }
    }
    return out;
}

}  // namespace companion::update
