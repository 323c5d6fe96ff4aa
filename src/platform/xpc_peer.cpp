#include "platform/xpc_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/codesign.h"
#include "platform/locations.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace companion::xpc {

namespace {

using Fd = platform::UniqueFd;

// Past these sizes a peer's environment or memory map is refused unread: a
// client has no reason for more, and reading them must stay cheap.
constexpr std::size_t kMaxEnvironment = 256u << 10;
constexpr std::size_t kMaxMaps = 1u << 20;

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

bool exited(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
}

// /proc/<pid> of the process `pidfd` names: opened first, then the pidfd
// proved alive and holding that pid, so the folder is that process whatever
// happens to the pid afterwards.
Fd procDirectoryOf(int pidfd, pid_t pid) {
    char procPath[64];
    std::snprintf(procPath, sizeof procPath, "/proc/%d", static_cast<int>(pid));
    Fd proc(::open(procPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc.valid() || exited(pidfd) || pidOfPidfd(pidfd) != pid) return Fd();
    return proc;
}

std::optional<RunningExecutable> executableIn(int procDir) {
    char target[4096];
    const ssize_t n = ::readlinkat(procDir, "exe", target, sizeof target - 1);
    if (n <= 0) return std::nullopt;
    target[n] = '\0';
    RunningExecutable result;
    result.path.assign(target, static_cast<std::size_t>(n));
    struct stat running{};
    struct stat onDisk{};
    if (::fstatat(procDir, "exe", &running, 0) != 0) return std::nullopt;
    result.device = running.st_dev;
    result.inode = running.st_ino;
    if (::stat(result.path.c_str(), &onDisk) != 0 || onDisk.st_dev != running.st_dev ||
        onDisk.st_ino != running.st_ino) {
        // Deleted, or another file now lies at the path it was started from.
        result.replacedOnDisk = true;
    }
    return result;
}

// The whole of a /proc file read through `fd` from its start; nullopt when
// it holds more than `limit` bytes or cannot be read.
std::optional<std::string> readAll(int fd, std::size_t limit) {
    std::string text;
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::pread(fd, chunk, sizeof chunk, static_cast<off_t>(text.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        text.append(chunk, static_cast<std::size_t>(n));
        if (text.size() > limit) return std::nullopt;
    }
}

int peerPidfd(int fd, pid_t pid) {
    int pidfd = -1;
    socklen_t len = sizeof pidfd;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) == 0) return pidfd;
    if (errno != ENOPROTOOPT) return -1;
    // Older kernels: a pidfd taken now, which narrows the reuse window to
    // the time since connect.
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Where the system's shared libraries and the loader live.
bool inSystemLibraryFolder(std::string_view path) {
    static constexpr std::array<std::string_view, 6> kFolders = {"/lib/", "/lib64/", "/usr/lib/", "/usr/lib64/",
                                                                 "/lib32/", "/usr/lib32/"};
    if (path.find("/../") != std::string_view::npos || path.find("/./") != std::string_view::npos) return false;
    for (const auto folder : kFolders) {
        if (startsWith(path, folder)) return true;
    }
    return false;
}

// The trust store a process uses: COMPANION_TRUST_STORE's file when it is
// private to us, else an empty store (nothing anchored).
codesign::TrustStore trustStoreAt(const std::string& path, std::string* why) {
    std::string reason = trustStoreProblem(path);
    if (reason.empty()) {
        std::string error;
        if (auto store = codesign::TrustStore::fromFile(path, &error)) return *store;
        reason = "trust store " + path + " cannot be read: " + error;
    }
    if (why) *why = reason;
    return codesign::TrustStore{};
}

}  // namespace

std::string trustStoreProblem(const std::string& path) {
    if (path.empty()) return "no trust store (COMPANION_TRUST_STORE is not set)";
    if (std::string why = platform::checkPrivateToUs(path, platform::PrivacyRule{false, 022}); !why.empty()) {
        return "trust store: " + why;
    }
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (std::string why = platform::checkPrivateToUs(folder, platform::PrivacyRule{true, 022}); !why.empty()) {
        return "trust store folder: " + why;
    }
    return {};
}

bool AdmittedPeer::runsAdmittedImage() const {
    std::uint64_t entry;
    for (;;) {
        const ssize_t n = ::pread(image_.get(), &entry, sizeof entry, 0);
        if (n < 0 && errno == EINTR) continue;
        return n == static_cast<ssize_t>(sizeof entry);
    }
}

bool AdmittedPeer::hasExited() const { return exited(pidfd_.get()); }

std::optional<RunningExecutable> runningExecutable(int pidfd, pid_t pid) {
    Fd proc = procDirectoryOf(pidfd, pid);
    if (!proc.valid()) return std::nullopt;
    return executableIn(proc.get());
}

std::string loaderVariableIn(std::string_view environment) {
    std::size_t start = 0;
    while (start < environment.size()) {
        std::size_t end = environment.find('\0', start);
        if (end == std::string_view::npos) end = environment.size();
        const std::string_view entry = environment.substr(start, end - start);
        if (startsWith(entry, "LD_")) {
            return "peer started with the loader variable " + std::string(entry.substr(0, entry.find('=')));
        }
        start = end + 1;
    }
    return {};
}

std::string foreignExecutableMapping(std::string_view maps, const std::string& bundle) {
    const std::string bundlePrefix = bundle + "/";
    std::size_t start = 0;
    while (start < maps.size()) {
        std::size_t end = maps.find('\n', start);
        if (end == std::string_view::npos) end = maps.size();
        const std::string_view line = maps.substr(start, end - start);
        start = end + 1;
        // "address perms offset dev inode   path"
        const std::size_t permsAt = line.find(' ');
        if (permsAt == std::string_view::npos || permsAt + 4 >= line.size()) continue;
        if (line[permsAt + 3] != 'x') continue;
        const std::size_t pathAt = line.find('/');
        if (pathAt == std::string_view::npos) continue;  // anonymous, [vdso], ...
        std::string_view path = line.substr(pathAt);
        constexpr std::string_view kDeleted = " (deleted)";
        const bool deleted = path.size() > kDeleted.size() && path.substr(path.size() - kDeleted.size()) == kDeleted;
        if (deleted) path.remove_suffix(kDeleted.size());
        if (inSystemLibraryFolder(path)) continue;
        // A file of the bundle still at its path; a deleted one is no longer
        // the signed file.
        if (!deleted && startsWith(path, bundlePrefix) && path.find("/../") == std::string_view::npos) continue;
        return "peer maps executable code from " + std::string(path) + (deleted ? " (deleted)" : "");
    }
    return {};
}

PeerPolicy::PeerPolicy(std::optional<std::string> trustStorePath) {
    const char* setting = std::getenv("COMPANION_TRUST_STORE");
    const std::string path = trustStorePath ? *trustStorePath : setting ? setting : "";
    trust_ = std::make_unique<codesign::TrustStore>(trustStoreAt(path, nullptr));
}

PeerPolicy::~PeerPolicy() = default;

void PeerPolicy::setRequirement(std::string_view text) {
    auto parsed = codesign::requirementCreateWithString(text);
    MutexLock lock(mutex_);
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
    Fd pidfd(peerPidfd(fd, cred.pid));
    Fd proc = pidfd.valid() ? procDirectoryOf(pidfd.get(), cred.pid) : Fd();
    if (!proc.valid()) {
        result.reason = "peer process is gone";
        return result;
    }
    // The environment and the memory map are opened before anything is
    // checked: both stay bound to the address space of that moment, so that
    // what is checked below is one image, and an exec during the checks (or
    // later, while connected) is seen as an empty read.
    Fd environ(::openat(proc.get(), "environ", O_RDONLY | O_CLOEXEC));
    Fd maps(::openat(proc.get(), "maps", O_RDONLY | O_CLOEXEC));
    // The handle on the image kept for the connection: of the files bound
    // to an address space, the one cheapest to read (one page-table entry).
    Fd image(::openat(proc.get(), "pagemap", O_RDONLY | O_CLOEXEC));
    if (!environ.valid() || !maps.valid() || !image.valid()) {
        result.reason = "peer's /proc entries cannot be read";
        return result;
    }
    auto environment = readAll(environ.get(), kMaxEnvironment);
    auto peer = std::make_shared<AdmittedPeer>(cred.pid, cred.uid, std::move(pidfd), std::move(image));
    auto exe = executableIn(proc.get());
    if (!exe) {
        result.reason = "peer process is gone";
        return result;
    }
    if (exe->replacedOnDisk) {
        result.reason = "peer executable was replaced";
        return result;
    }
    result.executablePath = exe->path;

    if (admitOwnProcess_ && cred.pid == ::getpid()) {
        result.admitted = true;
        result.peer = std::move(peer);
        return result;
    }
    std::shared_ptr<const codesign::Requirement> requirement;
    {
        MutexLock lock(mutex_);
        requirement = requirement_;
    }
    if (!requirement) {
        result.reason = "no valid requirement";
        return result;
    }

    // The hardened runtime's part: nothing loaded into the peer that its
    // signature does not cover.
    if (!environment) {
        result.reason = "peer environment cannot be read or is too large";
        return result;
    }
    if (std::string why = loaderVariableIn(*environment); !why.empty()) {
        result.reason = std::move(why);
        return result;
    }
    auto bundle = codesign::bundleContainingExecutable(exe->path);
    if (!bundle) {
        result.reason = "peer executable is not in a bundle";
        return result;
    }
    auto mapText = readAll(maps.get(), kMaxMaps);
    if (!mapText || mapText->empty()) {
        result.reason = "peer memory map cannot be read or is too large";
        return result;
    }
    if (std::string why = foreignExecutableMapping(*mapText, *bundle); !why.empty()) {
        result.reason = std::move(why);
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
    if (!peer->runsAdmittedImage()) {
        result.reason = "peer executed another program during its check";
        return result;
    }
    result.signingIdentifier = validity.facts->identifier;
    result.admitted = true;
    result.peer = std::move(peer);
    return result;
}

std::string authenticateServer(int fd, std::string_view requirementText) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return "no server credentials";
    if (cred.uid != ::geteuid()) return "the server runs as another user";
    if (cred.pid == ::getpid()) return {};
    Fd pidfd(peerPidfd(fd, cred.pid));
    if (!pidfd.valid()) return "the server process is gone";
    auto exe = runningExecutable(pidfd.get(), cred.pid);
    if (!exe) return "the server process is gone";
    if (exe->replacedOnDisk) return "the server's executable was replaced";
    auto requirement = codesign::requirementCreateWithString(requirementText);
    if (!requirement) return "the server requirement does not parse";
    auto bundle = codesign::bundleContainingExecutable(exe->path);
    if (!bundle) return "the server executable " + exe->path + " is not in a bundle";
    auto code = codesign::StaticCode::createWithPath(*bundle);
    if (!code) return "the server bundle cannot be read";
    const char* setting = std::getenv("COMPANION_TRUST_STORE");
    std::string trustProblem;
    const codesign::TrustStore trust = trustStoreAt(setting ? setting : "", &trustProblem);
    auto validity = codesign::checkValidity(*code, requirement->get(), trust,
                                            codesign::PinnedFile{exe->device, exe->inode});
    if (!validity.ok) {
        std::string why = "the server is not the companion: " +
                          (validity.error.empty() ? std::string("signature not valid") : validity.error);
        if (!trustProblem.empty()) why += " (" + trustProblem + ")";
        return why;
    }
    return {};
}

}  // namespace companion::xpc
