// Admission of a peer on an accepted socket, and the client's check of the
// server it reached: both sides inspect the other process the same way.
//
// A process passes when it runs as our user in our user, mount and pid
// namespaces (elsewhere the same paths may name other files, and a process
// privileged in its own namespaces may name others in its credentials), no
// process traces it, its environment at exec holds no loader variables, each
// file it maps executable is, by device and inode, the file this process
// finds at that path in its bundle or in the system's library folders (the
// hardened runtime's part, as far as /proc shows it), and its executable lies
// in a bundle whose signature verifies and satisfies the requirement, pinned
// to the running image. What is admitted is one process running one image:
// AdmittedPeer keeps the kernel's handles on both, so that the connection can
// check each message against them.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/thread_annotations.h"
#include "platform/os/unique_fd.h"

namespace companion::codesign {
struct Requirement;
struct TrustStore;
}  // namespace companion::codesign

namespace companion::xpc {

// A file as the kernel names it.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
};

// A file of a bundle that a process maps executable, and the file it maps.
struct MappedFile {
    std::string path;
    FileId id;
};

// The process a connection was admitted for, as the kernel names it, with
// the handles its checks were made through (all bound to the image checked).
class AdmittedPeer {
public:
    struct Handles {
        platform::UniqueFd proc;  // its /proc folder
        platform::UniqueFd pidfd;
        platform::UniqueFd pagemap;  // the image: reads nothing once it is gone
        platform::UniqueFd status;   // readable whatever the process does later
        platform::UniqueFd maps;
    };
    AdmittedPeer(pid_t pid, uid_t uid, Handles handles);

    pid_t pid() const { return pid_; }
    uid_t uid() const { return uid_; }
    // Readable (POLLIN) once the process has exited.
    int pidfd() const { return handles_.pidfd.get(); }
    int procDir() const { return handles_.proc.get(); }
    // The inode of the pidfd: the same for every pidfd of this process and
    // no other (0 when the kernel gives all pidfds one inode).
    ino_t pidfdInode() const { return pidfdInode_; }
    // Whether the process still runs the image it was admitted with: the
    // process's /proc pagemap, opened before the checks, reads nothing once
    // the address space it named is gone (an exec or an exit).
    bool runsAdmittedImage() const;
    // Whether its executable is still the file it ran at admission, where
    // /proc lets us see it (an agent of its user does not once the peer is
    // non-dumpable: true then, and the dumpability watch stands in).
    bool runsAdmittedExecutable() const;
    bool hasExited() const;
    // The pid of the process tracing it, 0 for none; -1 when unreadable.
    pid_t tracer() const;
    // Its executable mappings now, as lines of its memory map, read through
    // the handle of the check.
    std::optional<std::string> maps() const;
    // Who owns its /proc entries now: root while it is not dumpable, else
    // its user; nullopt once it is gone.
    std::optional<uid_t> procOwner() const;

    // What the check found, for the connection and a later check.
    std::string executablePath;
    std::string signingIdentifier;
    std::string bundle;

private:
    pid_t pid_;
    uid_t uid_;
    Handles handles_;
    ino_t pidfdInode_ = 0;
    // Its executable at admission, when /proc showed it.
    std::optional<std::pair<dev_t, ino_t>> executable_;
};

struct PeerCheck {
    bool admitted = false;
    std::string reason;  // why a peer was refused
    pid_t pid = -1;
    uid_t uid = static_cast<uid_t>(-1);
    std::string executablePath;
    std::string signingIdentifier;
    std::shared_ptr<AdmittedPeer> peer;  // when admitted
};

class PeerPolicy {
public:
    // `trustStorePath`: the trust store's file; nullopt for the setting
    // COMPANION_TRUST_STORE. A store that is not private to us (see
    // platform::checkPrivateToUs) or does not parse anchors nothing.
    explicit PeerPolicy(std::optional<std::string> trustStorePath);
    ~PeerPolicy();

    // A text that does not parse admits nobody; no text set admits nobody.
    void setRequirement(std::string_view text);
    // Tests that serve themselves: a peer that is this very process is
    // admitted without a signature (its code is ours).
    void setAdmitOwnProcess(bool admit) { admitOwnProcess_ = admit; }

    // Inspects the peer of `fd` without reading from it. A process that
    // already holds an admitted connection is checked again through the
    // handles of that admission (a client that made itself non-dumpable
    // hides its /proc entries from new opens): same image, no tracer, no
    // executable mapping added from elsewhere.
    PeerCheck check(int fd, const std::function<void(pid_t)>& beforeCheck) const;

private:
    PeerCheck checkAgain(const std::shared_ptr<AdmittedPeer>& known, PeerCheck result) const;

    std::unique_ptr<codesign::TrustStore> trust_;
    bool admitOwnProcess_ = false;
    mutable Mutex mutex_;
    std::shared_ptr<const codesign::Requirement> requirement_ GUARDED_BY(mutex_);
    // Processes admitted and still connected, by pidfd inode.
    mutable Mutex admittedMutex_;
    mutable std::map<ino_t, std::weak_ptr<AdmittedPeer>> admitted_ GUARDED_BY(admittedMutex_);
};

// Why the environment (NUL-separated "NAME=value" entries) of a peer is
// refused: a loader variable (LD_*); empty when it is not.
std::string loaderVariableIn(std::string_view environment);
// Why the memory map (the text of /proc/<pid>/maps) of a process running from
// `bundle` is refused: an executable mapping of a file that is not, by device
// and inode, the file this process finds at its path under `bundle` or in
// the system's library folders, or of a file deleted since; empty when there
// is none. The bundle's files mapped are added to `bundleFiles` when given,
// to be looked at again once the bundle has been verified.
std::string foreignExecutableMapping(std::string_view maps, const std::string& bundle,
                                     std::vector<MappedFile>* bundleFiles = nullptr);
// The TracerPid of a /proc/<pid>/status text; nullopt when it has none.
std::optional<pid_t> tracerIn(std::string_view status);
// Why a process whose /proc folder is `procDir` is not in our user, mount
// and pid namespaces; empty when it is.
std::string foreignNamespace(int procDir);

// Why the trust store at `path` anchors nothing: not set, not private to us
// (a link, not ours, or writable by others, or its folder so), ...; empty
// when it may be used.
std::string trustStoreProblem(const std::string& path);

// The client's side: whether the server at the other end of `fd` is the
// companion agent, inspected as the agent inspects its peers (user,
// namespaces, tracer, loader variables, mappings) with its running image in a
// bundle whose signature verifies and satisfies `requirement`, anchored in
// the trust store of COMPANION_TRUST_STORE (checked like the agent checks it).
// A server that is this very process is trusted. Empty when it is; otherwise
// the reason.
std::string authenticateServer(int fd, std::string_view requirement);

}  // namespace companion::xpc
