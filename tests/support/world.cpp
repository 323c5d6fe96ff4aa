#include "support/world.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>

#include "build_settings.h"
#include "platform/codesign/codesign.h"
#include "platform/dispatch/thread_annotations.h"
#include "platform/ipc/xpc.h"
#include "process/runner.h"
#include "service/agent.h"
#include "service/operations.h"
#include "support/sanitizers.h"

#ifndef COMPANION_BUILD_DIR
#error "COMPANION_BUILD_DIR must name the build folder"
#endif

namespace companion::testing {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fatal(const std::string& what) {
    std::fprintf(stderr, "test world: %s\n", what.c_str());
    std::abort();
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) fatal("cannot write " + path);
}

std::string infoPlist(const std::string& identifier, const std::string& executable) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\"><dict>\n"
           "<key>CFBundleIdentifier</key><string>" +
           identifier +
           "</string>\n"
           "<key>CFBundleExecutable</key><string>" +
           executable +
           "</string>\n"
           "<key>CFBundleShortVersionString</key><string>1.0</string>\n"
           "<key>CFBundleVersion</key><string>1</string>\n"
           "</dict></plist>\n";
}

}  // namespace

World& World::shared() {
    // A function-local static runs this lambda once, even when several threads call first. The
    // World is never deleted, so references to it stay good until the process ends.
    static World* world = [] {
        World* w = nullptr;
        if (const char* existing = std::getenv("COMPANION_TEST_WORLD"); existing && *existing) {
            w = new World(existing);
        } else {
            char pattern[] = "/tmp/companion-world.XXXXXX";
            if (!::mkdtemp(pattern)) fatal("mkdtemp failed");
            w = new World(pattern);
            w->create();
            ::setenv("COMPANION_TEST_WORLD", pattern, 1);
            ::setenv("COMPANION_TEST_WORLD_OWNER", std::to_string(::getpid()).c_str(), 1);
        }
        // The process that made the world removes it (exec keeps the pid, so
        // a re-executed signed copy still owns it).
        // COMPANION_TEST_KEEP_WORLD keeps it, e.g. for a profiler to read
        // the bundled copies' symbols afterwards.
        const char* owner = std::getenv("COMPANION_TEST_WORLD_OWNER");
        // Children inherit the owner variable but have another pid: if process 100 made the world,
        // child 101 compares "101" with "100" and leaves the folder alone. exec drops exit
        // handlers, so the re-executed copy has to register again here.
        if (owner && std::to_string(::getpid()) == owner && !std::getenv("COMPANION_TEST_KEEP_WORLD")) {
            // atexit takes a plain function, so the lambda cannot capture and reads this static
            // instead. Constructed before the handler is registered, it is destroyed only after
            // the handler has run.
            static std::string toRemove = w->dir();
            std::atexit([] {
                std::error_code ec;
                fs::remove_all(toRemove, ec);
            });
        }
        return w;
    }();
    return *world;
}

// Runs only in the process that makes the world; later ones read the files it leaves. The folders
// come first because writeFile() makes none.
void World::create() {
    for (const char* sub : {"/runtime", "/home", "/root", "/signing", "/bundles"}) {
        fs::create_directories(dir_ + sub);
    }
    ::chmod((dir_ + "/runtime").c_str(), 0700);
    std::string error;
    auto root = codesign::makeRootIdentity("Companion Test Root", &error);
    auto rogueRoot = codesign::makeRootIdentity("Rogue Root", &error);
    if (!root || !rogueRoot) fatal("cannot make roots: " + error);

    // Used for both the trusted and the rogue root below, so those two identities are requested
    // alike and differ by issuer. Only the first root becomes an anchor; adding the second would
    // leave the world without an untrusted identity.
    codesign::IdentityRequest good;
    good.subject = {{"CN", "Test Developer"}, {"OU", build::teamIdentifier}, {"O", "Quillorbit"}};
    good.fields = {"1.2.840.113635.100.6.1.9"};
    good.teamIdentifier = build::teamIdentifier;
    codesign::IdentityRequest other;
    other.subject = {{"CN", "Other Developer"}, {"OU", "OTHERTEAM0"}};
    other.teamIdentifier = "OTHERTEAM0";

    auto goodId = codesign::issueIdentity(*root, good, &error);
    auto otherId = codesign::issueIdentity(*root, other, &error);
    auto rogueId = codesign::issueIdentity(*rogueRoot, good, &error);
    if (!goodId || !otherId || !rogueId) fatal("cannot issue identities: " + error);
    if (!codesign::saveIdentity(*goodId, identityDir(kGoodIdentity), &error) ||
        !codesign::saveIdentity(*otherId, identityDir(kOtherTeamIdentity), &error) ||
        !codesign::saveIdentity(*rogueId, identityDir(kRogueIdentity), &error)) {
        fatal("cannot save identities: " + error);
    }
    codesign::TrustStore trust;
    trust.anchors.push_back({"Companion Test Root", root->chain.back().publicKey});
    writeFile(trustStorePath(), trust.serialize());
}

std::string World::socketPath() const { return agentSocketIn(runtimeDir()); }

// `name` lands beside the world's own folders, so it must differ from "runtime", "home", "root",
// "signing" and "bundles". The same name gives the same folder again, contents kept.
std::string World::privateRuntimeDir(const std::string& name) const {
    const std::string dir = dir_ + "/" + name;
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    return dir;
}

std::string World::makeClientBundle(const std::string& name, const std::string& executable,
                                    const std::string& bundleIdentifier, const std::optional<std::string>& identity,
                                    const std::optional<std::string>& signingIdentifier) {
    const std::string bundle = dir_ + "/bundles/" + name + ".app";
    // Without this, the signature of an earlier bundle of this name could survive in one now asked
    // for unsigned.
    fs::remove_all(bundle);
    fs::create_directories(bundle + "/Contents/MacOS");
    const std::string exeName = fs::path(executable).filename().string();
    const std::string target = bundle + "/Contents/MacOS/" + exeName;
    fs::copy_file(executable, target, fs::copy_options::overwrite_existing);
    ::chmod(target.c_str(), 0755);
    writeFile(bundle + "/Contents/Info.plist", infoPlist(bundleIdentifier, exeName));
    // Signing comes last, once the executable and Info.plist are in place. The signing identifier
    // defaults to the bundle's; a caller passes another to make the two differ.
    if (identity && !sign(bundle, *identity, signingIdentifier.value_or(bundleIdentifier))) {
        fatal("cannot sign " + bundle);
    }
    return target;
}

// Loads the identity from its folder on each call, so it also works in a process that never ran
// create(). False means that loading or signing failed.
bool World::sign(const std::string& bundlePath, const std::string& identity, const std::string& signingIdentifier) {
    std::string error;
    auto id = codesign::loadIdentity(identityDir(identity), &error);
    if (!id) return false;
    return codesign::signBundle(bundlePath, *id, signingIdentifier, false, &error);
}

platform::Environment World::environment(const platform::Environment& overrides) const {
    platform::Environment env;
    for (char** e = environ; *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (eq) env[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
    }
    env["XDG_RUNTIME_DIR"] = runtimeDir();
    env["COMPANION_HOME"] = homeDir();
    env["COMPANION_SYSTEM_ROOT"] = systemRoot();
    env["COMPANION_TRUST_STORE"] = trustStorePath();
    env["COMPANION_TEST_WORLD"] = dir_;
    // The agent's daily update check must never leave the machine: the
    // update host leads to a closed loopback port (tests of the updater
    // point it at their own server).
    env["COMPANION_CONNECT_TO"] = std::string(build::updateServerHost) + ":443:127.0.0.1:1";
    for (const auto& [k, v] : overrides) env[k] = v;
    return env;
}

// environment() has copied everything into a map before the loop starts, so setenv may rearrange
// `environ` meanwhile. Call this before other threads read the environment.
void World::enter() const {
    for (const auto& [k, v] : environment()) ::setenv(k.c_str(), v.c_str(), 1);
}

platform::SpawnOptions World::spawnOptions(const std::string& executable, const std::vector<std::string>& arguments,
                                           const platform::Environment& overrides) const {
    platform::SpawnOptions options;
    options.executable = executable;
    options.arguments = arguments;
    options.environment = environment(overrides);
    return options;
}

// The first pass builds the bundle, sets COMPANION_TEST_SIGNED and execs; the second, inside the
// copy, finds that variable and returns. Without the mark the copy would exec itself without end.
void reexecAsSignedClient(int argc, char** argv, const std::string& name) {
    World& world = World::shared();
    world.enter();
    if (std::getenv("COMPANION_TEST_SIGNED")) return;
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) fatal("cannot read /proc/self/exe");
    self[n] = '\0';
    const std::string exe = world.makeClientBundle(name, self, "es.quillorbit.tavio.dev", kGoodIdentity);
    ::setenv("COMPANION_TEST_SIGNED", "1", 1);
    std::vector<char*> args(argv, argv + argc);
    args.push_back(nullptr);
    ::execv(exe.c_str(), args.data());
    fatal(std::string("cannot exec signed copy: ") + std::strerror(errno));
}

std::string agentSocketIn(const std::string& runtime) { return runtime + "/" + serviceName(); }

std::optional<nlohmann::json> greet(service::ServiceClient& client) {
    const auto* hello = service::operationByOrdinal(static_cast<std::uint16_t>(service::Op::helloWithReply));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const service::CallOutcome out = client.call(*hello, {}, deadline);
    if (out.status != service::CallOutcome::Status::replied) return std::nullopt;
    return out.values;
}

bool greets(service::ServiceClient& client) {
    const auto values = greet(client);
    return values && values->size() == 2 && (*values)[0] == 2;
}

std::unique_ptr<service::ServiceClient> greetedClient(const std::string& socket, std::string* why) {
    std::string error;
    auto client = service::ServiceClient::connectToPath(socket, &error);
    if (client && !greet(*client)) {
        client.reset();
        error = "no greeting";
    }
    if (!client && why) *why = error;
    return client;
}

std::string bundleOfExecutable(const std::string& executable) {
    return fs::path(executable).parent_path().parent_path().parent_path().string();
}

std::string builtAgentExecutable() {
    return std::string(COMPANION_BUILD_DIR) + "/Tavio Files Companion.app/Contents/MacOS/Tavio Files Companion";
}

std::string agentExecutable() {
    // Clients authenticate the agent by its signature: the world runs a copy
    // of the built bundle signed by its good identity, made once.
    World& world = World::shared();
    const std::string bundle = world.dir() + "/bundles/Tavio Files Companion.app";
    const std::string executable = bundle + "/Contents/MacOS/Tavio Files Companion";
    static Mutex mutex;
    MutexLock lock(mutex);
    if (fs::exists(bundle + "/" + codesign::kSignatureFile)) return executable;
    const std::string built = bundleOfExecutable(builtAgentExecutable());
    const std::string temporary = bundle + ".new." + std::to_string(::getpid());
    std::error_code ec;
    fs::remove_all(temporary, ec);
    fs::copy(built, temporary, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) fatal("cannot copy the agent bundle: " + ec.message());
    if (!world.sign(temporary, kGoodIdentity, kAgentIdentifier)) fatal("cannot sign the agent bundle");
    fs::rename(temporary, bundle, ec);
    if (ec && !fs::exists(bundle + "/" + codesign::kSignatureFile))
        fatal("cannot place the agent bundle: " + ec.message());
    fs::remove_all(temporary, ec);
    return executable;
}

std::string companionctlExecutable() {
    return std::string(COMPANION_BUILD_DIR) + "/Tavio Files Dev.app/Contents/MacOS/companionctl";
}

std::string signedCompanionctl(const std::string& name) {
    static Mutex mutex;
    static std::map<std::string, std::string>* made = new std::map<std::string, std::string>();
    MutexLock lock(mutex);
    auto [it, fresh] = made->try_emplace(name);
    if (fresh) {
        it->second = World::shared().makeClientBundle(name, companionctlExecutable(), kDevIdentifier, kGoodIdentity);
    }
    return it->second;
}

AgentProcess::~AgentProcess() { stop(); }

std::string AgentProcess::log() const { return log_ ? log_->text() : std::string(); }

bool AgentProcess::waitForLog(const std::string& text, std::chrono::milliseconds timeout, std::size_t from) const {
    return log_ && log_->waitFor(text, timeout, from);
}

std::optional<AgentProcess> AgentProcess::start(const std::vector<std::string>& extraArguments,
                                                const platform::Environment& overrides) {
    return startExecutable(agentExecutable(), extraArguments, overrides);
}

std::optional<AgentProcess> AgentProcess::startExecutable(const std::string& executable,
                                                          const std::vector<std::string>& extraArguments,
                                                          const platform::Environment& overrides) {
    World& world = World::shared();
    std::vector<std::string> arguments = {"--agent"};
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    platform::SpawnOptions options = world.spawnOptions(executable, arguments, overrides);
    const platform::Environment& env = *options.environment;
    const std::string socket =
        env.count("XDG_RUNTIME_DIR") ? agentSocketIn(env.at("XDG_RUNTIME_DIR")) : world.socketPath();
    return startWith(std::move(options), socket);
}

std::optional<AgentProcess> AgentProcess::startWith(platform::SpawnOptions options, const std::string& socket) {
    options.stdoutMode = platform::SpawnOptions::Stdio::inherit;
    options.stderrMode = platform::SpawnOptions::Stdio::pipe;
    std::string error;
    auto process = platform::Process::spawn(options, &error);
    if (!process) {
        std::fprintf(stderr, "cannot start the agent: %s\n", error.c_str());
        return std::nullopt;
    }
    // The agent's log, kept for the test and copied to our standard error.
    auto log = OutputLog::collect(process->releaseFd(platform::Stream::error));
    AgentProcess agent;
    agent.process_ = std::move(*process);
    agent.log_ = std::move(log);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!agent.process_->isRunning()) return std::nullopt;
        struct stat st {};
        if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return agent;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::nullopt;
}

std::optional<platform::Termination> AgentProcess::waitForExit(std::chrono::milliseconds timeout) {
    if (!process_) return std::nullopt;
    return process_->waitUntil(std::chrono::steady_clock::now() + timeout);
}

// SIGKILL leaves the agent no chance to tidy up, and the wait reaps it. The reset makes a second
// call do nothing, so the destructor may follow an explicit stop(). log_ is kept, so the log can
// still be read.
void AgentProcess::stop() {
    if (!process_) return;
    if (process_->isRunning()) {
        process_->signal(SIGKILL);
        (void)process_->waitUntilExit();
    }
    process_.reset();
}

RunResult run(const std::string& executable, const std::vector<std::string>& arguments,
              std::chrono::milliseconds timeout, const platform::Environment& overrides) {
    const platform::SpawnOptions o = World::shared().spawnOptions(executable, arguments, overrides);
    const CommandResult r = runCommand(o.executable, o.arguments, std::nullopt, *o.environment,
                                       std::chrono::duration<double>(timeout).count());
    return RunResult{r.status, r.output, r.errorOutput};
}

// ---- A world of one ordinary user

void reachableSanitizerFiles(platform::Environment& env, const std::string& dir) {
    for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        auto it = env.find(name);
        if (it == env.end()) continue;
        std::string& options = it->second;
        const std::string key = "suppressions=";
        for (std::size_t at = options.find(key); at != std::string::npos; at = options.find(key, at + 1)) {
            if (at != 0 && options[at - 1] != ':' && options[at - 1] != ' ') continue;
            const std::size_t start = at + key.size();
            const std::size_t end = options.find_first_of(": ", start);
            std::string path = options.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (path.size() >= 2 && (path.front() == '"' || path.front() == '\''))
                path = path.substr(1, path.size() - 2);
            const std::string copy = dir + "/" + std::string(name) + ".supp";
            std::error_code ec;
            fs::copy_file(path, copy, fs::copy_options::overwrite_existing, ec);
            if (ec) continue;
            ::chmod(copy.c_str(), 0644);
            options.replace(start, (end == std::string::npos ? options.size() : end) - start, copy);
        }
    }
}

namespace {

constexpr uid_t kNobody = 65534;
constexpr const char* kSetpriv = "/usr/bin/setpriv";

void chownTree(const std::string& path, uid_t uid, gid_t gid) {
    std::error_code ec;
    ::lchown(path.c_str(), uid, gid);
    if (!fs::is_directory(fs::symlink_status(path, ec))) return;
    for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        ::lchown(it->path().c_str(), uid, gid);
    }
}

}  // namespace

UserWorld::UserWorld(const std::string& name)
    : uid_(::geteuid() == 0 ? kNobody : ::geteuid()), gid_(::geteuid() == 0 ? kNobody : ::getegid()) {
    if (::geteuid() == 0 && ::access(kSetpriv, X_OK) != 0) {
        why_ = std::string("no ") + kSetpriv + " to run as another user";
        return;
    }
    std::string pattern = "/tmp/companion-" + name + ".XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        why_ = "mkdtemp failed";
        return;
    }
    dir_ = pattern;
    for (const char* sub : {"/runtime", "/home", "/root", "/signing", "/bundles", "/bin"}) {
        fs::create_directories(dir_ + sub);
    }
    std::error_code ec;
    fs::copy_file(World::shared().trustStorePath(), trustStorePath(), fs::copy_options::overwrite_existing, ec);
    if (ec) {
        why_ = "cannot copy the trust store: " + ec.message();
        return;
    }
    ::chmod(dir_.c_str(), 0700);
    ::chmod(runtimeDir().c_str(), 0700);
    ::chmod((dir_ + "/signing").c_str(), 0755);
    ::chmod(trustStorePath().c_str(), 0644);
    handOver(dir_);
}

UserWorld::~UserWorld() {
    std::error_code ec;
    if (!dir_.empty() && !std::getenv("COMPANION_TEST_KEEP_WORLD")) fs::remove_all(dir_, ec);
}

void UserWorld::handOver(const std::string& path) const {
    if (uid_ != ::geteuid()) chownTree(path, uid_, gid_);
}

std::string UserWorld::copyBundle(const std::string& bundle) {
    const std::string copy = dir_ + "/bundles/" + fs::path(bundle).filename().string();
    std::error_code ec;
    fs::remove_all(copy, ec);
    fs::copy(bundle, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) fatal("cannot copy " + bundle + ": " + ec.message());
    handOver(copy);
    return copy;
}

std::string UserWorld::makeClientBundle(const std::string& name, const std::string& executable,
                                        const std::string& bundleIdentifier,
                                        const std::optional<std::string>& identity) {
    const std::string made = World::shared().makeClientBundle(name, executable, bundleIdentifier, identity);
    const std::string bundle = bundleOfExecutable(made);
    return copyBundle(bundle) + "/Contents/MacOS/" + fs::path(made).filename().string();
}

std::string UserWorld::agentExecutable() {
    const std::string signedAgent = testing::agentExecutable();
    const std::string bundle = bundleOfExecutable(signedAgent);
    const std::string copy = dir_ + "/bundles/" + fs::path(bundle).filename().string();
    const std::string executable = copy + "/Contents/MacOS/" + fs::path(signedAgent).filename().string();
    if (!fs::exists(executable)) copyBundle(bundle);
    return executable;
}

std::string UserWorld::copyProgram(const std::string& path) {
    const std::string copy = dir_ + "/bin/" + fs::path(path).filename().string();
    std::error_code ec;
    fs::copy_file(path, copy, fs::copy_options::overwrite_existing, ec);
    if (ec) fatal("cannot copy " + path + ": " + ec.message());
    ::chmod(copy.c_str(), 0755);
    handOver(copy);
    return copy;
}

platform::Environment UserWorld::environment() const {
    platform::Environment env = World::shared().environment();
    env["XDG_RUNTIME_DIR"] = runtimeDir();
    env["COMPANION_HOME"] = homeDir();
    env["HOME"] = homeDir();
    env["COMPANION_SYSTEM_ROOT"] = dir_ + "/root";
    env["COMPANION_TRUST_STORE"] = trustStorePath();
    reachableSanitizerFiles(env, dir_ + "/bin");
    if (kUnderAddressSanitizer) {
        // The leak check at exit traces the process itself, which an
        // ordinary user's client that made itself non-dumpable forbids.
        env["ASAN_OPTIONS"] =
            (env.count("ASAN_OPTIONS") ? env["ASAN_OPTIONS"] + ":" : std::string()) + "detect_leaks=0";
    }
    return env;
}

platform::SpawnOptions UserWorld::spawnOptions(const std::string& executable, const std::vector<std::string>& arguments,
                                               const platform::Environment& overrides) const {
    platform::SpawnOptions options;
    options.executable = executable;
    options.arguments = arguments;
    if (uid_ != ::geteuid()) {
        options.executable = kSetpriv;
        options.arguments = {"--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_), "--clear-groups",
                             "--", executable};
        options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    }
    auto env = environment();
    for (const auto& [k, v] : overrides) env[k] = v;
    options.environment = env;
    options.workingDirectory = dir_;
    return options;
}

RunResult UserWorld::run(const std::string& executable, const std::vector<std::string>& arguments,
                         std::chrono::milliseconds timeout, const platform::Environment& overrides) const {
    const platform::SpawnOptions o = spawnOptions(executable, arguments, overrides);
    const CommandResult r = runCommand(o.executable, o.arguments, std::nullopt, *o.environment,
                                       std::chrono::duration<double>(timeout).count());
    return RunResult{r.status, r.output, r.errorOutput};
}

std::optional<AgentProcess> UserWorld::startAgent(const platform::Environment& overrides,
                                                  std::optional<std::string> executable) {
    const std::string agent = executable ? *executable : agentExecutable();
    return AgentProcess::startWith(spawnOptions(agent, {"--agent"}, overrides), socketPath());
}

}  // namespace companion::testing
