// What features need of the session that serves a client, as three small
// interfaces the service implements:
//
// - SessionRegistry: the session's `mounts` and `syncs`, each call one
//   access under the session's lock (never held across a wait);
// - ClientNotifications: the one-way notifications to the client and how
//   many bytes of its connection are still unsent, for back-pressure;
// - ClientProcess: the client's process, watched through the descriptor
//   taken when it was admitted (a pidfd), so that a reused pid never counts.
//
// Features hold the registry and the notifications weakly: once the session
// is gone, registry changes and notifications are skipped.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/child_process.h"
#include "platform/os/unique_fd.h"

namespace companion::feature {

using Clock = std::chrono::steady_clock;

struct MountEntry {
    std::shared_ptr<platform::RunningProcess> process;
    std::string point;  // the standardized mount point
};

class SessionRegistry {
public:
    virtual ~SessionRegistry() = default;

    // Replaces an entry of the same identifier without stopping its process.
    virtual void addMount(const std::string& id, MountEntry entry) = 0;
    // Removes the entry of `id` and hands it over; nothing when there is none.
    virtual std::optional<MountEntry> takeMount(const std::string& id) = 0;

    // Replaces an entry of the same identifier.
    virtual void addSync(const std::string& id, std::shared_ptr<platform::RunningProcess> process) = 0;
    // The entry of `id`, which stays.
    virtual std::shared_ptr<platform::RunningProcess> findSync(const std::string& id) = 0;
    // Removes the entry of `id` and hands it over.
    virtual std::shared_ptr<platform::RunningProcess> takeSync(const std::string& id) = 0;
};

class ClientNotifications {
public:
    virtual ~ClientNotifications() = default;

    // One-way; a failure to deliver is not reported. `line` is valid UTF-8
    // and lives only for the call.
    virtual void syncOutput(const std::string& id, std::string_view line) = 0;
    // Several lines of one sync, in order, as one delivery (a connection
    // writes them together); same rules as syncOutput. The default sends
    // them one by one.
    virtual void syncOutputLines(const std::string& id, std::span<const std::string_view> lines) {
        for (std::string_view line : lines) syncOutput(id, line);
    }
    virtual void rcloneMountEnded(const std::string& id) = 0;

    // Bytes queued on this client's connection and not yet written to it,
    // and the level above which a sync stops reading rclone's output.
    virtual std::size_t unsentBytes() const = 0;
    virtual std::size_t unsentLimit() const = 0;
    // Blocks until unsentBytes() is at or below the limit or `deadline`
    // passes; true when there is room. The default polls every millisecond;
    // a connection that can signal when its queue drains should override it.
    virtual bool waitForRoom(Clock::time_point deadline);
};

class ClientProcess {
public:
    virtual ~ClientProcess() = default;
    // Waits until the client process has ended or `deadline` passes; true
    // when it has ended.
    virtual bool waitForExit(Clock::time_point deadline) = 0;
};

// The client's process through its pidfd. A pidfd of -1 (a client with no
// known process) counts as ended.
class PidfdClientProcess final : public ClientProcess {
public:
    explicit PidfdClientProcess(platform::UniqueFd pidfd) : pidfd_(std::move(pidfd)) {}
    // Opens a pidfd of `pid` now; pid <= 0, or a pid that names no process,
    // counts as ended. The seam should pass the descriptor taken at admission
    // instead: opened this late, the pid may already name another process.
    static std::unique_ptr<PidfdClientProcess> ofPid(pid_t pid);
    bool waitForExit(Clock::time_point deadline) override;

private:
    platform::UniqueFd pidfd_;
};

}  // namespace companion::feature
