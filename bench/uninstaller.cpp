// The uninstaller on one application with 1,000 related items, per item,
// against a raw rename of the same items into the Trash in the same run.
//
//   uninstaller_in_process   prepareUninstall + uninstall (every check, the
//                            running-application scan, the moves relative to
//                            the held folders) / rename(2) of the bundle and
//                            each item to a name in the Trash
//   uninstaller_agent        the same request as uninstallApps:reply:
//                            through the running agent (encoding, the
//                            socket, the connection queue's checks, `work`)
//                            / the same raw renames
//
//   build/bench/uninstaller [items] [rounds]    (default 1000 items, 11 rounds)
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "care/uninstaller.h"
#include "service/client.h"
#include "service/protocol.h"
#include "support/scoped.h"
#include "support/world.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kSubFolders[] = {"Application Support",
                                       "Caches",
                                       "Preferences",
                                       "Containers",
                                       "Group Containers",
                                       "Saved Application State",
                                       "HTTPStorages",
                                       "WebKit",
                                       "Cookies",
                                       "Application Scripts",
                                       "Logs",
                                       "LaunchAgents"};

// Takes its own copy, so sorting leaves the caller's samples in round order. An even count gives
// the upper of the two middle values: 10 samples yield the sixth smallest. The list must not be
// empty, which main ensures by refusing zero rounds.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The bundle and its related items as paths, worked out once and then only read. Every mover is
// therefore given the same names, while make() and emptyTrash() put the disk back to the same
// state before each measurement.
struct Tree {
    std::string root, home;
    std::string bundle;
    std::vector<std::string> items;

    Tree(const std::string& dir, int count) : root(dir + "/root"), home(dir + "/home") {
        bundle = root + "/Applications/Bench.app";
        for (int i = 0; i < count; ++i) {
            // The index in the name keeps file names distinct across folders, since items 0 and 12
            // both land in Application Support and all of them end up in one Trash.
            items.push_back(home + "/Library/" + kSubFolders[i % std::size(kSubFolders)] + "/com.example.bench." +
                            std::to_string(i) + ".plist");
        }
    }
    void make() const {
        fs::create_directories(bundle + "/Contents/MacOS");
        std::ofstream(bundle + "/Contents/Info.plist")
            << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
               "<string>com.example.bench</string><key>CFBundleExecutable</key><string>Bench</string></dict></plist>";
        for (const std::string& item : items) {
            fs::create_directories(fs::path(item).parent_path());
            std::ofstream(item) << "x";
        }
    }
    // Must run before each mover: rename(2) needs the Trash folder to exist, and cannot put the
    // bundle's folder over a non-empty one left by the previous move. A failed removal is ignored
    // here, but a failed creation throws.
    void emptyTrash() const {
        std::error_code ec;
        fs::remove_all(home + "/.Trash", ec);
        fs::create_directories(home + "/.Trash");
    }
    // A single group with the bundle first and its related items after it.
    companion::care::UninstallRequest request() const {
        std::vector<std::string> group{bundle};
        group.insert(group.end(), items.begin(), items.end());
        return {group};
    }
    // The least any mover must do: one rename per entry.
    double rawSeconds() const {
        // Building the target names falls inside the timed part. Any failed rename gives -1, which
        // no real duration can be, so the caller can tell it from a sample.
        const auto start = Clock::now();
        int n = 0;
        const std::string trash = home + "/.Trash/";
        if (::rename(bundle.c_str(), (trash + "Bench.app").c_str()) != 0) return -1;
        for (const std::string& item : items) {
            if (::rename(item.c_str(), (trash + std::to_string(n++) + ".plist").c_str()) != 0) return -1;
        }
        return std::chrono::duration<double>(Clock::now() - start).count();
    }
};

// The size is compared first because all_of is true for an empty table. An entry counts as moved
// when its status text is empty; any text is a failure.
bool allMoved(const companion::care::StatusTable& statuses, std::size_t expected) {
    if (statuses.size() != expected) return false;
    return std::all_of(statuses.begin(), statuses.end(), [](const auto& entry) { return entry.second.empty(); });
}

}  // namespace

int main(int argc, char** argv) {
    companion::testing::reexecAsSignedClient(argc, argv, "UninstallerBench");
    const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 11;
    companion::testing::TempDir dir("bench-uninstaller");
    // atoi turns text that is not a number into 0, so a mistyped argument ends here as well.
    if (!dir.made() || count <= 0 || rounds <= 0) return 1;
    const Tree tree(dir.path(), count);
    // The in-process mover runs under these two variables, and the agent below is started with the
    // same values, so both work on the one tree.
    companion::testing::ScopedEnv root("COMPANION_SYSTEM_ROOT", tree.root.c_str());
    companion::testing::ScopedEnv home("COMPANION_HOME", tree.home.c_str());
    const std::size_t entries = tree.items.size() + 1;

    const std::string runtime = companion::testing::World::shared().privateRuntimeDir("bench-uninstaller");
    auto agent = companion::testing::AgentProcess::start(
        {}, {{"XDG_RUNTIME_DIR", runtime}, {"COMPANION_SYSTEM_ROOT", tree.root}, {"COMPANION_HOME", tree.home}});
    if (!agent) {
        std::fprintf(stderr, "the agent did not start\n");
        return 1;
    }
    std::string error;
    // Connected once, before the rounds, so the cost of connecting is in no sample.
    auto client = companion::service::ServiceClient::connectToPath(companion::testing::agentSocketIn(runtime), &error);
    if (!client) {
        std::fprintf(stderr, "connect: %s\n", error.c_str());
        return 1;
    }

    std::vector<double> raw, inProcess, throughAgent;
    // The three movers take turns within a round, so a slow spell of the machine tends to touch
    // them all. Rebuilding the tree stays outside each timed part.
    for (int round = 0; round < rounds; ++round) {
        tree.emptyTrash();
        tree.make();
        const double r = tree.rawSeconds();
        if (r < 0) return 1;
        raw.push_back(r);

        tree.emptyTrash();
        tree.make();
        auto start = Clock::now();
        const auto statuses = companion::care::uninstall(companion::care::prepareUninstall(tree.request()));
        inProcess.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        if (!allMoved(statuses, entries)) {
            std::fprintf(stderr, "in process: not every item was moved\n");
            return 1;
        }

        tree.emptyTrash();
        tree.make();
        start = Clock::now();
        auto answer = client->call<companion::service::Op::uninstallApps>({tree.request()}, Clock::now() + 60s);
        throughAgent.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        // The status is tested first, so the reply values are read only when a reply arrived.
        if (answer.status != companion::service::CallOutcome::Status::replied ||
            !allMoved(std::get<0>(answer.replies), entries)) {
            std::fprintf(stderr, "agent: %s\n", answer.reason.c_str());
            return 1;
        }
    }
    // Turns seconds per round into microseconds per entry, bundle included: with 1001 entries, a
    // median of 0.01001 s prints as 10.00.
    const double perItem = 1e6 / static_cast<double>(entries);
    std::printf("uninstaller: %zu entries (bundle + %d related items), %d rounds, medians\n", entries, count, rounds);
    std::printf("raw_rename              %8.2f us/item\n", median(raw) * perItem);
    // The ratio divides one median by the other rather than taking the median of per-round ratios:
    // 25 ms against 10 ms raw prints 2.50.
    std::printf("uninstaller_in_process  %8.2f us/item  ratio %.2f\n", median(inProcess) * perItem,
                median(inProcess) / median(raw));
    std::printf("uninstaller_agent       %8.2f us/item  ratio %.2f\n", median(throughAgent) * perItem,
                median(throughAgent) / median(raw));
    return 0;
}
