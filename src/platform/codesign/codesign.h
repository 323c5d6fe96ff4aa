// Code signing on this platform: requirement texts, detached bundle
// signatures, certificates and the trust store that anchors them.
//
// Requirement language (the subset the program uses). Grammar, `and` binding
// tighter than `or`:
//   expr    := and-expr ("or" and-expr)*
//   and-expr:= unary ("and" unary)*
//   unary   := ("!" | "not") unary | "(" expr ")" | term
//   term    := "identifier" ["="] string
//            | "anchor" "apple" "generic"          chain ends in a trust-store anchor
//            | ("certificate" | "cert") "leaf" "[" "field." OID "]" "exists"
//            | ("certificate" | "cert") "leaf" "[" "subject." KEY "]" ("=" string | "exists")
//            | "notarized"
//   string  := "..." with backslash escapes | a bare word such as es.quillorbit.tavio
// Nesting of parentheses and negations is bounded (kMaxRequirementDepth).
//
// Signature file: X.app/Contents/_CodeSignature/CodeSignature, UTF-8 JSON of
// at most kMaxSignatureFileSize bytes, nested at most 5 deep:
//   { "format": 3,
//     "payload": { "identifier": ID, "teamIdentifier": TEAM, "notarized": bool,
//                  "files": { "Contents/Info.plist": {"size": N, "sha256": HEX, "mode": "0644"},
//                             "Contents/MacOS/x": {"size": N, "sha256": HEX, "mode": "0755"},
//                             "Contents/Helpers/x": {"symlink": TARGET}, ... },
//                  "certificates": [ leaf, intermediate..., root ] },
//     "signature": HEX }       Ed25519 by the leaf key over canonical(payload)
// "sha256" is the SHA-256 of each 1 MiB chunk of the file in order, hex,
// concatenated (nothing for an empty file), so that large files are checked
// on several threads. Formats 1 and 2 (which sealed no modes) are refused
// with a reason that says to sign again.
// Modes: a file's mode is sealed as "0755" when its owner may execute it and
// "0644" otherwise, and that bit must match; a file that is setuid, setgid,
// sticky, or writable by group or others is refused when signing and when
// verifying (read bits and the owner's write bit are not sealed). Folders are
// not sealed: an installer makes them 0755.
// Links: a symbolic link's target must be relative and, resolved through the
// bundle's other links, stay inside the bundle; otherwise signing and
// verifying refuse it, even when the target is exactly as signed.
// A certificate: { "subject": {"CN": .., "OU": .., "O": ..}, "fields": [OID...],
//   "teamIdentifier": TEAM (leaf only, else ""), "authority": bool,
//   "publicKey": HEX (raw Ed25519), "signature": HEX } where the signature is
//   by the next certificate's key (the root signs itself) over canonical(the
//   certificate without "signature").
// canonical(v) is the compact JSON of v with keys in byte order (what
// nlohmann::json::dump() writes). "files" lists every entry under X.app except
// the signature file itself, paths relative with "/"; directories are implied.
//
// Verification (checkValidity) is strict: every signature must hold, the
// payload's team must be the leaf's, no file may differ (content, sealed mode,
// link target), be missing or be added, and special files, unsafe modes and
// links that leave the bundle are refused. A chain whose root is not an anchor
// of the trust store still verifies, with anchoredToTrustedRoot false, so
// that only "anchor apple generic" fails, as on the original platform:
// callers that need trust must pass a requirement. A bundle is refused for
// the first of these that fails, in this order: the signature file
// (bounded); its signatures and the requirement; the signed links; the file
// list, kinds, sizes and modes from lstat alone; the digests within a byte
// and a time budget; then, when a running image is pinned, Info.plist
// (bounded) must name it as the main executable. Nothing is hashed for a
// signature file that does not parse, nor for a list that does not match
// but a pinned image's digests begun before the walk; the digests are
// computed on other threads while the signatures are verified (those take
// about a third of a megabyte's digest), and a refusal stops them.
//
// Trust-store file (TrustStore::fromFile), JSON:
//   { "anchors": [ { "name": NAME, "publicKey": HEX }, ... ] }
//
// Identity folder (saveIdentity/loadIdentity): "key.pem" (PKCS#8 Ed25519
// private key, mode 0600) and "chain.json" (the identity's certificate first,
// up to its root).
//
// Two libraries: verification (this header but the keys, identities and
// signBundle: no general cryptography library, Ed25519 through libsodium,
// SHA-256 through nettle), linked by the agent; and signing (SigningKey,
// makeRootIdentity, issueIdentity, saveIdentity, loadIdentity, signBundle;
// OpenSSL), linked by the signing tool and the tests only.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace companion::codesign {

// ---- Requirements ----

inline constexpr int kMaxRequirementDepth = 32;
inline constexpr std::size_t kMaxRequirementLength = 64 * 1024;

// Parsed requirement; immutable, so one instance may be shared by threads.
struct Requirement;

// Parses `text`. On a syntax error: nullopt, and *error (when given) says what
// and at which offset.
std::optional<std::shared_ptr<const Requirement>> requirementCreateWithString(std::string_view text,
                                                                              std::string* error = nullptr);
// The text the requirement was made from.
const std::string& requirementText(const Requirement& requirement);

// What a verified signature proves about the signed code.
struct CodeFacts {
    std::string identifier;
    std::string teamIdentifier;
    bool anchoredToTrustedRoot = false;
    bool notarized = false;
    std::map<std::string, std::string> leafSubject;  // {"OU","QB7T2VX9LM"}, {"CN",...}
    std::set<std::string> leafFields;                // extension OIDs of the leaf
};

bool evaluate(const Requirement& requirement, const CodeFacts& facts);

// ---- Bounds ----

inline constexpr int kSignatureFormat = 3;
inline constexpr std::size_t kMaxSignatureFileSize = 256u * 1024;
// Info.plist read during a check that pins a running image.
inline constexpr std::size_t kMaxAdmissionPropertyListBytes = 256u * 1024;
inline constexpr std::size_t kMaxTrustStoreSize = 64u * 1024;
inline constexpr std::size_t kMaxTrustAnchors = 64;
// Per check: bytes hashed (files whose digest is not cached), time, threads.
inline constexpr std::uint64_t kMaxHashedBytesPerCheck = std::uint64_t{1} << 30;
inline constexpr std::chrono::milliseconds kCheckTimeBudget{5000};
// One thread hashes about 1.2 GB/s with the SHA instructions; eight come to
// about three quarters of the speed of copying the file from the page cache.
inline constexpr unsigned kMaxHashThreads = 8;

// ---- Keys, certificates, identities ----
// SigningKey, the identities and signBundle are the signing library's; the
// rest is verification's.

using PublicKey = std::array<std::uint8_t, 32>;  // raw Ed25519

// An Ed25519 private key. Move-only; a moved-from key may only be destroyed.
class SigningKey {
public:
    static std::optional<SigningKey> generate();
    static std::optional<SigningKey> fromPemFile(const std::string& path, std::string* error = nullptr);
    // Creates `path` with mode 0600; refuses to replace an existing file.
    bool writePemFile(const std::string& path, std::string* error = nullptr) const;

    PublicKey publicKey() const;
    std::vector<std::uint8_t> sign(std::string_view message) const;

    SigningKey(SigningKey&&) noexcept;
    SigningKey& operator=(SigningKey&&) noexcept;
    ~SigningKey();

    struct Impl;

private:
    explicit SigningKey(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

bool verifySignature(const PublicKey& key, std::string_view message, const std::vector<std::uint8_t>& signature);

struct Certificate {
    std::map<std::string, std::string> subject;
    std::set<std::string> fields;
    std::string teamIdentifier;  // leaf certificates only
    bool authority = false;      // may issue certificates
    PublicKey publicKey{};
    std::vector<std::uint8_t> signature;  // by the issuer over canonicalBytes()

    // The bytes the issuer signs: everything but the signature.
    std::string canonicalBytes() const;
};

struct Identity {
    SigningKey key;
    std::vector<Certificate> chain;  // front: this identity's certificate; back: its root
};

// A self-signed authority with subject CN=`name`.
std::optional<Identity> makeRootIdentity(const std::string& name, std::string* error = nullptr);

struct IdentityRequest {
    std::map<std::string, std::string> subject;  // keys: letters only
    std::set<std::string> fields;                // dotted-decimal OIDs
    std::string teamIdentifier;
    bool authority = false;  // true for an intermediate
};
// A new key and a certificate for it issued by `issuer` (an authority).
std::optional<Identity> issueIdentity(const Identity& issuer, const IdentityRequest& request,
                                      std::string* error = nullptr);

bool saveIdentity(const Identity& identity, const std::string& directory, std::string* error = nullptr);
std::optional<Identity> loadIdentity(const std::string& directory, std::string* error = nullptr);

// ---- Trust store ----

struct TrustStore {
    struct Anchor {
        std::string name;
        PublicKey publicKey{};
    };
    std::vector<Anchor> anchors;

    bool isAnchor(const PublicKey& key) const;
    std::string serialize() const;

    // At most kMaxTrustStoreSize bytes and kMaxTrustAnchors anchors.
    static std::optional<TrustStore> parse(std::string_view text, std::string* error = nullptr);
    // Opens `path` without following a symbolic link and refuses a file that
    // is not regular, not owned by this user, or writable by group or others:
    // it decides who is admitted.
    static std::optional<TrustStore> fromFile(const std::string& path, std::string* error = nullptr);
    // The store named by the environment variable COMPANION_TRUST_STORE (a file
    // path). Unset, unreadable, refused or malformed: an empty store, so
    // nothing is anchored; *error (when given) says why a named file was not
    // used and stays untouched when the variable is unset.
    static TrustStore fromSetting(std::string* error);
    static TrustStore fromSetting();
};

// ---- Static code ----

inline constexpr const char* kSignatureFile = "Contents/_CodeSignature/CodeSignature";

class StaticCode {
public:
    // nullopt unless `bundlePath` names a directory.
    static std::optional<StaticCode> createWithPath(const std::string& bundlePath, std::string* error = nullptr);
    const std::string& path() const { return path_; }

private:
    explicit StaticCode(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

struct Validity {
    bool ok = false;
    std::string error;  // when !ok
    // What the signature claims, once its own signatures verified. When the
    // requirement fails, the files are not checked: the answer is no anyway.
    std::optional<CodeFacts> facts;
};

// Verifies the detached signature of the bundle against `trust` and, when
// `requirement` is given, that its facts satisfy it. Without a requirement,
// ok says only that the signature is intact, not that it is trusted.
Validity checkValidity(const StaticCode& code, const Requirement* requirement, const TrustStore& trust);

// A file the verified bundle must contain, named by its identity: the image
// of a running process, so that the content hashed is the content running.
struct PinnedFile {
    PinnedFile() = default;
    PinnedFile(dev_t d, ino_t i) : device(d), inode(i) {}

    dev_t device = 0;
    ino_t inode = 0;
    // When the caller knows them (its path under the bundle and what its
    // stat said: size, modification and change times in nanoseconds), the
    // file's digests are started as soon as the signature file parses,
    // before the bundle is walked against its list; they count only if the
    // walk finds that very file at that path. Empty path: started with the
    // others.
    std::string path;
    std::int64_t size = -1;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;
};
// As above, and fails unless one of the bundle's verified files is
// `mustContain` and Info.plist names it as the main executable
// (Contents/MacOS/<CFBundleExecutable>).
Validity checkValidity(const StaticCode& code, const Requirement* requirement, const TrustStore& trust,
                       const PinnedFile& mustContain);

struct CheckOptions {
    const PinnedFile* mustContain = nullptr;  // as above, when given
    // Files to hash beyond this many bytes (cached digests aside) refuse the
    // bundle before any is read; so does a check that runs past the budget.
    std::uint64_t maxHashedBytes = kMaxHashedBytesPerCheck;
    std::chrono::milliseconds timeBudget = kCheckTimeBudget;
    unsigned maxThreads = kMaxHashThreads;  // for large amounts to hash; never more than the processors
};
Validity checkValidity(const StaticCode& code, const Requirement* requirement, const TrustStore& trust,
                       const CheckOptions& options);

// checkValidity in two steps, so that a caller with checks of its own can
// make them while the bundle is hashed: begin() reads the signature file,
// compares the bundle's files with its list and starts hashing them on other
// threads; finish() verifies the signatures and the requirement meanwhile,
// then waits for the digests. The answer, and which refusal is given when
// several apply, are checkValidity's. Destroyed unfinished, it stops the
// hashing and waits for its threads.
// REQUIRES: `requirement` and `trust` outlive the check.
class PendingValidity {
public:
    static PendingValidity begin(const StaticCode& code, const Requirement* requirement, const TrustStore& trust,
                                 const CheckOptions& options);
    // Once only.
    Validity finish();

    PendingValidity(PendingValidity&&) noexcept;
    PendingValidity& operator=(PendingValidity&&) noexcept;
    ~PendingValidity();

    struct State;

private:
    explicit PendingValidity(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Writes the detached signature of `bundlePath` made by `identity`.
// REQUIRES: identity.chain is non-empty and its front certificate is for identity.key.
bool signBundle(const std::string& bundlePath, const Identity& identity, const std::string& identifier, bool notarized,
                std::string* error = nullptr);

// The bundle X.app when `executablePath` passes platform::bundlePathForExecutable
// ("/.../X.app/Contents/MacOS/NAME", plain components) and names a regular
// file. Nothing of the bundle is read: that Info.plist names NAME is checked
// by checkValidity with the pinned image, after the signature.
std::optional<std::string> bundleContainingExecutable(const std::string& executablePath);

// ---- Digest cache ----

// File digests are cached in memory only (a trust decision kept in a file the
// user can write would be the user's), process-wide, keyed by path and
// (device, inode, size, modification and change times), so that re-verifying
// an unchanged bundle reads no file. A file changed less than kDigestSettleNanoseconds
// before it was hashed is not cached: at the file system's clock granularity,
// a change still to come could leave all of those the same.
inline constexpr std::int64_t kDigestSettleNanoseconds = 1'000'000'000;

// Process-wide counts, for tests and benchmarks.
struct DigestCacheCounters {
    std::uint64_t hits = 0;
    std::uint64_t filesHashed = 0;
};
DigestCacheCounters digestCacheCounters();

}  // namespace companion::codesign
