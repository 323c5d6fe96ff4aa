// companionctl: calls one operation of the companion agent and prints the
// reply values as one JSON array on one line; --help has the rest.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "ctl.h"
#include "service/client.h"
#include "service/operations.h"

namespace companion::ctl {

int usageError(const std::string& message, std::string_view selector, std::string_view see) {
    std::string where = see.empty() ? "--help" : std::string(see);
    if (see.empty() && !selector.empty()) where += " " + std::string(selector);
    std::fprintf(stderr, "companionctl: %s (see companionctl %s)\n", message.c_str(), where.c_str());
    return kUsage;
}

int unknownSelector(std::string_view selector) {
    std::string message = "unknown selector '" + std::string(selector) + "'";
    if (const std::string close = closestSelector(selector); !close.empty()) message += "; did you mean " + close + "?";
    return usageError(message, {}, "--list");
}

namespace {

// Options that take no value and may come in any order before the selector.
struct Parsed {
    CallOptions call;
    std::string fromStdin;  // --stdin PARAMETER
};

int runCommandLine(std::vector<std::string> args) {
    if (args.empty()) return usageError("no selector given");
    const std::string& first = args[0];
    if (first == "--help" || first == "-h") {
        if (args.size() == 1) return printUsage();
        if (args.size() == 2) return printSelectorHelp(args[1]);
        return usageError("--help takes at most one selector");
    }
    if (first == "--version" || first == "--list" || first == "doctor") {
        if (args.size() != 1) return usageError(first + " takes no arguments");
        if (first == "--version") return printVersion();
        if (first == "--list") return printList();
        return runDoctor();
    }
    if (first == "--completion") {
        if (args.size() != 2) return usageError("--completion takes the shell's name (bash)");
        return printCompletion(args[1]);
    }

    Parsed parsed;
    std::size_t at = 0;
    for (; at < args.size() && args[at].rfind("-", 0) == 0; ++at) {
        const std::string& option = args[at];
        if (option == "--watch") {
            parsed.call.watch = true;
        } else if (option == "--follow") {
            parsed.call.watch = parsed.call.follow = true;
        } else if (option == "--text") {
            parsed.call.text = true;
        } else if (option == "--stdin") {
            if (at + 1 >= args.size()) return usageError("--stdin needs the name of the parameter it fills");
            parsed.fromStdin = args[++at];
        } else if (option == "--help" || option == "-h" || option == "--version" || option == "--list") {
            return usageError(option + " comes alone, not after other options");
        } else {
            return usageError("unknown option '" + option + "'");
        }
    }
    if (at >= args.size()) return usageError("no selector given");
    const std::string selector = args[at];
    const service::OperationInfo* op = service::operationBySelector(selector);
    if (!op) return unknownSelector(selector);
    std::vector<std::string> words(args.begin() + static_cast<std::ptrdiff_t>(at) + 1, args.end());
    if (!parsed.fromStdin.empty()) {
        const auto& names = op->parameterNames;
        const auto found = std::find(names.begin(), names.end(), parsed.fromStdin);
        if (found == names.end()) {
            std::string known;
            for (const auto& n : names) known += (known.empty() ? "" : ", ") + std::string(n);
            return usageError("--stdin: '" + parsed.fromStdin + "' is not a parameter of " + selector +
                                  (known.empty() ? " (it has none)" : " (" + known + ")"),
                              selector);
        }
        if (words.size() + 1 != names.size()) {
            return usageError(selector + " takes " + std::to_string(names.size()) + " arguments, " +
                                  std::to_string(names.size() - 1) + " of them on the command line with --stdin, got " +
                                  std::to_string(words.size()),
                              selector);
        }
        std::string line;
        if (!std::getline(std::cin, line)) return usageError("--stdin: nothing on standard input", selector);
        words.insert(words.begin() + (found - names.begin()), std::move(line));
    }
    std::string frame;
    std::string error;
    if (!service::ServiceClient::encodeCall(*op, 0, words, frame, &error)) return usageError(error, selector);
    return runCall(*op, words, parsed.call);
}

}  // namespace
}  // namespace companion::ctl

int main(int argc, char** argv) { return companion::ctl::runCommandLine({argv + 1, argv + argc}); }
