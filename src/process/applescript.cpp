#include <charconv>
#include <cstdlib>

#include "platform/dispatch/dispatch.h"
#include "platform/os/locations.h"
#include "process/runner.h"

namespace companion {

namespace {

// The host may wait for the user at a password prompt for a long time.
constexpr double kScriptTimeLimit = 24 * 60 * 60;

// The platform's script host under the system root (COMPANION_SYSTEM_ROOT,
// "/" when unset).
std::string scriptHostPath() { return platform::resolveSystemPath("/usr/bin/osascript"); }

struct ScriptOutcome {
    std::optional<std::string> result;
    std::optional<std::string> error;
    std::optional<int> errorNumber;
};

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// REQUIRES: on the main thread.
ScriptOutcome executeScript(const std::string& source) {
    const CommandResult run = runCommand(scriptHostPath(), {"-"}, source, std::nullopt, kScriptTimeLimit);
    ScriptOutcome outcome;
    if (run.status == 0) {
        std::string result = run.output;
        // One newline goes and no more: "a\n\n" gives "a\n", so line ends belonging to the result
        // survive.
        if (!result.empty() && result.back() == '\n') result.pop_back();
        outcome.result = std::move(result);
        return outcome;
    }
    // A view into run.errorOutput, so run must outlive it; the text is copied when the error is
    // stored.
    std::string_view message = trimmed(run.errorOutput);
    // "message (N)": N is the error number.
    if (message.size() >= 4 && message.back() == ')') {
        // The last " (" counts, so earlier parentheses stay in the message. For "User canceled.
        // (-128)", open is 14 and the size 21, leaving 21 - 14 - 3 = 4 characters: "-128".
        const auto open = message.rfind(" (");
        if (open != std::string_view::npos) {
            const std::string_view digits = message.substr(open + 2, message.size() - open - 3);
            int number = 0;
            const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
            // The whole text between the parentheses must be an int; "(12a)" or an overflowing
            // number stays part of the message.
            if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty()) {
                outcome.errorNumber = number;
                message = trimmed(message.substr(0, open));
            }
        }
    }
    outcome.error = message.empty() ? std::string("AppleScript") : std::string(message);
    return outcome;
}

ScriptOutcome executeOnMainThread(const std::string& source) {
    // Waiting on the main queue from the main thread would wait for itself, so that case runs
    // directly.
    if (dispatch::isMainThread()) return executeScript(source);
    ScriptOutcome outcome;
    dispatch::mainQueue()->sync([&] { outcome = executeScript(source); });
    return outcome;
}

template <typename Wrap>
std::string shellLine(const std::vector<Command>& commands, Wrap wrap) {
    std::string line;
    for (const auto& command : commands) {
        std::string words;
        for (const auto& element : command) {
            // An empty argument still becomes '' and so keeps its place as a word.
            if (!words.empty()) words += ' ';
            words += shellQuoted(element);
        }
        if (!line.empty()) line += " ; ";
        line += wrap(words);
    }
    return line;
}

}  // namespace

std::string shellQuoted(std::string_view argument) {
    std::string quoted;
    quoted.reserve(argument.size() + 2);
    quoted += '\'';
    for (const char c : argument) {
        if (c == '\'') {
            // Single quotes allow no escape inside them, so the quoting is closed, an escaped
            // quote added and the quoting reopened: it's becomes 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

std::string administratorShellLine(const std::vector<Command>& commands) {
    return shellLine(commands, [](const std::string& words) { return words; });
}

std::string administratorBatchShellLine(const std::vector<Command>& commands) {
    // The shell needs the space after "{" and the ";" before "}" to see a group: { 'a' 'b'; } ; {
    // 'c'; }.
    return shellLine(commands, [](const std::string& words) { return "{ " + words + "; }"; });
}

// A single pass over the input, so backslashes added before quotes are not doubled again.
std::string appleScriptStringEscaped(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        if (c == '\\') {
            escaped += "\\\\";
        } else if (c == '"') {
            escaped += "\\\"";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

std::string administratorScript(std::string_view shellLine) {
    return "do shell script \"" + appleScriptStringEscaped(shellLine) + "\" with administrator privileges";
}

AppleScriptResult runAppleScript(const std::string& source) {
    ScriptOutcome outcome = executeOnMainThread(source);
    return AppleScriptResult{std::move(outcome.result), std::move(outcome.error)};
}

// The shell line's exit status is that of its last command, so a failure of an earlier one is not
// reported here.
AdministratorResult runAsAdministrator(const std::vector<Command>& commands) {
    if (commands.empty()) return AdministratorResult{true, ""};
    const AppleScriptResult run = runAppleScript(administratorScript(administratorShellLine(commands)));
    if (run.error) return AdministratorResult{false, *run.error};
    return AdministratorResult{true, ""};
}

AdministratorBatchResult runAdministratorBatch(const std::vector<Command>& commands) {
    if (commands.empty()) return AdministratorBatchResult{true, "", false};
    const ScriptOutcome run = executeOnMainThread(administratorScript(administratorBatchShellLine(commands)));
    if (!run.error) return AdministratorBatchResult{true, "", false};
    // -128 is AppleScript's number for a user cancel; an error without a number compares unequal
    // and reads as not cancelled.
    return AdministratorBatchResult{false, *run.error, run.errorNumber == -128};
}

}  // namespace companion
