// The service manager of this system, for one user: keeps the registrations
// of agents (from their launch descriptions), owns the listening socket of
// each named service an agent declares and starts the agent when the first
// client connects, handing it the socket (LISTEN_FDS=1 on descriptor 3, as
// socket activation does). An agent that ends is started again by the next
// client. Requests come as one JSON line each on a control socket in the
// runtime folder (see platform/service_management.h).
//
//   companion-service-manager serve
//   companion-service-manager require-approval LABEL on|off   (tests)
//   launchctl bootstrap gui/<uid> PLIST                        (argv[0] "launchctl")
//   launchctl bootout gui/<uid>/<label> | gui/<uid> PLIST
//   launchctl kickstart [-k] gui/<uid>/<label>
//   launchctl print gui/<uid>/<label>
#include <fcntl.h>
#include <plist/plist.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/os/bundle.h"
#include "platform/os/files.h"
#include "platform/os/locations.h"
#include "platform/standins/service_management.h"
#include "platform/os/text.h"
#include "platform/os/unique_fd.h"

// start() copies this environment for each agent, leaving out LISTEN_ entries that were meant for
// the manager itself.
extern char** environ;

namespace {

using companion::platform::UniqueFd;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kNotFoundStatus = 113;  // launchctl's "Could not find service"

// The line is built first and written with one call, since agents inherit this stderr and their
// output could otherwise land in the middle of it.
void say(const std::string& text) {
    const std::string line = "service-manager[" + std::to_string(::getpid()) + "] " + text + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// A named service and its listening socket. `path` and `fd` are filled by openEndpoints(); until
// then, and after closeEndpoints(), `fd` holds -1 and tests false.
struct Endpoint {
    std::string name;
    std::string path;
    UniqueFd fd;
    // The file the socket made at `path` (a socket's own fstat names
    // another inode): only that one is ever removed.
    dev_t dev = 0;
    ino_t ino = 0;
};

// What the manager knows of one agent. The fields down to `endpoints` come from the description;
// the rest is run state, which saveState() does not write, so it starts afresh with each manager.
struct Registration {
    std::string label;
    std::string plistPath;
    std::string executable;
    std::vector<std::string> arguments;  // argv, argv[0] included
    std::vector<Endpoint> endpoints;
    // Above 0 while an agent runs. serve() watches the endpoints only when it is not, and reap()
    // sets it back to -1.
    pid_t pid = -1;
    int runs = 0;
    std::optional<int> lastExit;
    Clock::time_point startedAt;
    // An agent that ended within a second of its start waits a second
    // before the next client starts it again.
    Clock::time_point notBefore;
};

// ---- Launch descriptions ----

struct PlistFree {
    void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};

// Gives nullopt for a missing node or another type, so callers can pass the result of a dictionary
// lookup straight in.
std::optional<std::string> stringOf(plist_t node) {
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    char* raw = nullptr;
    plist_get_string_val(node, &raw);
    if (raw == nullptr) return std::nullopt;
    std::string s(raw);
    // plist_get_string_val hands over an allocated copy, which has to be freed here once it is in
    // `s`.
    std::free(raw);
    return s;
}

// The registration a description makes, relative paths taken from the
// bundle that holds it (X.app/Contents/Library/LaunchAgents/NAME.plist).
std::optional<Registration> readDescription(const std::string& plistPath, std::string* error) {
    auto bytes = companion::platform::readFile(plistPath, 1u << 20);
    if (!bytes) {
        *error = "cannot read " + plistPath;
        return std::nullopt;
    }
    if (auto refused = companion::platform::propertyListRefusal(*bytes)) {
        *error = *refused;
        return std::nullopt;
    }
    plist_t raw = nullptr;
    plist_from_memory(bytes->data(), static_cast<uint32_t>(bytes->size()), &raw);
    std::unique_ptr<void, PlistFree> root(raw);
    if (!root || plist_get_node_type(raw) != PLIST_DICT) {
        *error = "not a dictionary";
        return std::nullopt;
    }
    Registration r;
    r.plistPath = plistPath;
    r.label = stringOf(plist_dict_get_item(raw, "Label")).value_or("");
    if (r.label.empty()) {
        *error = "no Label";
        return std::nullopt;
    }
    const std::string marker = "/Contents/Library/LaunchAgents/";
    const std::size_t at = plistPath.rfind(marker);
    const std::string bundle =
        at == std::string::npos ? companion::platform::deletingLastPathComponent(plistPath) : plistPath.substr(0, at);
    auto absolute = [&bundle](const std::string& p) { return p.empty() || p[0] == '/' ? p : bundle + "/" + p; };
    if (plist_t args = plist_dict_get_item(raw, "ProgramArguments"); args && plist_get_node_type(args) == PLIST_ARRAY) {
        for (uint32_t i = 0; i < plist_array_get_size(args); ++i) {
            if (auto s = stringOf(plist_array_get_item(args, i))) r.arguments.push_back(*s);
        }
    }
    if (auto program = stringOf(plist_dict_get_item(raw, "BundleProgram"))) {
        r.executable = absolute(*program);
    } else if (auto plain = stringOf(plist_dict_get_item(raw, "Program"))) {
        r.executable = absolute(*plain);
    } else if (!r.arguments.empty()) {
        r.executable = absolute(r.arguments.front());
    }
    if (r.executable.empty()) {
        *error = "no program";
        return std::nullopt;
    }
    if (r.arguments.empty()) r.arguments.push_back(r.executable);
    r.arguments.front() = r.executable;
    if (plist_t services = plist_dict_get_item(raw, "MachServices");
        services && plist_get_node_type(services) == PLIST_DICT) {
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(services, &it);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(services, it, &key, &value);
            if (value == nullptr) {
                std::free(key);
                break;
            }
            if (key != nullptr) r.endpoints.push_back(Endpoint{key, "", UniqueFd(-1)});
            std::free(key);
        }
        std::free(it);
    }
    return r;
}

// ---- Sockets ----

bool addressOf(const std::string& path, sockaddr_un& addr) {
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    // The terminating zero must fit too: with Linux's 108 bytes of sun_path, a path of 107
    // characters is the longest accepted.
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Tells a socket somebody listens on from a file left behind by a process that ended: connecting
// to the latter is refused. The server sees a connection that closes without sending anything.
bool answers(const std::string& path) {
    sockaddr_un addr{};
    if (!addressOf(path, addr)) return false;
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return probe && ::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// A private listening socket at `path` (mode 0600), non-blocking: we only
// watch it; the agent that gets it accepts.
UniqueFd listenAt(const std::string& path, std::string* error) {
    sockaddr_un addr{};
    if (!addressOf(path, addr)) {
        *error = "socket path too long: " + path;
        return UniqueFd(-1);
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode) || answers(path)) {
            *error = "something else is at " + path;
            return UniqueFd(-1);
        }
        ::unlink(path.c_str());
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        *error = companion::platform::errnoText("socket");
        return UniqueFd(-1);
    }
    const mode_t old = ::umask(0177);
    const int rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (rc != 0 || ::listen(fd.get(), 1024) != 0) {
        *error = companion::platform::errnoText("bind") + " (" + path + ")";
        return UniqueFd(-1);
    }
    return fd;
}

// ---- The manager ----

class Manager {
public:
    int serve();

private:
    json handle(const json& request);
    json registerDescription(const std::string& plistPath);
    bool openEndpoints(Registration& r, std::string* error);
    void closeEndpoints(Registration& r);
    bool start(Registration& r, const char* why);
    void reap();
    // 1 is enabled and 2 is waiting for approval; handle() adds 0 for a label that is not
    // registered. The presence of the label in `approval_` decides, not the stored bool.
    int status(const Registration& r) const { return approval_.count(r.label) != 0 ? 2 : 1; }
    Registration* byTarget(const std::string& target, std::string* error);
    std::string print(const Registration& r) const;
    void saveState() const;
    void loadState();
    void shutdownAll();

    // serve() and handle() hold pointers and references to entries. std::map keeps them valid
    // while others are added, but not past the erase of the entry itself.
    std::map<std::string, Registration> registrations_;
    std::map<std::string, bool> approval_;  // labels that require the user's approval
    std::vector<pid_t> orphans_;            // agents of removed registrations, still to reap
    std::string statePath_;
};

// Runs the single loop in which signals, client connections and control requests are handled one
// after another, so the members need no locks. Returns the exit status of the process.
int Manager::serve() {
    std::string error;
    auto controlPath = companion::platform::serviceSocketPath(companion::platform::kServiceManagerName, &error);
    if (!controlPath) {
        say("cannot start: " + error);
        return 1;
    }
    if (answers(*controlPath)) {
        say("already running at " + *controlPath);
        return 1;
    }
    UniqueFd control = listenAt(*controlPath, &error);
    if (!control) {
        say("cannot listen: " + error);
        return 1;
    }
    // Must be set before loadState(), which reads this file and, through registerDescription(),
    // writes it.
    statePath_ = *controlPath + ".registrations.json";

    // Blocked signals stay pending and are read from the signalfd in the loop. Without the block,
    // SIGTERM would end the process before shutdownAll() could run. The mask is inherited by
    // children, so start() clears it there.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    UniqueFd signals(::signalfd(-1, &set, SFD_CLOEXEC));
    loadState();
    say("listening on " + *controlPath);

    for (;;) {
        // Built anew on each turn because registrations and their sockets change. Entry 0 is the
        // control socket, entry 1 the signals, and entry i from 2 on belongs to owners[i - 2].
        std::vector<pollfd> fds = {{control.get(), POLLIN, 0}, {signals.get(), POLLIN, 0}};
        std::vector<Registration*> owners;
        int timeout = -1;
        const auto now = Clock::now();
        for (auto& [label, r] : registrations_) {
            // A running agent accepts on the same socket, so the manager must not react to its
            // clients. Once the agent has ended, a connection still waiting makes the socket
            // readable here and starts it again.
            if (r.pid > 0 || status(r) != 1) continue;
            if (now < r.notBefore) {
                // The cast rounds down, so 250.7 ms left becomes 250, and the added 1 makes the
                // wake-up fall after `notBefore`. With 0.4 ms left, a timeout of 0 would make the
                // loop spin. The shortest wait of all registrations wins.
                const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(r.notBefore - now).count() + 1;
                timeout = timeout < 0 ? static_cast<int>(wait) : std::min(timeout, static_cast<int>(wait));
                continue;
            }
            for (auto& e : r.endpoints) {
                if (!e.fd) continue;
                fds.push_back({e.fd.get(), POLLIN, 0});
                owners.push_back(&r);
            }
        }
        // After EINTR the revents are still the zeros set above, so the rest of the turn does
        // nothing.
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return 1;
        if ((fds[1].revents & POLLIN) != 0) {
            signalfd_siginfo info{};
            while (::read(signals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                if (info.ssi_signo == SIGCHLD) {
                    reap();
                } else {
                    say("ending on signal " + std::to_string(info.ssi_signo));
                    shutdownAll();
                    ::unlink(controlPath->c_str());
                    return 0;
                }
                // The signalfd is blocking, so another read with nothing pending would hang the
                // manager; this poll with timeout 0 asks first.
                pollfd again{signals.get(), POLLIN, 0};
                if (::poll(&again, 1, 0) <= 0) break;
            }
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            // The pid is looked at again because an agent with two services may have clients on
            // both: the first start sets it and the second is skipped. These pointers are used
            // before handle() gets a chance to erase a registration.
            if ((fds[i].revents & POLLIN) != 0 && owners[i - 2]->pid <= 0) start(*owners[i - 2], "a client connected");
        }
        if ((fds[0].revents & POLLIN) != 0) {
            UniqueFd client(::accept4(control.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!client) continue;
            std::string line;
            // Nothing else is served while a request is read, so a client gets two seconds and
            // about 64 KiB to send its line.
            const auto deadline = Clock::now() + std::chrono::seconds(2);
            while (line.find('\n') == std::string::npos && Clock::now() < deadline && line.size() < (1u << 16)) {
                pollfd p{client.get(), POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                char buffer[4096];
                const ssize_t n = ::recv(client.get(), buffer, sizeof buffer, 0);
                if (n <= 0) break;
                line.append(buffer, static_cast<std::size_t>(n));
            }
            // Parsing without exceptions gives a discarded value for broken or empty text, which
            // is not an object and gets "bad request". If the client closes without a newline,
            // whatever arrived is parsed whole.
            const auto request = json::parse(line.substr(0, line.find('\n')), nullptr, false);
            const json reply = request.is_object() ? handle(request) : json{{"ok", false}, {"error", "bad request"}};
            const std::string out = reply.dump() + "\n";
            (void)!::send(client.get(), out.data(), out.size(), MSG_NOSIGNAL);
        }
    }
}

json Manager::handle(const json& request) {
    const std::string op = request.value("op", "");
    auto text = [&request](const char* key) {
        return request.contains(key) && request[key].is_string() ? request[key].get<std::string>() : std::string();
    };
    // Every request but the status polls goes to the log: tests count them.
    if (op != "status") say("request " + op + " " + text("target") + text("label") + text("plist"));
    if (op == "status") {
        auto it = registrations_.find(text("label"));
        return {{"ok", true}, {"status", it == registrations_.end() ? 0 : status(it->second)}};
    }
    if (op == "register") return registerDescription(text("plist"));
    if (op == "unregister") {
        auto it = registrations_.find(text("label"));
        // By its description's path, as bootout names it too.
        if (const std::string plist = text("plist"); !plist.empty()) {
            it = std::find_if(registrations_.begin(), registrations_.end(),
                              [&plist](const auto& entry) { return entry.second.plistPath == plist; });
        }
        if (it == registrations_.end()) return {{"ok", false}, {"error", "not registered"}};
        Registration& r = it->second;
        if (r.pid > 0) {
            ::kill(r.pid, SIGTERM);
            orphans_.push_back(r.pid);
        }
        closeEndpoints(r);
        say("unregistered " + r.label + " (" + r.plistPath + ")");
        registrations_.erase(it);
        saveState();
        return {{"ok", true}};
    }
    if (op == "require-approval") {
        const std::string label = text("label");
        if (request.value("required", false)) {
            approval_[label] = true;
        } else {
            approval_.erase(label);
        }
        if (auto it = registrations_.find(label); it != registrations_.end()) {
            if (status(it->second) == 1) {
                std::string error;
                if (!openEndpoints(it->second, &error)) say(error);
            } else {
                closeEndpoints(it->second);
            }
        }
        saveState();
        return {{"ok", true}};
    }
    if (op == "kickstart" || op == "print") {
        std::string error;
        Registration* r = byTarget(text("target"), &error);
        if (r == nullptr) return {{"ok", false}, {"error", error}, {"code", kNotFoundStatus}};
        if (op == "print") return {{"ok", true}, {"text", print(*r)}};
        if (request.value("kill", false) && r->pid > 0) {
            ::kill(r->pid, SIGKILL);
            orphans_.push_back(r->pid);
            r->pid = -1;
        }
        if (status(*r) != 1) return {{"ok", false}, {"error", "Operation not permitted"}, {"code", 1}};
        if (r->pid <= 0 && !start(*r, "kickstart")) return {{"ok", false}, {"error", "cannot start"}, {"code", 1}};
        return {{"ok", true}};
    }
    return {{"ok", false}, {"error", "unknown request"}};
}

json Manager::registerDescription(const std::string& plistPath) {
    std::string error;
    auto fresh = readDescription(plistPath, &error);
    if (!fresh) return {{"ok", false}, {"error", error}};
    if (auto it = registrations_.find(fresh->label); it != registrations_.end()) {
        if (it->second.plistPath == plistPath) {
            return status(it->second) == 1 ? json{{"ok", true}}
                                           : json{{"ok", false}, {"error", "Operation not permitted"}};
        }
        // Another copy's description under the same label replaces that
        // one, whose agent is asked to end.
        if (it->second.pid > 0) {
            ::kill(it->second.pid, SIGTERM);
            orphans_.push_back(it->second.pid);
        }
        closeEndpoints(it->second);
        registrations_.erase(it);
    }
    Registration& r = registrations_[fresh->label] = std::move(*fresh);
    say("registered " + r.label + " (" + r.plistPath + ")");
    saveState();
    if (status(r) != 1) return {{"ok", false}, {"error", "Operation not permitted"}};
    if (!openEndpoints(r, &error)) return {{"ok", false}, {"error", error}};
    return {{"ok", true}};
}

bool Manager::openEndpoints(Registration& r, std::string* error) {
    for (auto& e : r.endpoints) {
        if (e.fd) continue;
        auto path = companion::platform::serviceSocketPath(e.name, error);
        if (!path) return false;
        e.path = *path;
        e.fd = listenAt(e.path, error);
        if (!e.fd) return false;
        struct stat st {};
        if (::lstat(e.path.c_str(), &st) == 0) {
            e.dev = st.st_dev;
            e.ino = st.st_ino;
        }
    }
    return true;
}

void Manager::closeEndpoints(Registration& r) {
    for (auto& e : r.endpoints) {
        if (!e.fd) continue;
        // Only our own socket: a path another registration took since stays.
        struct stat atPath {};
        if (::lstat(e.path.c_str(), &atPath) == 0 && atPath.st_dev == e.dev && atPath.st_ino == e.ino) {
            ::unlink(e.path.c_str());
        }
        e.fd.reset(-1);
    }
}

bool Manager::start(Registration& r, const char* why) {
    std::string error;
    if (!openEndpoints(r, &error)) {
        say("cannot start " + r.label + ": " + error);
        return false;
    }
    // Everything the child needs is made before fork.
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        if (entry.starts_with("LISTEN_PID=") || entry.starts_with("LISTEN_FDS=") ||
            entry.starts_with("LISTEN_FDNAMES="))
            continue;
        envText.emplace_back(entry);
    }
    envText.push_back("LISTEN_FDS=" + std::to_string(r.endpoints.size()));
    std::string names = "LISTEN_FDNAMES=";
    for (std::size_t i = 0; i < r.endpoints.size(); ++i) names += (i ? ":" : "") + r.endpoints[i].name;
    envText.push_back(names);
    char pidEntry[32] = "LISTEN_PID=";
    std::vector<char*> envp;
    for (auto& s : envText) envp.push_back(s.data());
    envp.push_back(pidEntry);
    envp.push_back(nullptr);
    std::vector<std::string> argText = r.arguments;
    std::vector<char*> argv;
    for (auto& s : argText) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<int> fds;
    for (auto& e : r.endpoints) fds.push_back(e.fd.get());
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // Closed by a successful exec: the parent waits on it, so that the pid
    // it then reports (print's "pid = N") already runs the agent's image.
    int execPipe[2] = {-1, -1};
    if (::pipe2(execPipe, O_CLOEXEC) != 0) {
        say("pipe failed for " + r.label);
        if (devNull >= 0) ::close(devNull);
        return false;
    }

    const pid_t pid = ::fork();
    if (pid < 0) {
        say("fork failed for " + r.label);
        if (devNull >= 0) ::close(devNull);
        ::close(execPipe[0]);
        ::close(execPipe[1]);
        return false;
    }
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::setpgid(0, 0);
        if (devNull >= 0) {
            ::dup2(devNull, STDIN_FILENO);
            ::dup2(devNull, STDOUT_FILENO);
        }
        // Descriptors 3... in order; moved above first so none overwrites another.
        std::size_t n = fds.size();
        for (std::size_t i = 0; i < n; ++i) fds[i] = ::fcntl(fds[i], F_DUPFD, 100);
        for (std::size_t i = 0; i < n; ++i) ::dup2(fds[i], 3 + static_cast<int>(i));  // dup2 clears CLOEXEC
        // The pid, written without the allocator.
        char digits[16];
        int d = 0;
        for (pid_t p = ::getpid(); p > 0 && d < 15; p /= 10) digits[d++] = static_cast<char>('0' + p % 10);
        char* at = pidEntry + std::strlen(pidEntry);
        while (d > 0) *at++ = digits[--d];
        *at = '\0';
        ::close(execPipe[0]);
        ::execve(argv[0], argv.data(), envp.data());
        const int failure = errno;
        [[maybe_unused]] const ssize_t ignored = ::write(execPipe[1], &failure, sizeof failure);
        ::_exit(127);
    }
    if (devNull >= 0) ::close(devNull);
    ::close(execPipe[1]);
    int failure = 0;
    ssize_t got = 0;
    do {
        got = ::read(execPipe[0], &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    ::close(execPipe[0]);
    if (got == static_cast<ssize_t>(sizeof failure)) {
        say("cannot start " + r.label + ": exec failed (" + std::strerror(failure) + ")");
    }
    r.pid = pid;
    r.startedAt = Clock::now();
    ++r.runs;
    say("started " + r.label + " as pid " + std::to_string(pid) + " (" + why + ")");
    return true;
}

void Manager::reap() {
    for (;;) {
        int wstatus = 0;
        const pid_t pid = ::waitpid(-1, &wstatus, WNOHANG);
        if (pid <= 0) return;
        const int code = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        if (std::erase(orphans_, pid) != 0) {
            say("agent of a removed or replaced registration (pid " + std::to_string(pid) + ") ended with " +
                std::to_string(code));
            continue;
        }
        for (auto& [label, r] : registrations_) {
            if (r.pid != pid) continue;
            r.pid = -1;
            r.lastExit = code;
            if (Clock::now() - r.startedAt < std::chrono::seconds(1))
                r.notBefore = Clock::now() + std::chrono::seconds(1);
            say(label + " (pid " + std::to_string(pid) + ") ended with " + std::to_string(code));
        }
    }
}

Registration* Manager::byTarget(const std::string& target, std::string* error) {
    const std::string domain = "gui/" + std::to_string(::getuid()) + "/";
    // rfind from position 0 is a prefix test. For user 1000, "gui/1000/agent" leaves the label
    // "agent"; another user's domain is refused.
    if (target.rfind(domain, 0) != 0) {
        *error = "Bad request.\nCould not find domain for " + target;
        return nullptr;
    }
    auto it = registrations_.find(target.substr(domain.size()));
    if (it == registrations_.end()) {
        *error = "Bad request.\nCould not find service \"" + target.substr(domain.size()) +
                 "\" in domain for user gui: " + std::to_string(::getuid());
        return nullptr;
    }
    return &it->second;
}

std::string Manager::print(const Registration& r) const {
    std::string out = "gui/" + std::to_string(::getuid()) + "/" + r.label + " = {\n";
    out += "\tactive count = " + std::to_string(r.pid > 0 ? 1 : 0) + "\n";
    out += "\tpath = " + r.plistPath + "\n";
    out += "\ttype = LaunchAgent\n";
    out += std::string("\tstate = ") + (r.pid > 0 ? "running" : "not running") + "\n\n";
    out += "\tprogram = " + r.executable + "\n\targuments = {\n";
    for (const auto& a : r.arguments) out += "\t\t" + a + "\n";
    out += "\t}\n\n";
    out += "\truns = " + std::to_string(r.runs) + "\n";
    if (r.pid > 0) out += "\tpid = " + std::to_string(r.pid) + "\n";
    if (r.lastExit) out += "\tlast exit code = " + std::to_string(*r.lastExit) + "\n";
    out += "\tendpoints = {\n";
    for (const auto& e : r.endpoints)
        out += "\t\t\"" + e.name + "\" = {\n\t\t\tactive = " + (e.fd ? "1" : "0") + "\n\t\t}\n";
    out += "\t}\n}\n";
    return out;
}

void Manager::saveState() const {
    json state = {{"registrations", json::array()}, {"approval", json::array()}};
    // The path is enough, because loadState() reads each description again; changes made to it
    // meanwhile are picked up then.
    for (const auto& [label, r] : registrations_) state["registrations"].push_back(r.plistPath);
    for (const auto& [label, on] : approval_) state["approval"].push_back(label);
    // Written beside the real file and renamed over it, so a reader finds either the old state or
    // the new one, not a half-written file.
    const std::string temporary = statePath_ + ".new";
    if (FILE* f = std::fopen(temporary.c_str(), "w")) {
        const std::string text = state.dump();
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        std::rename(temporary.c_str(), statePath_.c_str());
    }
}

// Registrations outlive the manager, as they outlive a log-out.
void Manager::loadState() {
    auto bytes = companion::platform::readFile(statePath_, 1u << 20);
    if (!bytes) return;
    const auto state = json::parse(*bytes, nullptr, false);
    if (!state.is_object()) return;
    // Approvals are loaded before registrations, because registerDescription() asks status()
    // whether it may open the sockets.
    for (const auto& label : state.value("approval", json::array())) {
        if (label.is_string()) approval_[label.get<std::string>()] = true;
    }
    for (const auto& plist : state.value("registrations", json::array())) {
        // Each call saves the state again and so rewrites the file; the loop is unaffected, as it
        // walks the copy parsed above. A description that fails to load does not stop the others.
        if (plist.is_string()) (void)registerDescription(plist.get<std::string>());
    }
}

// Asks the agents to end without waiting for them. The saved state is not touched, so the next
// manager takes up the same registrations.
void Manager::shutdownAll() {
    for (auto& [label, r] : registrations_) {
        if (r.pid > 0) ::kill(r.pid, SIGTERM);
        closeEndpoints(r);
    }
}

// ---- Clients: launchctl and the test switches ----

int request(const json& body, json* reply) {
    // The return value covers only the exchange with the manager. A refusal arrives as a reply
    // with "ok" false and still returns 0, so callers must look at `reply`.
    std::string error;
    auto answer = companion::platform::serviceManagerRequest(body, &error);
    if (!answer) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    *reply = *answer;
    return 0;
}

int launchctl(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "Usage: launchctl <subcommand> ... | help [subcommand]\n");
        return 64;
    }
    const std::string sub = argv[1];
    const std::string domain = "gui/" + std::to_string(::getuid());
    if (sub == "bootstrap" || sub == "bootout") {
        const bool in = sub == "bootstrap";
        // bootstrap DOMAIN PLIST; bootout DOMAIN/LABEL or DOMAIN PLIST.
        if (argc != 4 && !(argc == 3 && !in)) {
            std::fprintf(stderr, "Usage: launchctl %s <domain-target> %s\n", sub.c_str(),
                         in ? "<service-path>" : "[service-path] | <service-target>");
            return 64;
        }
        const std::string target = argv[2];
        json body = {{"op", in ? "register" : "unregister"}};
        if (argc == 3) {
            if (target.rfind(domain + "/", 0) != 0) {
                std::fprintf(stderr, "Bad request.\nCould not find domain for %s\n", target.c_str());
                return kNotFoundStatus;
            }
            body["label"] = target.substr(domain.size() + 1);
        } else {
            if (target != domain) {
                std::fprintf(stderr, "Bad request.\nCould not find domain for %s\n", target.c_str());
                return kNotFoundStatus;
            }
            // The manager runs elsewhere: it gets the description's full path.
            char* resolved = ::realpath(argv[3], nullptr);
            if (resolved == nullptr) {
                std::fprintf(stderr, "%s failed: 2: No such file or directory (%s)\n", in ? "Bootstrap" : "Boot-out",
                             argv[3]);
                return 2;
            }
            body["plist"] = std::string(resolved);
            std::free(resolved);
        }
        json reply;
        if (request(body, &reply) != 0) return 1;
        if (reply.value("ok", false)) return 0;
        if (in) {
            std::fprintf(stderr, "Bootstrap failed: 5: Input/output error (%s)\n", reply.value("error", "").c_str());
            return 5;
        }
        std::fprintf(stderr, "Boot-out failed: 3: No such process\n");
        return 3;
    }
    if (sub == "kickstart" || sub == "print") {
        bool kill = false;
        std::string target;
        for (int i = 2; i < argc; ++i) {
            const std::string a = argv[i];
            if (a == "-k") kill = true;
            else if (a == "-p" || a == "-s") continue;
            else target = a;
        }
        if (target.empty()) {
            std::fprintf(stderr, "Usage: launchctl %s <service-target>\n", sub.c_str());
            return 64;
        }
        json reply;
        if (request({{"op", sub}, {"target", target}, {"kill", kill}}, &reply) != 0) return 1;
        if (reply.value("ok", false)) {
            if (sub == "print") std::fputs(reply.value("text", "").c_str(), stdout);
            return 0;
        }
        std::fprintf(stderr, "%s\n", reply.value("error", "failed").c_str());
        return reply.value("code", 1);
    }
    std::fprintf(stderr, "Unrecognized subcommand: %s\n", sub.c_str());
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string self = companion::platform::lastPathComponent(argc > 0 ? argv[0] : "");
    if (self == "launchctl") return launchctl(argc, argv);
    if (argc == 2 && std::strcmp(argv[1], "serve") == 0) return Manager().serve();
    if (argc == 4 && std::strcmp(argv[1], "require-approval") == 0) {
        json reply;
        const int rc = request(
            {{"op", "require-approval"}, {"label", argv[2]}, {"required", std::strcmp(argv[3], "on") == 0}}, &reply);
        return rc != 0 ? rc : (reply.value("ok", false) ? 0 : 1);
    }
    std::fprintf(stderr, "usage: %s serve | require-approval LABEL on|off\n",
                 argc > 0 ? argv[0] : "companion-service-manager");
    return 64;
}
