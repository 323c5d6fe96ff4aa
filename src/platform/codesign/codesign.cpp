// Static code: the signature file of a bundle, read within bounds, and the
// order of the checks. The signature file is parsed and the file list and
// sizes compared from lstat alone before anything is read, so that a refused
// peer costs little; the digests then run on other threads while the
// signatures and the requirement are verified, and only then Info.plist.
#include "platform/codesign/codesign.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os/bundle.h"
#include "platform/codesign/internal.h"
#include "platform/os/text.h"

namespace companion::codesign {

using namespace detail;
using platform::errnoText;

namespace detail {

json payloadJson(const Payload& p) {
    json files = json::object();
    for (const auto& [path, entry] : p.files) {
        if (entry.symlink) {
            files[path] = {{"symlink", entry.value}};
        } else {
            files[path] = {{"size", entry.size}, {"sha256", entry.value}, {"mode", entry.executable ? "0755" : "0644"}};
        }
    }
    json certificates = json::array();
    for (const Certificate& c : p.certificates) certificates.push_back(certificateJson(c));
    return {{"identifier", p.identifier},
            {"teamIdentifier", p.teamIdentifier},
            {"notarized", p.notarized},
            {"files", std::move(files)},
            {"certificates", std::move(certificates)}};
}

}  // namespace detail

namespace {

// {"payload": {"certificates": [{"subject": {...}}]}} and {"files": {path: {...}}}.
constexpr int kMaxSignatureDepth = 5;
// Files are at most 2^53 bytes: what JSON numbers hold exactly.
constexpr std::uint64_t kMaxSignedFileSize = std::uint64_t{1} << 53;

struct SignatureFile {
    Payload payload;
    std::vector<std::uint8_t> signature;
};

// A path as the walk writes it: relative, "/"-separated plain names.
bool isBundlePath(std::string_view path) {
    if (path.empty() || path.size() > 4096 || !platform::isValidUtf8(path) || path == kSignatureFile) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const std::string_view part = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

std::optional<FileEntry> fileEntryFromJson(const json& entry) {
    FileEntry e;
    if (hasOnlyKeys(entry, {"size", "sha256", "mode"}) && entry["size"].is_number_unsigned() &&
        entry["sha256"].is_string() && entry["mode"].is_string()) {
        e.size = entry["size"].get<std::uint64_t>();
        e.value = entry["sha256"].get<std::string>();
        // The only two modes ever signed.
        const std::string mode = entry["mode"].get<std::string>();
        if (mode != "0644" && mode != "0755") return std::nullopt;
        e.executable = mode == "0755";
        if (e.size > kMaxSignedFileSize || e.value.size() != chunkCount(e.size) * 64 || !isHex(e.value)) {
            return std::nullopt;
        }
        return e;
    }
    if (hasOnlyKeys(entry, {"symlink"}) && entry["symlink"].is_string()) {
        e.symlink = true;
        e.value = entry["symlink"].get<std::string>();
        if (e.value.empty() || e.value.size() > 4096 || !platform::isValidUtf8(e.value)) return std::nullopt;
        return e;
    }
    return std::nullopt;
}

std::optional<SignatureFile> parseSignatureFile(std::string_view text, std::string* error) {
    std::string why;
    const json root = parseBoundedJson(text, kMaxSignatureFileSize, kMaxSignatureDepth, &why);
    if (root.is_discarded()) return fail(error, "malformed signature: " + why);
    try {
        // The format first, so that an old signature says so rather than
        // failing on what changed.
        if (root.is_object() && root.contains("format") && root["format"].is_number_integer() &&
            root["format"].get<std::int64_t>() != kSignatureFormat) {
            return fail(error, "unsupported signature format " + std::to_string(root["format"].get<std::int64_t>()) +
                                   " (this program reads format " + std::to_string(kSignatureFormat) +
                                   "): sign the bundle again");
        }
        if (!hasOnlyKeys(root, {"format", "payload", "signature"}) || !root["format"].is_number_integer() ||
            !root["signature"].is_string()) {
            return fail(error, "malformed signature");
        }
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
        if (!platform::isValidUtf8(file.payload.identifier) || !platform::isValidUtf8(file.payload.teamIdentifier)) {
            return fail(error, "malformed signature payload");
        }
        for (const auto& [path, entry] : p["files"].items()) {
            auto e = isBundlePath(path) ? fileEntryFromJson(entry) : std::nullopt;
            if (!e) return fail(error, "malformed file entry: " + platform::utf8Repaired(path));
            file.payload.files.emplace(path, std::move(*e));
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

}  // namespace

// What begin() found and started, for finish(). On the heap: the hash jobs
// point into the payload and the hashing threads at the jobs.
struct PendingValidity::State {
    const Requirement* requirement = nullptr;
    const TrustStore* trust = nullptr;
    std::optional<PinnedFile> mustContain;
    // The first refusal, in the order the checks are reported: what begin()
    // found before the signatures were verified waits for them.
    std::optional<std::string> refused;
    std::optional<std::string> refusedAfterSignature;
    Fd bundle;
    SignatureFile file;
    WalkMap walked;
    std::vector<std::string> pinnedAt;
    std::vector<HashJob> jobs;
    std::optional<PendingHashes> hashes;
    // The pinned file's digests, started before the list was read (see
    // PinnedFile), and what the signature lists for it once they count.
    std::vector<HashJob> pinnedJob;
    std::optional<PendingHashes> pinnedHashes;
    const std::string* pinnedExpected = nullptr;
};

PendingValidity::PendingValidity(std::unique_ptr<State> state) : state_(std::move(state)) {}
PendingValidity::PendingValidity(PendingValidity&&) noexcept = default;
PendingValidity& PendingValidity::operator=(PendingValidity&&) noexcept = default;
PendingValidity::~PendingValidity() = default;

PendingValidity PendingValidity::begin(const StaticCode& code, const Requirement* requirement, const TrustStore& trust,
                                       const CheckOptions& options) {
    const auto deadline = std::chrono::steady_clock::now() + options.timeBudget;
    auto st = std::make_unique<State>();
    st->requirement = requirement;
    st->trust = &trust;
    if (options.mustContain != nullptr) st->mustContain = *options.mustContain;
    auto refuse = [&st](std::string message) {
        st->refused = std::move(message);
        return PendingValidity(std::move(st));
    };
    st->bundle = openDirectory(AT_FDCWD, code.path().c_str(), false);
    if (!st->bundle.valid()) return refuse(errnoText(code.path()));
    HashBudget budget;
    budget.maxBytes = options.maxHashedBytes;
    budget.deadline = deadline;
    budget.maxThreads = options.maxThreads;

    // 1. The signature file, refused from its size before it is read.
    Fd contents = openDirectory(st->bundle.get(), "Contents", true);
    Fd signatureDir = contents.valid() ? openDirectory(contents.get(), "_CodeSignature", true) : Fd();
    std::string error;
    Fd signatureFd(signatureDir.valid() ? ::openat(signatureDir.get(), "CodeSignature",
                                                   O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK)
                                        : -1);
    if (!signatureFd.valid()) return refuse("code object is not signed");
    auto text = readOpenFile(signatureFd.get(), "signature file", kMaxSignatureFileSize, &error);
    if (!text) return refuse("malformed signature: " + error);
    auto file = parseSignatureFile(*text, &error);
    if (!file) return refuse(error);
    text.reset();
    st->file = std::move(*file);

    // The running image, usually the largest file, hashed from now on when
    // its path and stat are known and the list has it at that size (opened
    // only while it is that file): a signature file that does not even
    // parse costs no hashing.
    const PinnedFile* pinned = options.mustContain;
    FileIdentity pinnedId;
    const auto listed = pinned != nullptr ? st->file.payload.files.find(pinned->path) : st->file.payload.files.end();
    if (listed != st->file.payload.files.end() && !listed->second.symlink && pinned->size >= 0 &&
        listed->second.size == static_cast<std::uint64_t>(pinned->size)) {
        pinnedId = FileIdentity{pinned->device, pinned->inode, static_cast<off_t>(pinned->size), pinned->modifiedNs,
                                pinned->changedNs};
        st->pinnedJob.push_back({pinned->path, pinnedId, nullptr, {}});
        st->pinnedHashes.emplace(startHashing(st->bundle.get(), code.path(), st->pinnedJob, budget, true));
    }

    // 2. What the signature lists, compared with what is there, and the
    // digests started on other threads: finish() verifies the signatures
    // meanwhile. Whatever is found here is reported only once they hold, as
    // a bundle whose signature fails is refused for that.
    const Payload& payload = st->file.payload;
    auto refuseLater = [&st](std::string message) {
        st->refusedAfterSignature = std::move(message);
        return PendingValidity(std::move(st));
    };
    // Links are compared with the signed targets below, so a signed list
    // whose links stay inside is a bundle whose links do.
    if (!linksStayInside(payload.files, &error)) return refuseLater(error);

    // The file list, kinds, sizes, modes and link targets, from lstat alone.
    WalkLimits walkLimits;
    walkLimits.deadline = deadline;
    auto walked = walkBundle(st->bundle.get(), walkLimits, &payload.files, &error);
    if (!walked) return refuseLater(error);
    st->walked = std::move(*walked);
    if (st->mustContain) {
        for (const auto& [path, f] : st->walked) {
            if (!f.symlink && f.id.device == st->mustContain->device && f.id.inode == st->mustContain->inode) {
                st->pinnedAt.push_back(path);
            }
        }
        if (st->pinnedAt.empty()) return refuseLater("the running executable is not a file of the bundle");
    }

    // The digests, within the budget. Each file is opened again only when
    // it is still the file walked, so the running image pinned above is the
    // content hashed.
    for (const auto& [path, f] : st->walked) {
        if (f.symlink) continue;
        if (st->pinnedHashes && !st->pinnedExpected && path == pinned->path && f.id == pinnedId) {
            st->pinnedExpected = &payload.files.at(path).value;
            continue;
        }
        st->jobs.push_back({path, f.id, &payload.files.at(path).value, {}});
    }
    if (st->pinnedExpected) {
        const std::uint64_t taken = st->pinnedHashes->bytesToHash();
        budget.maxBytes = budget.maxBytes > taken ? budget.maxBytes - taken : 0;
    } else {
        st->pinnedHashes.reset();  // another file now: hashed with the others
    }
    st->hashes.emplace(startHashing(st->bundle.get(), code.path(), st->jobs, budget, true));
    return PendingValidity(std::move(st));
}

Validity PendingValidity::finish() {
    Validity result;
    const std::unique_ptr<State> st = std::move(state_);
    auto refuse = [&result](std::string message) {
        result.ok = false;
        result.error = std::move(message);
        return result;
    };
    if (!st) return refuse("no check under way");
    if (st->refused) return refuse(std::move(*st->refused));

    // 3. The signatures, then the requirement on what they prove. A refusal
    // here stops the hashing (st's destruction waits for its threads).
    const Payload& payload = st->file.payload;
    const Certificate& leaf = payload.certificates.front();
    std::string error;
    if (!verifyChain(payload.certificates, &error)) return refuse(error);
    if (!verifySignature(leaf.publicKey, canonical(payloadJson(payload)), st->file.signature)) {
        return refuse("signature does not verify");
    }
    if (payload.teamIdentifier != leaf.teamIdentifier) return refuse("team identifier differs from the certificate's");
    CodeFacts facts;
    facts.identifier = payload.identifier;
    facts.teamIdentifier = payload.teamIdentifier;
    facts.anchoredToTrustedRoot = st->trust->isAnchor(payload.certificates.back().publicKey);
    facts.notarized = payload.notarized;
    facts.leafSubject = leaf.subject;
    facts.leafFields = leaf.fields;
    result.facts = facts;
    if (st->requirement != nullptr && !evaluate(*st->requirement, facts)) {
        return refuse("code does not satisfy the requirement");
    }
    if (st->refusedAfterSignature) return refuse(std::move(*st->refusedAfterSignature));

    // 4. The digests. The other files' first (small, they are often the
    // caller's to hash), while the pinned file's helpers still work; the
    // pinned file's refusal comes first.
    std::string othersError;
    const bool othersMatch = st->hashes->finish(&othersError);
    if (st->pinnedExpected) {
        if (!st->pinnedHashes->finish(&error)) return refuse(error);
        if (st->pinnedJob.front().digests != *st->pinnedExpected) {
            return refuse("file modified: " + st->pinnedJob.front().path);
        }
    }
    if (!othersMatch) return refuse(othersError);

    // 5. Only now Info.plist, as verified, within bounds: the running image
    // must be the bundle's main executable.
    if (st->mustContain) {
        const std::string infoPath = "Contents/Info.plist";
        auto info = st->walked.find(infoPath);
        if (info == st->walked.end() || info->second.symlink) return refuse("bundle has no Info.plist");
        Fd infoFd = openBeneath(st->bundle.get(), infoPath, info->second.id, &error);
        if (!infoFd.valid()) return refuse(error);
        auto bytes = readOpenFile(infoFd.get(), "Info.plist", kMaxAdmissionPropertyListBytes, &error);
        if (!bytes) return refuse(error);
        platform::PropertyListLimits limits;
        limits.maxBytes = kMaxAdmissionPropertyListBytes;
        auto dictionary = platform::Bundle::parseInfo(*bytes, limits, &error);
        if (!dictionary) return refuse("Info.plist: " + error);
        auto executable = dictionary->find("CFBundleExecutable");
        const std::string* name =
            executable == dictionary->end() ? nullptr : std::get_if<std::string>(&executable->second);
        if (name == nullptr) return refuse("Info.plist names no executable");
        bool isMain = false;
        for (const std::string& path : st->pinnedAt) isMain = isMain || path == "Contents/MacOS/" + *name;
        if (!isMain) return refuse("the running executable is not the bundle's main executable");
    }
    result.ok = true;
    return result;
}

namespace {

Validity checkBundle(const StaticCode& code, const Requirement* requirement, const TrustStore& trust,
                     const CheckOptions& options) {
    return PendingValidity::begin(code, requirement, trust, options).finish();
}

}  // namespace

std::optional<StaticCode> StaticCode::createWithPath(const std::string& bundlePath, std::string* error) {
    struct stat st {};
    if (bundlePath.empty() || ::stat(bundlePath.c_str(), &st) != 0) return fail(error, errnoText(bundlePath));
    if (!S_ISDIR(st.st_mode)) return fail(error, bundlePath + ": not a bundle");
    return StaticCode(bundlePath);
}

Validity checkValidity(const StaticCode& code, const Requirement* requirement, const TrustStore& trust,
                       const CheckOptions& options) {
    return checkBundle(code, requirement, trust, options);
}

Validity checkValidity(const StaticCode& code, const Requirement* requirement, const TrustStore& trust) {
    return checkBundle(code, requirement, trust, CheckOptions{});
}

Validity checkValidity(const StaticCode& code, const Requirement* requirement, const TrustStore& trust,
                       const PinnedFile& mustContain) {
    CheckOptions options;
    options.mustContain = &mustContain;
    return checkBundle(code, requirement, trust, options);
}

std::optional<std::string> bundleContainingExecutable(const std::string& executablePath) {
    auto bundle = platform::bundlePathForExecutable(executablePath);
    struct stat st {};
    if (!bundle || ::lstat(executablePath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return bundle;
}

}  // namespace companion::codesign
