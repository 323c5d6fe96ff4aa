// Connection descriptions: what the client sends to name an SFTP server, an
// S3-compatible store or a remote of the configuration files, turned into
// the address rclone takes and the environment entries it needs. Every value
// from the client is checked before it reaches rclone; secrets go to rclone's
// own environment variables, never into an address or an argument list.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "feature/reply.h"
#include "platform/os/child_process.h"

namespace companion::remote {

using ConnectionDescription = std::map<std::string, std::string>;

// "obscure -" reads one line of at most this many bytes; a longer password
// could not reach rclone whole, so the description is refused.
inline constexpr size_t kMaxPasswordBytes = 65535;

struct RemoteTarget {
    std::string address;        // rclone's remote argument, path included
    platform::Environment env;  // extra entries for rcloneEnvironment()
};

// The target of `connection` at `path`, or nullopt when anything in them is
// refused. May run rclone once ("obscure -", the password on its standard
// input) and allRemotes() for kind "remote". Blocks while those run.
std::optional<RemoteTarget> resolveConnection(const ConnectionDescription& connection, std::string_view path);

// Whether resolveConnection could accept `connection` at `path`, by its checks
// alone: runs no process and reads no configuration file, so it may answer
// on the client's connection queue. A named remote is checked by its name's
// pattern only (whether it is listed is resolveConnection's to say).
bool passesConnectionChecks(const ConnectionDescription& connection, std::string_view path);
// The rule those checks find broken first (a key of the table and what its
// value must be), or nothing when they pass.
std::optional<feature::Rule> connectionBrokenRule(const ConnectionDescription& connection, std::string_view path);

// "\"" + value with every '"' doubled + "\"": one parameter of rclone's
// connection-string syntax, whatever commas, colons or equals signs it holds.
std::string quoteParameter(std::string_view value);

// ---- The checks of the above, for tests.

// ^[A-Za-z0-9_\[][A-Za-z0-9_.:\[\]-]*$
bool isValidHost(std::string_view host);
// ^[A-Za-z0-9_.@][A-Za-z0-9_.@-]*$ (users, providers, regions)
bool isValidAccountName(std::string_view name);
// ^[A-Za-z0-9/+=_-]+$
bool isValidAccessKey(std::string_view key);
// ^[A-Za-z0-9_][A-Za-z0-9_. -]*$
bool isValidRemoteName(std::string_view name);
// A decimal integer with an optional sign, from 1 to 65535.
std::optional<int> parsePort(std::string_view text);

// rclone's obscured form of `password` from one "obscure -" run, the password
// on standard input; nullopt without rclone or when the run fails.
std::optional<std::string> obscurePassword(std::string_view password);

}  // namespace companion::remote
