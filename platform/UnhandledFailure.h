// Where failures go that nobody can receive: a detached task that failed, a
// timer tick or a posted action that threw.
//
// The hook is process-wide and may be replaced at any time from any thread;
// it is called on the thread where the failure was found and must not throw.
// The default hook writes the failure's type and message to standard error.
#pragma once

#include <exception>
#include <functional>

namespace Varendal::Platform {

using UnhandledFailureHandler = std::function<void(std::exception_ptr)>;

// Installs a hook; an empty one restores the default. Returns the previous hook.
UnhandledFailureHandler SetUnhandledFailureHandler(UnhandledFailureHandler handler);

// Hands a failure to the current hook. Never throws.
void ReportUnhandledFailure(const std::exception_ptr& failure) noexcept;

}  // namespace Varendal::Platform
