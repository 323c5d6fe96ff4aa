#include "process/runner.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os/log.h"

namespace companion {

namespace {

using platform::Clock;
using platform::Process;
using platform::SpawnOptions;
using platform::Stream;

Clock::duration durationOf(double seconds) {
    if (!(seconds > 0)) return Clock::duration::zero();
    constexpr double kLongest = 1e9;  // about 30 years; keeps the sum from overflowing
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(seconds < kLongest ? seconds : kLongest));
}

timespec timespecUntil(Clock::time_point when, Clock::time_point now) {
    const auto left =
        when > now ? std::chrono::ceil<std::chrono::nanoseconds>(when - now) : std::chrono::nanoseconds(0);
    return timespec{static_cast<time_t>(left.count() / 1'000'000'000), static_cast<long>(left.count() % 1'000'000'000)};
}

// Writing to a pipe whose reader is gone raises SIGPIPE in the writing thread.
// While the input is written, SIGPIPE is blocked in this thread only, and the
// one a failed write left pending is taken back, so the process-wide
// disposition stays whatever the program chose.
class SigpipeBlock {
public:
    explicit SigpipeBlock(bool active) : active_(active) {
        if (!active_) return;
        sigemptyset(&set_);
        sigaddset(&set_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set_, &previous_);
        wasBlocked_ = sigismember(&previous_, SIGPIPE) == 1;
        if (wasBlocked_) {
            sigset_t pending;
            sigpending(&pending);
            wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        }
    }
    ~SigpipeBlock() {
        if (!active_) return;
        if (raised_ && !wasPending_) {
            const timespec zero{0, 0};
            while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        if (!wasBlocked_) pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

    void notePipeError() { raised_ = true; }

private:
    bool active_;
    bool wasBlocked_ = false;
    bool wasPending_ = false;
    bool raised_ = false;
    sigset_t set_;
    sigset_t previous_;
};

// One poll loop in the calling thread over the child's pidfd, both outputs
// and the input: no helper threads, no sleeping between looks.
class Collector {
public:
    Collector(Process& child, std::string_view input, Clock::time_point deadline, bool repairOutput)
        : child_(child),
          input_(input),
          deadline_(deadline),
          repairOutput_(repairOutput),
          sigpipe_(child.fd(Stream::input) >= 0) {}

    CommandResult run() {
        startInput();
        for (;;) {
            if (exited_ && child_.fd(Stream::output) < 0 && child_.fd(Stream::error) < 0) break;
            const auto now = Clock::now();
            if (now >= nextEvent()) {
                if (!onTimer(now)) break;
                continue;
            }
            pollfd fds[4];
            Stream streams[4];
            int count = 0;
            int pidIndex = -1;
            if (!exited_) {
                pidIndex = count;
                fds[count++] = pollfd{child_.pidfd(), POLLIN, 0};
            }
            for (const Stream stream : {Stream::output, Stream::error, Stream::input}) {
                const int fd = child_.fd(stream);
                if (fd < 0) continue;
                streams[count] = stream;
                fds[count++] = pollfd{fd, static_cast<short>(stream == Stream::input ? POLLOUT : POLLIN), 0};
            }
            const timespec timeout = timespecUntil(nextEvent(), now);
            const int ready = ::ppoll(fds, static_cast<nfds_t>(count), &timeout, nullptr);
            if (ready <= 0) continue;  // timer or EINTR: the loop head decides
            for (int i = 0; i < count; ++i) {
                if (fds[i].revents == 0) continue;
                if (i == pidIndex) {
                    onExit();
                } else if (streams[i] == Stream::input) {
                    writeInput();
                } else {
                    readOutput(streams[i]);
                }
            }
        }
        const auto status = termination_ ? termination_->status : -1;
        if (repairOutput_) output_ = utf8Repaired(std::move(output_));
        return CommandResult{status, std::move(output_), utf8Repaired(std::move(error_))};
    }

private:
    void startInput() {
        const int fd = child_.fd(Stream::input);
        if (fd < 0) return;
        // An empty pipe takes PIPE_BUF bytes without blocking; a longer input
        // is written from the poll loop, between reads, so that a child that
        // writes before it reads cannot deadlock us.
        if (input_.size() > PIPE_BUF) ::fcntl(fd, F_SETFL, O_NONBLOCK);
        writeInput();
    }

    void writeInput() {
        const int fd = child_.fd(Stream::input);
        while (!input_.empty()) {
            const ssize_t n = ::write(fd, input_.data(), input_.size());
            if (n > 0) {
                input_.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return;
            if (n < 0 && errno == EPIPE) sigpipe_.notePipeError();
            break;  // the child closed its input: the rest is dropped
        }
        child_.closeFd(Stream::input);
    }

    void readOutput(Stream stream) {
        char buffer[64 * 1024];
        const ssize_t n = ::read(child_.fd(stream), buffer, sizeof buffer);
        if (n > 0) {
            (stream == Stream::output ? output_ : error_).append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            child_.closeFd(stream);
        }
    }

    void onExit() {
        // While the child is unreaped its pid still names its process group,
        // so what is left of the group after a time-out can be killed safely.
        if (terminated_) child_.signalGroup(SIGKILL);
        termination_ = child_.waitUntil(Clock::now());
        if (!termination_) return;
        exited_ = true;
        exitedAt_ = Clock::now();
        child_.closeFd(Stream::input);
    }

    Clock::time_point nextEvent() const {
        if (exited_) return exitedAt_ + kDrainGrace;
        if (!terminated_) return deadline_;
        if (!killed_) return terminatedAt_ + kKillGrace;
        return killedAt_ + kAbandonGrace;
    }

    // Returns false when collection ends.
    bool onTimer(Clock::time_point now) {
        if (exited_) return false;  // a descendant holds an output open
        if (!terminated_) {
            child_.terminate();
            terminated_ = true;
            terminatedAt_ = now;
            return true;
        }
        if (!killed_) {
            child_.signalGroup(SIGKILL);
            child_.signal(SIGKILL);
            killed_ = true;
            killedAt_ = now;
            return true;
        }
        // Unkillable for now (stuck in the kernel): the reaper will reap it
        // when the Process handle goes.
        termination_ = platform::Termination{platform::TerminationReason::uncaughtSignal, SIGKILL};
        return false;
    }

    Process& child_;
    std::string_view input_;
    const Clock::time_point deadline_;
    const bool repairOutput_;
    SigpipeBlock sigpipe_;
    std::string output_;
    std::string error_;
    std::optional<platform::Termination> termination_;
    bool exited_ = false;
    bool terminated_ = false;
    bool killed_ = false;
    Clock::time_point exitedAt_;
    Clock::time_point terminatedAt_;
    Clock::time_point killedAt_;
};

}  // namespace

namespace {

CommandResult collectCommand(const std::string& executable, const std::vector<std::string>& arguments,
                             const std::optional<std::string>& input,
                             const std::optional<platform::Environment>& environment, double timeLimit,
                             bool repairOutput) {
    SpawnOptions options;
    options.executable = executable;
    options.arguments = arguments;
    options.environment = environment;
    options.stdinMode = input ? SpawnOptions::Stdio::pipe : SpawnOptions::Stdio::null;
    options.stdoutMode = SpawnOptions::Stdio::pipe;
    options.stderrMode = SpawnOptions::Stdio::pipe;
    options.newProcessGroup = true;

    std::string error;
    auto child = Process::spawn(options, &error);
    if (!child) {
        // The path only: arguments may name what the user works on.
        platform::logLine("could not start " + executable + ": " + error);
        return CommandResult{-1, "", std::move(error)};
    }
    const auto deadline = Clock::now() + durationOf(timeLimit);
    return Collector(*child, input ? std::string_view(*input) : std::string_view(), deadline, repairOutput).run();
}

}  // namespace

CommandResult runCommand(const std::string& executable, const std::vector<std::string>& arguments,
                         const std::optional<std::string>& input,
                         const std::optional<platform::Environment>& environment, double timeLimit) {
    return collectCommand(executable, arguments, input, environment, timeLimit, true);
}

CommandResult runCommandKeepingOutputBytes(const std::string& executable, const std::vector<std::string>& arguments,
                                           const std::optional<std::string>& input,
                                           const std::optional<platform::Environment>& environment, double timeLimit) {
    return collectCommand(executable, arguments, input, environment, timeLimit, false);
}

void waitThenTerminate(platform::Process& process) {
    if (!process.waitUntil(Clock::now() + std::chrono::seconds(3))) process.terminate();
}

void waitThenTerminate(platform::RunningProcess& process) {
    if (!process.waitUntil(Clock::now() + std::chrono::seconds(3))) process.terminate();
}

}  // namespace companion
