// companionctl's texts: usage, the help of one selector (from the operation
// table and the connection keys' table), the list, the version and the
// shell completion made from the table.
#include <algorithm>
#include <cstdio>
#include <set>
#include <string>

#include "build_settings.h"
#include "ctl.h"
#include "platform/os/bundle.h"
#include "platform/os/locations.h"
#include "remote/connection_description_keys.h"
#include "service/client.h"
#include "service/operations.h"

namespace companion::ctl {

using service::NotificationInfo;
using service::OperationInfo;

namespace {

constexpr const char* kUsageText =
    "usage: companionctl [--watch | --follow] [--text] [--stdin PARAMETER] SELECTOR [ARG...]\n"
    "       companionctl --help [SELECTOR] | --list | --version | doctor | --completion bash\n"
    "\n"
    "Calls one operation of the companion agent and prints its reply values as\n"
    "one JSON array on one line (a one-way operation prints [] once the agent\n"
    "has taken it). Arguments: strings as given, booleans true/false, integers\n"
    "in decimal, doubles, data in base64, arrays and dictionaries as JSON, an\n"
    "optional string absent as null; --help SELECTOR shows a row's parameters.\n"
    "\n"
    "  --watch     print each notification (a sync's output lines) as it comes,\n"
    "              one JSON line each, before the reply; on a terminal a sync\n"
    "              shows one progress line instead. Ends with the reply.\n"
    "  --follow    as --watch, then go on printing notifications after the\n"
    "              reply until Ctrl-C or SIGTERM (a mount lives while its\n"
    "              client is connected: this keeps it).\n"
    "  --text      print texts and data as text, one value a line, with\n"
    "              \\\\ \\0 \\t \\n \\r \\xNN for the backslash, control characters and\n"
    "              bytes that are not UTF-8 (data is base64 otherwise).\n"
    "  --stdin P   read the argument named P (a password) from the first line\n"
    "              of standard input; the others come from ARG, so that a\n"
    "              secret stays off the command line.\n"
    "  --list      every operation: selector, parameters and types, replies, queue.\n"
    "  doctor      a support report: one line per part, ok, warn or fail, with\n"
    "              a hint; exit status 1 when a line fails.\n"
    "  --completion bash   the bash completion script (the build also writes it\n"
    "              to BUILD/companionctl.bash): source it from ~/.bashrc.\n"
    "\n"
    "Ctrl-C during a sync sends cancelSyncWithId: for it, waits for the\n"
    "sync's reply (rclone's status once it has stopped), prints it and ends by\n"
    "SIGINT (the shell shows 130); a second Ctrl-C leaves at once. During any\n"
    "other call Ctrl-C leaves at once: the agent finishes the call and drops\n"
    "its reply. SIGTERM does the same and ends by SIGTERM (143).\n"
    "\n"
    "Exit status:\n"
    "  0    answered (whatever the reply values say; a one-way call: taken)\n"
    "  1    the agent could not be reached, refused or closed the connection,\n"
    "       or does not support the operation; doctor: a line failed\n"
    "  2    usage: unknown option or selector, or arguments that do not fit\n"
    "       the row (one line on standard error says which)\n"
    "  130  interrupted by Ctrl-C (143: SIGTERM), after a sync was cancelled\n"
    "\n"
    "Environment:\n"
    "  XDG_RUNTIME_DIR        folder of the agent's socket (else /tmp/companion-<uid>)\n"
    "  COMPANION_TRUST_STORE  trusted signing anchors: the agent must be signed\n"
    "                         under one of them, or nothing is sent to it\n"
    "  COMPANION_HOME         the home folder the agent uses (else the password\n"
    "                         database's, never $HOME): a ~ in an argument is\n"
    "                         expanded by your shell from $HOME, not by the agent\n"
    "  COMPANION_SYSTEM_ROOT  the root under which the agent finds system tools\n"
    "doctor takes the agent's own settings (these two, TMPDIR, COMPANION_DESKTOP)\n"
    "from the running agent, or from the service manager that starts it, before\n"
    "this shell's.\n"
    "\n"
    "The agent admits this program only from its signed bundle; when it is\n"
    "refused, companionctl doctor says why (or: companion-sign verify BUNDLE\n"
    "--trust-store FILE).\n";

std::string joined(std::span<const wire::WireType> types) {
    std::string out;
    for (std::size_t i = 0; i < types.size(); ++i) out += (i ? ", " : "") + std::string(wire::wireTypeName(types[i]));
    return out;
}

std::string parameterList(const OperationInfo& op) {
    std::string out = "(";
    for (std::size_t i = 0; i < op.arguments.size(); ++i) {
        if (i) out += ", ";
        out += std::string(op.parameterNames[i]) + ": " + std::string(wire::wireTypeName(op.arguments[i]));
    }
    return out + ")";
}

const NotificationInfo* notificationBySelector(std::string_view selector) {
    for (const auto& n : service::notifications()) {
        if (n.selector == selector) return &n;
    }
    return nullptr;
}

std::size_t editDistance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The connection keys, as the checks read them.
void printConnectionKeys() {
    std::printf("\n  connection keys (a key with an empty value counts as absent; others are ignored):\n");
    for (const auto& key : remote::kConnectionKeys) {
        const std::string kind = key.kind.empty() ? "all" : std::string(key.kind);
        std::printf("    %-10s %-7s %-9s %s\n", std::string(key.name).c_str(), kind.c_str(),
                    key.required ? "required" : "optional", std::string(remote::describeValueRule(key.rule)).c_str());
    }
    std::printf("    e.g. '{\"kind\":\"sftp\",\"host\":\"example.org\",\"user\":\"me\",\"port\":\"22\"}'\n");
}

}  // namespace

int printUsage() {
    std::fputs(kUsageText, stdout);
    return kAnswered;
}

std::string closestSelector(std::string_view word) {
    if (word.empty()) return "";
    std::string best;
    std::size_t bestDistance = 3;  // at most two slips
    for (const auto& op : service::operations()) {
        if (op.selector.rfind(word, 0) == 0 || op.name == word) return std::string(op.selector);
        const std::size_t d = editDistance(word, op.selector);
        if (d < bestDistance) {
            bestDistance = d;
            best = std::string(op.selector);
        }
    }
    return best;
}

int printSelectorHelp(std::string_view selector) {
    if (const NotificationInfo* n = notificationBySelector(selector)) {
        std::printf("%s  notification from the agent (printed by --watch)\n  arguments: %s\n",
                    std::string(n->selector).c_str(), joined(n->arguments).c_str());
        return kAnswered;
    }
    const OperationInfo* op = service::operationBySelector(selector);
    if (!op) return unknownSelector(selector);
    std::string example = "companionctl " + std::string(op->selector);
    for (const auto& name : op->parameterNames) example += " " + std::string(name);
    std::printf("%s\n", example.c_str());
    std::printf("  runs on: %s queue\n", std::string(service::queueName(op->queue)).c_str());
    std::printf("  replies: %s\n", op->hasReply ? ("[" + joined(op->replies) + "]").c_str()
                                                : "none (one-way; companionctl prints [] once it is taken)");
    if (op->arguments.empty()) {
        std::printf("  parameters: none\n");
    } else {
        std::printf("  parameters:\n");
        std::size_t width = 0;
        for (const auto& name : op->parameterNames) width = std::max(width, name.size());
        bool connection = false;
        for (std::size_t i = 0; i < op->arguments.size(); ++i) {
            const std::string name(op->parameterNames[i]);
            std::printf("    %zu  %-*s  %-16s %s\n", i + 1, static_cast<int>(width), name.c_str(),
                        std::string(wire::wireTypeName(op->arguments[i])).c_str(),
                        service::describeWordType(op->arguments[i]).c_str());
            connection = connection || (name == "connection" && op->arguments[i] == wire::WireType::StringDict);
        }
        if (connection) printConnectionKeys();
    }
    return kAnswered;
}

int printList() {
    for (const auto& op : service::operations()) {
        std::printf("%s %s -> %s %s\n", std::string(op.selector).c_str(), parameterList(op).c_str(),
                    op.hasReply ? ("(" + joined(op.replies) + ")").c_str() : "none",
                    std::string(service::queueName(op.queue)).c_str());
    }
    for (const auto& n : service::notifications()) {
        std::printf("%s (%s) notification\n", std::string(n.selector).c_str(), joined(n.arguments).c_str());
    }
    return kAnswered;
}

int printVersion() {
    std::string version = build::projectVersion;
    std::string bundleVersion;
    if (const auto exe = platform::currentExecutablePath()) {
        if (const auto bundle = platform::Bundle::forExecutable(*exe)) {
            version = bundle->infoString("CFBundleShortVersionString").value_or(version);
            bundleVersion = bundle->infoString("CFBundleVersion").value_or("");
        }
    }
    std::printf("companionctl %s%s (team %s, %zu operations)\n", version.c_str(),
                bundleVersion.empty() ? "" : (" build " + bundleVersion).c_str(), build::teamIdentifier,
                service::operations().size());
    return kAnswered;
}

int printCompletion(std::string_view shell) {
    if (shell != "bash") return usageError("--completion: only bash is known, not '" + std::string(shell) + "'");
    std::string selectors;
    std::string helpSelectors;
    std::string cases;
    for (const auto& op : service::operations()) {
        selectors += std::string(op.selector) + " ";
        // Per selector, what each argument position completes to: booleans,
        // null for an absent text, file names for paths.
        std::string positions;
        for (std::size_t i = 0; i < op.arguments.size(); ++i) {
            const std::string name(op.parameterNames[i]);
            std::string kind;
            if (op.arguments[i] == wire::WireType::Bool) {
                kind = "bool";
            } else if (op.arguments[i] == wire::WireType::OptString) {
                kind = "null";
            } else if (op.arguments[i] == wire::WireType::String &&
                       (name == "path" || name == "source" || name == "root" || name == "mountPoint" ||
                        name == "keyFile" || name == "destination" || name == "plist")) {
                kind = "file";
            } else {
                kind = "-";
            }
            positions += (i ? " " : "") + kind;
        }
        cases += "    " + std::string(op.selector) + ") kinds=(" + positions + ") ;;\n";
    }
    for (const auto& n : service::notifications()) helpSelectors += std::string(n.selector) + " ";
    std::set<std::string> parameters;
    for (const auto& op : service::operations()) {
        for (const auto& p : op.parameterNames) parameters.insert(std::string(p));
    }
    std::string parameterWords;
    for (const auto& p : parameters) parameterWords += p + " ";

    std::printf(
        "# bash completion for companionctl, made from its operation table.\n"
        "# Selectors hold colons, which bash splits words at: the word being\n"
        "# completed is taken from the line itself, and what is offered drops\n"
        "# the part before its last colon, as bash shows only that part.\n"
        "_companionctl_selectors='%s'\n"
        "_companionctl_notifications='%s'\n"
        "_companionctl_parameters='%s'\n"
        "_companionctl_kinds() {\n"
        "  kinds=()\n"
        "  case \"$1\" in\n"
        "%s"
        "  esac\n"
        "}\n"
        "_companionctl() {\n"
        "  local line=\"${COMP_LINE:0:COMP_POINT}\"\n"
        "  local -a words\n"
        "  read -r -a words <<<\"$line\"\n"
        "  local cur=\"\"\n"
        "  if [[ \"$line\" != *[[:space:]] && ${#words[@]} -gt 0 ]]; then\n"
        "    cur=\"${words[${#words[@]}-1]}\"\n"
        "    unset 'words[${#words[@]}-1]'\n"
        "  fi\n"
        "  local -a before=(\"${words[@]:1}\")\n"
        "  local candidates=\"\" selector=\"\" index=0 i=0 w\n"
        "  for ((i = 0; i < ${#before[@]}; i++)); do\n"
        "    w=\"${before[i]}\"\n"
        "    if [[ -n \"$selector\" ]]; then index=$((index + 1)); continue; fi\n"
        "    if [[ \"$w\" == --stdin ]]; then i=$((i + 1)); continue; fi\n"
        "    if [[ \"$w\" == *:* ]]; then selector=\"$w\"; fi\n"
        "  done\n"
        "  local last=\"\"\n"
        "  [[ ${#before[@]} -gt 0 ]] && last=\"${before[${#before[@]}-1]}\"\n"
        "  if [[ -n \"$selector\" ]]; then\n"
        "    local -a kinds\n"
        "    _companionctl_kinds \"$selector\"\n"
        "    case \"${kinds[index]}\" in\n"
        "      bool) candidates=\"true false\" ;;\n"
        "      null) candidates=\"null\" ;;\n"
        "      file) COMPREPLY=($(compgen -f -- \"$cur\")); return 0 ;;\n"
        "      *) COMPREPLY=(); return 0 ;;\n"
        "    esac\n"
        "  elif [[ \"$last\" == --help || \"$last\" == -h ]]; then\n"
        "    candidates=\"$_companionctl_selectors $_companionctl_notifications\"\n"
        "  elif [[ \"$last\" == --stdin ]]; then\n"
        "    candidates=\"$_companionctl_parameters\"\n"
        "  elif [[ \"$last\" == --completion ]]; then\n"
        "    candidates=\"bash\"\n"
        "  elif [[ ${#before[@]} -eq 0 ]]; then\n"
        "    candidates=\"--watch --follow --text --stdin --help --list --version --completion doctor "
        "$_companionctl_selectors\"\n"
        "  else\n"
        "    candidates=\"--watch --follow --text --stdin $_companionctl_selectors\"\n"
        "  fi\n"
        "  COMPREPLY=($(compgen -W \"$candidates\" -- \"$cur\"))\n"
        "  if [[ \"$cur\" == *:* && \"$COMP_WORDBREAKS\" == *:* ]]; then\n"
        "    local prefix=\"${cur%%\"${cur##*:}\"}\"\n"
        "    for ((i = 0; i < ${#COMPREPLY[@]}; i++)); do COMPREPLY[i]=\"${COMPREPLY[i]#\"$prefix\"}\"; done\n"
        "  fi\n"
        "  return 0\n"
        "}\n"
        "complete -F _companionctl companionctl\n",
        selectors.c_str(), helpSelectors.c_str(), parameterWords.c_str(), cases.c_str());
    return kAnswered;
}

}  // namespace companion::ctl
