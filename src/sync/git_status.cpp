#include "sync/git_status.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "platform/locations.h"
#include "platform/text.h"
#include "policy/path_policy.h"
#include "remote/rclone_tool.h"

namespace companion::sync {
namespace {

constexpr double kXcodeSelectTimeLimit = 5;
constexpr double kGitTimeLimit = 8;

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

}  // namespace

GitSearch GitSearch::system() {
    GitSearch search;
    for (const char* place : {"/opt/homebrew/bin/git", "/usr/local/bin/git",
                              "/Library/Developer/CommandLineTools/usr/bin/git"}) {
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

std::vector<std::string> gitStatusArguments(const std::string& root) {
    return {"-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null", "-C", root,
            "status", "--porcelain=v1", "-z", "--branch", "--untracked-files=normal"};
}

platform::Environment gitStatusEnvironment(platform::Environment environment) {
    // From whole strings: assigning a literal to a map's value trips a false
    // -Wrestrict of g++ 12 at -O3.
    for (auto& [key, value] : {std::pair<std::string, std::string>{"GIT_OPTIONAL_LOCKS", "0"},
                               {"LC_ALL", "C"},
                               {"GIT_CONFIG_NOSYSTEM", "1"}}) {
        environment.insert_or_assign(key, value);
    }
    return environment;
}

GitTools GitTools::system() { return GitTools{runCommandKeepingOutputBytes, findGit, remote::processEnvironment}; }

bool GitStatus::check(std::string_view root) const {
    return sanitizedDirectory(root).has_value() && tools_.git().has_value();
}

GitStatusReply GitStatus::status(std::string_view root) const {
    const auto folder = sanitizedDirectory(root);
    const auto git = tools_.git();
    if (!folder || !git) return {};
    auto result = tools_.run(*git, gitStatusArguments(*folder), std::nullopt,
                             gitStatusEnvironment(tools_.environment()), kGitTimeLimit);
    // The error output is dropped: the client reads the status and the listing.
    return {result.status, std::move(result.output)};
}

}  // namespace companion::sync
