// Installation of a release from the HTTPS server: a squashfs image really
// mounted by the disk-image stand-in, the signature and build of the image
// and of the staging copy, and the exchange with the running bundle. Root
// only (loop mounts).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "build_settings.h"
#include "platform/codesign/codesign.h"
#include "process/runner.h"
#include "support/scoped.h"
#include "support/world.h"
#include "update/harness.h"
#include "update/update_world.h"

namespace companion {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::updates::BundleRecipe;
using testing::updates::TreeSnapshot;
using testing::updates::UpdaterHarness;
using testing::updates::UpdateServer;

constexpr const char* kManifest = "/companion/latest.json";
constexpr const char* kImagePath = "/releases/42.dmg";
const std::string kHost = build::updateServerHost;
const std::string kSignature = "La signature de la nouvelle version n'est pas valide : rien n'a été installé.";
const std::string kBuild = "La version téléchargée n'est pas celle annoncée.";
const std::string kRefused = "Adresse de téléchargement refusée.";

// What a release is made of; each bad release changes one thing.
struct ReleasePlan {
    BundleRecipe bundle;  // the application in the image
    std::string appName = "Tavio Files Companion.app";
    std::function<void(const std::string& app)> afterSigning;  // a change made after signing
    bool imageIsGarbage = false;                               // the body is not an image at all
    std::string url = "https://" + kHost + kImagePath;
    std::function<std::string(const std::string& digest)> manifestDigest = [](const std::string& d) { return d; };
    nlohmann::json imageRoute = nlohmann::json::object();  // extra keys ("stall")
};

// The application at `app` is refused for `reason` (what the updater logs),
// so that a case refused for another reason shows.
void expectRefusedFor(const std::string& app, const std::string& reason) {
    const auto code = codesign::StaticCode::createWithPath(app);
    ASSERT_TRUE(code);
    const codesign::Validity v = codesign::checkValidity(*code, nullptr, codesign::TrustStore::fromSetting());
    EXPECT_FALSE(v.ok);
    EXPECT_NE(v.error.find(reason), std::string::npos) << v.error;
}

class InstallTest : public testing::updates::ServedSuite {
protected:
    void SetUp() override {
        if (!testing::updates::canMountImages())
            GTEST_SKIP() << "loop mounts need root, /dev/loop-control and mksquashfs";
        testing::updates::installDiskImageTool(dir_.at("root"));
        fs::create_directories(tmp());
        makeRunning();
    }

    std::string apps() const { return dir_.at("Applications"); }
    std::string bundlePath() const { return apps() + "/Tavio Files Companion.app"; }
    std::string tmp() const { return dir_.at("tmp"); }
    // The world of the installation probe (one installation in a process of
    // its own): this test's home and root, and the update server.
    platform::Environment probeEnvironment() const {
        return testing::World::shared().environment({{"COMPANION_HOME", dir_.at("home")},
                                                     {"COMPANION_SYSTEM_ROOT", dir_.at("root")},
                                                     {"COMPANION_CA_FILE", server_->caFile()},
                                                     {"COMPANION_CONNECT_TO", server_->connectTo()}});
    }

    void makeRunning() {
        BundleRecipe running;
        running.build = 41;
        running.version = "1.1";
        testing::updates::makeBundle(bundlePath(), running);
        runningSnapshot_ = testing::updates::snapshot(bundlePath());
    }

    // Builds the release of `plan`, serves it, and returns the snapshot of
    // its application.
    TreeSnapshot serve(const ReleasePlan& plan) {
        const std::string content = dir_.at("release/content");
        fs::remove_all(dir_.at("release"));
        fs::create_directories(content);
        const std::string app = content + "/" + plan.appName;
        testing::updates::makeBundle(app, plan.bundle);
        if (plan.afterSigning) plan.afterSigning(app);
        const std::string image = dir_.at("release/image.dmg");
        if (plan.imageIsGarbage) {
            std::ofstream(image) << std::string(4096, 'x');
        } else {
            testing::updates::makeImage(content, image);
        }
        nlohmann::json route = {{"file", image}};
        route.update(plan.imageRoute);
        server_->route(kImagePath, route);
        const nlohmann::json m = {{"version", "1.2"},
                                  {"build", 42},
                                  {"url", plan.url},
                                  {"sha256", plan.manifestDigest(testing::updates::sha256Hex(image))}};
        server_->route(kManifest, {{"status", 200}, {"body", m.dump()}});
        server_->forgetRequests();
        return testing::updates::snapshot(app);
    }

    UpdaterOptions options() {
        UpdaterOptions o;
        o.bundle = platform::Bundle::open(bundlePath());
        o.url = server_->settings();
        o.requestTimeout = std::chrono::milliseconds(static_cast<long>(1500 * testing::kSlowdown));
        o.temporaryDirectory = tmp();
        o.systemVersion = [] { return platform::OperatingSystemVersion{14, 0, 0}; };
        o.notifications = &noBus_;
        o.restart = [this](const std::string& path) { restartedWith_ = path; };
        return o;
    }

    // Checks, installs, and returns the final state.
    std::optional<State> install(UpdaterOptions o) {
        UpdaterHarness h(std::move(o));
        const auto checked = h.check(false);
        if (!checked || checked->kind != State::Kind::available) return checked;
        h.on([&] { h.updater().install(); });
        return h.waitFor(
            [](const State& s) { return s.kind == State::Kind::failed || s.kind == State::Kind::upToDate; });
    }

    void expectNothingLeft() {
        EXPECT_EQ(testing::updates::entriesStartingWith(apps(), ".Tavio Files Companion "), std::vector<std::string>{});
        EXPECT_EQ(testing::updates::entriesStartingWith(tmp(), "companion-update-"), std::vector<std::string>{});
        EXPECT_EQ(testing::updates::mountsBelow(dir_.path()), std::vector<std::string>{});
    }

    TempDir dir_{"update-install"};
    ScopedEnv home_{"COMPANION_HOME", dir_.at("home").c_str()};
    ScopedEnv root_{"COMPANION_SYSTEM_ROOT", dir_.at("root").c_str()};
    platform::UserNotificationCenter noBus_{std::nullopt};
    TreeSnapshot runningSnapshot_;
    std::optional<std::string> restartedWith_;
};

TEST_F(InstallTest, InstallsTheReleaseInPlaceOfTheRunningBundle) {
    const struct {
        const char* name;
        std::function<std::string(const std::string&)> digest;
    } cases[] = {
        {"digest in lower case", [](const std::string& d) { return d; }},
        {"digest in upper case",
         [](const std::string& d) {
             std::string u = d;
             for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return u;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeRunning();
        restartedWith_.reset();
        ReleasePlan plan;
        plan.manifestDigest = c.digest;
        const TreeSnapshot release = serve(plan);
        ASSERT_NE(release, runningSnapshot_);
        EXPECT_EQ(install(options()), State::upToDate());
        EXPECT_EQ(restartedWith_, bundlePath());
        EXPECT_EQ(testing::updates::snapshot(bundlePath()), release);
        // Its link inside the bundle came along.
        EXPECT_EQ(fs::read_symlink(bundlePath() + "/Contents/first-resource"), "Resources/file-0.txt");
        // What is installed passes the check a later installation would make.
        const auto code = codesign::StaticCode::createWithPath(bundlePath());
        ASSERT_TRUE(code);
        EXPECT_TRUE(codesign::checkValidity(*code, nullptr, codesign::TrustStore::fromSetting()).ok);
        EXPECT_EQ(server_->requestedPaths(), (std::vector<std::string>{kManifest, kImagePath}));
        expectNothingLeft();
    }
}

struct BadRelease {
    const char* name;
    std::function<void(ReleasePlan&)> change;
    std::string message;
    std::function<void(UpdaterOptions&)> adjust = {};
    bool imageRequested = true;
};

// Mounts `dir` on itself read-only for the scope: root writes anywhere
// else.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(const std::string& dir) : dir_(dir) {
        ok_ = runCommand("/usr/bin/mount", {"--bind", dir, dir}, std::nullopt, std::nullopt, 10).status == 0 &&
              runCommand("/usr/bin/mount", {"-o", "remount,ro,bind", dir}, std::nullopt, std::nullopt, 10).status == 0;
    }
    ~ReadOnlyFolder() { (void)runCommand("/usr/bin/umount", {dir_}, std::nullopt, std::nullopt, 10); }
    bool ok() const { return ok_; }

private:
    std::string dir_;
    bool ok_ = false;
};

TEST_F(InstallTest, RefusesEveryBadReleaseAndLeavesTheBundleAsItWas) {
    const std::string replace =
        "Impossible de remplacer l'application (volume en lecture seule). "
        "Téléchargez-la depuis le site.";
    const BadRelease cases[] = {
        {"another host",
         [](ReleasePlan& p) { p.url = "https://downloads.example.com/releases/42.dmg"; },
         kRefused,
         {},
         false},
        {"http", [](ReleasePlan& p) { p.url = "http://" + kHost + kImagePath; }, kRefused, {}, false},
        {"host in another letter case",
         [](ReleasePlan& p) { p.url = "https://UPDATES.quillorbit.es/releases/42.dmg"; },
         kRefused,
         {},
         false},
        {"digest mismatch",
         [](ReleasePlan& p) { p.manifestDigest = [](const std::string&) { return std::string(64, 'a'); }; },
         "Le fichier téléchargé n'est pas celui annoncé (empreinte différente)."},
        {"digest with a blank", [](ReleasePlan& p) { p.manifestDigest = [](const std::string& d) { return d + " "; }; },
         "Le fichier téléchargé n'est pas celui annoncé (empreinte différente)."},
        {"not a disk image", [](ReleasePlan& p) { p.imageIsGarbage = true; }, "Image disque illisible."},
        {"image without the application", [](ReleasePlan& p) { p.appName = "Something Else.app"; },
         "L'application est absente de l'image disque."},
        {"signed by another team", [](ReleasePlan& p) { p.bundle.identity = testing::kOtherTeamIdentity; }, kSignature},
        {"signed by a key that is not an anchor", [](ReleasePlan& p) { p.bundle.identity = testing::kRogueIdentity; },
         kSignature},
        {"not notarized", [](ReleasePlan& p) { p.bundle.notarized = false; }, kSignature},
        {"another identifier", [](ReleasePlan& p) { p.bundle.identifier = "es.quillorbit.tavio.companion.beta"; },
         kSignature},
        {"not signed", [](ReleasePlan& p) { p.bundle.sign = false; }, kSignature},
        {"a file changed after signing",
         [](ReleasePlan& p) {
             p.afterSigning = [](const std::string& app) {
                 std::ofstream(app + "/Contents/Resources/file-3.txt", std::ios::app) << "changed";
             };
         },
         kSignature},
        {"a file added after signing",
         [](ReleasePlan& p) {
             p.afterSigning = [](const std::string& app) { std::ofstream(app + "/Contents/Resources/extra") << "x"; };
         },
         kSignature},
        {"modes changed after signing: a setuid executable, a world-writable resource",
         [](ReleasePlan& p) {
             p.afterSigning = [](const std::string& app) {
                 ::chmod((app + "/Contents/MacOS/Tavio Files Companion").c_str(), 04755);
                 ::chmod((app + "/Contents/Resources/file-2.txt").c_str(), 0666);
                 expectRefusedFor(app, "unsafe mode");
             };
         },
         kSignature},
        {"links to ../../../etc/passwd and /etc/shadow, listed in a signature by the team",
         [](ReleasePlan& p) {
             p.afterSigning = [](const std::string& app) {
                 const std::map<std::string, std::string> links = {
                     {"Contents/Resources/passwd", "../../../../../../../../../../etc/passwd"},
                     {"Contents/Resources/shadow", "/etc/shadow"}};
                 for (const auto& [path, target] : links) fs::create_symlink(target, app + "/" + path);
                 testing::updates::signEditedListing(app, testing::kGoodIdentity, [&links](nlohmann::json& files) {
                     for (const auto& [path, target] : links) files[path] = {{"symlink", target}};
                 });
                 expectRefusedFor(app, "symbolic link leaves the bundle: Contents/Resources/passwd");
             };
         },
         kSignature},
        {"an absolute link alone, listed in a signature by the team",
         [](ReleasePlan& p) {
             p.afterSigning = [](const std::string& app) {
                 fs::create_symlink("/Applications/Other.app", app + "/Contents/Helpers");
                 testing::updates::signEditedListing(app, testing::kGoodIdentity, [](nlohmann::json& files) {
                     files["Contents/Helpers"] = {{"symlink", "/Applications/Other.app"}};
                 });
                 expectRefusedFor(app, "symbolic link to an absolute path: Contents/Helpers");
             };
         },
         kSignature},
        {"build older than announced", [](ReleasePlan& p) { p.bundle.build = 41; }, kBuild},
        {"build newer than announced", [](ReleasePlan& p) { p.bundle.build = 43; }, kBuild},
        {"build not a number", [](ReleasePlan& p) { p.bundle.buildText = "42b"; }, kBuild},
        {"body past the size bound", [](ReleasePlan&) {}, "Le fichier téléchargé dépasse la taille permise.",
         [](UpdaterOptions& o) { o.maxImageBytes = 1024; }},
        {"server stalls",
         [](ReleasePlan& p) {
             p.imageRoute = {{"stall", 20}};
         },
         "La requête a expiré."},
    };
    for (const BadRelease& c : cases) {
        SCOPED_TRACE(c.name);
        ReleasePlan plan;
        c.change(plan);
        serve(plan);
        UpdaterOptions o = options();
        if (c.adjust) c.adjust(o);
        restartedWith_.reset();
        const auto final = install(std::move(o));
        ASSERT_TRUE(final);
        EXPECT_EQ(*final, State::failed(c.message)) << final->text;
        EXPECT_FALSE(restartedWith_);
        EXPECT_EQ(testing::updates::snapshot(bundlePath()), runningSnapshot_);
        const auto paths = server_->requestedPaths();
        EXPECT_EQ(std::count(paths.begin(), paths.end(), kImagePath), c.imageRequested ? 1 : 0);
        expectNothingLeft();
    }

    SCOPED_TRACE("unwritable application folder");
    serve(ReleasePlan{});
    {
        ReadOnlyFolder readOnly(apps());
        ASSERT_TRUE(readOnly.ok());
        EXPECT_EQ(install(options()), State::failed(replace));
        EXPECT_EQ(testing::updates::snapshot(bundlePath()), runningSnapshot_);
    }
    expectNothingLeft();
}

// The staging copy is checked again after it is copied: a change made to it
// before the exchange (anyone who may write to the application folder)
// is caught, and the running bundle stays as it was.
TEST_F(InstallTest, RefusesAStagingCopyChangedAfterTheCopy) {
    serve(ReleasePlan{});
    UpdaterOptions o = options();
    auto changed = std::make_shared<std::atomic<bool>>(false);
    const std::string folder = apps();
    o.stepReached = [changed, folder](InstallStep step) {
        if (step != InstallStep::copying || *changed) return;
        for (const std::string& name : testing::updates::entriesStartingWith(folder, ".Tavio Files Companion ")) {
            const std::string file = folder + "/" + name + "/Contents/Info.plist";
            if (fs::exists(file)) {
                std::ofstream(file, std::ios::app) << "<!-- changed -->";
                *changed = true;
            }
        }
    };
    EXPECT_EQ(install(std::move(o)), State::failed(kSignature));
    EXPECT_TRUE(*changed);
    EXPECT_EQ(testing::updates::snapshot(bundlePath()), runningSnapshot_);
    expectNothingLeft();
}

// Whatever modes and owners the image holds, what reaches the application
// folder is folders 0755 and files 0644 or 0755 as signed, owned by the
// installing user (root here): no setuid, setgid, sticky or group- or
// other-writable bit. Folders and the signature file are not sealed, so the
// image's verify; files keep the modes that were signed.
TEST_F(InstallTest, InstallsOnlyTheSignedModes) {
    ReleasePlan plan;
    plan.afterSigning = [](const std::string& app) {
        const std::pair<const char*, mode_t> modes[] = {
            {"Contents", 02777},
            {"Contents/Resources", 01777},
            {"Contents/MacOS", 0775},
            {"Contents/_CodeSignature/CodeSignature", 0666},
            {"Contents/MacOS/Tavio Files Companion", 0700},
            {"Contents/Resources/file-1.txt", 0600},
            {"Contents/Resources/file-2.txt", 0444},
        };
        for (const auto& [path, mode] : modes) ASSERT_EQ(::chmod((app + "/" + path).c_str(), mode), 0) << path;
        ASSERT_EQ(::lchown((app + "/Contents/Resources/file-3.txt").c_str(), 65534, 65534), 0);
    };
    serve(plan);
    EXPECT_EQ(install(options()), State::upToDate());
    EXPECT_EQ(restartedWith_, bundlePath());
    std::vector<std::string> wrong;
    auto expectMode = [&wrong](const std::string& path, mode_t want) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || (st.st_mode & 07777) != want || st.st_uid != ::geteuid()) {
            wrong.push_back(path + " " + std::to_string(st.st_mode & 07777) + " uid " + std::to_string(st.st_uid));
        }
    };
    expectMode(bundlePath(), 0755);
    for (const auto& entry : fs::recursive_directory_iterator(bundlePath())) {
        const std::string path = entry.path().string();
        if (entry.is_symlink()) continue;
        const bool executable = path == bundlePath() + "/Contents/MacOS/Tavio Files Companion";
        expectMode(path, entry.is_directory() || executable ? 0755 : 0644);
    }
    EXPECT_EQ(wrong, std::vector<std::string>{});
    const auto code = codesign::StaticCode::createWithPath(bundlePath());
    ASSERT_TRUE(code);
    EXPECT_TRUE(codesign::checkValidity(*code, nullptr, codesign::TrustStore::fromSetting()).ok);
    expectNothingLeft();
}

// A tmpfs of its own mounted on a folder for the scope.
class SmallVolume {
public:
    SmallVolume(const std::string& dir, const std::string& size) : dir_(dir) {
        fs::create_directories(dir);
        ok_ = runCommand("/usr/bin/mount", {"-t", "tmpfs", "-o", "size=" + size + ",mode=0755", "tmpfs", dir},
                         std::nullopt, std::nullopt, 10)
                  .status == 0;
    }
    ~SmallVolume() {
        if (ok_) (void)runCommand("/usr/bin/umount", {dir_}, std::nullopt, std::nullopt, 10);
    }
    bool ok() const { return ok_; }

    // Fills it but for `spare` bytes.
    bool fillLeaving(std::uint64_t spare) const {
        struct statvfs v {};
        if (::statvfs(dir_.c_str(), &v) != 0) return false;
        const std::uint64_t free = std::uint64_t{v.f_bavail} * v.f_frsize;
        if (free <= spare) return false;
        std::ofstream out(dir_ + "/filler", std::ios::binary);
        const std::string block(64u << 10, 'f');
        for (std::uint64_t left = free - spare; left > 0;) {
            const std::uint64_t n = std::min<std::uint64_t>(left, block.size());
            out.write(block.data(), static_cast<std::streamsize>(n));
            left -= n;
        }
        return out.good();
    }

private:
    std::string dir_;
    bool ok_ = false;
};

// A full application volume: the copy beside the running bundle fails part
// way through a file, the message gives that cause in the user's language
// from the bundle's tables, and the log keeps the errno.
TEST_F(InstallTest, AFullApplicationVolumeIsSaidInTheUsersLanguage) {
    ReleasePlan plan;
    plan.bundle.largeResourceBytes = 2u << 20;
    const std::string probe = std::string(COMPANION_HELPERS_DIR) + "/install_probe";
    platform::Environment env = probeEnvironment();
    env.erase("LC_ALL");
    env.erase("LC_MESSAGES");
    env.erase("LANG");
    const struct {
        const char* language;
        std::string message;
    } cases[] = {
        {"fr",
         "failed: Impossible de remplacer l'application (plus d'espace libre sur le volume). "
         "Téléchargez-la depuis le site.\n"},
        {"en",
         "failed: Cannot replace the application (no free space left on the volume). "
         "Download it from the website.\n"},
    };
    {
        SmallVolume volume(apps(), "8m");
        ASSERT_TRUE(volume.ok());
        BundleRecipe running;
        running.build = 41;
        running.stringTables = true;
        testing::updates::makeBundle(bundlePath(), running);
        const TreeSnapshot before = testing::updates::snapshot(bundlePath());
        ASSERT_TRUE(volume.fillLeaving(256u << 10));
        for (const auto& c : cases) {
            SCOPED_TRACE(c.language);
            serve(plan);
            env["LANGUAGE"] = c.language;
            const CommandResult r =
                runCommand(probe, {bundlePath(), tmp(), "none", "0"}, std::nullopt, env, 60 * testing::kSlowdown);
            EXPECT_EQ(r.status, 1) << r.output << r.errorOutput;
            EXPECT_EQ(r.output, c.message);
            EXPECT_NE(r.errorOutput.find("No space left on device (ENOSPC)"), std::string::npos) << r.errorOutput;
            EXPECT_EQ(testing::updates::snapshot(bundlePath()), before);
            EXPECT_EQ(testing::updates::entriesStartingWith(apps(), ".Tavio Files Companion "),
                      std::vector<std::string>{});
        }
    }
    expectNothingLeft();
}

// As the setup application restarts: the installed copy starts as a new
// instance and the installing process ends.
TEST_F(InstallTest, FromTheSetupApplicationTheNewCopyStartsAsANewInstance) {
    serve(ReleasePlan{});
    const std::string launches = dir_.at("launches.log");
    platform::Environment env = testing::World::shared().environment();
    env["COMPANION_HOME"] = dir_.at("home");
    env["COMPANION_SYSTEM_ROOT"] = dir_.at("root");
    env["COMPANION_CA_FILE"] = server_->caFile();
    env["COMPANION_CONNECT_TO"] = server_->connectTo();
    env["COMPANION_TEST_LAUNCH_LOG"] = launches;
    const CommandResult r =
        runCommand(std::string(COMPANION_HELPERS_DIR) + "/install_probe",
                   {bundlePath(), tmp(), "none", "0", "relaunch"}, std::nullopt, env, 60 * testing::kSlowdown);
    EXPECT_EQ(r.status, 0) << r.output << r.errorOutput;
    const auto deadline = UpdaterHarness::deadline(10);
    std::string text;
    while (text.empty() && dispatch::Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(launches);
        std::getline(in, text);
    }
    // The new build, started with no argument: the setup application.
    EXPECT_EQ(text, "build 42 ");
    expectNothingLeft();
}

// The installing process killed at each step leaves the old or the new
// application whole, and the next attempt ends with the new one.
TEST_F(InstallTest, SurvivesAKillAtEveryStep) {
    const struct {
        const char* step;
        int nth;
        bool newAfterKill;
    } cases[] = {
        {"downloading", 1, false}, {"downloaded", 1, false}, {"attached", 1, false},
        {"verified", 1, false},    {"copying", 1, false},    {"copying", 9, false},
        {"staged", 1, false},      {"exchanged", 1, true},   {"finished", 1, true},
    };
    const std::string probe = std::string(COMPANION_HELPERS_DIR) + "/install_probe";
    platform::Environment env = probeEnvironment();
    const double limit = 60 * testing::kSlowdown;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.step) + " #" + std::to_string(c.nth));
        makeRunning();
        const TreeSnapshot release = serve(ReleasePlan{});
        const CommandResult killed =
            runCommand(probe, {bundlePath(), tmp(), c.step, std::to_string(c.nth)}, std::nullopt, env, limit);
        ASSERT_EQ(killed.status, SIGKILL) << killed.output << killed.errorOutput;
        EXPECT_EQ(testing::updates::snapshot(bundlePath()), c.newAfterKill ? release : runningSnapshot_);

        const CommandResult again = runCommand(probe, {bundlePath(), tmp(), "none", "0"}, std::nullopt, env, limit);
        EXPECT_EQ(again.status, c.newAfterKill ? 3 : 0) << again.output << again.errorOutput;
        EXPECT_EQ(testing::updates::snapshot(bundlePath()), release);
        expectNothingLeft();
    }
}

}  // namespace
}  // namespace companion
