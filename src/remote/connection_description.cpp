#include "remote/connection_description.h"

#include <algorithm>

#include "policy/path_policy.h"
#include "process/runner.h"
#include "rclone/rclone_config.h"
#include "rclone/rclone_tool.h"
#include "remote/connection_description_keys.h"

namespace companion::remote {
namespace {

bool isAlnumOrUnderscore(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// A first character from `first`, then any number from `rest`. Written out
// rather than as regular expressions: a 64 KiB value must not recurse.
template <typename First, typename Rest>
bool matches(std::string_view text, First first, Rest rest) {
    if (text.empty() || !first(text.front())) return false;
    return std::all_of(text.begin() + 1, text.end(), rest);
}

// The value of `key`; an empty value counts as absent.
std::optional<std::string> valueOf(const ConnectionDescription& connection, std::string_view key) {
    auto found = connection.find(std::string(key));
    if (found == connection.end() || found->second.empty()) return std::nullopt;
    return found->second;
}

std::string joined(const std::vector<std::string>& parameters) {
    std::string out;
    for (const auto& parameter : parameters) {
        out += ',';
        out += parameter;
    }
    return out;
}

std::string_view trimmedWhiteSpace(std::string_view text) {
    constexpr std::string_view kWhite = " \t\n\r\v\f";
    size_t first = text.find_first_not_of(kWhite);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kWhite) - first + 1);
}

// Whether a present (non-empty) value passes its row's rule.
bool passes(ValueRule rule, const std::string& value) {
    switch (rule) {
        case ValueRule::kind:
            return value == "sftp" || value == "s3" || value == "remote";
        case ValueRule::callerPath:
            return true;
        case ValueRule::host:
            return isValidHost(value) && !containsControlCharacter(value);
        case ValueRule::accountName:
            return isValidAccountName(value) && !containsControlCharacter(value);
        case ValueRule::accessKey:
            return isValidAccessKey(value) && !containsControlCharacter(value);
        case ValueRule::port:
            return parsePort(value).has_value();
        case ValueRule::existingPath: {
            auto standardized = sanitizedPath(value);
            return standardized && !containsControlCharacter(*standardized);
        }
        // "obscure -" reads one line and drops a trailing CR: a password
        // holding either line end, or longer than that line may be, could
        // only reach rclone cut short.
        case ValueRule::password:
            return value.find_first_of("\r\n") == std::string::npos && value.size() <= kMaxPasswordBytes;
        case ValueRule::noControl:
            return !containsControlCharacter(value);
        // An environment entry ends at its first NUL: such a secret would
        // reach rclone cut short.
        case ValueRule::secret:
            return value.find('\0') == std::string::npos;
        case ValueRule::remoteName:
            return isValidRemoteName(value);
    }
    return false;
}

// Every key of `kind` (and of all kinds) passes its row: the required ones
// present, every present one accepted by its rule.
bool keysAccepted(const ConnectionDescription& connection, std::string_view kind) {
    for (const ConnectionKey& key : kConnectionKeys) {
        if ((!key.kind.empty() && key.kind != kind) || key.rule == ValueRule::callerPath) continue;
        auto value = valueOf(connection, key.name);
        if (!value ? key.required : !passes(key.rule, *value)) return false;
    }
    return true;
}

// The builders below run once keysAccepted() has passed. `quick`: the
// checks only, no rclone run and no remote lookup (the target then lacks
// what those would add).
std::optional<RemoteTarget> resolveSftp(const ConnectionDescription& connection, std::string_view path, bool quick) {
    RemoteTarget target;
    std::vector<std::string> parameters;
    parameters.push_back("host=" + quoteParameter(*valueOf(connection, "host")));
    if (auto user = valueOf(connection, "user")) parameters.push_back("user=" + quoteParameter(*user));
    if (auto portText = valueOf(connection, "port")) {
        auto port = parsePort(*portText);
        if (!port) return std::nullopt;
        parameters.push_back("port=" + std::to_string(*port));
    }
    if (auto keyFile = valueOf(connection, "keyFile")) {
        // Standardized again: the file may have gone since it was checked.
        auto standardized = sanitizedPath(*keyFile);
        if (!standardized || containsControlCharacter(*standardized)) return std::nullopt;
        parameters.push_back("key_file=" + quoteParameter(*standardized));
    } else {
        parameters.emplace_back("key_use_agent=true");
    }
    target.address = ":sftp" + joined(parameters) + ":" + std::string(path);
    // Last, so that a refused description never runs rclone.
    if (auto password = valueOf(connection, "password"); password && !quick) {
        if (auto obscured = obscurePassword(*password)) target.env["RCLONE_SFTP_PASS"] = *obscured;
    }
    return target;
}

std::optional<RemoteTarget> resolveS3(const ConnectionDescription& connection, std::string_view path) {
    RemoteTarget target;
    std::vector<std::string> parameters = {"provider=" + quoteParameter(*valueOf(connection, "provider")),
                                           "env_auth=false",
                                           "access_key_id=" + quoteParameter(*valueOf(connection, "accessKey"))};
    if (auto region = valueOf(connection, "region")) parameters.push_back("region=" + quoteParameter(*region));
    if (auto endpoint = valueOf(connection, "endpoint")) parameters.push_back("endpoint=" + quoteParameter(*endpoint));
    if (auto secret = valueOf(connection, "secret")) target.env["RCLONE_S3_SECRET_ACCESS_KEY"] = *secret;
    target.address = ":s3" + joined(parameters) + ":" + std::string(path);
    return target;
}

std::optional<RemoteTarget> resolveNamedRemote(const ConnectionDescription& connection, std::string_view path,
                                               bool quick) {
    const std::string name = *valueOf(connection, "remote");
    if (quick) return RemoteTarget{name + ":" + std::string(path), {}};
    auto remotes = rclone::allRemotes();
    bool known =
        std::any_of(remotes.begin(), remotes.end(), [&](const rclone::RemoteEntry& e) { return e.name == name; });
    if (!known) return std::nullopt;
    return RemoteTarget{name + ":" + std::string(path), rclone::remoteEnvironment(name)};
}

}  // namespace

std::string quoteParameter(std::string_view value) {
    std::string out = "\"";
    for (char c : value) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

bool isValidHost(std::string_view host) {
    return matches(
        host, [](char c) { return isAlnumOrUnderscore(c) || c == '['; },
        [](char c) { return isAlnumOrUnderscore(c) || c == '.' || c == ':' || c == '[' || c == ']' || c == '-'; });
}

bool isValidAccountName(std::string_view name) {
    return matches(
        name, [](char c) { return isAlnumOrUnderscore(c) || c == '.' || c == '@'; },
        [](char c) { return isAlnumOrUnderscore(c) || c == '.' || c == '@' || c == '-'; });
}

bool isValidAccessKey(std::string_view key) {
    auto allowed = [](char c) { return isAlnumOrUnderscore(c) || c == '/' || c == '+' || c == '=' || c == '-'; };
    return matches(key, allowed, allowed);
}

bool isValidRemoteName(std::string_view name) {
    return matches(name, isAlnumOrUnderscore,
                   [](char c) { return isAlnumOrUnderscore(c) || c == '.' || c == ' ' || c == '-'; });
}

std::optional<int> parsePort(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > 65535) return std::nullopt;  // also keeps long digit runs from overflowing
    }
    if (negative || value < 1) return std::nullopt;
    return static_cast<int>(value);
}

std::optional<std::string> obscurePassword(std::string_view password) {
    const auto& tool = rclone::rclonePath();
    if (!tool) return std::nullopt;
    CommandResult result = runCommand(*tool, {"obscure", "-"}, std::string(password), rclone::rcloneEnvironment(),
                                      rclone::kObscureTimeLimit);
    if (result.status != 0) return std::nullopt;
    std::string_view obscured = trimmedWhiteSpace(result.output);
    if (obscured.empty()) return std::nullopt;
    return std::string(obscured);
}

namespace {

std::optional<RemoteTarget> resolved(const ConnectionDescription& connection, std::string_view path, bool quick) {
    if (containsControlCharacter(path)) return std::nullopt;
    auto kind = valueOf(connection, "kind");
    if (!kind || !keysAccepted(connection, *kind)) return std::nullopt;
    if (*kind == "sftp") return resolveSftp(connection, path, quick);
    if (*kind == "s3") return resolveS3(connection, path);
    return resolveNamedRemote(connection, path, quick);
}

}  // namespace

std::optional<RemoteTarget> resolveConnection(const ConnectionDescription& connection, std::string_view path) {
    return resolved(connection, path, false);
}

bool passesConnectionChecks(const ConnectionDescription& connection, std::string_view path) {
    return resolved(connection, path, true).has_value();
}

std::optional<feature::Rule> connectionBrokenRule(const ConnectionDescription& connection, std::string_view path) {
    if (passesConnectionChecks(connection, path)) return std::nullopt;
    if (containsControlCharacter(path)) return feature::Rule{"path", "a path without control characters"};
    // The rows in keysAccepted's order, the kind's own row first.
    const std::string kind = valueOf(connection, "kind").value_or("");
    for (const ConnectionKey& key : kConnectionKeys) {
        if ((!key.kind.empty() && key.kind != kind) || key.rule == ValueRule::callerPath) continue;
        auto value = valueOf(connection, key.name);
        if (!value && key.required) return feature::Rule::ofTable("connection", key.name, "present");
        if (value && !passes(key.rule, *value)) {
            return feature::Rule::ofTable("connection", key.name, describeValueRule(key.rule));
        }
    }
    return feature::Rule{"connection", "a description the connection checks accept"};
}

}  // namespace companion::remote
