// The trust store: the anchors a chain must end in. Its file decides who is
// admitted, so it is read only when it is ours and no one else can write it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/codesign/internal.h"
#include "platform/os/text.h"

namespace companion::codesign {

using namespace detail;

namespace {
constexpr int kMaxTrustStoreDepth = 3;  // {"anchors": [{...}]}
}  // namespace

bool TrustStore::isAnchor(const PublicKey& key) const {
    for (const Anchor& a : anchors) {
        if (a.publicKey == key) return true;
    }
    return false;
}

std::string TrustStore::serialize() const {
    json list = json::array();
    for (const Anchor& a : anchors) {
        list.push_back({{"name", a.name}, {"publicKey", hex(a.publicKey.data(), a.publicKey.size())}});
    }
    return json{{"anchors", std::move(list)}}.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

std::optional<TrustStore> TrustStore::parse(std::string_view text, std::string* error) {
    std::string why;
    const json root = parseBoundedJson(text, kMaxTrustStoreSize, kMaxTrustStoreDepth, &why);
    if (root.is_discarded()) return fail(error, "malformed trust store: " + why);
    if (!hasOnlyKeys(root, {"anchors"}) || !root["anchors"].is_array()) return fail(error, "malformed trust store");
    if (root["anchors"].size() > kMaxTrustAnchors) return fail(error, "trust store has too many anchors");
    TrustStore store;
    for (const json& a : root["anchors"]) {
        const bool named = hasOnlyKeys(a, {"name", "publicKey"}) && a["name"].is_string() &&
                           platform::isValidUtf8(a["name"].get<std::string>());
        auto key = named ? publicKeyFromHex(a["publicKey"]) : std::nullopt;
        if (!key) return fail(error, "malformed anchor in trust store");
        store.anchors.push_back({a["name"].get<std::string>(), *key});
    }
    return store;
}

std::optional<TrustStore> TrustStore::fromFile(const std::string& path, std::string* error) {
    // No link is followed: a link to another user's file would make it ours.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) {
        if (errno == ELOOP) return fail(error, path + ": trust store is a symbolic link");
        return fail(error, platform::errnoText(path));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(error, platform::errnoText(path));
    if (!S_ISREG(st.st_mode)) return fail(error, path + ": trust store is not a regular file");
    if (st.st_uid != ::geteuid()) return fail(error, path + ": trust store is not owned by this user");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return fail(error, path + ": trust store is writable by group or others");
    }
    std::string why;
    auto text = readOpenFile(fd.get(), "trust store", kMaxTrustStoreSize, &why);
    if (!text) return fail(error, path + ": " + why);
    auto store = parse(*text, &why);
    if (!store) return fail(error, path + ": " + why);
    return store;
}

TrustStore TrustStore::fromSetting(std::string* error) {
    const char* path = std::getenv("COMPANION_TRUST_STORE");
    if (path == nullptr || *path == '\0') return {};
    return fromFile(path, error).value_or(TrustStore{});
}

TrustStore TrustStore::fromSetting() { return fromSetting(nullptr); }

}  // namespace companion::codesign
