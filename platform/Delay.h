// Delay(duration, token): a task that completes after the duration, or fails
// with OperationCanceledError as soon as the token stops.
//
// One shared timer thread serves every delay; completions run there (or are
// posted to the awaiting thread's scheduler), so continuations on it must be
// short. A token already stopped fails the task at once.
#pragma once

#include <chrono>
#include <stop_token>

#include "platform/Task.h"

namespace Varendal::Platform {

Task<> Delay(std::chrono::milliseconds duration, const std::stop_token& token = {});

}  // namespace Varendal::Platform
