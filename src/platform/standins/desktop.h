// AXIsProcessTrusted under its short name, for callers outside the dialog
// assistant (the setup window): the desktop's answer for this process, kept
// from its first question as on the platform (platform/accessibility.h).
// A later grant is seen through a fresh process: assistant's
// isAccessibilityTrusted probes one.
#pragma once

#include "platform/standins/accessibility.h"

namespace companion::platform {

inline bool isProcessTrusted() { return Desktop::shared().isProcessTrusted(); }

}  // namespace companion::platform
