#include "sync/sync_runs.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <cerrno>

#include <array>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>

#include "platform/os/files.h"
#include "platform/os/text.h"
#include "policy/path_policy.h"

namespace companion::sync {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 7> kNeverContent = {".DS_Store",
                                                           ".localized",
                                                           "Icon\r",
                                                           ".VolumeIcon.icns",
                                                           ".apdisk",
                                                           ".com.apple.timemachine.donotpresent",
                                                           ".metadata_never_index"};
constexpr std::array<std::string_view, 6> kFoldersNeverContent = {
    ".Spotlight-V100", ".fseventsd", ".Trashes", ".Trash", ".TemporaryItems", ".DocumentRevisions-V100"};

template <size_t N>
bool isOneOf(std::string_view name, const std::array<std::string_view, N>& names) {
    for (auto candidate : names) {
        if (candidate == name) return true;
    }
    return false;
}

std::string_view remoteNameOf(std::string_view place) { return place.substr(0, place.find(':')); }

// How long the reader waits for room at a time before it looks again whether
// the client is still there.
constexpr auto kRoomRecheck = std::chrono::milliseconds(200);
// What one read of rclone's output takes: its lines, framed, stay in the
// processor's cache until they are written to the client (measured: 4 times
// as much read at once made the agent slower).
constexpr std::size_t kOutputReadBytes = 64u << 10;
// The pipe rclone writes its output into. It holds what rclone writes ahead
// of the reader; a client that reads slowly still holds rclone back once it
// is full.
constexpr std::size_t kOutputPipeBytes = 1u << 20;

}  // namespace

bool LineSplitter::isAscii(std::string_view text) {
    std::uint64_t seen = 0;
    size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        seen |= word;
    }
    for (; i < text.size(); ++i) seen |= static_cast<unsigned char>(text[i]);
    return (seen & 0x8080808080808080ULL) == 0;
}

bool LineSplitter::isValidUtf8(std::string_view text) { return platform::isValidUtf8(text); }

void LineSplitter::repair(std::string& line) {
    if (!platform::isValidUtf8(line)) line = platform::utf8Repaired(std::move(line));
}

bool matchesExclude(std::string_view name, const std::vector<std::string>& excludes) {
    const std::string nameText(name);
    for (const auto& pattern : excludes) {
        if (pattern.empty() || pattern.find('/') != std::string::npos) continue;
        if (::fnmatch(pattern.c_str(), nameText.c_str(), 0) == 0) return true;
    }
    return false;
}

bool sourceHasContent(const std::string& folder, const std::vector<std::string>& excludes) {
    std::error_code error;
    fs::recursive_directory_iterator walk(folder, fs::directory_options::skip_permission_denied, error);
    if (error) return false;
    for (auto end = fs::recursive_directory_iterator(); walk != end; walk.increment(error)) {
        if (error) {
            // An unreadable entry ends nothing: go on with the next one.
            error.clear();
            continue;
        }
        const std::string name = walk->path().filename().string();
        std::error_code statusError;
        const bool isDirectory = fs::is_directory(walk->symlink_status(statusError)) && !statusError;
        if (matchesExclude(name, excludes)) {
            if (isDirectory) walk.disable_recursion_pending();
            continue;
        }
        if (isDirectory) {
            if (isOneOf(name, kFoldersNeverContent)) walk.disable_recursion_pending();
            continue;
        }
        if (isOneOf(name, kNeverContent) || name.rfind("._", 0) == 0) continue;
        return true;
    }
    return false;
}

bool isRemoteRoot(std::string_view destination) {
    const size_t colon = destination.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view path = destination.substr(colon + 1);
    const size_t first = path.find_first_not_of("/ ");
    return first == std::string_view::npos;
}

std::string trashTimestamp(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H-%M-%SZ", &utc);
    return text;
}

std::string trashFolder(std::string_view trashRoot, std::string_view source,
                        std::chrono::system_clock::time_point time) {
    std::string folder(trashRoot);
    if (folder.empty() || folder.back() != ':') folder += '/';
    folder += kTrashFolder;
    folder += platform::lastPathComponent(source);
    folder += '/';
    folder += trashTimestamp(time);
    return folder;
}

std::vector<std::string> syncArguments(const SyncRequest& request, const std::string& source,
                                       std::chrono::system_clock::time_point time) {
    std::vector<std::string> arguments = {request.mirror ? "sync" : "copy",
                                          source,
                                          request.destination,
                                          "--stats",
                                          "1s",
                                          "--stats-log-level",
                                          "NOTICE",
                                          "--use-json-log",
                                          "--create-empty-src-dirs"};
    if (request.checksum) arguments.emplace_back("--checksum");
    for (const auto& exclude : request.excludes) {
        arguments.emplace_back("--exclude");
        arguments.push_back(exclude);
    }
    if (request.trashRoot) {
        arguments.emplace_back("--backup-dir");
        arguments.push_back(trashFolder(*request.trashRoot, source, time));
        arguments.emplace_back("--exclude");
        arguments.emplace_back(kTrashExclude);
    }
    if (request.dryRun) arguments.emplace_back("--dry-run");
    return arguments;
}

SyncServices SyncServices::system() {
    SyncServices services;
    services.rclone = rclone::RcloneProgram::system();
    services.spawn = [](const platform::SpawnOptions& options, std::string* error) {
        return platform::Process::spawn(options, error);
    };
    services.remotes = rclone::allRemotes;
    services.remoteEnvironment = rclone::remoteEnvironment;
    services.isOnUnmountedVolume = [](std::string_view path) { return companion::isOnUnmountedVolume(path); };
    services.now = [] { return std::chrono::system_clock::now(); };
    return services;
}

SyncRuns::SyncRuns(std::shared_ptr<dispatch::Queue> work, SyncServices services,
                   std::weak_ptr<feature::SessionRegistry> registry, std::weak_ptr<feature::ClientNotifications> client)
    : work_(std::move(work)),
      services_(std::move(services)),
      registry_(std::move(registry)),
      client_(std::move(client)) {}

Refusal<std::int32_t> SyncRuns::rcloneSyncWithIdCheck(const std::string& /*id*/, const std::string& source,
                                                      const std::string& destination, bool /*mirror*/,
                                                      bool /*checksum*/, const std::vector<std::string>& excludes,
                                                      const std::optional<std::string>& trashRoot, bool /*dryRun*/) {
    // A place names a remote before its first ':'; whether that remote is
    // listed needs the configuration files, so it is asked in syncChecked.
    auto shaped = [](std::string_view place) {
        return place.find(':') != std::string_view::npos && !containsControlCharacter(place);
    };
    // The source's existence is asked there too: it may lie on a volume that
    // hangs.
    const std::int32_t invalid = kSyncInvalid;
    if (!isAbsoluteWithoutControlCharacter(source)) {
        return feature::refuse({"source", "an absolute path without control characters"}, invalid);
    }
    if (!shaped(destination)) {
        return feature::refuse({"destination", "REMOTE:PATH without control characters"}, invalid);
    }
    if (trashRoot && !shaped(*trashRoot)) {
        return feature::refuse({"trashRoot", "none or REMOTE:PATH without control characters"}, invalid);
    }
    for (const auto& exclude : excludes) {
        if (containsControlCharacter(exclude)) {
            return feature::refuse({"excludes", "patterns without control characters"}, invalid);
        }
    }
    return std::nullopt;
}

void SyncRuns::rcloneSyncWithId(std::string id, std::string source, std::string destination, bool mirror, bool checksum,
                                std::vector<std::string> excludes, std::optional<std::string> trashRoot, bool dryRun,
                                Reply<std::int32_t> reply) {
    syncChecked({std::move(id), std::move(source), std::move(destination), mirror, checksum, std::move(excludes),
                 std::move(trashRoot), dryRun},
                std::move(reply));
}

void SyncRuns::sync(SyncRequest request, Reply<std::int32_t> reply) {
    const auto& r = request;
    if (feature::answerRefusal(rcloneSyncWithIdCheck(r.id, r.source, r.destination, r.mirror, r.checksum, r.excludes,
                                                     r.trashRoot, r.dryRun),
                               reply)) {
        return;
    }
    work_->async([self = shared_from_this(), request = std::move(request), reply = std::move(reply)]() mutable {
        self->syncChecked(std::move(request), std::move(reply));
    });
}

void SyncRuns::syncChecked(SyncRequest request, Reply<std::int32_t> reply) {
    const auto remotes = services_.remotes();
    auto known = [&](std::string_view place) {
        const std::string_view name = remoteNameOf(place);
        for (const auto& remote : remotes) {
            if (remote.name == name) return true;
        }
        return false;
    };
    auto source = sanitizedDirectory(request.source);
    const bool valid = source && known(request.destination) && (!request.trashRoot || known(*request.trashRoot));
    if (!valid || !services_.rclone.path()) return reply(kSyncInvalid);
    auto arguments = syncArguments(request, *source, services_.now());
    run(request, *source, std::move(arguments), std::move(reply));
}

void SyncRuns::run(const SyncRequest& request, const std::string& source, std::vector<std::string> arguments,
                   Reply<std::int32_t> reply) {
    if (services_.isOnUnmountedVolume(source)) return reply(kSyncVolumeUnmounted);
    if (request.mirror) {
        if (isRemoteRoot(request.destination)) return reply(kSyncRemoteRoot);
        if (!request.dryRun && !sourceHasContent(source, request.excludes)) return reply(kSyncSourceEmpty);
    }
    platform::SpawnOptions options;
    options.executable = services_.rclone.path().value_or("");
    options.arguments = std::move(arguments);
    options.environment = services_.rclone.environment(services_.remoteEnvironment(remoteNameOf(request.destination)));
    options.stdoutMode = platform::SpawnOptions::Stdio::null;
    options.stderrMode = platform::SpawnOptions::Stdio::pipe;
    std::string error;
    auto spawned = services_.spawn(options, &error);
    if (!spawned) return reply(kSyncInvalid);
    platform::UniqueFd output(spawned->releaseFd(platform::Stream::error));
    // A pipe of more than the system's 64 KiB lets rclone write on while
    // the reader frames and sends a read; with the smallest one every write
    // fills it and the two take turns. Where the system allows no more, the
    // default pipe does.
    ::fcntl(output.get(), F_SETPIPE_SZ, static_cast<int>(kOutputPipeBytes));
    auto process = platform::RunningProcess::adopt(std::move(*spawned));
    if (!process) return reply(kSyncInvalid);
    if (auto registry = registry_.lock()) registry->addSync(request.id, process);
    forward(output.get(), request.id);
    const platform::Termination ended = process->waitUntilExit();
    if (auto registry = registry_.lock()) registry->takeSync(request.id);
    reply(ended.status);
}

void SyncRuns::forward(int fd, const std::string& id) {
    LineSplitter splitter;
    std::vector<char> buffer(kOutputReadBytes);
    // The lines of one read leave together: one write to the client for
    // hundreds of rclone's lines instead of one each. They are views into
    // the read buffer, which stays as it is until the next read; the few
    // lines the splitter had to assemble or repair are kept in `made`.
    std::vector<std::string_view> lines;
    std::deque<std::string> made;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // end of file (a read error ends the stream too)
        lines.clear();
        made.clear();
        const char* const begin = buffer.data();
        const char* const end = begin + n;
        splitter.feed(std::string_view(begin, static_cast<size_t>(n)), [&](std::string_view line) {
            // std::less: a total order even for pointers into other buffers.
            const std::less<const char*> before;
            if (!before(line.data(), begin) && !before(end, line.data() + line.size())) {
                lines.push_back(line);
            } else {
                lines.push_back(made.emplace_back(line));
            }
        });
        if (lines.empty()) continue;
        auto client = client_.lock();
        while (client && client->unsentBytes() > client->unsentLimit()) {
            if (client->waitForRoom(feature::Clock::now() + kRoomRecheck)) break;
            // Let go of the client now and then, so that a session that
            // ends meanwhile can go.
            client.reset();
            client = client_.lock();
        }
        if (client) client->syncOutputLines(id, lines);  // else the connection is gone: nobody to tell
    }
}

void SyncRuns::cancelSyncWithId(std::string id) {
    auto registry = registry_.lock();
    if (!registry) return;
    if (auto process = registry->findSync(id); process && process->isRunning()) process->terminate();
}

}  // namespace companion::sync
