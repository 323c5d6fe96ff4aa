// Real git repositories for tests and benchmarks, made with the system's git
// (/usr/bin/git, no shell), and git's own status listing of them to compare
// with. Header-only: the unit, end-to-end and benchmark programs share it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "process/runner.h"

namespace companion::testing {

inline constexpr const char* kSystemGit = "/usr/bin/git";

inline bool systemGitPresent() { return ::access(kSystemGit, X_OK) == 0; }

// git in `folder` with a configuration of the test's own (no user's or
// system's file), so that the same commands give the same repository anywhere.
inline CommandResult gitIn(const std::string& folder, std::vector<std::string> arguments) {
    std::vector<std::string> all = {"-C", folder,
                                    "-c", "user.name=Test",
                                    "-c", "user.email=test@example.invalid",
                                    "-c", "init.defaultBranch=main",
                                    "-c", "commit.gpgsign=false"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    platform::Environment environment = {{"PATH", "/usr/bin:/bin"},
                                         {"HOME", folder},
                                         {"GIT_CONFIG_NOSYSTEM", "1"},
                                         {"GIT_CONFIG_GLOBAL", "/dev/null"},
                                         {"LC_ALL", "C"}};
    return runCommandKeepingOutputBytes(kSystemGit, all, std::nullopt, environment, 120);
}

inline void writeFileBytes(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A repository at `root` (made) whose status shows every kind of entry:
// a changed file, a staged new file, a staged rename, a deleted file,
// untracked files (one with a space, one with a line feed, one whose name is
// not UTF-8), and ignored files that must not show. Empty on success, else
// what failed.
inline std::string makeMixedRepository(const std::string& root) {
    std::filesystem::create_directories(root);
    if (auto r = gitIn(root, {"init", "-q"}); r.status != 0) return "git init: " + r.errorOutput;
    writeFileBytes(root + "/changed.txt", "one\n");
    writeFileBytes(root + "/old name.txt", "renamed content that git can follow\n");
    writeFileBytes(root + "/deleted.txt", "gone\n");
    writeFileBytes(root + "/.gitignore", "build/\n*.o\n");
    if (auto r = gitIn(root, {"add", "-A"}); r.status != 0) return "git add: " + r.errorOutput;
    if (auto r = gitIn(root, {"commit", "-q", "-m", "first"}); r.status != 0) return "git commit: " + r.errorOutput;
    writeFileBytes(root + "/changed.txt", "two\n");
    writeFileBytes(root + "/staged new.txt", "new\n");
    if (auto r = gitIn(root, {"add", "staged new.txt"}); r.status != 0) return "git add: " + r.errorOutput;
    if (auto r = gitIn(root, {"mv", "old name.txt", "new name.txt"}); r.status != 0) return "git mv: " + r.errorOutput;
    std::filesystem::remove(root + "/deleted.txt");
    writeFileBytes(root + "/untracked file.txt", "u\n");
    writeFileBytes(root + "/line\nbreak.txt", "n\n");
    writeFileBytes(root + "/caf\xe9 latin1.txt", "l\n");
    writeFileBytes(root + "/build/output.bin", "ignored\n");
    writeFileBytes(root + "/module.o", "ignored\n");
    return {};
}

// A repository of `count` committed files in folders of 100.
inline std::string makeLargeRepository(const std::string& root, int count) {
    std::filesystem::create_directories(root);
    if (auto r = gitIn(root, {"init", "-q"}); r.status != 0) return "git init: " + r.errorOutput;
    for (int i = 0; i < count; ++i) {
        writeFileBytes(root + "/d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".txt",
                       "file " + std::to_string(i) + "\n");
    }
    if (auto r = gitIn(root, {"add", "-A"}); r.status != 0) return "git add: " + r.errorOutput;
    if (auto r = gitIn(root, {"commit", "-q", "-m", "files"}); r.status != 0) return "git commit: " + r.errorOutput;
    return {};
}

// What git itself prints for the status the companion asks of `root`: the
// command written out here, not taken from the code under test.
inline CommandResult gitStatusDirectly(const std::string& git, const std::string& root,
                                       platform::Environment environment) {
    environment.insert_or_assign("GIT_OPTIONAL_LOCKS", std::string("0"));
    environment.insert_or_assign("LC_ALL", std::string("C"));
    environment.insert_or_assign("GIT_CONFIG_NOSYSTEM", std::string("1"));
    return runCommandKeepingOutputBytes(git,
                                        {"-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null", "-C", root,
                                         "status", "--porcelain=v1", "-z", "--branch", "--untracked-files=normal"},
                                        std::nullopt, environment, 60);
}

}  // namespace companion::testing
