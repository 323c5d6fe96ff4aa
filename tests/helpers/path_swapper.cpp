// An attacker for check-to-move races: flips paths between the real entry
// and a symbolic link to a victim, or between two real entries, as fast as
// it can, until it is killed.
//
//   path_swapper PATH TARGET KIND [PATH TARGET KIND ...]
//
// For each triple a link PATH.swap -> TARGET is made beside PATH, and the
// two names are exchanged atomically (renameat2 RENAME_EXCHANGE) over and
// over, so that PATH is at any moment either the real entry or the link.
// When the real entry was taken away (moved to a Trash), a new one is made
// at the free name: a folder when KIND is "dir", else a copy of the file
// KIND. With KIND "exchange", PATH and TARGET are two real entries (a
// property list and one of the user's documents, say) whose names are
// exchanged; nothing is made or repaired: while one of them is away, the
// exchange fails and is tried again. Half the exchanges of such a pair are
// followed at once by the next, half held for up to 0.3 ms, so that a check
// sees either entry whole as well as both changing under it. Prints "ready" once every
// link is in place.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Pair {
    std::string path;
    std::string link;
    std::string target;
    std::string kind;
    std::string content;
};

bool isLink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

void makeReal(const Pair& p, const std::string& at) {
    if (p.kind == "dir") {
        ::mkdir(at.c_str(), 0755);
        return;
    }
    const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (::write(fd, p.content.data(), p.content.size()) < 0) {
        // A short file is still a file; the next round makes it again.
    }
    ::close(fd);
}

// Puts back whichever of the two entries is missing.
void repair(const Pair& p) {
    const bool pathIsLink = isLink(p.path);
    const bool linkIsLink = isLink(p.link);
    if (!pathIsLink && !linkIsLink) ::symlink(p.target.c_str(), exists(p.path) ? p.link.c_str() : p.path.c_str());
    const bool haveReal = (exists(p.path) && !isLink(p.path)) || (exists(p.link) && !isLink(p.link));
    if (!haveReal) makeReal(p, exists(p.path) ? p.link : p.path);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || (argc - 1) % 3 != 0) {
        std::fprintf(stderr, "usage: path_swapper PATH TARGET KIND [...]\n");
        return 2;
    }
    std::vector<Pair> pairs;
    for (int i = 1; i + 2 < argc; i += 3) {
        Pair p{argv[i], std::string(argv[i]) + ".swap", argv[i + 1], argv[i + 2], ""};
        if (p.kind == "exchange") {
            p.link = p.target;
            pairs.push_back(std::move(p));
            continue;
        }
        if (p.kind != "dir") {
            std::ifstream in(p.kind, std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            p.content = text.str();
        }
        repair(p);
        pairs.push_back(std::move(p));
    }
    std::printf("ready\n");
    std::fflush(stdout);
    std::minstd_rand random(static_cast<unsigned>(::getpid()));
    std::uniform_int_distribution<long> hold(0, 600);
    for (;;) {
        for (const Pair& p : pairs) {
            const bool exchanged =
                ::renameat2(AT_FDCWD, p.path.c_str(), AT_FDCWD, p.link.c_str(), RENAME_EXCHANGE) == 0;
            if (p.kind != "exchange") {
                if (!exchanged) repair(p);
                continue;
            }
            // Half the exchanges are followed at once by the next, half held
            // for up to 0.3 ms.
            const long microseconds = hold(random) - 300;
            if (microseconds > 0) {
                const timespec pause{0, microseconds * 1000};
                ::nanosleep(&pause, nullptr);
            }
        }
    }
}
