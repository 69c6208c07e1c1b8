// Sleeping on a 32-bit atomic word of this process (Linux private futexes).
//
// Promises:
// - FutexWait returns when the word no longer holds `expected` (at once when
//   it did not on the call), when woken, or spuriously; callers look again.
//   It never spins before sleeping.
// - FutexWaitUntil does the same, and returns at the latest once the steady
//   clock (std::chrono::steady_clock, in nanoseconds since its epoch) reaches
//   `deadline`; callers look at the time themselves.
// - FutexWakeAll wakes every thread sleeping on the word; a word nobody
//   sleeps on costs one system call.
// Both may be called from any thread of the process that owns the word.
#pragma once

#include <atomic>
#include <cstdint>

namespace Varendal::Platform {

void FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept;
void FutexWaitUntil(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                    std::int64_t deadline) noexcept;
void FutexWakeAll(std::atomic<std::uint32_t>& word) noexcept;

}  // namespace Varendal::Platform
