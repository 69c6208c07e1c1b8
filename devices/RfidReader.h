// RfidReader: the device-neutral reader object the application uses.
//
// Threads: the owner calls the constructor, ConnectAsync, Disconnect,
// Dispose, the operations and the property reads from one thread, which
// should be the scheduler's own thread (the user-interface thread in the
// application): the facade takes no lock around its properties and relies
// on that single thread. Every event and every notification caused by the
// reader's own reports or by the keep-alive poll is posted to the scheduler
// given at construction, without waiting; notifications caused by the
// owner's own calls (connect, disconnect) are raised on the caller's thread.
// Subscribing and unsubscribing are safe from any thread.
//
// Lifetime: the scheduler must outlive the reader. The reader owns its driver
// and its keep-alive timer; Dispose (and the destructor) releases both.
// Actions the reader posted run only while it lives and only if it has not
// been disposed since they were posted; the destructor waits for such an
// action that is running on the scheduler's thread, and the ones still
// queued then do nothing. Timer ticks, driver events and cancellation
// callbacks hold only a weak reference to the reader's core. The reader must
// not be destroyed from inside one of its own event handlers (that ends the
// process); a derived class that overrides the On... operations should
// Dispose in its own destructor.
//
// Pending operations: Disconnect or Dispose while ConnectAsync is still
// running leaves the reader Disconnected; the connect notices it when it
// resumes and fails with OperationCanceledError without touching the reader.
// A memory operation waits for the reader's result until its token is
// cancelled (it does not end on Disconnect); destroying the reader ends it
// with OperationCanceledError.
//
// Failures: every asynchronous operation reports its failures through its
// task, argument checks included; Disconnect fails at the call. Messages are
// the French texts shown to the operator.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "devices/BankType.h"
#include "devices/MemoryData.h"
#include "devices/PropertyChangedEventArgs.h"
#include "devices/ReaderAction.h"
#include "devices/RfidReaderType.h"
#include "devices/TagReadEventArgs.h"
#include "platform/Event.h"
#include "platform/EventArgs.h"
#include "platform/Task.h"
#include "platform/TaskScheduler.h"

namespace Varendal::Platform {
class PeriodicTimer;
}

namespace Varendal::Rfid::Devices {

namespace Internal {
class IReader;
}

class MemoryReadEventArgs;

class RfidReader {
  public:
    template <typename TArgs>
    using ReaderEvent = Platform::Event<RfidReader, TArgs>;

    // Fails with ArgumentNullError("taskScheduler") when the scheduler is missing.
    explicit RfidReader(Platform::TaskScheduler* taskScheduler);
    virtual ~RfidReader();
    RfidReader(const RfidReader&) = delete;
    RfidReader& operator=(const RfidReader&) = delete;

    // Connection.
    Platform::Task<> ConnectAsync(RfidReaderType type, std::string portName);
    void Disconnect();
    void Dispose();

    // Observable properties; PropertyChanged names the one that changed.
    const std::optional<std::string>& FirmwareVersion() const;
    const std::optional<std::string>& SerialNumber() const;
    int RemainingBattery() const;
    bool IsConnected() const;
    ReaderAction CurrentAction() const;
    RfidReaderType ReaderType() const;

    ReaderEvent<PropertyChangedEventArgs>& PropertyChanged() { return _propertyChanged; }
    ReaderEvent<Platform::EventArgs>& StartedInventory() { return _startedInventory; }
    ReaderEvent<TagReadEventArgs>& DistinctTagRead() { return _distinctTagRead; }
    ReaderEvent<TagReadEventArgs>& TagRead() { return _tagRead; }
    ReaderEvent<Platform::EventArgs>& Stopped() { return _stopped; }

    // Reader operations.
    Platform::Task<> StartInventoryAsync();
    Platform::Task<> StopAsync();
    Platform::Task<bool> GetIsScanButtonEnabledAsync();
    Platform::Task<> SetIsScanButtonEnabledAsync(bool value);
    Platform::Task<bool> GetIsContinuousModeAsync();
    Platform::Task<> SetIsContinuousModeAsync(bool value);
    // A token already cancelled fails the operation as cancelled before anything is sent;
    // the token's registration is released when the operation ends.
    Platform::Task<MemoryData> ReadMemoryAsync(BankType bankType, int offset, int length,
                                               std::stop_token cancellationToken = {});
    Platform::Task<MemoryData> WriteMemoryAsync(BankType bankType, int offset,
                                                std::vector<std::uint8_t> data,
                                                std::stop_token cancellationToken = {});

  protected:
    virtual void OnPropertyChanged(const PropertyChangedEventArgs& args);
    virtual void OnStartedInventory(const Platform::EventArgs& args);
    virtual void OnDistinctTagRead(const TagReadEventArgs& args);
    virtual void OnTagRead(const TagReadEventArgs& args);
    virtual void OnStopped(const Platform::EventArgs& args);
    virtual void Dispose(bool disposing);

  private:
    // Implementation state shared with callbacks that may outlive a call
    // (driver events, timer ticks, posted actions, cancellation callbacks);
    // defined in RfidReader.cpp.
    struct Core;
    struct MemoryWaiter;
    struct TagReadBatch;

    // The connected driver, or none; library-internal.
    std::shared_ptr<Internal::IReader> InternalReader() const;
    // Rewires the six driver handlers; raises nothing.
    void SetInternalReader(const std::shared_ptr<Internal::IReader>& reader);
    std::shared_ptr<Internal::IReader> RequireConnected() const;

    void SetFirmwareVersion(std::optional<std::string> value);
    void SetSerialNumber(std::optional<std::string> value);
    void SetRemainingBattery(int value);
    void SetCurrentAction(ReaderAction value);
    void SetReaderType(RfidReaderType value);
    void ResetProperties();
    void DisposeKeepAliveTimer();

    Platform::Task<MemoryData> RunMemoryOperationAsync(bool write, BankType bankType, int offset,
                                                       int length, std::vector<std::uint8_t> data,
                                                       std::stop_token cancellationToken);
    static Platform::Task<MemoryData> AwaitMemoryResultAsync(std::shared_ptr<Core> core, bool write,
                                                             BankType bankType, int offset,
                                                             int length,
                                                             std::vector<std::uint8_t> data,
                                                             std::stop_token cancellationToken);

    // Driver event handlers: bookkeeping on the driver's event thread, visible effects posted.
    static void _reader_StartedInventory(Core& core, const Platform::EventArgs& e);
    static void _reader_StartedReadMemory(Core& core, const Platform::EventArgs& e);
    static void _reader_StartedWriteMemory(Core& core, const Platform::EventArgs& e);
    static void _reader_TagRead(Core& core, const TagReadEventArgs& e);
    static void _reader_MemoryRead(Core& core, const MemoryReadEventArgs& e);
    static void _reader_Stopped(Core& core, const Platform::EventArgs& e);

    static void KeepAliveTimer_Callback(const std::weak_ptr<Core>& core,
                                        const std::weak_ptr<Internal::IReader>& driver);
    static Platform::Task<> PollBatteryAsync(std::weak_ptr<Core> core,
                                             std::shared_ptr<Internal::IReader> driver);

    static const PropertyChangedEventArgs _FirmwareVersionChangedEventArgs;
    static const PropertyChangedEventArgs _SerialNumberChangedEventArgs;
    static const PropertyChangedEventArgs _RemainingBatteryChangedEventArgs;
    static const PropertyChangedEventArgs _IsConnectedChangedEventArgs;
    static const PropertyChangedEventArgs _CurrentActionChangedEventArgs;
    static const PropertyChangedEventArgs _ReaderTypeChangedEventArgs;

    std::shared_ptr<Core> _core;
    std::unique_ptr<Platform::PeriodicTimer> _keepAliveTimer;

    std::optional<std::string> _FirmwareVersion;
    std::optional<std::string> _SerialNumber;
    // Atomic so that a read on another thread than the scheduler's sees a whole value.
    std::atomic<int> _RemainingBattery{0};
    std::atomic<ReaderAction> _CurrentAction{ReaderAction::None};
    RfidReaderType _ReaderType = RfidReaderType::AT188;

    ReaderEvent<PropertyChangedEventArgs> _propertyChanged;
    ReaderEvent<Platform::EventArgs> _startedInventory;
    ReaderEvent<TagReadEventArgs> _distinctTagRead;
    ReaderEvent<TagReadEventArgs> _tagRead;
    ReaderEvent<Platform::EventArgs> _stopped;
};

}  // namespace Varendal::Rfid::Devices
