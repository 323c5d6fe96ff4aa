// The keys of a connection description, one row each: which kind reads
// it, whether it is required, and the rule its value must pass. The
// connection checks (connection_description.cpp) validate by these rows, and the
// command-line client's help prints them, so the two cannot drift apart.
#pragma once

#include <array>
#include <string_view>

namespace companion::remote {

enum class ValueRule {
    kind,          // exactly "sftp", "s3" or "remote"
    callerPath,    // read by the operation, not by the connection checks
    host,          // names, IPv4, bracketed IPv6
    accountName,   // users, providers, regions
    accessKey,     // an S3 access key id
    port,          // 1 to 65535
    existingPath,  // an absolute path that exists, used standardized
    password,      // one line, at most kMaxPasswordBytes
    noControl,     // anything without a control character
    secret,        // anything without a NUL
    remoteName,    // a remote of the configuration files
};

struct ConnectionKey {
    std::string_view kind;  // "sftp", "s3", "remote"; empty: every kind
    std::string_view name;
    bool required;
    ValueRule rule;
};

// In the order the checks read them. A key with an empty value counts as
// absent; keys not listed are ignored.
inline constexpr std::array<ConnectionKey, 13> kConnectionKeys = {{
    {"", "kind", true, ValueRule::kind},
    {"", "path", false, ValueRule::callerPath},
    {"sftp", "host", true, ValueRule::host},
    {"sftp", "user", false, ValueRule::accountName},
    {"sftp", "port", false, ValueRule::port},
    {"sftp", "keyFile", false, ValueRule::existingPath},
    {"sftp", "password", false, ValueRule::password},
    {"s3", "provider", true, ValueRule::accountName},
    {"s3", "accessKey", true, ValueRule::accessKey},
    {"s3", "region", false, ValueRule::accountName},
    {"s3", "endpoint", false, ValueRule::noControl},
    {"s3", "secret", false, ValueRule::secret},
    {"remote", "remote", true, ValueRule::remoteName},
}};

// What a value must be under `rule`, for a person.
constexpr std::string_view describeValueRule(ValueRule rule) {
    switch (rule) {
        case ValueRule::kind:
            return "sftp, s3 or remote";
        case ValueRule::callerPath:
            return "the path inside the remote (read by the operation)";
        case ValueRule::host:
            return "a host name, IPv4 address or bracketed IPv6 address: ^[A-Za-z0-9_\\[][A-Za-z0-9_.:\\[\\]-]*$";
        case ValueRule::accountName:
            return "^[A-Za-z0-9_.@][A-Za-z0-9_.@-]*$";
        case ValueRule::accessKey:
            return "^[A-Za-z0-9/+=_-]+$";
        case ValueRule::port:
            return "a decimal port from 1 to 65535";
        case ValueRule::existingPath:
            return "an absolute path that exists (a private key file)";
        case ValueRule::password:
            return "one line (no CR or LF), at most 65535 bytes; passed to rclone in its environment";
        case ValueRule::noControl:
            return "any text without control characters";
        case ValueRule::secret:
            return "any text without NUL; passed to rclone in its environment";
        case ValueRule::remoteName:
            return "a remote of the rclone files: ^[A-Za-z0-9_][A-Za-z0-9_. -]*$";
    }
    return "";
}

}  // namespace companion::remote
