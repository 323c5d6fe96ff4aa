// companionctl: calls one operation of the companion agent and prints the
// reply values as one JSON array on one line.
//
//   companionctl --list
//   companionctl [--watch] [--stdin PARAMETER] SELECTOR [ARG...]
//
// Exit status: 0 answered; 1 refused, invalidated or unsupported; 2 usage
// (see --help).
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "service/client.h"
#include "service/operations.h"

namespace {

using namespace companion;
using namespace companion::service;

// An empty span gives "()", because the comma goes in only before the second and later types.
std::string typeList(std::span<const wire::WireType> types) {
    std::string out = "(";
    for (std::size_t i = 0; i < types.size(); ++i) {
        if (i) out += ", ";
        out += wire::wireTypeName(types[i]);
    }
    return out + ")";
}

// "(name: type, ...)" for a row's parameters.
std::string parameterList(const OperationInfo& op) {
    std::string out = "(";
    // One index runs over both lists, so a row needs a name in parameterNames for each entry of
    // arguments, in the same order.
    for (std::size_t i = 0; i < op.arguments.size(); ++i) {
        if (i) out += ", ";
        out += std::string(op.parameterNames[i]) + ": " + std::string(wire::wireTypeName(op.arguments[i]));
    }
    return out + ")";
}

void printList() {
    for (const auto& op : operations()) {
        // The std::string temporaries give printf terminated text and live until the call ends.
        // "none" marks a one-way operation, while "()" is an operation that answers with no
        // values.
        std::printf("%s %s -> %s %s\n", std::string(op.selector).c_str(), parameterList(op).c_str(),
                    op.hasReply ? typeList(op.replies).c_str() : "none", std::string(queueName(op.queue)).c_str());
    }
    for (const auto& n : notifications()) {
        std::printf("%s %s notification\n", std::string(n.selector).c_str(), typeList(n.arguments).c_str());
    }
}

constexpr const char* kUsage =
    "usage: companionctl --list\n"
    "       companionctl [--watch] [--stdin PARAMETER] SELECTOR [ARG...]\n"
    "       companionctl --help\n"
    "\n"
    "Calls one operation of the companion agent and prints its reply values as\n"
    "one JSON array on one line (a one-way operation prints []). With --watch it\n"
    "then prints each notification of the agent as one JSON line until SIGINT.\n"
    "--list prints every selector with its argument and reply types and its queue.\n"
    "--stdin PARAMETER reads the argument of that name (a password) from the first\n"
    "line of standard input, without its line feed, and takes the others from ARG:\n"
    "a secret then stays off this program's command line.\n"
    "\n"
    "Arguments: strings as given, booleans true/false, integers in decimal,\n"
    "doubles, data in base64, arrays and dictionaries as JSON, an optional\n"
    "string absent as null.\n"
    "\n"
    "Exit status:\n"
    "  0  answered (or sent, for a one-way operation; --watch: ended by a signal)\n"
    "  1  the agent could not be reached, refused or closed the connection, or\n"
    "     does not support the operation\n"
    "  2  usage: unknown selector or arguments that do not fit its row\n"
    "\n"
    "Environment:\n"
    "  XDG_RUNTIME_DIR  where the agent's socket is (else /tmp/companion-<uid>)\n"
    "\n"
    "The agent admits this program only from its signed bundle; when it is\n"
    "refused, check its signature with\n"
    "  companion-sign verify BUNDLE --trust-store FILE\n";

// Returns 2 so that a caller can end with "return usage(...)". Without a message only the usage
// text is printed.
int usage(const char* message = nullptr) {
    if (message) std::fprintf(stderr, "companionctl: %s\n", message);
    std::fputs(kUsage, stderr);
    return 2;
}

// A type that a signal handler may write. The handler sets it to 1 and the watch loop reads it.
volatile std::sig_atomic_t gInterrupted = 0;

}  // namespace

// Everything that can be checked locally (options, selector, number and form of the arguments) is
// checked before the connection is made, so a usage error exits with 2 even when no agent runs.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage();
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (args[0] == "--list") {
        if (args.size() != 1) return usage("--list takes no arguments");
        printList();
        return 0;
    }
    // Each option is looked for only at the front and then erased, so --watch has to come before
    // --stdin, and args[0] is the selector once both are gone.
    bool watch = false;
    if (args[0] == "--watch") {
        watch = true;
        args.erase(args.begin());
        if (args.empty()) return usage("--watch needs a selector");
    }
    std::string fromStdin;
    if (args[0] == "--stdin") {
        if (args.size() < 3) return usage("--stdin needs a parameter name and a selector");
        fromStdin = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    const OperationInfo* op = operationBySelector(args[0]);
    if (!op) return usage(("unknown selector '" + args[0] + "' (see --list)").c_str());
    std::vector<std::string> words(args.begin() + 1, args.end());
    if (!fromStdin.empty()) {
        const auto& names = op->parameterNames;
        const auto at = std::find(names.begin(), names.end(), fromStdin);
        if (at == names.end()) return usage(("'" + fromStdin + "' is not a parameter of " + args[0]).c_str());
        const auto index = static_cast<std::size_t>(at - names.begin());
        // Counted before standard input is read, so that a wrong call fails at once and does not
        // wait for a line. With three parameters, two words must remain.
        if (words.size() + 1 != names.size()) return usage("wrong number of arguments for the selector");
        std::string line;
        // An empty first line is accepted as an empty value; only end of input before any
        // character fails. A carriage return before the line feed stays in the value.
        if (!std::getline(std::cin, line)) return usage("--stdin: nothing on standard input");
        // The line goes where its parameter stands in the row: for names a, b, c with b from
        // standard input, the words x, z become x, line, z.
        words.insert(words.begin() + static_cast<std::ptrdiff_t>(index), std::move(line));
    }
    {
        std::string error;
        std::string frame;
        // A trial encoding: the frame is thrown away, and only the error matters, which counts as
        // a usage error here.
        if (!ServiceClient::encodeCall(*op, 0, words, frame, &error)) return usage(error.c_str());
    }

    std::string error;
    auto client = ServiceClient::connect(&error);
    if (!client) {
        std::fprintf(stderr, "companionctl: cannot reach the companion agent: %s\n", error.c_str());
        return 1;
    }
    const CallOutcome outcome = client->call(*op, words);
    switch (outcome.status) {
        case CallOutcome::Status::replied:
            // Indent -1 keeps the JSON on one line, and the replace handler substitutes invalid
            // UTF-8 where dump would otherwise throw.
            std::printf("%s\n", outcome.values.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
            break;
        case CallOutcome::Status::sent:
            std::printf("[]\n");
            break;
        case CallOutcome::Status::unsupported:
            std::fprintf(stderr, "companionctl: %s is not supported by this agent\n", args[0].c_str());
            return 1;
        default:
            std::fprintf(stderr, "companionctl: %s\n", outcome.reason.c_str());
            return 1;
    }
    // Output to a pipe is buffered, so without this a reader would not see the reply while the
    // watch goes on.
    std::fflush(stdout);
    if (!watch) return 0;

    struct sigaction sa{};
    // Installed only after the call, so until then SIGINT and SIGTERM have their default action
    // and end the program. The lambda captures nothing, which lets it convert to a plain function
    // pointer.
    sa.sa_handler = [](int) { gInterrupted = 1; };
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    while (!gInterrupted) {
        bool closed = false;
        // The 200 ms deadline bounds how long a signal can go unnoticed. A wait that ends with
        // neither a notification nor a closed connection just goes round again.
        auto n = client->nextNotification(std::chrono::steady_clock::now() + std::chrono::milliseconds(200), &closed);
        if (n) {
            nlohmann::json line = {{"notification", std::string(n->info->selector)}, {"arguments", n->arguments}};
            std::printf("%s\n", line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
            std::fflush(stdout);
        } else if (closed) {
            std::fputs("companionctl: the agent closed the connection\n", stderr);
            return 1;
        }
    }
    return 0;
}
