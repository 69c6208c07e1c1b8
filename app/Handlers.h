// How the application's handlers keep failures out of Qt's event loop.
//
// A handler either is a coroutine, started detached with StartHandler, or a
// plain slot run through RunHandler. Either way a failure ends the handler
// and goes to the unhandled-failure hook (the application writes it to the
// log) instead of crossing the event loop. GUI thread only.
#pragma once

#include <exception>
#include <utility>

#include "platform/Task.h"
#include "platform/UnhandledFailure.h"

namespace Varendal::Rfid::UI {

// Lets a handler's task run on alone; a failure reaches the unhandled-failure hook when it ends.
inline void StartHandler(Platform::Task<> task) {
    std::move(task).Detach();
}

// Runs a plain handler, routing an escaping failure to the unhandled-failure hook.
template <typename F>
void RunHandler(F&& handler) noexcept {
    try {
        std::forward<F>(handler)();
    } catch (...) {
        Platform::ReportUnhandledFailure(std::current_exception());
    }
}

}  // namespace Varendal::Rfid::UI
