#include "support/output_log.h"

#include <unistd.h>

#include <cerrno>
#include <thread>

namespace companion::testing {

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::shared_ptr<OutputLog> OutputLog::collect(int fd) {
    std::shared_ptr<OutputLog> log(new OutputLog());
    // Detached: a descendant of the child may hold the pipe open past the
    // child's end, and nobody should wait for that.
    std::thread([log, fd] {
        char chunk[16384];
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            [[maybe_unused]] const ssize_t w = ::write(2, chunk, static_cast<std::size_t>(n));
            log->append(chunk, static_cast<std::size_t>(n));
        }
        ::close(fd);
    }).detach();
    return log;
}

void OutputLog::append(const char* bytes, std::size_t n) {
    MutexLock lock(mutex_);
    text_.append(bytes, n);
}

std::string OutputLog::text() const {
    MutexLock lock(mutex_);
    return text_;
}

std::size_t OutputLog::size() const {
    MutexLock lock(mutex_);
    return text_.size();
}

bool OutputLog::waitFor(const std::string& what, std::chrono::duration<double> timeout, std::size_t from) const {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    for (;;) {
        if (text().find(what, from) != std::string::npos) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace companion::testing
