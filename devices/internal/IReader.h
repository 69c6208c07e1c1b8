// The contract between the reader facade and a reader model's driver.
//
// Calling order: create (ReaderFactory), subscribe to the seven events,
// ConnectAsync(portName) once, then any operations from any thread, several
// at once included, and finally Dispose(). Events raised during Dispose
// still reach the subscribers; none is raised after Dispose has returned.
//
// Events are raised on the driver's own event thread, one at a time, with the
// driver as sender. A subscriber that blocks delays every later event;
// subscribers hand anything for another thread over without waiting. The
// data of the four events without data (StartedInventory, StartedReadMemory,
// StartedWriteMemory, Stopped) stays valid as long as the driver lives, so a
// subscriber may hand it on later.
//
// ConnectionLost is the exception: it is raised at most once per driver, on
// the thread that noticed the loss of the line (hang-up, unplugged adapter),
// possibly while another event is being raised, and never because of Dispose.
// After it every request fails; the driver still has to be disposed.
//
// Every operation reports its failures through its task, never at the call:
// InvalidOperationError when not connected, TimeoutError when the reader does
// not answer in time, OperationCanceledError when the driver is disposed
// while waiting, std::system_error for port failures.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "devices/BankType.h"
#include "devices/ConnectionLostEventArgs.h"
#include "devices/MemoryReadEventArgs.h"
#include "devices/TagReadEventArgs.h"
#include "platform/Event.h"
#include "platform/EventArgs.h"
#include "platform/Task.h"

namespace Varendal::Rfid::Devices::Internal {

class IReader {
  public:
    template <typename TArgs>
    using ReaderEvent = Platform::Event<IReader, TArgs>;

    virtual ~IReader() = default;

    // Ends the driver: stops its event thread, closes the port, releases its queues. Idempotent.
    virtual void Dispose() = 0;

    // How often the client is expected to poll the reader while connected.
    virtual std::chrono::milliseconds KeepAliveInterval() const = 0;

    virtual ReaderEvent<Platform::EventArgs>& StartedInventory() = 0;
    virtual ReaderEvent<Platform::EventArgs>& StartedReadMemory() = 0;
    virtual ReaderEvent<Platform::EventArgs>& StartedWriteMemory() = 0;
    virtual ReaderEvent<TagReadEventArgs>& TagRead() = 0;
    virtual ReaderEvent<MemoryReadEventArgs>& MemoryRead() = 0;
    virtual ReaderEvent<Platform::EventArgs>& Stopped() = 0;
    virtual ReaderEvent<ConnectionLostEventArgs>& ConnectionLost() = 0;

    // Completes when the port is open and the driver is ready to send and raise events.
    virtual Platform::Task<> ConnectAsync(std::string portName) = 0;

    virtual Platform::Task<std::string> GetFirmwareVersionAsync() = 0;
    virtual Platform::Task<std::string> GetSerialNumberAsync() = 0;
    // The reader's battery level times 25.
    virtual Platform::Task<int> GetRemainingBatteryAsync() = 0;
    virtual Platform::Task<bool> GetIsScanButtonEnabledAsync() = 0;
    virtual Platform::Task<> SetIsScanButtonEnabledAsync(bool value) = 0;
    virtual Platform::Task<bool> GetIsContinuousModeAsync() = 0;
    virtual Platform::Task<> SetIsContinuousModeAsync(bool value) = 0;

    // The start and stop operations complete once the request is written; the
    // reader's progress is reported only through the events.
    virtual Platform::Task<> StartInventoryAsync() = 0;
    virtual Platform::Task<> StartReadMemoryAsync(BankType bankType, int offset, int length) = 0;
    virtual Platform::Task<> StartWriteMemoryAsync(BankType bankType, int offset,
                                                   std::vector<std::uint8_t> bytes) = 0;
    virtual Platform::Task<> StopAsync() = 0;
};

}  // namespace Varendal::Rfid::Devices::Internal
