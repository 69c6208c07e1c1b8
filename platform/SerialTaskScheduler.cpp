#include "platform/SerialTaskScheduler.h"

#include <pthread.h>

#include "platform/Errors.h"

namespace Varendal::Platform {

SerialTaskScheduler::SerialTaskScheduler(std::string name) {
    _thread = std::thread([this] { Loop(); });
    _threadId = _thread.get_id();
    name.resize(std::min<std::size_t>(name.size(), 15));
    pthread_setname_np(_thread.native_handle(), name.c_str());
}

SerialTaskScheduler::~SerialTaskScheduler() {
    if (IsCurrentThread()) {
        // Destroyed from its own action: nothing sound can be done but to stop the process.
        std::terminate();
    }
    Dispose();
}

void SerialTaskScheduler::Post(Action action) {
    {
        // Notified under the lock: once the posted action has run, its effects may
        // let the owner destroy the scheduler, which must not find Post still inside.
        std::lock_guard guard(_lock);
        if (!_stopping) {
            _actions.push_back(std::move(action));
            _wake.notify_one();
            return;
        }
    }
    action = nullptr;  // refused: its captures die here, outside the lock
}

void SerialTaskScheduler::Dispose() {
    if (IsCurrentThread()) {
        throw InvalidOperationError(
            "Un ordonnanceur ne peut pas être arrêté depuis son propre fil d'exécution.");
    }
    {
        std::lock_guard guard(_lock);
        _stopping = true;
    }
    _wake.notify_one();
    if (_thread.joinable()) {
        _thread.join();
    }
}

bool SerialTaskScheduler::IsCurrentThread() const noexcept {
    return std::this_thread::get_id() == _threadId;
}

void SerialTaskScheduler::Loop() {
    CurrentScope scope(this);
    std::unique_lock lock(_lock);
    for (;;) {
        _wake.wait(lock, [this] { return _stopping || !_actions.empty(); });
        if (_actions.empty()) {
            return;
        }
        Action action = std::move(_actions.front());
        _actions.pop_front();
        lock.unlock();
        RunAction(action);
        action = nullptr;  // captures die on this thread, outside the lock
        lock.lock();
    }
}

}  // namespace Varendal::Platform
