// Remote volumes: rclone mount processes started for a client and watched
// until they end, unmounts with a time limit, the rclone mount processes of
// the whole machine as the process list shows them, and the release of a
// client's mounts once its connection has gone.
//
// One RemoteMounts per session. As in RemoteAccess, an operation has its
// quick check (`<row>Check`: path policy, identifier pattern, control
// characters, the connection's checks; no process), which the session runs
// on the client's connection queue, its slow part on the calling thread
// (`<row>`, which the session runs on `work`), and a short name, both with
// the slow part queued on the `work` queue. Each reply exactly once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "feature/client.h"
#include "feature/reply.h"
#include "platform/dispatch/dispatch.h"
#include "remote/remote_services.h"

namespace companion::remote {

using feature::ClientNotifications;
using feature::ClientProcess;
using feature::Clock;
using feature::MountEntry;
using feature::Refusal;
using feature::Reply;
using feature::SessionRegistry;

struct StaleMount {
    std::int32_t pid = 0;
    std::string address;
    std::string point;

    friend bool operator==(const StaleMount&, const StaleMount&) = default;
};

struct MountSettings {
    std::string logsFolder;   // <home>/Library/Logs/Tavio
    std::string cacheFolder;  // <Caches>/<bundle identifier>/rclone
    std::chrono::milliseconds comeUpLimit{25'000};
    std::chrono::milliseconds pollInterval{200};
    // How long the release waits for a client process that still runs.
    std::chrono::milliseconds clientExitBound{30'000};
    double unmountTimeLimit = 8;

    // The folders of the current user and bundle, the fixed times.
    static MountSettings system();
};

class RemoteMounts : public std::enable_shared_from_this<RemoteMounts> {
public:
    RemoteMounts(std::shared_ptr<dispatch::Queue> work, RemoteServices services, MountSettings settings,
                 std::weak_ptr<SessionRegistry> registry, std::weak_ptr<ClientNotifications> client);

    // rcloneMountWithId:connection:mountPoint:volumeName:readOnly:reply:
    static Refusal<bool, std::string> rcloneMountWithIdCheck(const std::string& id,
                                                             const ConnectionDescription& connection,
                                                             const std::string& mountPoint,
                                                             const std::string& volumeName, bool readOnly);
    void rcloneMountWithId(std::string id, ConnectionDescription connection, std::string mountPoint,
                           std::string volumeName, bool readOnly, Reply<bool, std::string> reply);
    void mount(std::string id, ConnectionDescription connection, std::string mountPoint, std::string volumeName,
               bool readOnly, Reply<bool, std::string> reply);
    // stopRcloneMountWithId: -- where the call arrives, in order with the
    // client's next calls; the stopping is queued on `work`.
    void stopRcloneMountWithId(std::string id);
    // unmountWithPath:force:reply:
    static Refusal<bool> unmountWithPathCheck(const std::string& path, bool force);
    void unmountWithPath(std::string path, bool force, Reply<bool> reply) const;
    void unmount(std::string path, bool force, Reply<bool> reply);
    // staleRcloneMountsWithReply:
    void staleRcloneMountsWithReply(Reply<std::string> reply) const;
    void staleMounts(Reply<std::string> reply);
    // stopStaleRcloneMountWithPid:reply:
    static Refusal<bool> stopStaleRcloneMountWithPidCheck(std::int32_t pid);
    void stopStaleRcloneMountWithPid(std::int32_t pid, Reply<bool> reply) const;
    void stopStale(std::int32_t pid, Reply<bool> reply);

    // Unmounts `path` with the umount tool; false on a failed start, a
    // non-zero status, a volume still mounted, or when `timeLimit` passed
    // first (the path then stays in pendingUnmounts() until umount ends).
    bool unmountVolume(const std::string& path, bool force, double timeLimit) const;
    std::vector<StaleMount> listStaleMounts() const;
    // The session teardown's hook: waits for the client process to end (at
    // most clientExitBound; no wait without a client), then unmounts and
    // stops each mount. Blocks: call it on the work queue.
    void releaseClientMounts(ClientProcess* client, std::vector<MountEntry> mounts) const;

    const MountSettings& settings() const { return settings_; }

private:
    void run(std::string id, RemoteTarget target, std::string point, std::vector<std::string> arguments,
             std::string logFile, Reply<bool, std::string> reply);
    bool isMounted(const std::string& point) const;

    std::shared_ptr<dispatch::Queue> work_;
    RemoteServices services_;
    MountSettings settings_;
    std::weak_ptr<SessionRegistry> registry_;
    std::weak_ptr<ClientNotifications> client_;
};

// The process-wide set of mount points whose umount outran its time limit
// and has not ended yet.
std::set<std::string> pendingUnmounts();
bool isUnmountPending(const std::string& point);

// ---- The pure pieces, for tests.

// ^[A-Za-z0-9-]{1,64}$
bool isValidMountId(std::string_view id);
// <logsFolder>/rclone-<first 8 characters of id>.log
std::string mountLogFile(const std::string& logsFolder, std::string_view id);
std::vector<std::string> mountArguments(const std::string& address, const std::string& point,
                                        const std::string& volumeName, const std::string& logFile,
                                        const std::string& cacheFolder, bool readOnly);
// The last line holding ERROR, Fatal or CRITICAL, else the last line, else "".
std::string mountFailureLine(std::string_view log);
// The records of `ps -axww -o pid=,args=` output whose mount point lies under
// one of `roots`.
std::vector<StaleMount> parseStaleMounts(std::string_view psOutput, const std::vector<std::string>& roots);
std::string staleMountText(const std::vector<StaleMount>& mounts);

}  // namespace companion::remote
