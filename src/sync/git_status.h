// The status of a git repository the user browses: git's machine-readable
// porcelain listing (zero-separated, branch header first) of a folder, with
// git's exit status. The client parses it, as UTF-8 text.
//
// git is looked for once per process (findGit) and the outcome, found or not,
// is kept until the process ends.
//
// Browsing a folder runs no program that its configuration names: the
// file-system monitor and hooks are switched off on git's command line, every
// filter driver configured for the repository or its submodules (or in the
// user's files) is emptied there too, no transport is allowed (a partial
// clone would otherwise fetch a missing object through programs of its
// remote's configuration), and the system-wide configuration is not read.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "feature/reply.h"
#include "platform/os/child_process.h"
#include "process/runner.h"

namespace companion::sync {

// Where git is looked for, and how.
struct GitSearch {
    std::vector<std::string> places;  // tried in order
    std::string xcodeSelectPath;      // asked for the developer folder when no place has git
    std::string developerGit;         // the answer when that folder holds a git
    // The tested path for a developer folder (the folder as the tool printed
    // it, plus /usr/bin/git).
    std::function<std::string(const std::string& developerFolder)> developerFolderGit;
    CommandRunner run;
    std::function<bool(const std::string& path)> isExecutable;

    // The fixed places, xcode-select and /usr/bin/git under the system root;
    // runCommand; access(X_OK) on regular files.
    static GitSearch system();
};

// The search itself, each time it is called.
std::optional<std::string> searchGit(const GitSearch& search);

// The git of this process: GitSearch::system() searched on the first call
// only (concurrent first calls search once), that outcome kept from then on.
std::optional<std::string> findGit();

// git's arguments and environment for a standardized root, with the named
// filter drivers emptied and not required.
std::vector<std::string> gitStatusArguments(const std::string& root, const std::set<std::string>& filterDrivers);
platform::Environment gitStatusEnvironment(platform::Environment environment);

struct GitTools {
    CommandRunner run;                                   // keeps the output's bytes (index paths)
    std::function<std::optional<std::string>()> git;     // findGit
    std::function<platform::Environment()> environment;  // this process's

    static GitTools system();
};

class GitStatus {
public:
    explicit GitStatus(GitTools tools) : tools_(std::move(tools)) {}

    // gitStatusWithRoot:reply: -- the quick part where the call arrives: the
    // root must be an existing folder and git must be there (the first call
    // of the process looks for it); refused with (-1, no bytes).
    feature::Refusal<std::int32_t, feature::Bytes> gitStatusWithRootCheck(const std::string& root) const;
    // The status's bytes as they are in the reply.
    void gitStatusWithRoot(std::string root, feature::Reply<std::int32_t, feature::Bytes> reply) const;
    // The run, on the calling thread: the listings of the filter drivers and
    // submodules, then the status, all within git's time limit. (-1, "") for
    // a root or a git the check would refuse; a listing git fails gives its
    // status and an empty text. The text is git's standard output, invalid
    // UTF-8 replaced by U+FFFD.
    feature::StatusText status(std::string_view root) const;

private:
    GitTools tools_;
};

}  // namespace companion::sync
