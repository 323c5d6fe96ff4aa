// Check-to-move races: a swapper process flips items and their parent
// folders between the real entry and a symbolic link to a victim folder, or
// exchanges an item with one of the user's documents, while the uninstaller
// and the launch-item removal run, round after round. Whatever the timing,
// nothing of the victim folder may move, and only the entry that was
// checked may reach the Trash.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "care/care_world.h"
#include "care/launch_items.h"
#include "care/script_host.h"
#include "care/uninstaller.h"
#include "platform/os/files.h"
#include "platform/os/child_process.h"
#include "support/recording_tool.h"

namespace companion::care {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CareWorld;
using testing::inodeOf;
using testing::present;
using testing::writeText;

constexpr UninstallTimings kQuick{1000ms, 20ms, 20ms};

// The swapper, started on triples (path, link target, kind) and stopped
// when the test ends.
class Swapper {
public:
    explicit Swapper(const std::vector<std::string>& triples) {
        platform::SpawnOptions options;
        options.executable = std::string(COMPANION_HELPERS_DIR) + "/path_swapper";
        options.arguments = triples;
        std::string error;
        auto process = platform::Process::spawn(options, &error);
        EXPECT_TRUE(process) << error;
        if (!process) return;
        process_.emplace(std::move(*process));
        ready_ = testing::LineReader(process_->fd(platform::Stream::output)).next(10s).has_value();
    }
    ~Swapper() { stop(); }
    void stop() {
        if (!process_) return;
        process_->signal(SIGKILL);
        process_->waitUntilExit();
        process_.reset();
    }
    bool ready() const { return ready_; }

private:
    std::optional<platform::Process> process_;
    bool ready_ = false;
};

// What the victim folder holds: every entry's inode, so that a move of any
// of them (even one put back) shows.
std::map<std::string, ino_t> snapshot(const std::string& folder) {
    std::map<std::string, ino_t> entries;
    for (const auto& e : fs::recursive_directory_iterator(folder)) entries[e.path()] = inodeOf(e.path());
    return entries;
}

void emptyTrash(const CareWorld& world) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(world.trash(), ec)) fs::remove_all(e.path(), ec);
}

// The path of `name` inside a folder we hold open, whatever the folder's
// name is at the moment.
std::string inHeld(int folderFd, const std::string& name) {
    return "/proc/self/fd/" + std::to_string(folderFd) + "/" + name;
}

class CheckToMove : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(world_.made());
        victim_ = world_.at("victim");
        testing::makeBundle(victim_, "Race", {"com.example.care.race", {}, {}, false, "/bin/true"});
        writeText(victim_ + "/com.example.care.race/precious", "victim");
        writeText(victim_ + "/com.example.care.race.log", "victim log");
        writeText(victim_ + "/com.example.care.race.plist", plist());
        fs::create_directories(world_.library("Caches/com.example.care.race"));
        fs::create_directories(world_.library("Logs"));
        before_ = snapshot(victim_);
    }

    static std::string plist() { return testing::plistOf({{"Label", "com.example.care.race"}}); }

    // The victim is exactly as it was: checked after every round, so that
    // the round that moved something is the one that fails.
    void expectVictimUntouched(int round) {
        ASSERT_EQ(snapshot(victim_), before_) << "round " << round << " moved something of the victim folder";
    }

    CareWorld world_{"care-race"};
    std::string victim_;
    std::map<std::string, ino_t> before_;
};

// The uninstaller: the bundle's folder, a related item and a related item's
// folder each flip to a link into the victim folder.
TEST_F(CheckToMove, UninstallerNeverMovesThroughASwappedPath) {
    const std::string apps = world_.home() + "/Applications";
    const platform::UniqueFd realApps(::open(apps.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const platform::UniqueFd realLogs(::open(world_.library("Logs").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(realApps && realLogs);
    Swapper swapper({apps, victim_, "dir", world_.library("Caches/com.example.care.race"),
                     victim_ + "/com.example.care.race", "dir", world_.library("Logs"), victim_, "dir"});
    ASSERT_TRUE(swapper.ready());

    const std::string bundle = apps + "/Race.app";
    const std::string cache = world_.library("Caches/com.example.care.race");
    const std::string log = world_.library("Logs/com.example.care.race.log");
    std::map<std::string, std::map<std::string, int>> seen;
    constexpr int kRounds = 1500;
    for (int round = 0; round < kRounds; ++round) {
        if (!present(inHeld(realApps.get(), "Race.app"))) {
            testing::makeBundle(inHeld(realApps.get(), ""), "Race",
                                {"com.example.care.race", {}, {}, false, "/bin/true"});
        }
        if (!present(inHeld(realLogs.get(), "com.example.care.race.log"))) {
            writeText(inHeld(realLogs.get(), "com.example.care.race.log"), "ours");
        }
        const StatusTable statuses = uninstall(prepareUninstall({{bundle, cache, log}}), kQuick);
        for (const auto& [path, status] : statuses) ++seen[path][status];
        expectVictimUntouched(round);
        if (HasFatalFailure()) return;
        if (round % 100 == 99) emptyTrash(world_);
    }
    // The race was run, not dodged: each path was both moved and refused.
    for (const std::string& path : {bundle, cache, log}) {
        EXPECT_GT(seen[path][""], 0) << path;
        EXPECT_GT(seen[path]["invalid"], 0) << path;
    }
}

// The administrator fallback under the same swapper: the Trash on a file
// system of its own, so that every bundle needs the root shell's mv.
TEST_F(CheckToMove, AdministratorFallbackNeverMovesThroughASwappedFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "the fallback's stand-ins need root";
    fs::create_directories(world_.trash());
    if (::mount("tmpfs", world_.trash().c_str(), "tmpfs", 0, "size=64m") != 0) GTEST_SKIP() << "cannot mount a tmpfs";
    struct Unmount {
        std::string point;
        ~Unmount() { ::umount2(point.c_str(), MNT_DETACH); }
    } unmount{world_.trash()};
    testing::ScriptHost host(world_.root());
    const std::string apps = world_.home() + "/Applications";
    const platform::UniqueFd realApps(::open(apps.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    Swapper swapper({apps, victim_, "dir"});
    ASSERT_TRUE(swapper.ready());

    const std::string bundle = apps + "/Race.app";
    std::map<std::string, int> seen;
    constexpr int kRounds = 150;
    for (int round = 0; round < kRounds; ++round) {
        if (!present(inHeld(realApps.get(), "Race.app"))) {
            testing::makeBundle(inHeld(realApps.get(), ""), "Race",
                                {"com.example.care.race", {}, {}, false, "/bin/true"});
        }
        const StatusTable statuses = uninstall(prepareUninstall({{bundle}}), kQuick);
        ++seen[statuses.at(bundle)];
        expectVictimUntouched(round);
        if (HasFatalFailure()) return;
        if (round % 20 == 19) emptyTrash(world_);
    }
    EXPECT_GT(seen[""], 0);
    EXPECT_GT(seen["invalid"], 0);
    EXPECT_FALSE(host.scripts().empty());
}

// Launch-item removal: the user's LaunchAgents folder flips to a link into
// the victim folder; in the daemons' folder (moved by the root shell) the
// property list itself flips to a link to the victim's.
TEST_F(CheckToMove, LaunchItemRemovalNeverMovesThroughASwappedPath) {
    companion::testing::RecordingTool launchctl(world_.root(), "/bin/launchctl");
    testing::ScriptHost host(world_.root());
    const std::string agents = world_.home() + "/Library/LaunchAgents";
    const std::string daemons = world_.root() + "/Library/LaunchDaemons";
    writeText(world_.at("template.plist"), plist());
    writeText(agents + "/com.example.care.race.plist", plist());
    writeText(daemons + "/com.example.care.race.plist", plist());
    const platform::UniqueFd realAgents(::open(agents.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::vector<std::string> triples{agents, victim_, "dir"};
    const bool admin = ::geteuid() == 0;
    if (admin) {
        for (const std::string& s : {daemons + "/com.example.care.race.plist", victim_ + "/com.example.care.race.plist",
                                     world_.at("template.plist")}) {
            triples.push_back(s);
        }
    }
    Swapper swapper(triples);
    ASSERT_TRUE(swapper.ready());

    LaunchItems items;
    std::map<std::string, std::map<std::string, int>> seen;
    const int rounds = 400;
    for (int round = 0; round < rounds; ++round) {
        if (!present(inHeld(realAgents.get(), "com.example.care.race.plist"))) {
            writeText(inHeld(realAgents.get(), "com.example.care.race.plist"), plist());
        }
        for (const auto& [domain, path] :
             {std::pair{std::string("user"), agents + "/com.example.care.race.plist"},
              std::pair{std::string("daemon"), daemons + "/com.example.care.race.plist"}}) {
            if (domain == "daemon" && (!admin || round % 4 != 0)) continue;
            const auto answer = items.removeLaunchItemWithLabelCheck("com.example.care.race", path, domain);
            ++seen[domain]
                  [answer ? std::get<1>(answer.values()) : items.remove("com.example.care.race", path, domain).second];
        }
        expectVictimUntouched(round);
        if (HasFatalFailure()) return;
        if (round % 100 == 99) emptyTrash(world_);
    }
    // The race was run: removals were refused and removals reached their move
    // (for the daemon the root shell's mv; the swapper puts a new file back
    // at once, so the file system often reports it still there).
    EXPECT_GT(seen["user"][""], 0);
    for (auto& [domain, outcomes] : seen) {
        EXPECT_GT(outcomes["invalid"], 0) << domain;
        EXPECT_GT(rounds / (domain == "daemon" ? 4 : 1) - outcomes["invalid"], 0) << domain;
    }
}

// An entry kept through a descriptor: its identity, and whether it still
// has a name anywhere (a file that lost its last name has no links).
struct Kept {
    platform::UniqueFd fd;
    ino_t inode = 0;
    bool linked() const {
        struct stat st {};
        return ::fstat(fd.get(), &st) == 0 && st.st_nlink > 0;
    }
};

Kept keep(const std::string& path) {
    Kept kept{platform::UniqueFd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)), 0};
    struct stat st {};
    if (kept.fd && ::fstat(kept.fd.get(), &st) == 0) kept.inode = st.st_ino;
    return kept;
}

// A removal raced by a swapper that exchanges the item's name with one of
// the user's documents (same rights, no link involved): the check sees
// either the item or the document, and so may the move.
TEST_F(CheckToMove, OnlyTheCheckedEntryReachesTheTrash) {
    companion::testing::RecordingTool launchctl(world_.root(), "/bin/launchctl");
    testing::ScriptHost host(world_.root());
    const std::string label = "com.example.care.swap";
    const testing::BundleRecipe recipe{"com.example.care.swap", {}, {}, false, "/bin/true"};
    writeText(world_.home() + "/Documents/report.txt", "the user's report");
    writeText(world_.home() + "/Documents/Project/notes.txt", "the user's notes");
    LaunchItems items;
    const auto removeLaunchItem = [&](const std::string& path, const std::string& domain) {
        const auto answer = items.removeLaunchItemWithLabelCheck(label, path, domain);
        return answer ? std::get<1>(answer.values()) : items.remove(label, path, domain).second;
    };
    struct Row {
        const char* what;
        bool needsRoot;  // the daemons' folder is moved by the root shell
        std::string item;
        std::string document;
        std::function<void(const std::string& at)> make;             // a fresh item at a free name
        std::function<std::string(const std::string& item)> remove;  // its status, "" when moved
    };
    const auto makePlist = [&](const std::string& at) { writeText(at, testing::plistOf({{"Label", label}})); };
    const Row rows[] = {
        {"user launch item", false, world_.home() + "/Library/LaunchAgents/com.example.care.swap.plist",
         world_.home() + "/Documents/report.txt", makePlist,
         [&](const std::string& item) { return removeLaunchItem(item, "user"); }},
        {"daemon", true, world_.root() + "/Library/LaunchDaemons/com.example.care.swap.plist",
         world_.home() + "/Documents/report.txt", makePlist,
         [&](const std::string& item) { return removeLaunchItem(item, "daemon"); }},
        {"application", false, world_.home() + "/Applications/Swap.app", world_.home() + "/Documents/Project",
         [&](const std::string& at) { testing::makeBundle(platform::deletingLastPathComponent(at), "Swap", recipe); },
         [&](const std::string& item) { return uninstall(prepareUninstall({{item}}), kQuick).at(item); }},
    };
    for (const Row& row : rows) {
        if (row.needsRoot && ::geteuid() != 0) continue;
        SCOPED_TRACE(row.what);
        fs::create_directories(world_.trash());
        emptyTrash(world_);
        // Each item is made aside and renamed into its free name, so that
        // the swapper never sees it half made.
        int made = 0;
        const auto fresh = [&] {
            const std::string staging = world_.at("staging/" + std::to_string(made++));
            fs::create_directories(staging);
            const std::string aside = staging + "/" + platform::lastPathComponent(row.item);
            row.make(aside);
            Kept kept = keep(aside);  // not by its new name, which the swapper may take at once
            EXPECT_EQ(::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, row.item.c_str(), RENAME_NOREPLACE), 0);
            return kept;
        };
        Kept current = fresh();
        const Kept document = keep(row.document);
        ASSERT_TRUE(current.fd && document.fd);
        Swapper swapper({row.item, row.document, "exchange"});
        ASSERT_TRUE(swapper.ready());

        std::set<ino_t> moved;  // the items reported moved
        std::map<std::string, int> seen;
        int wrong = 0, lost = 0, misreported = 0;
        const int rounds = row.needsRoot ? 100 : 200;
        for (int round = 0; round < rounds; ++round) {
            const std::string status = row.remove(row.item);
            ++seen[status];
            std::map<ino_t, std::string> trashed;
            for (const auto& e : fs::directory_iterator(world_.trash())) trashed[inodeOf(e.path())] = e.path();
            const bool currentTrashed = trashed.count(current.inode) != 0;
            if (currentTrashed != status.empty()) ++misreported;
            if (currentTrashed) moved.insert(current.inode);
            for (const auto& [inode, path] : trashed) {
                if (moved.count(inode) != 0) continue;
                ++wrong;
                // Back to the free one of the two names, so that the rounds go on.
                const std::string back = present(row.item) ? row.document : row.item;
                ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, back.c_str(), RENAME_NOREPLACE);
            }
            if (!document.linked() || !current.linked()) ++lost;
            if (currentTrashed) current = fresh();
            // The next round starts after the swapper moved on, however
            // little time a loaded machine gives it.
            const ino_t now = inodeOf(row.item);
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (inodeOf(row.item) == now && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        }
        swapper.stop();
        EXPECT_EQ(wrong, 0) << wrong << " entries of " << rounds << " removals reached the Trash unchecked";
        EXPECT_EQ(lost, 0);
        EXPECT_EQ(misreported, 0) << "a status said moved where the item stayed, or the reverse";
        // The document is at one of the two names, the last item at the other.
        const std::set<ino_t> atNames{inodeOf(row.item), inodeOf(row.document)};
        EXPECT_EQ(atNames, (std::set<ino_t>{document.inode, current.inode}));
        // The race was run: removals both moved and were refused.
        std::string outcomes;
        for (const auto& [status, count] : seen) outcomes += " \"" + status + "\": " + std::to_string(count);
        EXPECT_GT(seen[""], 0) << outcomes;
        EXPECT_GT(rounds - seen[""], 0) << outcomes;
        // Put the document back under its own name for the next row.
        if (inodeOf(row.document) != document.inode) {
            ::renameat2(AT_FDCWD, row.item.c_str(), AT_FDCWD, row.document.c_str(), RENAME_EXCHANGE);
        }
        fs::remove_all(row.item);
    }
    EXPECT_EQ(testing::readText(world_.home() + "/Documents/report.txt"), "the user's report");
    EXPECT_EQ(testing::readText(world_.home() + "/Documents/Project/notes.txt"), "the user's notes");
}

}  // namespace
}  // namespace companion::care
