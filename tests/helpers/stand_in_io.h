// What the stand-ins for system tools share: their own path (their files
// lie beside it), whole reads and writes, hex records appended under a lock,
// and the administrator shell line of the script host, run with /bin/sh.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace standin {

// This program's path (from /proc/self/exe); empty when unreadable.
inline std::string selfPath() {
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    return length > 0 ? std::string(self, static_cast<std::size_t>(length)) : std::string();
}

// CLOCK_MONOTONIC in nanoseconds, so that calls of different tools can be
// put in order.
inline long long monotonicNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

inline std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

inline void writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

inline std::string readAll(int fd) {
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

inline std::optional<std::string> fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// `path` opened for appending and locked against the other calls; -1 when
// it cannot be opened. Closing it releases the lock.
inline int openLockedForAppend(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) ::flock(fd, LOCK_EX);
    return fd;
}

// The reading of an AppleScript string literal: \\ and \" are the escapes,
// and an unescaped " would end the literal. Nothing when `escaped` could not
// stand between two double quotes.
inline std::optional<std::string> appleScriptUnescaped(std::string_view escaped) {
    std::string text;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] == '"') return std::nullopt;
        if (escaped[i] != '\\') {
            text += escaped[i];
            continue;
        }
        if (++i == escaped.size() || (escaped[i] != '\\' && escaped[i] != '"')) return std::nullopt;
        text += escaped[i];
    }
    return text;
}

// The shell line of `do shell script "<line>" with administrator privileges`
// (the whole script), read back as the platform reads the literal.
inline std::optional<std::string> administratorLine(const std::string& script) {
    const std::string head = "do shell script \"";
    const std::string tail = "\" with administrator privileges";
    if (script.size() < head.size() + tail.size() || script.compare(0, head.size(), head) != 0 ||
        script.compare(script.size() - tail.size(), tail.size(), tail) != 0) {
        return std::nullopt;
    }
    return appleScriptUnescaped(
        std::string_view(script).substr(head.size(), script.size() - head.size() - tail.size()));
}

struct ShellRun {
    int status = 0;  // the exit status, or 128 + the signal
    std::string output;
    std::string errorOutput;
};

// `line` run by /bin/sh -c with no input, its outputs kept whole.
inline ShellRun runShellLine(const std::string& line) {
    ShellRun run;
    const int out = ::memfd_create("out", MFD_CLOEXEC);
    const int err = ::memfd_create("err", MFD_CLOEXEC);
    if (out < 0 || err < 0) {
        run.status = 127;
        run.errorOutput = "no memory file for the outputs";
        return run;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ::lseek(out, 0, SEEK_SET);
    ::lseek(err, 0, SEEK_SET);
    run.output = readAll(out);
    run.errorOutput = readAll(err);
    ::close(out);
    ::close(err);
    return run;
}

}  // namespace standin
