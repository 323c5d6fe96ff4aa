#include "platform/os/strings_table.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "platform/os/bundle.h"
#include "platform/os/files.h"
#include "platform/os/log.h"
#include "platform/os/text.h"
#include "platform/dispatch/thread_annotations.h"

namespace companion::platform {
namespace {

// UTF-16 units joined into code points; a lone surrogate becomes U+FFFD.
class Utf16Joiner {
public:
    explicit Utf16Joiner(std::string& out) : out_(out) {}
    void add(std::uint32_t unit) {
        if (high_ != 0) {
            if (unit >= 0xdc00 && unit <= 0xdfff) {
                appendUtf8(out_, 0x10000 + ((high_ - 0xd800) << 10) + (unit - 0xdc00));
                high_ = 0;
                return;
            }
            appendUtf8(out_, 0xfffd);
            high_ = 0;
        }
        if (unit >= 0xd800 && unit <= 0xdbff) {
            high_ = unit;
        } else if (unit >= 0xdc00 && unit <= 0xdfff) {
            appendUtf8(out_, 0xfffd);
        } else {
            appendUtf8(out_, unit);
        }
    }
    void finish() {
        if (high_ != 0) appendUtf8(out_, 0xfffd);
        high_ = 0;
    }

private:
    std::string& out_;
    std::uint32_t high_ = 0;
};

std::optional<std::string> decodedText(std::string_view bytes) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    if (bytes.size() >= 2 && ((b[0] == 0xff && b[1] == 0xfe) || (b[0] == 0xfe && b[1] == 0xff))) {
        const bool little = b[0] == 0xff;
        if (bytes.size() % 2 != 0) return std::nullopt;
        std::string out;
        Utf16Joiner joiner(out);
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
            joiner.add(little ? (b[i] | b[i + 1] << 8) : (b[i] << 8 | b[i + 1]));
        }
        joiner.finish();
        return out;
    }
    if (bytes.substr(0, 3) == "\xef\xbb\xbf") bytes.remove_prefix(3);
    if (!isValidUtf8(bytes)) return std::nullopt;
    return std::string(bytes);
}

bool isUnquotedCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.' || c == '-' || c == '/' ||
           c == ':' || c == '$';
}

class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    std::optional<StringsTable> parse(std::string* error) {
        StringsTable table;
        for (;;) {
            if (!skipSpace()) return fail(error);
            if (at_ == text_.size()) return table;
            auto key = token();
            if (!key || !skipSpace()) return fail(error);
            std::string value;
            if (peek() == '=') {
                ++at_;
                if (!skipSpace()) return fail(error);
                auto v = token();
                if (!v || !skipSpace()) return fail(error);
                value = std::move(*v);
            } else {
                value = *key;  // "key"; alone stands for itself
            }
            if (peek() != ';') {
                problem_ = "expected ';'";
                return fail(error);
            }
            ++at_;
            table.insert_or_assign(std::move(*key), std::move(value));
        }
    }

private:
    char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }

    std::optional<StringsTable> fail(std::string* error) const {
        if (error != nullptr) {
            const auto line = 1 + std::count(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(at_), '\n');
            *error = "line " + std::to_string(line) + ": " + problem_;
        }
        return std::nullopt;
    }

    // White space and comments; false for a comment that never ends.
    bool skipSpace() {
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (std::isspace(static_cast<unsigned char>(c)) != 0) {
                ++at_;
            } else if (text_.substr(at_, 2) == "/*") {
                const std::size_t end = text_.find("*/", at_ + 2);
                if (end == std::string_view::npos) {
                    problem_ = "comment not closed";
                    return false;
                }
                at_ = end + 2;
            } else if (text_.substr(at_, 2) == "//") {
                const std::size_t end = text_.find('\n', at_);
                at_ = end == std::string_view::npos ? text_.size() : end + 1;
            } else {
                break;
            }
        }
        return true;
    }

    std::optional<std::string> token() {
        if (peek() == '"') return quoted();
        std::string out;
        while (at_ < text_.size() && isUnquotedCharacter(text_[at_])) out += text_[at_++];
        if (out.empty()) {
            problem_ = "expected a text";
            return std::nullopt;
        }
        return out;
    }

    std::optional<std::string> quoted() {
        ++at_;  // the opening quote
        std::string out;
        Utf16Joiner joiner(out);
        while (at_ < text_.size()) {
            const char c = text_[at_++];
            if (c == '"') {
                joiner.finish();
                return out;
            }
            if (c != '\\') {
                joiner.finish();
                out += c;
                continue;
            }
            if (at_ == text_.size()) break;
            const char e = text_[at_++];
            if (e == 'U' || e == 'u') {
                std::uint32_t unit = 0;
                int digits = 0;
                for (; digits < 4 && at_ < text_.size() && std::isxdigit(static_cast<unsigned char>(text_[at_])) != 0;
                     ++digits) {
                    const char h = text_[at_++];
                    unit = unit * 16 + static_cast<std::uint32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
                }
                if (digits == 0) {
                    problem_ = "\\U without digits";
                    return std::nullopt;
                }
                joiner.add(unit);
                continue;
            }
            joiner.finish();
            if (e >= '0' && e <= '7') {
                unsigned value = static_cast<unsigned>(e - '0');
                for (int i = 0; i < 2 && at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '7'; ++i) {
                    value = value * 8 + static_cast<unsigned>(text_[at_++] - '0');
                }
                appendUtf8(out, value);
                continue;
            }
            switch (e) {
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 'a':
                    out += '\a';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'v':
                    out += '\v';
                    break;
                default:
                    out += e;
                    break;  // \" \\ \' and anything else stands for itself
            }
        }
        problem_ = "text not closed";
        return std::nullopt;
    }

    std::string_view text_;
    std::size_t at_ = 0;
    std::string problem_;
};

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

std::string languageOf(std::string_view normalized) { return std::string(normalized.substr(0, normalized.find('-'))); }

// "fr_FR.UTF-8@euro" -> "fr-FR"; "" for C, POSIX and empty values.
std::string tagOfLocale(std::string_view locale) {
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale.empty() || locale == "C" || locale == "POSIX") return "";
    std::string tag(locale);
    std::replace(tag.begin(), tag.end(), '_', '-');
    return tag;
}

}  // namespace

std::optional<StringsTable> parseStringsTable(std::string_view bytes, std::string* error) {
    auto text = decodedText(bytes);
    if (!text) {
        if (error != nullptr) *error = "not UTF-8 or UTF-16 with a byte-order mark";
        return std::nullopt;
    }
    return Parser(*text).parse(error);
}

std::vector<std::string> preferredLanguagesFromEnvironment() {
    std::vector<std::string> tags;
    auto add = [&tags](std::string_view locale) {
        std::string tag = tagOfLocale(locale);
        if (!tag.empty() && std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(std::move(tag));
    };
    if (const char* language = std::getenv("LANGUAGE"); language != nullptr && *language != '\0') {
        for (const auto piece : splitNonEmpty(language, ':')) add(piece);
        if (!tags.empty()) return tags;
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
            add(value);
            break;
        }
    }
    return tags;
}

std::vector<std::string> preferredLocalizations(const std::vector<std::string>& available,
                                                const std::vector<std::string>& preferred,
                                                std::string_view developmentRegion) {
    for (const auto& wanted : preferred) {
        const std::string w = lowered(wanted);
        const std::string wLanguage = languageOf(w);
        std::vector<std::pair<int, std::string>> served;
        for (const auto& name : available) {
            const std::string a = lowered(name);
            int rank = -1;
            if (a == w) rank = 0;
            else if (a == wLanguage) rank = 1;
            else if (languageOf(a) == wLanguage) rank = 2;
            if (rank >= 0) served.emplace_back(rank, name);
        }
        if (served.empty()) continue;
        std::stable_sort(served.begin(), served.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
        std::vector<std::string> names;
        names.reserve(served.size());
        for (auto& [rank, name] : served) names.push_back(std::move(name));
        return names;
    }
    const std::string region = lowered(developmentRegion);
    for (const auto& name : available) {
        if (!region.empty() && lowered(name) == region) return {name};
    }
    if (!available.empty()) return {available.front()};
    return {};
}

// ---- The bundle's string tables ----

struct Bundle::LocalizationCache {
    std::once_flag preferredOnce;
    std::vector<std::string> preferred;
    Mutex lock;
    std::map<std::string, StringsTable, std::less<>> tables GUARDED_BY(lock);  // "<localization>/<table>"
};

std::shared_ptr<Bundle::LocalizationCache> Bundle::newLocalizationCache() {
    return std::make_shared<LocalizationCache>();
}

std::vector<std::string> Bundle::preferredLocalizations() const {
    std::call_once(localization_->preferredOnce, [this] {
        localization_->preferred = platform::preferredLocalizations(
            localizations(), preferredLanguagesFromEnvironment(), infoString("CFBundleDevelopmentRegion").value_or(""));
    });
    return localization_->preferred;
}

std::string Bundle::localizedString(std::string_view key, std::string_view value, std::string_view table) const {
    const std::string tableName = table.empty() ? std::string("Localizable") : std::string(table);
    for (const auto& localization : preferredLocalizations()) {
        const std::string cacheKey = localization + "/" + tableName;
        MutexLock hold(localization_->lock);
        auto it = localization_->tables.find(cacheKey);
        if (it == localization_->tables.end()) {
            StringsTable parsed;
            const std::string path = resourcePath() + "/" + localization + ".lproj/" + tableName + ".strings";
            if (auto bytes = readFile(path, 4u << 20)) {
                std::string error;
                if (auto t = parseStringsTable(*bytes, &error)) {
                    parsed = std::move(*t);
                } else {
                    logLine("string table " + path + " ignored: " + error);
                }
            }
            it = localization_->tables.emplace(cacheKey, std::move(parsed)).first;
        }
        if (auto found = it->second.find(key); found != it->second.end()) return found->second;
    }
    return std::string(value.empty() ? key : value);
}

}  // namespace companion::platform
