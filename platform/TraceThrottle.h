// Keeps one kind of warning from flooding the log: at most one is written per
// interval, and the next one written says how many were held back meanwhile.
//
// Promises: any thread may call Admit() at any time. The first call is always
// admitted; a later one is admitted once `interval` has passed since the last
// admitted one. The clock is the steady clock unless one is given (tests);
// it must be thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace Varendal::Platform {

class TraceThrottle {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Clock = std::function<TimePoint()>;

    explicit TraceThrottle(std::chrono::milliseconds interval = std::chrono::seconds(1),
                           Clock clock = {});

    // When the warning may be written: how many were held back since the last
    // one written. Otherwise none, and this one is counted as held back.
    std::optional<std::size_t> Admit();

    // `message` followed, when some were held back, by the French note saying how many.
    static std::string WithHeldBackCount(std::string message, std::size_t heldBack);

  private:
    const std::chrono::milliseconds _interval;
    const Clock _clock;
    std::mutex _lock;
    std::optional<TimePoint> _lastAdmitted;
    std::size_t _heldBack = 0;
};

}  // namespace Varendal::Platform
