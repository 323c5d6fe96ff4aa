#include "platform/os/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <vector>

#include "platform/os/locations.h"

namespace companion::platform {
namespace {

constexpr int kMaxSymlinkHops = 40;

std::vector<std::string> splitComponents(std::string_view path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string joinAbsolute(const std::vector<std::string>& parts) {
    if (parts.empty()) return "/";
    std::string out;
    for (const auto& part : parts) {
        out += '/';
        out += part;
    }
    return out;
}

bool isSymbolicLink(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

std::optional<std::string> readLink(const std::string& path) {
    std::vector<char> buffer(256);
    for (;;) {
        ssize_t n = readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0) return std::nullopt;
        if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
        if (buffer.size() >= (1u << 16)) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

// "/private/x" -> "/x" when "/x" exists.
std::string removingPrivatePrefix(std::string path) {
    constexpr std::string_view kPrivate = "/private/";
    if (path.size() > kPrivate.size() && path.compare(0, kPrivate.size(), kPrivate) == 0) {
        std::string shorter = path.substr(kPrivate.size() - 1);
        if (fileExists(shorter)) return shorter;
    }
    return path;
}

// Resolves every link of an absolute path. nullopt on a link loop.
std::optional<std::string> resolveAbsolute(std::string_view path) {
    std::vector<std::string> resolved;
    auto split = splitComponents(path);
    std::deque<std::string> pending(split.begin(), split.end());
    int hops = 0;
    while (!pending.empty()) {
        std::string component = std::move(pending.front());
        pending.pop_front();
        if (component == ".") continue;
        if (component == "..") {
            // `resolved` holds no links, so its parent by name is the real one.
            if (!resolved.empty()) resolved.pop_back();
            continue;
        }
        resolved.push_back(std::move(component));
        std::string candidate = joinAbsolute(resolved);
        if (!isSymbolicLink(candidate)) continue;  // a folder, a file or nothing: keep the name
        auto target = readLink(candidate);
        if (!target || target->empty()) continue;
        if (++hops > kMaxSymlinkHops) return std::nullopt;
        resolved.pop_back();
        if (target->front() == '/') resolved.clear();
        auto targetParts = splitComponents(*target);
        pending.insert(pending.begin(), targetParts.begin(), targetParts.end());
    }
    return joinAbsolute(resolved);
}

}  // namespace

std::string expandingTildeInPath(std::string_view path) {
    if (path.empty() || path.front() != '~') return std::string(path);
    size_t slash = path.find('/');
    std::string_view user = path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
    std::string_view rest = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    std::string home;
    if (user.empty()) {
        home = homeDirectoryForCurrentUser();
    } else {
        auto found = homeDirectoryForUser(user);
        if (!found) return std::string(path);
        home = std::move(*found);
    }
    return home + std::string(rest);
}

std::string standardizingPath(std::string_view input) {
    std::string path = expandingTildeInPath(input);
    if (path.empty()) return path;
    auto parts = splitComponents(path);

    if (path.front() != '/') {
        std::string out;
        for (size_t i = 0; i < parts.size(); ++i) {
            if (parts[i] == "." && i != 0) continue;
            if (!out.empty()) out += '/';
            out += parts[i];
        }
        return out;
    }

    std::vector<std::string> stack;
    for (auto& component : parts) {
        if (component == ".") continue;
        if (component != "..") {
            stack.push_back(std::move(component));
            continue;
        }
        if (stack.empty()) continue;
        std::string current = joinAbsolute(stack);
        if (isSymbolicLink(current)) {
            // The parent of a link is the parent of what it points to.
            stack = splitComponents(resolvingSymlinksInPath(current));
        }
        if (!stack.empty()) stack.pop_back();
    }
    return removingPrivatePrefix(joinAbsolute(stack));
}

std::string resolvingSymlinksInPath(std::string_view input) {
    std::string path = expandingTildeInPath(input);
    if (path.empty() || path.front() != '/') return standardizingPath(path);
    auto resolved = resolveAbsolute(path);
    if (!resolved) return standardizingPath(path);
    return removingPrivatePrefix(std::move(*resolved));
}

bool fileExists(std::string_view path) { return fileExists(path, nullptr); }

bool fileExists(std::string_view path, bool* isDirectory) {
    if (path.empty()) return false;
    struct stat info {};
    if (stat(std::string(path).c_str(), &info) != 0) return false;
    if (isDirectory != nullptr) *isDirectory = S_ISDIR(info.st_mode);
    return true;
}

std::string lastPathComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return "/";
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string deletingLastPathComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return "/";
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return "";
    path = path.substr(0, slash);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return path.empty() ? std::string("/") : std::string(path);
}

std::string appendingPathComponent(std::string_view path, std::string_view component) {
    while (!component.empty() && component.front() == '/') component.remove_prefix(1);
    if (path.empty()) return std::string(component);
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    std::string out(path);
    if (out.back() != '/') out += '/';
    out += component;
    return out;
}

std::optional<std::string> readFile(std::string_view path, size_t maxBytes) {
    int fd = open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return std::nullopt;
    }
    // st_size is 0 for kernel files such as /proc/self/mountinfo: read to EOF.
    std::string contents;
    char buffer[8192];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || contents.size() + static_cast<size_t>(n) > maxBytes) {
            close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        contents.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return contents;
}

}  // namespace companion::platform
