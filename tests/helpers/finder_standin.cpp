// A stand-in for the Finder: copied as the main executable of a Finder.app
// bundle, it runs until asked to quit. Beside its own executable path P:
//   P.log             "started PID" when it starts, "quit PID" when SIGTERM
//                     ends it (appended, one line each)
//   P.ignore-term     when this file exists at start, SIGTERM is ignored
//                     (a Finder that will not quit)
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include "helpers/stand_in_io.h"

namespace {

std::string logPath;
volatile sig_atomic_t quitting = 0;

void logLine(const std::string& line) {
    const int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ::flock(fd, LOCK_EX);
    const std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

void onTerm(int) { quitting = 1; }

}  // namespace

int main() {
    const std::string path = standin::selfPath();
    if (path.empty()) return 97;
    logPath = path + ".log";

    struct sigaction action {};
    action.sa_handler = ::access((path + ".ignore-term").c_str(), F_OK) == 0 ? SIG_IGN : onTerm;
    ::sigaction(SIGTERM, &action, nullptr);
    logLine("started " + std::to_string(::getpid()));
    while (!quitting) ::pause();
    logLine("quit " + std::to_string(::getpid()));
    return 0;
}
