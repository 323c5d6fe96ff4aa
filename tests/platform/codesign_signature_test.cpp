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

#include "platform/codesign.h"
#include "support/scoped.h"

namespace companion::codesign {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTeam = "QB7T2VX9LM";
constexpr const char* kClientRequirement =
    "(identifier \"es.quillorbit.tavio\" or identifier \"es.quillorbit.tavio.dev\" or identifier "
    "\"es.quillorbit.tavio.sandboxtest\") and anchor apple generic and (certificate "
    "leaf[field.1.2.840.113635.100.6.1.9] exists or certificate leaf[field.1.2.840.113635.100.6.1.25.1] exists or "
    "certificate leaf[subject.OU] = \"QB7T2VX9LM\")";

void writeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << path;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string infoPlist(const std::string& executable) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>es.quillorbit.tavio.dev</string>"
           "<key>CFBundleExecutable</key><string>" +
           executable + "</string></dict></plist>\n";
}

// One root with a client identity, and a foreign root with its own identity.
class Signing : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = new Identity(*makeRootIdentity("Test Root"));
        IdentityRequest request;
        request.subject = {{"OU", kTeam}, {"CN", "Code Signing (QB7T2VX9LM)"}};
        request.fields = {"1.2.840.113635.100.6.1.9"};
        request.teamIdentifier = kTeam;
        client_ = new Identity(*issueIdentity(*root_, request));
        foreignRoot_ = new Identity(*makeRootIdentity("Test Root"));
        foreign_ = new Identity(*issueIdentity(*foreignRoot_, request));
    }
    static void TearDownTestSuite() {
        delete root_;
        delete client_;
        delete foreignRoot_;
        delete foreign_;
    }

    void SetUp() override {
        ASSERT_TRUE(dir_.made());
        bundle_ = dir_.at("Test App.app");
        makeBundle(bundle_);
        trust_.anchors.push_back({"Test Root", root_->key.publicKey()});
        requirement_ = *requirementCreateWithString(kClientRequirement);
    }

    static void makeBundle(const fs::path& bundle) {
        writeFile(bundle / "Contents/Info.plist", infoPlist("test app"));
        writeFile(bundle / "Contents/MacOS/test app", "#!/bin/sh\necho hello\n");
        writeFile(bundle / "Contents/Resources/data.bin", std::string("\0\1\2binary", 9));
        fs::create_directories(bundle / "Contents/Helpers");
        fs::create_symlink("../MacOS/test app", bundle / "Contents/Helpers/tool");
    }

    Validity check(const Requirement* requirement) const {
        auto code = StaticCode::createWithPath(bundle_.string());
        EXPECT_TRUE(code.has_value());
        if (!code) return {};
        return checkValidity(*code, requirement, trust_);
    }

    void sign(const Identity& identity, const std::string& identifier = "es.quillorbit.tavio.dev",
              bool notarized = false) const {
        std::string error;
        ASSERT_TRUE(signBundle(bundle_.string(), identity, identifier, notarized, &error)) << error;
    }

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
    sign(*client_, "es.quillorbit.tavio.dev", true);
    const Validity v = check(requirement_.get());
    ASSERT_TRUE(v.ok) << v.error;
    ASSERT_TRUE(v.facts.has_value());
    EXPECT_EQ(v.facts->identifier, "es.quillorbit.tavio.dev");
    EXPECT_EQ(v.facts->teamIdentifier, kTeam);
    EXPECT_TRUE(v.facts->anchoredToTrustedRoot);
    EXPECT_TRUE(v.facts->notarized);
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
    ca.authority = true;
    auto intermediate = issueIdentity(*root_, ca);
    ASSERT_TRUE(intermediate.has_value());
    IdentityRequest leaf;
    leaf.subject = {{"OU", kTeam}};
    leaf.teamIdentifier = kTeam;
    auto identity = issueIdentity(*intermediate, leaf);
    ASSERT_TRUE(identity.has_value());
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
    std::string text = readFile(file);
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
        {"leaf subject edited", [](const fs::path& b) { editSignature(b, "Code Signing (QB7T2VX9LM)", "Anyone"); },
         "certificate signature does not verify"},
        {"digest edited",
         [](const fs::path& b) {
             const std::string text = readFile(b / kSignatureFile);
             const std::size_t at = text.find("\"sha256\": \"") + 11;
             editSignature(b, text.substr(at, 64), std::string(64, '0'));
         },
         "signature does not verify"},
        {"truncated signature",
         [](const fs::path& b) {
             const std::string text = readFile(b / kSignatureFile);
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
    std::string content = readFile(file);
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
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(saveIdentity(*client_, folder)) << "an existing key is never replaced";
    auto loaded = loadIdentity(folder, &error);
    ASSERT_TRUE(loaded.has_value()) << error;
    EXPECT_EQ(loaded->key.publicKey(), client_->key.publicKey());

    const std::string storePath = dir_.at("trust-store");
    writeFile(storePath, trust_.serialize());
    ::setenv("COMPANION_TRUST_STORE", storePath.c_str(), 1);
    trust_ = TrustStore::fromSetting();
    ::unsetenv("COMPANION_TRUST_STORE");
    ASSERT_EQ(trust_.anchors.size(), 1u);
    sign(*loaded);
    EXPECT_TRUE(check(requirement_.get()).ok);

    // A chain that does not belong to the key is refused.
    fs::copy_file(fs::path(folder) / "chain.json", dir_.at("chain.json"));
    ASSERT_TRUE(saveIdentity(*foreign_, dir_.at("other")));
    fs::copy_file(dir_.at("chain.json"), dir_.at("other/chain.json"), fs::copy_options::overwrite_existing);
    EXPECT_FALSE(loadIdentity(dir_.at("other"), &error).has_value());
    EXPECT_NE(error.find("not for key.pem"), std::string::npos) << error;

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

TEST_F(Signing, StaticCodeNeedsADirectory) {
    EXPECT_TRUE(StaticCode::createWithPath(bundle_.string()).has_value());
    EXPECT_FALSE(StaticCode::createWithPath((bundle_ / "Contents/Info.plist").string()).has_value());
    EXPECT_FALSE(StaticCode::createWithPath(dir_.at("missing.app")).has_value());
    EXPECT_FALSE(StaticCode::createWithPath("").has_value());
}

TEST(BundleContainingExecutable, Cases) {
    testing::TempDir dir("codesign-test");
    ASSERT_TRUE(dir.made());
    const fs::path app = dir.at("Tavio Files Dev.app");
    writeFile(app / "Contents/Info.plist", infoPlist("companionctl"));
    writeFile(app / "Contents/MacOS/companionctl", "x");
    writeFile(app / "Contents/MacOS/other", "x");
    writeFile(app / "Contents/Resources/companionctl", "x");
    fs::create_symlink("companionctl", app / "Contents/MacOS/link");
    const fs::path noPlist = dir.at("NoPlist.app");
    writeFile(noPlist / "Contents/MacOS/companionctl", "x");
    const fs::path badPlist = dir.at("Bad.app");
    writeFile(badPlist / "Contents/Info.plist", "<plist><dict><key>CFBundleExecutable</key>");
    writeFile(badPlist / "Contents/MacOS/companionctl", "x");
    const fs::path notApp = dir.at("Folder");
    writeFile(notApp / "Contents/Info.plist", infoPlist("companionctl"));
    writeFile(notApp / "Contents/MacOS/companionctl", "x");

    struct Case {
        fs::path executable;
        std::optional<fs::path> bundle;
    };
    const Case cases[] = {
        {app / "Contents/MacOS/companionctl", app},
        {app / "Contents/MacOS/other", std::nullopt},
        {app / "Contents/MacOS/companionctl (deleted)", std::nullopt},
        {app / "Contents/MacOS/link", std::nullopt},
        {app / "Contents/Resources/companionctl", std::nullopt},
        {app / "Contents/MacOS", std::nullopt},
        {noPlist / "Contents/MacOS/companionctl", std::nullopt},
        {badPlist / "Contents/MacOS/companionctl", std::nullopt},
        {notApp / "Contents/MacOS/companionctl", std::nullopt},
        {"companionctl", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto bundle = bundleContainingExecutable(c.executable.string());
        EXPECT_EQ(bundle.has_value(), c.bundle.has_value()) << c.executable;
        if (bundle && c.bundle) {
            EXPECT_EQ(*bundle, c.bundle->string());
        }
    }
}

}  // namespace
}  // namespace companion::codesign
