// Deadlines on the steady clock that cannot overflow.
//
// DeadlineAfter(from, delay) is `from + delay`, saturated: a delay too long
// for the clock gives time_point::max(), which stands for "never"; a delay of
// zero or less gives `from`. SteadyNanoseconds(time) is the time's count of
// nanoseconds since the clock's epoch, for deadlines kept in an atomic word.
// Pure; any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace Varendal::Platform {

template <typename Rep, typename Period>
std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::steady_clock::time_point from,
                                                    std::chrono::duration<Rep, Period> delay) {
    using Clock = std::chrono::steady_clock;
    if (delay <= delay.zero()) {
        return from;
    }
    // Compared in the delay's own unit, which cannot overflow for the room left.
    const auto room = std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(
        Clock::time_point::max() - from);
    return delay >= room ? Clock::time_point::max()
                         : from + std::chrono::duration_cast<Clock::duration>(delay);
}

inline std::int64_t SteadyNanoseconds(
    std::chrono::steady_clock::time_point time = std::chrono::steady_clock::now()) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

}  // namespace Varendal::Platform
