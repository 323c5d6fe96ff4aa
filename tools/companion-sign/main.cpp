// companion-sign: makes development and test signing identities, signs
// bundles with them and verifies bundles. Exit status: 0 done, 1 failed,
// 2 bad usage.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/codesign/codesign.h"

namespace cs = companion::codesign;

namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

const char kUsageText[] =
    "usage:\n"
    "  companion-sign make-root DIR --name NAME\n"
    "      a root key (DIR/key.pem), its self-signed certificate (DIR/chain.json)\n"
    "      and a trust store holding it (DIR/trust-store)\n"
    "  companion-sign make-identity DIR --root ISSUERDIR --team TEAM [--ou OU] [--cn CN] [--o ORG]\n"
    "                 [--field OID]... [--authority]\n"
    "      a key and a certificate issued by ISSUERDIR (a root, or an identity made\n"
    "      with --authority); OU defaults to TEAM\n"
    "  companion-sign sign BUNDLE --identity DIR --identifier ID [--notarized]\n"
    "  companion-sign verify BUNDLE --trust-store FILE [--requirement TEXT]\n";

// Returns the exit status so that callers can write "return usage(...)". The text goes to standard
// error, unlike requested help, which run() prints to standard output.
int usage(const char* problem = nullptr) {
    if (problem != nullptr) std::fprintf(stderr, "companion-sign: %s\n", problem);
    std::fputs(kUsageText, stderr);
    return kUsage;
}

int failed(const std::string& message) {
    std::fprintf(stderr, "companion-sign: %s\n", message.c_str());
    return kFailed;
}

// One positional operand, then options. Options listed in `flags` take no
// value; `repeated` ones may occur more than once.
struct Arguments {
    std::string operand;
    // parse() stores a flag as one empty string and creates a key only when it adds a value, so no
    // list in here is empty.
    std::map<std::string, std::vector<std::string>> options;

    std::optional<std::string> one(const std::string& name) const {
        auto it = options.find(name);
        if (it == options.end()) return std::nullopt;
        // Taking the front is sound because of that rule. For a repeatable option this is only the
        // first value; makeIdentity reads the full list for --field.
        return it->second.front();
    }
    bool has(const std::string& name) const { return options.count(name) != 0; }
};

// Expects argv[1] to be the command and argv[2] the operand. On failure it returns nothing and
// puts the reason in problem, which run() shows with the usage text.
std::optional<Arguments> parse(int argc, char** argv, const std::vector<std::string>& valued,
                               const std::vector<std::string>& flags, const std::vector<std::string>& repeated,
                               std::string& problem) {
    Arguments args;
    // The count is tested first so that argv[2] exists. A leading dash is taken to mean the
    // operand was forgotten, so a folder called "-x" has to be given as "./-x".
    if (argc < 3 || argv[2][0] == '-') {
        problem = "missing operand";
        return std::nullopt;
    }
    args.operand = argv[2];
    auto listed = [](const std::vector<std::string>& list, const std::string& name) {
        for (const std::string& s : list) {
            if (s == name) return true;
        }
        return false;
    };
    for (int i = 3; i < argc; ++i) {
        const std::string name = argv[i];
        const bool isFlag = listed(flags, name);
        // The repeated list is not consulted here: a repeatable option must also be listed as
        // valued, or it is rejected as unknown.
        if (!isFlag && !listed(valued, name)) {
            problem = "unknown argument: " + name;
            return std::nullopt;
        }
        // Catches a second use before it is stored, so options outside the repeated list hold
        // exactly one value.
        if (args.has(name) && !listed(repeated, name)) {
            problem = "repeated option: " + name;
            return std::nullopt;
        }
        if (isFlag) {
            args.options[name].push_back("");
            continue;
        }
        if (i + 1 >= argc) {
            problem = "missing value for " + name;
            return std::nullopt;
        }
        // Takes the next argument whatever it looks like, so "--name --x" sets the name to "--x".
        // Moving i forward keeps the value from being parsed as an option: a name at index 3 uses
        // index 4, and the loop goes on at 5.
        args.options[name].push_back(argv[++i]);
    }
    return args;
}

int makeRoot(const Arguments& args) {
    const auto name = args.one("--name");
    if (!name) return usage("make-root needs --name");
    const std::string& dir = args.operand;
    std::string error;
    auto root = cs::makeRootIdentity(*name, &error);
    // The identity is saved first, so a failure there leaves no new trust store behind. Both calls
    // report through the same error text.
    if (!root || !cs::saveIdentity(*root, dir, &error)) return failed(error);
    cs::TrustStore store;
    // Only the name and the public key go into the store; the private key stays with the saved
    // identity.
    store.anchors.push_back({*name, root->key.publicKey()});
    const std::string storePath = dir + "/trust-store";
    // Mode 0644 whatever the umask: the agent refuses a trust store that
    // group or others may write.
    const int fd = ::open(storePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // O_EXCL makes the open fail when the name is already taken, so an existing trust store is
    // never overwritten.
    if (fd < 0) return failed(storePath + ": " + std::strerror(errno));
    const std::string text = store.serialize();
    // A short write counts as failure. fchmod ignores the umask and runs only after the full text
    // is in, so the file stays at 0600 until then, and fsync comes last to cover both.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                         ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
    // close is on the left so that it runs even after a failed write. Its own failure counts too,
    // as some file systems report write errors only then.
    if (::close(fd) != 0 || !written) return failed(storePath + ": write failed");
    std::printf("%s\n", storePath.c_str());
    return kOk;
}

int makeIdentity(const Arguments& args) {
    const auto issuerDir = args.one("--root");
    const auto team = args.one("--team");
    if (!issuerDir || !team) return usage("make-identity needs --root and --team");
    std::string error;
    // The issuer can be a root or an identity made with --authority; both are loaded from their
    // folder in the same way.
    auto issuer = cs::loadIdentity(*issuerDir, &error);
    if (!issuer) return failed(error);
    cs::IdentityRequest request;
    request.teamIdentifier = *team;
    // Team "ABCDE" with no further options gives OU "ABCDE" and CN "Code Signing (ABCDE)". O has
    // no default and is left out of the subject unless given.
    request.subject["OU"] = args.one("--ou").value_or(*team);
    request.subject["CN"] = args.one("--cn").value_or("Code Signing (" + *team + ")");
    if (auto org = args.one("--o")) request.subject["O"] = *org;
    if (args.has("--field")) {
        // at() would throw for a missing key, hence the has() test around the loop.
        for (const std::string& oid : args.options.at("--field")) request.fields.insert(oid);
    }
    request.authority = args.has("--authority");
    auto identity = cs::issueIdentity(*issuer, request, &error);
    if (!identity || !cs::saveIdentity(*identity, args.operand, &error)) return failed(error);
    return kOk;
}

int sign(const Arguments& args) {
    const auto identityDir = args.one("--identity");
    const auto identifier = args.one("--identifier");
    // Missing options end with status 2 and the usage text, while a folder that will not load ends
    // with status 1.
    if (!identityDir || !identifier) return usage("sign needs --identity and --identifier");
    std::string error;
    auto identity = cs::loadIdentity(*identityDir, &error);
    if (!identity) return failed(error);
    if (!cs::signBundle(args.operand, *identity, *identifier, args.has("--notarized"), &error)) return failed(error);
    return kOk;
}

int verify(const Arguments& args) {
    const auto storePath = args.one("--trust-store");
    if (!storePath) return usage("verify needs --trust-store");
    std::string error;
    auto store = cs::TrustStore::fromFile(*storePath, &error);
    if (!store) return failed(error);
    // Stays null without --requirement, and checkValidity then receives a null pointer. It is
    // declared out here so that the parsed requirement outlives the check.
    std::shared_ptr<const cs::Requirement> requirement;
    if (auto text = args.one("--requirement")) {
        auto parsed = cs::requirementCreateWithString(*text, &error);
        if (!parsed) return failed("requirement: " + error);
        requirement = *parsed;
    }
    auto code = cs::StaticCode::createWithPath(args.operand, &error);
    if (!code) return failed(error);
    const cs::Validity validity = cs::checkValidity(*code, requirement.get(), *store);
    // Facts are printed before the verdict and even for an invalid bundle, as long as the check
    // got far enough to supply them. That helps to show why a requirement did not match.
    if (validity.facts) {
        const cs::CodeFacts& f = *validity.facts;
        std::printf("identifier: %s\n", f.identifier.c_str());
        std::printf("teamIdentifier: %s\n", f.teamIdentifier.c_str());
        std::printf("anchoredToTrustedRoot: %s\n", f.anchoredToTrustedRoot ? "true" : "false");
        std::printf("notarized: %s\n", f.notarized ? "true" : "false");
        for (const auto& [key, value] : f.leafSubject) std::printf("subject.%s: %s\n", key.c_str(), value.c_str());
        for (const std::string& oid : f.leafFields) std::printf("field: %s\n", oid.c_str());
    }
    if (!validity.ok) {
        // The verdict goes to standard output, while load errors go to standard error. Both end
        // with status 1, so the "invalid:" line is what tells them apart.
        std::printf("invalid: %s\n", validity.error.c_str());
        return kFailed;
    }
    std::printf("valid\n");
    return kOk;
}

int run(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    if (command == "-h" || command == "--help" || command == "help") {
        std::fputs(kUsageText, stdout);
        return kOk;
    }
    // One row per command: the option lists drive parse(), and the handler gets the result. A new
    // option must be added to its row here, or parse() rejects it before the handler runs.
    struct Command {
        const char* name;
        std::vector<std::string> valued, flags, repeated;
        int (*handler)(const Arguments&);
    };
    const Command commands[] = {
        {"make-root", {"--name"}, {}, {}, makeRoot},
        {"make-identity",
         {"--root", "--team", "--ou", "--cn", "--o", "--field"},
         {"--authority"},
         {"--field"},
         makeIdentity},
        {"sign", {"--identity", "--identifier"}, {"--notarized"}, {}, sign},
        {"verify", {"--trust-store", "--requirement"}, {}, {}, verify},
    };
    for (const Command& c : commands) {
        if (command != c.name) continue;
        std::string problem;
        auto args = parse(argc, argv, c.valued, c.flags, c.repeated, problem);
        if (!args) return usage(problem.c_str());
        return c.handler(*args);
    }
    // The temporary string lives until the end of the full expression, so the pointer stays valid
    // while usage() prints it.
    return usage(("unknown command: " + command).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // Standard exceptions from the library or the signing code become a message and status 1
        // instead of ending the process through terminate.
        return run(argc, argv);
    } catch (const std::exception& e) {
        return failed(e.what());
    }
}
