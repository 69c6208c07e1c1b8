// A timed wake for the programs' sleeps on their scheduler: it completes
// `wake` once `delay` has passed, and leaves it alone when `token` stops first.
// Start it detached; it resumes on the thread pool and touches nothing but
// `wake`, which it holds.
#pragma once

#include <chrono>
#include <stop_token>

#include "platform/Delay.h"
#include "platform/Errors.h"
#include "platform/Task.h"
#include "platform/TaskCompletionSource.h"

namespace Varendal::Programs {

inline Platform::Task<> WakeAfter(std::chrono::milliseconds delay, std::stop_token token,
                                  Platform::TaskCompletionSource<> wake) {
    try {
        co_await Platform::Delay(delay, token);
    } catch (const Platform::OperationCanceledError&) {
        co_return;
    }
    wake.TrySetResult();
}

}  // namespace Varendal::Programs
