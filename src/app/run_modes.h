// How the command line chooses the run mode.
#pragma once

#include <string>
#include <vector>

namespace companion {

enum class RunMode { accessibilityProbe, agent, setup };

// Exact, case-sensitive matching; `arguments` includes the program path.
RunMode runModeFor(const std::vector<std::string>& arguments);

}  // namespace companion
