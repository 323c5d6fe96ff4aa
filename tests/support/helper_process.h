// Programs a test starts and talks to: a child started or a test failure
// saying why, and a helper program with pipes that prints lines and waits
// for "go" on its standard input.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/child_process.h"
#include "support/line_reader.h"
#include "support/world.h"

namespace companion::testing {

// Starts `options`; a test failure naming the program and why when it cannot.
inline std::optional<platform::Process> spawnChild(const platform::SpawnOptions& options) {
    std::string error;
    auto process = platform::Process::spawn(options, &error);
    EXPECT_TRUE(process) << "cannot start " << options.executable << ": " << error;
    return process;
}
// `executable` with `arguments`, in our environment, its output piped.
inline std::optional<platform::Process> spawnChild(const std::string& executable,
                                                   const std::vector<std::string>& arguments) {
    platform::SpawnOptions options;
    options.executable = executable;
    options.arguments = arguments;
    return spawnChild(options);
}

// A helper program started with its standard input and output piped (its
// errors go to ours): the lines it prints, and "go" when it waits to be told.
struct HelperProcess {
    std::optional<platform::Process> process;
    std::optional<LineReader> lines;

    // `executable` in the shared world's environment plus `overrides`.
    static HelperProcess start(const std::string& executable, const std::vector<std::string>& arguments,
                               const platform::Environment& overrides = {}) {
        return start(World::shared().spawnOptions(executable, arguments, overrides));
    }
    static HelperProcess start(platform::SpawnOptions options) {
        options.stdinMode = platform::SpawnOptions::Stdio::pipe;
        options.stdoutMode = platform::SpawnOptions::Stdio::pipe;
        options.stderrMode = platform::SpawnOptions::Stdio::inherit;
        HelperProcess helper;
        helper.process = spawnChild(options);
        if (helper.process) helper.lines.emplace(helper.process->fd(platform::Stream::output));
        return helper;
    }

    // The next line it printed, "(not started)" or "(nothing)" when there is none.
    std::string next(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        if (!lines) return "(not started)";
        return lines->next(timeout).value_or("(nothing)");
    }
    // Writes "go" to its standard input; false when it is not there to read it.
    bool tell() { return process && ::write(process->fd(platform::Stream::input), "go\n", 3) == 3; }
    pid_t pid() const { return process ? process->pid() : -1; }
};

}  // namespace companion::testing
