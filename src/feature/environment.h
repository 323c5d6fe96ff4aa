// The agent's own process environment, which the children features start
// are given (amended) instead of inheriting it.
#pragma once

#include "platform/os/child_process.h"

namespace companion::feature {

// Read now: every NAME=value entry, the first of a name given twice (as
// getenv() answers).
platform::Environment processEnvironment();

}  // namespace companion::feature
