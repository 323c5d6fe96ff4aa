// Keys, certificates, trust store, the file-digest cache, and the signing and
// verification of bundles. The formats are described in codesign.h.
#include "platform/codesign.h"

#include "platform/text.h"
#include "platform/unique_fd.h"

#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <utility>

#include "platform/thread_annotations.h"

namespace companion::codesign {

namespace {

// OpenSSL without its configuration file: nothing here is configurable, and
// reading it would cost every new agent a parse before its first admission.
void initCrypto() {
    static std::once_flag once;
    std::call_once(once, [] { OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr); });
}

using json = nlohmann::json;

constexpr int kSignatureFormat = 1;
constexpr std::size_t kMaxSignatureFileSize = 64u << 20;
constexpr std::size_t kMaxSmallFileSize = 1u << 20;
constexpr std::size_t kMaxChainLength = 8;
constexpr int kMaxBundleDepth = 64;
constexpr std::size_t kMaxBundleEntries = 500'000;
constexpr std::size_t kMaxCachedDigests = 200'000;

// Set *error (when given) and give the failure value.
std::nullopt_t fail(std::string* error, std::string message) {
    if (error != nullptr) *error = std::move(message);
    return std::nullopt;
}
bool failed(std::string* error, std::string message) {
    if (error != nullptr) *error = std::move(message);
    return false;
}

using platform::errnoText;

// ---- Small helpers ----

using Fd = platform::UniqueFd;

std::string hex(const std::uint8_t* data, std::size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0xf];
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> unhex(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = value(text[i]);
        const int lo = value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

// Dotted decimal: digits separated by single dots.
bool isOid(std::string_view s) {
    if (s.empty() || s.front() == '.' || s.back() == '.' || s.find("..") != std::string_view::npos) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

bool isLetters(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    }
    return true;
}

bool isSigningIdentifier(std::string_view s) {
    if (s.empty() || s.size() > 255) return false;
    for (char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool isTeam(std::string_view s) {
    for (char c : s) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    }
    return s.size() <= 64;
}

bool isUtf8(const std::string& s) { return platform::isValidUtf8(s); }

// Compact JSON, keys in order; never throws (strings reaching here were
// checked for UTF-8 when they entered).
std::string canonical(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Reads a whole regular file opened relative to `dirfd`.
std::optional<std::string> readRegularFile(int dirfd, const char* name, int extraFlags, std::size_t limit,
                                           std::string* error) {
    Fd fd(::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | extraFlags));
    if (!fd.valid()) return fail(error, errnoText(name));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(error, errnoText(name));
    if (!S_ISREG(st.st_mode)) return fail(error, std::string(name) + ": not a regular file");
    if (static_cast<std::uint64_t>(st.st_size) > limit) {
        return fail(error, std::string(name) + ": too large");
    }
    std::string data;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(error, errnoText(name));
        if (n == 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
        if (data.size() > limit) return fail(error, std::string(name) + ": too large");
    }
    return data;
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Writes `path` through a temporary file in the same folder and a rename.
bool writeFileAtomically(const std::string& path, std::string_view data, mode_t mode, std::string* error) {
    std::string temp = path + ".XXXXXX";
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd.valid()) return failed(error, errnoText(path));
    const bool ok = writeAll(fd.get(), data) && ::fchmod(fd.get(), mode) == 0 && ::fsync(fd.get()) == 0;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        const std::string message = errnoText(path);
        ::unlink(temp.c_str());
        return failed(error, message);
    }
    return true;
}

// ---- File digests and their cache ----

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;

    bool operator==(const FileIdentity&) const = default;

    static FileIdentity of(const struct stat& st) {
        auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
        return {st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
    }
};

std::int64_t nowNs() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

class DigestCache {
public:
    std::optional<std::string> lookup(const std::string& path, const FileIdentity& id) EXCLUDES(mu_) {
        MutexLock lock(mu_);
        auto it = entries_.find(path);
        if (it == entries_.end() || !(it->second.id == id)) return std::nullopt;
        hits_.fetch_add(1, std::memory_order_relaxed);
        return it->second.digest;
    }

    void store(const std::string& path, const FileIdentity& id, const std::string& digest) EXCLUDES(mu_) {
        MutexLock lock(mu_);
        // Stale entries of replaced files only accumulate; starting over is
        // cheaper than tracking use.
        if (entries_.size() >= kMaxCachedDigests) entries_.clear();
        entries_[path] = Entry{id, digest};
    }

    void countHashed() { hashed_.fetch_add(1, std::memory_order_relaxed); }

    DigestCacheCounters counters() const {
        return {hits_.load(std::memory_order_relaxed), hashed_.load(std::memory_order_relaxed)};
    }

private:
    struct Entry {
        FileIdentity id;
        std::string digest;
    };
    Mutex mu_;
    std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mu_);
    std::atomic<std::uint64_t> hits_{0};
    std::atomic<std::uint64_t> hashed_{0};
};

DigestCache& digestCache() {
    static DigestCache* cache = new DigestCache;  // never destroyed: used until exit
    return *cache;
}

// SHA-256 (hex) of the regular file `name` in `dirfd`, whose lstat is `st`;
// `path` names it in the cache. A cache hit opens nothing.
std::optional<std::string> fileDigest(int dirfd, const char* name, const struct stat& st, const std::string& path,
                                      std::string* error) {
    const FileIdentity id = FileIdentity::of(st);
    DigestCache& cache = digestCache();
    if (auto cached = cache.lookup(path, id)) return cached;
    Fd fd(::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) return fail(error, errnoText(path));
    struct stat before {};
    if (::fstat(fd.get(), &before) != 0) return fail(error, errnoText(path));
    if (!S_ISREG(before.st_mode)) return fail(error, "special file: " + path);
    if (!(FileIdentity::of(before) == id)) return fail(error, "file changed while being read: " + path);

    const std::int64_t started = nowNs();
    initCrypto();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        return fail(error, "digest unavailable");
    }
    std::vector<unsigned char> buffer(256 * 1024);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(error, errnoText(path));
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLength = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &mdLength);
    cache.countHashed();

    struct stat after {};
    if (::fstat(fd.get(), &after) != 0 || !(FileIdentity::of(after) == id)) {
        return fail(error, "file changed while being read: " + path);
    }
    std::string digest = hex(md, mdLength);
    if (id.changedNs < started - kDigestSettleNanoseconds) cache.store(path, id, digest);
    return digest;
}

// ---- Bundle contents ----

struct FileEntry {
    bool symlink = false;
    std::string value;  // hex SHA-256, or the link's target

    bool operator==(const FileEntry&) const = default;
};
using FileMap = std::map<std::string, FileEntry>;

struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
};

struct Walker {
    std::string root;  // bundle path, for cache keys and messages
    FileMap files;
    std::string error;
    const PinnedFile* pinned = nullptr;
    bool pinnedSeen = false;

    bool walk(int dirfd, const std::string& relative, int depth) {
        if (depth > kMaxBundleDepth) {
            error = "bundle nested too deeply: " + relative;
            return false;
        }
        const int listing = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
        if (listing < 0) {
            error = errnoText(root + "/" + relative);
            return false;
        }
        std::unique_ptr<DIR, CloseDir> dir(::fdopendir(listing));
        if (!dir) {
            ::close(listing);
            error = errnoText(root + "/" + relative);
            return false;
        }
        for (;;) {
            errno = 0;
            const dirent* e = ::readdir(dir.get());
            if (e == nullptr) {
                if (errno != 0) {
                    error = errnoText(root + "/" + relative);
                    return false;
                }
                return true;
            }
            const char* name = e->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            const std::string path = relative.empty() ? std::string(name) : relative + "/" + name;
            if (path == kSignatureFile) continue;
            if (!isUtf8(path)) {
                error = "file name is not UTF-8: " + path;
                return false;
            }
            if (files.size() >= kMaxBundleEntries) {
                error = "too many files in bundle";
                return false;
            }
            struct stat st {};
            if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                error = errnoText(path);
                return false;
            }
            if (S_ISDIR(st.st_mode)) {
                Fd sub(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!sub.valid()) {
                    error = errnoText(path);
                    return false;
                }
                if (!walk(sub.get(), path, depth + 1)) return false;
            } else if (S_ISLNK(st.st_mode)) {
                std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
                const ssize_t n = ::readlinkat(dirfd, name, target.data(), target.size());
                if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {
                    error = n < 0 ? errnoText(path) : "symbolic link changed while being read: " + path;
                    return false;
                }
                target.resize(static_cast<std::size_t>(n));
                if (!isUtf8(target)) {
                    error = "symbolic link target is not UTF-8: " + path;
                    return false;
                }
                files[path] = FileEntry{true, std::move(target)};
            } else if (S_ISREG(st.st_mode)) {
                auto digest = fileDigest(dirfd, name, st, root + "/" + path, &error);
                if (!digest) return false;
                // fileDigest hashed this very inode (it checks the opened file's identity).
                if (pinned && st.st_dev == pinned->device && st.st_ino == pinned->inode) pinnedSeen = true;
                files[path] = FileEntry{false, std::move(*digest)};
            } else {
                error = "special file: " + path;
                return false;
            }
        }
    }
};

std::optional<FileMap> bundleFiles(int bundleFd, const std::string& bundlePath, std::string* error,
                                   const PinnedFile* pinned = nullptr, bool* pinnedSeen = nullptr) {
    Walker walker;
    walker.root = bundlePath;
    walker.pinned = pinned;
    if (!walker.walk(bundleFd, "", 0)) return fail(error, walker.error);
    if (pinnedSeen) *pinnedSeen = walker.pinnedSeen;
    return std::move(walker.files);
}

// First difference between what was signed and what is there, or "".
std::string compareFiles(const FileMap& signedFiles, const FileMap& actual) {
    auto s = signedFiles.begin();
    auto a = actual.begin();
    while (s != signedFiles.end() || a != actual.end()) {
        if (a == actual.end() || (s != signedFiles.end() && s->first < a->first)) return "file missing: " + s->first;
        if (s == signedFiles.end() || a->first < s->first) return "file added: " + a->first;
        if (!(s->second == a->second)) return "file modified: " + s->first;
        ++s;
        ++a;
    }
    return "";
}

// ---- JSON forms ----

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

// REQUIRES: called inside a try block (json accessors throw on wrong types).
std::optional<Certificate> certificateFromJson(const json& j, std::string* error) {
    if (!hasOnlyKeys(j, {"subject", "fields", "teamIdentifier", "authority", "publicKey", "signature"}) ||
        !j["subject"].is_object() || !j["fields"].is_array() || !j["teamIdentifier"].is_string() ||
        !j["authority"].is_boolean() || !j["signature"].is_string()) {
        return fail(error, "malformed certificate");
    }
    Certificate c;
    for (const auto& [key, value] : j["subject"].items()) {
        if (!isLetters(key) || !value.is_string()) return fail(error, "malformed certificate subject");
        c.subject[key] = value.get<std::string>();
    }
    for (const json& f : j["fields"]) {
        if (!f.is_string() || !isOid(f.get<std::string>())) {
            return fail(error, "malformed certificate field");
        }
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

struct Payload {
    std::string identifier;
    std::string teamIdentifier;
    bool notarized = false;
    FileMap files;
    std::vector<Certificate> certificates;
};

json payloadJson(const Payload& p) {
    json files = json::object();
    for (const auto& [path, entry] : p.files) files[path] = {{entry.symlink ? "symlink" : "sha256", entry.value}};
    json certificates = json::array();
    for (const Certificate& c : p.certificates) certificates.push_back(certificateJson(c));
    return {{"identifier", p.identifier},
            {"teamIdentifier", p.teamIdentifier},
            {"notarized", p.notarized},
            {"files", std::move(files)},
            {"certificates", std::move(certificates)}};
}

// Parsed and well formed, but still unverified: nothing in it may be relied on until checkBundle
// has checked the chain and the payload signature.
struct SignatureFile {
    Payload payload;
    std::vector<std::uint8_t> signature;
};

bool isDigestHex(const std::string& s) { return s.size() == 64 && unhex(s).has_value(); }

std::optional<SignatureFile> parseSignatureFile(const std::string& text, std::string* error) {
    try {
        const json root = json::parse(text, nullptr, false);
        if (root.is_discarded() || !hasOnlyKeys(root, {"format", "payload", "signature"}) ||
            !root["format"].is_number_integer() || !root["signature"].is_string()) {
            return fail(error, "malformed signature");
        }
        if (root["format"].get<int>() != kSignatureFormat) return fail(error, "unsupported signature format");
        const json& p = root["payload"];
        if (!hasOnlyKeys(p, {"identifier", "teamIdentifier", "notarized", "files", "certificates"}) ||
            !p["identifier"].is_string() || !p["teamIdentifier"].is_string() || !p["notarized"].is_boolean() ||
            !p["files"].is_object() || !p["certificates"].is_array()) {
            return fail(error, "malformed signature payload");
        }
        SignatureFile file;
        file.payload.identifier = p["identifier"].get<std::string>();
        file.payload.teamIdentifier = p["teamIdentifier"].get<std::string>();
        file.payload.notarized = p["notarized"].get<bool>();
        for (const auto& [path, entry] : p["files"].items()) {
            FileEntry e;
            if (entry.is_object() && entry.size() == 1 && entry.contains("sha256") && entry["sha256"].is_string() &&
                isDigestHex(entry["sha256"].get<std::string>())) {
                e.value = entry["sha256"].get<std::string>();
            } else if (entry.is_object() && entry.size() == 1 && entry.contains("symlink") &&
                       entry["symlink"].is_string()) {
                e.symlink = true;
                e.value = entry["symlink"].get<std::string>();
            } else {
                return fail(error, "malformed file entry: " + path);
            }
            file.payload.files[path] = std::move(e);
        }
        const json& chain = p["certificates"];
        if (chain.size() < 2 || chain.size() > kMaxChainLength) return fail(error, "bad certificate chain length");
        for (const json& c : chain) {
            auto certificate = certificateFromJson(c, error);
            if (!certificate) return std::nullopt;
            file.payload.certificates.push_back(std::move(*certificate));
        }
        auto signature = unhex(root["signature"].get<std::string>());
        if (!signature) return fail(error, "malformed signature");
        file.signature = std::move(*signature);
        return file;
    } catch (const json::exception& e) {
        return fail(error, std::string("malformed signature: ") + e.what());
    }
}

// Checks every signature of the chain: each certificate by the next one's
// key, the root by its own.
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

Fd openDirectory(int dirfd, const char* name, bool noFollow) {
    return Fd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0)));
}

}  // namespace

// ---- SigningKey ----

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

bool verifySignature(const PublicKey& key, std::string_view message, const std::vector<std::uint8_t>& signature) {
    if (signature.size() != 64) return false;
    initCrypto();
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    return pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// ---- Certificates and identities ----

std::string Certificate::canonicalBytes() const { return canonical(certificateBody(*this)); }

std::optional<Identity> makeRootIdentity(const std::string& name, std::string* error) {
    if (name.empty() || !isUtf8(name)) return fail(error, "bad root name");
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
        if (!isLetters(key) || !isUtf8(value)) return fail(error, "bad subject entry: " + key);
    }
    for (const std::string& oid : request.fields) {
        if (!isOid(oid)) return fail(error, "bad field identifier: " + oid);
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
        const json chain = json::parse(*text, nullptr, false);
        if (!chain.is_array() || chain.empty()) return fail(error, chainPath + ": malformed");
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

// ---- Trust store ----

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

std::optional<TrustStore> TrustStore::fromFile(const std::string& path, std::string* error) {
    auto text = readRegularFile(AT_FDCWD, path.c_str(), 0, kMaxSmallFileSize, error);
    if (!text) return std::nullopt;
    try {
        const json root = json::parse(*text, nullptr, false);
        if (root.is_discarded() || !hasOnlyKeys(root, {"anchors"}) || !root["anchors"].is_array()) {
            return fail(error, path + ": malformed trust store");
        }
        TrustStore store;
        for (const json& a : root["anchors"]) {
            auto key = hasOnlyKeys(a, {"name", "publicKey"}) && a["name"].is_string() ? publicKeyFromHex(a["publicKey"])
                                                                                      : std::nullopt;
            if (!key) return fail(error, path + ": malformed anchor");
            store.anchors.push_back({a["name"].get<std::string>(), *key});
        }
        return store;
    } catch (const json::exception& e) {
        return fail(error, path + ": " + e.what());
    }
}

TrustStore TrustStore::fromSetting() {
    const char* path = std::getenv("COMPANION_TRUST_STORE");
    if (path == nullptr || *path == '\0') return {};
    return fromFile(path).value_or(TrustStore{});
}

// ---- Static code ----

std::optional<StaticCode> StaticCode::createWithPath(const std::string& bundlePath, std::string* error) {
    struct stat st {};
    if (bundlePath.empty() || ::stat(bundlePath.c_str(), &st) != 0) {
        return fail(error, errnoText(bundlePath));
    }
    if (!S_ISDIR(st.st_mode)) return fail(error, bundlePath + ": not a bundle");
    return StaticCode(bundlePath);
}

static Validity checkValidityPinned(const StaticCode& code, const Requirement* requirement, const TrustStore& trust,
                                    const PinnedFile* pinned);

Validity checkValidity(const StaticCode& code, const Requirement* requirement, const TrustStore& trust) {
    return checkValidityPinned(code, requirement, trust, nullptr);
}

Validity checkValidity(const StaticCode& code, const Requirement* requirement, const TrustStore& trust,
                       const PinnedFile& mustContain) {
    return checkValidityPinned(code, requirement, trust, &mustContain);
}

static Validity checkValidityPinned(const StaticCode& code, const Requirement* requirement, const TrustStore& trust,
                                    const PinnedFile* pinned) {
    Validity result;
    auto refuse = [&result](std::string message) {
        result.ok = false;
        result.error = std::move(message);
        return result;
    };
    Fd bundle = openDirectory(AT_FDCWD, code.path().c_str(), false);
    if (!bundle.valid()) return refuse(errnoText(code.path()));
    Fd contents = openDirectory(bundle.get(), "Contents", true);
    Fd signatureDir = contents.valid() ? openDirectory(contents.get(), "_CodeSignature", true) : Fd();
    std::string error;
    auto text = signatureDir.valid()
                    ? readRegularFile(signatureDir.get(), "CodeSignature", O_NOFOLLOW, kMaxSignatureFileSize, &error)
                    : std::nullopt;
    if (!text) return refuse("code object is not signed");
    auto file = parseSignatureFile(*text, &error);
    if (!file) return refuse(error);
    const Payload& payload = file->payload;
    const Certificate& leaf = payload.certificates.front();
    if (!verifyChain(payload.certificates, &error)) return refuse(error);
    if (!verifySignature(leaf.publicKey, canonical(payloadJson(payload)), file->signature)) {
        return refuse("signature does not verify");
    }
    if (payload.teamIdentifier != leaf.teamIdentifier) return refuse("team identifier differs from the certificate's");

    CodeFacts facts;
    facts.identifier = payload.identifier;
    facts.teamIdentifier = payload.teamIdentifier;
    facts.anchoredToTrustedRoot = trust.isAnchor(payload.certificates.back().publicKey);
    facts.notarized = payload.notarized;
    facts.leafSubject = leaf.subject;
    facts.leafFields = leaf.fields;
    result.facts = facts;
    // A peer that fails the requirement is refused whatever its files hold,
    // so it costs no hashing.
    if (requirement != nullptr && !evaluate(*requirement, facts))
        return refuse("code does not satisfy the requirement");

    bool pinnedSeen = false;
    auto actual = bundleFiles(bundle.get(), code.path(), &error, pinned, &pinnedSeen);
    if (!actual) return refuse(error);
    std::string difference = compareFiles(payload.files, *actual);
    if (!difference.empty()) return refuse(difference);
    if (pinned && !pinnedSeen) return refuse("the running executable is not a file of the bundle");
    result.ok = true;
    return result;
}

bool signBundle(const std::string& bundlePath, const Identity& identity, const std::string& identifier, bool notarized,
                std::string* error) {
    if (!isSigningIdentifier(identifier)) return failed(error, "bad signing identifier");
    if (identity.chain.empty() || identity.chain.front().publicKey != identity.key.publicKey()) {
        return failed(error, "identity certificate is not for its key");
    }
    if (identity.chain.size() < 2) return failed(error, "a root cannot sign code");
    Fd bundle = openDirectory(AT_FDCWD, bundlePath.c_str(), false);
    if (!bundle.valid()) return failed(error, errnoText(bundlePath));
    Payload payload;
    payload.identifier = identifier;
    payload.teamIdentifier = identity.chain.front().teamIdentifier;
    payload.notarized = notarized;
    payload.certificates = identity.chain;
    auto files = bundleFiles(bundle.get(), bundlePath, error);
    if (!files) return false;
    payload.files = std::move(*files);

    const json body = payloadJson(payload);
    const std::vector<std::uint8_t> signature = identity.key.sign(canonical(body));
    if (signature.empty()) return failed(error, "signing failed");
    const json document = {
        {"format", kSignatureFormat}, {"payload", body}, {"signature", hex(signature.data(), signature.size())}};

    for (const char* dir : {"/Contents", "/Contents/_CodeSignature"}) {
        const std::string path = bundlePath + dir;
        if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return failed(error, errnoText(path));
    }
    return writeFileAtomically(bundlePath + "/" + kSignatureFile,
                               document.dump(1, ' ', false, json::error_handler_t::replace) + "\n", 0644, error);
}

std::optional<std::string> bundleContainingExecutable(const std::string& executablePath) {
    // Peel NAME, "MacOS", "Contents" off the end; what remains must end in ".app".
    std::string_view rest = executablePath;
    std::string_view parts[3];
    for (std::string_view& part : parts) {
        const std::size_t slash = rest.rfind('/');
        if (slash == std::string_view::npos) return std::nullopt;
        part = rest.substr(slash + 1);
        rest = rest.substr(0, slash);
    }
    const std::string_view name = parts[0];
    if (name.empty() || name == "." || name == ".." || parts[1] != "MacOS" || parts[2] != "Contents") {
        return std::nullopt;
    }
    const std::size_t slash = rest.rfind('/');
    const std::string_view bundleName = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (bundleName.size() <= 4 || bundleName.substr(bundleName.size() - 4) != ".app") return std::nullopt;

    struct stat st {};
    if (::lstat(executablePath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const std::string bundle(rest);
    Fd bundleFd = openDirectory(AT_FDCWD, bundle.c_str(), false);
    Fd contents = bundleFd.valid() ? openDirectory(bundleFd.get(), "Contents", true) : Fd();
    if (!contents.valid()) return std::nullopt;
    auto info = readRegularFile(contents.get(), "Info.plist", O_NOFOLLOW, kMaxSmallFileSize, nullptr);
    if (!info) return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(info->data(), static_cast<std::uint32_t>(info->size()), &root);
    bool matches = false;
    if (root != nullptr && plist_get_node_type(root) == PLIST_DICT) {
        plist_t item = plist_dict_get_item(root, "CFBundleExecutable");
        if (item != nullptr && plist_get_node_type(item) == PLIST_STRING) {
            char* value = nullptr;
            plist_get_string_val(item, &value);
            matches = value != nullptr && name == value;
            std::free(value);
        }
    }
    if (root != nullptr) plist_free(root);
    if (!matches) return std::nullopt;
    return bundle;
}

DigestCacheCounters digestCacheCounters() { return digestCache().counters(); }

}  // namespace companion::codesign
