#include "platform/os/library_folders.h"

#include "platform/os/files.h"
#include "platform/os/locations.h"

namespace companion::platform {

std::string applicationSupportDirectory() {
    return appendingPathComponent(homeDirectoryForCurrentUser(), "Library/Application Support");
}

std::string cachesDirectory() { return appendingPathComponent(homeDirectoryForCurrentUser(), "Library/Caches"); }

std::string logsDirectory() { return appendingPathComponent(homeDirectoryForCurrentUser(), "Library/Logs"); }

}  // namespace companion::platform
