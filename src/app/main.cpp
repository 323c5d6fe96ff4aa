// Program entry: the accessibility probe, the agent or the setup application.
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/application.h"
#include "build_settings.h"
#include "app/run_modes.h"
#include "platform/os/bundle.h"
#include "platform/standins/desktop.h"
#include "platform/dispatch/dispatch.h"
#include "platform/os/locations.h"
#include "platform/os/log.h"
#include "platform/ipc/socket_activation.h"
#include "platform/os/unique_fd.h"
#include "platform/ipc/peer_check.h"
#include "service/agent.h"
#include "update/updater.h"

namespace companion {

namespace {

bool isOurOption(const std::string& a) { return a == "--accessibility-check" || a == "--ask-accessibility"; }

}  // namespace

std::string unknownOption(const std::vector<std::string>& arguments) {
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        if (a.rfind("--", 0) == 0 && !isOurOption(a)) return a;
    }
    return "";
}

RunMode runModeFor(const std::vector<std::string>& arguments) {
    if (arguments.size() == 2 && arguments[1] == "--accessibility-check") return RunMode::accessibilityProbe;
    for (const auto& a : arguments) {
        if (a == "--agent") return RunMode::agent;
    }
    if (arguments.size() == 2 && (arguments[1] == "--help" || arguments[1] == "-h")) return RunMode::help;
    if (arguments.size() == 2 && arguments[1] == "--version") return RunMode::version;
    if (!unknownOption(arguments).empty()) return RunMode::usageError;
    return RunMode::setup;
}

namespace {

constexpr const char* kName = "Tavio Files Companion";
// See the agent's start in main().
constexpr auto kDeferredStartDelay = std::chrono::milliseconds(50);

constexpr const char* kHelp =
    "usage: Tavio Files Companion [--ask-accessibility] [-platform NAME]\n"
    "       Tavio Files Companion --agent\n"
    "       Tavio Files Companion --accessibility-check\n"
    "       Tavio Files Companion --help | --version\n"
    "\n"
    "Without arguments: the setup window, which registers the agent with the\n"
    "service manager, shows whether it runs and is trusted for accessibility,\n"
    "and installs updates (--ask-accessibility: ask for the trust once it is up;\n"
    "-platform and QT_QPA_PLATFORM choose the window toolkit's platform, e.g.\n"
    "offscreen where there is no display).\n"
    "--agent: the background agent, as the service manager starts it; it serves\n"
    "the client on its named service and quits 60 s after its last client.\n"
    "--accessibility-check: prints 1 or 0, whether this process is trusted for\n"
    "accessibility.\n"
    "\n"
    "Exit status: 0 done; 1 the agent refused to start (a setting others can\n"
    "change, or its socket) or the setup window has no display; 2 usage.\n"
    "\n"
    "Environment (the agent): XDG_RUNTIME_DIR (its socket's folder),\n"
    "COMPANION_TRUST_STORE (the anchors clients are signed under; without it\n"
    "nobody is admitted), COMPANION_HOME (the home folder, else the password\n"
    "database's; never $HOME), COMPANION_SYSTEM_ROOT, COMPANION_RCLONE_DIR,\n"
    "COMPANION_RCLONE_USER, COMPANION_DESKTOP. The setup window: DISPLAY,\n"
    "WAYLAND_DISPLAY, QT_QPA_PLATFORM.\n";

std::string bundleVersion() {
    std::string version = build::projectVersion;
    if (const auto& bundle = platform::Bundle::mainBundle()) {
        version = bundle->infoString("CFBundleShortVersionString").value_or(version);
        if (const auto build = bundle->infoString("CFBundleVersion")) version += " (" + *build + ")";
    }
    return version;
}

// Whether something accepts connections on the Unix socket at `path`
// (a leading '@' names an abstract socket).
bool socketAnswers(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    if (path[0] == '@') {
        address.sun_path[0] = '\0';
    } else {
        length = sizeof address;
    }
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return fd && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), length) == 0;
}

std::string variable(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Why an X display cannot be reached; empty when it can, or when it is on
// another host (that is the toolkit's to try).
std::string x11Problem() {
    const std::string display = variable("DISPLAY");
    if (display.empty()) return "DISPLAY is not set";
    std::string local = display;
    if (local.rfind("unix:", 0) == 0) local.erase(0, 4);
    if (local.empty() || local[0] != ':') return "";
    const std::string number = local.substr(1, local.find('.') - 1);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return "";
    const std::string socket = "/tmp/.X11-unix/X" + number;
    if (socketAnswers(socket) || socketAnswers("@" + socket)) return "";
    return "nothing answers on DISPLAY " + display;
}

std::string waylandProblem() {
    std::string display = variable("WAYLAND_DISPLAY");
    if (display.empty()) return "WAYLAND_DISPLAY is not set";
    if (display[0] != '/') display = variable("XDG_RUNTIME_DIR") + "/" + display;
    return socketAnswers(display) ? "" : "nothing answers on WAYLAND_DISPLAY " + display;
}

}  // namespace

std::string Application::missingDisplay(const std::vector<std::string>& arguments) {
    std::string platforms = variable("QT_QPA_PLATFORM");
    for (std::size_t i = 1; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == "-platform") platforms = arguments[i + 1];
    }
    // A list tries each in turn: one that can start is enough.
    std::string problems;
    std::size_t start = 0;
    do {
        const std::size_t end = platforms.find(';', start);
        std::string name = platforms.substr(start, end == std::string::npos ? std::string::npos : end - start);
        name = name.substr(0, name.find(':'));  // "xcb:option=value"
        start = end == std::string::npos ? platforms.size() + 1 : end + 1;
        std::string problem;
        if (name.empty()) {
            const std::string x = x11Problem();
            const std::string wayland = waylandProblem();
            problem = x.empty() || wayland.empty() ? "" : x + ", " + wayland;
        } else if (name == "xcb") {
            problem = x11Problem();
        } else if (name.rfind("wayland", 0) == 0) {
            problem = waylandProblem();
        }
        if (problem.empty()) return "";
        problems += (problems.empty() ? "" : "; ") + problem;
    } while (start <= platforms.size());
    return problems;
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

// The waiter is a job of the pool that never ends: it starts the pool's first
// thread now, while the agent starts, so that work queued later (an update
// check, a client's operation) never finds the pool without a thread when
// the user's tasks have run out; and it costs one thread start, not two.
void endAgentOnSignals(std::shared_ptr<service::CompanionAgent> agent) {
    const sigset_t set = endSignals();
    dispatch::globalQueue()->async([set, agent = std::move(agent)] {
        int signal = 0;
        while (sigwait(&set, &signal) != 0) {
        }
        dispatch::mainQueue()->async([agent, signal] { agent->stop(signal == SIGINT ? "SIGINT" : "SIGTERM"); });
    });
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
    if (mode == RunMode::help) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (mode == RunMode::version) {
        std::printf("%s %s\n", kName, bundleVersion().c_str());
        return 0;
    }
    if (mode == RunMode::usageError) {
        std::fprintf(stderr, "%s: unknown option '%s' (see --help)\n", kName, unknownOption(arguments).c_str());
        return 2;
    }
    if (mode == RunMode::setup) {
        // Without a display the window toolkit would abort the process.
        if (const std::string why = Application::missingDisplay(arguments); !why.empty()) {
            std::fprintf(stderr,
                         "%s: no display for the setup window (%s); run it where there is one, or with "
                         "QT_QPA_PLATFORM=offscreen\n",
                         kName, why.c_str());
            return 1;
        }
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
        // The thread that takes the end signals starts before anything else
        // can take the tasks this user may have left (they stay blocked and
        // pending until it takes them).
        endAgentOnSignals(agent);
        // Listening comes next: a client started with the agent waits for
        // the socket. The updater's notification texts (a string table read
        // and parsed: 0.1 ms) wait until such a client has been answered,
        // unless a notification comes first: done at once, with the bundle
        // and the preferences, they took this thread for 0.2 ms beside that
        // client's check and held it back 0.2-0.6 ms. Set before listening,
        // so that the timers' thread is started by then.
        dispatch::mainQueue()->after(kDeferredStartDelay,
                                     [] { CompanionUpdater::shared().installNotificationHandling(); });
        std::string error;
        if (!agent->start(&error)) {
            // Nothing can reach an agent without its socket.
            std::fprintf(stderr, "companion: cannot listen on %s: %s\n", serviceName().c_str(), error.c_str());
            return 1;
        }
        // A background check when one is due, at once as it always was (it
        // loads the network library), and the bundle read for it, which the
        // first client's hello needs too: 0.08 ms when none is due.
        CompanionUpdater::shared().checkIfDue();
        app.run();
        return 0;
    }

    app.setActivationPolicy(ActivationPolicy::regular);
    return runSetupApplication(argc, argv);
}
