// Signing a bundle: its file list and chunk digests, signed by an identity.
// Part of the signing library.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include "platform/codesign/internal.h"
#include "platform/os/text.h"

namespace companion::codesign {

using namespace detail;

namespace {

bool isSigningIdentifier(std::string_view s) {
    if (s.empty() || s.size() > 255) return false;
    for (char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

bool signBundle(const std::string& bundlePath, const Identity& identity, const std::string& identifier, bool notarized,
                std::string* error) {
    if (!isSigningIdentifier(identifier)) return failed(error, "bad signing identifier");
    if (identity.chain.empty() || identity.chain.front().publicKey != identity.key.publicKey()) {
        return failed(error, "identity certificate is not for its key");
    }
    if (identity.chain.size() < 2) return failed(error, "a root cannot sign code");
    Fd bundle = openDirectory(AT_FDCWD, bundlePath.c_str(), false);
    if (!bundle.valid()) return failed(error, platform::errnoText(bundlePath));
    Payload payload;
    payload.identifier = identifier;
    payload.teamIdentifier = identity.chain.front().teamIdentifier;
    payload.notarized = notarized;
    payload.certificates = identity.chain;
    auto walked = walkBundle(bundle.get(), WalkLimits{}, nullptr, error);
    if (!walked) return false;
    std::vector<HashJob> jobs;
    for (const auto& [path, f] : *walked) {
        if (f.symlink) {
            payload.files[path] = FileEntry{true, 0, f.target, false};
        } else {
            jobs.push_back({path, f.id, nullptr, {}});
        }
    }
    // What verification would refuse is not signed (the walk refused unsafe
    // modes already).
    if (!linksStayInside(payload.files, error)) return false;
    HashBudget budget;
    budget.maxThreads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    if (!hashFiles(bundle.get(), bundlePath, jobs, budget, error)) return false;
    for (HashJob& job : jobs) {
        payload.files[job.path] = FileEntry{false, static_cast<std::uint64_t>(job.id.size), std::move(job.digests),
                                            walked->at(job.path).executable};
    }

    const json body = payloadJson(payload);
    const std::vector<std::uint8_t> signature = identity.key.sign(canonical(body));
    if (signature.empty()) return failed(error, "signing failed");
    const json document = {
        {"format", kSignatureFormat}, {"payload", body}, {"signature", hex(signature.data(), signature.size())}};
    const std::string text = document.dump(1, ' ', false, json::error_handler_t::replace) + "\n";
    if (text.size() > kMaxSignatureFileSize) {
        return failed(error, "the signature of this bundle would be larger than " +
                                 std::to_string(kMaxSignatureFileSize) + " bytes: too many files");
    }
    for (const char* dir : {"/Contents", "/Contents/_CodeSignature"}) {
        const std::string path = bundlePath + dir;
        if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return failed(error, platform::errnoText(path));
    }
    return writeFileAtomically(bundlePath + "/" + kSignatureFile, text, 0644, error);
}

}  // namespace companion::codesign
