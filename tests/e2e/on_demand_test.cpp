// The agent started on demand outside the setup window, as a person sets it
// up: registered with the service manager's launchctl (bootstrap, bootout),
// as tools/run.sh does; and on Linux the installed tree (cmake --install)
// with its systemd user units, the agent run by systemd-socket-activate with
// the units' own command line, ending when idle and started again by the
// next call.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/unique_fd.h"
#include "setup/controller.h"
#include "support/files.h"
#include "support/process_status.h"
#include "support/scoped.h"
#include "support/waiting.h"
#include "support/world.h"

extern char** environ;

namespace companion::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::UniqueFd;

constexpr const char* kLabel = "es.quillorbit.tavio.companion";
constexpr const char* kSocketActivate = "/usr/bin/systemd-socket-activate";
constexpr const char* kSystemdAnalyze = "/usr/bin/systemd-analyze";
const std::string kBundles = "lib/tavio-files-companion";
const std::string kAgentInBundle = "/Contents/MacOS/Tavio Files Companion";

std::string domain() { return "gui/" + std::to_string(::getuid()); }
std::string serviceNameOf(const std::string& runtime) { return fs::path(agentSocketIn(runtime)).filename().string(); }
std::string builtBundle(const char* name) { return std::string(COMPANION_BUILD_DIR) + "/" + name; }

RunResult install(const std::string& prefix, const platform::Environment& environment = {}) {
    return run(COMPANION_CMAKE_COMMAND, {"--install", COMPANION_BUILD_DIR, "--prefix", prefix}, 120s, environment);
}

// Where two trees differ in what a signature seals: the entries, each
// file's bytes and owner-execute bit, each link's target.
std::vector<std::string> treeDifferences(const fs::path& expected, const fs::path& actual) {
    std::vector<std::string> out;
    std::map<std::string, fs::path> left;
    std::map<std::string, fs::path> right;
    for (const auto& e : fs::recursive_directory_iterator(expected)) left[fs::relative(e.path(), expected)] = e.path();
    for (const auto& e : fs::recursive_directory_iterator(actual)) right[fs::relative(e.path(), actual)] = e.path();
    for (const auto& [rel, path] : left) {
        if (right.count(rel) == 0) out.push_back("missing " + rel);
    }
    for (const auto& [rel, path] : right) {
        auto it = left.find(rel);
        if (it == left.end()) {
            out.push_back("extra " + rel);
            continue;
        }
        const auto a = fs::symlink_status(it->second);
        const auto b = fs::symlink_status(path);
        if (a.type() != b.type()) {
            out.push_back("kind of " + rel);
        } else if (fs::is_symlink(a)) {
            if (fs::read_symlink(it->second) != fs::read_symlink(path)) out.push_back("link target of " + rel);
        } else if (fs::is_regular_file(a)) {
            if ((a.permissions() & fs::perms::owner_exec) != (b.permissions() & fs::perms::owner_exec) ||
                (b.permissions() & (fs::perms::group_write | fs::perms::others_write)) != fs::perms::none) {
                out.push_back("mode of " + rel);
            }
            if (readText(it->second) != readText(path)) out.push_back("bytes of " + rel);
        }
    }
    return out;
}

// ---- systemd unit files, read as the user's service manager reads them ----

struct UnitFile {
    std::multimap<std::string, std::string> entries;  // Key=Value of every section
    std::vector<std::string> all(const std::string& key) const {
        std::vector<std::string> values;
        for (auto [it, end] = entries.equal_range(key); it != end; ++it) values.push_back(it->second);
        return values;
    }
    std::string one(const std::string& key) const {
        const auto values = all(key);
        return values.size() == 1 ? values.front() : "";
    }
};

UnitFile readUnit(const std::string& path) {
    UnitFile unit;
    std::istringstream in(readText(path));
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[') continue;
        const auto eq = line.find('=');
        if (eq != std::string::npos) unit.entries.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return unit;
}

// The specifiers our units use: %t (runtime folder), %E (configuration
// folder), %h (home), %% (a percent sign).
std::string expandSpecifiers(const std::string& text, const std::map<char, std::string>& values) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        if (c == '%') {
            out += '%';
        } else if (auto it = values.find(c); it != values.end()) {
            out += it->second;
        } else {
            ADD_FAILURE() << "unknown specifier %" << c << " in " << text;
        }
    }
    return out;
}

// A command line's words: double quotes group, a backslash escapes the next
// character, then the specifiers are expanded.
std::vector<std::string> execWords(const std::string& line, const std::map<char, std::string>& values) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    bool any = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\\' && i + 1 < line.size()) {
            word += line[++i];
            any = true;
        } else if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (c == ' ' && !quoted) {
            if (any) words.push_back(expandSpecifiers(word, values));
            word.clear();
            any = false;
        } else {
            word += c;
            any = true;
        }
    }
    if (any) words.push_back(expandSpecifiers(word, values));
    return words;
}

// ---- Processes this file starts ----

// The pid of a child we started, ended (SIGTERM, then SIGKILL) and reaped
// when it goes.
class Child {
public:
    Child() = default;
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
    Child& operator=(Child&& o) noexcept {
        end();
        pid_ = std::exchange(o.pid_, -1);
        return *this;
    }
    ~Child() { end(); }
    pid_t pid() const { return pid_; }
    // Its exit status (128 + signal for a death by signal), or nothing when
    // it still ran after `limit`.
    std::optional<int> wait(std::chrono::duration<double> limit) {
        const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
        for (;;) {
            int status = 0;
            const pid_t got = ::waitpid(pid_, &status, WNOHANG);
            if (got == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (got < 0 || Clock::now() >= until) return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
    }

private:
    void end() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        if (!wait(10s)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    pid_t pid_ = -1;
};

// Starts argv with `environment`, descriptor 3 = `inherited` (or none), its
// standard output and error appended to `log`.
Child spawnWith(const std::vector<std::string>& argv, const std::vector<std::string>& environment, int inherited,
                const std::string& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // Moved up first: dup2 onto 3 clears close-on-exec, even from a copy.
    UniqueFd high(inherited >= 0 ? ::fcntl(inherited, F_DUPFD_CLOEXEC, 100) : -1);
    if (high) posix_spawn_file_actions_adddup2(&actions, high.get(), 3);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
        return Child();
    }
    return Child(pid);
}

bool waitForText(const std::string& path, const std::string& text, std::chrono::duration<double> limit) {
    return eventually([&] { return readText(path).find(text) != std::string::npos; }, limit);
}

std::vector<std::string> cmdlineOf(pid_t pid) {
    const std::string raw = readText("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> words;
    for (std::size_t start = 0; start < raw.size();) {
        const std::size_t end = raw.find('\0', start);
        words.push_back(raw.substr(start, end - start));
        start = end == std::string::npos ? raw.size() : end + 1;
    }
    return words;
}

// ---- The installed tree ----

// cmake --install into a prefix whose name holds a space and a percent
// sign (what the units must quote and escape): the bundles as built, byte
// for byte and mode for mode (what their signatures seal), companionctl on
// the PATH, its completion, and units that name the installed agent and
// pass systemd's own check.
TEST(OnDemandInstall, InstallsTheBundlesClientCompletionAndUnits) {
    TempDir dir("ondemand-install");
    ASSERT_TRUE(dir.made());
    const std::string prefix = dir.path() + "/pre fix%1";
    const RunResult installed = install(prefix);
    ASSERT_EQ(installed.status, 0) << installed.output << installed.errorOutput;

    for (const char* bundle : {"Tavio Files Companion.app", "Tavio Files Dev.app"}) {
        SCOPED_TRACE(bundle);
        const std::string copy = prefix + "/" + kBundles + "/" + bundle;
        ASSERT_TRUE(fs::is_directory(copy));
        EXPECT_EQ(treeDifferences(builtBundle(bundle), copy), std::vector<std::string>{});
    }
    const std::string app = prefix + "/" + kBundles + "/Tavio Files Companion.app";
    for (const char* part : {"/Contents/Helpers/rclone", "/Contents/Frameworks/libcompanion-setup.so"}) {
        EXPECT_TRUE(fs::is_regular_file(app + part)) << part;
    }

    const std::string ctl = prefix + "/bin/companionctl";
    ASSERT_TRUE(fs::is_symlink(ctl));
    EXPECT_TRUE(fs::read_symlink(ctl).is_relative()) << "the tree may move as one";
    EXPECT_EQ(fs::canonical(ctl),
              fs::canonical(prefix + "/" + kBundles + "/Tavio Files Dev.app/Contents/MacOS/companionctl"));
    const RunResult version = run(ctl, {"--version"});
    EXPECT_EQ(version.status, 0) << version.errorOutput;
    EXPECT_NE(version.output.find("companionctl"), std::string::npos) << version.output;
    const std::string completion = readText(prefix + "/share/bash-completion/completions/companionctl");
    EXPECT_EQ(completion, readText(std::string(COMPANION_BUILD_DIR) + "/companionctl.bash"));
    EXPECT_NE(completion.find("companionctl"), std::string::npos);

    const std::string units = prefix + "/lib/systemd/user/";
    const UnitFile socket = readUnit(units + kLabel + ".socket");
    const UnitFile service = readUnit(units + kLabel + ".service");
    const std::string runtime = World::shared().privateRuntimeDir("ondemand-install");
    EXPECT_EQ(socket.one("ListenStream"), "%t/" + serviceNameOf(runtime));
    const auto words = execWords(service.one("ExecStart"), {});
    EXPECT_EQ(words, (std::vector<std::string>{app + kAgentInBundle, "--agent"}));
    if (fs::exists(kSystemdAnalyze)) {
        // It also checks that the command names an executable file.
        const RunResult verified =
            run(kSystemdAnalyze, {"--user", "verify", units + kLabel + ".socket", units + kLabel + ".service"}, 60s,
                {{"XDG_RUNTIME_DIR", runtime}});
        EXPECT_EQ(verified.status, 0) << verified.output << verified.errorOutput;
        EXPECT_EQ(verified.errorOutput, "");
    }

    // Staged (DESTDIR), as a package is built: the files land under the
    // stage, the units name the final place.
    const std::string stage = dir.path() + "/stage";
    const RunResult staged = install("/opt/tavio-test", {{"DESTDIR", stage}});
    ASSERT_EQ(staged.status, 0) << staged.output << staged.errorOutput;
    EXPECT_TRUE(
        fs::is_regular_file(stage + "/opt/tavio-test/" + kBundles + "/Tavio Files Companion.app" + kAgentInBundle));
    EXPECT_FALSE(fs::exists("/opt/tavio-test"));
    EXPECT_EQ(
        execWords(readUnit(stage + "/opt/tavio-test/lib/systemd/user/" + kLabel + ".service").one("ExecStart"), {}),
        (std::vector<std::string>{"/opt/tavio-test/" + kBundles + "/Tavio Files Companion.app" + kAgentInBundle,
                                  "--agent"}));
}

// The installed agent, signed in place as tools/dev-sign.sh signs a build,
// run as the user's service manager runs the units: the socket of the
// .socket unit held for good (here: by this test), the .service unit's
// command line and environment given to systemd-socket-activate, which
// starts it on the first connection. The installed companionctl's call
// starts it; it ends 60 s after that client; the socket stays, and a call
// 65 s after the last client starts it again.
TEST(OnDemandSystemd, SocketUnitStartsTheInstalledAgentAgainAfterItsIdleExit) {
    if (!fs::exists(kSocketActivate)) GTEST_SKIP() << kSocketActivate << " is missing (Debian package systemd)";
    World& world = World::shared();
    TempDir dir("ondemand-systemd");
    ASSERT_TRUE(dir.made());
    const std::string prefix = dir.path() + "/usr";
    const RunResult installed = install(prefix);
    ASSERT_EQ(installed.status, 0) << installed.output << installed.errorOutput;
    const std::string app = prefix + "/" + kBundles + "/Tavio Files Companion.app";
    ASSERT_TRUE(world.sign(app, kGoodIdentity, kAgentIdentifier));
    ASSERT_TRUE(world.sign(prefix + "/" + kBundles + "/Tavio Files Dev.app", kGoodIdentity, kDevIdentifier));

    // The user's settings where the unit looks: the trust store under the
    // configuration folder, and agent.env for this world's other folders.
    const std::string runtime = world.privateRuntimeDir("ondemand-systemd");
    const std::string config = dir.path() + "/config";
    fs::create_directories(config + "/tavio-files-companion");
    ::chmod((config + "/tavio-files-companion").c_str(), 0700);
    fs::copy_file(world.trustStorePath(), config + "/tavio-files-companion/trust-store");
    ::chmod((config + "/tavio-files-companion/trust-store").c_str(), 0600);
    platform::Environment worldEnvironment = world.environment();
    {
        std::ofstream env(config + "/tavio-files-companion/agent.env");
        for (const char* key : {"COMPANION_HOME", "COMPANION_SYSTEM_ROOT", "COMPANION_CONNECT_TO"}) {
            env << key << "=" << worldEnvironment[key] << "\n";
        }
    }
    const std::map<char, std::string> specifiers = {{'t', runtime}, {'E', config}, {'h', world.homeDir()}};

    const std::string units = prefix + "/lib/systemd/user/";
    const UnitFile socketUnit = readUnit(units + kLabel + ".socket");
    const UnitFile serviceUnit = readUnit(units + kLabel + ".service");
    const std::string socketPath = expandSpecifiers(socketUnit.one("ListenStream"), specifiers);
    ASSERT_EQ(socketPath, agentSocketIn(runtime));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(listening.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    ASSERT_EQ(::listen(listening.get(), 64), 0);
    ASSERT_EQ(socketUnit.one("SocketMode"), "0600");
    ::chmod(socketPath.c_str(), 0600);

    // systemd-socket-activate passes its children a clean environment (as a
    // service gets) plus what -E names: the unit's Environment= and
    // EnvironmentFile= lines, and the manager's own XDG_RUNTIME_DIR.
    std::vector<std::string> activate = {kSocketActivate, "-E", "XDG_RUNTIME_DIR=" + runtime};
    for (const auto& entry : serviceUnit.all("Environment")) {
        activate.push_back("-E");
        activate.push_back(expandSpecifiers(entry, specifiers));
    }
    for (std::string file : serviceUnit.all("EnvironmentFile")) {
        const bool optional = !file.empty() && file[0] == '-';
        file = expandSpecifiers(optional ? file.substr(1) : file, specifiers);
        ASSERT_TRUE(optional || fs::exists(file)) << file;
        std::istringstream in(readText(file));
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line[0] != '#') {
                activate.push_back("-E");
                activate.push_back(line);
            }
        }
    }
    const auto command = execWords(serviceUnit.one("ExecStart"), specifiers);
    ASSERT_EQ(command, (std::vector<std::string>{app + kAgentInBundle, "--agent"}));
    activate.insert(activate.end(), command.begin(), command.end());
    // The launcher takes the held socket as a service manager hands it over.
    std::vector<std::string> launcher = {"/bin/sh", "-c", "LISTEN_PID=$$ LISTEN_FDS=1 exec \"$0\" \"$@\""};
    launcher.insert(launcher.end(), activate.begin(), activate.end());
    const std::vector<std::string> launcherEnvironment = {"PATH=/usr/bin:/bin", "HOME=" + world.homeDir()};
    const std::string log = dir.path() + "/agent.log";

    const std::string ctl = prefix + "/bin/companionctl";
    const platform::Environment clientEnvironment = {{"XDG_RUNTIME_DIR", runtime},
                                                     {"COMPANION_TRUST_STORE", world.trustStorePath()}};
    Child agent = spawnWith(launcher, launcherEnvironment, listening.get(), log);
    ASSERT_GT(agent.pid(), 0);
    const RunResult first = run(ctl, {"helloWithReply:"}, scaled(30s), clientEnvironment);
    ASSERT_EQ(first.status, 0) << first.errorOutput << readText(log);
    EXPECT_EQ(first.output.rfind("[2,", 0), 0u) << first.output;
    const auto lastLeft = Clock::now();
    EXPECT_EQ(cmdlineOf(agent.pid()), command) << "the unit's command line, exec'd in place";
    const pid_t firstPid = agent.pid();

    const auto ended = agent.wait(90s * kSlowdown);
    ASSERT_TRUE(ended) << "no idle exit";
    const double after = std::chrono::duration<double>(Clock::now() - lastLeft).count();
    EXPECT_EQ(*ended, 0) << readText(log);
    EXPECT_GE(after, 55.0);
    EXPECT_LE(after, 75.0 * kSlowdown);
    EXPECT_NE(readText(log).find("idle for 60000 ms: exiting"), std::string::npos) << readText(log);
    struct stat st {};
    EXPECT_EQ(::stat(socketPath.c_str(), &st), 0) << "the socket stays the manager's";

    // As the manager does once its service ended: the socket watched again,
    // the next client starts the service.
    agent = spawnWith(launcher, launcherEnvironment, listening.get(), log);
    ASSERT_GT(agent.pid(), 0);
    std::this_thread::sleep_until(lastLeft + 65s);
    const RunResult again = run(ctl, {"helloWithReply:"}, scaled(30s), clientEnvironment);
    ASSERT_EQ(again.status, 0) << again.errorOutput << readText(log);
    EXPECT_EQ(again.output, first.output);
    EXPECT_NE(agent.pid(), firstPid);
    EXPECT_EQ(cmdlineOf(agent.pid()), command);
    ::kill(agent.pid(), SIGTERM);
    EXPECT_EQ(agent.wait(10s * kSlowdown), 0) << "a clean end on SIGTERM";
    std::printf("[ measured ] idle exit %.1f s after the last client; started again as pid %d\n", after, firstPid);
}

// ---- The service manager stand-in, registered from the shell ----

// The manager of a runtime folder of its own, with launchctl beside it.
struct Manager {
    explicit Manager(const std::string& name) : dir("ondemand-" + name) {
        runtime = World::shared().privateRuntimeDir("ondemand-" + name);
        launchctl = dir.path() + "/bin/launchctl";
        fs::create_directories(dir.path() + "/bin");
        fs::create_symlink(std::string(COMPANION_BUILD_DIR) + "/companion-service-manager", launchctl);
        log = dir.path() + "/manager.log";
        platform::Environment env = World::shared().environment();
        env["XDG_RUNTIME_DIR"] = runtime;
        std::vector<std::string> environment;
        for (const auto& [k, v] : env) environment.push_back(k + "=" + v);
        process =
            spawnWith({std::string(COMPANION_BUILD_DIR) + "/companion-service-manager", "serve"}, environment, -1, log);
        if (!waitForText(log, "listening on", 10s * kSlowdown))
            ADD_FAILURE() << "the manager did not start: " << readText(log);
    }
    RunResult launch(const std::vector<std::string>& arguments) const {
        return run(launchctl, arguments, 20s, {{"XDG_RUNTIME_DIR", runtime}});
    }
    TempDir dir;
    std::string runtime;
    std::string launchctl;
    std::string log;
    Child process;
};

// launchctl bootstrap registers a description as tools/run.sh does: the
// manager then holds the agent's socket, the first call starts the agent,
// bootout (by label or by description) ends it and takes the socket away.
TEST(OnDemandStandIn, LaunchctlBootstrapRegistersAndBootoutEnds) {
    Manager manager("bootstrap");
    const std::string plist =
        fs::path(agentExecutable()).parent_path().parent_path().string() + "/Library/LaunchAgents/" + kLabel + ".plist";
    ASSERT_TRUE(fs::exists(plist));
    const std::string target = domain() + "/" + kLabel;
    const std::string notPlist = manager.dir.path() + "/not.plist";
    std::ofstream(notPlist) << "not a property list";

    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string says;
    };
    const std::vector<Case> refused = {
        {{"bootstrap", domain()}, 64, "Usage: launchctl bootstrap"},
        {{"bootstrap", domain(), manager.dir.path() + "/missing.plist"}, 2, "No such file or directory"},
        {{"bootstrap", "gui/999999", plist}, 113, "Could not find domain for gui/999999"},
        {{"bootstrap", domain(), notPlist}, 5, "Bootstrap failed: 5"},
        {{"bootout", target}, 3, "Boot-out failed: 3"},
        {{"bootout", domain(), plist}, 3, "Boot-out failed: 3"},
        {{"bootout", "gui/999999/" + std::string(kLabel)}, 113, "Could not find domain"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.arguments.front() + " " + c.arguments.back());
        const RunResult r = manager.launch(c.arguments);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.errorOutput.find(c.says), std::string::npos) << r.errorOutput;
    }
    EXPECT_EQ(manager.launch({"print", target}).status, 113) << "nothing was registered";

    const std::string ctl = signedCompanionctl();
    const platform::Environment client = {{"XDG_RUNTIME_DIR", manager.runtime}};
    const std::string socket = agentSocketIn(manager.runtime);
    // Both forms of bootout, each after a bootstrap and a call.
    for (const auto& bootout :
         {std::vector<std::string>{"bootout", target}, std::vector<std::string>{"bootout", domain(), plist}}) {
        SCOPED_TRACE(bootout.back());
        const RunResult registered = manager.launch({"bootstrap", domain(), plist});
        ASSERT_EQ(registered.status, 0) << registered.errorOutput;
        struct stat st {};
        EXPECT_EQ(::stat(socket.c_str(), &st), 0) << "the manager holds the agent's socket";
        EXPECT_FALSE(setup::pidFromPrintOutput(manager.launch({"print", target}).output)) << "started before a client";

        const RunResult hello = run(ctl, {"helloWithReply:"}, scaled(30s), client);
        ASSERT_EQ(hello.status, 0) << hello.errorOutput << readText(manager.log);
        EXPECT_EQ(hello.output.rfind("[2,", 0), 0u) << hello.output;
        const auto pid = setup::pidFromPrintOutput(manager.launch({"print", target}).output);
        ASSERT_TRUE(pid);

        const RunResult out = manager.launch(bootout);
        EXPECT_EQ(out.status, 0) << out.errorOutput;
        EXPECT_TRUE(waitForText(manager.log, "(pid " + std::to_string(*pid) + ") ended with 0", 10s * kSlowdown))
            << readText(manager.log);
        EXPECT_NE(::stat(socket.c_str(), &st), 0) << "the socket goes with the registration";
        EXPECT_EQ(manager.launch({"print", target}).status, 113);
        EXPECT_EQ(run(ctl, {"helloWithReply:"}, scaled(30s), client).status, 1) << "nothing answers";
    }
}

}  // namespace
}  // namespace companion::testing
