// Signing keys and identities: key generation, PEM files, signing. Part of
// the signing library (the signing tool and the tests), which the agent does
// not link: it only verifies.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/codesign/internal.h"
#include "platform/os/text.h"

namespace companion::codesign {

using namespace detail;
using platform::errnoText;

namespace {

// OpenSSL without its configuration file: nothing here is configurable.
void initCrypto() {
    static std::once_flag once;
    std::call_once(once, [] { OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr); });
}

bool isTeam(std::string_view s) {
    for (char c : s) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    }
    return s.size() <= 64;
}

}  // namespace

struct SigningKey::Impl {
    EVP_PKEY* key = nullptr;
    ~Impl() { EVP_PKEY_free(key); }
};

SigningKey::SigningKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;
SigningKey::~SigningKey() = default;

std::optional<SigningKey> SigningKey::generate() {
    initCrypto();
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                    EVP_PKEY_CTX_free);
    auto impl = std::make_unique<Impl>();
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &impl->key) != 1) {
        return std::nullopt;
    }
    return SigningKey(std::move(impl));
}

std::optional<SigningKey> SigningKey::fromPemFile(const std::string& path, std::string* error) {
    initCrypto();
    auto text = readRegularFile(AT_FDCWD, path.c_str(), 0, kMaxSmallFileSize, error);
    if (!text) return std::nullopt;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())),
                                                  BIO_free);
    // No passphrase prompt: our keys are never encrypted.
    auto noPassphrase = [](char*, int, int, void*) -> int { return 0; };
    auto impl = std::make_unique<Impl>();
    impl->key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr) : nullptr;
    OPENSSL_cleanse(text->data(), text->size());
    if (impl->key == nullptr || EVP_PKEY_get_id(impl->key) != EVP_PKEY_ED25519) {
        return fail(error, path + ": not an Ed25519 private key");
    }
    return SigningKey(std::move(impl));
}

bool SigningKey::writePemFile(const std::string& path, std::string* error) const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_secmem()), BIO_free);
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), impl_->key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return failed(error, "cannot encode the key");
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return failed(error, errnoText(path));
    if (!writeAll(fd.get(), std::string_view(data, static_cast<std::size_t>(size))) || ::fsync(fd.get()) != 0) {
        const std::string message = errnoText(path);
        ::unlink(path.c_str());
        return failed(error, message);
    }
    return true;
}

PublicKey SigningKey::publicKey() const {
    PublicKey key{};
    std::size_t length = key.size();
    EVP_PKEY_get_raw_public_key(impl_->key, key.data(), &length);
    return key;
}

std::vector<std::uint8_t> SigningKey::sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::vector<std::uint8_t> signature(64);
    std::size_t length = signature.size();
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, impl_->key) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &length, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
        return {};
    }
    signature.resize(length);
    return signature;
}

std::optional<Identity> makeRootIdentity(const std::string& name, std::string* error) {
    if (name.empty() || !platform::isValidUtf8(name)) return fail(error, "bad root name");
    auto key = SigningKey::generate();
    if (!key) return fail(error, "cannot generate a key");
    Certificate c;
    c.subject["CN"] = name;
    c.authority = true;
    c.publicKey = key->publicKey();
    c.signature = key->sign(c.canonicalBytes());
    Identity identity{std::move(*key), {}};
    identity.chain.push_back(std::move(c));
    return identity;
}

std::optional<Identity> issueIdentity(const Identity& issuer, const IdentityRequest& request, std::string* error) {
    if (issuer.chain.empty() || !issuer.chain.front().authority) return fail(error, "issuer is not an authority");
    if (issuer.chain.size() >= kMaxChainLength) return fail(error, "certificate chain too long");
    for (const auto& [key, value] : request.subject) {
        if (!isSubjectKey(key) || !platform::isValidUtf8(value)) return fail(error, "bad subject entry: " + key);
    }
    for (const std::string& oid : request.fields) {
        if (!isCertificateOid(oid)) return fail(error, "bad field identifier: " + oid);
    }
    if (!isTeam(request.teamIdentifier)) return fail(error, "bad team identifier");
    auto key = SigningKey::generate();
    if (!key) return fail(error, "cannot generate a key");
    Certificate c;
    c.subject = request.subject;
    c.fields = request.fields;
    c.teamIdentifier = request.teamIdentifier;
    c.authority = request.authority;
    c.publicKey = key->publicKey();
    c.signature = issuer.key.sign(c.canonicalBytes());
    Identity identity{std::move(*key), {}};
    identity.chain.push_back(std::move(c));
    identity.chain.insert(identity.chain.end(), issuer.chain.begin(), issuer.chain.end());
    return identity;
}

bool saveIdentity(const Identity& identity, const std::string& directory, std::string* error) {
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return failed(error, errnoText(directory));
    json chain = json::array();
    for (const Certificate& c : identity.chain) chain.push_back(certificateJson(c));
    return identity.key.writePemFile(directory + "/key.pem", error) &&
           writeFileAtomically(directory + "/chain.json", chain.dump(2) + "\n", 0644, error);
}

std::optional<Identity> loadIdentity(const std::string& directory, std::string* error) {
    auto key = SigningKey::fromPemFile(directory + "/key.pem", error);
    if (!key) return std::nullopt;
    const std::string chainPath = directory + "/chain.json";
    auto text = readRegularFile(AT_FDCWD, chainPath.c_str(), 0, kMaxSmallFileSize, error);
    if (!text) return std::nullopt;
    Identity identity{std::move(*key), {}};
    try {
        std::string why;
        const json chain = parseBoundedJson(*text, kMaxSmallFileSize, 4, &why);
        if (!chain.is_array() || chain.empty() || chain.size() > kMaxChainLength) {
            return fail(error, chainPath + ": malformed " + why);
        }
        for (const json& c : chain) {
            auto certificate = certificateFromJson(c, error);
            if (!certificate) return std::nullopt;
            identity.chain.push_back(std::move(*certificate));
        }
    } catch (const json::exception& e) {
        return fail(error, chainPath + ": " + e.what());
    }
    if (identity.chain.front().publicKey != identity.key.publicKey()) {
        return fail(error, chainPath + ": certificate is not for key.pem");
    }
    return identity;
}

}  // namespace companion::codesign
