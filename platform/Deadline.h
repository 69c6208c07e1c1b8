// Deadlines on the steady clock that cannot overflow.
//
// DeadlineAfter(from, delay) is `from + delay`, saturated: a delay too long
// for the clock gives time_point::max(), which stands for "never"; a delay of
// zero or less gives `from`. Pure; any thread.
#pragma once

#include <chrono>

namespace Varendal::Platform {

inline std::chrono::steady_clock::time_point DeadlineAfter(
    std::chrono::steady_clock::time_point from, std::chrono::milliseconds delay) {
    using Clock = std::chrono::steady_clock;
    if (delay <= std::chrono::milliseconds{0}) {
        return from;
    }
    const auto room =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - from);
    return delay >= room ? Clock::time_point::max() : from + delay;
}

}  // namespace Varendal::Platform
