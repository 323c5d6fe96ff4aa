// A stand-in for the platform's script host (usr/bin/osascript under a
// test's system root, started with "-" and the script on standard input)
// that does what the scripts ask instead of answering canned text:
//
//   do shell script "<line>" with administrator privileges
//       runs <line> with /bin/sh (as whoever runs the host: root in CI), so
//       that administrator fallbacks really move files; the result is the
//       line's output; a failing line is an error "<its stderr> (<status>)".
//   tell application "System Events" ... every login item ...
//       lists the login items kept in P.login-items ("name<TAB>path" lines).
//   tell application "System Events" to delete login item "<name>"
//       deletes the item of that name (the string literal read back with
//       its \\ and \" escapes), error -1728 when there is none.
//
// Beside its own path P: every script is appended to P.scripts (one JSON
// line {"script": hex}); P.mode, when present, overrides the answer:
// "cancel" (the user dismissed the password request: error -128) or
// "fail" (error "Permission refused. (5)" without running anything).
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "helpers/stand_in_io.h"

namespace {

using namespace standin;

std::string readFile(const std::string& path) { return fileText(path).value_or(""); }

// The text of an AppleScript string literal that runs from `at` (just after
// its opening quote) to its closing quote; `*end` is set after that quote.
std::optional<std::string> literal(const std::string& script, std::size_t at, std::size_t* end) {
    std::string text;
    for (std::size_t i = at; i < script.size(); ++i) {
        if (script[i] == '"') {
            *end = i + 1;
            return text;
        }
        if (script[i] == '\\') {
            if (++i == script.size()) return std::nullopt;
        }
        text += script[i];
    }
    return std::nullopt;
}

int fail(const std::string& message, int number) {
    std::fprintf(stderr, "%s (%d)\n", message.c_str(), number);
    return 1;
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

int runAdministratorLine(const std::string& line) {
    const ShellRun run = runShellLine(line);
    if (run.status != 0) {
        const std::string errors = trimmed(run.errorOutput);
        return fail(errors.empty() ? "The command exited with a non-zero status." : errors, run.status);
    }
    std::fwrite(run.output.data(), 1, run.output.size(), stdout);
    return 0;
}

int loginItems(const std::string& store, const std::string& script) {
    std::vector<std::string> items;
    {
        std::ifstream in(store);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) items.push_back(line);
        }
    }
    const std::string deletePrefix = "tell application \"System Events\" to delete login item \"";
    if (script.rfind(deletePrefix, 0) == 0) {
        std::size_t end = 0;
        auto name = literal(script, deletePrefix.size(), &end);
        if (!name || end != script.size()) return fail("Expected end of line but found unknown token.", -2741);
        for (auto it = items.begin(); it != items.end(); ++it) {
            if (it->substr(0, it->find('\t')) == *name) {
                items.erase(it);
                std::ofstream rewrite(store + ".tmp");
                for (const auto& item : items) rewrite << item << "\n";
                rewrite.close();
                std::rename((store + ".tmp").c_str(), store.c_str());
                return 0;
            }
        }
        return fail("System Events got an error: Can't get login item \"" + *name + "\".", -1728);
    }
    std::string listing;
    for (const auto& item : items) listing += item + "\n";
    // The host drops one trailing newline of what it prints.
    std::printf("%s\n", listing.c_str());
    return 0;
}

}  // namespace

int main() {
    const std::string path = selfPath();
    if (path.empty()) return 97;
    const std::string script = readAll(0);
    {
        const int log = openLockedForAppend(path + ".scripts");
        if (log < 0) return 98;
        writeAll(log, nlohmann::json{{"script", hex(script)}}.dump() + "\n");
        ::close(log);
    }
    const std::string mode = trimmed(readFile(path + ".mode"));
    if (mode == "cancel") return fail("User canceled.", -128);
    if (mode == "fail") return fail("Permission refused.", 5);

    if (script.rfind("do shell script \"", 0) == 0) {
        auto line = administratorLine(script);
        if (!line) return fail("Expected end of line.", -2741);
        return runAdministratorLine(*line);
    }
    if (script.rfind("tell application \"System Events\"", 0) == 0) return loginItems(path + ".login-items", script);
    return fail("The script host does not know this script.", -2741);
}
