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
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "helpers/stand_in_io.h"

extern char** environ;

using namespace standin;

int main(int argc, char** argv) {
    const long long began = monotonicNanoseconds();
    const std::string path = selfPath();
    if (path.empty()) return 97;
    const std::string input = readAll(0);

    nlohmann::json record;
    record["argv"] = nlohmann::json::array();
    for (int i = 0; i < argc; ++i) record["argv"].push_back(hex(argv[i]));
    record["stdin"] = hex(input);
    record["env"] = nlohmann::json::array();
    for (char** e = environ; *e != nullptr; ++e) record["env"].push_back(hex(*e));
    record["pid"] = ::getpid();
    record["at"] = began;

    const int calls = openLockedForAppend(path + ".calls");
    if (calls < 0) return 98;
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
    if (auto text = fileText(path + ".answers")) {
        const auto all = nlohmann::json::parse(*text, nullptr, false);
        if (all.is_array() && !all.empty()) answer = all[std::min(index, all.size() - 1)];
    }
    if (answer.contains("delay")) {
        std::this_thread::sleep_for(std::chrono::duration<double>(answer["delay"].get<double>()));
    }
    if (answer.contains("stdout")) writeAll(1, answer["stdout"].get<std::string>());
    if (answer.contains("stderr")) writeAll(2, answer["stderr"].get<std::string>());
    return answer.value("status", 0);
}
