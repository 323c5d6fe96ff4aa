// A session as the features see it, for tests: the two registries under a
// lock, and client notifications that record what reaches the client. Its
// unsent bytes are set by the test (a client that reads slowly).
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "feature/client.h"

namespace companion::remote::testing {

using feature::ClientNotifications;
using feature::MountEntry;
using feature::SessionRegistry;

class FakeRegistry final : public SessionRegistry {
public:
    void addMount(const std::string& id, MountEntry entry) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // An id added twice keeps only the later entry; addSync replaces in the same way.
        mounts_[id] = std::move(entry);
    }
    std::optional<MountEntry> takeMount(const std::string& id) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = mounts_.find(id);
        if (found == mounts_.end()) return std::nullopt;
        // The entry is moved out before the erase, which destroys the map node that found points
        // to. Find and erase share one lock, so of two threads taking the same id, one gets the
        // entry and the other nullopt.
        MountEntry entry = std::move(found->second);
        mounts_.erase(found);
        return entry;
    }
    void addSync(const std::string& id, std::shared_ptr<platform::RunningProcess> process) override {
        std::lock_guard<std::mutex> lock(mutex_);
        syncs_[id] = std::move(process);
    }
    // Leaves the process registered and shares ownership with the caller, so the pointer stays
    // valid even if another thread takes the sync meanwhile. takeSync also removes it.
    std::shared_ptr<platform::RunningProcess> findSync(const std::string& id) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = syncs_.find(id);
        return found == syncs_.end() ? nullptr : found->second;
    }
    std::shared_ptr<platform::RunningProcess> takeSync(const std::string& id) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = syncs_.find(id);
        if (found == syncs_.end()) return nullptr;
        auto process = std::move(found->second);
        syncs_.erase(found);
        return process;
    }
    bool hasMount(const std::string& id) {
        std::lock_guard<std::mutex> lock(mutex_);
        return mounts_.count(id) != 0;
    }
    bool holdsMounts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return !mounts_.empty();
    }
    bool hasSync(const std::string& id) {
        std::lock_guard<std::mutex> lock(mutex_);
        return syncs_.count(id) != 0;
    }

private:
    std::mutex mutex_;
    std::map<std::string, MountEntry> mounts_;
    std::map<std::string, std::shared_ptr<platform::RunningProcess>> syncs_;
};

class RecordingClient final : public ClientNotifications {
public:
    void syncOutput(const std::string& id, std::string_view line) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Builds an owned string from the view, so the record outlives the caller's buffer.
        lines_.emplace_back(id, line);
        changed_.notify_all();
    }
    void rcloneMountEnded(const std::string& id) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_.push_back(id);
        changed_.notify_all();
    }
    std::size_t unsentBytes() const override { return unsent_.load(); }
    // Fixed, so setUnsent decides the side: 999 is below the limit, 1001 above it.
    std::size_t unsentLimit() const override { return 1000; }

    void setUnsent(std::size_t bytes) { unsent_ = bytes; }
    // Returns a copy made under the lock, so a test can walk it while other threads still record.
    std::vector<std::pair<std::string, std::string>> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    std::vector<std::string> ended() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ended_;
    }
    // The predicate is tested before any waiting, so an end recorded before the call returns true
    // at once. Ends are never cleared, so an earlier end of the same id also counts. False means
    // the limit passed without one.
    bool waitForEnded(const std::string& id, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            for (const auto& e : ended_) {
                if (e == id) return true;
            }
            return false;
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, std::string>> lines_;
    std::vector<std::string> ended_;
    std::atomic<std::size_t> unsent_{0};
};

}  // namespace companion::remote::testing
