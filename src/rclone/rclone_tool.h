// The rclone executable of the companion's bundle, the two configuration
// files it is pointed at, and the environment every rclone child gets; what
// remote storage and sync runs both start.
//
// rclonePath() and companionConfigPath() are computed once per process, on
// first use, and kept; userConfigPath() is computed at every call. The first
// rcloneEnvironment() of the process runs the one-time import of the user's
// cloud remotes (importUserRemotes) before it returns; concurrent first
// callers wait for it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os/child_process.h"

namespace companion::rclone {

using platform::Environment;

inline constexpr std::string_view kHelperRelativePath = "Contents/Helpers/rclone";
inline constexpr std::string_view kDefaultBundleIdentifier = "es.quillorbit.tavio.companion";
inline constexpr std::string_view kRcloneSearchPath = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

// Time limits of the rclone runs made through runCommand, in seconds, and the
// time a mount has to come up.
inline constexpr double kListRemotesTimeLimit = 10;
inline constexpr double kObscureTimeLimit = 10;
inline constexpr double kAuthorizeTimeLimit = 300;
inline constexpr double kConfigCreateTimeLimit = 30;
inline constexpr double kTestTimeLimit = 30;
inline constexpr double kStatTimeLimit = 20;
inline constexpr double kMountComeUpLimit = 25;

// What the location asks of the file system, so that tests can answer.
class FileProbe {
public:
    virtual ~FileProbe() = default;
    // A regular file (links followed) that the agent may execute.
    virtual bool isExecutableFile(const std::string& path) const = 0;
};

// The real file system.
const FileProbe& systemFileProbe();

// Where the bundled rclone is, decided once: the bundle's
// Contents/Helpers/rclone when it is an executable file; absent otherwise
// (also outside a bundle), and then for the life of the process.
class RcloneLocation {
public:
    RcloneLocation(std::optional<std::string> bundlePath, const FileProbe& probe);
    // rclonePath(): the one every rclone run of the process uses.
    static const RcloneLocation& forThisProcess();

    const std::optional<std::string>& rclonePath() const { return path_; }

private:
    RcloneLocation() = default;
    std::optional<std::string> path_;
};

// <bundle>/Contents/Helpers/rclone of the running program's bundle when that
// is a file we may execute; absent otherwise (and for a program outside a
// bundle). No other place is searched.
const std::optional<std::string>& rclonePath();

// COMPANION_RCLONE_DIR + "/rclone.conf" when that setting is non-empty, else
// <Application Support>/<bundle identifier>/rclone/rclone.conf.
const std::string& companionConfigPath();

// COMPANION_RCLONE_USER when non-empty, else defaultRcloneConfigPath() of the
// agent's environment. Never cached.
std::string userConfigPath();

// rclone's own lookup: RCLONE_CONFIG, then $XDG_CONFIG_HOME/rclone/rclone.conf,
// then <home>/.config/rclone/rclone.conf unless only <home>/.rclone.conf
// exists. The home folder is the file system's (homeDirectoryForCurrentUser),
// never the HOME variable.
std::string defaultRcloneConfigPath(const Environment& environment);

// The agent's environment with PATH, RCLONE_CONFIG (companionConfigPath) and
// RCLONE_ASK_PASSWORD=false set, then every entry of `extra` on top. Always the
// child's whole environment.
Environment rcloneEnvironment(const Environment& extra = {});

// The rclone a feature starts and the environment it starts it in; tests
// put their own.
struct RcloneProgram {
    std::function<std::optional<std::string>()> path;
    std::function<Environment(const Environment& extra)> environment;

    // rclonePath and rcloneEnvironment.
    static RcloneProgram system();
};

// ---- The pure pieces of the above, for tests.

std::optional<std::string> rclonePathInBundle(std::string_view bundlePath);
std::string companionConfigPathFor(const Environment& agentEnvironment,
                                   const std::optional<std::string>& bundleIdentifier);
Environment rcloneEnvironmentFrom(Environment base, const std::string& configPath, const Environment& extra);

}  // namespace companion::rclone
