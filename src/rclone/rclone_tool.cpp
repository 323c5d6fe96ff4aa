#include "rclone/rclone_tool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "feature/environment.h"
#include "platform/os/library_folders.h"
#include "platform/os/bundle.h"
#include "platform/os/files.h"
#include "platform/os/locations.h"
#include "rclone/rclone_config.h"

namespace companion::rclone {
namespace {

using feature::processEnvironment;

class SystemFileProbe final : public FileProbe {
public:
    bool isExecutableFile(const std::string& path) const override {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
    }
};

std::string valueOf(const Environment& environment, const std::string& key) {
    auto found = environment.find(key);
    return found == environment.end() ? std::string() : found->second;
}

std::once_flag gImportOnce;

}  // namespace

const FileProbe& systemFileProbe() {
    static const SystemFileProbe probe;
    return probe;
}

RcloneLocation::RcloneLocation(std::optional<std::string> bundlePath, const FileProbe& probe) {
    if (!bundlePath) return;
    std::string candidate = platform::appendingPathComponent(*bundlePath, kHelperRelativePath);
    if (probe.isExecutableFile(candidate)) path_ = std::move(candidate);
}

const RcloneLocation& RcloneLocation::forThisProcess() {
    static const RcloneLocation location = [] {
        RcloneLocation here;
        here.path_ = rclone::rclonePath();
        return here;
    }();
    return location;
}

std::optional<std::string> rclonePathInBundle(std::string_view bundlePath) {
    return RcloneLocation(std::string(bundlePath), systemFileProbe()).rclonePath();
}

const std::optional<std::string>& rclonePath() {
    static const std::optional<std::string> path = []() -> std::optional<std::string> {
        const auto& bundle = platform::Bundle::mainBundle();
        if (!bundle) return std::nullopt;
        return rclonePathInBundle(bundle->bundlePath());
    }();
    return path;
}

std::string companionConfigPathFor(const Environment& agentEnvironment,
                                   const std::optional<std::string>& bundleIdentifier) {
    std::string folder = valueOf(agentEnvironment, "COMPANION_RCLONE_DIR");
    if (!folder.empty()) return folder + "/rclone.conf";
    std::string identifier =
        bundleIdentifier && !bundleIdentifier->empty() ? *bundleIdentifier : std::string(kDefaultBundleIdentifier);
    std::string path = platform::appendingPathComponent(platform::applicationSupportDirectory(), identifier);
    return platform::appendingPathComponent(path, "rclone/rclone.conf");
}

const std::string& companionConfigPath() {
    static const std::string path = companionConfigPathFor(
        processEnvironment(),
        platform::Bundle::mainBundle() ? platform::Bundle::mainBundle()->bundleIdentifier() : std::nullopt);
    return path;
}

std::string defaultRcloneConfigPath(const Environment& environment) {
    std::string configured = valueOf(environment, "RCLONE_CONFIG");
    if (!configured.empty()) return configured;
    std::string xdg = valueOf(environment, "XDG_CONFIG_HOME");
    if (!xdg.empty()) return xdg + "/rclone/rclone.conf";
    std::string home = platform::homeDirectoryForCurrentUser();
    std::string modern = platform::appendingPathComponent(home, ".config/rclone/rclone.conf");
    std::string legacy = platform::appendingPathComponent(home, ".rclone.conf");
    if (!platform::fileExists(modern) && platform::fileExists(legacy)) return legacy;
    return modern;
}

std::string userConfigPath() {
    Environment environment = processEnvironment();
    std::string configured = valueOf(environment, "COMPANION_RCLONE_USER");
    if (!configured.empty()) return configured;
    return defaultRcloneConfigPath(environment);
}

Environment rcloneEnvironmentFrom(Environment base, const std::string& configPath, const Environment& extra) {
    base["PATH"] = std::string(kRcloneSearchPath);
    base["RCLONE_CONFIG"] = configPath;
    base["RCLONE_ASK_PASSWORD"] = "false";
    for (const auto& [key, value] : extra) base[key] = value;
    return base;
}

Environment rcloneEnvironment(const Environment& extra) {
    // Failures of the import are silent: the companion's file stays as it was.
    std::call_once(gImportOnce, [] { (void)importUserRemotes(userConfigPath(), companionConfigPath()); });
    return rcloneEnvironmentFrom(processEnvironment(), companionConfigPath(), extra);
}

RcloneProgram RcloneProgram::system() {
    RcloneProgram program;
    program.path = [] { return rclonePath(); };
    program.environment = [](const Environment& extra) { return rcloneEnvironment(extra); };
    return program;
}

}  // namespace companion::rclone
