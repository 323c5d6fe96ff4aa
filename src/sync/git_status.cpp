#include "sync/git_status.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>

#include "platform/os/locations.h"
#include "platform/os/text.h"
#include "feature/environment.h"
#include "policy/path_policy.h"

namespace companion::sync {
namespace {

constexpr double kXcodeSelectTimeLimit = 5;
constexpr double kGitTimeLimit = 8;
// The values of settings that -c cannot carry (see gitStatusArguments).
constexpr const char* kEmptyVariable = "COMPANION_GIT_EMPTY";
constexpr const char* kFalseVariable = "COMPANION_GIT_FALSE";

using Clock = std::chrono::steady_clock;

bool isExecutableFile(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view kWhite = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(kWhite);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kWhite);
    return text.substr(first, last - first + 1);
}

// Settings on every git command line here: no file-system monitor and no
// hooks, which a repository's configuration could name.
std::vector<std::string> guardArguments() { return {"-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null"}; }

bool holdsGitEntry(const std::string& folder) {
    struct stat info;
    return ::stat((folder + "/.git").c_str(), &info) == 0;
}

double secondsUntil(Clock::time_point deadline) {
    return std::max(0.0, std::chrono::duration<double>(deadline - Clock::now()).count());
}

// The filter drivers named in a listing of setting names (zero-separated,
// as git config -z --name-only prints them).
std::set<std::string> filterDriverNames(std::string_view listing) {
    std::set<std::string> drivers;
    constexpr std::string_view kPrefix = "filter.";
    for (std::string_view key : platform::splitNonEmpty(listing, '\0')) {
        if (key.substr(0, kPrefix.size()) != kPrefix) continue;
        key.remove_prefix(kPrefix.size());
        // The driver's name runs to the last dot; it may hold dots itself.
        const auto dot = key.rfind('.');
        if (dot == std::string_view::npos) continue;  // a setting of no driver
        drivers.emplace(key.substr(0, dot));
    }
    return drivers;
}

// The paths of the submodule entries in a zero-separated listing of index
// entries ("mode object stage<TAB>path").
std::vector<std::string> gitlinkPaths(std::string_view listing) {
    std::vector<std::string> paths;
    constexpr std::string_view kGitlink = "160000 ";
    for (std::string_view entry : platform::splitNonEmpty(listing, '\0')) {
        const auto tab = entry.find('\t');
        if (entry.substr(0, kGitlink.size()) != kGitlink || tab == std::string_view::npos) continue;
        paths.emplace_back(entry.substr(tab + 1));
    }
    return paths;
}

}  // namespace

GitSearch GitSearch::system() {
    GitSearch search;
    for (const char* place :
         {"/opt/homebrew/bin/git", "/usr/local/bin/git", "/Library/Developer/CommandLineTools/usr/bin/git"}) {
        search.places.push_back(platform::resolveSystemPath(place));
    }
    search.xcodeSelectPath = platform::resolveSystemPath("/usr/bin/xcode-select");
    search.developerGit = platform::resolveSystemPath("/usr/bin/git");
    // The tool names a folder of the system it runs on: under a system root,
    // that folder lies under the root too.
    search.developerFolderGit = [](const std::string& folder) {
        return platform::resolveSystemPath(folder + "/usr/bin/git");
    };
    search.run = runCommand;
    search.isExecutable = isExecutableFile;
    return search;
}

std::optional<std::string> searchGit(const GitSearch& search) {
    for (const std::string& place : search.places) {
        if (search.isExecutable(place)) return place;
    }
    const auto selected = search.run(search.xcodeSelectPath, {"-p"}, std::nullopt, std::nullopt, kXcodeSelectTimeLimit);
    if (selected.status != 0) return std::nullopt;
    const std::string folder(trimmed(selected.output));
    // An empty answer names no folder (it would test /usr/bin/git itself).
    if (folder.empty() || !search.isExecutable(search.developerFolderGit(folder))) return std::nullopt;
    // The system's git, which hands over to the selected folder's.
    return search.developerGit;
}

std::optional<std::string> findGit() {
    static std::once_flag once;
    static std::optional<std::string> git;
    std::call_once(once, [] { git = searchGit(GitSearch::system()); });
    return git;
}

std::vector<std::string> gitStatusArguments(const std::string& root, const std::set<std::string>& filterDrivers) {
    std::vector<std::string> arguments = guardArguments();
    for (const std::string& driver : filterDrivers) {
        for (const char* setting : {"clean", "smudge", "process", "required"}) {
            const std::string key = "filter." + driver + "." + setting;
            const bool required = std::string_view(setting) == "required";
            // -c cuts its text at the first "=", so a driver named with one
            // is only reached through a variable holding the value.
            if (driver.find('=') == std::string::npos) {
                arguments.insert(arguments.end(), {"-c", key + (required ? "=false" : "=")});
            } else {
                arguments.push_back("--config-env=" + key + "=" + (required ? kFalseVariable : kEmptyVariable));
            }
        }
    }
    arguments.insert(arguments.end(),
                     {"-C", root, "status", "--porcelain=v1", "-z", "--branch", "--untracked-files=normal"});
    return arguments;
}

platform::Environment gitStatusEnvironment(platform::Environment environment) {
    // From whole strings: assigning a literal to a map's value trips a false
    // -Wrestrict of g++ 12 at -O3.
    for (auto& [key, value] : {std::pair<std::string, std::string>{"GIT_OPTIONAL_LOCKS", "0"},
                               {"LC_ALL", "C"},
                               {"GIT_CONFIG_NOSYSTEM", "1"},
                               // No transport at all: a partial clone would
                               // fetch a missing object through its remote,
                               // whose address and programs its
                               // configuration names.
                               {"GIT_ALLOW_PROTOCOL", ""},
                               {kEmptyVariable, ""},
                               {kFalseVariable, "false"}}) {
        environment.insert_or_assign(key, value);
    }
    return environment;
}

GitTools GitTools::system() { return GitTools{runCommandKeepingOutputBytes, findGit, feature::processEnvironment}; }

feature::Refusal<std::int32_t, feature::Bytes> GitStatus::gitStatusWithRootCheck(const std::string& root) const {
    if (!sanitizedDirectory(root)) {
        return feature::refuse({"root", "an absolute path of a folder that exists"}, std::int32_t{-1},
                               feature::Bytes());
    }
    if (!tools_.git())
        return feature::refuse({"the system", "one with git installed"}, std::int32_t{-1}, feature::Bytes());
    return std::nullopt;
}

void GitStatus::gitStatusWithRoot(std::string root, feature::Reply<std::int32_t, feature::Bytes> reply) const {
    auto result = status(root);
    reply(result.status, feature::Bytes(result.text.begin(), result.text.end()));
}

feature::StatusText GitStatus::status(std::string_view root) const {
    const auto folder = sanitizedDirectory(root);
    const auto git = tools_.git();
    if (!folder || !git) return {};
    const platform::Environment environment = gitStatusEnvironment(tools_.environment());
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kGitTimeLimit));
    const auto run = [&](const std::vector<std::string>& arguments) {
        return tools_.run(*git, arguments, std::nullopt, environment, secondsUntil(deadline));
    };

    // The status reads every submodule that is checked out, each in a git of
    // its own that reads the submodule's configuration too; the settings
    // given here reach those runs. So the filter drivers are gathered from
    // the repository and all its submodules, and each is emptied.
    std::set<std::string> drivers;
    std::vector<std::string> pending = {*folder};
    std::set<std::filesystem::path> seen;
    std::error_code ignored;
    seen.insert(std::filesystem::canonical(*folder, ignored));
    while (!pending.empty()) {
        const std::string repository = std::move(pending.back());
        pending.pop_back();
        std::vector<std::string> listConfig = guardArguments();
        listConfig.insert(listConfig.end(),
                          {"-C", repository, "config", "-z", "--name-only", "--get-regexp", "^filter\\."});
        const CommandResult settings = run(listConfig);
        // 1: no such setting. Any other failure may hide a driver, so
        // nothing more runs.
        if (settings.status != 0 && settings.status != 1) return {settings.status, ""};
        drivers.merge(filterDriverNames(settings.output));

        std::vector<std::string> listIndex = guardArguments();
        listIndex.insert(listIndex.end(), {"-C", repository, "ls-files", "-z", "--stage", "--", ":/"});
        const CommandResult index = run(listIndex);
        // Outside a repository too: the status would fail the same way.
        if (index.status != 0) return {index.status, ""};
        for (const std::string& path : gitlinkPaths(index.output)) {
            const std::string submodule = repository + "/" + path;
            if (!holdsGitEntry(submodule)) continue;  // not checked out: git skips it too
            // Once each, whatever links lead there.
            auto real = std::filesystem::canonical(submodule, ignored);
            if (ignored) real = submodule;
            if (!seen.insert(std::move(real)).second) continue;
            pending.push_back(submodule);
        }
    }

    CommandResult result = run(gitStatusArguments(*folder, drivers));
    // The error output is dropped: the client reads the status and the
    // listing, as text (names need not be UTF-8).
    return {result.status, platform::utf8Repaired(std::move(result.output))};
}

}  // namespace companion::sync
