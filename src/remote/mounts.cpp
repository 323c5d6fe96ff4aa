#include "remote/mounts.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/os/bundle.h"
#include "platform/os/files.h"
#include "platform/os/library_folders.h"
#include "platform/os/locations.h"
#include "policy/path_policy.h"
#include "rclone/rclone_tool.h"

namespace companion::remote {
namespace {

constexpr double kPsTimeLimit = 5;

struct PendingSet {
    Mutex mutex;
    std::set<std::string> points GUARDED_BY(mutex);
};
PendingSet& pending() {
    // Never freed, so that a termination handler running while the process exits still finds a
    // live mutex and set.
    static PendingSet* set = new PendingSet;  // process-wide, never destroyed
    return *set;
}
void addPending(const std::string& point) {
    MutexLock lock(pending().mutex);
    pending().points.insert(point);
}
void removePending(const std::string& point) {
    MutexLock lock(pending().mutex);
    pending().points.erase(point);
}

bool isIdCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// The result holds views into `text`, which has to outlive them. "a\n\nb" gives "a" and "b"; a
// last line without a newline counts too.
std::vector<std::string_view> nonEmptyLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty()) lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// What a mount shows of the remote: an SFTP server's root, else the
// description's own path (the remote's root without one).
std::string mountedPath(const ConnectionDescription& connection) {
    auto kind = connection.find("kind");
    if (kind != connection.end() && kind->second == "sftp") return "/";
    auto given = connection.find("path");
    return given == connection.end() ? std::string() : given->second;
}

}  // namespace

std::set<std::string> pendingUnmounts() {
    MutexLock lock(pending().mutex);
    return pending().points;
}

bool isUnmountPending(const std::string& point) {
    MutexLock lock(pending().mutex);
    return pending().points.count(point) != 0;
}

bool isValidMountId(std::string_view id) {
    return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), isIdCharacter);
}

// substr clamps, so an id shorter than eight characters is used whole: "ab" gives rclone-ab.log.
std::string mountLogFile(const std::string& logsFolder, std::string_view id) {
    return logsFolder + "/rclone-" + std::string(id.substr(0, 8)) + ".log";
}

// parseStaleMounts reads this order back from the process list: the address must directly follow
// "nfsmount", and the point must be followed by a flag that starts with "--". A new flag that
// takes a value also belongs in the launcher's kFlagsWithValue, or a value reading "--inplace"
// would be dropped there.
std::vector<std::string> mountArguments(const std::string& address, const std::string& point,
                                        const std::string& volumeName, const std::string& logFile,
                                        const std::string& cacheFolder, bool readOnly) {
    std::vector<std::string> arguments = {"nfsmount",
                                          address,
                                          point,
                                          "--volname",
                                          volumeName,
                                          "--dir-cache-time",
                                          "5m",
                                          "--poll-interval",
                                          "1m",
                                          "--log-file",
                                          logFile,
                                          "--log-level",
                                          "NOTICE",
                                          "-o",
                                          "soft",
                                          "-o",
                                          "intr",
                                          "-o",
                                          "deadtimeout=30",
                                          "-o",
                                          "actimeo=1",
                                          "--cache-dir",
                                          cacheFolder,
                                          "--vfs-cache-mode",
                                          "full",
                                          "--vfs-cache-max-size",
                                          "1G"};
    if (readOnly) {
        arguments.emplace_back("--read-only");
    } else {
        // Only a writable mount uploads: a changed file goes out about two seconds after its last
        // use, and --inplace makes rclone write to the final name instead of a partial one renamed
        // later. The Linux launcher takes --inplace out again.
        arguments.insert(arguments.end(), {"--vfs-write-back", "2s", "--inplace"});
    }
    return arguments;
}

// Searches from the end, so the latest error wins over later notices: "ERROR : a\nNOTICE : b"
// gives the first line. The words match anywhere in a line and in this case only.
std::string mountFailureLine(std::string_view log) {
    auto lines = nonEmptyLines(log);
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        if (line->find("ERROR") != std::string_view::npos || line->find("Fatal") != std::string_view::npos ||
            line->find("CRITICAL") != std::string_view::npos) {
            return std::string(*line);
        }
    }
    return lines.empty() ? std::string() : std::string(lines.back());
}

// With the root "/m", the line " 42 rclone nfsmount r: /m/My Disk --volname D" gives pid 42,
// address "r:" and point "/m/My Disk". A line that does not parse is skipped and the others still
// count.
std::vector<StaleMount> parseStaleMounts(std::string_view psOutput, const std::vector<std::string>& roots) {
    std::vector<StaleMount> found;
    for (std::string_view line : nonEmptyLines(psOutput)) {
        if (line.find(" nfsmount ") == std::string_view::npos) continue;
        std::vector<std::string_view> words;
        for (std::string_view rest = line; !rest.empty();) {
            const size_t space = rest.find(' ');
            // A space at position 0 is padding, as ps puts before short pids, or part of a run of
            // spaces; it adds no empty word.
            if (space != 0) words.push_back(rest.substr(0, space));
            if (space == std::string_view::npos) break;
            rest.remove_prefix(space + 1);
        }
        if (words.empty()) continue;
        std::string_view pidText = words[0];
        // from_chars takes no leading plus sign, so it is removed first.
        if (!pidText.empty() && pidText.front() == '+') pidText.remove_prefix(1);
        std::int32_t pid = 0;
        auto [end, error] = std::from_chars(pidText.data(), pidText.data() + pidText.size(), pid);
        // The whole word has to be a number that fits: "12x" stops before its end, and an
        // overflowing pid sets the error.
        if (error != std::errc() || end != pidText.data() + pidText.size() || pidText.empty()) continue;
        auto command = std::find(words.begin(), words.end(), "nfsmount");
        if (command == words.end() || command + 1 == words.end()) continue;
        for (const auto& root : roots) {
            // The point is cut from the line and not from the words, so that spaces in a volume's
            // name survive. The added slash keeps the root "/m" from matching "/m2/x".
            const size_t at = line.find(root + "/");
            if (at == std::string_view::npos) continue;
            std::string_view point = line.substr(at);
            point = point.substr(0, point.find(" --"));
            found.push_back({pid, std::string(command[1]), std::string(point)});
            // One record for each process: the first root that matches wins.
            break;
        }
    }
    return found;
}

// One mount a line, its fields parted by tabs and no newline at the end: "42\tr:\t/m/a". No mounts
// give an empty string.
std::string staleMountText(const std::vector<StaleMount>& mounts) {
    std::string text;
    for (const auto& mount : mounts) {
        if (!text.empty()) text += '\n';
        text += std::to_string(mount.pid) + "\t" + mount.address + "\t" + mount.point;
    }
    return text;
}

MountSettings MountSettings::system() {
    MountSettings settings;
    settings.logsFolder = platform::logsDirectory() + "/Tavio";
    const auto& bundle = platform::Bundle::mainBundle();
    std::optional<std::string> identifier = bundle ? bundle->bundleIdentifier() : std::nullopt;
    // Without a bundle, or with an empty identifier, a fixed name stands in, which keeps an empty
    // component out of the path.
    settings.cacheFolder = platform::cachesDirectory() + "/" +
                           (identifier && !identifier->empty() ? *identifier : std::string("Tavio Files Companion")) +
                           "/rclone";
    return settings;
}

RemoteMounts::RemoteMounts(std::shared_ptr<dispatch::Queue> work, RemoteServices services, MountSettings settings,
                           std::weak_ptr<SessionRegistry> registry, std::weak_ptr<ClientNotifications> client)
    : work_(std::move(work)),
      services_(std::move(services)),
      settings_(std::move(settings)),
      registry_(std::move(registry)),
      client_(std::move(client)) {}

bool RemoteMounts::isMounted(const std::string& point) const { return services_.mountTable().count(point) != 0; }

Refusal<bool, std::string> RemoteMounts::rcloneMountWithIdCheck(const std::string& id,
                                                                const ConnectionDescription& connection,
                                                                const std::string& mountPoint,
                                                                const std::string& volumeName, bool /*readOnly*/) {
    if (!isValidMountId(id)) return feature::refuse({"id", "1 to 64 letters, digits or \"-\""}, false, "invalid");
    if (mountPoint.empty() || mountPoint.front() != '/' || containsControlCharacter(mountPoint) ||
        !isMontagePoint(mountPoint)) {
        return feature::refuse(
            {"mountPoint", "a folder directly in ~/Library/Application Support/Tavio/Montages (or a container's)"},
            false, "invalid");
    }
    if (containsControlCharacter(volumeName)) {
        return feature::refuse({"volumeName", "a name without control characters"}, false, "invalid");
    }
    if (auto broken = connectionBrokenRule(connection, mountedPath(connection))) {
        return feature::refuse(*broken, false, "invalid");
    }
    return std::nullopt;
}

void RemoteMounts::mount(std::string id, ConnectionDescription connection, std::string mountPoint,
                         std::string volumeName, bool readOnly, Reply<bool, std::string> reply) {
    if (feature::answerRefusal(rcloneMountWithIdCheck(id, connection, mountPoint, volumeName, readOnly), reply)) {
        return;
    }
    work_->async([self = shared_from_this(), id = std::move(id), connection = std::move(connection),
                  mountPoint = std::move(mountPoint), volumeName = std::move(volumeName), readOnly,
                  reply = std::move(reply)]() mutable {
        self->rcloneMountWithId(std::move(id), std::move(connection), std::move(mountPoint), std::move(volumeName),
                                readOnly, std::move(reply));
    });
}

void RemoteMounts::rcloneMountWithId(std::string id, ConnectionDescription connection, std::string mountPoint,
                                     std::string volumeName, bool readOnly, Reply<bool, std::string> reply) {
    // Resolution may run rclone and read the configuration files: here, not
    // in the check.
    auto target = services_.resolve(connection, mountedPath(connection));
    if (!target || !services_.rclone.path()) return reply(false, "invalid");
    std::string point = platform::standardizingPath(mountPoint);
    std::string logFile = mountLogFile(settings_.logsFolder, id);
    auto arguments = mountArguments(target->address, point, volumeName, logFile, settings_.cacheFolder, readOnly);
    run(id, std::move(*target), std::move(point), std::move(arguments), std::move(logFile), std::move(reply));
}

void RemoteMounts::run(std::string id, RemoteTarget target, std::string point, std::vector<std::string> arguments,
                       std::string logFile, Reply<bool, std::string> reply) {
    std::error_code ignored;
    std::filesystem::create_directories(point, ignored);
    std::filesystem::create_directories(settings_.logsFolder, ignored);
    std::filesystem::remove(logFile, ignored);

    platform::SpawnOptions options;
    options.executable = services_.rclone.path().value_or("");
    options.arguments = std::move(arguments);
    options.environment = services_.rclone.environment(target.env);
    options.stdoutMode = platform::SpawnOptions::Stdio::null;
    options.stderrMode = platform::SpawnOptions::Stdio::null;
    std::string error;
    auto process = services_.start(options, &error);
    if (!process) return reply(false, error);

    const auto deadline = Clock::now() + settings_.comeUpLimit;
    while (Clock::now() < deadline && process->isRunning() && !isMounted(point)) {
        std::this_thread::sleep_for(settings_.pollInterval);
    }
    if (!isMounted(point)) {
        process->terminate();
        return reply(false, mountFailureLine(platform::readFile(logFile).value_or("")));
    }
    if (auto registry = registry_.lock()) registry->addMount(id, MountEntry{process, point});
    process->setTerminationHandler(work_, [registry = registry_, client = client_, id](platform::Termination) {
        auto session = registry.lock();
        if (!session) return;
        session->takeMount(id);
        if (auto notifications = client.lock()) notifications->rcloneMountEnded(id);
    });
    reply(true, "");
}

void RemoteMounts::stopRcloneMountWithId(std::string id) {
    auto registry = registry_.lock();
    if (!registry) return;
    auto entry = registry->takeMount(id);
    if (!entry || !entry->process->isRunning()) return;
    work_->async([self = shared_from_this(), entry = std::move(*entry)] {
        // A volume still mounted keeps its process serving it; so does one
        // whose umount is still under way.
        if (self->isMounted(entry.point) || isUnmountPending(entry.point)) return;
        waitThenTerminate(*entry.process);
    });
}

Refusal<bool> RemoteMounts::unmountWithPathCheck(const std::string& path, bool /*force*/) {
    // By the text alone: the point to unmount may be a volume that hangs, and
    // a stat of it would hold the client's connection. Its existence is
    // asked on `work`.
    constexpr feature::Rule kVolume{"path", "an absolute path in /Volumes or directly in a Montages folder"};
    if (!isAbsoluteWithoutControlCharacter(path)) return feature::refuse(kVolume, false);
    const std::string standardized = platform::standardizingPath(path);
    const std::string volumes = platform::resolveSystemPath("/Volumes") + "/";
    if (!(isMontagePoint(standardized) || standardized.rfind(volumes, 0) == 0)) return feature::refuse(kVolume, false);
    return std::nullopt;
}

void RemoteMounts::unmount(std::string path, bool force, Reply<bool> reply) {
    if (feature::answerRefusal(unmountWithPathCheck(path, force), reply)) return;
    work_->async([self = shared_from_this(), path = std::move(path), force, reply = std::move(reply)]() mutable {
        self->unmountWithPath(std::move(path), force, std::move(reply));
    });
}

void RemoteMounts::unmountWithPath(std::string path, bool force, Reply<bool> reply) const {
    // The mount table is read here: it may be long, and on macOS asking for
    // it can wait on a file system that hangs.
    auto standardized = sanitizedPath(path);
    if (!standardized || !isMounted(*standardized)) return reply(false);
    reply(unmountVolume(*standardized, force, settings_.unmountTimeLimit));
}

bool RemoteMounts::unmountVolume(const std::string& path, bool force, double timeLimit) const {
    struct Shared {
        Mutex mutex;
        bool abandoned GUARDED_BY(mutex) = false;
        dispatch::Semaphore ended;
    };
    auto shared = std::make_shared<Shared>();
    platform::SpawnOptions options;
    options.executable = services_.umountPath;
    options.arguments = force ? std::vector<std::string>{"-f", path} : std::vector<std::string>{path};
    options.stdoutMode = platform::SpawnOptions::Stdio::null;
    options.stderrMode = platform::SpawnOptions::Stdio::null;
    std::string error;
    auto process = services_.start(options, &error);
    if (!process) return false;
    process->setTerminationHandler(dispatch::globalQueue(), [shared, path](platform::Termination) {
        bool abandoned;
        {
            MutexLock lock(shared->mutex);
            abandoned = shared->abandoned;
        }
        if (abandoned) {
            removePending(path);
        } else {
            shared->ended.signal();
        }
    });
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeLimit));
    if (!shared->ended.waitUntil(deadline)) {
        addPending(path);
        {
            MutexLock lock(shared->mutex);
            shared->abandoned = true;
        }
        if (!shared->ended.waitUntil(Clock::now())) return false;
        removePending(path);
    }
    if (process->terminationStatus() != 0) return false;
    auto table = services_.mountTable();
    return table.empty() || table.count(path) == 0;
}

std::vector<StaleMount> RemoteMounts::listStaleMounts() const {
    CommandResult listed =
        services_.run(services_.psPath, {"-axww", "-o", "pid=,args="}, std::nullopt, std::nullopt, kPsTimeLimit);
    if (listed.status != 0) return {};
    return parseStaleMounts(listed.output, montageRoots());
}

void RemoteMounts::staleMounts(Reply<std::string> reply) {
    work_->async([self = shared_from_this(), reply = std::move(reply)]() mutable {
        self->staleRcloneMountsWithReply(std::move(reply));
    });
}

void RemoteMounts::staleRcloneMountsWithReply(Reply<std::string> reply) const {
    reply(staleMountText(listStaleMounts()));
}

Refusal<bool> RemoteMounts::stopStaleRcloneMountWithPidCheck(std::int32_t pid) {
    // The process list never shows these; kill(2) would read them as groups.
    if (pid <= 0) return feature::refuse({"pid", "a process id above 0"}, false);
    return std::nullopt;
}

void RemoteMounts::stopStale(std::int32_t pid, Reply<bool> reply) {
    if (feature::answerRefusal(stopStaleRcloneMountWithPidCheck(pid), reply)) return;
    work_->async([self = shared_from_this(), pid, reply = std::move(reply)]() mutable {
        self->stopStaleRcloneMountWithPid(pid, std::move(reply));
    });
}

void RemoteMounts::stopStaleRcloneMountWithPid(std::int32_t pid, Reply<bool> reply) const {
    auto mounts = listStaleMounts();
    bool listed = std::any_of(mounts.begin(), mounts.end(), [&](const StaleMount& m) { return m.pid == pid; });
    reply(listed && ::kill(pid, SIGTERM) == 0);
}

void RemoteMounts::releaseClientMounts(ClientProcess* client, std::vector<MountEntry> mounts) const {
    if (client) client->waitForExit(Clock::now() + settings_.clientExitBound);
    for (auto& entry : mounts) {
        if (isUnmountPending(entry.point)) continue;
        auto table = services_.mountTable();
        if (!table.empty() && table.count(entry.point) != 0) {
            if (unmountVolume(entry.point, false, settings_.unmountTimeLimit)) waitThenTerminate(*entry.process);
        } else if (entry.process->isRunning()) {
            entry.process->terminate();
        }
    }
}

}  // namespace companion::remote
