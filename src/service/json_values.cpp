#include "service/json_values.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace companion::service {

using nlohmann::json;
using wire::WireType;

namespace {

// Values of the wire types as JSON, by native type: the scalars and strings
// here, containers of them by template, so that a new wire type of a known
// shape needs nothing in this file.
bool fromJson(const json& j, std::string& v) {
    if (!j.is_string() || !wire::isValidUtf8(j.get_ref<const std::string&>())) return false;
    v = j.get<std::string>();
    return true;
}
bool fromJson(const json& j, bool& v) {
    if (!j.is_boolean()) return false;
    v = j.get<bool>();
    return true;
}
bool fromJson(const json& j, double& v) {
    if (!j.is_number()) return false;
    v = j.get<double>();
    return std::isfinite(v);
}
template <class Int>
requires std::is_integral_v<Int>
bool fromJson(const json& j, Int& v) {
    if (!j.is_number_integer()) return false;
    const auto wide = j.get<std::int64_t>();
    if (wide < std::numeric_limits<Int>::min() || wide > std::numeric_limits<Int>::max()) return false;
    v = static_cast<Int>(wide);
    return true;
}
template <class T>
bool fromJson(const json& j, std::vector<T>& v) {
    if (!j.is_array()) return false;
    v.clear();
    for (const auto& e : j) {
        T item{};
        if (!fromJson(e, item)) return false;
        v.push_back(std::move(item));
    }
    return true;
}
template <class T>
bool fromJson(const json& j, std::map<std::string, T>& v) {
    if (!j.is_object()) return false;
    v.clear();
    for (const auto& [k, e] : j.items()) {
        T item{};
        if (!wire::isValidUtf8(k) || !fromJson(e, item)) return false;
        v.emplace(k, std::move(item));
    }
    return true;
}

json toJson(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
// As a plain function this is preferred over the templates below, so bytes print as one base64
// string and not as an array of numbers.
json toJson(const wire::Bytes& v) { return json(base64Encode(v)); }
template <class T>
json toJson(const T& v) {
    return json(v);
}
template <class T>
json toJson(const std::vector<T>& v) {
    json a = json::array();
    // The cast matters for vector<bool>, whose elements may be proxy objects; it yields a real
    // bool, so the right toJson is chosen.
    for (const auto& e : v) a.push_back(toJson(static_cast<const T&>(e)));
    return a;
}

// from_chars accepts no leading plus, so one is removed first: "+5" gives 5. The whole word must
// be used up, so "12x" fails, and a value too large for Int is an error and does not wrap.
template <class Int>
bool parseInteger(std::string_view word, Int& value) {
    if (!word.empty() && word.front() == '+') word.remove_prefix(1);
    const auto* end = word.data() + word.size();
    auto [p, ec] = std::from_chars(word.data(), end, value, 10);
    return ec == std::errc() && p == end && !word.empty();
}

// One command-line word as a native value: texts as given, scalars in their
// usual spelling, containers as JSON.
bool fromWord(std::string_view word, std::string& v) {
    if (!wire::isValidUtf8(word)) return false;
    v.assign(word);
    return true;
}
bool fromWord(std::string_view word, std::optional<std::string>& v) {
    // The word null is taken as absence before the string overload sees it, so the text "null"
    // cannot be passed as a present value.
    if (word == "null") {
        v.reset();
        return true;
    }
    std::string s;
    if (!fromWord(word, s)) return false;
    v = std::move(s);
    return true;
}
bool fromWord(std::string_view word, bool& v) {
    if (word != "true" && word != "false") return false;
    v = word == "true";
    return true;
}
bool fromWord(std::string_view word, std::int32_t& v) { return parseInteger(word, v); }
bool fromWord(std::string_view word, std::int64_t& v) { return parseInteger(word, v); }
bool fromWord(std::string_view word, double& v) {
    const auto* end = word.data() + word.size();
    auto [p, ec] = std::from_chars(word.data(), end, v);
    // from_chars also reads "inf" and "nan", which isfinite turns away. Unlike integers, a leading
    // plus is not accepted here.
    return !word.empty() && ec == std::errc() && p == end && std::isfinite(v);
}
bool fromWord(std::string_view word, wire::Bytes& v) {
    auto bytes = base64Decode(word);
    if (!bytes) return false;
    v = std::move(*bytes);
    return true;
}
// Chosen only when no overload above fits the type exactly. Parsing without exceptions returns a
// discarded value for malformed text, which has to be tested before fromJson looks at it.
template <class Container>
bool fromWord(std::string_view word, Container& v) {
    json j = json::parse(word.begin(), word.end(), nullptr, /*allow_exceptions=*/false);
    return !j.is_discarded() && fromJson(j, v);
}

}  // namespace

bool appendWordAsWire(WireType type, std::string_view word, wire::Writer& out, std::string* error) {
    return wire::visitWireType(type, [&](auto tag) {
        typename decltype(tag)::type value{};
        if (!fromWord(word, value)) {
            if (error)
                *error = "expected " + std::string(wire::wireTypeName(type)) + ", got '" + std::string(word) + "'";
            return false;
        }
        wire::encode(out, value);
        return true;
    });
}

std::optional<json> readWireAsJson(WireType type, wire::Reader& in) {
    return wire::visitWireType(type, [&](auto tag) -> std::optional<json> {
        typename decltype(tag)::type value{};
        if (!wire::decode(in, value)) return std::nullopt;
        return toJson(value);
    });
}

std::optional<json> readValuesAsJson(std::span<const WireType> types, std::span<const std::uint8_t> values) {
    wire::Reader in(values);
    std::size_t count = 0;
    // The count is compared before any value is read, so the loop below can take exactly one value
    // per type from the shared reader.
    if (!in.arrayHeader(count) || count != types.size()) return std::nullopt;
    json out = json::array();
    for (WireType t : types) {
        auto v = readWireAsJson(t, in);
        if (!v) return std::nullopt;
        out.push_back(std::move(*v));
    }
    // Bytes left after the last value mean the input is more than this one array, so the result is
    // refused.
    if (!in.atEnd()) return std::nullopt;
    return out;
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64Encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Rounds up to whole groups of four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // Three bytes become 24 bits, cut into four 6-bit indexes from the top: 4D 61 6E gives 19,
        // 22, 5, 46, which is "TWFu".
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One byte left fills one index and two bits of the next, with zeros below: 4D gives 19 and
    // 16, hence "TQ==". Two bytes left need three characters and one "=".
    if (i + 1 == bytes.size()) {
        const std::uint32_t v = bytes[i] << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Accepts only padded text in whole groups of four, without spaces or line breaks. Empty text
// gives empty bytes, not nullopt.
std::optional<wire::Bytes> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    wire::Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // Padding is recognised only at the end of the last group. An "=" elsewhere reaches
        // value(), which returns -1, and the text is refused.
        const int pad = last ? (text[i + 3] == '=' ? (text[i + 2] == '=' ? 2 : 1) : 0) : 0;
        int v[4];
        for (int k = 0; k < 4 - pad; ++k) {
            v[k] = value(text[i + static_cast<std::size_t>(k)]);
            if (v[k] < 0) return std::nullopt;
        }
        // Padded places count as zero so that n is built from defined values. For "TQ==" n is
        // 4D0000 in hex, and pad 2 lets only the top byte, 4D, be written.
        for (int k = 4 - pad; k < 4; ++k) v[k] = 0;
        const std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                                (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
}

}  // namespace companion::service
