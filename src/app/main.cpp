// Program entry: the accessibility probe, the agent or the setup application.
#include <dlfcn.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/application.h"
#include "app/run_modes.h"
#include "platform/bundle.h"
#include "platform/desktop.h"
#include "platform/dispatch.h"
#include "platform/locations.h"
#include "platform/log.h"
#include "platform/socket_activation.h"
#include "platform/xpc_peer.h"
#include "service/agent.h"
#include "update/updater.h"

namespace companion {

RunMode runModeFor(const std::vector<std::string>& arguments) {
    if (arguments.size() == 2 && arguments[1] == "--accessibility-check") return RunMode::accessibilityProbe;
    for (const auto& a : arguments) {
        if (a == "--agent") return RunMode::agent;
    }
    return RunMode::setup;
}

// SIGTERM and SIGINT end the agent through its main queue, so that sessions
// are torn down and the socket removed: blocked before any thread starts (so
// every thread inherits the mask), then taken by one waiting thread.
sigset_t endSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

void blockEndSignals() {
    // A shell starts a background job with SIGINT ignored, and an ignored
    // signal is discarded even while blocked: take both back first.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    const sigset_t set = endSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void endAgentOnSignals(std::shared_ptr<service::CompanionAgent> agent) {
    const sigset_t set = endSignals();
    std::thread([set, agent = std::move(agent)] {
        int signal = 0;
        while (sigwait(&set, &signal) != 0) {
        }
        dispatch::mainQueue()->async([agent, signal] { agent->stop(signal == SIGINT ? "SIGINT" : "SIGTERM"); });
    }).detach();
}

// The setup application lives in Contents/Frameworks/libcompanion-setup.so,
// loaded only here: the agent never maps the window toolkit.
int runSetupApplication(int argc, char** argv) {
    const auto executable = platform::currentExecutablePath();
    const auto bundle = executable ? platform::bundlePathForExecutable(*executable) : std::nullopt;
    if (!bundle) {
        std::fputs("Tavio Files Companion: the setup application runs only from its bundle.\n", stderr);
        return 1;
    }
    const std::string library = *bundle + "/Contents/Frameworks/libcompanion-setup.so";
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "Tavio Files Companion: cannot load the setup window: %s\n", ::dlerror());
        return 1;
    }
    void* symbol = ::dlsym(handle, "companion_setup_main");
    if (symbol == nullptr) {
        std::fprintf(stderr, "Tavio Files Companion: %s has no entry point\n", library.c_str());
        return 1;
    }
    int (*entry)(int, char**) = nullptr;
    static_assert(sizeof entry == sizeof symbol);
    std::memcpy(&entry, &symbol, sizeof entry);
    return entry(argc, argv);
}

Application& Application::shared() {
    static Application* app = new Application();
    return *app;
}

void Application::run() { dispatch::runMainLoop(); }

}  // namespace companion

int main(int argc, char** argv) {
    using namespace companion;
    const std::vector<std::string> arguments(argv, argv + argc);
    const RunMode mode = runModeFor(arguments);
    if (mode == RunMode::accessibilityProbe) {
        std::fputs(platform::isProcessTrusted() ? "1\n" : "0\n", stdout);
        return 0;
    }

    if (mode == RunMode::agent) blockEndSignals();
    Application& app = Application::shared();
    // The agent installs it once it listens: it reads the bundle's texts.
    if (mode != RunMode::agent) CompanionUpdater::shared().installNotificationHandling();

    if (mode == RunMode::agent) {
        // What decides who may call the agent must be ours alone: a trust
        // store or a socket folder others can change would let them choose.
        const char* trustStore = std::getenv("COMPANION_TRUST_STORE");
        if (const std::string why = xpc::trustStoreProblem(trustStore ? trustStore : ""); !why.empty()) {
            std::fprintf(stderr, "companion: refusing to start: %s\n", why.c_str());
            return 1;
        }
        std::string socketError;
        const auto socketPath = platform::serviceSocketPath(serviceName(), &socketError);
        if (!socketPath) {
            std::fprintf(stderr, "companion: refusing to start: %s\n", socketError.c_str());
            return 1;
        }
        app.setActivationPolicy(ActivationPolicy::accessory);
        // Started by the service manager on a client's connection, the agent
        // accepts on the socket it was handed; started by hand, it binds its own.
        service::CompanionAgent::Options options;
        std::string notTaken;
        options.listener.inheritedSocket = platform::takeInheritedListeningSocket(*socketPath, &notTaken);
        if (!notTaken.empty()) platform::logLine(notTaken);
        // An installation, or an update notification the user may still
        // answer, puts the idle exit off.
        options.keepAlive = [] { return CompanionUpdater::shared().keepsProcessAlive(); };
        static std::shared_ptr<service::CompanionAgent> agent = service::CompanionAgent::create(std::move(options));
        // Listening comes first: a client started with the agent waits for
        // the socket. The end signals stay blocked (and pending) until their
        // thread takes them.
        std::string error;
        if (!agent->start(&error)) {
            // Nothing can reach an agent without its socket.
            std::fprintf(stderr, "companion: cannot listen on %s: %s\n", serviceName().c_str(), error.c_str());
            return 1;
        }
        endAgentOnSignals(agent);
        // Every session reads the agent's own bundle: read it here, while the
        // first client is being checked, rather than after.
        (void)platform::Bundle::mainBundle();
        CompanionUpdater::shared().installNotificationHandling();
        CompanionUpdater::shared().checkIfDue();
        app.run();
        return 0;
    }

    app.setActivationPolicy(ActivationPolicy::regular);
    return runSetupApplication(argc, argv);
}
