// RfidReader: the device-neutral reader object the application uses.
//
// Threads: the owner calls the constructor, ConnectAsync, Disconnect,
// Dispose and the operations from one thread (the user-interface thread in
// the application). Every event and every notification caused by the
// reader's own reports or by the keep-alive poll is delivered on the
// scheduler given at construction; notifications caused by the owner's own
// calls (connect, disconnect) are raised on the caller's thread.
//
// Lifetime: the scheduler must outlive the reader. The reader owns its driver
// and its keep-alive timer; Dispose (and the destructor) releases both, after
// which no timer tick, posted action, cancellation callback or driver event
// touches the reader. It must not be destroyed from inside one of its own
// event handlers.
//
// Failures: every asynchronous operation reports its failures through its
// task, argument checks included; Disconnect fails at the call. Messages are
// the French texts shown to the operator.
#pragma once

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

namespace Varendal::Rfid::Devices {

namespace Internal {
class IReader;
}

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
    // (driver events, timer ticks, posted actions); defined in RfidReader.cpp.
    struct Core;
    std::shared_ptr<Core> _core;

    ReaderEvent<PropertyChangedEventArgs> _propertyChanged;
    ReaderEvent<Platform::EventArgs> _startedInventory;
    ReaderEvent<TagReadEventArgs> _distinctTagRead;
    ReaderEvent<TagReadEventArgs> _tagRead;
    ReaderEvent<Platform::EventArgs> _stopped;
};

}  // namespace Varendal::Rfid::Devices
