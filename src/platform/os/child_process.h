// Child processes: spawning by absolute path with an argument vector, waiting
// against a deadline, signals, and long-lived children whose end and output
// are reported on dispatch queues.
//
// Contracts:
// - The executable is never searched for: it must be an absolute path.
// - The child starts with an empty signal mask and every signal at its default
//   disposition. It inherits no descriptor but its three standard slots.
// - Every child is reaped exactly once: by its owner's wait, or, when a
//   Process handle is dropped while the child runs, by the reaper thread.
//   Nothing here leaves a zombie behind.
// - Signals go through the child's pidfd, so a signal never reaches another
//   process that reused the pid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/thread_annotations.h"

namespace companion::dispatch {
class Queue;
}

namespace companion::platform {

using Clock = std::chrono::steady_clock;
using Environment = std::map<std::string, std::string>;

struct SpawnOptions {
    enum class Stdio : std::uint8_t { null, pipe, inherit };

    std::string executable;                  // absolute path; argv[0] is this path
    std::vector<std::string> arguments;      // without argv[0]
    std::optional<Environment> environment;  // absent: inherit ours unchanged
    Stdio stdinMode = Stdio::null;
    Stdio stdoutMode = Stdio::pipe;
    Stdio stderrMode = Stdio::pipe;
    // A group of its own lets a stuck child be killed with its descendants.
    bool newProcessGroup = true;
    std::optional<std::string> workingDirectory;
};

enum class Stream : std::uint8_t { input = 0, output = 1, error = 2 };

enum class TerminationReason : std::uint8_t { exit, uncaughtSignal };

// As the platform reports an ended child: the exit code for a normal exit,
// the signal number for a death by signal.
struct Termination {
    TerminationReason reason = TerminationReason::exit;
    int status = 0;

    friend bool operator==(const Termination&, const Termination&) = default;
};

// A text for an errno value ("No such file or directory"); thread-safe.
std::string errorText(int errnoValue);

// Move-only handle of a started child, waited for by its owner.
class Process {
public:
    // The child, or nothing with *error set to the reason it could not start.
    static std::optional<Process> spawn(const SpawnOptions& options, std::string* error);

    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    // Closes our pipe ends. A child still unreaped is handed to the reaper.
    ~Process();

    pid_t pid() const { return pid_; }
    int pidfd() const { return pidfd_; }

    // Our end of a piped slot, -1 when the slot is not a pipe or was closed.
    int fd(Stream stream) const { return fds_[static_cast<int>(stream)]; }
    void closeFd(Stream stream);
    // Hands our end over to the caller, who then closes it.
    int releaseFd(Stream stream);

    // Non-blocking. Does not reap, so the pid (and the group id) stay
    // reserved until a wait.
    bool isRunning() const;
    // Waits for the end and reaps; nothing when the deadline passed first.
    std::optional<Termination> waitUntil(Clock::time_point deadline);
    Termination waitUntilExit();
    // Once reaped.
    const std::optional<Termination>& termination() const { return termination_; }

    // Each returns whether the signal was sent.
    bool terminate();  // SIGTERM
    bool signal(int signalNumber);
    // The child's process group. REQUIRES: spawned with newProcessGroup and
    // not reaped yet (afterwards the group id may name someone else's group).
    bool signalGroup(int signalNumber);

private:
    friend class RunningProcess;
    Process() = default;
    void reset();

    pid_t pid_ = -1;
    int pidfd_ = -1;
    int fds_[3] = {-1, -1, -1};
    std::optional<Termination> termination_;
};

// A child that outlives the call that started it (mounts, syncs). Shared;
// reaped by the reaper thread, which watches every such child's pidfd and
// output pipes with one epoll set. The reaper keeps the object alive until
// the child has ended and every output handler has seen end of file.
class RunningProcess : public std::enable_shared_from_this<RunningProcess> {
public:
    using TerminationHandler = std::function<void(Termination)>;
    // A chunk of output as read; an empty chunk once, at end of file.
    using OutputHandler = std::function<void(std::string_view chunk)>;

    static std::shared_ptr<RunningProcess> start(const SpawnOptions& options, std::string* error);
    static std::shared_ptr<RunningProcess> adopt(Process process);
    ~RunningProcess();
    RunningProcess(const RunningProcess&) = delete;
    RunningProcess& operator=(const RunningProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool isRunning() const;
    bool terminate();
    bool signal(int signalNumber);
    // The child's process group, while the child has not been reaped.
    bool signalGroup(int signalNumber);

    // Present once the child has ended and been reaped.
    std::optional<Termination> termination() const;
    // REQUIRES: !isRunning(). Waits for the reaper if it has not caught up.
    int terminationStatus() const;
    std::optional<Termination> waitUntil(Clock::time_point deadline) const;
    Termination waitUntilExit() const;

    // Runs `handler` once on `queue` when the child has ended (queued at once
    // if it already has). A later call replaces a handler that has not run.
    void setTerminationHandler(std::shared_ptr<dispatch::Queue> queue, TerminationHandler handler);
    // Delivers the output of a piped slot in order, one chunk at a time: the
    // next read waits until the handler has returned, so any queue keeps the
    // order. A slot that is not piped gives end of file at once. Only the
    // first handler of a slot counts; later calls are ignored. A piped slot
    // left without a handler is never read, and a child filling it blocks.
    void setOutputHandler(Stream stream, std::shared_ptr<dispatch::Queue> queue, OutputHandler handler);

    // Our end of the input pipe, -1 when not piped or closed.
    int stdinFd() const;
    void closeStdin();

private:
    struct ExitWatch;
    struct OutputWatch;

    explicit RunningProcess(Process& process);  // takes its pidfd and pipes
    void reaped(Termination termination);
    void outputEnded(Stream stream);

    const pid_t pid_;
    const int pidfd_;

    mutable Mutex mutex_;
    mutable std::condition_variable ended_;
    int fds_[3] GUARDED_BY(mutex_);
    bool watched_[3] GUARDED_BY(mutex_) = {false, false, false};
    std::optional<Termination> termination_ GUARDED_BY(mutex_);
    std::shared_ptr<dispatch::Queue> terminationQueue_ GUARDED_BY(mutex_);
    TerminationHandler terminationHandler_ GUARDED_BY(mutex_);
};

}  // namespace companion::platform
