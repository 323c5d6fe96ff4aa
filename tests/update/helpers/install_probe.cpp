// Runs one installation in a process of its own, so that a test can kill it
// with SIGKILL at a chosen step.
//   install_probe BUNDLE TMPDIR STEP N [relaunch]
// Checks for a release (the URL settings, the system root and the trust
// store come from the environment) and installs it; with STEP other than
// "none" it kills itself at the N-th time it reaches STEP. Prints the final
// state and exits 0 when installed, 3 when there was nothing to install, 1
// when the installation failed. With "relaunch" it restarts as the setup
// application does (the new copy opened as a new instance, then this process
// ends) instead of printing. Its texts come from BUNDLE's string tables in
// the languages of the environment, as the application's come from its own.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "platform/dispatch/dispatch.h"
#include "platform/standins/localized.h"
#include "update/updater.h"

int main(int argc, char** argv) {
    using namespace companion;
    if (argc != 5 && !(argc == 6 && std::string(argv[5]) == "relaunch")) {
        std::fprintf(stderr, "usage: install_probe BUNDLE TMPDIR STEP N [relaunch]\n");
        return 2;
    }
    const std::map<std::string, InstallStep> steps = {
        {"downloading", InstallStep::downloading}, {"downloaded", InstallStep::downloaded},
        {"attached", InstallStep::attached},       {"verified", InstallStep::verified},
        {"copying", InstallStep::copying},         {"staged", InstallStep::staged},
        {"exchanged", InstallStep::exchanged},     {"finished", InstallStep::finished},
    };
    const std::string stepName = argv[3];
    const bool kills = stepName != "none";
    if (kills && steps.count(stepName) == 0) return 2;
    const InstallStep target = kills ? steps.at(stepName) : InstallStep::finished;
    const int nth = std::atoi(argv[4]);

    static const std::optional<platform::Bundle> texts = platform::Bundle::open(argv[1]);
    if (texts) platform::setTextBundleForTesting(&*texts);
    static platform::UserNotificationCenter noBus(std::nullopt);
    auto queue = dispatch::SerialQueue::create("companion.probe-main");
    UpdaterOptions options;
    options.mainQueue = queue;
    options.bundle = platform::Bundle::open(argv[1]);
    options.temporaryDirectory = argv[2];
    options.notifications = &noBus;
    options.systemVersion = [] { return platform::OperatingSystemVersion{14, 0, 0}; };
    if (argc == 5) {
        options.restart = [](const std::string& path) {
            std::printf("installed %s\n", path.c_str());
            std::fflush(stdout);
            std::_Exit(0);
        };
    }
    auto reached = std::make_shared<int>(0);
    options.stepReached = [kills, target, nth, reached](InstallStep step) {
        if (kills && step == target && ++*reached == nth) ::kill(::getpid(), SIGKILL);
    };
    auto updater = CompanionUpdater::create(std::move(options));
    queue->async([updater] {
        updater->check(false, [updater](const State& s) {
            if (s.kind == State::Kind::available) {
                updater->install();
            } else {
                std::printf("no installation: %s\n", s.text.c_str());
                std::fflush(stdout);
                std::_Exit(3);
            }
        });
    });
    auto token = std::make_shared<CompanionUpdater::ObserverToken>();
    queue->sync([&] {
        *token = updater->addObserver([updater] {
            if (updater->state().kind == State::Kind::failed) {
                std::printf("failed: %s\n", updater->state().text.c_str());
                std::fflush(stdout);
                std::_Exit(1);
            }
        });
    });
    std::this_thread::sleep_for(std::chrono::seconds(120));
    return 4;
}
