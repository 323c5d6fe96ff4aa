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
#include <cstring>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "helpers/stand_in_io.h"

using namespace standin;

int main() {
    const long long began = monotonicNanoseconds();
    const std::string path = selfPath();
    if (path.empty()) return 97;
    const std::string script = readAll(0);
    const std::optional<std::string> line = administratorLine(script);

    nlohmann::json record;
    record["script"] = hex(script);
    record["line"] = line ? nlohmann::json(hex(*line)) : nlohmann::json(nullptr);
    record["at"] = began;
    record["pid"] = ::getpid();
    const int calls = openLockedForAppend(path + ".calls");
    if (calls < 0) return 98;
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
    const ShellRun run = runShellLine(*line);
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
