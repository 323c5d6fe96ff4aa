// Running applications and the workspace.
//
// A running application is a process of our real user id whose executable
// is a bundle's main executable (X.app/Contents/MacOS/NAME). Each one
// holds a pidfd taken when it was listed, so terminate() never reaches a
// process that reused the pid.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/child_process.h"

namespace companion::platform {

class RunningApplication {
public:
    pid_t processIdentifier() const { return pid_; }
    const std::string& bundleURL() const { return bundlePath_; }  // the X.app folder
    const std::optional<std::string>& bundleIdentifier() const { return bundleIdentifier_; }
    const std::string& executablePath() const { return executable_; }

    // Asks politely (SIGTERM). False when it has already ended.
    bool terminate() const;
    // SIGKILL. False when it has already ended.
    bool forceTerminate() const;
    bool isTerminated() const;

private:
    friend std::vector<RunningApplication> runningApplications();
    pid_t pid_ = -1;
    std::shared_ptr<const int> pidfd_;  // closed when the last copy goes
    std::string bundlePath_;
    std::optional<std::string> bundleIdentifier_;
    std::string executable_;
};

// Every running application, in process-identifier order.
std::vector<RunningApplication> runningApplications();
std::vector<RunningApplication> runningApplicationsWithBundleIdentifier(std::string_view bundleIdentifier);

// The folders where applications are looked up, under the system root:
// /Applications, /Applications/Utilities, /System/Applications,
// /System/Applications/Utilities, /System/Library/CoreServices, then
// <home>/Applications.
std::vector<std::string> applicationFolders();

// The first bundle in applicationFolders() (each folder's entries in name
// order, one level deep) whose identifier is `bundleIdentifier`.
std::optional<std::string> urlForApplicationWithBundleIdentifier(std::string_view bundleIdentifier);

struct OpenConfiguration {
    std::vector<std::string> arguments;
    std::optional<Environment> environment;  // absent: ours
    // False: an application of the same bundle already running is left as it
    // is (and its pid answered); true: a new process always starts. The
    // bundle's agent (a process started with "--agent") is not counted.
    bool createsNewApplicationInstance = false;
};

// Starts the bundle's main executable (Contents/MacOS/<CFBundleExecutable>),
// detached from us: its own process group, standard streams on the null
// device, reaped by us only if it ends while we run. Its pid, or nullopt with
// the reason in *error.
std::optional<pid_t> openApplicationAtURL(const std::string& bundlePath, const OpenConfiguration& configuration,
                                          std::string* error);

}  // namespace companion::platform
