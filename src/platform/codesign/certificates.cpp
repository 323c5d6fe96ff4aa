// Certificates, their JSON form and Ed25519 verification. Verification uses
// libsodium: the agent verifies signatures but never makes keys, so it does
// not carry a general cryptography library.
#include <sodium.h>

#include <algorithm>
#include <mutex>

#include "platform/codesign/internal.h"
#include "platform/os/text.h"

namespace companion::codesign {

namespace detail {

void hexInto(char* out, const std::uint8_t* data, std::size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < size; ++i) {
        out[2 * i] = kDigits[data[i] >> 4];
        out[2 * i + 1] = kDigits[data[i] & 0xf];
    }
}

std::string hex(const std::uint8_t* data, std::size_t size) {
    std::string out(size * 2, '\0');
    hexInto(out.data(), data, size);
    return out;
}

namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}
}  // namespace

bool isHex(std::string_view text) {
    return text.size() % 2 == 0 && std::all_of(text.begin(), text.end(), [](char c) { return hexValue(c) >= 0; });
}

std::optional<std::vector<std::uint8_t>> unhex(std::string_view text) {
    if (!isHex(text)) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(hexValue(text[i]) << 4 | hexValue(text[i + 1])));
    }
    return out;
}

// Never throws: strings reaching here were checked for UTF-8 when they entered.
std::string canonical(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

bool jsonNestedDeeperThan(std::string_view text, int maxDepth) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxDepth) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

json parseBoundedJson(std::string_view text, std::size_t maxBytes, int maxDepth, std::string* error) {
    if (text.size() > maxBytes) {
        fail(error, "too large");
        return json(json::value_t::discarded);
    }
    if (jsonNestedDeeperThan(text, maxDepth)) {
        fail(error, "nested too deeply");
        return json(json::value_t::discarded);
    }
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded()) fail(error, "not JSON");
    return j;
}

bool hasOnlyKeys(const json& j, std::initializer_list<const char*> keys) {
    if (!j.is_object() || j.size() != keys.size()) return false;
    for (const char* k : keys) {
        if (!j.contains(k)) return false;
    }
    return true;
}

std::optional<PublicKey> publicKeyFromHex(const json& j) {
    if (!j.is_string()) return std::nullopt;
    auto bytes = unhex(j.get<std::string>());
    if (!bytes || bytes->size() != PublicKey().size()) return std::nullopt;
    PublicKey key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

namespace {

// Dotted decimal: digits separated by single dots.
bool isOid(std::string_view s) {
    if (s.empty() || s.front() == '.' || s.back() == '.' || s.find("..") != std::string_view::npos) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

bool isLetters(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

}  // namespace

bool isCertificateOid(std::string_view s) { return isOid(s); }
bool isSubjectKey(std::string_view s) { return isLetters(s); }

json certificateBody(const Certificate& c) {
    json j = json::object();
    j["subject"] = c.subject;
    j["fields"] = c.fields;
    j["teamIdentifier"] = c.teamIdentifier;
    j["authority"] = c.authority;
    j["publicKey"] = hex(c.publicKey.data(), c.publicKey.size());
    return j;
}

json certificateJson(const Certificate& c) {
    json j = certificateBody(c);
    j["signature"] = hex(c.signature.data(), c.signature.size());
    return j;
}

std::optional<Certificate> certificateFromJson(const json& j, std::string* error) {
    if (!hasOnlyKeys(j, {"subject", "fields", "teamIdentifier", "authority", "publicKey", "signature"}) ||
        !j["subject"].is_object() || !j["fields"].is_array() || !j["teamIdentifier"].is_string() ||
        !j["authority"].is_boolean() || !j["signature"].is_string()) {
        return fail(error, "malformed certificate");
    }
    Certificate c;
    for (const auto& [key, value] : j["subject"].items()) {
        if (!isLetters(key) || !value.is_string() || !platform::isValidUtf8(value.get<std::string>())) {
            return fail(error, "malformed certificate subject");
        }
        c.subject[key] = value.get<std::string>();
    }
    for (const json& f : j["fields"]) {
        if (!f.is_string() || !isOid(f.get<std::string>())) return fail(error, "malformed certificate field");
        c.fields.insert(f.get<std::string>());
    }
    c.teamIdentifier = j["teamIdentifier"].get<std::string>();
    c.authority = j["authority"].get<bool>();
    auto key = publicKeyFromHex(j["publicKey"]);
    auto signature = unhex(j["signature"].get<std::string>());
    if (!key || !signature) return fail(error, "malformed certificate key");
    c.publicKey = *key;
    c.signature = std::move(*signature);
    return c;
}

bool verifyChain(const std::vector<Certificate>& chain, std::string* error) {
    for (std::size_t i = 0; i < chain.size(); ++i) {
        const bool isRoot = i + 1 == chain.size();
        const Certificate& issuer = isRoot ? chain[i] : chain[i + 1];
        if (!issuer.authority) return failed(error, "certificate issued by a non-authority");
        if (!verifySignature(issuer.publicKey, chain[i].canonicalBytes(), chain[i].signature)) {
            return failed(error, "certificate signature does not verify");
        }
    }
    return true;
}

}  // namespace detail

std::string Certificate::canonicalBytes() const { return detail::canonical(detail::certificateBody(*this)); }

bool verifySignature(const PublicKey& key, std::string_view message, const std::vector<std::uint8_t>& signature) {
    if (signature.size() != crypto_sign_BYTES) return false;
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = ::sodium_init() >= 0; });
    if (!ready) return false;
    return ::crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                         message.size(), key.data()) == 0;
}

}  // namespace companion::codesign
