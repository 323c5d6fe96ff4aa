// Clang thread-safety annotations; empty on other compilers.
#pragma once

#include <mutex>

#if defined(__clang__)
#define COMPANION_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define COMPANION_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) COMPANION_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY COMPANION_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) COMPANION_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) COMPANION_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) COMPANION_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) COMPANION_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) COMPANION_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) COMPANION_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) COMPANION_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS COMPANION_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace companion {

// std::mutex with annotations, so that clang can check GUARDED_BY members.
class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }
    std::mutex& native() { return m_; }

private:
    std::mutex m_;
};

class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~MutexLock() RELEASE() { m_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& m_;
};

}  // namespace companion
