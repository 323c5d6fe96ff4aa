/*
 * Joins fixed names to the current home folder, so a COMPANION_HOME changed at run time counts
 * from the next call and its trailing slash is absorbed.
 */
#include "platform/library_folders.h"

#include "platform/files.h"
#include "platform/locations.h"

namespace companion::platform {

std::string applicationSupportDirectory() {
    return appendingPathComponent(homeDirectoryForCurrentUser(), "Library/Application Support");
}

std::string cachesDirectory() { return appendingPathComponent(homeDirectoryForCurrentUser(), "Library/Caches"); }

std::string logsDirectory() { return appendingPathComponent(homeDirectoryForCurrentUser(), "Library/Logs"); }

}  // namespace companion::platform
