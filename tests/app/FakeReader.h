// A scripted reader driver for the GUI tests, installed through the reader
// factory's test hook. It answers like a well-behaved reader and raises its
// events on its own event thread, as a real driver does. Operations can be
// held open (to test what the dialogs show meanwhile) and made to fail.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "devices/MemoryData.h"
#include "devices/MemoryReadEventArgs.h"
#include "devices/TagData.h"
#include "devices/TagReadEventArgs.h"
#include "devices/internal/IReader.h"
#include "devices/internal/ReaderFactory.h"
#include "devices/internal/at188/ResponsePacket.h"
#include "platform/Errors.h"
#include "platform/SerialTaskScheduler.h"
#include "platform/Task.h"
#include "platform/TaskCompletionSource.h"

namespace Varendal::Rfid::Testing {

// Both values go unchanged into the TagData that StartInventoryAsync reports. ErrorCode has no
// default, so a tag is written with both, as in {0, "ABC"}.
struct FakeTag {
    std::int32_t ErrorCode;
    std::string Code;
};

// A memory read or write answer: the tag that answered, its error code and the bytes.
struct FakeMemoryAnswer {
    // Only the low 16 bits reach the answer, because MakeMemoryData writes the code as four hex
    // digits: 0x1A becomes "001A".
    std::int32_t ErrorCode = 0;
    std::string TagCode = "E2801160600000000000000A";
    std::vector<std::uint8_t> Bytes;
};

// What the fake should do; set before connecting.
struct FakeReaderScript {
    std::string FirmwareVersion = "1.0.7";
    std::string SerialNumber = "SN-42";
    // Unlike the two strings above, this can change while the reader is in use, through
    // SetRemainingBattery().
    int RemainingBattery = 75;
    // Connecting to this port fails as a missing device does.
    std::string MissingPort = "/dev/does-not-exist";
    // This and ContinuousMode are what option reads answer. The setters record their call but
    // leave these values alone, so a read after a write still gives the scripted value.
    bool ScanButtonEnabled = true;
    bool ContinuousMode = false;
    // The tags an inventory reports, in order, right after it starts.
    std::vector<FakeTag> InventoryTags;
    // The answer of memory operations; none: the reader stays silent until stopped.
    std::optional<FakeMemoryAnswer> MemoryAnswer = FakeMemoryAnswer{};
    // Option reads wait until ReleaseOptionReads() (or the driver is disposed).
    bool HoldOptionReads = false;
    // Option writes fail with a time-out.
    bool FailOptionWrites = false;
    // These option reads fail with a time-out.
    bool FailScanButtonRead = false;
    bool FailContinuousModeRead = false;
    // Connecting waits until CompleteConnect(), or until the driver is disposed (which
    // ends the wait as cancelled, as the real driver's Dispose does).
    bool HoldConnect = false;
    std::chrono::milliseconds KeepAliveInterval{std::chrono::hours(1)};
};

class FakeReader final : public Devices::Internal::IReader {
  public:
    explicit FakeReader(FakeReaderScript script) : _script(std::move(script)) {}
    // Posted actions hold a plain `this`, so the scheduler is ended here, while the event members
    // they raise still exist.
    ~FakeReader() override { Dispose(); }

    // Works in two steps: takes the scheduler and the held sources out under the lock, then ends
    // them with the lock released. A second call, such as the destructor's after an explicit
    // Dispose(), finds nothing left to end.
    void Dispose() override {
        std::unique_ptr<Platform::SerialTaskScheduler> events;
        std::optional<Platform::TaskCompletionSource<>> connect;
        std::vector<std::pair<Platform::TaskCompletionSource<bool>, bool>> held;
        {
            std::lock_guard guard(_lock);
            // From here on OnEventThread() finds no scheduler and drops what it is given, so no
            // new event is queued behind the disposal.
            events = std::move(_events);
            connect.swap(_heldConnect);
            held.swap(_heldReads);
        }
        // Null when no connect got as far as creating the scheduler. Disposed outside the lock
        // because an action still running may be in a handler that calls the reader and needs
        // `_lock`.
        if (events) {
            events->Dispose();
        }
        // What waits for an answer ends as cancelled.
        if (connect) {
            // The swap above gives the source to one taker, this method or CompleteConnect(), so a
            // held connect ends either as cancelled or as successful.
            connect->TrySetCanceled();
        }
        for (auto& entry : held) {
            entry.first.TrySetCanceled();
        }
    }

    std::chrono::milliseconds KeepAliveInterval() const override {
        return _script.KeepAliveInterval;
    }

    // The events are members of the reader, so these references are good for as long as the reader
    // lives.
    ReaderEvent<Platform::EventArgs>& StartedInventory() override { return _startedInventory; }
    ReaderEvent<Platform::EventArgs>& StartedReadMemory() override { return _startedReadMemory; }
    ReaderEvent<Platform::EventArgs>& StartedWriteMemory() override { return _startedWriteMemory; }
    ReaderEvent<Devices::TagReadEventArgs>& TagRead() override { return _tagRead; }
    ReaderEvent<Devices::MemoryReadEventArgs>& MemoryRead() override { return _memoryRead; }
    ReaderEvent<Platform::EventArgs>& Stopped() override { return _stopped; }
    ReaderEvent<Devices::ConnectionLostEventArgs>& ConnectionLost() override {
        return _connectionLost;
    }

    // Reports a lost line, on the event thread as the driver's line watcher would.
    void LoseLine(std::string reason) {
        // The reason is captured by value because the action runs after this call may have
        // returned. Without a scheduler, before connecting or after Dispose(), nothing is raised.
        OnEventThread([this, reason] {
            _connectionLost.Raise(*this, Devices::ConnectionLostEventArgs(reason));
        });
    }

    // The call is recorded first, so a connect that fails or is held shows up in Calls() too. A
    // missing port gives a failed task instead of a throw and creates no scheduler, so such a
    // reader raises no events.
    Platform::Task<> ConnectAsync(std::string portName) override {
        Record("Connect " + portName);
        if (portName == _script.MissingPort) {
            // ENOENT in the generic category compares equal to
            // std::errc::no_such_file_or_directory, which lets a caller tell a missing device by
            // its code instead of its text.
            return Platform::FromException(std::make_exception_ptr(
                std::system_error(ENOENT, std::generic_category(), "open " + portName)));
        }
        std::lock_guard guard(_lock);
        // Created before the hold is looked at, so events such as a lost line can be raised while
        // the connect still waits.
        _events = std::make_unique<Platform::SerialTaskScheduler>("FakeEvents");
        if (_script.HoldConnect) {
            // The source stays here until CompleteConnect() or Dispose() swaps it out. Its
            // presence is what IsConnectHeld() reports.
            _heldConnect.emplace();
            return _heldConnect->GetTask();
        }
        return Platform::CompletedTask();
    }

    // True while a connect waits for CompleteConnect().
    bool IsConnectHeld() const {
        std::lock_guard guard(_lock);
        return _heldConnect.has_value();
    }

    // Ends a held connect successfully.
    void CompleteConnect() {
        std::optional<Platform::TaskCompletionSource<>> connect;
        {
            std::lock_guard guard(_lock);
            // Emptied before the task completes, so whoever the result wakes already sees
            // IsConnectHeld() as false. With no connect held, the call does nothing.
            connect.swap(_heldConnect);
        }
        if (connect) {
            connect->TrySetResult();
        }
    }

    Platform::Task<std::string> GetFirmwareVersionAsync() override {
        return Platform::FromResult(_script.FirmwareVersion);
    }
    Platform::Task<std::string> GetSerialNumberAsync() override {
        return Platform::FromResult(_script.SerialNumber);
    }
    Platform::Task<int> GetRemainingBatteryAsync() override {
        std::lock_guard guard(_lock);
        if (_batteryReadsFail) {
            return Platform::FromException<int>(std::make_exception_ptr(Platform::TimeoutError()));
        }
        return Platform::FromResult(_script.RemainingBattery);
    }
    // Later battery reads (the keep-alive polls) fail with a time-out, as a reader that
    // stopped answering does, or answer again.
    void SetBatteryReadsFail(bool fail) {
        std::lock_guard guard(_lock);
        _batteryReadsFail = fail;
    }
    void SetRemainingBattery(int value) {
        std::lock_guard guard(_lock);
        _script.RemainingBattery = value;
    }

    Platform::Task<bool> GetIsScanButtonEnabledAsync() override {
        // Recorded before the outcome is decided, so a read that is held or fails is still found
        // in Calls().
        Record("GetIsScanButtonEnabled");
        return OptionRead(_script.ScanButtonEnabled, _script.FailScanButtonRead);
    }
    Platform::Task<> SetIsScanButtonEnabledAsync(bool value) override {
        // The value is written as a digit: enabling the button records "SetIsScanButtonEnabled 1".
        Record(std::string("SetIsScanButtonEnabled ") + (value ? "1" : "0"));
        return OptionWrite();
    }
    Platform::Task<bool> GetIsContinuousModeAsync() override {
        Record("GetIsContinuousMode");
        return OptionRead(_script.ContinuousMode, _script.FailContinuousModeRead);
    }
    Platform::Task<> SetIsContinuousModeAsync(bool value) override {
        Record(std::string("SetIsContinuousMode ") + (value ? "1" : "0"));
        return OptionWrite();
    }

    // Changes the answer of later memory operations.
    void SetMemoryAnswer(std::optional<FakeMemoryAnswer> answer) {
        std::lock_guard guard(_lock);
        // StartMemory() copies the answer when an operation starts, so one already started keeps
        // the answer it had then.
        _script.MemoryAnswer = std::move(answer);
    }

    // Answers a memory operation that got no answer so far.
    void AnswerMemory(const FakeMemoryAnswer& answer) {
        // Raises the same pair, data and then stopped, that StartMemory() raises for a scripted
        // answer. It suits an operation started while MemoryAnswer was empty, which has so far
        // raised its started event alone.
        OnEventThread([this, answer] {
            _memoryRead.Raise(*this, Devices::MemoryReadEventArgs(MakeMemoryData(answer)));
            _stopped.Raise(*this, Platform::EventArgs::Empty());
        });
    }

    // Completes the option reads held so far; later ones are held again.
    void ReleaseOptionReads() {
        std::vector<std::pair<Platform::TaskCompletionSource<bool>, bool>> held;
        {
            std::lock_guard guard(_lock);
            // Taken out under the lock and completed outside it, so code resumed by a result can
            // call the reader again without meeting a held lock.
            held.swap(_heldReads);
        }
        for (auto& [source, value] : held) {
            source.TrySetResult(value);
        }
    }

    // The returned task is complete at once, while the events follow on the event thread: started,
    // then one TagRead per scripted tag. Stopped is not among them; it comes from StopAsync().
    Platform::Task<> StartInventoryAsync() override {
        Record("StartInventory");
        std::vector<FakeTag> tags;
        {
            std::lock_guard guard(_lock);
            tags = _script.InventoryTags;
        }
        OnEventThread([this, tags] {
            _startedInventory.Raise(*this, Platform::EventArgs::Empty());
            for (const FakeTag& tag : tags) {
                _tagRead.Raise(*this, Devices::TagReadEventArgs(std::make_shared<Devices::TagData>(
                                          tag.ErrorCode, tag.Code)));
            }
        });
        return Platform::CompletedTask();
    }

    Platform::Task<> StartReadMemoryAsync(Devices::BankType bankType, int offset,
                                          int length) override {
        // Tests compare this text. The bank's name comes first, then offset and length in decimal,
        // so offset 2 and length 6 end the entry with " 2 6".
        Record("StartReadMemory " + Devices::ToString(bankType) + " " + std::to_string(offset) +
               " " + std::to_string(length));
        return StartMemory(false);
    }

    Platform::Task<> StartWriteMemoryAsync(Devices::BankType bankType, int offset,
                                           std::vector<std::uint8_t> bytes) override {
        std::string text;
        // Bytes are written in decimal with a comma after each, the last one included: {1, 255} is
        // recorded as "[1,255,]".
        for (std::uint8_t b : bytes) {
            text += std::to_string(b) + ",";
        }
        Record("StartWriteMemory " + Devices::ToString(bankType) + " " + std::to_string(offset) +
               " [" + text + "]");
        return StartMemory(true);
    }

    Platform::Task<> StopAsync() override {
        Record("Stop");
        // Raised whether or not an operation is running. The returned task does not wait for it,
        // so a test that needs the event has to wait for the event itself.
        OnEventThread([this] { _stopped.Raise(*this, Platform::EventArgs::Empty()); });
        return Platform::CompletedTask();
    }

    std::vector<std::string> Calls() const {
        // The list is copied under the lock, so a test can walk it while other threads go on
        // recording.
        std::lock_guard guard(_lock);
        return _calls;
    }

    // The calls whose text starts with `prefix`, in order.
    std::vector<std::string> CallsStartingWith(const std::string& prefix) const {
        std::vector<std::string> matching;
        for (const std::string& call : Calls()) {
            // Searching backwards from position 0 can match at the very start only, which makes
            // this a "starts with" test.
            if (call.rfind(prefix, 0) == 0) {
                matching.push_back(call);
            }
        }
        return matching;
    }

    // Writes the answer as the reader's text and has ResponsePacket parse it, so the data takes
    // the parser's path instead of being filled in by hand. Error 0x1A, tag "ABC" and bytes {0x0F,
    // 0xA0} give "~eA001A0,0,ABC,0FA0" and a line end.
    static std::shared_ptr<const Devices::MemoryData> MakeMemoryData(
        const FakeMemoryAnswer& answer) {
        static const char digits[] = "0123456789ABCDEF";
        std::string block = "~eA";
        // Takes four bits at a time, highest first: for 0x1A the shifts 12, 8, 4 and 0 give 0, 0,
        // 1 and A. Higher bits are cut off.
        for (int shift = 12; shift >= 0; shift -= 4) {
            block += digits[(answer.ErrorCode >> shift) & 0xF];
        }
        block += "0,0," + answer.TagCode + ",";
        for (std::uint8_t b : answer.Bytes) {
            block += digits[b >> 4];
            block += digits[b & 0xF];
        }
        block += "\r\n";
        std::vector<std::uint8_t> bytes(block.begin(), block.end());
        // Filled by the callback, which holds it by reference and so has to run before FromBytes
        // returns. If the parser delivers no packet, the result is null.
        std::shared_ptr<const Devices::MemoryData> data;
        Devices::Internal::AT188::ResponsePacket::FromBytes(
            bytes,
            [&data](const std::shared_ptr<Devices::Internal::AT188::ResponsePacket>& packet) {
                data = std::make_shared<Devices::MemoryData>(
                    Devices::MemoryData::FromResponsePacket(packet.get()));
            });
        return data;
    }

  private:
    void Record(std::string call) {
        std::lock_guard guard(_lock);
        _calls.push_back(std::move(call));
    }

    // Queues an action for the event thread. The lock is held across the check and the Post, so
    // Dispose() cannot take the scheduler away in between. With no scheduler the action is dropped
    // silently.
    template <typename F>
    void OnEventThread(F action) {
        std::lock_guard guard(_lock);
        if (_events) {
            _events->Post(std::move(action));
        }
    }

    // A scripted failure goes before holding: a read set to fail does so at once, even with
    // HoldOptionReads on.
    Platform::Task<bool> OptionRead(bool value, bool fail) {
        if (fail) {
            return Platform::FromException<bool>(std::make_exception_ptr(Platform::TimeoutError()));
        }
        std::lock_guard guard(_lock);
        if (!_script.HoldOptionReads) {
            return Platform::FromResult(value);
        }
        Platform::TaskCompletionSource<bool> source;
        // The list keeps a copy of the source while the task comes from the local one. This relies
        // on copies sharing one state. The value is stored now, so a later release answers what
        // was scripted when the read began.
        _heldReads.emplace_back(source, value);
        return source.GetTask();
    }

    // Writes are not affected by HoldOptionReads: they succeed or fail at once.
    Platform::Task<> OptionWrite() {
        if (_script.FailOptionWrites) {
            return Platform::FromException(std::make_exception_ptr(Platform::TimeoutError()));
        }
        return Platform::CompletedTask();
    }

    // Shared by reading and writing, which differ here in their started event alone. A write's
    // answer, too, arrives through MemoryRead, followed by Stopped.
    Platform::Task<> StartMemory(bool write) {
        std::optional<FakeMemoryAnswer> answer;
        {
            std::lock_guard guard(_lock);
            answer = _script.MemoryAnswer;
        }
        OnEventThread([this, write, answer] {
            if (write) {
                _startedWriteMemory.Raise(*this, Platform::EventArgs::Empty());
            } else {
                _startedReadMemory.Raise(*this, Platform::EventArgs::Empty());
            }
            // Without an answer the operation stays open after its started event, until
            // AnswerMemory() or StopAsync() raises Stopped.
            if (answer) {
                _memoryRead.Raise(*this, Devices::MemoryReadEventArgs(MakeMemoryData(*answer)));
                _stopped.Raise(*this, Platform::EventArgs::Empty());
            }
        });
        return Platform::CompletedTask();
    }

    mutable std::mutex _lock;
    FakeReaderScript _script;
    std::vector<std::string> _calls;
    std::vector<std::pair<Platform::TaskCompletionSource<bool>, bool>> _heldReads;
    std::unique_ptr<Platform::SerialTaskScheduler> _events;
    std::optional<Platform::TaskCompletionSource<>> _heldConnect;
    bool _batteryReadsFail = false;

    ReaderEvent<Platform::EventArgs> _startedInventory;
    ReaderEvent<Platform::EventArgs> _startedReadMemory;
    ReaderEvent<Platform::EventArgs> _startedWriteMemory;
    ReaderEvent<Devices::TagReadEventArgs> _tagRead;
    ReaderEvent<Devices::MemoryReadEventArgs> _memoryRead;
    ReaderEvent<Platform::EventArgs> _stopped;
    ReaderEvent<Devices::ConnectionLostEventArgs> _connectionLost;
};

// Installs the fake for every reader made while it lives; keeps the last one made.
class FakeReaderFactory {
  public:
    // The hook captures the shared state and not the factory, so a copy of the hook still running
    // elsewhere keeps its state alive by itself.
    explicit FakeReaderFactory(FakeReaderScript script = {}) : _state(std::make_shared<State>()) {
        _state->Script = std::move(script);
        Devices::Internal::ReaderFactory::SetCreateHookForTests(
            [state =
                 _state](Devices::RfidReaderType) -> std::shared_ptr<Devices::Internal::IReader> {
                std::lock_guard guard(state->Lock);
                // The reader gets its own copy of the script, so later changes through Script()
                // affect the readers made after them and not this one.
                state->Last = std::make_shared<FakeReader>(state->Script);
                return state->Last;
            });
    }
    ~FakeReaderFactory() { Devices::Internal::ReaderFactory::SetCreateHookForTests(nullptr); }
    FakeReaderFactory(const FakeReaderFactory&) = delete;
    FakeReaderFactory& operator=(const FakeReaderFactory&) = delete;

    // Hands out the script without the lock, so change it while no reader is being made on another
    // thread.
    FakeReaderScript& Script() { return _state->Script; }
    std::shared_ptr<FakeReader> Last() const {
        std::lock_guard guard(_state->Lock);
        return _state->Last;
    }
    // Lets go of the last one made, so that a test sees when its owners let go too.
    std::weak_ptr<FakeReader> ForgetLast() {
        std::lock_guard guard(_state->Lock);
        // The shared reference ends with this statement. If nobody else owns the reader, it is
        // destroyed here and the weak pointer returned has already expired.
        return std::exchange(_state->Last, nullptr);
    }

  private:
    struct State {
        std::mutex Lock;
        FakeReaderScript Script;
        std::shared_ptr<FakeReader> Last;
    };
    std::shared_ptr<State> _state;
};

}  // namespace Varendal::Rfid::Testing
