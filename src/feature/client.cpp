#include "feature/client.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace companion::feature {

bool ClientNotifications::waitForRoom(Clock::time_point deadline) {
    while (unsentBytes() > unsentLimit()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::unique_ptr<PidfdClientProcess> PidfdClientProcess::ofPid(pid_t pid) {
    int fd = pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
    return std::make_unique<PidfdClientProcess>(platform::UniqueFd(fd));
}

bool PidfdClientProcess::waitForExit(Clock::time_point deadline) {
    if (!pidfd_) return true;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd watched{pidfd_.get(), POLLIN, 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(std::clamp<long long>(left, 0, 60'000)));
        if (ready > 0) return true;  // readable, or an error: the process is gone either way
        if (ready < 0 && errno != EINTR) return true;
        if (ready == 0 && Clock::now() >= deadline) return false;
    }
}

}  // namespace companion::feature
