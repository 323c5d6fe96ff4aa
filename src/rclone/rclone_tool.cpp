#include "remote/rclone_tool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "platform/os/bundle.h"
#include "platform/os/files.h"
#include "platform/library_folders.h"
#include "platform/os/locations.h"
#include "remote/rclone_config.h"
#include "remote/remote_storage.h"

extern char** environ;

namespace companion::remote {
namespace {

std::string valueOf(const Environment& environment, const std::string& key) {
    auto found = environment.find(key);
    return found == environment.end() ? std::string() : found->second;
}

std::once_flag gImportOnce;

}  // namespace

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
    static const std::string path = [] {
        const auto& bundle = platform::Bundle::mainBundle();
        return companionConfigPathFor(processEnvironment(), bundle ? bundle->bundleIdentifier() : std::nullopt);
    }();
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

Environment processEnvironment() {
    Environment environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        auto equals = text.find('=');
        if (equals == std::string_view::npos || equals == 0) continue;
        // The first of duplicated names wins, as getenv() would answer.
        environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return environment;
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

}  // namespace companion::remote
