#include "platform/xpc_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/codesign.h"
#include "platform/unique_fd.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace companion::xpc {

namespace {

using Fd = platform::UniqueFd;

// The process identifier a pidfd names, or -1 once the process has been
// reaped ("Pid:" in the pidfd's fdinfo).
pid_t pidOfPidfd(int pidfd) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", pidfd);
    Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return -1;
    char buf[1024];
    const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
    if (n <= 0) return -1;
    buf[n] = '\0';
    const char* p = std::strstr(buf, "\nPid:");
    if (!p) return -1;
    return static_cast<pid_t>(std::strtol(p + 5, nullptr, 10));
}

bool hasExited(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 0);
    return ready != 0;
}

}  // namespace

std::optional<RunningExecutable> runningExecutable(int pidfd, pid_t pid) {
    char procPath[64];
    std::snprintf(procPath, sizeof procPath, "/proc/%d", static_cast<int>(pid));
    Fd proc(::open(procPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc.valid()) return std::nullopt;
    // Opened /proc/<pid> first, then proved the pidfd's process is alive and
    // holds that pid: the directory is that process, whatever happens to the
    // pid afterwards.
    if (hasExited(pidfd) || pidOfPidfd(pidfd) != pid) return std::nullopt;

    char target[4096];
    const ssize_t n = ::readlinkat(proc.get(), "exe", target, sizeof target - 1);
    if (n <= 0) return std::nullopt;
    target[n] = '\0';
    RunningExecutable result;
    result.path.assign(target, static_cast<std::size_t>(n));

    Fd exe(::openat(proc.get(), "exe", O_RDONLY | O_CLOEXEC));
    struct stat running{};
    struct stat onDisk{};
    if (!exe.valid() || ::fstat(exe.get(), &running) != 0) return std::nullopt;
    result.device = running.st_dev;
    result.inode = running.st_ino;
    if (::stat(result.path.c_str(), &onDisk) != 0 || onDisk.st_dev != running.st_dev ||
        onDisk.st_ino != running.st_ino) {
        // Deleted, or another file now lies at the path it was started from.
        result.replacedOnDisk = true;
    }
    return result;
}

PeerPolicy::PeerPolicy(std::optional<std::string> trustStorePath) {
    if (trustStorePath) {
        // An unreadable trust store anchors nothing.
        trust_ = std::make_unique<codesign::TrustStore>(
            codesign::TrustStore::fromFile(*trustStorePath).value_or(codesign::TrustStore{}));
    } else {
        trust_ = std::make_unique<codesign::TrustStore>(codesign::TrustStore::fromSetting());
    }
}

PeerPolicy::~PeerPolicy() = default;

void PeerPolicy::setRequirement(std::string_view text) {
    auto parsed = codesign::requirementCreateWithString(text);
    MutexLock lock(mutex_);
    requirementSet_ = true;
    requirement_ = parsed ? *parsed : nullptr;
}

PeerCheck PeerPolicy::check(int fd, const std::function<void(pid_t)>& beforeCheck) const {
    PeerCheck result;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        result.reason = "no peer credentials";
        return result;
    }
    result.pid = cred.pid;
    result.uid = cred.uid;
    if (cred.uid != ::geteuid()) {
        result.reason = "another user";
        return result;
    }
    if (beforeCheck) beforeCheck(cred.pid);

    // The pidfd the kernel took when the peer connected names that process
    // even if its pid has been reused since.
    int rawPidfd = -1;
    len = sizeof rawPidfd;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &rawPidfd, &len) != 0) {
        if (errno != ENOPROTOOPT) {
            result.reason = "peer process is gone";
            return result;
        }
        // Older kernels: a pidfd taken now, which narrows the reuse window
        // to the time since connect.
        rawPidfd = static_cast<int>(::syscall(SYS_pidfd_open, cred.pid, 0));
        if (rawPidfd < 0) {
            result.reason = "peer process is gone";
            return result;
        }
    }
    Fd pidfd(rawPidfd);
    auto exe = runningExecutable(pidfd.get(), cred.pid);
    if (!exe) {
        result.reason = "peer process is gone";
        return result;
    }
    if (exe->replacedOnDisk) {
        result.reason = "peer executable was replaced";
        return result;
    }
    result.executablePath = exe->path;

    std::shared_ptr<const codesign::Requirement> requirement;
    {
        MutexLock lock(mutex_);
        if (!requirementSet_) {
            result.admitted = true;
            return result;
        }
        requirement = requirement_;
    }
    if (!requirement) {
        result.reason = "no valid requirement";
        return result;
    }
    auto bundle = codesign::bundleContainingExecutable(exe->path);
    if (!bundle) {
        result.reason = "peer executable is not in a bundle";
        return result;
    }
    auto code = codesign::StaticCode::createWithPath(*bundle);
    if (!code) {
        result.reason = "peer bundle cannot be read";
        return result;
    }
    // The file verified must be the very image that runs, not whatever lies
    // at its path by the time the bundle is hashed.
    auto validity = codesign::checkValidity(*code, requirement.get(), *trust_,
                                            codesign::PinnedFile{exe->device, exe->inode});
    if (!validity.ok || !validity.facts) {
        result.reason = validity.error.empty() ? "peer signature is not valid" : validity.error;
        return result;
    }
    result.signingIdentifier = validity.facts->identifier;
    result.admitted = true;
    return result;
}

}  // namespace companion::xpc
