// What the parts of companionctl share: the usage error, the help texts,
// the call runner and the support report.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/operations.h"

namespace companion::ctl {

// Exit statuses (see kUsage).
inline constexpr int kAnswered = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;

// One line on standard error ("companionctl: MESSAGE (see companionctl
// --help[ SELECTOR])"), and kUsage. `see` replaces what follows "see
// companionctl" when given.
int usageError(const std::string& message, std::string_view selector = {}, std::string_view see = {});
// The usage error of a selector that is not in the table.
int unknownSelector(std::string_view selector);

// --help, --help SELECTOR (an operation or a notification), --list,
// --version. Each returns the exit status.
int printUsage();
int printSelectorHelp(std::string_view selector);
int printList();
int printVersion();
// --completion bash: the completion script, made from the operation table.
int printCompletion(std::string_view shell);
// A selector close to `word` (same start, or one typing slip away), for
// "did you mean"; empty when none is.
std::string closestSelector(std::string_view word);

struct CallOptions {
    bool watch = false;   // print notifications while the call runs
    bool follow = false;  // and after its answer, until a signal
    bool text = false;    // texts and data as escaped text, one value a line
};
// Connects, makes the call and prints its answer (and its notifications).
// REQUIRES: the words fit the row (checked with ServiceClient::encodeCall).
int runCall(const service::OperationInfo& op, const std::vector<std::string>& words, const CallOptions& options);

// Bytes as text: UTF-8 as it is, and \\ \0 \t \n \r \xNN for the backslash,
// control characters and bytes that are not UTF-8.
std::string escapedText(std::string_view bytes);

// The support report; kFailed when a line fails.
int runDoctor();

}  // namespace companion::ctl
