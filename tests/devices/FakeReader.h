// A scriptable driver for the facade's tests.
//
// Every call is recorded in order (with its arguments, e.g.
// "SetIsContinuousModeAsync(false)"). A call completes at once with the reply
// set for its operation, or, when the operation is held, stays pending until
// the test completes it with Complete(). Replies and holds are keyed by the
// operation's name or, taking precedence, by the exact call text. Events are queued by the Raise...
// helpers and raised one at a time, in order, on the fake's own event
// thread, which has no scheduler, like a real driver's event pump.
//
// LoseLine() raises ConnectionLost at once on the caller's thread, as a real
// driver's line watcher does, and later calls fail as on a dead line.
//
// Dispose records "Dispose", stops the event thread (a raise in progress
// finishes, queued ones are dropped) and, unless told otherwise, fails every
// pending call with OperationCanceledError, as a real driver does. Calls after
// Dispose are recorded and fail as not connected. CancelPending() must run
// before the test ends so that no coroutine stays suspended on a held call.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "devices/MemoryData.h"
#include "devices/MemoryReadEventArgs.h"
#include "devices/TagData.h"
#include "devices/TagReadEventArgs.h"
#include "devices/internal/IReader.h"
#include "devices/internal/at188/ResponsePacket.h"
#include "platform/Errors.h"
#include "platform/TaskCompletionSource.h"

namespace Varendal::Rfid::Testing {

// What a call of the fake answers: a value (none for operations without
// result) or a failure.
struct Reply {
    std::variant<std::monostate, bool, int, std::string> Value;
    std::exception_ptr Failure;

    static Reply Of(bool value) { return {value, nullptr}; }
    static Reply Of(int value) { return {value, nullptr}; }
    static Reply Of(std::string value) { return {std::move(value), nullptr}; }
    static Reply Of(const char* value) { return {std::string(value), nullptr}; }
    static Reply Done() { return {}; }
    template <typename E>
    static Reply Fails(E error) {
        return {std::monostate{}, std::make_exception_ptr(std::move(error))};
    }
};

// A memory result as the reader reports it: error code, tag code and the hexadecimal memory.
inline std::shared_ptr<const Devices::MemoryData> MakeMemoryData(std::int32_t errorCode,
                                                                 std::string_view tagCode,
                                                                 std::string_view memoryHex) {
    std::string block = fmt::format("~eA{:04X}0,0,{},{}\r\n", errorCode, tagCode, memoryHex);
    std::vector<std::uint8_t> bytes(block.begin(), block.end());
    std::shared_ptr<Devices::Internal::AT188::ResponsePacket> packet;
    Devices::Internal::AT188::ResponsePacket::FromBytes(
        bytes, [&](std::shared_ptr<Devices::Internal::AT188::ResponsePacket> p) {
            packet = std::move(p);
        });
    return std::make_shared<const Devices::MemoryData>(
        Devices::MemoryData::FromResponsePacket(packet.get()));
}

class FakeReader final : public Devices::Internal::IReader {
  public:
    using Clock = std::chrono::steady_clock;

    explicit FakeReader(std::chrono::milliseconds keepAliveInterval = std::chrono::hours(1))
        : _keepAliveInterval(keepAliveInterval) {
        _replies["GetFirmwareVersionAsync"] = Reply::Of(std::string("AT188 v2.10"));
        _replies["GetSerialNumberAsync"] = Reply::Of(std::string("SN-000417"));
        _replies["GetRemainingBatteryAsync"] = Reply::Of(75);
        _replies["GetIsScanButtonEnabledAsync"] = Reply::Of(true);
        _replies["GetIsContinuousModeAsync"] = Reply::Of(false);
        _eventThread = std::thread([this] { EventLoop(); });
    }

    ~FakeReader() override {
        StopEventThread();
        CancelPending();
    }

    FakeReader(const FakeReader&) = delete;
    FakeReader& operator=(const FakeReader&) = delete;

    // ---- script

    void SetReply(const std::string& operation, Reply reply) {
        std::lock_guard guard(_lock);
        _replies[operation] = std::move(reply);
    }

    // Later calls of the operation stay pending until Complete().
    void Hold(const std::string& operation) {
        std::lock_guard guard(_lock);
        _held.insert(operation);
    }

    void SetCancelPendingOnDispose(bool cancel) {
        std::lock_guard guard(_lock);
        _cancelPendingOnDispose = cancel;
    }

    // Completes the oldest pending call of the operation; fails the test's
    // step (throws) when none is pending.
    void Complete(const std::string& operation, Reply reply = Reply::Done()) {
        std::function<void(const Reply&)> completer;
        {
            std::lock_guard guard(_lock);
            for (auto it = _pending.begin(); it != _pending.end(); ++it) {
                if (it->Operation == operation) {
                    completer = std::move(it->Completer);
                    _pending.erase(it);
                    break;
                }
            }
        }
        if (!completer) {
            throw std::logic_error("no pending call of " + operation);
        }
        completer(reply);
    }

    void CancelPending() {
        std::deque<Pending> pending;
        {
            std::lock_guard guard(_lock);
            pending.swap(_pending);
        }
        const Reply cancelled = Reply::Fails(Platform::OperationCanceledError());
        for (auto& call : pending) {
            call.Completer(cancelled);
        }
    }

    // ---- observation

    std::vector<std::string> Calls() const {
        std::lock_guard guard(_lock);
        return _calls;
    }

    // Waits until `count` calls whose text starts with `prefix` have been made.
    bool WaitForCalls(const std::string& prefix, std::size_t count = 1,
                      std::chrono::milliseconds deadline = std::chrono::seconds(10)) const {
        std::unique_lock lock(_lock);
        return _changed.wait_for(lock, deadline, [&] { return CountLocked(prefix) >= count; });
    }

    // Waits until `count` calls of the operation are pending.
    bool WaitForPending(const std::string& operation, std::size_t count = 1,
                        std::chrono::milliseconds deadline = std::chrono::seconds(10)) const {
        std::unique_lock lock(_lock);
        return _changed.wait_for(lock, deadline, [&] {
            std::size_t pending = 0;
            for (const auto& call : _pending) {
                if (call.Operation == operation) {
                    ++pending;
                }
            }
            return pending >= count;
        });
    }

    bool IsDisposed() const {
        std::lock_guard guard(_lock);
        return _disposed;
    }

    // True while any of the seven events has a subscriber.
    bool HasSubscribers() const {
        return _startedInventory.HasSubscribers() || _startedReadMemory.HasSubscribers() ||
               _startedWriteMemory.HasSubscribers() || _tagRead.HasSubscribers() ||
               _memoryRead.HasSubscribers() || _stopped.HasSubscribers() ||
               _connectionLost.HasSubscribers();
    }

    // ---- events, raised in order on the fake's event thread

    // `args` must outlive the fake (the contract lets a subscriber hand it on later).
    void RaiseStartedInventory(const Platform::EventArgs& args = Platform::EventArgs::Empty()) {
        Queue([this, &args] { _startedInventory.Raise(*this, args); });
    }
    void RaiseStartedReadMemory() {
        Queue([this] { _startedReadMemory.Raise(*this, Platform::EventArgs::Empty()); });
    }
    void RaiseStartedWriteMemory() {
        Queue([this] { _startedWriteMemory.Raise(*this, Platform::EventArgs::Empty()); });
    }
    void RaiseStopped() {
        Queue([this] { _stopped.Raise(*this, Platform::EventArgs::Empty()); });
    }
    void RaiseTagRead(std::string tagCode, std::int32_t errorCode = 0) {
        auto args = Devices::TagReadEventArgs(
            std::make_shared<const Devices::TagData>(errorCode, std::move(tagCode)));
        Queue([this, args] { _tagRead.Raise(*this, args); });
    }
    void RaiseMemoryRead(std::shared_ptr<const Devices::MemoryData> data) {
        auto args = Devices::MemoryReadEventArgs(std::move(data));
        Queue([this, args] { _memoryRead.Raise(*this, args); });
    }

    // Raised at once on the calling thread, as a driver's line watcher does;
    // later calls then fail as a dead line makes them fail.
    void LoseLine(std::string reason = "La liaison a été coupée.") {
        {
            std::lock_guard guard(_lock);
            _lineLost = true;
        }
        _connectionLost.Raise(*this, Devices::ConnectionLostEventArgs(std::move(reason)));
    }

    // Waits until every queued event has been raised.
    bool WaitEventsRaised(std::chrono::milliseconds deadline = std::chrono::seconds(10)) const {
        std::unique_lock lock(_eventLock);
        return _eventsIdle.wait_for(lock, deadline, [&] { return _events.empty() && !_raising; });
    }

    // ---- IReader

    void Dispose() override {
        bool cancel = false;
        {
            std::lock_guard guard(_lock);
            _calls.emplace_back("Dispose");
            _disposed = true;
            cancel = _cancelPendingOnDispose;
        }
        _changed.notify_all();
        StopEventThread();
        if (cancel) {
            CancelPending();
        }
    }

    std::chrono::milliseconds KeepAliveInterval() const override {
        _keepAliveIntervalReads.fetch_add(1);
        return _keepAliveInterval;
    }

    // How often KeepAliveInterval() was read (once per keep-alive timer made).
    std::size_t KeepAliveIntervalReads() const { return _keepAliveIntervalReads.load(); }

    ReaderEvent<Platform::EventArgs>& StartedInventory() override { return _startedInventory; }
    ReaderEvent<Platform::EventArgs>& StartedReadMemory() override { return _startedReadMemory; }
    ReaderEvent<Platform::EventArgs>& StartedWriteMemory() override { return _startedWriteMemory; }
    ReaderEvent<Devices::TagReadEventArgs>& TagRead() override { return _tagRead; }
    ReaderEvent<Devices::MemoryReadEventArgs>& MemoryRead() override { return _memoryRead; }
    ReaderEvent<Platform::EventArgs>& Stopped() override { return _stopped; }
    ReaderEvent<Devices::ConnectionLostEventArgs>& ConnectionLost() override {
        return _connectionLost;
    }

    Platform::Task<> ConnectAsync(std::string portName) override {
        return Call<void>("ConnectAsync", "ConnectAsync(" + portName + ")");
    }
    Platform::Task<std::string> GetFirmwareVersionAsync() override {
        return Call<std::string>("GetFirmwareVersionAsync");
    }
    Platform::Task<std::string> GetSerialNumberAsync() override {
        return Call<std::string>("GetSerialNumberAsync");
    }
    Platform::Task<int> GetRemainingBatteryAsync() override {
        return Call<int>("GetRemainingBatteryAsync");
    }
    Platform::Task<bool> GetIsScanButtonEnabledAsync() override {
        return Call<bool>("GetIsScanButtonEnabledAsync");
    }
    Platform::Task<> SetIsScanButtonEnabledAsync(bool value) override {
        return Call<void>("SetIsScanButtonEnabledAsync",
                          fmt::format("SetIsScanButtonEnabledAsync({})", value));
    }
    Platform::Task<bool> GetIsContinuousModeAsync() override {
        return Call<bool>("GetIsContinuousModeAsync");
    }
    Platform::Task<> SetIsContinuousModeAsync(bool value) override {
        return Call<void>("SetIsContinuousModeAsync",
                          fmt::format("SetIsContinuousModeAsync({})", value));
    }
    Platform::Task<> StartInventoryAsync() override { return Call<void>("StartInventoryAsync"); }
    Platform::Task<> StartReadMemoryAsync(Devices::BankType bankType, int offset,
                                          int length) override {
        return Call<void>("StartReadMemoryAsync", fmt::format("StartReadMemoryAsync({},{},{})",
                                                              ToString(bankType), offset, length));
    }
    Platform::Task<> StartWriteMemoryAsync(Devices::BankType bankType, int offset,
                                           std::vector<std::uint8_t> bytes) override {
        std::string hex;
        for (std::uint8_t b : bytes) {
            hex += fmt::format("{:02X}", b);
        }
        return Call<void>("StartWriteMemoryAsync", fmt::format("StartWriteMemoryAsync({},{},{})",
                                                               ToString(bankType), offset, hex));
    }
    Platform::Task<> StopAsync() override { return Call<void>("StopAsync"); }

  private:
    struct Pending {
        std::string Operation;
        std::function<void(const Reply&)> Completer;
    };

    template <typename T>
    static void Deliver(Platform::TaskCompletionSource<T>& source, const Reply& reply) {
        if (reply.Failure) {
            source.TrySetException(reply.Failure);
        } else if constexpr (std::is_void_v<T>) {
            source.TrySetResult();
        } else {
            source.TrySetResult(std::get<T>(reply.Value));
        }
    }

    template <typename T>
    Platform::Task<T> Call(const std::string& operation, std::string text = {}) {
        Platform::TaskCompletionSource<T> source;
        Platform::Task<T> task = source.GetTask();
        std::optional<Reply> immediate;
        {
            std::lock_guard guard(_lock);
            if (text.empty()) {
                text = operation;
            }
            _calls.push_back(text);
            if (_disposed) {
                immediate = Reply::Fails(
                    Platform::InvalidOperationError("Le lecteur AT188 n'est pas connecté."));
            } else if (_lineLost) {
                immediate = Reply::Fails(Platform::InvalidOperationError(
                    "La liaison série avec le lecteur AT188 a été perdue."));
            } else if (_held.count(operation) != 0 || _held.count(text) != 0) {
                _pending.push_back(Pending{
                    operation, [source](const Reply& reply) mutable { Deliver(source, reply); }});
            } else {
                auto it = _replies.find(text);
                if (it == _replies.end()) {
                    it = _replies.find(operation);
                }
                immediate = it != _replies.end() ? it->second : Reply::Done();
            }
        }
        _changed.notify_all();
        if (immediate) {
            Deliver(source, *immediate);
        }
        return task;
    }

    std::size_t CountLocked(const std::string& prefix) const {
        std::size_t count = 0;
        for (const auto& call : _calls) {
            if (call.rfind(prefix, 0) == 0) {
                ++count;
            }
        }
        return count;
    }

    void Queue(std::function<void()> raise) {
        {
            std::lock_guard guard(_eventLock);
            if (_eventsStopped) {
                return;
            }
            _events.push_back(std::move(raise));
        }
        _eventWake.notify_one();
    }

    void EventLoop() {
        std::unique_lock lock(_eventLock);
        for (;;) {
            _eventWake.wait(lock, [&] { return _eventsStopped || !_events.empty(); });
            if (_eventsStopped) {
                break;
            }
            auto raise = std::move(_events.front());
            _events.pop_front();
            _raising = true;
            lock.unlock();
            raise();
            raise = nullptr;
            lock.lock();
            _raising = false;
            _eventsIdle.notify_all();
        }
        _events.clear();
        _raising = false;
        _eventsIdle.notify_all();
    }

    void StopEventThread() {
        {
            std::lock_guard guard(_eventLock);
            _eventsStopped = true;
        }
        _eventWake.notify_all();
        if (!_eventThread.joinable()) {
            return;
        }
        if (_eventThread.get_id() == std::this_thread::get_id()) {
            _eventThread.detach();  // stopped from one of its own raises: it ends after it
        } else {
            _eventThread.join();
        }
    }

    const std::chrono::milliseconds _keepAliveInterval;
    mutable std::atomic<std::size_t> _keepAliveIntervalReads{0};

    mutable std::mutex _lock;
    mutable std::condition_variable _changed;
    std::vector<std::string> _calls;
    std::map<std::string, Reply> _replies;
    std::set<std::string> _held;
    std::deque<Pending> _pending;
    bool _disposed = false;
    bool _lineLost = false;
    bool _cancelPendingOnDispose = true;

    mutable std::mutex _eventLock;
    std::condition_variable _eventWake;
    mutable std::condition_variable _eventsIdle;
    std::deque<std::function<void()>> _events;
    bool _raising = false;
    bool _eventsStopped = false;
    std::thread _eventThread;

    ReaderEvent<Platform::EventArgs> _startedInventory;
    ReaderEvent<Platform::EventArgs> _startedReadMemory;
    ReaderEvent<Platform::EventArgs> _startedWriteMemory;
    ReaderEvent<Devices::TagReadEventArgs> _tagRead;
    ReaderEvent<Devices::MemoryReadEventArgs> _memoryRead;
    ReaderEvent<Platform::EventArgs> _stopped;
    ReaderEvent<Devices::ConnectionLostEventArgs> _connectionLost;
};

}  // namespace Varendal::Rfid::Testing
