#include "platform/standins/trash.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/os/files.h"
#include "platform/os/locations.h"

namespace companion::platform {
namespace {

bool isEntryName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

std::string trashDirectory() { return appendingPathComponent(homeDirectoryForCurrentUser(), ".Trash"); }

std::pair<std::string, std::string> splitPathExtension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {std::string(name), ""};
    return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

std::string numberedName(std::string_view name, unsigned n) {
    if (n <= 1) return std::string(name);
    auto [base, extension] = splitPathExtension(name);
    std::string numbered = base + " " + std::to_string(n);
    if (!extension.empty()) numbered += "." + extension;
    return numbered;
}

UniqueFd openFolderWithoutLinks(const std::string& path) {
    if (path.empty() || path.front() != '/') {
        errno = EINVAL;
        return UniqueFd();
    }
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    return UniqueFd(fd < 0 ? -1 : static_cast<int>(fd));
}

UniqueFd openFolderWithoutLinksBelow(const std::string& trustedPrefix, const std::string& path) {
    const bool below =
        !trustedPrefix.empty() && trustedPrefix.front() == '/' &&
        (path == trustedPrefix || trustedPrefix == "/" ||
         (path.size() > trustedPrefix.size() && path.compare(0, trustedPrefix.size(), trustedPrefix) == 0 &&
          path[trustedPrefix.size()] == '/'));
    if (!below) return openFolderWithoutLinks(path);
    UniqueFd base(::open(trustedPrefix.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!base) return base;
    std::string rest = path.substr(std::min(path.size(), trustedPrefix.size()));
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    if (rest.empty()) return base;
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
    const long fd = ::syscall(SYS_openat2, base.get(), rest.c_str(), &how, sizeof how);
    return UniqueFd(fd < 0 ? -1 : static_cast<int>(fd));
}

UniqueFd openUserFolder(const std::string& path) {
    std::string prefix;
    for (const std::string& candidate : {standardizingPath(homeDirectoryForCurrentUser()), systemRoot()}) {
        const bool below = candidate == "/" || path == candidate ||
                           (path.size() > candidate.size() && path.compare(0, candidate.size(), candidate) == 0 &&
                            path[candidate.size()] == '/');
        if (below && candidate.size() > prefix.size()) prefix = candidate;
    }
    return prefix.empty() ? openFolderWithoutLinks(path) : openFolderWithoutLinksBelow(prefix, path);
}

UniqueFd openTrashDirectory() {
    const std::string path = trashDirectory();
    UniqueFd trash = openUserFolder(path);
    if (trash || errno != ENOENT) return trash;
    // mkdir never follows a link in the last component; the open that follows
    // checks what is there now.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return UniqueFd();
    return openUserFolder(path);
}

std::optional<EntryIdentity> identityAt(int folderFd, const std::string& name) {
    struct stat st {};
    if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return EntryIdentity{st.st_dev, st.st_ino};
}

TrashOutcome trashItemAt(int parentFd, const std::string& name, const EntryIdentity& expected) {
    const UniqueFd trash = openTrashDirectory();
    if (!trash) return TrashOutcome{false, errno, "", false, ""};
    return trashItemAt(parentFd, name, expected, trash.get());
}

TrashOutcome trashItemAt(int parentFd, const std::string& name, const EntryIdentity& expected, int trashFd) {
    TrashOutcome outcome;
    if (!isEntryName(name)) {
        outcome.error = EINVAL;
        return outcome;
    }
    for (unsigned n = 1;; ++n) {
        const std::string candidate = numberedName(name, n);
        if (::renameat2(parentFd, name.c_str(), trashFd, candidate.c_str(), RENAME_NOREPLACE) != 0) {
            if (errno == EEXIST) continue;
            outcome.error = errno;
            return outcome;
        }
        const auto arrived = identityAt(trashFd, candidate);
        if (arrived && *arrived == expected) {
            outcome.ok = true;
            outcome.resultingPath = appendingPathComponent(trashDirectory(), candidate);
            return outcome;
        }
        // The name held another entry by the time of the rename.
        outcome.replaced = true;
        outcome.error = ESTALE;
        if (!arrived) return outcome;  // already taken out of the Trash again
        if (auto restored = putBackFromTrash(trashFd, candidate, parentFd, name)) {
            outcome.restoredName = std::move(*restored);
        } else {
            outcome.resultingPath = appendingPathComponent(trashDirectory(), candidate);
        }
        return outcome;
    }
}

TrashOutcome trashItem(const std::string& path) {
    const UniqueFd parent = openUserFolder(deletingLastPathComponent(path));
    if (!parent) return TrashOutcome{false, errno, "", false, ""};
    const std::string name = lastPathComponent(path);
    if (!isEntryName(name)) return TrashOutcome{false, EINVAL, "", false, ""};
    const auto identity = identityAt(parent.get(), name);
    if (!identity) return TrashOutcome{false, errno, "", false, ""};
    return trashItemAt(parent.get(), name, *identity);
}

std::optional<std::string> putBackFromTrash(int trashFd, const std::string& trashName, int parentFd,
                                            const std::string& name) {
    for (unsigned n = 1;; ++n) {
        const std::string candidate = numberedName(name, n);
        if (::renameat2(trashFd, trashName.c_str(), parentFd, candidate.c_str(), RENAME_NOREPLACE) == 0) {
            return candidate;
        }
        if (errno != EEXIST) return std::nullopt;
    }
}

}  // namespace companion::platform
