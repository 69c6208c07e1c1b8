// The facade's test fixture: a reader on its own SerialTaskScheduler, drivers
// made by the factory hook as FakeReaders, a log of everything the reader
// raises, and helpers that run the owner's calls on the scheduler's thread
// (the owner's thread in the application) and wait for tasks with generous
// deadlines.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "FakeReader.h"
#include "devices/RfidReader.h"
#include "devices/internal/ReaderFactory.h"
#include "platform/SerialTaskScheduler.h"
#include "platform/Task.h"

namespace Varendal::Rfid::Testing {

inline constexpr std::chrono::seconds kDeadline{10};

namespace Detail {
template <typename T>
Platform::Task<> ForwardToPromise(Platform::Task<T> task,
                                  std::shared_ptr<std::promise<T>> promise) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            promise->set_value();
        } else {
            T value = co_await std::move(task);
            promise->set_value(std::move(value));
        }
    } catch (...) {
        promise->set_exception(std::current_exception());
    }
}
}  // namespace Detail

// A future that follows the task; wait on it with a deadline.
template <typename T>
std::future<T> ToFuture(Platform::Task<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> future = promise->get_future();
    Detail::ForwardToPromise(std::move(task), promise).Detach();
    return future;
}

// Waits for the future's outcome; throws std::runtime_error past the deadline.
template <typename T>
T AwaitFuture(std::future<T>& future) {
    if (future.wait_for(kDeadline) != std::future_status::ready) {
        throw std::runtime_error("the operation did not end before the deadline");
    }
    return future.get();
}

template <typename T>
T Await(Platform::Task<T> task) {
    std::future<T> future = ToFuture(std::move(task));
    return AwaitFuture(future);
}

// The message of the failure a call ends with, or "" when it does not fail.
template <typename E, typename F>
std::string FailureMessage(F&& call) {
    try {
        call();
    } catch (const E& error) {
        return error.what();
    }
    return "";
}

// Everything the reader raised, as text ("PropertyChanged:IsConnected",
// "DistinctTagRead:E200", "ConnectionLost:<reason>", ...), with any entry
// raised off the scheduler's thread.
class EventLog {
  public:
    void Attach(Devices::RfidReader& reader, const Platform::SerialTaskScheduler& scheduler) {
        _scheduler = &scheduler;
        reader.PropertyChanged().Subscribe(
            [this](Devices::RfidReader&, const Devices::PropertyChangedEventArgs& e) {
                Add("PropertyChanged:" + e.PropertyName());
            });
        reader.StartedInventory().Subscribe(
            [this](Devices::RfidReader&, const Platform::EventArgs&) { Add("StartedInventory"); });
        reader.DistinctTagRead().Subscribe(
            [this](Devices::RfidReader&, const Devices::TagReadEventArgs& e) {
                Add("DistinctTagRead:" + e.TagData().TagCode());
            });
        reader.TagRead().Subscribe(
            [this](Devices::RfidReader&, const Devices::TagReadEventArgs& e) {
                Add("TagRead:" + e.TagData().TagCode());
            });
        reader.Stopped().Subscribe(
            [this](Devices::RfidReader&, const Platform::EventArgs&) { Add("Stopped"); });
        reader.ConnectionLost().Subscribe(
            [this](Devices::RfidReader&, const Devices::ConnectionLostEventArgs& e) {
                Add("ConnectionLost:" + e.Reason());
            });
    }

    std::vector<std::string> Entries() const {
        std::lock_guard guard(_lock);
        return _entries;
    }

    // The entries from `from` on.
    std::vector<std::string> EntriesSince(std::size_t from) const {
        std::lock_guard guard(_lock);
        return {_entries.begin() + static_cast<std::ptrdiff_t>(std::min(from, _entries.size())),
                _entries.end()};
    }

    std::size_t Size() const {
        std::lock_guard guard(_lock);
        return _entries.size();
    }

    std::vector<std::string> OffThread() const {
        std::lock_guard guard(_lock);
        return _offThread;
    }

    // Waits until an entry equal to `entry` appears at or after index `from`.
    bool WaitFor(const std::string& entry, std::size_t from = 0) const {
        std::unique_lock lock(_lock);
        return _changed.wait_for(lock, kDeadline, [&] {
            for (std::size_t i = from; i < _entries.size(); ++i) {
                if (_entries[i] == entry) {
                    return true;
                }
            }
            return false;
        });
    }

    // Waits until the entries from `from` on satisfy `condition`.
    bool WaitUntil(const std::function<bool(const std::vector<std::string>&)>& condition,
                   std::size_t from = 0) const {
        std::unique_lock lock(_lock);
        return _changed.wait_for(lock, kDeadline, [&] {
            return condition(std::vector<std::string>(
                _entries.begin() + static_cast<std::ptrdiff_t>(std::min(from, _entries.size())),
                _entries.end()));
        });
    }

  private:
    void Add(std::string entry) {
        {
            std::lock_guard guard(_lock);
            if (!_scheduler->IsCurrentThread()) {
                _offThread.push_back(entry);
            }
            _entries.push_back(std::move(entry));
        }
        _changed.notify_all();
    }

    const Platform::SerialTaskScheduler* _scheduler = nullptr;
    mutable std::mutex _lock;
    mutable std::condition_variable _changed;
    std::vector<std::string> _entries;
    std::vector<std::string> _offThread;
};

// Runs fn on the scheduler's thread and returns its result.
template <typename F>
auto RunOn(Platform::SerialTaskScheduler& scheduler, F fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    auto job = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    std::future<R> future = job->get_future();
    scheduler.Post([job] { (*job)(); });
    if (future.wait_for(kDeadline) != std::future_status::ready) {
        throw std::runtime_error("the scheduler did not run the call before the deadline");
    }
    return future.get();
}

class FacadeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        _nextFake = std::make_shared<FakeReader>(_keepAliveInterval);
        Devices::Internal::ReaderFactory::SetCreateHookForTests(
            [this](Devices::RfidReaderType) -> std::shared_ptr<Devices::Internal::IReader> {
                std::lock_guard guard(_fakesLock);
                std::shared_ptr<FakeReader> fake =
                    _nextFake ? std::move(_nextFake)
                              : std::make_shared<FakeReader>(_keepAliveInterval);
                _nextFake.reset();
                _created.push_back(fake);
                return fake;
            });
        _reader = std::make_unique<Devices::RfidReader>(&_scheduler);
        _log.Attach(*_reader, _scheduler);
    }

    void TearDown() override {
        if (_reader) {
            OnOwner([this] { _reader.reset(); });
        }
        for (auto& fake : CreatedFakes()) {
            fake->CancelPending();
        }
        Flush();
        Devices::Internal::ReaderFactory::SetCreateHookForTests({});
        EXPECT_EQ(_log.OffThread(), std::vector<std::string>{})
            << "raised off the scheduler's thread";
    }

    // Runs fn on the scheduler's thread, the reader's owner thread, and returns its result.
    template <typename F>
    auto OnOwner(F fn) -> std::invoke_result_t<F&> {
        return RunOn(_scheduler, std::move(fn));
    }

    // Returns once every action posted to the scheduler so far has run.
    void Flush() {
        OnOwner([] {});
    }

    // Lets the driver's queued events be raised, then everything they posted run.
    void Settle(FakeReader& fake) {
        ASSERT_TRUE(fake.WaitEventsRaised());
        Flush();
    }

    // The fake the next connect will get; configure it before connecting.
    FakeReader& NextFake() {
        std::lock_guard guard(_fakesLock);
        if (!_nextFake) {
            _nextFake = std::make_shared<FakeReader>(_keepAliveInterval);
        }
        return *_nextFake;
    }

    // The fake made for the latest connect.
    FakeReader& Fake() {
        std::lock_guard guard(_fakesLock);
        if (_created.empty()) {
            throw std::logic_error("no driver was created");
        }
        return *_created.back();
    }

    std::vector<std::shared_ptr<FakeReader>> CreatedFakes() {
        std::lock_guard guard(_fakesLock);
        return _created;
    }

    Platform::Task<> StartConnect(std::string portName = "/dev/ttyFAKE0") {
        return OnOwner([this, portName] {
            return _reader->ConnectAsync(Devices::RfidReaderType::AT188, portName);
        });
    }

    void Connect() { Await(StartConnect()); }

    // Drives the reader into a running inventory.
    void StartInventory() {
        Await(OnOwner([this] { return _reader->StartInventoryAsync(); }));
        Fake().RaiseStartedInventory();
        Settle(Fake());
    }

    Devices::ReaderAction CurrentAction() {
        return OnOwner([this] { return _reader->CurrentAction(); });
    }

    // Declared first so that it outlives everything that posts to it.
    Platform::SerialTaskScheduler _scheduler{"facade-test"};
    std::chrono::milliseconds _keepAliveInterval = std::chrono::hours(1);
    std::mutex _fakesLock;
    std::shared_ptr<FakeReader> _nextFake;
    std::vector<std::shared_ptr<FakeReader>> _created;
    std::unique_ptr<Devices::RfidReader> _reader;
    EventLog _log;
};

}  // namespace Varendal::Rfid::Testing
