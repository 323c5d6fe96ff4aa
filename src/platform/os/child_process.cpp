#include "platform/os/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unordered_set>
#include <utility>

#include "platform/dispatch/dispatch.h"
#include "platform/os/log.h"

extern char** environ;

namespace companion::platform {

namespace {

// glibc 2.36 knows waitid(P_PIDFD) but does not name it yet.
constexpr idtype_t kIdPidfd = static_cast<idtype_t>(3);

void closeQuietly(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Relative timeout for ppoll; nullptr (wait forever) for time_point::max().
const timespec* timeoutUntil(Clock::time_point deadline, timespec* storage) {
    if (deadline == Clock::time_point::max()) return nullptr;
    const auto now = Clock::now();
    const auto left =
        deadline > now ? std::chrono::ceil<std::chrono::nanoseconds>(deadline - now) : std::chrono::nanoseconds(0);
    storage->tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
    storage->tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
    return storage;
}

// True once the child has exited (its pidfd turns readable), without reaping.
bool hasExited(int pidfd) {
    pollfd pfd{pidfd, POLLIN, 0};
    const timespec zero{0, 0};
    int rc;
    do {
        rc = ::ppoll(&pfd, 1, &zero, nullptr);
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
}

// Blocks until the child can be reaped (or the deadline passes).
bool waitReadable(int pidfd, Clock::time_point deadline) {
    for (;;) {
        pollfd pfd{pidfd, POLLIN, 0};
        timespec storage;
        const int rc = ::ppoll(&pfd, 1, timeoutUntil(deadline, &storage), nullptr);
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) return false;
        if (rc == 0 && Clock::now() >= deadline) return false;
    }
}

// Reaps an exited child. Nothing when it has not exited yet.
std::optional<Termination> reapPidfd(int pidfd, bool block) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    int rc;
    do {
        rc = ::waitid(kIdPidfd, static_cast<id_t>(pidfd), &info, WEXITED | (block ? 0 : WNOHANG));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        // Someone else reaped it (SIGCHLD ignored): the status is lost.
        return Termination{TerminationReason::exit, -1};
    }
    if (info.si_pid == 0) return std::nullopt;
    if (info.si_code == CLD_EXITED) return Termination{TerminationReason::exit, info.si_status};
    return Termination{TerminationReason::uncaughtSignal, info.si_status};
}

// Keeps a descriptor out of the standard slots, so that the child's dup2 of
// one pipe cannot clobber another (a daemon may run with 0..2 closed).
bool moveAboveStdio(int& fd) {
    if (fd > 2) return true;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return false;
    ::close(fd);
    fd = moved;
    return true;
}

// The reaper: one thread waiting on an epoll set of pidfds and output pipes.
// Every registration is one-shot, re-armed by its owner when it wants more.
class Reaper {
public:
    struct Watch {
        virtual ~Watch() = default;
        // On the reaper thread, once per arming.
        virtual void ready() = 0;
    };

    static Reaper& instance() {
        static Reaper* reaper = new Reaper;  // never destroyed: its thread runs to exit
        return *reaper;
    }

    void add(int fd, Watch* watch) { control(EPOLL_CTL_ADD, fd, watch); }
    // Watches the epoll set alone points to (orphans) are also held here, so
    // that one whose child outlives this process is still reachable at exit.
    void keep(Watch* watch) EXCLUDES(keptLock_) {
        MutexLock lock(keptLock_);
        kept_.insert(watch);
    }
    void forget(Watch* watch) EXCLUDES(keptLock_) {
        MutexLock lock(keptLock_);
        kept_.erase(watch);
    }
    void rearm(int fd, Watch* watch) { control(EPOLL_CTL_MOD, fd, watch); }
    void remove(int fd) { ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr); }

private:
    Reaper() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
        if (epoll_ < 0) {
            // Without the epoll set no child could ever be reaped.
            std::fprintf(stderr, "companion: epoll_create1: %s\n", errorText(errno).c_str());
            std::abort();
        }
        std::thread([this] { run(); }).detach();
    }

    void control(int op, int fd, Watch* watch) {
        epoll_event event{};
        event.events = EPOLLIN | EPOLLONESHOT;
        event.data.ptr = watch;
        // Each descriptor is added once and re-armed only while registered,
        // so only an exhausted kernel (ENOMEM, ENOSPC) fails here; a child
        // without its watch could never be reaped.
        if (::epoll_ctl(epoll_, op, fd, &event) != 0) {
            std::fprintf(stderr, "companion: epoll_ctl: %s\n", errorText(errno).c_str());
            std::abort();
        }
    }

    Mutex keptLock_;
    std::unordered_set<Watch*> kept_ GUARDED_BY(keptLock_);

    [[noreturn]] void run() {
        epoll_event events[32];
        for (;;) {
            const int n = ::epoll_wait(epoll_, events, 32, -1);
            for (int i = 0; i < n; ++i) static_cast<Watch*>(events[i].data.ptr)->ready();
        }
    }

    const int epoll_;
};

// A child whose handle was dropped while it ran: reap it when it ends.
struct OrphanWatch final : Reaper::Watch {
    explicit OrphanWatch(int pidfd) : pidfd_(pidfd) {}

    void ready() override {
        if (!reapPidfd(pidfd_, false)) {
            Reaper::instance().rearm(pidfd_, this);
            return;
        }
        Reaper::instance().remove(pidfd_);
        ::close(pidfd_);
        Reaper::instance().forget(this);
        delete this;
    }

    const int pidfd_;
};

}  // namespace

std::string errorText(int errnoValue) {
    if (const char* text = ::strerrordesc_np(errnoValue)) return text;
    return "Unknown error " + std::to_string(errnoValue);
}

// ---- Process

std::optional<Process> Process::spawn(const SpawnOptions& options, std::string* error) {
    auto fail = [error](int errnoValue) -> std::optional<Process> {
        if (error) *error = errorText(errnoValue);
        return std::nullopt;
    };
    if (options.executable.empty()) return fail(ENOENT);
    if (options.executable.front() != '/') return fail(EINVAL);

    std::vector<char*> argv;
    argv.reserve(options.arguments.size() + 2);
    argv.push_back(const_cast<char*>(options.executable.c_str()));
    for (const auto& argument : options.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> environmentEntries;
    std::vector<char*> envp;
    char** childEnvironment = environ;
    if (options.environment) {
        environmentEntries.reserve(options.environment->size());
        envp.reserve(options.environment->size() + 1);
        for (const auto& [key, value] : *options.environment) {
            environmentEntries.push_back(key + "=" + value);
            envp.push_back(environmentEntries.back().data());
        }
        envp.push_back(nullptr);
        childEnvironment = envp.data();
    }

    Process process;
    struct ChildEnds {
        int fds[3] = {-1, -1, -1};
        ~ChildEnds() {
            for (int& fd : fds) closeQuietly(fd);
        }
    } childEnds;
    const SpawnOptions::Stdio modes[3] = {options.stdinMode, options.stdoutMode, options.stderrMode};
    for (int slot = 0; slot < 3; ++slot) {
        if (modes[slot] != SpawnOptions::Stdio::pipe) continue;
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return fail(errno);
        const int childSide = slot == 0 ? 0 : 1;
        childEnds.fds[slot] = ends[childSide];
        process.fds_[slot] = ends[1 - childSide];
        if (!moveAboveStdio(childEnds.fds[slot]) || !moveAboveStdio(process.fds_[slot])) return fail(errno);
    }

    posix_spawn_file_actions_t actions;
    if (const int rc = ::posix_spawn_file_actions_init(&actions)) return fail(rc);
    struct ActionsGuard {
        posix_spawn_file_actions_t* actions;
        ~ActionsGuard() { ::posix_spawn_file_actions_destroy(actions); }
    } actionsGuard{&actions};
    for (int slot = 0; slot < 3; ++slot) {
        int rc = 0;
        switch (modes[slot]) {
            case SpawnOptions::Stdio::pipe:
                rc = ::posix_spawn_file_actions_adddup2(&actions, childEnds.fds[slot], slot);
                break;
            case SpawnOptions::Stdio::null:
                rc =
                    ::posix_spawn_file_actions_addopen(&actions, slot, "/dev/null", slot == 0 ? O_RDONLY : O_WRONLY, 0);
                break;
            case SpawnOptions::Stdio::inherit:
                break;
        }
        if (rc != 0) return fail(rc);
    }
    // Ours are all close-on-exec; this also catches descriptors that other
    // code opened without the flag.
    if (const int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3)) return fail(rc);
    if (options.workingDirectory) {
        if (const int rc = ::posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory->c_str()))
            return fail(rc);
    }

    posix_spawnattr_t attributes;
    if (const int rc = ::posix_spawnattr_init(&attributes)) return fail(rc);
    struct AttributesGuard {
        posix_spawnattr_t* attributes;
        ~AttributesGuard() { ::posix_spawnattr_destroy(attributes); }
    } attributesGuard{&attributes};
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.newProcessGroup) flags |= POSIX_SPAWN_SETPGROUP;
    sigset_t emptySet;
    sigset_t allSignals;
    sigemptyset(&emptySet);
    sigfillset(&allSignals);
    ::posix_spawnattr_setflags(&attributes, flags);
    ::posix_spawnattr_setsigmask(&attributes, &emptySet);
    ::posix_spawnattr_setsigdefault(&attributes, &allSignals);
    ::posix_spawnattr_setpgroup(&attributes, 0);

    pid_t pid = -1;
    const int rc =
        ::posix_spawn(&pid, options.executable.c_str(), &actions, &attributes, argv.data(), childEnvironment);
    if (rc != 0) return fail(rc);  // glibc has reaped the failed child
    for (int& fd : childEnds.fds) closeQuietly(fd);

    // The child cannot be reaped by anyone else before this, so the pid
    // still names it.
    const int pidfd = ::pidfd_open(pid, 0);
    if (pidfd < 0) {
        const int openError = errno;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return fail(openError);
    }
    process.pid_ = pid;
    process.pidfd_ = pidfd;
    return process;
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      termination_(std::exchange(other.termination_, std::nullopt)) {
    for (int i = 0; i < 3; ++i) fds_[i] = std::exchange(other.fds_[i], -1);
}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        reset();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::exchange(other.pidfd_, -1);
        termination_ = std::exchange(other.termination_, std::nullopt);
        for (int i = 0; i < 3; ++i) fds_[i] = std::exchange(other.fds_[i], -1);
    }
    return *this;
}

Process::~Process() { reset(); }

void Process::reset() {
    for (int& fd : fds_) closeQuietly(fd);
    if (pidfd_ >= 0) {
        if (termination_) {
            ::close(pidfd_);
        } else {
            auto* watch = new OrphanWatch(pidfd_);
            Reaper::instance().keep(watch);
            Reaper::instance().add(pidfd_, watch);
        }
        pidfd_ = -1;
    }
    pid_ = -1;
    termination_.reset();
}

void Process::closeFd(Stream stream) { closeQuietly(fds_[static_cast<int>(stream)]); }

int Process::releaseFd(Stream stream) { return std::exchange(fds_[static_cast<int>(stream)], -1); }

bool Process::isRunning() const {
    if (pidfd_ < 0 || termination_) return false;
    return !hasExited(pidfd_);
}

std::optional<Termination> Process::waitUntil(Clock::time_point deadline) {
    if (termination_ || pidfd_ < 0) return termination_;
    if (!waitReadable(pidfd_, deadline)) return std::nullopt;
    termination_ = reapPidfd(pidfd_, true);
    return termination_;
}

Termination Process::waitUntilExit() {
    const auto termination = waitUntil(Clock::time_point::max());
    return termination.value_or(Termination{TerminationReason::exit, -1});
}

bool Process::terminate() { return signal(SIGTERM); }

bool Process::signal(int signalNumber) {
    return pidfd_ >= 0 && ::pidfd_send_signal(pidfd_, signalNumber, nullptr, 0) == 0;
}

bool Process::signalGroup(int signalNumber) {
    return pidfd_ >= 0 && !termination_ && ::killpg(pid_, signalNumber) == 0;
}

// ---- RunningProcess

struct RunningProcess::ExitWatch final : Reaper::Watch {
    explicit ExitWatch(std::shared_ptr<RunningProcess> process) : process_(std::move(process)) {}

    void ready() override {
        std::optional<Termination> termination;
        {
            // Reaping under the lock orders it against signalGroup().
            MutexLock lock(process_->mutex_);
            termination = reapPidfd(process_->pidfd_, false);
            if (termination) process_->termination_ = termination;
        }
        if (!termination) {
            Reaper::instance().rearm(process_->pidfd_, this);
            return;
        }
        Reaper::instance().remove(process_->pidfd_);
        process_->reaped(*termination);
        delete this;  // may drop the last reference to the process
    }

    std::shared_ptr<RunningProcess> process_;
};

struct RunningProcess::OutputWatch final : Reaper::Watch {
    OutputWatch(std::shared_ptr<RunningProcess> process, Stream stream, int fd, std::shared_ptr<dispatch::Queue> queue,
                OutputHandler handler)
        : process_(std::move(process)),
          stream_(stream),
          fd_(fd),
          queue_(std::move(queue)),
          handler_(std::move(handler)) {}

    void ready() override {
        bool ended;
        {
            MutexLock lock(mutex_);
            ended = readOnce();
        }
        if (ended) delete this;
    }

    // Returns true at end of file, when the watch is done.
    bool readOnce() REQUIRES(mutex_) {
        char buffer[64 * 1024];
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            Reaper::instance().rearm(fd_, this);
            return false;
        }
        if (n > 0) {
            // The next read waits for this handler: chunks stay in order on
            // any queue, and a slow handler holds the writer back. The lock
            // around the re-arming orders this handler before the next read
            // for the memory model too, not only through the kernel.
            queue_->async([this, chunk = std::string(buffer, static_cast<std::size_t>(n))] {
                handler_(chunk);
                MutexLock lock(mutex_);
                Reaper::instance().rearm(fd_, this);
            });
            return false;
        }
        // End of file (or a read error, which ends the stream as well).
        Reaper::instance().remove(fd_);
        process_->outputEnded(stream_);
        queue_->async([handler = std::move(handler_)] { handler(std::string_view()); });
        return true;
    }

    Mutex mutex_;
    std::shared_ptr<RunningProcess> process_;
    const Stream stream_;
    const int fd_;
    std::shared_ptr<dispatch::Queue> queue_;
    OutputHandler handler_;
};

RunningProcess::RunningProcess(Process& process)
    : pid_(std::exchange(process.pid_, -1)), pidfd_(std::exchange(process.pidfd_, -1)) {
    MutexLock lock(mutex_);
    for (int i = 0; i < 3; ++i) fds_[i] = std::exchange(process.fds_[i], -1);
    termination_ = std::exchange(process.termination_, std::nullopt);
}

std::shared_ptr<RunningProcess> RunningProcess::start(const SpawnOptions& options, std::string* error) {
    std::string why;
    auto process = Process::spawn(options, &why);
    if (!process) {
        logLine("could not start " + options.executable + ": " + why);
        if (error) *error = std::move(why);
        return nullptr;
    }
    return adopt(std::move(*process));
}

std::shared_ptr<RunningProcess> RunningProcess::adopt(Process process) {
    if (process.pidfd_ < 0) return nullptr;
    std::shared_ptr<RunningProcess> running(new RunningProcess(process));
    if (!running->termination()) {
        auto* watch = new ExitWatch(running);
        Reaper::instance().add(running->pidfd_, watch);
    }
    return running;
}

RunningProcess::~RunningProcess() {
    MutexLock lock(mutex_);
    for (int& fd : fds_) closeQuietly(fd);
    if (pidfd_ >= 0) ::close(pidfd_);
}

bool RunningProcess::isRunning() const {
    {
        MutexLock lock(mutex_);
        if (termination_) return false;
    }
    return !hasExited(pidfd_);
}

bool RunningProcess::terminate() { return signal(SIGTERM); }

bool RunningProcess::signal(int signalNumber) { return ::pidfd_send_signal(pidfd_, signalNumber, nullptr, 0) == 0; }

bool RunningProcess::signalGroup(int signalNumber) {
    MutexLock lock(mutex_);
    return !termination_ && ::killpg(pid_, signalNumber) == 0;
}

std::optional<Termination> RunningProcess::termination() const {
    MutexLock lock(mutex_);
    return termination_;
}

int RunningProcess::terminationStatus() const { return waitUntilExit().status; }

std::optional<Termination> RunningProcess::waitUntil(Clock::time_point deadline) const {
    MutexLock lock(mutex_);
    // The condition variable waits on the mutex that `lock` holds.
    std::unique_lock<std::mutex> native(mutex_.native(), std::adopt_lock);
    while (!termination_) {
        if (deadline == Clock::time_point::max()) {
            ended_.wait(native);
        } else if (ended_.wait_until(native, deadline) == std::cv_status::timeout) {
            break;
        }
    }
    native.release();
    return termination_;
}

Termination RunningProcess::waitUntilExit() const {
    return waitUntil(Clock::time_point::max()).value_or(Termination{TerminationReason::exit, -1});
}

void RunningProcess::reaped(Termination termination) {
    std::shared_ptr<dispatch::Queue> queue;
    TerminationHandler handler;
    {
        MutexLock lock(mutex_);
        queue = std::move(terminationQueue_);
        handler = std::move(terminationHandler_);
        terminationHandler_ = nullptr;
    }
    ended_.notify_all();
    if (queue && handler) queue->async([handler = std::move(handler), termination] { handler(termination); });
}

void RunningProcess::setTerminationHandler(std::shared_ptr<dispatch::Queue> queue, TerminationHandler handler) {
    Termination ended;
    {
        MutexLock lock(mutex_);
        if (!termination_) {
            terminationQueue_ = std::move(queue);
            terminationHandler_ = std::move(handler);
            return;
        }
        ended = *termination_;
    }
    if (queue && handler) queue->async([handler = std::move(handler), ended] { handler(ended); });
}

void RunningProcess::setOutputHandler(Stream stream, std::shared_ptr<dispatch::Queue> queue, OutputHandler handler) {
    int fd;
    {
        MutexLock lock(mutex_);
        if (stream == Stream::input) {
            fd = -1;
        } else if (watched_[static_cast<int>(stream)]) {
            return;  // the first handler keeps the stream
        } else {
            fd = fds_[static_cast<int>(stream)];
            watched_[static_cast<int>(stream)] = true;
        }
    }
    if (fd < 0) {
        queue->async([handler = std::move(handler)] { handler(std::string_view()); });
        return;
    }
    auto* watch = new OutputWatch(shared_from_this(), stream, fd, std::move(queue), std::move(handler));
    Reaper::instance().add(fd, watch);
}

void RunningProcess::outputEnded(Stream stream) {
    MutexLock lock(mutex_);
    closeQuietly(fds_[static_cast<int>(stream)]);
}

int RunningProcess::stdinFd() const {
    MutexLock lock(mutex_);
    return fds_[0];
}

void RunningProcess::closeStdin() {
    MutexLock lock(mutex_);
    closeQuietly(fds_[0]);
}

}  // namespace companion::platform
