// An item that passed its checks, held by its parent folder: the folder is
// open (reached without a symbolic link below the home folder or the system
// root), and the entry's identity is
// recorded, so that the later move happens in that very folder and refuses
// an entry that was replaced meanwhile. A path whose folder was swapped for
// a link after the check can then never make the move reach elsewhere.
#pragma once

#include <sys/types.h>

#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/dispatch/thread_annotations.h"
#include "platform/standins/trash.h"
#include "platform/os/unique_fd.h"

namespace companion::care {

struct HeldItem {
    std::string path;                                  // the standardized path that was checked
    std::string name;                                  // its last component
    std::shared_ptr<const platform::UniqueFd> parent;  // shared by the items of one folder
    dev_t device = 0;
    ino_t inode = 0;
    mode_t type = 0;  // S_IFMT bits
    uid_t owner = 0;

    // Folders already held, by path: the items of one request that lie in
    // one folder share its descriptor.
    using Folders = std::map<std::string, std::shared_ptr<const platform::UniqueFd>>;

    // Holds `standardizedPath` as it is now: nullopt when a component of its
    // parent below the home folder or the system root (platform::openUserFolder)
    // is a link, or the entry is missing or is itself a link.
    static std::optional<HeldItem> hold(const std::string& standardizedPath, Folders* folders = nullptr);

    int parentFd() const { return parent ? parent->get() : -1; }
    platform::EntryIdentity identity() const { return {device, inode}; }

    // The entry is still the one held (same device, inode and type).
    bool unchanged() const;
    // Nothing is at the entry's name in the held folder any more.
    bool gone() const;
    // A path naming the entry through our descriptor of its folder, for a
    // program we start (the administrator shell): it cannot be redirected
    // by renaming or replacing any folder above the entry.
    std::string pinnedPath() const;
};

// "/proc/<our pid>/fd/<fd>/<name>": `name` inside the folder open as `folderFd`.
std::string pinnedPathIn(int folderFd, const std::string& name);

// What a move of a held item by another program (the administrator shell's
// mv) brought to the Trash entry `trashName`, which was free before the
// program ran. The shell renames whatever is under the item's name then, so
// what arrived is looked at as a move of our own is.
enum class ShellMove {
    checked,   // the held entry itself
    replaced,  // another entry, renamed from the item's name (the same file
               // system, and the item no longer under its name): put back
               // there, when our rights allow (putBackFromTrash); the item
               // did not move
    unknown,   // nothing, a copy from another file system, or an entry made
               // in the Trash while the item stayed: the item's name tells
};
ShellMove settleShellMove(const HeldItem& held, int trashFd, const std::string& trashName);

// Carries what a call's check prepared on the connection's queue to its
// handler on another queue: the check puts it under the call's arguments,
// the handler takes the oldest one put under equal arguments (calls with
// equal arguments get equal preparations, so which one is taken does not
// matter).
template <class Arguments, class Prepared>
class CheckedCalls {
public:
    void put(Arguments arguments, Prepared prepared) {
        MutexLock lock(mutex_);
        pending_.emplace_back(std::move(arguments), std::move(prepared));
    }
    std::optional<Prepared> take(const Arguments& arguments) {
        MutexLock lock(mutex_);
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            if (it->first == arguments) {
                Prepared prepared = std::move(it->second);
                pending_.erase(it);
                return prepared;
            }
        }
        return std::nullopt;
    }

private:
    Mutex mutex_;
    std::list<std::pair<Arguments, Prepared>> pending_ GUARDED_BY(mutex_);
};

}  // namespace companion::care
