#include "platform/standins/workspace.h"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/os/bundle.h"
#include "platform/os/locations.h"

namespace companion::platform {
namespace {

std::optional<std::string> exeOf(pid_t pid) {
    char target[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) return std::nullopt;
    std::string path(target, static_cast<std::size_t>(n));
    if (path.ends_with(" (deleted)")) return std::nullopt;
    return path;
}

// The agent is a process of the application's bundle too, started by the
// service manager with "--agent"; it is not an instance of the application
// that an open would bring forward (opening the bundle from the agent starts
// the setup application).
bool startedAsAgent(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string argument;
    bool first = true;
    while (std::getline(in, argument, '\0')) {
        if (!first && argument == "--agent") return true;
        first = false;
    }
    return false;
}

bool sendSignal(const std::shared_ptr<const int>& pidfd, int signalNumber) {
    if (!pidfd || *pidfd < 0) return false;
    return ::syscall(SYS_pidfd_send_signal, *pidfd, signalNumber, nullptr, 0) == 0;
}

}  // namespace

// An ended process not yet reaped by its parent still takes signals; it
// counts as ended all the same.
bool RunningApplication::terminate() const { return !isTerminated() && sendSignal(pidfd_, SIGTERM); }

bool RunningApplication::forceTerminate() const { return !isTerminated() && sendSignal(pidfd_, SIGKILL); }

bool RunningApplication::isTerminated() const {
    if (!pidfd_ || *pidfd_ < 0) return true;
    pollfd p{*pidfd_, POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
}

std::vector<RunningApplication> runningApplications() {
    std::vector<RunningApplication> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    const uid_t uid = ::getuid();
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        struct stat st {};
        if (::stat(("/proc/" + std::string(entry->d_name)).c_str(), &st) != 0 || st.st_uid != uid) continue;
        auto exe = exeOf(static_cast<pid_t>(pid));
        if (!exe) continue;
        auto bundlePath = bundlePathForExecutable(*exe);
        if (!bundlePath) continue;
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
        if (fd < 0) continue;
        auto pidfd = std::shared_ptr<const int>(new int(fd), [](const int* p) {
            ::close(*p);
            delete p;
        });
        // The pid may have been reused between the read and the pidfd: the
        // executable read again through the same pid must be the same.
        if (exeOf(static_cast<pid_t>(pid)) != exe) continue;
        RunningApplication app;
        app.pid_ = static_cast<pid_t>(pid);
        app.pidfd_ = std::move(pidfd);
        app.bundlePath_ = *bundlePath;
        app.executable_ = *exe;
        if (auto bundle = Bundle::open(*bundlePath)) app.bundleIdentifier_ = bundle->bundleIdentifier();
        if (app.isTerminated()) continue;
        found.push_back(std::move(app));
    }
    ::closedir(proc);
    std::sort(found.begin(), found.end(), [](const RunningApplication& a, const RunningApplication& b) {
        return a.processIdentifier() < b.processIdentifier();
    });
    return found;
}

std::vector<RunningApplication> runningApplicationsWithBundleIdentifier(std::string_view bundleIdentifier) {
    std::vector<RunningApplication> all = runningApplications();
    std::erase_if(all, [&](const RunningApplication& app) { return app.bundleIdentifier() != bundleIdentifier; });
    return all;
}

std::vector<std::string> applicationFolders() {
    std::vector<std::string> folders;
    for (const char* path : {"/Applications", "/Applications/Utilities", "/System/Applications",
                             "/System/Applications/Utilities", "/System/Library/CoreServices"}) {
        folders.push_back(resolveSystemPath(path));
    }
    folders.push_back(homeDirectoryForCurrentUser() + "/Applications");
    return folders;
}

std::optional<std::string> urlForApplicationWithBundleIdentifier(std::string_view bundleIdentifier) {
    for (const std::string& folder : applicationFolders()) {
        std::error_code ec;
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
            const std::string name = entry.path().filename().string();
            if (name.ends_with(".app")) names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            auto bundle = Bundle::open(folder + "/" + name);
            if (bundle && bundle->bundleIdentifier() == bundleIdentifier) return bundle->bundlePath();
        }
    }
    return std::nullopt;
}

std::optional<pid_t> openApplicationAtURL(const std::string& bundlePath, const OpenConfiguration& configuration,
                                          std::string* error) {
    auto bundle = Bundle::open(bundlePath);
    auto executable = bundle ? bundle->executablePath() : std::nullopt;
    if (!executable) {
        if (error != nullptr) *error = "not an application bundle: " + bundlePath;
        return std::nullopt;
    }
    if (!configuration.createsNewApplicationInstance) {
        if (auto id = bundle->bundleIdentifier()) {
            for (const RunningApplication& app : runningApplicationsWithBundleIdentifier(*id)) {
                if (app.bundleURL() == bundle->bundlePath() && !startedAsAgent(app.processIdentifier())) {
                    return app.processIdentifier();
                }
            }
        }
    }
    SpawnOptions options;
    options.executable = *executable;
    options.arguments = configuration.arguments;
    options.environment = configuration.environment;
    options.stdinMode = SpawnOptions::Stdio::null;
    options.stdoutMode = SpawnOptions::Stdio::null;
    options.stderrMode = SpawnOptions::Stdio::null;
    options.newProcessGroup = true;
    auto process = Process::spawn(options, error);
    if (!process) return std::nullopt;
    // Dropping the handle leaves the child running; the reaper collects it
    // should it end while we run.
    return process->pid();
}

}  // namespace companion::platform
