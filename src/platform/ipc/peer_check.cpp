#include "platform/ipc/peer_check.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/codesign/codesign.h"
#include "platform/os/locations.h"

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
constexpr std::size_t kMaxStatus = 16u << 10;
// The file system of pidfds that name one process each by inode.
constexpr long kPidfsMagic = 0x50494446;

// The query of one mapping on a /proc/<pid>/maps descriptor (Linux 6.11),
// as the kernel's uapi declares it.
struct ProcmapQuery {
    std::uint64_t size;
    std::uint64_t queryFlags;
    std::uint64_t queryAddress;
    std::uint64_t start;
    std::uint64_t end;
    std::uint64_t flags;
    std::uint64_t pageSize;
    std::uint64_t offset;
    std::uint64_t inode;
    std::uint32_t major;
    std::uint32_t minor;
    std::uint32_t nameSize;
    std::uint32_t buildIdSize;
    std::uint64_t nameAddress;
    std::uint64_t buildIdAddress;
};
static_assert(sizeof(ProcmapQuery) == 104);
constexpr unsigned long kProcmapQuery = 0xC0686611;  // _IOWR('f', 17, struct procmap_query)
constexpr std::uint64_t kQueryExecutable = 0x04;
constexpr std::uint64_t kQueryCoveringOrNext = 0x10;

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

// The executable of a live process: the path it was started from and
// whether that path still names the running file.
struct RunningExecutable {
    std::string path;
    bool replacedOnDisk = false;
    FileId image;
    // What the running image's stat said, for its signature check.
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;
};

std::optional<RunningExecutable> executableIn(int procDir) {
    char target[4096];
    const ssize_t n = ::readlinkat(procDir, "exe", target, sizeof target - 1);
    if (n <= 0) return std::nullopt;
    target[n] = '\0';
    RunningExecutable result;
    result.path.assign(target, static_cast<std::size_t>(n));
    struct stat running {};
    struct stat onDisk {};
    if (::fstatat(procDir, "exe", &running, 0) != 0) return std::nullopt;
    result.image = FileId{running.st_dev, running.st_ino};
    auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
    result.size = running.st_size;
    result.modifiedNs = ns(running.st_mtim);
    result.changedNs = ns(running.st_ctim);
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

// The executable mappings of the address space `mapsFd` is bound to, as
// lines of /proc/<pid>/maps: asked of the kernel one mapping at a time,
// which skips the text of all the others (a process with threads has a
// hundred lines, most of them stacks); the whole text where the kernel has
// no such query. nullopt when the address space is gone or too large.
std::optional<std::string> executableMaps(int mapsFd) {
    std::string lines;
    std::uint64_t from = 0;
    char name[4096];
    for (std::size_t count = 0;; ++count) {
        ProcmapQuery q{};
        q.size = sizeof q;
        q.queryFlags = kQueryExecutable | kQueryCoveringOrNext;
        q.queryAddress = from;
        q.nameAddress = reinterpret_cast<std::uintptr_t>(name);
        q.nameSize = sizeof name;
        if (::ioctl(mapsFd, kProcmapQuery, &q) != 0) {
            if (errno == ENOENT) return lines;
            if (errno == ENOTTY || errno == EINVAL) return readAll(mapsFd, kMaxMaps);
            return std::nullopt;
        }
        if (count > 65536 || lines.size() > kMaxMaps) return std::nullopt;
        char line[128];
        std::snprintf(line, sizeof line, "%llx-%llx %c%c%c%c %08llx %02x:%02x %llu ",
                      static_cast<unsigned long long>(q.start), static_cast<unsigned long long>(q.end),
                      (q.flags & 0x01) ? 'r' : '-', (q.flags & 0x02) ? 'w' : '-', (q.flags & 0x04) ? 'x' : '-',
                      (q.flags & 0x08) ? 's' : 'p', static_cast<unsigned long long>(q.offset), q.major, q.minor,
                      static_cast<unsigned long long>(q.inode));
        lines += line;
        if (q.nameSize > 0) lines.append(name, q.nameSize - 1);  // the size counts the NUL
        lines += '\n';
        from = q.end;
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

// The fields of a line of /proc/<pid>/maps, "address perms offset
// major:minor inode   path", parsed without the C library's scanf (a
// window of its code resident for this alone). Returns the permissions,
// empty when the line is not of that form; the path is the rest of the line.
std::string_view mapsLineFields(std::string_view line, unsigned& major, unsigned& minor, unsigned long long& inode,
                                std::string_view& path) {
    auto field = [&line]() {
        const std::size_t from = line.find_first_not_of(" \t");
        if (from == std::string_view::npos) {
            line = {};
            return std::string_view();
        }
        line.remove_prefix(from);
        const std::size_t to = std::min(line.find_first_of(" \t"), line.size());
        const std::string_view text = line.substr(0, to);
        line.remove_prefix(to);
        return text;
    };
    auto number = [](std::string_view text, auto& value, int base) {
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
        return error == std::errc() && end == text.data() + text.size() && !text.empty();
    };
    (void)field();  // the address
    const std::string_view perms = field();
    (void)field();  // the offset
    const std::string_view device = field();
    const std::string_view node = field();
    const std::size_t colon = device.find(':');
    if (colon == std::string_view::npos || !number(device.substr(0, colon), major, 16) ||
        !number(device.substr(colon + 1), minor, 16) || !number(node, inode, 10)) {
        return {};
    }
    const std::size_t pathAt = line.find_first_not_of(" \t");
    path = pathAt == std::string_view::npos ? std::string_view() : line.substr(pathAt);
    return perms;
}

bool plainComponents(std::string_view path) {
    return path.find("/../") == std::string_view::npos && path.find("/./") == std::string_view::npos &&
           path.find("//") == std::string_view::npos;
}

// Where the system's shared libraries and the loader live.
bool inSystemLibraryFolder(std::string_view path) {
    static constexpr std::array<std::string_view, 6> kFolders = {"/lib/",       "/lib64/", "/usr/lib/",
                                                                 "/usr/lib64/", "/lib32/", "/usr/lib32/"};
    for (const auto folder : kFolders) {
        if (startsWith(path, folder)) return true;
    }
    return false;
}

std::optional<FileId> fileAt(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

// Our own namespace of `name` ("user", "mnt", "pid"), read once.
std::optional<FileId> ownNamespace(int which) {
    static const std::array<std::optional<FileId>, 3> own = [] {
        std::array<std::optional<FileId>, 3> ids;
        const char* names[] = {"/proc/self/ns/user", "/proc/self/ns/mnt", "/proc/self/ns/pid"};
        for (int i = 0; i < 3; ++i) ids[static_cast<std::size_t>(i)] = fileAt(names[i]);
        return ids;
    }();
    return own[static_cast<std::size_t>(which)];
}

std::string whyStale(const std::vector<MappedFile>& mapped, std::string_view who) {
    for (const MappedFile& file : mapped) {
        if (fileAt(file.path) != file.id) {
            return std::string(who) + "'s file " + file.path + " was replaced during its check";
        }
    }
    return {};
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

// What inspecting a process found: its handles, bound to the image of that
// moment, and what its signature check needs.
struct Inspection {
    AdmittedPeer::Handles handles;
    RunningExecutable exe;
    std::string bundle;
    std::vector<MappedFile> bundleFiles;
};

// Opens the handles on the process `pidfd` names, before anything is
// checked: the environment, the memory map and the pagemap stay bound to the
// address space of that moment, so that what is checked is one image, and an
// exec during the checks (or later, while connected) is seen as an empty
// read. Then checks its executable's path. `who` begins each reason.
std::string openProcess(Fd pidfd, pid_t pid, std::string_view who, Inspection& out, Fd& environ) {
    Fd proc = pidfd.valid() ? procDirectoryOf(pidfd.get(), pid) : Fd();
    if (!proc.valid()) return std::string(who) + " process is gone";
    environ = Fd(::openat(proc.get(), "environ", O_RDONLY | O_CLOEXEC));
    out.handles.maps = Fd(::openat(proc.get(), "maps", O_RDONLY | O_CLOEXEC));
    out.handles.pagemap = Fd(::openat(proc.get(), "pagemap", O_RDONLY | O_CLOEXEC));
    out.handles.status = Fd(::openat(proc.get(), "status", O_RDONLY | O_CLOEXEC));
    out.handles.pidfd = std::move(pidfd);
    out.handles.proc = std::move(proc);
    const int procDir = out.handles.proc.get();
    if (!environ.valid() || !out.handles.maps.valid() || !out.handles.pagemap.valid() || !out.handles.status.valid()) {
        return std::string(who) + "'s /proc entries cannot be read";
    }
    auto exe = executableIn(procDir);
    if (!exe) return std::string(who) + " process is gone";
    if (exe->replacedOnDisk) return std::string(who) + " executable was replaced";
    out.exe = std::move(*exe);
    if (std::string why = foreignNamespace(procDir); !why.empty()) return std::string(who) + " " + why;
    return {};
}

// The checks of a process opened by openProcess, but its signature.
// `bundle`: bundleContainingExecutable of its executable.
std::string inspectCode(std::string_view who, Inspection& in, const Fd& environ, std::optional<std::string> bundle) {
    const auto status = readAll(in.handles.status.get(), kMaxStatus);
    const auto tracer = status ? tracerIn(*status) : std::nullopt;
    if (!tracer) return std::string(who) + "'s status cannot be read";
    if (*tracer != 0) return std::string(who) + " is traced by pid " + std::to_string(*tracer);
    // The hardened runtime's part: nothing loaded that its signature does
    // not cover.
    const auto environment = readAll(environ.get(), kMaxEnvironment);
    if (!environment) return std::string(who) + " environment cannot be read or is too large";
    if (std::string why = loaderVariableIn(*environment); !why.empty()) return std::string(who) + " " + why;
    if (!bundle) return std::string(who) + " executable is not in a bundle: " + in.exe.path;
    in.bundle = std::move(*bundle);
    const auto maps = executableMaps(in.handles.maps.get());
    if (!maps || maps->empty()) return std::string(who) + " memory map cannot be read or is too large";
    if (std::string why = foreignExecutableMapping(*maps, in.bundle, &in.bundleFiles); !why.empty()) {
        return std::string(who) + " " + why;
    }
    return {};
}

// The check of the signature of the bundle at `bundle` (when it is one),
// pinned to the running image of the process opened: begun before the
// process's other checks, so that its files are hashed while they are made.
std::optional<codesign::PendingValidity> beginCodeCheck(const std::optional<std::string>& bundle,
                                                        const Inspection& in, const codesign::Requirement* requirement,
                                                        const codesign::TrustStore& trust) {
    if (!bundle) return std::nullopt;
    auto code = codesign::StaticCode::createWithPath(*bundle);
    if (!code) return std::nullopt;
    // The file verified must be the very image that runs, not whatever lies
    // at its path by the time the bundle is hashed. Its path under the
    // bundle and its stat let its digests start at once.
    codesign::PinnedFile image{in.exe.image.device, in.exe.image.inode};
    const std::string prefix = *bundle + "/";
    if (in.exe.path.compare(0, prefix.size(), prefix) == 0) {
        image.path = in.exe.path.substr(prefix.size());
        image.size = in.exe.size;
        image.modifiedNs = in.exe.modifiedNs;
        image.changedNs = in.exe.changedNs;
    }
    codesign::CheckOptions options;
    options.mustContain = &image;
    return codesign::PendingValidity::begin(*code, requirement, trust, options);
}

// The signature of the inspected process's bundle (the check begun by
// beginCodeCheck); then that nothing it maps moved meanwhile and that it runs
// the image checked. Empty when all hold; *identifier is the signing
// identifier.
std::string verifyCode(std::string_view who, const Inspection& in, std::optional<codesign::PendingValidity>& check,
                       std::string* identifier) {
    if (!check) return std::string(who) + " bundle cannot be read";
    auto validity = check->finish();
    check.reset();
    if (!validity.ok || !validity.facts) {
        return validity.error.empty() ? std::string(who) + " signature is not valid" : validity.error;
    }
    if (std::string why = whyStale(in.bundleFiles, who); !why.empty()) return why;
    std::uint64_t entry;
    if (::pread(in.handles.pagemap.get(), &entry, sizeof entry, 0) != static_cast<ssize_t>(sizeof entry)) {
        return std::string(who) + " executed another program during its check";
    }
    if (identifier) *identifier = validity.facts->identifier;
    return {};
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

AdmittedPeer::AdmittedPeer(pid_t pid, uid_t uid, Handles handles) : pid_(pid), uid_(uid), handles_(std::move(handles)) {
    struct statfs fs {};
    struct stat st {};
    // Before pidfds had a file system of their own, all shared one inode.
    if (::fstatfs(handles_.pidfd.get(), &fs) == 0 && fs.f_type == kPidfsMagic &&
        ::fstat(handles_.pidfd.get(), &st) == 0) {
        pidfdInode_ = st.st_ino;
    }
    struct stat exe {};
    if (::fstatat(handles_.proc.get(), "exe", &exe, 0) == 0) executable_ = std::pair{exe.st_dev, exe.st_ino};
}

bool AdmittedPeer::runsAdmittedExecutable() const {
    // An exec replaces the executable before the new image runs a line,
    // while the old address space (which the pagemap reads) may outlive it
    // for tens of milliseconds after a process of several threads execs.
    struct stat exe {};
    if (::fstatat(handles_.proc.get(), "exe", &exe, 0) != 0) return errno == EACCES || errno == EPERM;
    return !executable_ || (exe.st_dev == executable_->first && exe.st_ino == executable_->second);
}

bool AdmittedPeer::runsAdmittedImage() const {
    std::uint64_t entry;
    for (;;) {
        const ssize_t n = ::pread(handles_.pagemap.get(), &entry, sizeof entry, 0);
        if (n < 0 && errno == EINTR) continue;
        return n == static_cast<ssize_t>(sizeof entry);
    }
}

bool AdmittedPeer::hasExited() const { return exited(handles_.pidfd.get()); }

pid_t AdmittedPeer::tracer() const {
    const auto status = readAll(handles_.status.get(), kMaxStatus);
    const auto tracer = status ? tracerIn(*status) : std::nullopt;
    return tracer ? *tracer : -1;
}

std::optional<std::string> AdmittedPeer::maps() const { return executableMaps(handles_.maps.get()); }

std::optional<uid_t> AdmittedPeer::procOwner() const {
    // Looked up again (not fstat of an open entry): the owner is worked out
    // from the process as it is now only then.
    struct stat st {};
    if (::fstatat(handles_.proc.get(), "status", &st, 0) != 0) return std::nullopt;
    return st.st_uid;
}

std::string loaderVariableIn(std::string_view environment) {
    std::size_t start = 0;
    while (start < environment.size()) {
        std::size_t end = environment.find('\0', start);
        if (end == std::string_view::npos) end = environment.size();
        const std::string_view entry = environment.substr(start, end - start);
        if (startsWith(entry, "LD_")) {
            return "started with the loader variable " + std::string(entry.substr(0, entry.find('=')));
        }
        start = end + 1;
    }
    return {};
}

std::string foreignExecutableMapping(std::string_view maps, const std::string& bundle,
                                     std::vector<MappedFile>* bundleFiles) {
    const std::string bundlePrefix = bundle + "/";
    std::size_t start = 0;
    while (start < maps.size()) {
        std::size_t end = maps.find('\n', start);
        if (end == std::string_view::npos) end = maps.size();
        const std::string_view line = maps.substr(start, end - start);
        start = end + 1;
        // "address perms offset major:minor inode   path"
        unsigned major = 0;
        unsigned minor = 0;
        unsigned long long inode = 0;
        std::string_view path;
        const std::string_view perms = mapsLineFields(line, major, minor, inode, path);
        if (perms.size() < 3 || perms[2] != 'x') continue;
        // Memory of no file: anonymous, [vdso], [vsyscall].
        if (inode == 0) continue;
        constexpr std::string_view kDeleted = " (deleted)";
        if (path.size() > kDeleted.size() && path.substr(path.size() - kDeleted.size()) == kDeleted) {
            // No longer any file we can look at: a memfd, an unlinked copy.
            return "maps executable code from " + std::string(path);
        }
        const bool inBundle = startsWith(path, bundlePrefix);
        if (!startsWith(path, "/") || !plainComponents(path) || (!inBundle && !inSystemLibraryFolder(path))) {
            return "maps executable code from " + std::string(path);
        }
        const std::string file(path);
        const FileId mapped{static_cast<dev_t>(makedev(major, minor)), static_cast<ino_t>(inode)};
        if (fileAt(file) != mapped) {
            // Another file at that path for us: bound over it in another
            // mount namespace, or replaced since.
            char id[64];
            std::snprintf(id, sizeof id, "%x:%x inode %llu", major, minor, inode);
            return "maps executable code from " + file + " (" + id + "), which is not the file at that path";
        }
        if (inBundle && bundleFiles) {
            bool known = false;
            for (const MappedFile& f : *bundleFiles) known = known || f.path == file;
            if (!known) bundleFiles->push_back(MappedFile{file, mapped});
        }
    }
    return {};
}

std::optional<pid_t> tracerIn(std::string_view status) {
    constexpr std::string_view kField = "\nTracerPid:";
    const std::size_t at = status.find(kField);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string rest(status.substr(at + kField.size(), 32));
    char* end = nullptr;
    const long value = std::strtol(rest.c_str(), &end, 10);
    if (end == rest.c_str() || value < 0) return std::nullopt;
    return static_cast<pid_t>(value);
}

std::string foreignNamespace(int procDir) {
    static constexpr std::array<const char*, 3> kEntries = {"ns/user", "ns/mnt", "ns/pid"};
    static constexpr std::array<const char*, 3> kNames = {"user", "mount", "pid"};
    for (std::size_t i = 0; i < kEntries.size(); ++i) {
        struct stat st {};
        const auto own = ownNamespace(static_cast<int>(i));
        if (!own || ::fstatat(procDir, kEntries[i], &st, 0) != 0) {
            return std::string("namespaces cannot be read (") + kNames[i] + ")";
        }
        if (FileId{st.st_dev, st.st_ino} != *own) return std::string("runs in another ") + kNames[i] + " namespace";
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

PeerCheck PeerPolicy::checkAgain(const std::shared_ptr<AdmittedPeer>& known, PeerCheck result) const {
    if (!known->runsAdmittedImage()) {
        result.reason = known->hasExited() ? "peer process is gone" : "peer executed another program";
        return result;
    }
    // Its namespaces, where it lets us read them still (a process that made
    // itself non-dumpable does not; it changes them only by its own code).
    {
        std::string why = foreignNamespace(known->procDir());
        if (!why.empty() && why.rfind("namespaces cannot be read", 0) != 0) {
            result.reason = "peer " + why;
            return result;
        }
    }
    if (const pid_t tracer = known->tracer(); tracer != 0) {
        result.reason = tracer < 0 ? "peer's status cannot be read" : "peer is traced by pid " + std::to_string(tracer);
        return result;
    }
    const auto maps = known->maps();
    if (!maps || maps->empty()) {
        result.reason = "peer memory map cannot be read or is too large";
        return result;
    }
    if (std::string why = foreignExecutableMapping(*maps, known->bundle); !why.empty()) {
        result.reason = "peer " + why;
        return result;
    }
    result.executablePath = known->executablePath;
    result.signingIdentifier = known->signingIdentifier;
    result.admitted = true;
    result.peer = known;
    return result;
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
    struct stat pidfdStat {};
    if (pidfd.valid() && ::fstat(pidfd.get(), &pidfdStat) == 0) {
        std::shared_ptr<AdmittedPeer> known;
        {
            MutexLock lock(admittedMutex_);
            auto it = admitted_.find(pidfdStat.st_ino);
            if (it != admitted_.end()) known = it->second.lock();
        }
        if (known && known->pidfdInode() == pidfdStat.st_ino && known->pid() == cred.pid && !known->hasExited()) {
            return checkAgain(known, std::move(result));
        }
    }
    Inspection in;
    Fd environ;
    if (std::string why = openProcess(std::move(pidfd), cred.pid, "peer", in, environ); !why.empty()) {
        result.reason = std::move(why);
        return result;
    }
    result.executablePath = in.exe.path;
    if (admitOwnProcess_ && cred.pid == ::getpid()) {
        result.admitted = true;
        result.peer = std::make_shared<AdmittedPeer>(cred.pid, cred.uid, std::move(in.handles));
        result.peer->executablePath = result.executablePath;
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
    auto bundle = codesign::bundleContainingExecutable(in.exe.path);
    auto codeCheck = beginCodeCheck(bundle, in, requirement.get(), *trust_);
    if (std::string why = inspectCode("peer", in, environ, std::move(bundle)); !why.empty()) {
        result.reason = std::move(why);
        return result;
    }
    if (std::string why = verifyCode("peer", in, codeCheck, &result.signingIdentifier); !why.empty()) {
        result.reason = std::move(why);
        return result;
    }
    auto peer = std::make_shared<AdmittedPeer>(cred.pid, cred.uid, std::move(in.handles));
    peer->executablePath = result.executablePath;
    peer->signingIdentifier = result.signingIdentifier;
    peer->bundle = in.bundle;
    if (peer->pidfdInode() != 0) {
        MutexLock lock(admittedMutex_);
        // Entries of processes whose connections have all ended go first.
        for (auto it = admitted_.begin(); it != admitted_.end();) {
            it = it->second.expired() ? admitted_.erase(it) : std::next(it);
        }
        admitted_[peer->pidfdInode()] = peer;
    }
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
    auto requirement = codesign::requirementCreateWithString(requirementText);
    if (!requirement) return "the server requirement does not parse";
    Inspection in;
    Fd environ;
    if (std::string why = openProcess(Fd(peerPidfd(fd, cred.pid)), cred.pid, "the server", in, environ); !why.empty()) {
        return why;
    }
    const char* setting = std::getenv("COMPANION_TRUST_STORE");
    std::string trustProblem;
    const codesign::TrustStore trust = trustStoreAt(setting ? setting : "", &trustProblem);
    auto bundle = codesign::bundleContainingExecutable(in.exe.path);
    auto codeCheck = beginCodeCheck(bundle, in, requirement->get(), trust);
    if (std::string why = inspectCode("the server", in, environ, std::move(bundle)); !why.empty()) return why;
    if (std::string why = verifyCode("the server", in, codeCheck, nullptr); !why.empty()) {
        std::string text = "the server is not the companion: " + why;
        if (!trustProblem.empty()) text += " (" + trustProblem + ")";
        return text;
    }
    return {};
}

}  // namespace companion::xpc
