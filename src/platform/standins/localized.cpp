#include "platform/standins/localized.h"

#include <unictype.h>
#include <unigbrk.h>
#include <unistr.h>

#include <array>
#include <atomic>
#include <cstdint>

#include "platform/os/bundle.h"

namespace companion::platform {
namespace {

constexpr std::array<std::string_view, 4> kSuffixLanguages = {"fr", "en", "es", "pt"};
constexpr std::array<std::string_view, 4> kSuffixes = {"s", "x", "es", ""};

bool keepsSuffixes(std::string_view localization) {
    for (const auto language : kSuffixLanguages) {
        if (localization.substr(0, language.size()) == language) return true;
    }
    return false;
}

bool isSuffix(std::string_view argument) {
    for (const auto suffix : kSuffixes) {
        if (argument == suffix) return true;
    }
    return false;
}

// The user-perceived characters of a UTF-8 text (invalid bytes count one each).
std::vector<std::string_view> characters(std::string_view text) {
    std::vector<std::string_view> out;
    const auto* begin = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto* end = begin + text.size();
    for (const std::uint8_t* at = begin; at < end;) {
        const std::uint8_t* next = u8_grapheme_next(at, end);
        if (next == nullptr || next <= at) next = at + 1;
        out.emplace_back(reinterpret_cast<const char*>(at), static_cast<std::size_t>(next - at));
        at = next;
    }
    return out;
}

// A character is a letter when its first code point is (the marks that may
// follow belong to it).
bool isLetter(std::string_view character) {
    ucs4_t c = 0;
    if (u8_mbtouc(&c, reinterpret_cast<const std::uint8_t*>(character.data()), character.size()) <= 0) return false;
    return uc_is_general_category(c, UC_LETTER);
}

}  // namespace

std::vector<std::string> adjustedArguments(std::string_view key, std::vector<std::string> arguments,
                                           std::string_view localization) {
    if (keepsSuffixes(localization)) return arguments;
    const auto chars = characters(key);
    std::string_view previous;
    std::size_t index = 0;
    for (std::size_t i = 0; i < chars.size();) {
        const std::string_view c = chars[i];
        if (c == "%" && i + 1 < chars.size() && chars[i + 1] == "%") {
            previous = "%";
            i += 2;
        } else if (c == "%" && i + 1 < chars.size() && chars[i + 1] == "@") {
            if (index < arguments.size() && !previous.empty() && isLetter(previous) && isSuffix(arguments[index])) {
                arguments[index].clear();
            }
            ++index;
            previous = "@";
            i += 2;
        } else {
            previous = c;
            ++i;
        }
    }
    return arguments;
}

std::string formatted(std::string_view format, const std::vector<std::string>& arguments) {
    std::string out;
    std::size_t next = 0;
    auto argument = [&arguments](std::size_t index) -> std::string_view {
        return index < arguments.size() ? std::string_view(arguments[index]) : std::string_view();
    };
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%' || i + 1 == format.size()) {
            out += format[i];
            continue;
        }
        if (format[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        if (format[i + 1] == '@') {
            out += argument(next++);
            ++i;
            continue;
        }
        // "%N$@": a numbered placeholder.
        std::size_t j = i + 1;
        std::size_t number = 0;
        while (j < format.size() && format[j] >= '0' && format[j] <= '9' && number < 1000) {
            number = number * 10 + static_cast<std::size_t>(format[j] - '0');
            ++j;
        }
        if (number > 0 && j + 1 < format.size() && format[j] == '$' && format[j + 1] == '@') {
            out += argument(number - 1);
            i = j + 1;
            continue;
        }
        out += '%';
    }
    return out;
}

std::string localizedIn(const platform::Bundle* bundle, std::string_view key,
                        const std::vector<std::string>& arguments) {
    std::string text = bundle != nullptr ? bundle->localizedString(key, key) : std::string(key);
    if (arguments.empty() && text.find('%') == std::string::npos) return text;
    std::string localization = "en";
    if (bundle != nullptr) {
        if (auto preferred = bundle->preferredLocalizations(); !preferred.empty()) localization = preferred.front();
    }
    return formatted(text, adjustedArguments(key, arguments, localization));
}

namespace {
std::atomic<const platform::Bundle*> testBundle{nullptr};
}

void setTextBundleForTesting(const platform::Bundle* bundle) { testBundle.store(bundle); }

std::string localized(std::string_view key, const std::vector<std::string>& arguments) {
    if (const platform::Bundle* bundle = testBundle.load()) return localizedIn(bundle, key, arguments);
    const auto& bundle = platform::Bundle::mainBundle();
    return localizedIn(bundle ? &*bundle : nullptr, key, arguments);
}

}  // namespace companion::platform
