// Socket activation: the listening socket a service manager hands to the
// program it starts (LISTEN_PID, LISTEN_FDS, descriptor 3).
#pragma once

#include <string>

namespace companion::platform {

// Descriptor 3 when LISTEN_PID names this process, LISTEN_FDS is at least 1
// and descriptor 3 is a listening Unix stream socket bound to `socketPath`;
// it is made close-on-exec. -1 otherwise, with the reason in *why when
// something was handed over but not taken (empty when nothing was). The
// LISTEN_* variables leave the environment either way, so that no child
// takes them for its own.
// REQUIRES: no other thread runs yet (the environment changes).
int takeInheritedListeningSocket(const std::string& socketPath, std::string* why);

}  // namespace companion::platform
