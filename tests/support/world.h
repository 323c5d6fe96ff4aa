// A temporary world for tests and benchmarks that start the real agent: its
// runtime folder, home, system root, a signing root with identities, signed
// client bundles, and the agent process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/os/child_process.h"
#include "service/client.h"
#include "support/output_log.h"

namespace companion::testing {

// Identities of the world, all issued by its trusted root unless said.
//   "good":      OU = the build's team, with the vendor field 1.2.840.113635.100.6.1.9
//   "otherteam": OU = another team, no vendor field
//   "rogue":     like "good" but issued by a root that is not in the trust store
inline constexpr const char* kGoodIdentity = "good";
inline constexpr const char* kOtherTeamIdentity = "otherteam";
inline constexpr const char* kRogueIdentity = "rogue";

// The development client's bundle and signing identifier, one the agent admits.
inline constexpr const char* kDevIdentifier = "es.quillorbit.tavio.dev";

class World {
public:
    // The world named by COMPANION_TEST_WORLD, or a new one (which sets it, so
    // that a re-executed program and its children find the same world).
    static World& shared();

    const std::string& dir() const { return dir_; }
    std::string runtimeDir() const { return dir_ + "/runtime"; }
    std::string homeDir() const { return dir_ + "/home"; }
    std::string systemRoot() const { return dir_ + "/root"; }
    std::string trustStorePath() const { return dir_ + "/signing/trust-store"; }
    std::string identityDir(const std::string& name) const { return dir_ + "/signing/" + name; }
    std::string socketPath() const;
    // Makes DIR/NAME (mode 0700) and returns it: a runtime folder for one
    // agent, so that its socket is apart from every other agent's.
    std::string privateRuntimeDir(const std::string& name) const;

    // Builds DIR/NAME.app around a copy of `executable` whose Info.plist
    // carries `bundleIdentifier`; signs it with `identity` as
    // `signingIdentifier` when an identity is given. Returns the path of the
    // executable inside the bundle.
    std::string makeClientBundle(const std::string& name, const std::string& executable,
                                 const std::string& bundleIdentifier, const std::optional<std::string>& identity,
                                 const std::optional<std::string>& signingIdentifier = std::nullopt);
    // Signs (again) a bundle made by makeClientBundle.
    bool sign(const std::string& bundlePath, const std::string& identity, const std::string& signingIdentifier);

    // The environment for the agent and its clients: ours plus the world's
    // XDG_RUNTIME_DIR, COMPANION_HOME, COMPANION_SYSTEM_ROOT, COMPANION_TRUST_STORE,
    // then `overrides`.
    platform::Environment environment(const platform::Environment& overrides = {}) const;
    // Applies environment() to this process.
    void enter() const;
    // Options that run `executable` in environment() plus `overrides`.
    platform::SpawnOptions spawnOptions(const std::string& executable, const std::vector<std::string>& arguments,
                                        const platform::Environment& overrides = {}) const;

private:
    explicit World(std::string dir) : dir_(std::move(dir)) {}
    void create();
    std::string dir_;
};

// When this program is not running from a bundle signed by the world's good
// identity, builds one around a copy of it and execs that copy with the same
// arguments (the world's environment applied). Returns only in the signed copy.
void reexecAsSignedClient(int argc, char** argv, const std::string& name = "TestClient");

// Where the agent started with XDG_RUNTIME_DIR=`runtime` listens.
std::string agentSocketIn(const std::string& runtime);

// The bundle an executable lies in (BUNDLE/Contents/MacOS/NAME).
std::string bundleOfExecutable(const std::string& executable);

// Greets the agent: the values of its reply, or nothing when it did not
// answer within 10 s.
std::optional<nlohmann::json> greet(service::ServiceClient& client);
// Whether the agent answers a greeting with its protocol version, 2.
bool greets(service::ServiceClient& client);
// A client of the agent at `socket` that it greeted; null, with `why` when
// asked, when it could not connect or had no answer.
std::unique_ptr<service::ServiceClient> greetedClient(const std::string& socket, std::string* why = nullptr);

// The signing identifier clients ask of the agent.
inline constexpr const char* kAgentIdentifier = "es.quillorbit.tavio.companion";

// The agent executable the world runs: inside a copy of the built bundle
// signed by the world's good identity as kAgentIdentifier.
std::string agentExecutable();
// The agent executable as built (unsigned).
std::string builtAgentExecutable();
// The built command-line client inside the development bundle.
std::string companionctlExecutable();
// companionctl in a development bundle NAME.app of the world's own, signed
// by its good identity: a client the agent admits. Made once per name.
std::string signedCompanionctl(const std::string& name = "SignedCtl");

class AgentProcess {
public:
    AgentProcess() = default;
    AgentProcess(AgentProcess&&) = default;
    AgentProcess& operator=(AgentProcess&&) = default;
    ~AgentProcess();

    // Starts the agent with "--agent" (plus `extraArguments`) in the world's
    // environment and waits until its socket accepts connections.
    static std::optional<AgentProcess> start(const std::vector<std::string>& extraArguments = {},
                                             const platform::Environment& overrides = {});
    // As start(), with another agent executable (a bundle of the test's own).
    static std::optional<AgentProcess> startExecutable(const std::string& executable,
                                                       const std::vector<std::string>& extraArguments = {},
                                                       const platform::Environment& overrides = {});
    // Starts `options` (an agent, perhaps through a wrapper) and waits until
    // `socket` accepts connections.
    static std::optional<AgentProcess> startWith(platform::SpawnOptions options, const std::string& socket);

    pid_t pid() const { return process_ ? process_->pid() : -1; }
    bool isRunning() const { return process_ && process_->isRunning(); }
    // What the agent wrote to its standard error so far (also copied to ours).
    std::string log() const;
    // Waits until its log holds `text` after its first `from` bytes (a size
    // of log() taken earlier).
    bool waitForLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                    std::size_t from = 0) const;
    // Waits for the agent to exit; nullopt on timeout.
    std::optional<platform::Termination> waitForExit(std::chrono::milliseconds timeout);
    void stop();

private:
    std::optional<platform::Process> process_;
    std::shared_ptr<OutputLog> log_;
};

// Runs a program in the world's environment and returns its status and output.
struct RunResult {
    int status = -1;
    std::string output;
    std::string errorOutput;
};
RunResult run(const std::string& executable, const std::vector<std::string>& arguments,
              std::chrono::milliseconds timeout = std::chrono::seconds(30),
              const platform::Environment& overrides = {});

// Points the sanitizers' suppression files named in `env` (ASAN_OPTIONS,
// TSAN_OPTIONS, ...: "suppressions=PATH") at copies in `dir`, readable to
// all: another user may not reach them in a checkout only its owner may enter.
void reachableSanitizerFiles(platform::Environment& env, const std::string& dir);

// A world whose agent, clients and attackers all run as one ordinary user:
// nobody (uid 65534) when we are root, since root may forge credentials and
// trace anything, else ourselves. Its folder belongs to that user and holds
// its runtime folder, home, system root, a copy of the shared world's trust
// store and copies of the programs it runs (a checkout may lie in a folder
// only its owner may enter). Removed when it goes.
class UserWorld {
public:
    explicit UserWorld(const std::string& name);
    ~UserWorld();
    UserWorld(const UserWorld&) = delete;
    UserWorld& operator=(const UserWorld&) = delete;

    // False, with why(), when the folder could not be made or handed over.
    bool ready() const { return why_.empty(); }
    const std::string& why() const { return why_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    const std::string& dir() const { return dir_; }
    std::string runtimeDir() const { return dir_ + "/runtime"; }
    std::string homeDir() const { return dir_ + "/home"; }
    std::string trustStorePath() const { return dir_ + "/signing/trust-store"; }
    std::string socketPath() const { return agentSocketIn(runtimeDir()); }

    // A copy, here, of a bundle the shared world makes and signs (see
    // World::makeClientBundle); returns its executable.
    std::string makeClientBundle(const std::string& name, const std::string& executable,
                                 const std::string& bundleIdentifier, const std::optional<std::string>& identity);
    // The signed agent bundle, copied here; returns its executable.
    std::string agentExecutable();
    // A copy of a loose program (or library) the user may run; returns it.
    std::string copyProgram(const std::string& path);
    // Hands what was written below the folder to the user.
    void handOver(const std::string& path) const;

    // The shared world's environment with this world's folders.
    platform::Environment environment() const;
    // Options that run `executable` as the user (through setpriv when that
    // user is not us) in this world's environment plus `overrides`.
    platform::SpawnOptions spawnOptions(const std::string& executable, const std::vector<std::string>& arguments,
                                        const platform::Environment& overrides = {}) const;
    RunResult run(const std::string& executable, const std::vector<std::string>& arguments,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30),
                  const platform::Environment& overrides = {}) const;
    // Starts the agent (or `executable`) as the user; it listens at socketPath().
    std::optional<AgentProcess> startAgent(const platform::Environment& overrides = {},
                                           std::optional<std::string> executable = std::nullopt);

private:
    std::string copyBundle(const std::string& bundle);

    std::string dir_;
    std::string why_;
    uid_t uid_;
    gid_t gid_;
};

}  // namespace companion::testing
