// A stand-in for the disk-image tool, installed at usr/bin/hdiutil under a
// test's system root. It really mounts: a disk image here is a squashfs
// image, attached read-only through a loop device (root only).
//   hdiutil attach -nobrowse -readonly -noautoopen -mountpoint M IMAGE
//   hdiutil detach -force M
// Any other command line exits 2. Every call is appended to P.calls beside
// its own executable P, one line of arguments separated by tabs.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "helpers/stand_in_io.h"

namespace {

void record(int argc, char** argv) {
    const std::string self = standin::selfPath();
    if (self.empty()) return;
    std::ofstream out(self + ".calls", std::ios::app);
    for (int i = 1; i < argc; ++i) out << (i > 1 ? "\t" : "") << argv[i];
    out << "\n";
}

int runMount(const std::string& image, const std::string& mountPoint) {
    const pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        const char* args[] = {"/usr/bin/mount",       "-t",          "squashfs",         "-o",
                              "loop,ro,nodev,nosuid", image.c_str(), mountPoint.c_str(), nullptr};
        ::execv(args[0], const_cast<char* const*>(args));
        _exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
    record(argc, argv);
    const std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() == 7 && a[0] == "attach" && a[1] == "-nobrowse" && a[2] == "-readonly" && a[3] == "-noautoopen" &&
        a[4] == "-mountpoint") {
        ::mkdir(a[5].c_str(), 0755);
        if (runMount(a[6], a[5]) != 0) {
            std::fprintf(stderr, "hdiutil: attach failed - image not recognized\n");
            return 1;
        }
        std::printf("/dev/loop\t\t%s\n", a[5].c_str());
        return 0;
    }
    if (a.size() == 3 && a[0] == "detach" && a[1] == "-force") {
        if (::umount2(a[2].c_str(), MNT_FORCE) != 0 && ::umount2(a[2].c_str(), MNT_DETACH) != 0) {
            std::fprintf(stderr, "hdiutil: detach failed: %s\n", std::strerror(errno));
            return 1;
        }
        return 0;
    }
    std::fprintf(stderr, "hdiutil: unexpected command line\n");
    return 2;
}
