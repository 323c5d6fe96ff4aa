// What the parts of code signing share and nothing else uses: the JSON forms,
// the bounded reading of small files, the bundle walk and the digests.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codesign/codesign.h"
#include "platform/os/unique_fd.h"

namespace companion::codesign::detail {

using json = nlohmann::json;
using Fd = platform::UniqueFd;

constexpr std::size_t kMaxChainLength = 8;
constexpr std::size_t kMaxSmallFileSize = 1u << 20;  // keys and chains of the signing tool
constexpr int kMaxBundleDepth = 64;

// Set *error (when given) and give the failure value.
inline std::nullopt_t fail(std::string* error, std::string message) {
    if (error != nullptr) *error = std::move(message);
    return std::nullopt;
}
inline bool failed(std::string* error, std::string message) {
    if (error != nullptr) *error = std::move(message);
    return false;
}

std::string hex(const std::uint8_t* data, std::size_t size);
// Writes 2 * size characters at `out`; allocates nothing.
void hexInto(char* out, const std::uint8_t* data, std::size_t size);
std::optional<std::vector<std::uint8_t>> unhex(std::string_view text);
bool isHex(std::string_view text);

// Compact JSON, keys in order.
std::string canonical(const json& j);

// The deepest nesting of arrays and objects in `text` exceeds `maxDepth`.
// A linear scan with no allocation, made before the parser sees the text,
// whose own stack grows with the nesting.
bool jsonNestedDeeperThan(std::string_view text, int maxDepth);
// Parses `text` when it is at most `maxBytes` and nested at most `maxDepth`;
// a discarded value otherwise, *error saying why.
json parseBoundedJson(std::string_view text, std::size_t maxBytes, int maxDepth, std::string* error);

bool isCertificateOid(std::string_view s);  // dotted decimal
bool isSubjectKey(std::string_view s);      // letters only
bool hasOnlyKeys(const json& j, std::initializer_list<const char*> keys);
std::optional<PublicKey> publicKeyFromHex(const json& j);
json certificateBody(const Certificate& c);
json certificateJson(const Certificate& c);
// REQUIRES: called inside a try block (json accessors throw on wrong types).
std::optional<Certificate> certificateFromJson(const json& j, std::string* error);
// Each certificate signed by the next one's key, the root by its own.
bool verifyChain(const std::vector<Certificate>& chain, std::string* error);

// Reads a whole regular file opened relative to `dirfd`, refusing it from its
// size before reading when it is larger than `limit`.
std::optional<std::string> readRegularFile(int dirfd, const char* name, int extraFlags, std::size_t limit,
                                           std::string* error);
// As above, for a file already open; `name` names it in messages.
std::optional<std::string> readOpenFile(int fd, const char* name, std::size_t limit, std::string* error);
bool writeAll(int fd, std::string_view data);
// Writes `path` through a temporary file in the same folder and a rename.
bool writeFileAtomically(const std::string& path, std::string_view data, mode_t mode, std::string* error);
Fd openDirectory(int dirfd, const char* name, bool noFollow);

// ---- Signed file lists ----

// A file as signed: a regular file's size, the SHA-256 of each of its
// kChunkBytes chunks (hex, concatenated; none for an empty file) and whether
// its owner may execute it, or a symbolic link's target.
constexpr std::uint64_t kChunkBytes = 1u << 20;
struct FileEntry {
    bool symlink = false;
    std::uint64_t size = 0;
    std::string value;
    bool executable = false;  // regular files: sealed as mode 0755, else 0644

    bool operator==(const FileEntry&) const = default;
};
using FileMap = std::map<std::string, FileEntry>;

inline std::uint64_t chunkCount(std::uint64_t size) { return (size + kChunkBytes - 1) / kChunkBytes; }

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;

    bool operator==(const FileIdentity&) const = default;
    static FileIdentity of(const struct stat& st);
};

// What the lstat walk found: every entry under the bundle but the signature
// file, directories implied.
struct WalkedFile {
    bool symlink = false;
    std::string target;       // of a link
    FileIdentity id;          // of a regular file
    bool executable = false;  // of a regular file: its owner may execute it
};
using WalkMap = std::map<std::string, WalkedFile>;

struct WalkLimits {
    std::size_t maxEntries = 100'000;  // directories included
    int maxDepth = kMaxBundleDepth;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// Setuid, setgid, sticky, writable by group or others: never signed.
constexpr mode_t kUnsafeModeBits = S_ISUID | S_ISGID | S_ISVTX | S_IWGRP | S_IWOTH;

// Walks the bundle with lstat only (no file is opened). Stops at the first
// regular file of an unsafe mode and, with `expected`, at the first entry
// that cannot match it (added, special, another kind, size, owner-execute bit
// or link target): the error is the reason.
std::optional<WalkMap> walkBundle(int bundleFd, const WalkLimits& limits, const FileMap* expected, std::string* error);

// Every symbolic link of `files` has a relative target that, resolved
// through the other links of `files` (folders are plain folders), stays
// inside the bundle; otherwise the error names the first link that does not.
bool linksStayInside(const FileMap& files, std::string* error);

// Opens `relative` (components separated by "/") under `bundleFd` without
// following any symbolic link, and only when it is still the file `id`.
Fd openBeneath(int bundleFd, const std::string& relative, const FileIdentity& id, std::string* error);

struct Payload {
    std::string identifier;
    std::string teamIdentifier;
    bool notarized = false;
    FileMap files;
    std::vector<Certificate> certificates;
};
json payloadJson(const Payload& p);

// ---- Digests ----

struct HashJob {
    std::string path;             // relative to the bundle
    FileIdentity id;              // as walked
    const std::string* expected;  // signed chunk digests, or null when signing
    std::string digests;          // out: the chunk digests
};

struct HashBudget {
    std::uint64_t maxBytes = UINT64_MAX;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    unsigned maxThreads = 1;
};

// Digests being computed (see startHashing). finish() waits for them; an
// object destroyed unfinished stops its threads at their next read and waits
// for them, so that nothing outlives the jobs and the bundle's descriptor.
class PendingHashes {
public:
    struct Run;
    explicit PendingHashes(std::unique_ptr<Run> run);
    PendingHashes(PendingHashes&&) noexcept;
    PendingHashes& operator=(PendingHashes&&) noexcept;
    ~PendingHashes();

    // True when every job has its digests (and, with expected digests, each
    // matches); otherwise *error says why, as hashFiles does. Once only.
    bool finish(std::string* error);
    // What is read for them (cached files aside); 0 once finished.
    std::uint64_t bytesToHash() const;

private:
    void cancel();
    std::unique_ptr<Run> run_;
};

// Fills each job's digests, from the process-wide cache (keyed by the bundle
// path `cacheRoot`, the relative path and the identity) or by hashing its
// chunks, on up to budget.maxThreads threads for large amounts. With expected
// digests, the first file that differs is the error ("file modified: PATH").
// With `inBackground`, everything to hash (past a few kilobytes) goes to
// threads started here, so that the caller may check other things until it
// calls finish(); otherwise the caller may take a share in finish().
// Refusals found before reading (a cached digest that differs, a bundle over
// budget.maxBytes) are finish()'s answer too.
// REQUIRES: `jobs` and `bundleFd` stay valid until the result is finished or
// destroyed.
PendingHashes startHashing(int bundleFd, const std::string& cacheRoot, std::vector<HashJob>& jobs,
                           const HashBudget& budget, bool inBackground);
// startHashing(...).finish(error), not in the background.
bool hashFiles(int bundleFd, const std::string& cacheRoot, std::vector<HashJob>& jobs, const HashBudget& budget,
               std::string* error);

}  // namespace companion::codesign::detail
