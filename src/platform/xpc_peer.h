// Admission of a peer on an accepted socket: same user, and an executable in
// a bundle whose signature verifies and satisfies the requirement.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/thread_annotations.h"

namespace companion::codesign {
struct Requirement;
struct TrustStore;
}  // namespace companion::codesign

namespace companion::xpc {

struct PeerCheck {
    bool admitted = false;
    std::string reason;  // why a peer was refused
    pid_t pid = -1;
    uid_t uid = static_cast<uid_t>(-1);
    std::string executablePath;
    std::string signingIdentifier;
};

class PeerPolicy {
public:
    explicit PeerPolicy(std::optional<std::string> trustStorePath);
    ~PeerPolicy();

    // A text that does not parse admits nobody.
    void setRequirement(std::string_view text);

    // Inspects the peer of `fd` without reading from it.
    PeerCheck check(int fd, const std::function<void(pid_t)>& beforeCheck) const;

private:
    std::unique_ptr<codesign::TrustStore> trust_;
    mutable Mutex mutex_;
    bool requirementSet_ GUARDED_BY(mutex_) = false;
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

}  // namespace companion::xpc
