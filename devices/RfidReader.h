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
// Actions the reader posted run only while it lives and only if it has been
// neither disposed nor disconnected since they were posted: the effects of a
// driver's reports end with its connection. Subscribers run with no lock of
// the reader held, so a handler may pump events (a modal box) or call back
// into the reader. The reader may be destroyed from inside one of its own
// handlers: later handlers of that raise are not called, the rest of the
// action is dropped and the operation that raised (ConnectAsync, Disconnect)
// fails with OperationCanceledError; the destructor waits for an action
// running on another thread. Timer ticks, driver events and cancellation
// callbacks hold only a weak reference to the reader's core. A derived class
// that overrides the On... operations should Dispose in its own destructor.
//
// Disconnect and Dispose: when an action may be running on the reader (an
// inventory or a memory operation), a stop request goes out first; it is
// waited for at most the request time-out (3 s) and its failure is traced
// as a warning and ignored. Both then return without waiting for the reader.
//
// Lost line: when the driver reports that the line is lost, the reader runs
// the disconnect sequence itself on the scheduler's thread (same
// notifications, in the same order, without a stop request) and then raises
// ConnectionLost with the driver's reason.
//
// Keep-alive: after each keep-alive poll of the current connection the reader
// raises KeepAlivePolled on the scheduler's thread, saying whether the reader
// answered and, when not, why. A poll that fails changes nothing else: the
// last battery level stays and the next tick polls again.
//
// Pending operations: Disconnect, Dispose, destruction or a lost line while
// ConnectAsync is still running leaves the reader Disconnected; the connect
// notices it after each step and fails with OperationCanceledError without
// touching the reader (and leaves no timer behind). A memory operation waits
// for its reader's result until its token is cancelled or its connection
// ends (Disconnect, Dispose, lost line, destruction): it then fails with
// OperationCanceledError, without sending anything on a later connection.
//
// Tag reads: at most 10,000 TagRead reads wait for the scheduler; past that a
// read that is not distinct is dropped and counted (a warning at most once a
// second gives the count). DistinctTagRead and every other event are never
// dropped and keep their order.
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
#include "devices/ConnectionLostEventArgs.h"
#include "devices/KeepAliveEventArgs.h"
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

    ReaderEvent<PropertyChangedEventArgs>& PropertyChanged();
    ReaderEvent<Platform::EventArgs>& StartedInventory();
    ReaderEvent<TagReadEventArgs>& DistinctTagRead();
    ReaderEvent<TagReadEventArgs>& TagRead();
    ReaderEvent<Platform::EventArgs>& Stopped();
    // Raised on the scheduler's thread after the disconnect sequence of a lost line.
    ReaderEvent<ConnectionLostEventArgs>& ConnectionLost();
    // Raised on the scheduler's thread after each keep-alive poll of the current connection.
    ReaderEvent<KeepAliveEventArgs>& KeepAlivePolled();

    // Reader operations.
    Platform::Task<> StartInventoryAsync();
    Platform::Task<> StopAsync();
    Platform::Task<bool> GetIsScanButtonEnabledAsync();
    Platform::Task<> SetIsScanButtonEnabledAsync(bool value);
    Platform::Task<bool> GetIsContinuousModeAsync();
    Platform::Task<> SetIsContinuousModeAsync(bool value);
    // One memory operation at a time: a second one started before the first has ended
    // fails with "Une autre action est déjà en cours." and sends nothing. A token already
    // cancelled fails the operation as cancelled before anything is sent; one cancelled
    // before the start request sends nothing but what restores continuous mode; the
    // token's registration is released when the operation ends.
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
    virtual void OnConnectionLost(const ConnectionLostEventArgs& args);
    virtual void OnKeepAlivePolled(const KeepAliveEventArgs& args);
    virtual void Dispose(bool disposing);

  private:
    // Implementation state shared with callbacks that may outlive a call
    // (driver events, timer ticks, posted actions, cancellation callbacks)
    // and with a raise in progress; defined in RfidReader.cpp.
    struct Core;
    struct MemoryOperation;
    struct TagReadBatch;

    // The connected driver, or none; library-internal.
    std::shared_ptr<Internal::IReader> InternalReader() const;
    // Rewires the driver handlers to `reader` for the current connection; raises nothing.
    void SetInternalReader(const std::shared_ptr<Internal::IReader>& reader);
    std::shared_ptr<Internal::IReader> RequireConnected() const;

    void SetFirmwareVersion(std::optional<std::string> value);
    void SetSerialNumber(std::optional<std::string> value);
    void SetRemainingBattery(int value);
    void SetCurrentAction(ReaderAction value);
    void SetReaderType(RfidReaderType value);
    void DisposeKeepAliveTimer();

    // Ends the connection to `driver`: optional stop request, timer, driver,
    // handlers, the effects of its reports and its memory operations. Raises nothing.
    void ReleaseConnection(const std::shared_ptr<Internal::IReader>& driver, bool stopAction);
    // The notifications of a reset, and those of a disconnect; false when a
    // subscriber destroyed the reader meanwhile.
    static bool ResetProperties(const std::shared_ptr<Core>& core, RfidReader& reader);
    static bool RaiseDisconnected(const std::shared_ptr<Core>& core, RfidReader& reader);
    void LoseConnection(const std::shared_ptr<Internal::IReader>& driver,
                        const ConnectionLostEventArgs& e);

    Platform::Task<MemoryData> RunMemoryOperationAsync(bool write, BankType bankType, int offset,
                                                       int length, std::vector<std::uint8_t> data,
                                                       std::stop_token cancellationToken);
    static Platform::Task<MemoryData> MemoryOperationAsync(
        std::shared_ptr<Core> core, std::shared_ptr<MemoryOperation> operation, bool write,
        BankType bankType, int offset, int length, std::vector<std::uint8_t> data,
        std::stop_token cancellationToken);

    // Driver event handlers: bookkeeping on the driver's event thread, visible
    // effects posted; each does nothing once its connection has ended.
    static void _reader_StartedInventory(Core& core, std::uint64_t generation,
                                         std::shared_ptr<Internal::IReader> driver,
                                         const Platform::EventArgs& e);
    static void _reader_StartedReadMemory(Core& core, std::uint64_t generation,
                                          const Platform::EventArgs& e);
    static void _reader_StartedWriteMemory(Core& core, std::uint64_t generation,
                                           const Platform::EventArgs& e);
    static void _reader_TagRead(Core& core, std::uint64_t generation, const TagReadEventArgs& e);
    static void _reader_MemoryRead(Core& core, std::uint64_t generation,
                                   const Internal::IReader& sender, const MemoryReadEventArgs& e);
    static void _reader_Stopped(Core& core, std::uint64_t generation, const Platform::EventArgs& e);
    static void _reader_ConnectionLost(Core& core, std::uint64_t generation,
                                       std::weak_ptr<Internal::IReader> driver,
                                       const ConnectionLostEventArgs& e);

    static void KeepAliveTimer_Callback(const std::weak_ptr<Core>& core,
                                        const std::weak_ptr<Internal::IReader>& driver,
                                        std::uint64_t generation);
    static Platform::Task<> PollBatteryAsync(std::weak_ptr<Core> core,
                                             std::shared_ptr<Internal::IReader> driver,
                                             std::uint64_t generation);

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
};

}  // namespace Varendal::Rfid::Devices
