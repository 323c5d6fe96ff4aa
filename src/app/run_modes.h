// How the command line chooses the run mode.
#pragma once

#include <string>
#include <vector>

namespace companion {

// help and version print and end; usageError is an option that is none of
// ours (or --help or --version beside other arguments).
enum class RunMode { accessibilityProbe, agent, setup, help, version, usageError };

// Exact, case-sensitive matching; `arguments` includes the program path.
// The probe needs its argument alone; "--agent" anywhere starts the agent;
// otherwise any argument beginning with "--" must be one of ours, and what
// begins with one dash is left to the window toolkit (-platform NAME).
RunMode runModeFor(const std::vector<std::string>& arguments);

// The first argument that makes runModeFor answer usageError.
std::string unknownOption(const std::vector<std::string>& arguments);

}  // namespace companion
