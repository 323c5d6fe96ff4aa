// The desktop stand-in: what the accessibility interface and the window
// server would answer, described by a scene file.
//
// The scene is a JSON object in the file named by the setting
// COMPANION_DESKTOP_SCENE. Keys read so far:
//   "trusted": array of executable paths granted accessibility trust.
// Without a scene (setting unset, file missing or malformed) nothing is
// trusted.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace companion::platform {

// AXIsProcessTrusted: true when the running executable (/proc/self/exe) is
// listed in the scene's "trusted" array. The scene is read at every call.
bool isProcessTrusted();

// The scene's "trusted" entries that are strings; nullopt without a usable
// scene.
std::optional<std::vector<std::string>> trustedExecutables();

}  // namespace companion::platform
