// A stand-in for a system tool: installed (copied) at the tool's path, it
// records every call and answers as the test told it.
//
// Beside its own executable path P (from /proc/self/exe):
//   P.calls    one JSON line per call, appended under a lock:
//              {"argv": [hex...], "stdin": hex, "env": [hex...], "pid": N,
//               "at": N}
//              (every text hex-encoded, so that any bytes survive; "at" is
//              CLOCK_MONOTONIC in nanoseconds when the call began, so that
//              calls of different tools can be put in order)
//   P.answers  a JSON array; call number i (from 0) takes entry i, the last
//              entry answers every later call. An entry:
//              {"stdout": text, "stderr": text, "status": N, "delay": seconds}
//              with every key optional. No file: empty output, status 0.
// Standard input is always read to its end before the answer.
#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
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

}  // namespace

int main(int argc, char** argv) {
    timespec began{};
    ::clock_gettime(CLOCK_MONOTONIC, &began);
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return 97;
    const std::string path(self, static_cast<std::size_t>(length));

    std::string input;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n <= 0) break;
        input.append(buffer, static_cast<std::size_t>(n));
    }

    nlohmann::json record;
    record["argv"] = nlohmann::json::array();
    for (int i = 0; i < argc; ++i) record["argv"].push_back(hex(argv[i]));
    record["stdin"] = hex(input);
    record["env"] = nlohmann::json::array();
    for (char** e = environ; *e != nullptr; ++e) record["env"].push_back(hex(*e));
    record["pid"] = ::getpid();
    record["at"] = static_cast<long long>(began.tv_sec) * 1000000000LL + began.tv_nsec;

    const int calls = ::open((path + ".calls").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (calls < 0) return 98;
    ::flock(calls, LOCK_EX);
    std::size_t index = 0;
    {
        std::ifstream earlier(path + ".calls");
        std::string line;
        while (std::getline(earlier, line)) ++index;
    }
    writeAll(calls, record.dump() + "\n");
    ::flock(calls, LOCK_UN);
    ::close(calls);

    nlohmann::json answer = nlohmann::json::object();
    std::ifstream answers(path + ".answers");
    if (answers) {
        std::stringstream text;
        text << answers.rdbuf();
        const auto all = nlohmann::json::parse(text.str(), nullptr, false);
        if (all.is_array() && !all.empty()) answer = all[std::min(index, all.size() - 1)];
    }
    if (answer.contains("delay")) {
        std::this_thread::sleep_for(std::chrono::duration<double>(answer["delay"].get<double>()));
    }
    if (answer.contains("stdout")) writeAll(1, answer["stdout"].get<std::string>());
    if (answer.contains("stderr")) writeAll(2, answer["stderr"].get<std::string>());
    return answer.value("status", 0);
}
