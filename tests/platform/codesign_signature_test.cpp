#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/codesign/codesign.h"
#include "support/deep_plist.h"
#include "support/files.h"
#include "support/scoped.h"

namespace companion::codesign {
namespace {

namespace fs = std::filesystem;

// Serves as both team identifier and OU of the leaf. The requirement and the CN below spell the
// same text out again, so a change here has to be made there too.
constexpr const char* kTeam = "QB7T2VX9LM";
// Three groups must all hold: one of three identifiers, the anchor, and at least one of three
// certificate terms. The fixture's client leaf meets the last group twice, by its field and its
// OU; the leaf in ChainThroughAnIntermediate meets it by OU alone.
constexpr const char* kClientRequirement =
    "(identifier \"es.quillorbit.tavio\" or identifier \"es.quillorbit.tavio.dev\" or identifier "
    "\"es.quillorbit.tavio.sandboxtest\") and anchor apple generic and (certificate "
    "leaf[field.1.2.840.113635.100.6.1.9] exists or certificate leaf[field.1.2.840.113635.100.6.1.25.1] exists or "
    "certificate leaf[subject.OU] = \"QB7T2VX9LM\")";

void writeFile(const fs::path& path, const std::string& content) {
    ASSERT_TRUE(testing::writeText(path, content)) << path;
}

// Admitted when `reason` is null, else refused with `reason` in its error.
void expectVerdict(const Validity& v, const char* reason) {
    if (reason == nullptr) {
        EXPECT_TRUE(v.ok) << v.error;
    } else {
        EXPECT_FALSE(v.ok);
        EXPECT_NE(v.error.find(reason), std::string::npos) << v.error;
    }
}

// The executable name goes in unescaped and must not hold XML markup. The bundle identifier is
// fixed, and RoundTripProvesTheFacts still passes when signing under another one, so the
// identifier reported comes from the signature and not from here.
std::string infoPlist(const std::string& executable) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>es.quillorbit.tavio.dev</string>"
           "<key>CFBundleExecutable</key><string>" +
           executable + "</string></dict></plist>\n";
}

// One root with a client identity, and a foreign root with its own identity.
class Signing : public ::testing::Test {
protected:
    // Runs once before the first test. Both leaves are issued from the same request, so they
    // differ in keys and issuer but not in subject, field or team.
    static void SetUpTestSuite() {
        root_ = new Identity(*makeRootIdentity("Test Root"));
        IdentityRequest request;
        request.subject = {{"OU", kTeam}, {"CN", "Code Signing (QB7T2VX9LM)"}};
        request.fields = {"1.2.840.113635.100.6.1.9"};
        request.teamIdentifier = kTeam;
        client_ = new Identity(*issueIdentity(*root_, request));
        // Carries the same name as the trusted root but has its own key, so a trust decision made
        // by name would wrongly accept it.
        foreignRoot_ = new Identity(*makeRootIdentity("Test Root"));
        foreign_ = new Identity(*issueIdentity(*foreignRoot_, request));
    }
    static void TearDownTestSuite() {
        delete root_;
        delete client_;
        delete foreignRoot_;
        delete foreign_;
    }

    // Leaves the bundle unsigned; tests sign it themselves, after any change they want covered by
    // the signature.
    void SetUp() override {
        ASSERT_TRUE(dir_.made());
        bundle_ = dir_.at("Test App.app");
        makeBundle(bundle_);
        // Just the first root is anchored. The foreign root stays out, which is what the
        // unanchored chain test relies on.
        trust_.anchors.push_back({"Test Root", root_->key.publicKey()});
        requirement_ = *requirementCreateWithString(kClientRequirement);
    }

    static void makeBundle(const fs::path& bundle) {
        writeFile(bundle / "Contents/Info.plist", infoPlist("test app"));
        writeFile(bundle / "Contents/MacOS/test app", "#!/bin/sh\necho hello\n");
        fs::permissions(bundle / "Contents/MacOS/test app", fs::perms(0755));
        writeFile(bundle / "Contents/Resources/data.bin", std::string("\0\1\2binary", 9));
        fs::create_directories(bundle / "Contents/Helpers");
        fs::create_symlink("../MacOS/test app", bundle / "Contents/Helpers/tool");
    }

    // Opens the bundle anew on each call. A null requirement asks only whether the signature and
    // contents hold; a non-null one adds its terms. It changes no member, which lets
    // ConcurrentChecksAgree call it from several threads.
    Validity check(const Requirement* requirement) const {
        auto code = StaticCode::createWithPath(bundle_.string());
        EXPECT_TRUE(code.has_value());
        if (!code) return {};
        return checkValidity(*code, requirement, trust_);
    }

    // Signs whatever is on disk at the moment of the call and replaces an earlier signature. As in
    // writeFile, a failed assertion ends this helper but not the test.
    void sign(const Identity& identity, const std::string& identifier = "es.quillorbit.tavio.dev",
              bool notarized = false) const {
        std::string error;
        ASSERT_TRUE(signBundle(bundle_.string(), identity, identifier, notarized, &error)) << error;
    }

    // Owned by the suite hooks, not by a test object: gtest builds a new fixture for each test,
    // while these stay the same throughout.
    static Identity* root_;
    static Identity* client_;
    static Identity* foreignRoot_;
    static Identity* foreign_;
    testing::TempDir dir_{"codesign-test"};
    fs::path bundle_;
    TrustStore trust_;
    std::shared_ptr<const Requirement> requirement_;
};

Identity* Signing::root_ = nullptr;
Identity* Signing::client_ = nullptr;
Identity* Signing::foreignRoot_ = nullptr;
Identity* Signing::foreign_ = nullptr;

TEST_F(Signing, RoundTripProvesTheFacts) {
    // Signed as notarized here and with the default of false further down, so a flag left over
    // from the first signature would show.
    sign(*client_, "es.quillorbit.tavio.dev", true);
    const Validity v = check(requirement_.get());
    ASSERT_TRUE(v.ok) << v.error;
    ASSERT_TRUE(v.facts.has_value());
    EXPECT_EQ(v.facts->identifier, "es.quillorbit.tavio.dev");
    EXPECT_EQ(v.facts->teamIdentifier, kTeam);
    EXPECT_TRUE(v.facts->anchoredToTrustedRoot);
    EXPECT_TRUE(v.facts->notarized);
    // The whole map is compared, so an additional subject entry fails as much as a missing one.
    EXPECT_EQ(v.facts->leafSubject,
              (std::map<std::string, std::string>{{"OU", kTeam}, {"CN", "Code Signing (QB7T2VX9LM)"}}));
    EXPECT_EQ(v.facts->leafFields, std::set<std::string>{"1.2.840.113635.100.6.1.9"});

    // Signing again replaces the signature; the old one is not part of the contents.
    sign(*client_, "es.quillorbit.tavio.sandboxtest");
    const Validity again = check(nullptr);
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(again.facts->identifier, "es.quillorbit.tavio.sandboxtest");
    EXPECT_FALSE(again.facts->notarized);
}

TEST_F(Signing, ChainThroughAnIntermediate) {
    IdentityRequest ca;
    ca.subject = {{"CN", "Intermediate"}};
    // This flag is what lets the certificate issue others. The leaf below is requested without it,
    // so issuing from the leaf is refused at the end of the test.
    ca.authority = true;
    auto intermediate = issueIdentity(*root_, ca);
    ASSERT_TRUE(intermediate.has_value());
    // No field is requested, so the requirement's certificate group can hold through the OU term
    // alone.
    IdentityRequest leaf;
    leaf.subject = {{"OU", kTeam}};
    leaf.teamIdentifier = kTeam;
    auto identity = issueIdentity(*intermediate, leaf);
    ASSERT_TRUE(identity.has_value());
    // Leaf, intermediate and root.
    ASSERT_EQ(identity->chain.size(), 3u);
    sign(*identity);
    const Validity v = check(requirement_.get());
    EXPECT_TRUE(v.ok) << v.error;

    // A leaf cannot issue.
    std::string error;
    EXPECT_FALSE(issueIdentity(*identity, leaf, &error).has_value());
    EXPECT_NE(error.find("authority"), std::string::npos);
}

TEST_F(Signing, UnanchoredChainVerifiesButFailsTheAnchorTerm) {
    // The identifier, field and OU all fit the requirement, so the anchor is the one term left
    // that can fail.
    sign(*foreign_);
    const Validity plain = check(nullptr);
    EXPECT_TRUE(plain.ok) << plain.error;
    ASSERT_TRUE(plain.facts.has_value());
    EXPECT_FALSE(plain.facts->anchoredToTrustedRoot);
    const Validity v = check(requirement_.get());
    EXPECT_FALSE(v.ok);
    EXPECT_NE(v.error.find("requirement"), std::string::npos) << v.error;
}

// Replaces the first occurrence of `from` in the signature file.
void editSignature(const fs::path& bundle, const std::string& from, const std::string& to) {
    const fs::path file = bundle / kSignatureFile;
    std::string text = testing::readText(file);
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    writeFile(file, text);
}

TEST_F(Signing, TamperingIsRefused) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& bundle)> tamper;
        const char* reason;  // part of the error
    };
    const Case cases[] = {
        {"file changed", [](const fs::path& b) { writeFile(b / "Contents/MacOS/test app", "#!/bin/sh\necho evil!\n"); },
         "file modified: Contents/MacOS/test app"},
        {"file added", [](const fs::path& b) { writeFile(b / "Contents/Resources/extra", ""); },
         "file added: Contents/Resources/extra"},
        {"file added next to the signature",
         [](const fs::path& b) { writeFile(b / "Contents/_CodeSignature/CodeResources", "x"); }, "file added"},
        {"file removed", [](const fs::path& b) { fs::remove(b / "Contents/Resources/data.bin"); },
         "file missing: Contents/Resources/data.bin"},
        {"symlink swapped",
         [](const fs::path& b) {
             fs::remove(b / "Contents/Helpers/tool");
             fs::create_symlink("/bin/sh", b / "Contents/Helpers/tool");
         },
         "file modified: Contents/Helpers/tool"},
        {"symlink replaced by its target's content",
         [](const fs::path& b) {
             fs::remove(b / "Contents/Helpers/tool");
             writeFile(b / "Contents/Helpers/tool", "#!/bin/sh\necho hello\n");
         },
         "file modified: Contents/Helpers/tool"},
        {"directory replaced by a symlink",
         [](const fs::path& b) {
             fs::rename(b / "Contents/Resources", b.parent_path() / "Resources");
             fs::create_symlink(b.parent_path() / "Resources", b / "Contents/Resources");
         },
         "file added: Contents/Resources"},
        {"special file", [](const fs::path& b) { ASSERT_EQ(::mkfifo((b / "Contents/fifo").c_str(), 0600), 0); },
         "special file"},
        {"identifier edited",
         [](const fs::path& b) { editSignature(b, "\"es.quillorbit.tavio.dev\"", "\"es.quillorbit.tavio\""); },
         "signature does not verify"},
        {"notarized flag edited",
         [](const fs::path& b) { editSignature(b, "\"notarized\": false", "\"notarized\": true"); },
         "signature does not verify"},
        // The list is compared before the signatures are verified: what it
        // finds waits for them.
        {"file added and identifier edited",
         [](const fs::path& b) {
             writeFile(b / "Contents/Resources/extra", "");
             editSignature(b, "\"es.quillorbit.tavio.dev\"", "\"es.quillorbit.tavio\"");
         },
         "signature does not verify"},
        {"leaf subject edited", [](const fs::path& b) { editSignature(b, "Code Signing (QB7T2VX9LM)", "Anyone"); },
         "certificate signature does not verify"},
        {"digest edited",
         [](const fs::path& b) {
             const std::string text = testing::readText(b / kSignatureFile);
             const std::size_t at = text.find("\"sha256\": \"") + 11;
             editSignature(b, text.substr(at, 64), std::string(64, '0'));
         },
         "signature does not verify"},
        {"truncated signature",
         [](const fs::path& b) {
             const std::string text = testing::readText(b / kSignatureFile);
             writeFile(b / kSignatureFile, text.substr(0, text.size() / 2));
         },
         "malformed"},
        {"garbage signature", [](const fs::path& b) { writeFile(b / kSignatureFile, "\x89PNG\r\n\x1a\n garbage"); },
         "malformed"},
        {"empty signature", [](const fs::path& b) { writeFile(b / kSignatureFile, ""); }, "malformed"},
        {"JSON of the wrong shape", [](const fs::path& b) { writeFile(b / kSignatureFile, "[1,2,3]"); }, "malformed"},
        {"unsigned", [](const fs::path& b) { fs::remove(b / kSignatureFile); }, "not signed"},
        {"signature behind a symlink",
         [](const fs::path& b) {
             fs::rename(b / kSignatureFile, b.parent_path() / "sig");
             fs::create_symlink(b.parent_path() / "sig", b / kSignatureFile);
         },
         "not signed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(bundle_);
        fs::remove_all(dir_.at("Resources"));
        fs::remove(dir_.at("sig"));
        makeBundle(bundle_);
        sign(*client_);
        ASSERT_TRUE(check(requirement_.get()).ok);
        c.tamper(bundle_);
        for (const Requirement* requirement : {requirement_.get(), static_cast<const Requirement*>(nullptr)}) {
            const Validity v = check(requirement);
            EXPECT_FALSE(v.ok);
            EXPECT_NE(v.error.find(c.reason), std::string::npos) << v.error;
        }
    }
}

// A file's mode after signing: setuid, setgid, sticky, group- or
// other-writable are refused (and never signed), the owner's execute bit is
// sealed, read bits and the owner's write bit are not. Root may set them all.
TEST_F(Signing, ModesAreSealedAndUnsafeModesRefused) {
    const char* exe = "Contents/MacOS/test app";
    const char* data = "Contents/Resources/data.bin";
    struct Case {
        const char* file;
        mode_t mode;
        const char* reason;  // nullptr: still valid
        bool unsafe = false;
    };
    const Case cases[] = {
        {exe, 04755, "unsafe mode 4755: Contents/MacOS/test app", true},
        {exe, 02755, "unsafe mode 2755: Contents/MacOS/test app", true},
        {exe, 0775, "unsafe mode 0775: Contents/MacOS/test app", true},
        {data, 0666, "unsafe mode 0666: Contents/Resources/data.bin", true},
        {data, 0646, "unsafe mode 0646: Contents/Resources/data.bin", true},
        {data, 01644, "unsafe mode 1644: Contents/Resources/data.bin", true},
        {exe, 0644, "mode changed: Contents/MacOS/test app"},
        {data, 0744, "mode changed: Contents/Resources/data.bin"},
        {exe, 0500, nullptr},
        {data, 0400, nullptr},
        {data, 0600, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.mode));
        fs::remove_all(bundle_);
        makeBundle(bundle_);
        sign(*client_);
        ASSERT_EQ(::chmod((bundle_ / c.file).c_str(), c.mode), 0);
        for (const Requirement* requirement : {requirement_.get(), static_cast<const Requirement*>(nullptr)}) {
            const Validity v = check(requirement);
            EXPECT_EQ(v.ok, c.reason == nullptr) << v.error;
            if (c.reason != nullptr) {
                EXPECT_NE(v.error.find(c.reason), std::string::npos) << v.error;
            }
        }
        // Signing seals the new mode, unless it is unsafe.
        std::string error;
        EXPECT_EQ(signBundle(bundle_.string(), *client_, "es.quillorbit.tavio.dev", false, &error), !c.unsafe) << error;
        if (c.unsafe) {
            EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        } else {
            EXPECT_TRUE(check(requirement_.get()).ok);
        }
    }
}

// Signs the bundle's signature payload again after `edit` changed its file
// list, with `identity`'s key: a signer that does not keep to the rules, so
// that only the verifier's own checks stand in the way.
void signEdited(const fs::path& bundle, const Identity& identity, const std::function<void(nlohmann::json&)>& edit) {
    nlohmann::json document = nlohmann::json::parse(testing::readText(bundle / kSignatureFile));
    edit(document["payload"]["files"]);
    const std::vector<std::uint8_t> signature = identity.key.sign(document["payload"].dump());
    document["signature"] = testing::hexOf(std::string(signature.begin(), signature.end()));
    writeFile(bundle / kSignatureFile, document.dump(1));
}

// Links must stay inside the bundle, followed through the bundle's other
// links: signing refuses the others, and a signature that lists them anyway
// (made by hand with the team's key) does not verify.
TEST_F(Signing, LinksMustStayInsideTheBundle) {
    using Links = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        Links links;         // path in the bundle -> target
        const char* reason;  // nullptr: valid
    };
    const Case cases[] = {
        {"a sibling folder's file", {{"Contents/Helpers/more", "../Resources/data.bin"}}, nullptr},
        {"the bundle's top", {{"Contents/top", ".."}}, nullptr},
        {"nothing yet, inside", {{"Contents/Helpers/later", "../PlugIns/none/../x"}}, nullptr},
        {"a link to a link", {{"Contents/up", "Helpers/tool"}, {"Contents/Helpers/chain", "../up"}}, nullptr},
        {"up to /etc/passwd",
         {{"Contents/Helpers/passwd", "../../../../../../../../../etc/passwd"}},
         "symbolic link leaves the bundle: Contents/Helpers/passwd"},
        {"/etc/shadow",
         {{"Contents/Resources/shadow", "/etc/shadow"}},
         "symbolic link to an absolute path: Contents/Resources/shadow"},
        {"out and back into the bundle",
         {{"Contents/Helpers/back", "../../../Test App.app/Contents/Info.plist"}},
         "symbolic link leaves the bundle: Contents/Helpers/back"},
        {"out through a link to the top",
         {{"Contents/top", ".."}, {"Contents/Helpers/via", "../top/../etc/passwd"}},
         "symbolic link leaves the bundle: Contents/Helpers/via"},
        {"a folder link then ..",
         {{"Contents/res", "Resources"}, {"Contents/Resources/up", "../../res/../../x"}},
         "symbolic link leaves the bundle: Contents/Resources/up"},
        {"a loop", {{"Contents/a", "b"}, {"Contents/b", "a"}}, "symbolic links in a loop"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(bundle_);
        makeBundle(bundle_);
        for (const auto& [path, target] : c.links) fs::create_symlink(target, bundle_ / path);
        std::string error;
        EXPECT_EQ(signBundle(bundle_.string(), *client_, "es.quillorbit.tavio.dev", false, &error), c.reason == nullptr)
            << error;
        if (c.reason != nullptr) {
            EXPECT_NE(error.find(c.reason), std::string::npos) << error;
            EXPECT_FALSE(fs::exists(bundle_ / kSignatureFile));
        }

        // Signed without the links, then listed by hand.
        for (const auto& [path, target] : c.links) fs::remove(bundle_ / path);
        sign(*client_);
        for (const auto& [path, target] : c.links) fs::create_symlink(target, bundle_ / path);
        signEdited(bundle_, *client_, [&c](nlohmann::json& files) {
            for (const auto& [path, target] : c.links) files[path] = {{"symlink", target}};
        });
        for (const Requirement* requirement : {requirement_.get(), static_cast<const Requirement*>(nullptr)}) {
            const Validity v = check(requirement);
            EXPECT_EQ(v.ok, c.reason == nullptr) << v.error;
            if (c.reason != nullptr) {
                EXPECT_NE(v.error.find(c.reason), std::string::npos) << v.error;
            }
        }
    }
}

TEST_F(Signing, DigestCacheSkipsUnchangedFilesAndSeesRewrites) {
    constexpr std::uint64_t kRegularFiles = 3;
    sign(*client_);
    // Files changed just now are hashed on every check (unless this machine
    // stalled for longer than the settle time, which proves nothing).
    std::int64_t oldestChange = INT64_MAX;
    for (const char* file : {"Contents/Info.plist", "Contents/MacOS/test app", "Contents/Resources/data.bin"}) {
        struct stat st {};
        ASSERT_EQ(::stat((bundle_ / file).c_str(), &st), 0);
        oldestChange = std::min(oldestChange, std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec);
    }
    auto before = digestCacheCounters();
    ASSERT_TRUE(check(nullptr).ok);
    ASSERT_TRUE(check(nullptr).ok);
    const auto sinceChange =
        std::chrono::system_clock::now().time_since_epoch() - std::chrono::nanoseconds(oldestChange);
    if (sinceChange < std::chrono::nanoseconds(kDigestSettleNanoseconds)) {
        EXPECT_EQ(digestCacheCounters().filesHashed - before.filesHashed, 2 * kRegularFiles);
    }

    // Once settled, the first check hashes and the next ones read nothing.
    std::this_thread::sleep_for(std::chrono::nanoseconds(kDigestSettleNanoseconds) + std::chrono::milliseconds(200));
    ASSERT_TRUE(check(nullptr).ok);
    before = digestCacheCounters();
    ASSERT_TRUE(check(requirement_.get()).ok);
    const auto after = digestCacheCounters();
    EXPECT_EQ(after.filesHashed, before.filesHashed);
    EXPECT_EQ(after.hits - before.hits, kRegularFiles);

    // Same size, new content, modification time put back: the change time still moves.
    const fs::path file = bundle_ / "Contents/MacOS/test app";
    struct stat original {};
    ASSERT_EQ(::stat(file.c_str(), &original), 0);
    std::string content = testing::readText(file);
    content[content.size() - 2] = 'O';
    writeFile(file, content);
    const timespec times[2] = {original.st_atim, original.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    struct stat rewritten {};
    ASSERT_EQ(::stat(file.c_str(), &rewritten), 0);
    ASSERT_EQ(rewritten.st_size, original.st_size);
    ASSERT_EQ(rewritten.st_mtim.tv_nsec, original.st_mtim.tv_nsec);
    ASSERT_EQ(rewritten.st_mtim.tv_sec, original.st_mtim.tv_sec);
    const Validity v = check(nullptr);
    EXPECT_FALSE(v.ok);
    EXPECT_NE(v.error.find("file modified: Contents/MacOS/test app"), std::string::npos) << v.error;
}

TEST_F(Signing, ConcurrentChecksAgree) {
    sign(*client_);
    std::vector<std::thread> threads;
    // Results are summed up in an atomic and judged after the join, so one differing answer among
    // the 4 times 20 checks makes the total fall below 80.
    std::atomic<int> valid{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) valid += check(requirement_.get()).ok ? 1 : 0;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(valid.load(), 80);
}

TEST_F(Signing, IdentityAndTrustStoreFilesRoundTrip) {
    const std::string folder = dir_.at("identity");
    std::string error;
    ASSERT_TRUE(saveIdentity(*client_, folder, &error)) << error;
    struct stat st {};
    ASSERT_EQ(::stat((folder + "/key.pem").c_str(), &st), 0);
    // The mask drops the file type bits. The private key may be read and written by its owner and
    // by nobody else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(saveIdentity(*client_, folder)) << "an existing key is never replaced";
    auto loaded = loadIdentity(folder, &error);
    ASSERT_TRUE(loaded.has_value()) << error;
    EXPECT_EQ(loaded->key.publicKey(), client_->key.publicKey());

    const std::string storePath = dir_.at("trust-store");
    writeFile(storePath, trust_.serialize());
    ::setenv("COMPANION_TRUST_STORE", storePath.c_str(), 1);
    // The environment variable is set just around this call, so it does not leak into later tests
    // in the process.
    trust_ = TrustStore::fromSetting();
    ::unsetenv("COMPANION_TRUST_STORE");
    ASSERT_EQ(trust_.anchors.size(), 1u);
    // Uses the identity and trust store read back from disk, so this passes only if the private
    // key, chain and anchor all survived saving and loading.
    sign(*loaded);
    EXPECT_TRUE(check(requirement_.get()).ok);

    // A chain that does not belong to the key is refused.
    fs::copy_file(fs::path(folder) / "chain.json", dir_.at("chain.json"));
    ASSERT_TRUE(saveIdentity(*foreign_, dir_.at("other")));
    // Puts the client's chain beside the foreign key. Each file is well formed on its own, so
    // loading has to compare the key with the certificate to notice.
    fs::copy_file(dir_.at("chain.json"), dir_.at("other/chain.json"), fs::copy_options::overwrite_existing);
    EXPECT_FALSE(loadIdentity(dir_.at("other"), &error).has_value());
    EXPECT_NE(error.find("not for key.pem"), std::string::npos) << error;

    // Covers empty text, missing anchors, a key that is too short, and text that is not JSON.
    // Reading the file directly gives no store, while reading through the setting gives one
    // without anchors, under which no chain counts as anchored.
    for (const char* bad : {"", "{}", "{\"anchors\":[{\"name\":\"x\",\"publicKey\":\"00\"}]}", "not json"}) {
        writeFile(storePath, bad);
        EXPECT_FALSE(TrustStore::fromFile(storePath).has_value()) << bad;
        ::setenv("COMPANION_TRUST_STORE", storePath.c_str(), 1);
        EXPECT_TRUE(TrustStore::fromSetting().anchors.empty()) << bad;
        ::unsetenv("COMPANION_TRUST_STORE");
    }
    EXPECT_TRUE(TrustStore::fromSetting().anchors.empty());
    ::setenv("COMPANION_TRUST_STORE", dir_.at("missing").c_str(), 1);
    EXPECT_TRUE(TrustStore::fromSetting().anchors.empty());
    ::unsetenv("COMPANION_TRUST_STORE");
}

// Opening asks for a directory and not for a signature: the fixture's bundle is still unsigned
// here. A regular file, a missing path and an empty path are refused.
TEST_F(Signing, StaticCodeNeedsADirectory) {
    EXPECT_TRUE(StaticCode::createWithPath(bundle_.string()).has_value());
    EXPECT_FALSE(StaticCode::createWithPath((bundle_ / "Contents/Info.plist").string()).has_value());
    EXPECT_FALSE(StaticCode::createWithPath(dir_.at("missing.app")).has_value());
    EXPECT_FALSE(StaticCode::createWithPath("").has_value());
}

// From the path alone: nothing of the bundle is read, so that a peer's
// Info.plist is parsed only once its signature holds (checkValidity).
TEST(BundleContainingExecutable, FromThePathAlone) {
    testing::TempDir dir("codesign-test");
    ASSERT_TRUE(dir.made());
    const fs::path app = dir.at("Tavio Files Dev.app");
    writeFile(app / "Contents/Info.plist", infoPlist("companionctl"));
    writeFile(app / "Contents/MacOS/companionctl", "x");
    writeFile(app / "Contents/MacOS/other", "x");
    writeFile(app / "Contents/Resources/companionctl", "x");
    fs::create_symlink("companionctl", app / "Contents/MacOS/link");
    const fs::path hostile = dir.at("Hostile.app");
    // Nested 145,000 levels deep, a file that verification refuses. The lookup still returns this
    // bundle, which shows it does not depend on the Info.plist.
    writeFile(hostile / "Contents/Info.plist", testing::deepBinaryPlist(145'000, "companionctl"));
    writeFile(hostile / "Contents/MacOS/companionctl", "x");
    const fs::path notApp = dir.at("Folder");
    writeFile(notApp / "Contents/Info.plist", infoPlist("companionctl"));
    writeFile(notApp / "Contents/MacOS/companionctl", "x");

    // An empty optional means that no bundle may be found for the path.
    struct Case {
        fs::path executable;
        std::optional<fs::path> bundle;
    };
    // Accepted paths name a regular file directly in Contents/MacOS of a folder ending in .app.
    // Refused are a file that does not exist, a link, a file in Resources, the MacOS folder
    // itself, a path with "..", a folder without the suffix, a relative name and an empty path.
    // The "(deleted)" form is how Linux reports the path of a running image that has been
    // unlinked.
    const Case cases[] = {
        {app / "Contents/MacOS/companionctl", app},
        {app / "Contents/MacOS/other", app},  // whether it is the main executable: checkValidity's part
        {hostile / "Contents/MacOS/companionctl", hostile},
        {app / "Contents/MacOS/companionctl (deleted)", std::nullopt},
        {app / "Contents/MacOS/link", std::nullopt},
        {app / "Contents/Resources/companionctl", std::nullopt},
        {app / "Contents/MacOS", std::nullopt},
        {dir.at("x/../Tavio Files Dev.app/Contents/MacOS/companionctl"), std::nullopt},
        {notApp / "Contents/MacOS/companionctl", std::nullopt},
        {"companionctl", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto bundle = bundleContainingExecutable(c.executable.string());
        EXPECT_EQ(bundle.has_value(), c.bundle.has_value()) << c.executable;
        // The values are compared only when both exist; a mismatch in presence has already been
        // recorded above.
        if (bundle && c.bundle) {
            EXPECT_EQ(*bundle, c.bundle->string());
        }
    }
}

// Device and inode identify the file itself, whatever path leads to it. The check inside is a
// non-fatal one because gtest's fatal assertions need a function returning void.
PinnedFile pinnedFile(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return {st.st_dev, st.st_ino};
}

// With a pinned running image, the bundle's Info.plist (read last, within
// bounds) must name that image as the main executable.
TEST_F(Signing, PinnedImageMustBeTheMainExecutable) {
    writeFile(bundle_ / "Contents/MacOS/helper", "#!/bin/sh\n");
    const fs::path outside = dir_.at("outside");
    writeFile(outside, "#!/bin/sh\n");
    struct Case {
        const char* name;
        std::string info;    // Info.plist as signed
        const char* pinned;  // relative to the bundle, or "" for a file outside it
        const char* reason;  // nullptr: valid
    };
    const Case cases[] = {
        {"the main executable", infoPlist("test app"), "Contents/MacOS/test app", nullptr},
        {"binary Info.plist", testing::deepBinaryPlist(8, "test app"), "Contents/MacOS/test app", nullptr},
        {"another file of the bundle", infoPlist("test app"), "Contents/MacOS/helper",
         "not the bundle's main executable"},
        {"a file outside the bundle", infoPlist("test app"), "", "not a file of the bundle"},
        {"Info.plist names another file", infoPlist("helper"), "Contents/MacOS/test app",
         "not the bundle's main executable"},
        {"Info.plist names no executable", "<plist version=\"1.0\"><dict/></plist>", "Contents/MacOS/test app",
         "names no executable"},
        {"Info.plist is not a property list", "{}", "Contents/MacOS/test app", "Info.plist: not a property list"},
        {"Info.plist 145,000 deep in 1 MB", testing::deepBinaryPlist(145'000, "test app"), "Contents/MacOS/test app",
         "Info.plist: too large"},
        {"Info.plist 40,000 deep in 250 KB", testing::deepBinaryPlist(40'000, "test app"), "Contents/MacOS/test app",
         "Info.plist: property list nested too deeply"},
        {"Info.plist 15,000 deep in XML", testing::deepXmlPlist(15'000, "test app"), "Contents/MacOS/test app",
         "Info.plist: property list nested too deeply"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(bundle_ / "Contents/Info.plist", c.info);
        sign(*client_);
        auto code = StaticCode::createWithPath(bundle_.string());
        ASSERT_TRUE(code.has_value());
        const PinnedFile pinned = pinnedFile(*c.pinned ? bundle_ / c.pinned : fs::path(outside));
        const Validity v = checkValidity(*code, requirement_.get(), trust_, pinned);
        expectVerdict(v, c.reason);
    }
}

// A pinned image whose path and stat are given is hashed as soon as the
// signature file parses, before the walk: its digests count only when it finds that
// very file at that path, and a refusal keeps its order.
TEST_F(Signing, PinnedImageHashedAheadCountsOnlyAsTheFileWalked) {
    const char* exe = "Contents/MacOS/test app";
    auto statOf = [&](PinnedFile& p) {
        auto nanoseconds = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
        struct stat st {};
        ASSERT_EQ(::stat((bundle_ / exe).c_str(), &st), 0);
        p = PinnedFile{st.st_dev, st.st_ino};
        p.path = exe;
        p.size = st.st_size;
        p.modifiedNs = nanoseconds(st.st_mtim);
        p.changedNs = nanoseconds(st.st_ctim);
    };
    auto changeLastChunk = [&](PinnedFile& p) {
        const int fd = ::open((bundle_ / exe).c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "y", 1, (2 << 20) + 5), 1);
        ::close(fd);
        statOf(p);
    };
    struct Case {
        const char* name;
        std::function<void(PinnedFile&)> after;  // after signing, before the check
        const char* reason;                      // nullptr: valid
    };
    const Case cases[] = {
        {"as signed", [](PinnedFile&) {}, nullptr},
        {"one byte changed in its last chunk", changeLastChunk, "file modified: Contents/MacOS/test app"},
        {"a stale stat", [](PinnedFile& p) { p.modifiedNs -= 1; }, nullptr},
        {"the path of another file", [](PinnedFile& p) { p.path = "Contents/Info.plist"; }, nullptr},
        {"its signature edited as well as its content",
         [&](PinnedFile& p) {
             changeLastChunk(p);
             editSignature(bundle_, "\"es.quillorbit.tavio.dev\"", "\"es.quillorbit.tavio\"");
         },
         "signature does not verify"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Large enough for helper threads to take it, in three chunks.
        writeFile(bundle_ / exe, std::string((2u << 20) + 4096, 'x'));
        fs::permissions(bundle_ / exe, fs::perms(0755));
        sign(*client_);
        PinnedFile pinned;
        statOf(pinned);
        c.after(pinned);
        auto code = StaticCode::createWithPath(bundle_.string());
        ASSERT_TRUE(code.has_value());
        const Validity v = checkValidity(*code, requirement_.get(), trust_, pinned);
        expectVerdict(v, c.reason);
    }
}

// Signature files an attacker writes, each refused with its reason, quickly
// and without building a document of its size.
TEST_F(Signing, MalformedSignatureFilesAreRefusedWithTheirReason) {
    sign(*client_);
    const std::string good = testing::readText(bundle_ / kSignatureFile);
    auto edited = [&good](const std::string& from, const std::string& to) {
        std::string text = good;
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return text;
    };
    const std::size_t digestAt = good.find("\"sha256\": \"") + 11;
    std::string nineCertificates;
    {
        const std::size_t open = good.find("\"certificates\": [") + 17;
        const std::size_t close = good.find("\n  ]", open);
        const std::string one = good.substr(open, good.find("\n   }", open) + 5 - open);
        std::string many;
        for (int i = 0; i < 9; ++i) many += (i ? "," : "") + one;
        nineCertificates = good.substr(0, open) + many + good.substr(close);
    }
    struct Case {
        const char* name;
        std::string text;
        const char* reason;
    };
    const Case cases[] = {
        {"16 MiB of [", std::string(16u << 20, '['), "malformed signature: signature file: too large"},
        {"one byte over the bound", good + std::string(kMaxSignatureFileSize + 1 - good.size(), ' '), "too large"},
        {"200 KiB of [", std::string(200u << 10, '['), "nested too deeply"},
        {"6 levels", "[[[[[[]]]]]]", "nested too deeply"},
        {"brackets inside strings are text", "[\"[[[[[[[[[[\\\"[[[[[[\"]", "malformed signature"},
        {"format 1", edited("\"format\": 3", "\"format\": 1"), "unsupported signature format 1"},
        {"format 2, which sealed no modes", edited("\"format\": 3", "\"format\": 2"),
         "unsupported signature format 2 (this program reads format 3): sign the bundle again"},
        {"format as text", edited("\"format\": 3", "\"format\": \"3\""), "malformed signature"},
        {"an extra key", edited("\"format\": 3", "\"format\": 3, \"x\": 0"), "malformed signature"},
        {"a mode never signed", edited("\"mode\": \"0755\"", "\"mode\": \"4755\""), "malformed file entry"},
        {"a mode as a number", edited("\"mode\": \"0644\"", "\"mode\": 420"), "malformed file entry"},
        {"no mode", edited("\"mode\": \"0644\",", ""), "malformed file entry"},
        {"digest of the wrong length", edited(good.substr(digestAt, 64), good.substr(digestAt, 62)),
         "malformed file entry"},
        {"digest not hex", edited(good.substr(digestAt, 64), std::string(64, 'g')), "malformed file entry"},
        {"negative size", edited("\"size\": ", "\"size\": -"), "malformed file entry"},
        {"path with ..", edited("\"Contents/Info.plist\"", "\"Contents/../Info.plist\""), "malformed file entry"},
        {"absolute path", edited("\"Contents/Info.plist\"", "\"/Contents/Info.plist\""), "malformed file entry"},
        {"the signature file listed", edited("\"Contents/Info.plist\"", std::string("\"") + kSignatureFile + "\""),
         "malformed file entry"},
        {"nine certificates", nineCertificates, "bad certificate chain length"},
        {"not UTF-8", edited("es.quillorbit.tavio.dev", "es.quillorbit.\xff"), "malformed signature"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(bundle_ / kSignatureFile, c.text);
        const auto started = std::chrono::steady_clock::now();
        const auto hashedBefore = digestCacheCounters().filesHashed;
        const Validity v = check(nullptr);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
        EXPECT_FALSE(v.ok);
        EXPECT_NE(v.error.find(c.reason), std::string::npos) << v.error;
        EXPECT_EQ(digestCacheCounters().filesHashed, hashedBefore) << "no file hashed for a malformed signature";
    }
    // Special files in its place.
    fs::remove(bundle_ / kSignatureFile);
    ASSERT_EQ(::mkfifo((bundle_ / kSignatureFile).c_str(), 0600), 0);
    const Validity fifo = check(nullptr);
    EXPECT_NE(fifo.error.find("not a regular file"), std::string::npos) << fifo.error;
    fs::remove(bundle_ / kSignatureFile);
    fs::create_directory(bundle_ / kSignatureFile);
    EXPECT_FALSE(check(nullptr).ok);
}

// A bundle whose sizes differ from the signed ones is refused from lstat
// alone; what is hashed stays within the budget.
TEST_F(Signing, SizesAreComparedBeforeAnythingIsHashedAndHashingIsBudgeted) {
    // 20 MiB, large enough to be hashed in several chunks and to exceed the byte limit set near
    // the end.
    writeFile(bundle_ / "Contents/Resources/large.bin", std::string(20u << 20, 'a'));
    sign(*client_);
    ASSERT_TRUE(check(requirement_.get()).ok);

    // A 100 GB sparse file in place of a signed one: refused, nothing read.
    const fs::path large = bundle_ / "Contents/Resources/large.bin";
    // Extends the file to 100 GiB as a hole, which takes up almost no disk space. The shift is
    // done in off_t because it would overflow an int.
    ASSERT_EQ(::truncate(large.c_str(), off_t{100} << 30), 0);
    auto before = digestCacheCounters();
    auto started = std::chrono::steady_clock::now();
    Validity v = check(requirement_.get());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
    EXPECT_FALSE(v.ok);
    // The full text is compared, naming the file whose size differs.
    EXPECT_EQ(v.error, "file modified: Contents/Resources/large.bin");
    EXPECT_EQ(digestCacheCounters().filesHashed, before.filesHashed);

    // The same size as signed, another content: hashed, the chunk that
    // differs found on several threads, whichever chunk it is.
    for (const off_t at : {off_t{0}, off_t{(20 << 20) - 1}, off_t{(9 << 20) + 5}}) {
        SCOPED_TRACE(at);
        // Restores the signed content, undoing the large size or the byte changed in the round
        // before. The offsets are the first byte, the last one at 20,971,519, and one inside at
        // 9,437,189.
        writeFile(large, std::string(20u << 20, 'a'));
        ASSERT_TRUE(check(requirement_.get()).ok);
        const int fd = ::open(large.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        // Overwrites one byte in place, so the size stays as signed and the digest is the one
        // thing that differs.
        ASSERT_EQ(::pwrite(fd, "b", 1, at), 1);
        ::close(fd);
        v = check(requirement_.get());
        EXPECT_EQ(v.error, "file modified: Contents/Resources/large.bin");
    }

    // Budgets: bytes to hash beyond the limit refuse before reading; a check
    // past its time refuses.
    writeFile(large, std::string(20u << 20, 'a'));
    auto code = StaticCode::createWithPath(bundle_.string());
    ASSERT_TRUE(code.has_value());
    CheckOptions options;
    // 1 MiB against a file of 20 MiB. The unchanged counter below shows that the amount is added
    // up before reading begins.
    options.maxHashedBytes = 1u << 20;
    before = digestCacheCounters();
    v = checkValidity(*code, requirement_.get(), trust_, options);
    EXPECT_FALSE(v.ok);
    EXPECT_NE(v.error.find("bundle too large to verify"), std::string::npos) << v.error;
    EXPECT_EQ(digestCacheCounters().filesHashed, before.filesHashed);
    // Starts again from the defaults each time, so that each limit is tested by itself.
    options = CheckOptions{};
    options.timeBudget = std::chrono::milliseconds(0);
    v = checkValidity(*code, requirement_.get(), trust_, options);
    EXPECT_FALSE(v.ok);
    EXPECT_EQ(v.error, "verification took too long");
    options = CheckOptions{};
    // The same bundle must also verify without parallel hashing.
    options.maxThreads = 1;
    v = checkValidity(*code, requirement_.get(), trust_, options);
    EXPECT_TRUE(v.ok) << v.error;
}

// Folders are implied by the files signed, so empty ones added are no
// difference; their nesting is still bounded.
TEST_F(Signing, AddedEmptyFoldersAreBoundedInDepth) {
    sign(*client_);
    fs::path deep = bundle_ / "Contents/Resources";
    // 40 levels below Resources are accepted; the 30 added later make 70 and are refused. The
    // exact limit lies in between and is not fixed by this test.
    for (int i = 0; i < 40; ++i) deep /= "d";
    fs::create_directories(deep);
    // The second check runs only when the first fails, since gtest evaluates the message just
    // then.
    EXPECT_TRUE(check(requirement_.get()).ok) << check(requirement_.get()).error;
    for (int i = 0; i < 30; ++i) deep /= "d";
    fs::create_directories(deep);
    const Validity v = check(requirement_.get());
    EXPECT_FALSE(v.ok);
    EXPECT_NE(v.error.find("bundle nested too deeply"), std::string::npos) << v.error;
}

TEST(TrustStoreParse, BoundedAndStrict) {
    const std::string key(64, 'a');
    const std::string anchor = "{\"name\":\"r\",\"publicKey\":\"" + key + "\"}";
    std::string many = "{\"anchors\":[";
    // Counting up to and including the limit gives one anchor more than allowed.
    for (std::size_t i = 0; i <= kMaxTrustAnchors; ++i) many += (i ? "," : "") + anchor;
    many += "]}";
    struct Case {
        const char* name;
        std::string text;
        const char* reason;  // nullptr: parsed
    };
    // An empty anchor list is a valid store, while empty text is not JSON. The oversized cases
    // must be refused for their size, before nesting or syntax is looked at.
    const Case cases[] = {
        {"one anchor", "{\"anchors\":[" + anchor + "]}", nullptr},
        {"no anchors", "{\"anchors\":[]}", nullptr},
        {"too many anchors", many, "too many anchors"},
        {"too large", std::string(kMaxTrustStoreSize + 1, ' '), "too large"},
        {"nested", "{\"anchors\":[[[" + anchor + "]]]}", "nested too deeply"},
        {"16 MiB of [", std::string(16u << 20, '['), "too large"},
        {"short key", "{\"anchors\":[{\"name\":\"r\",\"publicKey\":\"00\"}]}", "malformed anchor"},
        {"extra key", "{\"anchors\":[], \"more\": 1}", "malformed trust store"},
        {"not JSON", "anchors", "not JSON"},
        {"empty", "", "not JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        auto store = TrustStore::parse(c.text, &error);
        if (c.reason == nullptr) {
            EXPECT_TRUE(store.has_value()) << error;
        } else {
            EXPECT_FALSE(store.has_value());
            EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        }
    }
}

// The trust store decides who is admitted: a file someone else could have
// written, or a link to one, is refused with its reason.
TEST(TrustStoreFile, OnlyOursAndWritableByUsAlone) {
    testing::TempDir dir("codesign-test");
    ASSERT_TRUE(dir.made());
    TrustStore store;
    store.anchors.push_back({"r", PublicKey{}});
    const std::string good = dir.at("store");
    writeFile(good, store.serialize());
    // Set explicitly because the mode of a new file depends on the process's umask. Others may
    // read the store; what matters is that only the owner can write it.
    ASSERT_EQ(::chmod(good.c_str(), 0644), 0);
    std::string error;
    ASSERT_TRUE(TrustStore::fromFile(good, &error).has_value()) << error;

    const std::string groupWritable = dir.at("group-writable");
    writeFile(groupWritable, store.serialize());
    // This and the 0646 file each grant a single foreign write bit, one to the group and one to
    // others, so each bit must be checked by itself.
    ASSERT_EQ(::chmod(groupWritable.c_str(), 0664), 0);
    const std::string worldWritable = dir.at("world-writable");
    writeFile(worldWritable, store.serialize());
    ASSERT_EQ(::chmod(worldWritable.c_str(), 0646), 0);
    const std::string link = dir.at("link");
    // Leads to the accepted file, so the link alone is the reason for refusal.
    fs::create_symlink(good, link);
    const std::string fifo = dir.at("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        const char* reason;
    };
    std::vector<Case> cases = {
        {groupWritable, "writable by group or others"},
        {worldWritable, "writable by group or others"},
        {link, "symbolic link"},
        {fifo, "not a regular file"},
        {dir.at("missing"), "No such file"},
    };
    // Giving a file to another user needs root, so this case is added only when the tests run as
    // root.
    if (::geteuid() == 0) {
        const std::string theirs = dir.at("theirs");
        writeFile(theirs, store.serialize());
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        cases.push_back({theirs, "not owned by this user"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Cleared before each call so that a reason left by the previous one cannot satisfy the
        // search.
        error.clear();
        EXPECT_FALSE(TrustStore::fromFile(c.path, &error).has_value());
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        testing::ScopedEnv env("COMPANION_TRUST_STORE", c.path.c_str());
        error.clear();
        // Through the setting the same file gives a store without anchors instead of no store, and
        // the reason must still be reported.
        EXPECT_TRUE(TrustStore::fromSetting(&error).anchors.empty());
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace companion::codesign
