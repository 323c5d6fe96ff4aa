#include "platform/os/locations.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace companion::platform {
namespace {

std::string_view environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string_view() : std::string_view(value);
}

void setError(std::string* error, std::string message) {
    if (error != nullptr) *error = std::move(message);
}

// Looks up a password entry with the reentrant calls, growing the buffer on
// ERANGE. `lookup` is getpwuid_r or getpwnam_r bound to its key.
template <typename Lookup>
std::optional<std::string> passwdHome(Lookup lookup) {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 1024);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        int rc = lookup(&entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
        return std::string(found->pw_dir);
    }
}

bool isSinglePathComponent(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '/' || byte < 0x20 || byte == 0x7f) return false;
    }
    return true;
}

}  // namespace

std::string systemRoot() {
    std::string root(environmentValue("COMPANION_SYSTEM_ROOT"));
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root.empty() ? std::string("/") : root;
}

std::string resolveSystemPath(std::string_view absolutePath) {
    std::string root = systemRoot();
    if (root == "/") return std::string(absolutePath);
    std::string_view rest = absolutePath;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    root += '/';
    root += rest;
    return root;
}

std::string homeDirectoryForCurrentUser() {
    std::string_view configured = environmentValue("COMPANION_HOME");
    if (!configured.empty()) return std::string(configured);
    uid_t uid = getuid();
    auto home = passwdHome([uid](passwd* entry, char* buffer, size_t size, passwd** found) {
        return getpwuid_r(uid, entry, buffer, size, found);
    });
    return home && !home->empty() ? *home : std::string("/");
}

std::optional<std::string> homeDirectoryForUser(std::string_view userName) {
    std::string name(userName);
    if (name.empty()) return std::nullopt;
    return passwdHome([&name](passwd* entry, char* buffer, size_t size, passwd** found) {
        return getpwnam_r(name.c_str(), entry, buffer, size, found);
    });
}

std::optional<std::string> currentExecutablePath() {
    std::vector<char> buffer(4096);
    for (;;) {
        ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return std::nullopt;
        if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
        if (buffer.size() >= (1u << 16)) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

std::string checkPrivateToUs(const std::string& path, const PrivacyRule& rule) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) return "cannot inspect " + path + ": " + std::strerror(errno);
    if (S_ISLNK(info.st_mode)) return path + " is a symbolic link";
    if (rule.directory && !S_ISDIR(info.st_mode)) return path + " is not a directory";
    if (!rule.directory && !S_ISREG(info.st_mode)) return path + " is not a regular file";
    if (info.st_uid != getuid()) return path + " is not owned by the current user";
    if ((info.st_mode & rule.forbiddenModeBits & 07777) != 0) {
        return path + ((rule.forbiddenModeBits & 044) != 0 ? " is accessible to group or others"
                                                           : " is writable by group or others");
    }
    return {};
}

std::optional<std::string> privateRuntimeDirectory(std::string_view path, std::string* error) {
    std::string folder(path);
    // mkdir then lstat: whatever is there after mkdir is what gets checked, so
    // a folder swapped in between cannot slip past the checks.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        setError(error, "cannot create " + folder + ": " + std::strerror(errno));
        return std::nullopt;
    }
    if (std::string why = checkPrivateToUs(folder, PrivacyRule{true, 077}); !why.empty()) {
        setError(error, std::move(why));
        return std::nullopt;
    }
    return folder;
}

std::optional<std::string> serviceSocketPath(std::string_view serviceName, std::string* error) {
    if (!isSinglePathComponent(serviceName)) {
        setError(error, "service name is not a single path component");
        return std::nullopt;
    }
    std::string folder(environmentValue("XDG_RUNTIME_DIR"));
    if (!folder.empty() && folder.front() == '/') {
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        if (std::string why = checkPrivateToUs(folder, PrivacyRule{true, 022}); !why.empty()) {
            setError(error, "XDG_RUNTIME_DIR: " + why);
            return std::nullopt;
        }
    } else {
        auto made = privateRuntimeDirectory("/tmp/companion-" + std::to_string(getuid()), error);
        if (!made) return std::nullopt;
        folder = std::move(*made);
    }
    std::string socketPath = folder == "/" ? folder : folder + "/";
    socketPath += serviceName;
    if (socketPath.size() >= sizeof(sockaddr_un::sun_path)) {
        setError(error, "socket path too long: " + socketPath);
        return std::nullopt;
    }
    return socketPath;
}

}  // namespace companion::platform
