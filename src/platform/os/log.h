// The agent's log: one line per event on standard error, with a time stamp.
// Lines carry reasons and identifiers, never a secret or a frame's contents.
#pragma once

#include <string_view>

namespace companion::platform {

// Writes "companion[<pid>] <UTC time> <text>\n" in one write, so that lines
// of several threads never interleave. Control characters in `text` are
// replaced, so that nothing a peer sends can forge a line.
void logLine(std::string_view text);

// Tests: whether lines are written (default true).
void setLogEnabled(bool enabled);

}  // namespace companion::platform
