// A crowd of peers that the agent must refuse: this program lies outside any
// bundle, so none of its connections can satisfy a signing requirement.
//
//   peer_flood SOCKET COUNT THREADS [SECONDS]
//
// THREADS threads start together and open COUNT connections between them,
// keeping each open until the agent closes it (or SECONDS pass, default 30).
// Prints "closed=N connected=C failed=F elapsed_ms=T" and exits 0 only when
// every connection was made and closed by the agent.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> gConnected{0};
std::atomic<int> gFailed{0};
std::atomic<int> gClosed{0};
std::atomic<int> gReady{0};
std::atomic<bool> gGo{false};

int connectTo(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    for (;;) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
        if (errno == EINTR) continue;
        // A full backlog: the agent has not caught up yet.
        if (errno == EAGAIN) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        ::close(fd);
        return -1;
    }
}

void crowd(const std::string& path, int count, Clock::time_point deadline) {
    gReady.fetch_add(1);
    while (!gGo.load()) std::this_thread::yield();
    std::vector<pollfd> open;
    open.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const int fd = connectTo(path);
        if (fd < 0) {
            gFailed.fetch_add(1);
            continue;
        }
        gConnected.fetch_add(1);
        open.push_back(pollfd{fd, POLLIN, 0});
    }
    // A refused peer sees end of file (or a reset) without a byte sent.
    while (!open.empty() && Clock::now() < deadline) {
        const int ready = ::poll(open.data(), open.size(), 100);
        if (ready <= 0) continue;
        std::vector<pollfd> still;
        still.reserve(open.size());
        for (const pollfd& p : open) {
            if (p.revents == 0) {
                still.push_back(pollfd{p.fd, POLLIN, 0});
                continue;
            }
            char byte;
            const ssize_t n = ::recv(p.fd, &byte, 1, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                gClosed.fetch_add(1);
                ::close(p.fd);
            } else {
                // Bytes from an agent that should have refused us.
                still.push_back(pollfd{p.fd, POLLIN, 0});
            }
        }
        open.swap(still);
    }
    for (const pollfd& p : open) ::close(p.fd);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: peer_flood SOCKET COUNT THREADS [SECONDS]\n");
        return 2;
    }
    const std::string path = argv[1];
    const int count = std::atoi(argv[2]);
    const int threads = std::max(1, std::atoi(argv[3]));
    const int seconds = argc > 4 ? std::atoi(argv[4]) : 30;

    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }

    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        const int share = count / threads + (t < count % threads ? 1 : 0);
        workers.emplace_back(crowd, path, share, deadline);
    }
    while (gReady.load() < threads) std::this_thread::yield();
    const auto start = Clock::now();
    gGo.store(true);
    for (auto& w : workers) w.join();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    std::printf("closed=%d connected=%d failed=%d elapsed_ms=%lld\n", gClosed.load(), gConnected.load(), gFailed.load(),
                static_cast<long long>(elapsed));
    return gClosed.load() == count ? 0 : 1;
}
