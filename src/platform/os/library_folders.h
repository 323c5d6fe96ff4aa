// The per-user folders of the macOS layout under the home folder
// (homeDirectoryForCurrentUser): Library/Application Support, Library/Caches
// and Library/Logs. Computed at every call; nothing is created.
#pragma once

#include <string>

namespace companion::platform {

std::string applicationSupportDirectory();  // <home>/Library/Application Support
std::string cachesDirectory();              // <home>/Library/Caches
std::string logsDirectory();                // <home>/Library/Logs

}  // namespace companion::platform
