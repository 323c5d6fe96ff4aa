// Contents/Helpers/rclone of the Linux bundle. The system's rclone has no
// "nfsmount", so this stands in front of it: every other command is the
// system rclone itself (exec, no extra process); "nfsmount" is served by
// "rclone mount" (FUSE) on the same arguments less the ones that mount
// rejects. For a mount we stay the parent, so that the process list shows
// "nfsmount" on our command line, pass SIGTERM and SIGINT on to rclone, and
// end with rclone's status.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/locations.h"

namespace {

// The flags of the companion's mount command that take the next argument as
// their value; a value is copied as it is, whatever it looks like.
const std::set<std::string_view> kFlagsWithValue = {
    "--volname",   "--dir-cache-time", "--poll-interval",      "--log-file",       "--log-level", "-o",
    "--cache-dir", "--vfs-cache-mode", "--vfs-cache-max-size", "--vfs-write-back", "--config"};

bool isInplaceFlag(std::string_view argument) {
    return argument == "--inplace" || argument.substr(0, 10) == "--inplace=";
}

std::vector<std::string> mountArguments(int argc, char** argv) {
    std::vector<std::string> out = {"mount"};
    for (int i = 2; i < argc; ++i) {
        std::string_view argument = argv[i];
        if (isInplaceFlag(argument)) continue;  // "unknown flag" for the FUSE mount
        out.emplace_back(argument);
        if (kFlagsWithValue.count(argument) != 0 && i + 1 < argc) out.emplace_back(argv[++i]);
    }
    return out;
}

[[noreturn]] void execRclone(const std::string& rclone, std::vector<std::string> arguments) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(rclone.c_str()));
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    ::execv(rclone.c_str(), argv.data());
    std::fprintf(stderr, "rclone: cannot run %s: %s\n", rclone.c_str(), std::strerror(errno));
    ::_exit(127);
}

[[noreturn]] void endLike(int status) {
    if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
    const int signalNumber = WTERMSIG(status);
    // Die of the same signal, so that our parent sees what rclone saw.
    ::signal(signalNumber, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signalNumber);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signalNumber);
    ::_exit(128 + signalNumber);
}

int serveMount(const std::string& rclone, std::vector<std::string> arguments) {
    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGINT);
    sigaddset(&handled, SIGCHLD);
    sigset_t previous;
    // Blocked before the fork: a signal that comes early waits for sigwaitinfo.
    ::sigprocmask(SIG_BLOCK, &handled, &previous);
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("rclone: fork");
        return 1;
    }
    if (child == 0) {
        // Should we be killed outright, rclone unmounts and ends too.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(1);
        ::sigprocmask(SIG_SETMASK, &previous, nullptr);
        execRclone(rclone, std::move(arguments));
    }
    for (;;) {
        siginfo_t info{};
        int signalNumber = ::sigwaitinfo(&handled, &info);
        if (signalNumber < 0) continue;  // EINTR
        if (signalNumber == SIGTERM || signalNumber == SIGINT) {
            ::kill(child, signalNumber);
            continue;
        }
        int status = 0;
        pid_t ended = ::waitpid(child, &status, WNOHANG);
        if (ended == child) endLike(status);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string rclone = companion::platform::resolveSystemPath("/usr/bin/rclone");
    if (argc >= 2 && std::string_view(argv[1]) == "nfsmount") return serveMount(rclone, mountArguments(argc, argv));
    execRclone(rclone, std::vector<std::string>(argv + 1, argv + argc));
}
