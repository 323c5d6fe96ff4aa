// The bundle as the file system holds it: bounded reads of small files, the
// lstat walk compared with the signed list, and opening a walked file again
// without following links.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "platform/codesign/internal.h"
#include "platform/os/text.h"

namespace companion::codesign::detail {

using platform::errnoText;

std::optional<std::string> readRegularFile(int dirfd, const char* name, int extraFlags, std::size_t limit,
                                           std::string* error) {
    Fd fd(::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | extraFlags));
    if (!fd.valid()) return fail(error, errnoText(name));
    return readOpenFile(fd.get(), name, limit, error);
}

std::optional<std::string> readOpenFile(int fd, const char* name, std::size_t limit, std::string* error) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(error, errnoText(name));
    if (!S_ISREG(st.st_mode)) return fail(error, std::string(name) + ": not a regular file");
    if (static_cast<std::uint64_t>(st.st_size) > limit) return fail(error, std::string(name) + ": too large");
    // One read more than the size: a file that grows past the limit while
    // being read is refused, not truncated.
    std::string data(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t used = 0;
    for (;;) {
        if (used == data.size()) {
            if (data.size() > limit) return fail(error, std::string(name) + ": too large");
            data.resize(std::min(limit + 1, data.size() * 2));
        }
        const ssize_t n = ::read(fd, data.data() + used, data.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(error, errnoText(name));
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    if (used > limit) return fail(error, std::string(name) + ": too large");
    data.resize(used);
    return data;
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool writeFileAtomically(const std::string& path, std::string_view data, mode_t mode, std::string* error) {
    std::string temp = path + ".XXXXXX";
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd.valid()) return failed(error, errnoText(path));
    const bool ok = writeAll(fd.get(), data) && ::fchmod(fd.get(), mode) == 0 && ::fsync(fd.get()) == 0;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        const std::string message = errnoText(path);
        ::unlink(temp.c_str());
        return failed(error, message);
    }
    return true;
}

Fd openDirectory(int dirfd, const char* name, bool noFollow) {
    return Fd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0)));
}

FileIdentity FileIdentity::of(const struct stat& st) {
    auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
    return {st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

namespace {

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
};

struct Walker {
    const WalkLimits& limits;
    const FileMap* expected;
    WalkMap found;
    std::size_t entries = 0;
    std::string error;

    bool refuse(std::string message) {
        error = std::move(message);
        return false;
    }

    // What `expected` says of `path`, or a refusal when it lists nothing there.
    const FileEntry* signedEntry(const std::string& path) {
        if (expected == nullptr) return nullptr;
        auto it = expected->find(path);
        return it == expected->end() ? nullptr : &it->second;
    }

    bool walk(int dirfd, const std::string& relative, int depth) {
        if (depth > limits.maxDepth) return refuse("bundle nested too deeply: " + relative);
        const int listing = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
        if (listing < 0) return refuse(errnoText(relative.empty() ? "bundle" : relative));
        std::unique_ptr<DIR, CloseDir> dir(::fdopendir(listing));
        if (!dir) {
            ::close(listing);
            return refuse(errnoText(relative.empty() ? "bundle" : relative));
        }
        for (;;) {
            errno = 0;
            const dirent* e = ::readdir(dir.get());
            if (e == nullptr) {
                if (errno != 0) return refuse(errnoText(relative.empty() ? "bundle" : relative));
                return true;
            }
            const char* name = e->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            const std::string path = relative.empty() ? std::string(name) : relative + "/" + name;
            if (path == kSignatureFile) continue;
            if (++entries > limits.maxEntries) return refuse("too many files in bundle");
            if (entries % 1024 == 0 && std::chrono::steady_clock::now() > limits.deadline) {
                return refuse("verification took too long");
            }
            if (!platform::isValidUtf8(path)) return refuse("file name is not UTF-8: " + path);
            struct stat st {};
            if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return refuse(errnoText(path));
            const FileEntry* want = signedEntry(path);
            if (S_ISDIR(st.st_mode)) {
                if (want != nullptr) return refuse("file modified: " + path);
                Fd sub(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!sub.valid()) return refuse(errnoText(path));
                if (!walk(sub.get(), path, depth + 1)) return false;
                continue;
            }
            if (!S_ISLNK(st.st_mode) && !S_ISREG(st.st_mode)) return refuse("special file: " + path);
            if (expected != nullptr && want == nullptr) return refuse("file added: " + path);
            WalkedFile file;
            if (S_ISLNK(st.st_mode)) {
                if (want != nullptr && !want->symlink) return refuse("file modified: " + path);
                if (st.st_size > 4096) return refuse("symbolic link target too long: " + path);
                std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
                const ssize_t n = ::readlinkat(dirfd, name, target.data(), target.size());
                if (n < 0) return refuse(errnoText(path));
                if (static_cast<std::size_t>(n) >= target.size()) {
                    return refuse("symbolic link changed while being read: " + path);
                }
                target.resize(static_cast<std::size_t>(n));
                if (!platform::isValidUtf8(target)) return refuse("symbolic link target is not UTF-8: " + path);
                if (want != nullptr && want->value != target) return refuse("file modified: " + path);
                file.symlink = true;
                file.target = std::move(target);
            } else {
                // A size that differs from the signed one costs no reading.
                if (want != nullptr && (want->symlink || want->size != static_cast<std::uint64_t>(st.st_size))) {
                    return refuse("file modified: " + path);
                }
                if ((st.st_mode & kUnsafeModeBits) != 0)
                    return refuse("unsafe mode " + octal(st.st_mode) + ": " + path);
                file.executable = (st.st_mode & S_IXUSR) != 0;
                if (want != nullptr && want->executable != file.executable) return refuse("mode changed: " + path);
                file.id = FileIdentity::of(st);
            }
            found.emplace(path, std::move(file));
        }
    }
};

}  // namespace

std::optional<WalkMap> walkBundle(int bundleFd, const WalkLimits& limits, const FileMap* expected, std::string* error) {
    Walker walker{limits, expected, {}, 0, {}};
    if (!walker.walk(bundleFd, "", 0)) return fail(error, walker.error);
    if (expected != nullptr && walker.found.size() != expected->size()) {
        for (const auto& [path, entry] : *expected) {
            if (walker.found.count(path) == 0) return fail(error, "file missing: " + path);
        }
    }
    return std::move(walker.found);
}

namespace {

// The kernel's bound on links followed in one lookup.
constexpr int kMaxLinkHops = 40;

// Resolves the links of a signed file list as the kernel would, over the
// list alone: folders are implied by the paths and can only be plain
// folders (a link in a folder's place would be a listed link), so a name
// that is not a listed link is taken as it stands. Each link is resolved
// once and remembered.
class LinkResolver {
public:
    explicit LinkResolver(const FileMap& files) : files_(files) {}

    // Where the link at `path` leads, as "/"-joined components from the
    // bundle's top (empty: the top itself); nullopt with error_ set when it
    // leaves the bundle, is absolute, loops or goes too deep.
    std::optional<std::string> resolve(const std::string& path, const std::string& target, int hops) {
        if (auto known = resolved_.find(path); known != resolved_.end()) return known->second;
        if (hops > kMaxLinkHops || !resolving_.insert(path).second) {
            error_ = "symbolic links in a loop or too many levels of them: " + path;
            return std::nullopt;
        }
        if (target.empty() || target.front() == '/') {
            error_ = (target.empty() ? "symbolic link with no target: " : "symbolic link to an absolute path: ") + path;
            return std::nullopt;
        }
        // The folder holding the link, then the target's components.
        std::string at = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
        std::size_t depth = at.empty() ? 0 : static_cast<std::size_t>(std::count(at.begin(), at.end(), '/')) + 1;
        std::size_t start = 0;
        while (start <= target.size()) {
            std::size_t slash = target.find('/', start);
            if (slash == std::string::npos) slash = target.size();
            const std::string_view part(target.data() + start, slash - start);
            start = slash + 1;
            if (part.empty() || part == ".") continue;
            if (part == "..") {
                if (depth == 0) {
                    error_ = "symbolic link leaves the bundle: " + path;
                    return std::nullopt;
                }
                const std::size_t cut = at.rfind('/');
                at.resize(cut == std::string::npos ? 0 : cut);
                --depth;
                continue;
            }
            if (depth >= static_cast<std::size_t>(kMaxBundleDepth)) {
                error_ = "symbolic link target nested too deeply: " + path;
                return std::nullopt;
            }
            if (!at.empty()) at += '/';
            at.append(part);
            ++depth;
            if (auto listed = files_.find(at); listed != files_.end() && listed->second.symlink) {
                auto next = resolve(at, listed->second.value, hops + 1);
                if (!next) return std::nullopt;
                at = std::move(*next);
                depth = at.empty() ? 0 : static_cast<std::size_t>(std::count(at.begin(), at.end(), '/')) + 1;
            }
        }
        resolving_.erase(path);
        resolved_.emplace(path, at);
        return at;
    }

    const std::string& error() const { return error_; }

private:
    const FileMap& files_;
    std::map<std::string, std::string> resolved_;
    std::set<std::string> resolving_;
    std::string error_;
};

}  // namespace

bool linksStayInside(const FileMap& files, std::string* error) {
    LinkResolver resolver(files);
    for (const auto& [path, entry] : files) {
        if (entry.symlink && !resolver.resolve(path, entry.value, 0)) return failed(error, resolver.error());
    }
    return true;
}

Fd openBeneath(int bundleFd, const std::string& relative, const FileIdentity& id, std::string* error) {
    // Component by component, each without following a link; the names are
    // copied to the stack, since the hashing threads must not allocate.
    Fd dir;
    int at = bundleFd;
    std::size_t start = 0;
    char name[NAME_MAX + 1];
    for (;;) {
        const std::size_t slash = relative.find('/', start);
        const std::size_t length = (slash == std::string::npos ? relative.size() : slash) - start;
        if (length == 0 || length > NAME_MAX) {
            fail(error, "file changed while being read: " + relative);
            return Fd();
        }
        relative.copy(name, length, start);
        name[length] = '\0';
        if (slash == std::string::npos) {
            Fd file(::openat(at, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
            if (!file.valid()) {
                fail(error, errnoText(relative));
                return Fd();
            }
            struct stat st {};
            if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || !(FileIdentity::of(st) == id)) {
                fail(error, "file changed while being read: " + relative);
                return Fd();
            }
            return file;
        }
        Fd next = openDirectory(at, name, true);
        if (!next.valid()) {
            fail(error, "file changed while being read: " + relative);
            return Fd();
        }
        dir = std::move(next);
        at = dir.get();
        start = slash + 1;
    }
}

}  // namespace companion::codesign::detail
