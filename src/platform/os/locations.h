// Fixed system locations, the home folder and the service socket.
//
// Every fixed path the program names itself (system tools, /Applications,
// /Library/..., /Volumes, the script host) goes through resolveSystemPath(),
// so that tests can run against a miniature system under a temporary root.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace companion::platform {

// The setting COMPANION_SYSTEM_ROOT, without trailing slashes; "/" when it is
// unset or empty.
std::string systemRoot();

// `absolutePath` placed under systemRoot(): unchanged when the root is "/",
// otherwise root + path with exactly one slash between them.
// REQUIRES: absolutePath begins with "/" (a relative path is joined as if it did).
std::string resolveSystemPath(std::string_view absolutePath);

// The setting COMPANION_HOME when set and non-empty, else the home folder of
// the real user id in the password database. The HOME variable is never
// consulted: the agent's environment is not the user's. "/" when the user
// has no entry (so that no home-relative rule can match a real folder).
std::string homeDirectoryForCurrentUser();

// The home folder of the named user in the password database.
std::optional<std::string> homeDirectoryForUser(std::string_view userName);

// The path of the running executable (/proc/self/exe, already resolved by the
// kernel), or nullopt when it cannot be read.
std::optional<std::string> currentExecutablePath();

// Where the socket of `serviceName` lives: $XDG_RUNTIME_DIR/<name> when
// XDG_RUNTIME_DIR is a non-empty absolute path, otherwise
// /tmp/companion-<uid>/<name>, the folder being made private first (see
// privateRuntimeDirectory). nullopt, with a reason in *error when `error` is
// not null, for a name that is not a single path component, a path that
// does not fit a Unix socket address, or an XDG_RUNTIME_DIR that is not
// private to us (see checkPrivateToUs: a folder others may write to lets
// them put their own socket in our service's place).
std::optional<std::string> serviceSocketPath(std::string_view serviceName, std::string* error);

// Makes sure `path` is a folder usable for private sockets: creates it with
// mode 0700 when missing; refuses it when it is a symbolic link, not a
// folder, not owned by the real user id, or open to group or others.
// Returns `path` on success.
std::optional<std::string> privateRuntimeDirectory(std::string_view path, std::string* error);

// What "private to us" asks of a path.
struct PrivacyRule {
    bool directory = false;            // a folder (else a regular file)
    unsigned forbiddenModeBits = 022;  // of the mode: 022 nobody else writes, 077 nobody else enters
};
// Empty when `path` is private to us: not a symbolic link, of the kind the
// rule names, owned by the real user id, and none of the forbidden mode bits
// set. Otherwise the reason, naming the path. The one rule for the /tmp
// fallback, the runtime folder and the trust store.
std::string checkPrivateToUs(const std::string& path, const PrivacyRule& rule);

}  // namespace companion::platform
