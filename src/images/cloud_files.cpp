#include "images/cloud_files.h"

#include "platform/os/files.h"
#include "platform/os/locations.h"
#include "policy/path_policy.h"

namespace companion::images {
namespace {

// Bounds a single run, not the whole batch: three paths may take up to three times this.
constexpr double kCloudTimeLimit = 600;

}  // namespace

CloudTools CloudTools::system() {
    return CloudTools{runCommand, platform::resolveSystemPath("/usr/bin/fileproviderctl")};
}

std::vector<std::string> keptCloudPaths(const std::vector<std::string>& paths) {
    std::vector<std::string> kept;
    for (const std::string& path : paths) {
        if (!isAbsoluteWithoutControlCharacter(path)) continue;
        std::string standardized = platform::standardizingPath(path);
        // A path listed twice is kept twice, so it is run twice and can count twice.
        if (platform::fileExists(standardized)) kept.push_back(std::move(standardized));
    }
    return kept;
}

std::int64_t CloudFiles::runEach(std::string_view verb, const std::vector<std::string>& paths) const {
    std::int64_t succeeded = 0;
    // One after another: the provider fetches or frees each file in turn, and
    // a failure stops nothing.
    for (const std::string& path : keptCloudPaths(paths)) {
        const auto result = tools_.run(tools_.fileproviderctlPath, {std::string(verb), path}, std::nullopt,
                                       std::nullopt, kCloudTimeLimit);
        if (result.status == 0) ++succeeded;
    }
    return succeeded;
}

}  // namespace companion::images
