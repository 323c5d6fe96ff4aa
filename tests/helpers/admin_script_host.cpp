// A stand-in for the platform's script host (usr/bin/osascript under a
// test's system root), started as `osascript -` with the script on standard
// input.
//
// An administrator run, the whole script being
//     do shell script "<line>" with administrator privileges
// is parsed as the platform would (\\ and \" are the literal's escapes, an
// unescaped " ends it), and its shell line really runs with /bin/sh -c (as
// root in CI, as the superuser on the platform). A status other than 0
// becomes the error "<standard error> (<status>)". Any other script answers
// as P.answer says.
//
// Beside its own executable path P:
//   P.calls     one JSON line per call: {"script": hex, "line": hex or null,
//               "at": CLOCK_MONOTONIC ns when the call began, "pid": N}
//   P.prompt    what the user does at the password prompt of an administrator
//               run: "cancel" (the platform's error -128, nothing runs) or
//               "password <text>" (typed; held only in this process's memory
//               while the line runs, as the platform's authorization holds
//               it). No file: the user is already authorized.
//   P.answer    for other scripts: {"stdout": text, "stderr": text,
//               "status": N}, each key optional; no file: "", status 0.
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

#include <nlohmann/json.hpp>

namespace {

std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

void writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

std::string readAll(int fd) {
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

std::optional<std::string> fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The shell line of `do shell script "…" with administrator privileges`.
std::optional<std::string> administratorLine(const std::string& script) {
    const std::string head = "do shell script \"";
    const std::string tail = "\" with administrator privileges";
    if (script.size() < head.size() + tail.size() || script.compare(0, head.size(), head) != 0 ||
        script.compare(script.size() - tail.size(), tail.size(), tail) != 0) {
        return std::nullopt;
    }
    const std::string literal = script.substr(head.size(), script.size() - head.size() - tail.size());
    std::string line;
    for (std::size_t i = 0; i < literal.size(); ++i) {
        if (literal[i] == '"') return std::nullopt;
        if (literal[i] != '\\') {
            line += literal[i];
            continue;
        }
        if (++i == literal.size() || (literal[i] != '\\' && literal[i] != '"')) return std::nullopt;
        line += literal[i];
    }
    return line;
}

struct ShellRun {
    int status = 0;
    std::string output;
    std::string errorOutput;
};

ShellRun runLine(const std::string& line) {
    ShellRun run;
    const int out = ::memfd_create("out", MFD_CLOEXEC);
    const int err = ::memfd_create("err", MFD_CLOEXEC);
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
    return run;
}

}  // namespace

int main() {
    timespec began{};
    ::clock_gettime(CLOCK_MONOTONIC, &began);
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return 97;
    const std::string path(self, static_cast<std::size_t>(length));
    const std::string script = readAll(0);
    const std::optional<std::string> line = administratorLine(script);

    nlohmann::json record;
    record["script"] = hex(script);
    record["line"] = line ? nlohmann::json(hex(*line)) : nlohmann::json(nullptr);
    record["at"] = static_cast<long long>(began.tv_sec) * 1000000000LL + began.tv_nsec;
    record["pid"] = ::getpid();
    const int calls = ::open((path + ".calls").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (calls < 0) return 98;
    ::flock(calls, LOCK_EX);
    writeAll(calls, record.dump() + "\n");
    ::close(calls);

    if (!line) {
        nlohmann::json answer = nlohmann::json::object();
        if (auto text = fileText(path + ".answer")) {
            answer = nlohmann::json::parse(*text, nullptr, false);
            if (!answer.is_object()) answer = nlohmann::json::object();
        }
        writeAll(1, answer.value("stdout", std::string()));
        writeAll(2, answer.value("stderr", std::string()));
        return answer.value("status", 0);
    }

    std::string typed;  // the password, if the user typed one
    if (auto prompt = fileText(path + ".prompt")) {
        if (*prompt == "cancel") {
            writeAll(2, "User canceled. (-128)\n");
            return 1;
        }
        if (prompt->rfind("password ", 0) == 0) typed = prompt->substr(9);
    }
    const ShellRun run = runLine(*line);
    // Gone before the answer: nothing of it outlives the authorization.
    explicit_bzero(typed.data(), typed.size());
    if (run.status != 0) {
        std::string message = run.errorOutput;
        while (!message.empty() && message.back() == '\n') message.pop_back();
        writeAll(2, message + " (" + std::to_string(run.status) + ")\n");
        return 1;
    }
    std::string output = run.output;
    if (!output.empty() && output.back() == '\n') output.pop_back();
    writeAll(1, output + "\n");
    return 0;
}
