// A child for the process tests. The first argument names its behaviour:
//   spew N                 N bytes to stdout and N to stderr, interleaved
//   hex-stdin [N]          (first N bytes of filler to stdout, then) stdin as hex
//   hex-args ARG...        each argument as hex, one line each
//   env                    the environment, one entry a line
//   signals                SigBlk and SigIgn of /proc/self/status
//   fds                    the open descriptors, one a line
//   close-stdin            closes stdin at once, waits a little, prints "done"
//   stubborn               ignores SIGTERM, starts a grandchild that does too;
//                          both keep stdout open; prints "PID GRANDCHILDPID"
//   background             starts a grandchild that keeps stdout open for 30 s,
//                          prints its pid and exits 0
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

void writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n <= 0) std::exit(90);
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void writeText(int fd, const std::string& text) { writeAll(fd, text.data(), text.size()); }

std::string hex(const unsigned char* data, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 15];
    }
    return out;
}

int spew(size_t total) {
    std::string out(8192, ' ');
    std::string err(8192, ' ');
    for (size_t done = 0; done < total;) {
        const size_t chunk = total - done < out.size() ? total - done : out.size();
        for (size_t i = 0; i < chunk; ++i) {
            out[i] = static_cast<char>('a' + (done + i) % 26);
            err[i] = static_cast<char>('0' + (done + i) % 10);
        }
        writeAll(1, out.data(), chunk);
        writeAll(2, err.data(), chunk);
        done += chunk;
    }
    return 0;
}

int hexStdin(size_t filler) {
    const std::string fill(filler, 'f');
    writeText(1, fill);
    if (filler > 0) writeText(1, "\n");
    unsigned char buffer[65536];
    for (;;) {
        const ssize_t n = read(0, buffer, sizeof buffer);
        if (n < 0) return 91;
        if (n == 0) break;
        writeText(1, hex(buffer, static_cast<size_t>(n)));
    }
    return 0;
}

int statusLines() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return 92;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "SigBlk:", 7) == 0 || std::strncmp(line, "SigIgn:", 7) == 0) writeText(1, line);
    }
    std::fclose(f);
    return 0;
}

int listFds() {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return 93;
    const int own = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        if (std::atoi(entry->d_name) == own) continue;
        writeText(1, std::string(entry->d_name) + "\n");
    }
    closedir(dir);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    if (mode == "spew" && argc == 3) return spew(std::strtoul(argv[2], nullptr, 10));
    if (mode == "hex-stdin") return hexStdin(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 0);
    if (mode == "hex-args") {
        for (int i = 2; i < argc; ++i) {
            writeText(1, hex(reinterpret_cast<const unsigned char*>(argv[i]), std::strlen(argv[i])) + "\n");
        }
        return 0;
    }
    if (mode == "env") {
        for (char** e = environ; *e; ++e) writeText(1, std::string(*e) + "\n");
        return 0;
    }
    if (mode == "signals") return statusLines();
    if (mode == "fds") return listFds();
    if (mode == "close-stdin") {
        close(0);
        usleep(200 * 1000);
        writeText(1, "done");
        return 0;
    }
    if (mode == "stubborn") {
        signal(SIGTERM, SIG_IGN);
        const pid_t grandchild = fork();
        if (grandchild < 0) return 94;
        if (grandchild == 0) {
            for (;;) pause();
        }
        writeText(1, std::to_string(getpid()) + " " + std::to_string(grandchild) + "\n");
        for (;;) pause();
    }
    if (mode == "background") {
        const pid_t grandchild = fork();
        if (grandchild < 0) return 94;
        if (grandchild == 0) {
            sleep(30);
            _exit(0);
        }
        writeText(1, std::to_string(grandchild) + "\n");
        return 0;
    }
    return 2;
}
