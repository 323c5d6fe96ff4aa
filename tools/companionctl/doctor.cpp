// companionctl doctor: one line per part of the setup, ok, warn or fail,
// with a hint where something is to be done. What the agent itself uses
// (its home, system root, temporary folder, trust store) is read from its
// running process when it answers, so that the report describes the agent
// rather than this shell.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ctl.h"
#include "platform/os/bundle.h"
#include "platform/codesign/codesign.h"
#include "platform/os/files.h"
#include "platform/os/locations.h"
#include "platform/os/mount_table.h"
#include "platform/standins/preferences.h"
#include "platform/standins/service_management.h"
#include "platform/ipc/xpc.h"
#include "platform/ipc/peer_check.h"
#include "policy/path_policy.h"
#include "process/runner.h"
#include "service/client.h"
#include "service/identity.h"

namespace companion::ctl {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using service::CallOutcome;
using service::Op;

constexpr const char* kLabel = "es.quillorbit.tavio.companion";
constexpr auto kCallLimit = std::chrono::seconds(10);
constexpr std::size_t kLogLines = 5;

enum class Level { ok, warn, fail };

class Report {
public:
    void add(Level level, const std::string& name, const std::string& detail, const std::string& hint = {},
             std::vector<std::string> more = {}) {
        static const char* const kLevels[] = {"ok", "warn", "fail"};
        std::string line = std::string(kLevels[static_cast<int>(level)]);
        line.resize(6, ' ');
        std::string padded = name;
        if (padded.size() < 17) padded.resize(17, ' ');
        line += padded + escapedText(detail);
        if (!hint.empty()) line += "; hint: " + escapedText(hint);
        std::puts(line.c_str());
        for (const auto& m : more) std::printf("      | %s\n", escapedText(m).c_str());
        std::fflush(stdout);
        if (level == Level::fail) failed_ = true;
    }
    bool failed() const { return failed_; }

private:
    bool failed_ = false;
};

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// The agent's environment as it was at its start (same user: readable).
std::map<std::string, std::string> environmentOf(pid_t pid) {
    std::map<std::string, std::string> out;
    const auto bytes = platform::readFile("/proc/" + std::to_string(pid) + "/environ", 1u << 20);
    if (!bytes) return out;
    std::string_view rest(*bytes);
    while (!rest.empty()) {
        const std::string_view entry = rest.substr(0, rest.find('\0'));
        rest.remove_prefix(std::min(rest.size(), entry.size() + 1));
        const auto equals = entry.find('=');
        if (equals != std::string_view::npos) out.emplace(entry.substr(0, equals), entry.substr(equals + 1));
    }
    return out;
}

std::optional<std::string> linkTarget(const std::string& path) {
    std::error_code ec;
    const auto target = fs::read_symlink(path, ec);
    if (ec) return std::nullopt;
    return target.string();
}

std::string plural(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string lastLines(const std::string& text, std::size_t count) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty()) lines.push_back(line);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    std::string out;
    for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) out += lines[i] + "\n";
    return out;
}

// What the service manager says about the agent's registration.
struct Registration {
    bool managerAnswers = false;
    std::string managerError;
    int status = 0;  // ServiceStatus
    std::string plist, program, lastExit;
    pid_t pid = -1;
};

Registration askServiceManager() {
    Registration r;
    auto status = platform::serviceManagerRequest({{"op", "status"}, {"label", kLabel}}, &r.managerError);
    if (!status || !status->is_object()) return r;
    r.managerAnswers = true;
    r.status = status->value("status", 0);
    const std::string target = "gui/" + std::to_string(::getuid()) + "/" + kLabel;
    auto printed = platform::serviceManagerRequest({{"op", "print"}, {"target", target}}, nullptr);
    if (!printed || !printed->value("ok", false)) return r;
    const std::string text = printed->value("text", "");
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        line.erase(0, line.find_first_not_of(" \t"));
        auto value = [&line](const char* key) -> std::optional<std::string> {
            const std::string prefix = std::string(key) + " = ";
            if (line.rfind(prefix, 0) != 0) return std::nullopt;
            return line.substr(prefix.size());
        };
        if (auto v = value("path")) r.plist = *v;
        if (auto v = value("program")) r.program = *v;
        if (auto v = value("last exit code")) r.lastExit = *v;
        if (auto v = value("pid")) r.pid = static_cast<pid_t>(std::atoi(v->c_str()));
    }
    return r;
}

// The pid of the process listening on the Unix socket at `path`, or -1.
pid_t listenerPid(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    pid_t pid = -1;
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0) {
        pid = peer.pid;
    }
    ::close(fd);
    return pid;
}

std::string kickstartHint() {
    return "launchctl kickstart gui/" + std::to_string(::getuid()) + "/" + kLabel +
           " starts it, or open the setup application";
}

}  // namespace

int runDoctor() {
    Report report;
    const std::string service = serviceName();

    // The runtime folder and the socket, as a client finds them.
    std::string socketError;
    const auto socketPath = platform::serviceSocketPath(service, &socketError);
    if (!socketPath) {
        report.add(Level::fail, "runtime", socketError,
                   "the folder must be yours, closed to others (mode 0700) and not a link");
    } else {
        const std::string folder = fs::path(*socketPath).parent_path().string();
        struct stat st {};
        if (::lstat(socketPath->c_str(), &st) != 0) {
            report.add(Level::fail, "runtime", folder + " is private, but holds no socket " + service,
                       "nothing listens for the agent: " + kickstartHint() +
                           (env("XDG_RUNTIME_DIR").empty() ? "; XDG_RUNTIME_DIR is not set: is it the agent's?" : ""));
        } else if (!S_ISSOCK(st.st_mode)) {
            report.add(Level::fail, "runtime", *socketPath + " is not a socket", "remove it; the agent makes its own");
        } else {
            report.add(Level::ok, "runtime", folder + " is private; socket " + *socketPath);
        }
    }

    // The trust store this client checks the agent against.
    const std::string trustPath = env("COMPANION_TRUST_STORE");
    std::optional<codesign::TrustStore> trust;
    if (trustPath.empty()) {
        report.add(Level::fail, "trust store", "COMPANION_TRUST_STORE is not set: no agent can be trusted",
                   "export COMPANION_TRUST_STORE=FILE, the trust store the bundles were signed under "
                   "(tools/dev-sign.sh prints it)");
    } else if (const std::string problem = xpc::trustStoreProblem(trustPath); !problem.empty()) {
        report.add(Level::fail, "trust store", problem, "it decides whom this client trusts: make it yours, mode 0600");
    } else {
        std::string error;
        trust = codesign::TrustStore::fromFile(trustPath, &error);
        if (!trust) {
            report.add(Level::fail, "trust store", trustPath + ": " + error, "make it again with companion-sign");
        } else if (trust->anchors.empty()) {
            report.add(Level::fail, "trust store", trustPath + " holds no anchor", "make it again with companion-sign");
            trust.reset();
        } else {
            report.add(Level::ok, "trust store", trustPath + ": " + plural(trust->anchors.size(), "anchor", "anchors"));
        }
    }

    // The agent: registration, then whether it answers (in that order on
    // the page; the registration's severity depends on the answer).
    const Registration registration = askServiceManager();
    std::string connectError;
    std::unique_ptr<service::ServiceClient> client;
    if (socketPath) client = service::ServiceClient::connect(&connectError);
    const auto deadline = [] { return Clock::now() + kCallLimit; };
    std::optional<nlohmann::json> hello;
    pid_t agentPid = -1;
    if (client) {
        auto greeted = client->call<Op::helloWithReply>({}, deadline());
        if (greeted.status == CallOutcome::Status::replied) {
            hello = nlohmann::json::array({std::get<0>(greeted.replies), std::get<1>(greeted.replies)});
        } else {
            connectError = greeted.reason;
            client.reset();
        }
    }
    if (client) {
        ucred peer{};
        socklen_t length = sizeof peer;
        if (::getsockopt(client->connection().fd(), SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0) agentPid = peer.pid;
    }
    if (agentPid <= 0) agentPid = registration.pid;

    if (!registration.managerAnswers) {
        report.add(client ? Level::warn : Level::fail, "registration",
                   "no service manager answers (" + registration.managerError + ")" +
                       (client ? ": the agent was started by hand, and nothing starts it again after it quits" : ""),
                   "companion-service-manager serve, then open the setup application, which registers the agent");
    } else if (registration.status == static_cast<int>(platform::ServiceStatus::enabled)) {
        std::string detail = std::string(kLabel) + " is enabled (" + registration.plist + ")";
        if (registration.pid > 0) {
            detail += ", running as pid " + std::to_string(registration.pid);
        } else {
            detail += ", not running (started by the next client)";
        }
        const bool crashed = registration.pid <= 0 && !registration.lastExit.empty() && registration.lastExit != "0";
        if (crashed) detail += "; its last run ended with " + registration.lastExit;
        report.add(crashed ? Level::warn : Level::ok, "registration", detail,
                   crashed ? "its log (below) says why" : "");
    } else if (registration.status == static_cast<int>(platform::ServiceStatus::requiresApproval)) {
        report.add(Level::fail, "registration", std::string(kLabel) + " waits for the user's approval",
                   "approve it in the login items settings (here: companion-service-manager require-approval " +
                       std::string(kLabel) + " off)");
    } else {
        report.add(Level::fail, "registration", std::string(kLabel) + " is not registered",
                   "open the setup application (the executable without arguments): it registers the agent");
    }

    if (hello) {
        std::string detail = "answers: protocol " + (*hello)[0].dump() + ", version " + (*hello)[1].get<std::string>() +
                             (agentPid > 0 ? ", pid " + std::to_string(agentPid) : std::string());
        report.add((*hello)[0] == 2 ? Level::ok : Level::warn, "agent", detail,
                   (*hello)[0] == 2 ? "" : "this client speaks protocol 2: use the companionctl of the same build");
    } else {
        std::string hint = kickstartHint();
        if (connectError.find("refused") != std::string::npos || connectError.find("closed") != std::string::npos) {
            hint = "it refused this client: see the client signature line";
        } else if (connectError.find("not the service") != std::string::npos) {
            hint = "what listens is not the signed companion: see the agent signature line";
        }
        report.add(Level::fail, "agent",
                   socketPath ? "does not answer: " + connectError : "cannot be looked for without its runtime folder",
                   hint);
    }

    // What the agent runs with: its own environment when it runs, else the
    // service manager's, which the agent it starts inherits.
    std::map<std::string, std::string> agentEnvironment;
    std::string agentExecutable;
    pid_t managerPid = -1;
    if (registration.managerAnswers) {
        if (auto control = platform::serviceSocketPath(platform::kServiceManagerName, nullptr)) {
            managerPid = listenerPid(*control);
        }
    }
    if (agentPid > 0) {
        agentEnvironment = environmentOf(agentPid);
        if (auto exe = linkTarget("/proc/" + std::to_string(agentPid) + "/exe")) agentExecutable = *exe;
    } else if (managerPid > 0) {
        agentEnvironment = environmentOf(managerPid);
    }
    if (agentExecutable.empty()) agentExecutable = registration.program;
    auto agentSetting = [&](const char* name) {
        const auto found = agentEnvironment.find(name);
        return found != agentEnvironment.end() ? found->second : env(name);
    };

    // This client's bundle, as the agent checks it.
    {
        const auto self = platform::currentExecutablePath();
        const auto bundle = self ? codesign::bundleContainingExecutable(*self) : std::nullopt;
        const std::string agentTrust = agentSetting("COMPANION_TRUST_STORE");
        std::string error;
        auto theirs = agentTrust.empty() ? std::optional<codesign::TrustStore>()
                                         : codesign::TrustStore::fromFile(agentTrust, &error);
        if (!bundle) {
            report.add(Level::fail, "client signature",
                       (self ? *self : std::string("this program")) + " is not inside a bundle",
                       "run companionctl from its signed bundle (Tavio Files Dev.app/Contents/MacOS/companionctl)");
        } else if (!theirs) {
            report.add(
                Level::fail, "client signature",
                *bundle + ": the agent's trust store " + (agentTrust.empty() ? "is not set" : "is refused: " + error),
                "the agent admits nobody without one: start it with COMPANION_TRUST_STORE");
        } else {
            auto requirement = codesign::requirementCreateWithString(clientCodeSigningRequirement());
            auto code = codesign::StaticCode::createWithPath(*bundle, &error);
            const auto validity = code && requirement ? codesign::checkValidity(*code, requirement->get(), *theirs)
                                                      : codesign::Validity{false, error, std::nullopt};
            if (validity.ok) {
                report.add(Level::ok, "client signature",
                           *bundle + ": " + validity.facts->identifier + ", team " + validity.facts->teamIdentifier +
                               ", anchored in the agent's trust store");
            } else {
                report.add(Level::fail, "client signature", *bundle + ": " + validity.error,
                           "sign it with an identity of the agent's trust store (tools/dev-sign.sh BUILD_DIR), "
                           "or check it: companion-sign verify BUNDLE --trust-store FILE");
            }
        }
    }

    // The agent's bundle, as this client checks it.
    const auto agentBundle =
        agentExecutable.empty() ? std::nullopt : codesign::bundleContainingExecutable(agentExecutable);
    if (agentExecutable.empty()) {
        report.add(Level::fail, "agent signature", "no agent executable is known (none answers, none is registered)",
                   "see the registration line");
    } else if (!agentBundle) {
        report.add(Level::fail, "agent signature", agentExecutable + " is not inside a bundle",
                   "run the agent from its bundle (Tavio Files Companion.app)");
    } else {
        std::string error;
        auto requirement = codesign::requirementCreateWithString(xpc::kCompanionServerRequirement);
        auto code = codesign::StaticCode::createWithPath(*agentBundle, &error);
        const codesign::TrustStore empty;
        const auto validity = code && requirement
                                  ? codesign::checkValidity(*code, requirement->get(), trust ? *trust : empty)
                                  : codesign::Validity{false, error, std::nullopt};
        if (validity.ok) {
            report.add(Level::ok, "agent signature",
                       *agentBundle + ": " + validity.facts->identifier + ", team " + validity.facts->teamIdentifier +
                           ", anchored in this client's trust store");
        } else {
            report.add(Level::fail, "agent signature", *agentBundle + ": " + validity.error,
                       trust ? "sign the bundle again (tools/dev-sign.sh BUILD_DIR) or reinstall it"
                             : "this client has no trust store to check it against (see above)");
        }
    }

    // Accessibility, as the agent sees it.
    if (client) {
        auto trusted = client->call<Op::accessibilityWithPrompt>({false}, deadline());
        if (trusted.status != CallOutcome::Status::replied) {
            report.add(Level::warn, "accessibility", "no answer: " + trusted.reason);
        } else if (std::get<0>(trusted.replies)) {
            report.add(Level::ok, "accessibility", "the agent is trusted");
        } else {
            report.add(Level::warn, "accessibility",
                       "the agent is not trusted: it cannot read or drive other applications' dialogs",
                       "grant it from the setup window (Autoriser...); here the desktop program (COMPANION_DESKTOP) "
                       "decides, and the agent's is " +
                           (agentSetting("COMPANION_DESKTOP").empty() ? std::string("not set")
                                                                      : agentSetting("COMPANION_DESKTOP")));
        }
    } else {
        report.add(Level::warn, "accessibility", "unknown: the agent does not answer");
    }

    // The bundle's rclone and the system's, where the agent looks.
    if (agentBundle) {
        const std::string helper = *agentBundle + "/Contents/Helpers/rclone";
        std::optional<bool> installed;
        if (client) {
            auto answer = client->call<Op::rcloneInstalledWithReply>({}, deadline());
            if (answer.status == CallOutcome::Status::replied) installed = std::get<0>(answer.replies);
        }
        if (!installed) installed = ::access(helper.c_str(), X_OK) == 0;
        if (*installed) {
            report.add(Level::ok, "rclone helper", helper);
        } else {
            report.add(Level::fail, "rclone helper", helper + " is missing or not executable",
                       "build the bundle again: remotes, mounts and syncs need it");
        }
    } else {
        report.add(Level::warn, "rclone helper", "unknown: no agent bundle is known");
    }
    {
        std::string root = agentSetting("COMPANION_SYSTEM_ROOT");
        while (root.size() > 1 && root.back() == '/') root.pop_back();
        if (root.empty() || root == "/") root.clear();
        const std::string rclone = root + "/usr/bin/rclone";
        if (::access(rclone.c_str(), X_OK) != 0) {
            report.add(Level::fail, "rclone", "no executable " + rclone + " (the helper hands every command to it)",
                       root.empty() ? "install rclone (tools/install-peers.sh)"
                                    : "link the machine's rclone there: ln -s /usr/bin/rclone " + rclone);
        } else {
            const CommandResult version = runCommand(rclone, {"version"}, std::nullopt, std::nullopt, 10);
            const std::string first = version.output.substr(0, version.output.find('\n'));
            if (version.status == 0 && !first.empty()) {
                report.add(Level::ok, "rclone", rclone + ": " + first);
            } else {
                report.add(Level::fail, "rclone",
                           rclone + " version failed (status " + std::to_string(version.status) +
                               "): " + version.errorOutput.substr(0, version.errorOutput.find('\n')),
                           "run it by hand to see why");
            }
        }
    }

    // Mounts: rclone mount processes the agent lists, and mounts whose
    // server has gone.
    {
        std::vector<std::string> problems;
        std::string hint;
        bool known = false;
        if (client) {
            auto stale = client->call<Op::staleRcloneMountsWithReply>({}, deadline());
            if (stale.status == CallOutcome::Status::replied) {
                known = true;
                const std::string text = std::get<0>(stale.replies);
                for (std::size_t start = 0; start < text.size();) {
                    const std::size_t end = text.find('\n', start);
                    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
                    start = end == std::string::npos ? text.size() : end + 1;
                    if (line.empty()) continue;
                    const std::string pid = line.substr(0, line.find('\t'));
                    for (auto& c : line) {
                        if (c == '\t') c = ' ';
                    }
                    problems.push_back("rclone mount process " + line);
                    if (hint.empty()) {
                        hint = "one no client uses stops with companionctl stopStaleRcloneMountWithPid:reply: " + pid;
                    }
                }
            }
        }
        // Under the agent's montage folders only: other homes' mounts are
        // not this agent's business.
        const std::string home = agentSetting("COMPANION_HOME");
        if (!home.empty()) ::setenv("COMPANION_HOME", home.c_str(), 1);
        const std::vector<std::string> roots = montageRoots();
        for (const auto& entry : platform::readMountTable()) {
            const std::string& point = entry.first;
            const bool underRoot = std::any_of(roots.begin(), roots.end(), [&point](const std::string& root) {
                return point.rfind(root + "/", 0) == 0;
            });
            if (!underRoot) continue;
            struct stat st {};
            if (::stat(point.c_str(), &st) != 0 && errno == ENOTCONN) {
                problems.push_back("dead mount at " + point);
                if (hint.empty()) hint = "companionctl unmountWithPath:force:reply: '" + point + "' true";
            }
        }
        if (!problems.empty()) {
            std::string detail = plural(problems.size(), "stale mount", "stale mounts") + ": " + problems[0];
            if (problems.size() > 1) detail += ", ...";
            report.add(Level::warn, "mounts", detail, hint,
                       problems.size() > 1 ? problems : std::vector<std::string>{});
        } else if (known) {
            report.add(Level::ok, "mounts", "no stale rclone mount, no dead mount");
        } else {
            report.add(Level::warn, "mounts",
                       "rclone mount processes unknown (the agent does not answer); no dead mount");
        }
    }

    // The updater's state, in the agent's preferences and temporary folder.
    {
        std::string domain = kLabel;
        if (agentBundle) {
            if (auto bundle = platform::Bundle::open(*agentBundle))
                domain = bundle->bundleIdentifier().value_or(domain);
        }
        std::vector<std::string> leftovers;
        std::string temporary = agentSetting("TMPDIR");
        if (temporary.empty()) temporary = "/tmp";
        std::error_code ec;
        for (fs::directory_iterator it(temporary, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.rfind("companion-update-", 0) == 0 && name != "companion-update.lock") {
                leftovers.push_back(it->path().string());
            }
        }
        const auto checked = platform::Preferences::copyValue("updateCheck", domain);
        const auto* date = checked ? std::get_if<platform::PreferenceDate>(&*checked) : nullptr;
        std::string detail;
        Level level = Level::ok;
        std::string hint;
        if (!date) {
            level = Level::warn;
            detail = "never checked for a new version (" + domain + ")";
            hint = "the agent checks once a day when it starts, the setup window when it opens";
        } else {
            const double unixTime = date->sinceReferenceDate + platform::kReferenceDateOffset;
            const auto seconds = static_cast<std::time_t>(unixTime);
            std::tm utc{};
            ::gmtime_r(&seconds, &utc);
            char when[32];
            std::strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", &utc);
            const double age = static_cast<double>(std::time(nullptr)) - unixTime;
            const long minutes = static_cast<long>(age / 60);
            const std::string ago = minutes < 60        ? std::to_string(minutes) + " min ago"
                                    : minutes < 48 * 60 ? std::to_string(minutes / 60) + " h ago"
                                                        : std::to_string(minutes / 1440) + " days ago";
            detail = std::string("last checked ") + when + " (" + ago + ")";
            if (age > 7 * 86400.0) {
                level = Level::warn;
                hint = "no check for a week: the update server may be out of reach (the setup window shows why)";
            }
        }
        if (auto notified = platform::Preferences::copyValue("updateNotified", domain)) {
            if (const auto* build = std::get_if<std::int64_t>(&*notified)) {
                detail += "; notified of build " + std::to_string(*build);
            }
        }
        if (!leftovers.empty()) {
            level = Level::warn;
            detail += "; an installation runs or was cut short: " + leftovers[0];
            hint = "the next installation removes what an interrupted one left";
        }
        report.add(level, "update", detail, hint);
    }

    // The last lines of the agent's log: its standard error, when that is
    // a file. An agent the service manager starts writes where the manager
    // does: while none runs, the manager's own lines say what became of it.
    const pid_t logPid = agentPid > 0 ? agentPid : managerPid;
    const std::string whose = agentPid > 0 ? "the agent's" : "the service manager's (the agent's when it runs)";
    if (logPid > 0) {
        const std::string stderrLink = "/proc/" + std::to_string(logPid) + "/fd/2";
        const auto target = linkTarget(stderrLink);
        struct stat st {};
        if (target && ::stat(stderrLink.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            std::string tail;
            if (FILE* f = std::fopen(stderrLink.c_str(), "rb")) {
                constexpr long kTail = 16 * 1024;
                if (st.st_size > kTail) std::fseek(f, -kTail, SEEK_END);
                char chunk[4096];
                for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) tail.append(chunk, n);
                std::fclose(f);
            }
            const std::string lines = lastLines(tail, kLogLines);
            std::vector<std::string> more;
            for (std::size_t start = 0; start < lines.size();) {
                const std::size_t end = lines.find('\n', start);
                more.push_back(lines.substr(start, end - start));
                start = end + 1;
            }
            report.add(Level::ok, "log", whose + " " + *target + (more.empty() ? ": empty" : ", last lines:"), "",
                       more);
        } else {
            report.add(Level::warn, "log",
                       whose + " standard error is " + (target ? *target : std::string("unreadable")) +
                           ", not a file this report can read",
                       "start it with its standard error in a file (tools/run.sh: build-release/agent.log)");
        }
    } else {
        report.add(Level::warn, "log", "neither the agent nor a service manager runs: no log to read", kickstartHint());
    }

    return report.failed() ? kFailed : kAnswered;
}

}  // namespace companion::ctl
