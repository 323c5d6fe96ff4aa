// The kernel's mount table, as getfsstat would give it: mount point ->
// file-system type name.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace companion::platform {

using MountTable = std::map<std::string, std::string>;

// Parses the text of /proc/<pid>/mountinfo. The mount point is field 5 with
// the kernel's octal escapes (\040, \011, \012, \134...) decoded; the type is
// the field after the " - " separator ("ext4", "fuse.rclone"). A mount point
// listed twice keeps its last entry; malformed lines are skipped.
MountTable parseMountInfo(std::string_view text);

// The current mount table of this process; empty when it cannot be read.
MountTable readMountTable();

// Mount point -> whether it is mounted read-only (its per-mount option "ro"),
// from the same text.
std::map<std::string, bool> parseReadOnlyFlags(std::string_view text);

// The read-only flag of the volume that holds `path` (the longest mount
// point that is `path` or one of its parent folders), from this process's
// mount table; nullopt when no mount point holds it or the table cannot be
// read. `path` is taken as written (absolute, no symbolic links resolved).
std::optional<bool> volumeIsReadOnly(std::string_view path);

}  // namespace companion::platform
