#include "remote/remote_access.h"

#include <algorithm>
#include <array>

#include "policy/path_policy.h"
#include "rclone/rclone_tool.h"

namespace companion::remote {
namespace {

// Longer than the ConnectTimeout=6 passed to ssh, so an unreachable host normally ends with ssh's
// own failure before this limit cuts the run short.
constexpr double kSshHomeTimeLimit = 10;

bool isLowerOrUnderscore(char c) { return (c >= 'a' && c <= 'z') || c == '_'; }

}  // namespace

// An accepted type goes unchanged to rclone, so an entry here must be a backend name rclone knows.
// isClientCloudRemoteName() lists the same five services in its pattern, and a service added only
// here would not be copied by importUserRemotes().
bool isCloudServiceType(std::string_view type) {
    static constexpr std::array<std::string_view, 5> kTypes = {"dropbox", "pcloud", "drive", "onedrive", "box"};
    return std::find(kTypes.begin(), kTypes.end(), type) != kTypes.end();
}

// Since a key cannot contain "=" or begin with "-", the "key=value" arguments built in
// authorizeChecked() split where intended. "client_id" passes; "client-id" and "Key2" do not.
bool isOptionName(std::string_view key) {
    return !key.empty() && std::all_of(key.begin(), key.end(), isLowerOrUnderscore);
}

// rclone prints other text around the token, so only the braces guide the cut, and the result is
// not checked to be valid JSON. For 'ok {"a":1}!' the braces stand at 3 and 9, which gives the 7
// characters '{"a":1}'. Taking the last "}" keeps nested objects whole.
std::optional<std::string> authorizationToken(std::string_view output) {
    const size_t first = output.find('{');
    const size_t last = output.rfind('}');
    if (first == std::string_view::npos || last == std::string_view::npos || last <= first) return std::nullopt;
    return std::string(output.substr(first, last - first + 1));
}

std::vector<std::string> sshHomeArguments(const std::string& host, const std::string& user, std::int64_t port,
                                          const std::string& keyFile) {
    // BatchMode stops ssh from asking for a password or passphrase, which nobody could answer
    // here, so the login has to succeed without a prompt.
    std::vector<std::string> arguments = {"-o", "BatchMode=yes", "-o", "ConnectTimeout=6"};
    // Port 0 means none was given and leaves the choice to ssh's own configuration or default.
    if (port > 0) {
        arguments.emplace_back("-p");
        arguments.push_back(std::to_string(port));
    }
    if (!keyFile.empty()) {
        arguments.emplace_back("-i");
        arguments.push_back(keyFile);
    }
    // The destination must follow the options, because ssh takes what comes after it as the remote
    // command. Host "nas", user "backup" and port 2222 end in "-p 2222 backup@nas pwd".
    arguments.push_back(user.empty() ? host : user + "@" + host);
    arguments.emplace_back("pwd");
    return arguments;
}

// Login scripts may print before pwd does, so a later match replaces an earlier one: "Welcome",
// "/etc/motd", " /home/u " gives "/home/u".
std::optional<std::string> loginFolder(std::string_view output) {
    std::optional<std::string> found;
    while (!output.empty()) {
        const size_t end = output.find('\n');
        std::string_view line = output.substr(0, end);
        output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
        const size_t first = line.find_first_not_of(" \t");
        // Skipping blank lines also guarantees that front() below has a character to read.
        if (first == std::string_view::npos) continue;
        line = line.substr(first, line.find_last_not_of(" \t") - first + 1);
        if (line.front() == '/') found = std::string(line);
    }
    return found;
}

RemoteAccess::RemoteAccess(std::shared_ptr<dispatch::Queue> work, RemoteServices services)
    : work_(std::move(work)), services_(std::make_shared<const RemoteServices>(std::move(services))) {}

namespace {

// The path a test lists: the description's own.
std::string_view testedPath(const ConnectionDescription& connection) {
    // The returned view points into the description, which must outlive it.
    auto path = connection.find("path");
    return path == connection.end() ? std::string_view() : std::string_view(path->second);
}

}  // namespace

Refusal<std::optional<std::string>> RemoteAccess::rcloneAuthorizeWithTypeCheck(const std::string& type,
                                                                               const std::string& remoteName,
                                                                               const StringMap& extra) {
    const std::optional<std::string> invalid("invalid");
    if (!isCloudServiceType(type)) return feature::refuse({"type", "dropbox, pcloud, drive, onedrive or box"}, invalid);
    if (!isValidRemoteName(remoteName)) {
        return feature::refuse({"remoteName", "a remote name: ^[A-Za-z0-9_][A-Za-z0-9_. -]*$"}, invalid);
    }
    for (const auto& [key, value] : extra) {
        if (!isOptionName(key)) return feature::refuse({"extra", "keys of lower-case letters and \"_\""}, invalid);
        if (containsControlCharacter(value)) {
            return feature::refuse({"extra", "values without control characters"}, invalid);
        }
    }
    return std::nullopt;
}

void RemoteAccess::authorize(std::string type, std::string remoteName, StringMap extra,
                             Reply<std::optional<std::string>> reply) {
    if (feature::answerRefusal(rcloneAuthorizeWithTypeCheck(type, remoteName, extra), reply)) return;
    work_->async([self = RemoteAccess(*this), type = std::move(type), remoteName = std::move(remoteName),
                  extra = std::move(extra), reply = std::move(reply)]() mutable {
        self.rcloneAuthorizeWithType(std::move(type), std::move(remoteName), std::move(extra), std::move(reply));
    });
}

void RemoteAccess::rcloneAuthorizeWithType(std::string type, std::string remoteName, StringMap extra,
                                           Reply<std::optional<std::string>> reply) const {
    auto tool = services_->rclone.path();
    if (!tool) return reply(std::string("rclone"));
    CommandResult authorized = services_->run(*tool, {"authorize", type}, std::nullopt,
                                              services_->rclone.environment({}), rclone::kAuthorizeTimeLimit);
    if (authorized.status != 0) {
        return reply(authorized.errorOutput.empty() ? std::string("authorize") : authorized.errorOutput);
    }
    auto token = authorizationToken(authorized.output);
    if (!token) return reply(std::string("token"));
    std::vector<std::string> arguments = {"config", "create", remoteName, type, "token=" + *token};
    for (const auto& [key, value] : extra) arguments.push_back(key + "=" + value);
    arguments.emplace_back("--non-interactive");
    CommandResult created = services_->run(*tool, arguments, std::nullopt, services_->rclone.environment({}),
                                           rclone::kConfigCreateTimeLimit);
    if (created.status != 0) return reply(created.errorOutput);
    reply(std::nullopt);
}

Refusal<bool, std::string> RemoteAccess::rcloneTestWithConnectionCheck(const ConnectionDescription& connection) {
    if (auto broken = connectionBrokenRule(connection, testedPath(connection))) {
        return feature::refuse(*broken, false, "invalid");
    }
    return std::nullopt;
}

void RemoteAccess::test(ConnectionDescription connection, Reply<bool, std::string> reply) {
    if (feature::answerRefusal(rcloneTestWithConnectionCheck(connection), reply)) return;
    work_->async([self = RemoteAccess(*this), connection = std::move(connection), reply = std::move(reply)]() mutable {
        self.rcloneTestWithConnection(std::move(connection), std::move(reply));
    });
}

void RemoteAccess::rcloneTestWithConnection(ConnectionDescription connection, Reply<bool, std::string> reply) const {
    // Resolution may run rclone ("obscure -") and read the configuration
    // files, so it belongs here; it refuses what the check let through only
    // for a named remote that is not listed.
    auto target = services_->resolve(connection, testedPath(connection));
    if (!target) return reply(false, "invalid");
    auto tool = services_->rclone.path();
    if (!tool) return reply(false, "rclone");
    CommandResult listed = services_->run(*tool, {"lsf", target->address, "--max-depth", "1"}, std::nullopt,
                                          services_->rclone.environment(target->env), rclone::kTestTimeLimit);
    reply(listed.status == 0, listed.errorOutput);
}

Refusal<std::int32_t, std::string> RemoteAccess::rcloneStatWithConnectionCheck(const ConnectionDescription& connection,
                                                                               const std::string& path) {
    if (auto broken = connectionBrokenRule(connection, path)) {
        return feature::refuse(*broken, std::int32_t{-1}, std::string());
    }
    return std::nullopt;
}

void RemoteAccess::stat(ConnectionDescription connection, std::string path, Reply<std::int32_t, std::string> reply) {
    if (feature::answerRefusal(rcloneStatWithConnectionCheck(connection, path), reply)) return;
    work_->async([self = RemoteAccess(*this), connection = std::move(connection), path = std::move(path),
                  reply = std::move(reply)]() mutable {
        self.rcloneStatWithConnection(std::move(connection), std::move(path), std::move(reply));
    });
}

void RemoteAccess::rcloneStatWithConnection(ConnectionDescription connection, std::string path,
                                            Reply<std::int32_t, std::string> reply) const {
    auto target = services_->resolve(connection, path);
    if (!target) return reply(-1, "");
    auto tool = services_->rclone.path();
    if (!tool) return reply(-1, "");
    CommandResult described = services_->run(*tool, {"lsjson", "--stat", target->address}, std::nullopt,
                                             services_->rclone.environment(target->env), rclone::kStatTimeLimit);
    reply(described.status, described.output);
}

Refusal<std::optional<std::string>> RemoteAccess::sshHomeWithHostCheck(const std::string& host, const std::string& user,
                                                                       std::int64_t port, const std::string& keyFile) {
    const std::optional<std::string> refused;
    if (!isValidHost(host))
        return feature::refuse({"host", "a host name, IPv4 address or bracketed IPv6 address"}, refused);
    if (!user.empty() && !isValidAccountName(user)) {
        return feature::refuse({"user", "empty or an account name"}, refused);
    }
    if (port < 0 || port > 65535) return feature::refuse({"port", "from 0 (the default) to 65535"}, refused);
    if (!keyFile.empty() && !sanitizedPath(keyFile)) {
        return feature::refuse({"keyFile", "empty or an absolute path that exists"}, refused);
    }
    return std::nullopt;
}

void RemoteAccess::sshHome(std::string host, std::string user, std::int64_t port, std::string keyFile,
                           Reply<std::optional<std::string>> reply) {
    if (feature::answerRefusal(sshHomeWithHostCheck(host, user, port, keyFile), reply)) return;
    work_->async([self = RemoteAccess(*this), host = std::move(host), user = std::move(user), port,
                  keyFile = std::move(keyFile), reply = std::move(reply)]() mutable {
        self.sshHomeWithHost(std::move(host), std::move(user), port, std::move(keyFile), std::move(reply));
    });
}

void RemoteAccess::sshHomeWithHost(std::string host, std::string user, std::int64_t port, std::string keyFile,
                                   Reply<std::optional<std::string>> reply) const {
    CommandResult ran = services_->run(services_->sshPath, sshHomeArguments(host, user, port, keyFile), std::nullopt,
                                       std::nullopt, kSshHomeTimeLimit);
    if (ran.status != 0) return reply(std::nullopt);
    reply(loginFolder(ran.output));
}

}  // namespace companion::remote
