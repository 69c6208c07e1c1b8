/*
 * Admits a warning by comparing the clock with the last admitted time, and counts the refused ones
 * until the next admission hands over that count and resets it.
 */
#include "platform/TraceThrottle.h"

#include <utility>

#include <fmt/format.h>

namespace Varendal::Platform {

TraceThrottle::TraceThrottle(std::chrono::milliseconds interval, Clock clock)
    : _interval(interval),
      _clock(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

std::optional<std::size_t> TraceThrottle::Admit() {
    const TimePoint now = _clock();
    std::lock_guard guard(_lock);
    if (_lastAdmitted && now - *_lastAdmitted < _interval) {
        ++_heldBack;
        return std::nullopt;
    }
    _lastAdmitted = now;
    // With a 1 s interval, calls at 0, 300, 900 and 1200 ms give 0, none, none and 2.
    return std::exchange(_heldBack, 0);
}

std::string TraceThrottle::WithHeldBackCount(std::string message, std::size_t heldBack) {
    if (heldBack > 0) {
        message += fmt::format(
            " ({} avertissement(s) semblable(s) supprimé(s) depuis le précédent.)", heldBack);
    }
    return message;
}

}  // namespace Varendal::Platform
