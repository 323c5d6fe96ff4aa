// The kernel's mount table, as getfsstat would give it: mount point ->
// file-system type name.
#pragma once

#include <map>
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

}  // namespace companion::platform
