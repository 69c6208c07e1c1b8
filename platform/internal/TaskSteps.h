// The library's own short steps between two waits.
//
// `co_await ResumeOnCompletingThread(std::move(task))` goes on at once on the
// thread that completes the task (a serial watcher, the timer thread, a stop
// request), saving a hop to the pool. Only for library code: what runs up to
// the next wait or the coroutine's end must be short, take no lock a caller
// may hold and never block; whoever awaits that coroutine still resumes by
// the rule of platform/Task.h. Not part of the installed headers.
#pragma once

#include <utility>

#include "platform/Task.h"

namespace Varendal::Platform {

namespace Detail {

struct TaskAccess {
    template <typename T>
    static auto OnCompletingThread(Task<T>&& task) noexcept {
        return typename Task<T>::Awaiter{std::move(task._state), true};
    }
};

}  // namespace Detail

template <typename T>
auto ResumeOnCompletingThread(Task<T>&& task) noexcept {
    return Detail::TaskAccess::OnCompletingThread(std::move(task));
}

}  // namespace Varendal::Platform
