#include "platform/Delay.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <pthread.h>

#include "platform/TaskCompletionSource.h"

namespace Varendal::Platform {

namespace {

// One thread running due callbacks in deadline order.
class TimerService {
  public:
    using Clock = std::chrono::steady_clock;
    using Callback = std::function<void()>;

    TimerService() : _thread([this] { Loop(); }) {}

    ~TimerService() {
        {
            std::lock_guard guard(_lock);
            _stopping = true;
        }
        _wake.notify_all();
        _thread.join();
    }

    std::uint64_t Schedule(Clock::time_point due, Callback callback) {
        std::uint64_t id;
        {
            std::lock_guard guard(_lock);
            id = _nextId++;
            _entries.emplace(Key{due, id}, std::move(callback));
        }
        _wake.notify_all();
        return id;
    }

    // Removes a pending callback; false when it ran already or is running.
    bool Cancel(std::uint64_t id) {
        Callback removed;
        {
            std::lock_guard guard(_lock);
            for (auto it = _entries.begin(); it != _entries.end(); ++it) {
                if (it->first.Id == id) {
                    removed = std::move(it->second);
                    _entries.erase(it);
                    break;
                }
            }
        }
        return static_cast<bool>(removed);  // destroyed here, outside the lock
    }

    static TimerService& Instance() {
        static TimerService service;
        return service;
    }

  private:
    struct Key {
        Clock::time_point Due;
        std::uint64_t Id;
        bool operator<(const Key& other) const {
            return Due < other.Due || (Due == other.Due && Id < other.Id);
        }
    };

    void Loop() {
        pthread_setname_np(pthread_self(), "tagprobe-timers");
        std::unique_lock lock(_lock);
        while (!_stopping) {
            if (_entries.empty()) {
                _wake.wait(lock);
                continue;
            }
            auto first = _entries.begin();
            const Clock::time_point due = first->first.Due;  // the node may go while we wait
            if (Clock::now() < due) {
                _wake.wait_until(lock, due);
                continue;
            }
            Callback callback = std::move(first->second);
            _entries.erase(first);
            lock.unlock();
            callback();
            callback = nullptr;
            lock.lock();
        }
    }

    std::mutex _lock;
    std::condition_variable _wake;
    std::map<Key, Callback> _entries;
    std::uint64_t _nextId = 1;
    bool _stopping = false;
    std::thread _thread;
};

struct DelayOperation {
    TaskCompletionSource<> Completion;
    std::optional<std::stop_callback<std::function<void()>>> OnStop;
};

}  // namespace

Task<> Delay(std::chrono::milliseconds duration, std::stop_token token) {
    if (token.stop_requested()) {
        return FromException(std::make_exception_ptr(OperationCanceledError()));
    }
    auto operation = std::make_shared<DelayOperation>();
    Task<> task = operation->Completion.GetTask();
    auto& timers = TimerService::Instance();
    // The timer entry owns the operation; cancelling removes the entry and with it the
    // stop callback (a callback may destroy itself on its own thread).
    std::uint64_t id = timers.Schedule(TimerService::Clock::now() + duration,
                                       [operation] { operation->Completion.TrySetResult(); });
    if (token.stop_possible()) {
        std::weak_ptr<DelayOperation> weak = operation;
        operation->OnStop.emplace(token, std::function<void()>([weak, id, &timers] {
                                      if (auto op = weak.lock()) {
                                          op->Completion.TrySetCanceled();
                                          timers.Cancel(id);
                                      }
                                  }));
    }
    return task;
}

}  // namespace Varendal::Platform
