// Admission of a peer on an accepted socket, and the client's check of the
// server it reached.
//
// A peer is admitted when it runs as our user, its executable lies in a
// bundle whose signature verifies and satisfies the requirement, its
// environment at exec holds no loader variables and it maps no executable
// file outside its bundle and the system's library folders (the hardened
// runtime's part, as far as /proc shows it). What is admitted is one process
// running one image: AdmittedPeer keeps the kernel's handles on both, so that
// the connection can check each message against them.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/thread_annotations.h"
#include "platform/unique_fd.h"

namespace companion::codesign {
struct Requirement;
struct TrustStore;
}  // namespace companion::codesign

namespace companion::xpc {

// The process a connection was admitted for, as the kernel names it.
class AdmittedPeer {
public:
    AdmittedPeer(pid_t pid, uid_t uid, platform::UniqueFd pidfd, platform::UniqueFd image)
        : pid_(pid), uid_(uid), pidfd_(std::move(pidfd)), image_(std::move(image)) {}

    pid_t pid() const { return pid_; }
    uid_t uid() const { return uid_; }
    // Readable (POLLIN) once the process has exited.
    int pidfd() const { return pidfd_.get(); }
    // Whether the process still runs the image it was admitted with: the
    // process's /proc pagemap, opened before the checks, reads nothing once
    // the address space it named is gone (an exec or an exit).
    bool runsAdmittedImage() const;
    bool hasExited() const;

private:
    pid_t pid_;
    uid_t uid_;
    platform::UniqueFd pidfd_;
    platform::UniqueFd image_;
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

    // Inspects the peer of `fd` without reading from it.
    PeerCheck check(int fd, const std::function<void(pid_t)>& beforeCheck) const;

private:
    std::unique_ptr<codesign::TrustStore> trust_;
    bool admitOwnProcess_ = false;
    mutable Mutex mutex_;
    std::shared_ptr<const codesign::Requirement> requirement_ GUARDED_BY(mutex_);
};

// The executable of a live process, taken race-free through its pidfd: the
// path it was started from and whether that path still names the running
// file. nullopt when the process is gone or is not who the pidfd names.
struct RunningExecutable {
    std::string path;
    bool replacedOnDisk = false;
    dev_t device = 0;  // of the running image
    ino_t inode = 0;
};
std::optional<RunningExecutable> runningExecutable(int pidfd, pid_t pid);

// Why the environment (NUL-separated "NAME=value" entries) of a peer is
// refused: a loader variable (LD_*); empty when it is not.
std::string loaderVariableIn(std::string_view environment);
// Why the memory map (the text of /proc/<pid>/maps) of a peer is refused:
// an executable mapping of a file outside `bundle` and the system's library
// folders; empty when there is none.
std::string foreignExecutableMapping(std::string_view maps, const std::string& bundle);

// Why the trust store at `path` anchors nothing: not set, not private to us
// (a link, not ours, or writable by others, or its folder so), ...; empty
// when it may be used.
std::string trustStoreProblem(const std::string& path);

// The client's side: whether the server at the other end of `fd` is the
// companion agent. Same user, and its running image in a bundle whose
// signature verifies and satisfies `requirement`, anchored in the trust store
// of COMPANION_TRUST_STORE (checked like the agent checks it). A server that
// is this very process is trusted. Empty when it is; otherwise the reason.
std::string authenticateServer(int fd, std::string_view requirement);

}  // namespace companion::xpc
