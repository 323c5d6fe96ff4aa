// The installation work of the updater, run on a pool thread: download to a
// work folder of its own, digest, mount the image read-only, verify the new
// application, stage a copy beside the running bundle (folders 0755, files
// 0644 or 0755 as signed: no other mode bit or owner of the image), verify
// the copy, and exchange the two in one step. A failed copy or exchange is
// said with its cause in the user's language; its errno goes to the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "update/updater.h"

namespace companion::update {

// "https", and exactly `serverHost` as the host (letter case included); no
// user or password in the address.
bool isAcceptedDownloadURL(std::string_view url, std::string_view serverHost);

// The requirement a release's application must satisfy.
std::string releaseRequirement();

inline constexpr const char* kApplicationName = "Tavio Files Companion.app";

struct InstallJob {
    Release release;
    std::string bundlePath;  // the running application, replaced on success
    platform::UrlSettings url;
    std::chrono::milliseconds timeout{15000};
    std::uint64_t maxImageBytes = 0;
    std::string temporaryDirectory;
    std::function<void(InstallStep)> stepReached;
};

struct InstallOutcome {
    std::optional<std::string> installedBundle;  // success
    std::string failure;                         // the message, localized
};

InstallOutcome performInstallation(const InstallJob& job);

// Work folders and staging copies that an earlier, interrupted attempt left
// (its image detached first). Only while holding the installation lock.
void removeLeftovers(const std::string& temporaryDirectory, const std::string& bundlePath);
// As above, taking the lock; nothing when an installation holds it.
void removeLeftoversUnlessInstalling(const std::string& temporaryDirectory, const std::string& bundlePath);

}  // namespace companion::update
