// Path standardising with the documented Foundation rules, and small file
// helpers. Paths are byte strings (UTF-8); nothing here throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace companion::platform {

// "~" or "~/..." -> the current user's home folder (homeDirectoryForCurrentUser);
// "~user/..." -> that user's home folder. Unknown users and other paths are
// returned unchanged.
std::string expandingTildeInPath(std::string_view path);

// stringByStandardizingPath:
// - expands an initial tilde;
// - reduces "//" and "/./" to "/" and drops a trailing "/" or "/." ("/" stays);
// - in absolute paths resolves ".." to the real parent directory: a component
//   that is a symbolic link is replaced by its resolved target before its
//   parent is taken; other components are simply removed; ".." at the root
//   stays at the root;
// - in relative paths keeps ".." (and a leading "."), since links cannot be
//   resolved there;
// - removes an initial "/private" component when the shorter path exists.
// Other symbolic links in the result are left alone.
std::string standardizingPath(std::string_view path);

// stringByResolvingSymlinksInPath: expands the tilde and, for an absolute
// path, resolves every symbolic link component (relative and absolute link
// targets, ".." against the resolved prefix), then standardises. Components
// from the first one that does not exist are kept unresolved. A chain of more
// than 40 links (a loop) leaves the path standardised but unresolved.
// Relative paths are only standardised.
std::string resolvingSymlinksInPath(std::string_view path);

// fileExistsAtPath: true when something exists at `path`, following symbolic
// links (a dangling link does not exist).
bool fileExists(std::string_view path);
// As above; on success *isDirectory (when not null) tells whether the target
// is a directory.
bool fileExists(std::string_view path, bool* isDirectory);

// The last non-empty component ("/" for "/", "" for "").
std::string lastPathComponent(std::string_view path);
// The path without its last component and trailing slashes: "/a/b" -> "/a",
// "/a" -> "/", "a" -> "", "/" -> "/".
std::string deletingLastPathComponent(std::string_view path);
// `path` + "/" + `component` with exactly one slash between them.
std::string appendingPathComponent(std::string_view path, std::string_view component);

// The whole contents of a regular file, or nullopt when it cannot be read.
// Files larger than `maxBytes` are refused.
std::optional<std::string> readFile(std::string_view path, size_t maxBytes = 64u << 20);

}  // namespace companion::platform
