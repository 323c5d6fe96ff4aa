// Chunk digests of bundle files (SHA-256 through nettle, which uses the
// processor's SHA instructions where it has them), their in-memory cache, and
// hashing on several threads within a byte and time budget.
#include <nettle/sha2.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <ctime>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platform/codesign/internal.h"
#include "platform/os/text.h"
#include "platform/dispatch/thread_annotations.h"

namespace companion::codesign {

namespace detail {

namespace {

constexpr std::size_t kMaxCachedDigests = 200'000;
// Work is handed out chunk by chunk, each opened again (some microseconds
// against a millisecond of hashing), so that even a client of a few
// megabytes is hashed on several threads.
constexpr std::uint64_t kSegmentChunks = 1;
// Starting a thread costs some tens of microseconds and a chunk about a
// millisecond to hash: a second thread pays as soon as there is a second
// chunk of some size.
constexpr std::uint64_t kParallelBytes = kChunkBytes + kChunkBytes / 4;
// Hashed beside other checks, on a thread of its own, from this much: below
// it the hashing takes less than starting a thread.
constexpr std::uint64_t kBackgroundBytes = 64u << 10;
constexpr std::size_t kDigestHex = 2 * SHA256_DIGEST_SIZE;
constexpr std::size_t kReadBytes = 64u << 10;
// How long the caller watches its helpers before sleeping: about what two
// chunks take to hash.
constexpr auto kJoinWatch = std::chrono::milliseconds(2);

std::int64_t nowNs() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// Never persisted: a decision kept in a file the user can write would be
// the user's decision.
class DigestCache {
public:
    std::optional<std::string> lookup(const std::string& path, const FileIdentity& id) EXCLUDES(mu_) {
        MutexLock lock(mu_);
        auto it = entries_.find(path);
        if (it == entries_.end() || !(it->second.id == id)) return std::nullopt;
        hits_.fetch_add(1, std::memory_order_relaxed);
        return it->second.digests;
    }

    void store(const std::string& path, const FileIdentity& id, const std::string& digests) EXCLUDES(mu_) {
        MutexLock lock(mu_);
        // Stale entries of replaced files only accumulate; starting over is
        // cheaper than tracking use.
        if (entries_.size() >= kMaxCachedDigests) entries_.clear();
        entries_[path] = Entry{id, digests};
    }

    void countHashed(std::uint64_t files) { hashed_.fetch_add(files, std::memory_order_relaxed); }

    DigestCacheCounters counters() const {
        return {hits_.load(std::memory_order_relaxed), hashed_.load(std::memory_order_relaxed)};
    }

private:
    struct Entry {
        FileIdentity id;
        std::string digests;
    };
    Mutex mu_;
    std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mu_);
    std::atomic<std::uint64_t> hits_{0};
    std::atomic<std::uint64_t> hashed_{0};
};

DigestCache& digestCache() {
    static DigestCache* cache = new DigestCache;  // never destroyed: used until exit
    return *cache;
}

struct Segment {
    std::size_t job;
    std::uint64_t firstChunk;
    std::uint64_t chunks;
};

// A thread's read buffer, mapped for one run and unmapped after it: a
// thread that allocated would get a malloc arena of its own (see
// hashSegment), and a buffer on the stack of the long-lived checking thread
// would stay resident.
class ReadBuffer {
public:
    ReadBuffer() : at_(::mmap(nullptr, kReadBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {}
    ~ReadBuffer() {
        if (valid()) ::munmap(at_, kReadBytes);
    }
    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;
    bool valid() const { return at_ != MAP_FAILED; }
    // REQUIRES: valid().
    unsigned char (&bytes())[kReadBytes] { return *static_cast<unsigned char(*)[kReadBytes]>(at_); }

private:
    void* at_;
};

// Shared by the threads of one hashing run.
class HashRun {
public:
    HashRun(int bundleFd, std::vector<HashJob>& jobs, std::vector<Segment> segments, const HashBudget& budget)
        : bundleFd_(bundleFd), jobs_(jobs), segments_(std::move(segments)), budget_(budget) {}

    // Hashes segments until none is left, reading into a buffer of
    // kReadBytes mapped for the call (see ReadBuffer).
    void work(unsigned char (&buffer)[kReadBytes]) {
        for (;;) {
            if (stopped_.load(std::memory_order_relaxed)) return;
            const std::size_t index = next_.fetch_add(1, std::memory_order_relaxed);
            if (index >= segments_.size()) return;
            std::string error;
            if (!hashSegment(segments_[index], buffer, &error)) stop(index, std::move(error));
        }
    }

    // Helper threads are detached and counted: the caller goes on as soon
    // as the last one has finished its work, not once it has also torn its
    // thread down (some hundred microseconds measured).
    void helperStarting() EXCLUDES(mu_) {
        MutexLock lock(mu_);
        ++helpers_;
        running_.fetch_add(1, std::memory_order_relaxed);
    }
    void helperDone() EXCLUDES(mu_) {
        MutexLock lock(mu_);
        running_.fetch_sub(1, std::memory_order_release);
        // Notified under the lock: the caller may destroy this run as soon
        // as it is released.
        if (--helpers_ == 0) helpersDone_.notify_all();
    }
    // With a processor to spare, the caller watches the helpers for a
    // while rather than sleeping: a sleeping thread is woken some hundred
    // microseconds after the last helper ends (measured), a good part of
    // hashing a client. It yields as it watches, so that a helper started
    // on its processor runs there. Then, or without one to spare, it sleeps.
    void waitForHelpers(bool processorToSpare) EXCLUDES(mu_) {
        if (processorToSpare) {
            const auto until = std::chrono::steady_clock::now() + kJoinWatch;
            while (running_.load(std::memory_order_acquire) > 0 && std::chrono::steady_clock::now() < until) {
                std::this_thread::yield();
            }
        }
        MutexLock lock(mu_);
        while (helpers_ > 0) helpersDone_.wait(mu_);
    }

    // Hashes with a buffer of its own; false when there is no memory for one
    // (the run has failed then).
    bool workWithBuffer(ReadBuffer& buffer) {
        if (!buffer.valid()) {
            stop(segments_.size(), "no memory to read the bundle");
            return false;
        }
        work(buffer.bytes());
        return true;
    }

    // Stops the helpers at their next read, with no failure of their own.
    void cancel() { stopped_.store(true, std::memory_order_relaxed); }

    // The failure of the earliest segment that failed, so that the reason
    // does not depend on how the threads were scheduled.
    std::optional<std::string> failure() EXCLUDES(mu_) {
        MutexLock lock(mu_);
        return failure_;
    }

private:
    bool hashSegment(const Segment& s, unsigned char (&buffer)[kReadBytes], std::string* error) {
        HashJob& job = jobs_[s.job];
        Fd fd = openBeneath(bundleFd_, job.path, job.id, error);
        if (!fd.valid()) return false;
        const auto size = static_cast<std::uint64_t>(job.id.size);
        for (std::uint64_t c = s.firstChunk; c < s.firstChunk + s.chunks; ++c) {
            if (std::chrono::steady_clock::now() > budget_.deadline) return failed(error, "verification took too long");
            const std::uint64_t offset = c * kChunkBytes;
            const std::uint64_t length = std::min(kChunkBytes, size - offset);
            sha256_ctx ctx;
            sha256_init(&ctx);
            std::uint64_t got = 0;
            while (got < length) {
                // A check refused meanwhile wants no more of this.
                if (stopped_.load(std::memory_order_relaxed)) return true;
                const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadBytes, length - got));
                const ssize_t n = ::pread(fd.get(), buffer, want, static_cast<off_t>(offset + got));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return failed(error, platform::errnoText(job.path));
                if (n == 0) return failed(error, "file changed while being read: " + job.path);
                sha256_update(&ctx, static_cast<std::size_t>(n), buffer);
                got += static_cast<std::uint64_t>(n);
            }
            std::uint8_t digest[SHA256_DIGEST_SIZE];
            sha256_digest(&ctx, SHA256_DIGEST_SIZE, digest);
            // Written in place: a thread that allocated would get a malloc
            // arena of its own, resident for the rest of the agent's life.
            char* out = job.digests.data() + static_cast<std::size_t>(c) * kDigestHex;
            hexInto(out, digest, sizeof digest);
            if (job.expected != nullptr &&
                job.expected->compare(static_cast<std::size_t>(c) * kDigestHex, kDigestHex, out, kDigestHex) != 0) {
                return failed(error, "file modified: " + job.path);
            }
        }
        struct stat after {};
        if (::fstat(fd.get(), &after) != 0 || !(FileIdentity::of(after) == job.id)) {
            return failed(error, "file changed while being read: " + job.path);
        }
        return true;
    }

    void stop(std::size_t index, std::string error) EXCLUDES(mu_) {
        MutexLock lock(mu_);
        if (!failure_ || index < failedAt_) {
            failure_ = std::move(error);
            failedAt_ = index;
        }
        stopped_.store(true, std::memory_order_relaxed);
    }

    const int bundleFd_;
    std::vector<HashJob>& jobs_;
    const std::vector<Segment> segments_;
    const HashBudget budget_;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> stopped_{false};
    Mutex mu_;
    std::optional<std::string> failure_ GUARDED_BY(mu_);
    std::size_t failedAt_ GUARDED_BY(mu_) = 0;
    std::size_t helpers_ GUARDED_BY(mu_) = 0;
    std::atomic<std::size_t> running_{0};  // helpers_, to watch without the lock
    std::condition_variable_any helpersDone_;
};

unsigned processorCount() {
    static const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    return processors;
}

}  // namespace

struct PendingHashes::Run {
    Run(int bundleFd, std::vector<HashJob>& j, std::vector<Segment> segments, const HashBudget& budget)
        : jobs(j), run(bundleFd, j, std::move(segments), budget) {}
    std::vector<HashJob>& jobs;
    HashRun run;
    std::string cacheRoot;
    std::vector<std::size_t> pending;
    std::optional<std::string> refused;  // before anything was read
    std::int64_t started = 0;
    std::uint64_t bytes = 0;  // to read
    std::uint64_t helpers = 0;
    bool callerHashes = false;
};

PendingHashes::PendingHashes(std::unique_ptr<Run> run) : run_(std::move(run)) {}
PendingHashes::PendingHashes(PendingHashes&&) noexcept = default;
PendingHashes& PendingHashes::operator=(PendingHashes&& other) noexcept {
    if (this != &other) {
        cancel();
        run_ = std::move(other.run_);
    }
    return *this;
}
PendingHashes::~PendingHashes() { cancel(); }

void PendingHashes::cancel() {
    if (!run_) return;
    run_->run.cancel();
    run_->run.waitForHelpers(false);
    run_.reset();
}

std::uint64_t PendingHashes::bytesToHash() const { return run_ ? run_->bytes : 0; }

bool PendingHashes::finish(std::string* error) {
    if (!run_) return failed(error, "no digests under way");
    const std::unique_ptr<Run> r = std::move(run_);
    if (r->refused) return failed(error, std::move(*r->refused));
    if (r->callerHashes) {
        ReadBuffer buffer;
        r->run.workWithBuffer(buffer);
    }
    r->run.waitForHelpers(r->helpers > 0 && r->helpers < processorCount());
    digestCache().countHashed(r->pending.size());
    if (auto failure = r->run.failure()) return failed(error, std::move(*failure));
    for (std::size_t i : r->pending) {
        const HashJob& job = r->jobs[i];
        // At the file system's clock granularity a change still to come could
        // leave the identity the same: only settled files are cached.
        if (job.id.changedNs < r->started - kDigestSettleNanoseconds) {
            digestCache().store(r->cacheRoot + "/" + job.path, job.id, job.digests);
        }
    }
    return true;
}

PendingHashes startHashing(int bundleFd, const std::string& cacheRoot, std::vector<HashJob>& jobs,
                           const HashBudget& budget, bool inBackground) {
    DigestCache& cache = digestCache();
    std::vector<std::size_t> pending;
    std::uint64_t bytes = 0;
    std::optional<std::string> refused;
    for (std::size_t i = 0; i < jobs.size() && !refused; ++i) {
        HashJob& job = jobs[i];
        if (auto cached = cache.lookup(cacheRoot + "/" + job.path, job.id)) {
            if (job.expected != nullptr && *cached != *job.expected) refused = "file modified: " + job.path;
            job.digests = std::move(*cached);
            continue;
        }
        pending.push_back(i);
        bytes += static_cast<std::uint64_t>(job.id.size);
    }
    if (!refused && bytes > budget.maxBytes) {
        refused = "bundle too large to verify: " + std::to_string(bytes) + " bytes to hash, at most " +
                  std::to_string(budget.maxBytes);
    }
    std::vector<Segment> segments;
    if (!refused) {
        for (std::size_t i : pending) {
            const std::uint64_t chunks = chunkCount(static_cast<std::uint64_t>(jobs[i].id.size));
            jobs[i].digests.assign(static_cast<std::size_t>(chunks) * kDigestHex, '0');
            for (std::uint64_t c = 0; c < chunks; c += kSegmentChunks) {
                segments.push_back({i, c, std::min(kSegmentChunks, chunks - c)});
            }
        }
        // Full chunks first, so that a small file's segment never holds up the
        // last thread while the others have finished.
        std::stable_sort(segments.begin(), segments.end(), [&jobs](const Segment& a, const Segment& b) {
            auto bytesOf = [&jobs](const Segment& s) {
                const auto size = static_cast<std::uint64_t>(jobs[s.job].id.size);
                return std::min(s.chunks * kChunkBytes, size - s.firstChunk * kChunkBytes);
            };
            return bytesOf(a) > bytesOf(b);
        });
    } else {
        pending.clear();
    }
    auto r = std::make_unique<PendingHashes::Run>(bundleFd, jobs, std::move(segments), budget);
    r->cacheRoot = cacheRoot;
    r->pending = std::move(pending);
    r->refused = std::move(refused);
    r->started = nowNs();
    r->bytes = r->refused ? 0 : bytes;
    if (r->refused || r->pending.empty()) return PendingHashes(std::move(r));
    std::uint64_t threads = 1;
    if (bytes >= kParallelBytes) {
        const std::uint64_t segmentCount = (bytes + kSegmentChunks * kChunkBytes - 1) / (kSegmentChunks * kChunkBytes);
        threads = std::max<std::uint64_t>(1, std::min<std::uint64_t>({budget.maxThreads, processorCount(), segmentCount}));
    }
    // With several threads the caller only waits: a new thread tends to
    // start on its creator's processor and to wait there until the creator
    // sleeps, so a caller that hashed too would leave one helper idle for a
    // whole chunk (measured: 3 chunks in 1.9 ms instead of 1.2 ms). In the
    // background the caller has other checks to make meanwhile: one helper
    // takes even a small amount, unless it is too small to be worth a
    // thread. (A caller that took its share after its checks was measured
    // no sooner done: the checks take about half a chunk's time.)
    std::uint64_t helpers = threads > 1 ? threads : 0;
    if (inBackground && helpers == 0 && bytes >= kBackgroundBytes && processorCount() > 1) helpers = 1;
    for (; r->helpers < helpers; ++r->helpers) {
        r->run.helperStarting();
        try {
            // Touches nothing of the run after helperDone().
            std::thread([run = &r->run] {
                // The buffer goes after the run is told: unmapping takes the
                // other processors' address translations down (tens of
                // microseconds on a virtual machine), which nobody waits for.
                ReadBuffer buffer;
                run->workWithBuffer(buffer);
                run->helperDone();
            }).detach();
        } catch (const std::system_error&) {
            r->run.helperDone();
            break;  // at the task limit: fewer threads, never a failure
        }
    }
    r->callerHashes = r->helpers < threads;
    return PendingHashes(std::move(r));
}

bool hashFiles(int bundleFd, const std::string& cacheRoot, std::vector<HashJob>& jobs, const HashBudget& budget,
               std::string* error) {
    return startHashing(bundleFd, cacheRoot, jobs, budget, false).finish(error);
}

}  // namespace detail

DigestCacheCounters digestCacheCounters() { return detail::digestCache().counters(); }

}  // namespace companion::codesign
