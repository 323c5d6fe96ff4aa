// Sync runs: rclone "sync" (mirror) or "copy" of a local folder to a remote,
// every line rclone logs forwarded to the client while it runs, cancel on
// request, and rclone's exit status as the answer.
//
// The run's own thread, which waits for rclone anyway, reads rclone's
// output: no hand-off per chunk, and a reader waiting for the client holds
// rclone's pipe, and rclone with it.
//
// One SyncRuns per session. rcloneSyncWithIdCheck is the quick check
// (control characters, the shape of the places; no process, no
// configuration file, nothing asked of the file system), which the session
// runs on the client's connection queue; rcloneSyncWithId is the rest and
// the run, on the calling thread (the session runs it on `work`); sync is
// both, the run queued on the `work` queue. The output reader stops reading
// while the client's connection has more unsent bytes than its limit: a slow
// client slows its sync, and no line is dropped while the connection lasts.
#pragma once

#include <chrono>
#include <cstring>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "feature/client.h"
#include "feature/reply.h"
#include "platform/dispatch/dispatch.h"
#include "rclone/rclone_config.h"
#include "rclone/rclone_tool.h"

namespace companion::sync {

using feature::Refusal;
using feature::Reply;

inline constexpr std::string_view kTrashFolder = ".velk-corbeille/";
inline constexpr std::string_view kTrashExclude = "/.velk-corbeille/**";

struct SyncRequest {
    std::string id;
    std::string source;
    std::string destination;
    bool mirror = false;
    bool checksum = false;
    std::vector<std::string> excludes;
    std::optional<std::string> trashRoot;  // absent: no trash; "" is refused
    bool dryRun = false;
};

// Reply statuses other than rclone's own.
enum SyncRefusal : std::int32_t {
    kSyncInvalid = -1,
    kSyncSourceEmpty = -2,
    kSyncVolumeUnmounted = -3,
    kSyncRemoteRoot = -4,
};

struct SyncServices {
    rclone::RcloneProgram rclone;
    // Starts rclone; the run reads its standard error itself.
    std::function<std::optional<platform::Process>(const platform::SpawnOptions&, std::string* error)> spawn;
    std::function<std::vector<rclone::RemoteEntry>()> remotes;
    std::function<platform::Environment(std::string_view name)> remoteEnvironment;
    std::function<bool(std::string_view path)> isOnUnmountedVolume;
    std::function<std::chrono::system_clock::time_point()> now;

    // RcloneProgram::system(), Process::spawn, allRemotes,
    // remoteEnvironment, isOnUnmountedVolume and the system clock.
    static SyncServices system();
};

class SyncRuns : public std::enable_shared_from_this<SyncRuns> {
public:
    SyncRuns(std::shared_ptr<dispatch::Queue> work, SyncServices services,
             std::weak_ptr<feature::SessionRegistry> registry, std::weak_ptr<feature::ClientNotifications> client);

    // rcloneSyncWithId:source:destination:mirror:checksum:excludes:trashRoot:dryRun:reply:
    static Refusal<std::int32_t> rcloneSyncWithIdCheck(const std::string& id, const std::string& source,
                                                       const std::string& destination, bool mirror, bool checksum,
                                                       const std::vector<std::string>& excludes,
                                                       const std::optional<std::string>& trashRoot, bool dryRun);
    void rcloneSyncWithId(std::string id, std::string source, std::string destination, bool mirror, bool checksum,
                          std::vector<std::string> excludes, std::optional<std::string> trashRoot, bool dryRun,
                          Reply<std::int32_t> reply);
    void sync(SyncRequest request, Reply<std::int32_t> reply);
    // cancelSyncWithId:
    void cancelSyncWithId(std::string id);

private:
    void syncChecked(SyncRequest request, Reply<std::int32_t> reply);
    void run(const SyncRequest& request, const std::string& source, std::vector<std::string> arguments,
             Reply<std::int32_t> reply);
    // Reads rclone's output to its end, each line to the client.
    void forward(int fd, const std::string& id);

    std::shared_ptr<dispatch::Queue> work_;
    SyncServices services_;
    std::weak_ptr<feature::SessionRegistry> registry_;
    std::weak_ptr<feature::ClientNotifications> client_;
};

// Cuts a byte stream into lines at "\n"; each line is handed to the sink as
// UTF-8 with invalid sequences replaced by U+FFFD, as a view that lives for
// the sink's call. Bytes after the last newline wait for more; an unfinished
// last line is never handed over.
class LineSplitter {
public:
    template <typename Sink>
    void feed(std::string_view chunk, Sink&& sink) {
        // rclone writes ASCII JSON: one test of the whole chunk spares the
        // per-line validation.
        const bool ascii = isAscii(chunk);
        size_t start = 0;
        for (;;) {
            const void* found =
                chunk.size() > start ? std::memchr(chunk.data() + start, '\n', chunk.size() - start) : nullptr;
            if (found == nullptr) break;
            const size_t at = static_cast<size_t>(static_cast<const char*>(found) - chunk.data());
            const std::string_view piece = chunk.substr(start, at - start);
            start = at + 1;
            if (pending_.empty()) {
                if (ascii || isValidUtf8(piece)) {
                    sink(piece);
                    continue;
                }
                scratch_.assign(piece);
            } else {
                scratch_ = std::exchange(pending_, std::string());
                scratch_.append(piece);
            }
            repair(scratch_);
            sink(std::string_view(scratch_));
        }
        pending_.append(chunk.substr(start));
    }
    const std::string& pending() const { return pending_; }

private:
    static bool isAscii(std::string_view text);
    static bool isValidUtf8(std::string_view text);
    static void repair(std::string& line);
    std::string pending_;
    std::string scratch_;
};

// ---- The pure pieces, for tests.

bool matchesExclude(std::string_view name, const std::vector<std::string>& excludes);
bool sourceHasContent(const std::string& folder, const std::vector<std::string>& excludes);
bool isRemoteRoot(std::string_view destination);
// 2024-05-01T10-20-30Z: ISO 8601 in UTC with every ":" as "-".
std::string trashTimestamp(std::chrono::system_clock::time_point time);
// The backup folder for `trashRoot` and the standardized source.
std::string trashFolder(std::string_view trashRoot, std::string_view source,
                        std::chrono::system_clock::time_point time);
std::vector<std::string> syncArguments(const SyncRequest& request, const std::string& source,
                                       std::chrono::system_clock::time_point time);

}  // namespace companion::sync
