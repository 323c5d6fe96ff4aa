// Waiting in tests: a condition polled until it holds or its bound passes,
// and wall-clock bounds stretched for builds that run slower.
#pragma once

#include <chrono>
#include <thread>

#include "support/process_status.h"

namespace companion::testing {

// `bound` as this build may need it: kSlowdown times longer.
template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> bound) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double, std::milli>(bound) *
                                                                 kSlowdown);
}

// Polls `done` every `poll` until it returns true (true) or `within` has
// passed (false).
template <class Predicate>
bool eventually(Predicate&& done, std::chrono::duration<double> within,
                std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(within);
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

}  // namespace companion::testing
