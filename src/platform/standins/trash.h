// The user's Trash: <home>/.Trash. Items go there by rename only, under a
// free name ("Name.app", "Name 2.app", "Name 3.app", ...), never by a copy
// and a delete; an item on another file system than the Trash is refused
// (EXDEV) rather than copied. Nothing is ever replaced: each name is taken
// with a rename that fails when the name exists.
#pragma once

#include <sys/types.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "platform/os/unique_fd.h"

namespace companion::platform {

// <home>/.Trash (homeDirectoryForCurrentUser).
std::string trashDirectory();

// `name` split as stringByDeletingPathExtension / pathExtension do for one
// component: ("archive.tar", "gz"), ("Name", "app"); a name whose only dot
// leads it (".profile") or ends it ("name.") has no extension.
std::pair<std::string, std::string> splitPathExtension(std::string_view name);

// The n-th name for `name` in a folder: n = 1 is `name` itself, then
// base + " " + n + ("." + extension when there is one).
std::string numberedName(std::string_view name, unsigned n);

// Opens the folder at the absolute `path` (O_PATH, close-on-exec) with no
// symbolic link in any of its components, so that what is opened is what the
// path names now and can no longer be redirected; an empty fd (errno set)
// when a component is a link, missing, or not a folder.
UniqueFd openFolderWithoutLinks(const std::string& path);

// As openFolderWithoutLinks, except that `trustedPrefix` itself (a folder
// only the system changes: the home folder, the system root) is opened as
// the kernel resolves it; only the components below it must not be links.
// A path not below the prefix is opened as openFolderWithoutLinks does.
UniqueFd openFolderWithoutLinksBelow(const std::string& trustedPrefix, const std::string& path);

// openFolderWithoutLinksBelow with the longer of the home folder and the
// system root that `path` lies in as the trusted prefix.
UniqueFd openUserFolder(const std::string& path);

// The Trash folder held open (made with mode 0700 when missing); empty with
// errno set when it cannot be, or when it is a link.
UniqueFd openTrashDirectory();

// Which entry a move is for: the device and inode its check saw.
struct EntryIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const EntryIdentity&) const = default;
};

// The identity of the entry `name` of `folderFd` as it is now (a link as the
// link); nullopt with errno set when there is none.
std::optional<EntryIdentity> identityAt(int folderFd, const std::string& name);

struct TrashOutcome {
    bool ok = false;
    int error = 0;              // errno of the failure (POSIX domain)
    std::string resultingPath;  // where the item went, on success
    // The entry under the item's name when it moved was not the one
    // checked (it was replaced in between): it went back to the folder, as
    // `restoredName`, and the item did not move (error ESTALE). When it
    // could not go back, `restoredName` is empty and `resultingPath` says
    // where in the Trash it is.
    bool replaced = false;
    std::string restoredName;
};

// trashItemAtURL: moves the entry `name` of the folder `parentFd` into the
// Trash under its first free numbered name, but only as the entry
// `expected`. A rename cannot be told which entry to take, so what it took
// is looked at in the Trash afterwards, and anything else is put back
// (putBackFromTrash). The entry is renamed as it is: a symbolic link moves
// as the link.
TrashOutcome trashItemAt(int parentFd, const std::string& name, const EntryIdentity& expected);
// The same into a Trash folder the caller holds (openTrashDirectory), for
// many items in a row.
TrashOutcome trashItemAt(int parentFd, const std::string& name, const EntryIdentity& expected, int trashFd);

// The same for a path: its parent folder is opened as openUserFolder does,
// and the last component, as it is at this call, is moved from there.
TrashOutcome trashItem(const std::string& path);

// Returns the Trash entry `trashName` to the folder `parentFd`: as `name`
// when that is free, else, since whatever took the name meanwhile must not
// be replaced either, beside it under the first free numbered name. Never
// over anything. The name it got, or nullopt with errno set.
std::optional<std::string> putBackFromTrash(int trashFd, const std::string& trashName, int parentFd,
                                            const std::string& name);

}  // namespace companion::platform
