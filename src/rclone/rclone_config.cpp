#include "rclone/rclone_config.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>

#include "platform/os/files.h"
#include "platform/os/text.h"
#include "platform/dispatch/thread_annotations.h"
#include "platform/os/unique_fd.h"
#include "process/runner.h"
#include "rclone/rclone_tool.h"

namespace companion::rclone {
namespace {

using platform::UniqueFd;

std::string_view trimmedSpacesAndTabs(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

using Stamp = std::array<std::int64_t, 4>;

struct CachedNames {
    Stamp stamp{};
    std::set<std::string> names;
};

Mutex gSectionCacheLock;
std::map<std::string, CachedNames>& sectionCache() REQUIRES(gSectionCacheLock) {
    static std::map<std::string, CachedNames> cache;
    return cache;
}

std::set<std::string> namesOf(std::string_view text) {
    std::set<std::string> names;
    for (auto& section : parseConfigSections(text)) names.insert(std::move(section.name));
    return names;
}

// A random (version 4) UUID in its canonical form; any unique name will do.
std::string freshUuid() {
    std::array<unsigned char, 16> bytes{};
    size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        filled += static_cast<size_t>(got);
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
    return out;
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

// Creates `path` 0600 (it must not exist) holding `text`, flushed to disk.
bool writeNewFile(const std::string& path, std::string_view text) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return false;
    return writeAll(fd.get(), text) && ::fsync(fd.get()) == 0;
}

class FileLock {
public:
    explicit FileLock(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (!fd_) return;  // go on without the lock
        while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~FileLock() {
        if (fd_) ::flock(fd_.get(), LOCK_UN);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    UniqueFd fd_;
};

// The file's contents when it can be read and is UTF-8.
std::optional<std::string> utf8TextOf(const std::string& path) {
    auto text = platform::readFile(path);
    if (!text || !platform::isValidUtf8(*text)) return std::nullopt;
    return text;
}

// mkdir -p with mode 0700 for every folder it creates; folders that exist
// keep their mode, and errors are left to the steps that follow.
void makeFolders(const std::string& folder) {
    for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        std::string prefix = folder.substr(0, slash);
        if (!prefix.empty()) ::mkdir(prefix.c_str(), 0700);
        if (slash == std::string::npos) break;
    }
}

}  // namespace

std::vector<ConfigSection> parseConfigSections(std::string_view text) {
    std::vector<ConfigSection> sections;
    size_t start = 0;
    for (;;) {
        size_t end = text.find('\n', start);
        std::string_view line =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        std::string_view trimmed = trimmedSpacesAndTabs(line);
        if (trimmed.size() > 2 && trimmed.front() == '[' && trimmed.back() == ']') {
            std::string sectionText(line);
            sectionText += '\n';
            sections.push_back({std::string(trimmed.substr(1, trimmed.size() - 2)), std::move(sectionText)});
        } else if (!sections.empty()) {
            sections.back().text.append(line);
            sections.back().text += '\n';
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return sections;
}

std::set<std::string> configSectionNames(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return {};
    const Stamp stamp = {static_cast<std::int64_t>(info.st_ino), static_cast<std::int64_t>(info.st_size),
                         static_cast<std::int64_t>(info.st_mtim.tv_sec),
                         static_cast<std::int64_t>(info.st_mtim.tv_nsec)};
    {
        MutexLock lock(gSectionCacheLock);
        auto& cache = sectionCache();
        auto found = cache.find(path);
        if (found != cache.end() && found->second.stamp == stamp) return found->second.names;
    }
    // Read and parse outside the lock; an equal file gives equal names, so a
    // concurrent store of the same path does no harm.
    std::set<std::string> names = namesOf(utf8TextOf(path).value_or(std::string()));
    MutexLock lock(gSectionCacheLock);
    sectionCache()[path] = CachedNames{stamp, names};
    return names;
}

bool isClientCloudRemoteName(std::string_view name) {
    constexpr std::string_view kPrefix = "velk-";
    if (name.substr(0, kPrefix.size()) != kPrefix) return false;
    name.remove_prefix(kPrefix.size());
    for (std::string_view service : {"dropbox", "pcloud", "drive", "onedrive", "box"}) {
        if (name.substr(0, service.size()) != service) continue;
        std::string_view rest = name.substr(service.size());
        if (rest.empty()) return true;
        if (rest.front() != '-' || rest.size() < 2) continue;
        rest.remove_prefix(1);
        bool digits = true;
        for (char c : rest) digits = digits && c >= '0' && c <= '9';
        if (digits) return true;
    }
    return false;
}

std::vector<std::string> importUserRemotes(const std::string& source, const std::string& destination) {
    const std::string folder = platform::deletingLastPathComponent(destination);
    makeFolders(folder);
    if (source == destination) return {};
    auto sourceText = utf8TextOf(source);
    if (!sourceText || sourceText->find("[velk-") == std::string::npos) return {};

    FileLock lock(platform::appendingPathComponent(folder, ".copy.lock"));
    // A destination that exists but cannot be read as text is left alone:
    // taking it as empty would replace the companion's remotes.
    auto destinationText = utf8TextOf(destination);
    struct stat info {};
    if (!destinationText && ::stat(destination.c_str(), &info) == 0) return {};
    std::string text = destinationText.value_or(std::string());
    const std::set<std::string> existing = namesOf(text);
    std::vector<ConfigSection> selected;
    for (auto& section : parseConfigSections(*sourceText)) {
        if (isClientCloudRemoteName(section.name) && existing.count(section.name) == 0) {
            selected.push_back(std::move(section));
        }
    }
    if (selected.empty()) return {};

    auto endsWith = [](const std::string& s, std::string_view tail) {
        return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
    };
    if (!text.empty() && !endsWith(text, "\n\n")) text += endsWith(text, "\n") ? "\n" : "\n\n";
    std::vector<std::string> names;
    for (auto& section : selected) {
        text += section.text;
        if (!endsWith(section.text, "\n\n")) text += '\n';
        names.push_back(std::move(section.name));
    }

    const std::string temporary = platform::appendingPathComponent(folder, ".rclone.conf." + freshUuid());
    if (writeNewFile(temporary, text) && ::rename(temporary.c_str(), destination.c_str()) == 0) return names;
    ::unlink(temporary.c_str());
    return {};
}

std::vector<RemoteEntry> parseRemoteListing(std::string_view output) {
    std::vector<RemoteEntry> entries;
    size_t start = 0;
    while (start <= output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string_view::npos) end = output.size();
        std::string_view line = output.substr(start, end - start);
        start = end + 1;
        size_t first = line.find_first_not_of(':');
        if (first == std::string_view::npos) continue;
        size_t colon = line.find(':', first);
        if (colon == std::string_view::npos || colon + 1 >= line.size()) continue;
        entries.push_back({std::string(trimmedSpacesAndTabs(line.substr(first, colon - first))),
                           std::string(trimmedSpacesAndTabs(line.substr(colon + 1)))});
    }
    return entries;
}

std::vector<RemoteEntry> listRemotes(const platform::Environment& extra) {
    const auto& rclone = rclonePath();
    if (!rclone) return {};
    CommandResult result =
        runCommand(*rclone, {"listremotes", "--long"}, std::nullopt, rcloneEnvironment(extra), kListRemotesTimeLimit);
    if (result.status != 0) return {};
    return parseRemoteListing(result.output);
}

std::vector<RemoteEntry> allRemotes() {
    std::vector<RemoteEntry> own = listRemotes({});
    std::set<std::string> known = configSectionNames(companionConfigPath());
    for (const auto& entry : own) known.insert(entry.name);
    const std::string user = userConfigPath();
    if (user == companionConfigPath()) return own;
    for (auto& entry : listRemotes({{"RCLONE_CONFIG", user}})) {
        if (known.count(entry.name) == 0) own.push_back(std::move(entry));
    }
    return own;
}

platform::Environment remoteEnvironment(std::string_view name) {
    if (name.empty() || name.front() == ':') return {};
    if (configSectionNames(companionConfigPath()).count(std::string(name)) != 0) return {};
    return {{"RCLONE_CONFIG", userConfigPath()}};
}

std::string remoteListText(const std::vector<RemoteEntry>& entries) {
    std::string text;
    for (const auto& entry : entries) {
        if (!text.empty()) text += '\n';
        text += entry.name;
        text += '\t';
        text += entry.type;
    }
    return text;
}

}  // namespace companion::rclone
