/*
 * Keeps one process-wide handler behind a lock and passes failures to it, or to a default that
 * writes to standard error. The handler is held by shared pointer, so a report can copy it under
 * the lock and run it after release.
 */
#include "platform/UnhandledFailure.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/Errors.h"

namespace Varendal::Platform {

namespace {

std::mutex& HookLock() {
    static std::mutex lock;
    return lock;
}

// Access only with HookLock() held; an empty pointer means the default handler.
std::shared_ptr<const UnhandledFailureHandler>& Hook() {
    static std::shared_ptr<const UnhandledFailureHandler> hook;
    return hook;
}

void DefaultHandler(const std::exception_ptr& failure) {
    std::string line =
        "Unhandled failure: [" + ErrorTypeName(failure) + "] " + ErrorMessage(failure) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

UnhandledFailureHandler SetUnhandledFailureHandler(UnhandledFailureHandler handler) {
    auto next =
        handler ? std::make_shared<const UnhandledFailureHandler>(std::move(handler)) : nullptr;
    std::lock_guard lock(HookLock());
    auto previous = std::exchange(Hook(), std::move(next));
    return previous ? *previous : UnhandledFailureHandler{};
}

void ReportUnhandledFailure(const std::exception_ptr& failure) noexcept {
    std::shared_ptr<const UnhandledFailureHandler> hook;
    {
        std::lock_guard lock(HookLock());
        // A hook may therefore replace itself while running, and a replaced hook may still be
        // finishing a report on another thread.
        hook = Hook();
    }
    try {
        if (hook) {
            (*hook)(failure);
        } else {
            DefaultHandler(failure);
        }
    } catch (...) {
        // A hook that throws has nowhere left to report to.
    }
}

}  // namespace Varendal::Platform
