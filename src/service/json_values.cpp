#include "service/json_values.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace companion::service {

using nlohmann::json;
using wire::WireType;

namespace {

std::optional<json> parseJson(std::string_view word) {
    json j = json::parse(word.begin(), word.end(), nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

bool isUtf8String(const json& j) { return j.is_string() && wire::isValidUtf8(j.get_ref<const std::string&>()); }

bool stringArray(const json& j, wire::Writer& out) {
    if (!j.is_array()) return false;
    for (const auto& e : j) {
        if (!isUtf8String(e)) return false;
    }
    out.arrayHeader(j.size());
    for (const auto& e : j) out.text(e.get_ref<const std::string&>());
    return true;
}

template <class Int>
bool parseInteger(std::string_view word, Int& value) {
    if (!word.empty() && word.front() == '+') word.remove_prefix(1);
    const auto* end = word.data() + word.size();
    auto [p, ec] = std::from_chars(word.data(), end, value, 10);
    return ec == std::errc() && p == end && !word.empty();
}

}  // namespace

bool appendWordAsWire(WireType type, std::string_view word, wire::Writer& out, std::string* error) {
    auto fail = [&](std::string_view what) {
        if (error) *error = "expected " + std::string(what) + ", got '" + std::string(word) + "'";
        return false;
    };
    switch (type) {
        case WireType::String:
            if (!wire::isValidUtf8(word)) return fail("UTF-8 text");
            out.text(word);
            return true;
        case WireType::OptString:
            if (word == "null") {
                out.null();
                return true;
            }
            if (!wire::isValidUtf8(word)) return fail("UTF-8 text");
            out.text(word);
            return true;
        case WireType::Bool:
            if (word == "true" || word == "false") {
                out.boolean(word == "true");
                return true;
            }
            return fail("true or false");
        case WireType::Int32: {
            std::int32_t v = 0;
            if (!parseInteger(word, v)) return fail("a 32-bit decimal integer");
            out.signedInt(v);
            return true;
        }
        case WireType::Int64: {
            std::int64_t v = 0;
            if (!parseInteger(word, v)) return fail("a 64-bit decimal integer");
            out.signedInt(v);
            return true;
        }
        case WireType::Double: {
            double v = 0;
            const auto* end = word.data() + word.size();
            auto [p, ec] = std::from_chars(word.data(), end, v);
            if (word.empty() || ec != std::errc() || p != end || !std::isfinite(v)) return fail("a number");
            out.float64(v);
            return true;
        }
        case WireType::Data: {
            auto bytes = base64Decode(word);
            if (!bytes) return fail("base64 data");
            out.bytes(*bytes);
            return true;
        }
        case WireType::StringArray: {
            auto j = parseJson(word);
            if (!j || !stringArray(*j, out)) return fail("a JSON array of strings");
            return true;
        }
        case WireType::StringArrayArray: {
            auto j = parseJson(word);
            if (!j || !j->is_array()) return fail("a JSON array of arrays of strings");
            for (const auto& e : *j) {
                if (!e.is_array()) return fail("a JSON array of arrays of strings");
                for (const auto& s : e) {
                    if (!isUtf8String(s)) return fail("a JSON array of arrays of strings");
                }
            }
            out.arrayHeader(j->size());
            for (const auto& e : *j) stringArray(e, out);
            return true;
        }
        case WireType::BoolArray: {
            auto j = parseJson(word);
            if (!j || !j->is_array()) return fail("a JSON array of booleans");
            for (const auto& e : *j) {
                if (!e.is_boolean()) return fail("a JSON array of booleans");
            }
            out.arrayHeader(j->size());
            for (const auto& e : *j) out.boolean(e.get<bool>());
            return true;
        }
        case WireType::DoubleArray: {
            auto j = parseJson(word);
            if (!j || !j->is_array()) return fail("a JSON array of numbers");
            for (const auto& e : *j) {
                if (!e.is_number()) return fail("a JSON array of numbers");
            }
            out.arrayHeader(j->size());
            for (const auto& e : *j) out.float64(e.get<double>());
            return true;
        }
        case WireType::StringDict: {
            auto j = parseJson(word);
            if (!j || !j->is_object()) return fail("a JSON object of strings");
            for (const auto& [k, v] : j->items()) {
                if (!wire::isValidUtf8(k) || !isUtf8String(v)) return fail("a JSON object of strings");
            }
            out.mapHeader(j->size());
            for (const auto& [k, v] : j->items()) {
                out.text(k);
                out.text(v.get_ref<const std::string&>());
            }
            return true;
        }
    }
    return fail("a value");
}

std::optional<json> readWireAsJson(WireType type, wire::Reader& in) {
    switch (type) {
        case WireType::Bool: {
            bool v = false;
            if (!wire::decode(in, v)) return std::nullopt;
            return json(v);
        }
        case WireType::Int32: {
            std::int32_t v = 0;
            if (!wire::decode(in, v)) return std::nullopt;
            return json(v);
        }
        case WireType::Int64: {
            std::int64_t v = 0;
            if (!wire::decode(in, v)) return std::nullopt;
            return json(v);
        }
        case WireType::Double: {
            double v = 0;
            if (!wire::decode(in, v)) return std::nullopt;
            return json(v);
        }
        case WireType::String: {
            std::string v;
            if (!wire::decode(in, v)) return std::nullopt;
            return json(std::move(v));
        }
        case WireType::OptString: {
            std::optional<std::string> v;
            if (!wire::decode(in, v)) return std::nullopt;
            return v ? json(std::move(*v)) : json(nullptr);
        }
        case WireType::Data: {
            wire::Bytes v;
            if (!wire::decode(in, v)) return std::nullopt;
            return json(base64Encode(v));
        }
        case WireType::StringArray: {
            std::vector<std::string> v;
            if (!wire::decode(in, v)) return std::nullopt;
            return json(std::move(v));
        }
        case WireType::StringArrayArray: {
            std::vector<std::vector<std::string>> v;
            if (!wire::decode(in, v)) return std::nullopt;
            return json(std::move(v));
        }
        case WireType::BoolArray: {
            std::vector<bool> v;
            if (!wire::decode(in, v)) return std::nullopt;
            json a = json::array();
            for (bool b : v) a.push_back(b);
            return a;
        }
        case WireType::DoubleArray: {
            std::vector<double> v;
            if (!wire::decode(in, v)) return std::nullopt;
            return json(std::move(v));
        }
        case WireType::StringDict: {
            std::map<std::string, std::string> v;
            if (!wire::decode(in, v)) return std::nullopt;
            return json(std::move(v));
        }
    }
    return std::nullopt;
}

std::optional<json> readValuesAsJson(std::span<const WireType> types, std::span<const std::uint8_t> values) {
    wire::Reader in(values);
    std::size_t count = 0;
    if (!in.arrayHeader(count) || count != types.size()) return std::nullopt;
    json out = json::array();
    for (WireType t : types) {
        auto v = readWireAsJson(t, in);
        if (!v) return std::nullopt;
        out.push_back(std::move(*v));
    }
    if (!in.atEnd()) return std::nullopt;
    return out;
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64Encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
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
        const int pad = last ? (text[i + 3] == '=' ? (text[i + 2] == '=' ? 2 : 1) : 0) : 0;
        int v[4];
        for (int k = 0; k < 4 - pad; ++k) {
            v[k] = value(text[i + static_cast<std::size_t>(k)]);
            if (v[k] < 0) return std::nullopt;
        }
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
