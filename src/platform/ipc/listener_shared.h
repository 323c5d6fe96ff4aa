// What the listener and the connections it admitted share (the
// connections may outlive it): connection slots per process and in all, and
// the input budget for large frames. Internal to the service connection.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <map>
#include <string>

#include "platform/dispatch/thread_annotations.h"

// The kernel's per-message sender pidfds (Linux 6.5), which the C library
// does not name yet.
#ifndef SO_PASSPIDFD
#define SO_PASSPIDFD 76
#endif
#ifndef SCM_PIDFD
#define SCM_PIDFD 0x04
#endif

namespace companion::xpc {

struct ListenerShared {
    ListenerShared(int perProcessLimit, int totalLimit, std::size_t budget)
        : maxPerProcess(perProcessLimit), maxTotal(totalLimit), inputBudget(budget) {}

    const int maxPerProcess;
    const int maxTotal;
    const std::size_t inputBudget;
    std::atomic<std::size_t> inputReserved{0};

    Mutex mutex;
    std::map<pid_t, int> perProcess GUARDED_BY(mutex);
    int total GUARDED_BY(mutex) = 0;

    // Empty when a slot was taken for `pid`; else why not.
    std::string takeSlot(pid_t pid) {
        MutexLock lock(mutex);
        if (total >= maxTotal) return "too many connections";
        int& mine = perProcess[pid];
        if (mine >= maxPerProcess) return "too many connections from one process";
        ++mine;
        ++total;
        return {};
    }
    void releaseSlot(pid_t pid) {
        MutexLock lock(mutex);
        auto it = perProcess.find(pid);
        if (it != perProcess.end() && --it->second <= 0) perProcess.erase(it);
        --total;
    }
    int connections() {
        MutexLock lock(mutex);
        return total;
    }
    bool reserveInput(std::size_t n) {
        std::size_t used = inputReserved.load(std::memory_order_relaxed);
        do {
            if (n > inputBudget || used > inputBudget - n) return false;
        } while (!inputReserved.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
        return true;
    }
    void releaseInput(std::size_t n) { inputReserved.fetch_sub(n, std::memory_order_relaxed); }
};

}  // namespace companion::xpc
