// The rules by which operations accept or refuse the paths a client sends.
// All pure functions of their argument and the file system; none says why it
// refused: callers turn a refusal into their own failure reply.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/mount_table.h"
#include "policy/client_identifiers.h"

namespace companion {

// kClientIdentifiers (policy/client_identifiers.h).
const std::array<std::string_view, 3>& clientIdentifiers();

// Where the client creates its mount points, relative to a home folder.
inline constexpr std::string_view kMontageFolder = "/Library/Application Support/Tavio/Montages";

// True when any byte is below 0x20 (in UTF-8 exactly the scalars U+0000 to
// U+001F). DEL (U+007F) does not count.
bool containsControlCharacter(std::string_view utf8);

// The standardised form of an absolute path without control characters that
// names something existing (a link counts by its target); nullopt otherwise.
std::optional<std::string> sanitizedPath(std::string_view path);

// The part of both that asks nothing of the file system (absolute, no
// control character): a path that fails it is refused whatever exists, and
// the test cannot wait on a volume that hangs.
bool isAbsoluteWithoutControlCharacter(std::string_view path);

// As sanitizedPath, but the standardised path must be an existing directory.
std::optional<std::string> sanitizedDirectory(std::string_view path);

// The four montage folders, built from the home folder as it is (not
// standardised): the home's own, then one per client container. Computed at
// every call.
std::vector<std::string> montageRoots();

// True when `path` (absolute, no control characters), once standardised, is a
// direct child of a montage root. The path need not exist.
bool isMontagePoint(std::string_view path);

// True when `path`, with its links resolved, lies in a volume folder
// ("/Volumes/<name>" or "<montage root>/<name>") that is not a mount point
// now. False for paths outside volume folders. With an unreadable (empty)
// mount table every volume folder counts as unmounted.
bool isOnUnmountedVolume(std::string_view path);
// The same test against a given mount table instead of the current one.
bool isOnUnmountedVolume(std::string_view path, const platform::MountTable& mountTable);

// The mount table (mount point -> file-system type), read afresh.
platform::MountTable mountedFileSystems();

}  // namespace companion
