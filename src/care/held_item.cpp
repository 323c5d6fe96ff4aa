#include "care/held_item.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os/files.h"
#include "platform/standins/trash.h"

namespace companion::care {

std::optional<HeldItem> HeldItem::hold(const std::string& standardizedPath, Folders* folders) {
    HeldItem item;
    item.path = standardizedPath;
    item.name = platform::lastPathComponent(standardizedPath);
    // Such names do not denote an entry inside the parent folder.
    if (item.name.empty() || item.name == "/" || item.name == "." || item.name == "..") return std::nullopt;
    const std::string folder = platform::deletingLastPathComponent(standardizedPath);
    if (folders != nullptr) {
        if (auto found = folders->find(folder); found != folders->end()) item.parent = found->second;
    }
    if (!item.parent) {
        auto opened = std::make_shared<const platform::UniqueFd>(platform::openUserFolder(folder));
        if (!*opened) return std::nullopt;
        item.parent = opened;
        if (folders != nullptr) folders->emplace(folder, std::move(opened));
    }
    struct stat st {};
    // Not following links makes a link show up as itself, which the next check needs.
    if (::fstatat(item.parentFd(), item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) return std::nullopt;
    item.device = st.st_dev;
    item.inode = st.st_ino;
    item.type = st.st_mode & S_IFMT;
    item.owner = st.st_uid;
    return item;
}

bool HeldItem::unchanged() const {
    struct stat st {};
    if (::fstatat(parentFd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return st.st_dev == device && st.st_ino == inode && (st.st_mode & S_IFMT) == type;
}

// Other errors do not count as gone, so this and unchanged can both be false.
bool HeldItem::gone() const {
    struct stat st {};
    return ::fstatat(parentFd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

std::string HeldItem::pinnedPath() const { return pinnedPathIn(parentFd(), name); }

// Valid only while this process lives and keeps `folderFd` open.
std::string pinnedPathIn(int folderFd, const std::string& name) {
    return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(folderFd) + "/" + name;
}

ShellMove settleShellMove(const HeldItem& held, int trashFd, const std::string& trashName) {
    const auto arrived = platform::identityAt(trashFd, trashName);
    if (!arrived) return ShellMove::unknown;
    if (*arrived == held.identity()) return ShellMove::checked;
    // An entry made in the Trash meanwhile (the shell's mv -n then left the
    // item where it is) must not be taken into the item's folder: only one
    // that can have come from the item's name, no longer the item, goes back.
    if (arrived->device != held.device || held.unchanged()) return ShellMove::unknown;
    platform::putBackFromTrash(trashFd, trashName, held.parentFd(), held.name);
    return ShellMove::replaced;
}

}  // namespace companion::care
