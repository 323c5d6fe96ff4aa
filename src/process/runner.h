// Running programs: one-shot commands with collected output, the grace-then-
// terminate stop of long-lived children, AppleScript, and administrator runs.
// Nothing here keeps state between calls, and nothing throws.
#pragma once

#include "platform/os/text.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/child_process.h"

namespace companion {

struct CommandResult {
    // The termination status (exit code, or the number of the signal that
    // ended the child); -1 when the program could not be started.
    std::int32_t status = 0;
    std::string output;       // standard output, UTF-8 with U+FFFD repairs
    std::string errorOutput;  // standard error likewise; the start error's text on a start failure

    friend bool operator==(const CommandResult&, const CommandResult&) = default;
};

// After SIGTERM at the time limit, a child still running gets SIGKILL, with
// its process group, this much later.
inline constexpr std::chrono::milliseconds kKillGrace{2000};
// After SIGKILL, a child that still has not ended (stuck in the kernel) is left
// to the reaper and reported with status SIGKILL.
inline constexpr std::chrono::milliseconds kAbandonGrace{2000};
// Once the child has exited, output still held open by a descendant is
// collected for this much longer.
inline constexpr std::chrono::milliseconds kDrainGrace{500};

// Starts `executable` (an absolute path, never searched) with `arguments`,
// writes `input` whole to its standard input (absent: the null device), and
// collects both outputs until the child has exited and both are closed.
// `environment` absent: the child inherits ours; present: it is the child's
// whole environment. At `timeLimit` seconds the child gets SIGTERM, once;
// then the bounds above apply, and when the limit was reached whatever is
// left of its process group is killed before returning. The child is reaped
// before this returns. Blocks the calling thread: never call it on the main
// thread. Thread-safe; calls share nothing.
CommandResult runCommand(const std::string& executable, const std::vector<std::string>& arguments,
                         const std::optional<std::string>& input,
                         const std::optional<platform::Environment>& environment, double timeLimit);

// What takes runCommand's place where a caller is given its runner, so that
// a test can answer instead of the tool.
using CommandRunner = std::function<CommandResult(
    const std::string& executable, const std::vector<std::string>& arguments, const std::optional<std::string>& input,
    const std::optional<platform::Environment>& environment, double timeLimit)>;

// As runCommand, but standard output comes back byte for byte, without the
// UTF-8 repair: for listings of file names, which need not be UTF-8.
CommandResult runCommandKeepingOutputBytes(const std::string& executable, const std::vector<std::string>& arguments,
                                           const std::optional<std::string>& input,
                                           const std::optional<platform::Environment>& environment, double timeLimit);

// Gives a child someone else started 3 seconds to end by itself (a Process
// that ends in time is reaped), then sends it SIGTERM if it still runs. Does
// not wait after that.
void waitThenTerminate(platform::Process& process);
void waitThenTerminate(platform::RunningProcess& process);

// AppleScript runs on the main thread, one script at a time: a caller on
// another thread waits until the main queue has run it (so the main queue
// must never wait for such a caller).
//
// Script host protocol. The script text goes to the standard input of the
// script host executable (usr/bin/osascript under the system root), started
// with the single argument "-". Exit status 0: the result is its standard
// output less one trailing newline. Any other status is an error whose text
// is standard error, trimmed; when that ends with " (N)", N an integer, N is
// the error number and the text before it the message. An empty message reads
// "AppleScript". A host that cannot be started gives its start error's text.
struct AppleScriptResult {
    std::optional<std::string> result;  // exactly one of the two is present
    std::optional<std::string> error;
};
AppleScriptResult runAppleScript(const std::string& source);

using Command = std::vector<std::string>;  // program path, then its arguments

struct AdministratorResult {
    bool ok = false;
    std::string message;  // "" on success
};
// Runs `commands` as one shell line with administrator privileges, each
// command whatever the previous one returned. No commands: success, and
// nothing is run.
AdministratorResult runAsAdministrator(const std::vector<Command>& commands);

struct AdministratorBatchResult {
    bool ok = false;
    std::string message;
    bool cancelled = false;  // the user dismissed the password request
};
AdministratorBatchResult runAdministratorBatch(const std::vector<Command>& commands);

// ---- Pure helpers of the above, for tests and for callers that decode output.

using platform::utf8Repaired;

// 'argument' with each ' written as '\'' : one word for /bin/sh, taken literally.
std::string shellQuoted(std::string_view argument);
// Quoted words joined with " ", commands joined with " ; ".
std::string administratorShellLine(const std::vector<Command>& commands);
// Each command as "{ " + quoted words + "; }", joined with " ; ".
std::string administratorBatchShellLine(const std::vector<Command>& commands);
// For the inside of an AppleScript string literal: \ as \\, then " as \".
std::string appleScriptStringEscaped(std::string_view text);
// do shell script "<escaped line>" with administrator privileges
std::string administratorScript(std::string_view shellLine);

}  // namespace companion
