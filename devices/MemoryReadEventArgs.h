// The data of a memory-read event: one MemoryData.
//
// Promises: immutable; the record is shared (std::shared_ptr<const
// MemoryData>) so that the facade can keep the very record the driver
// raised. The constructor refuses a null record with
// ArgumentNullError("memoryData"). Safe to hand between threads.
#pragma once

#include <memory>

#include "devices/MemoryData.h"
#include "platform/EventArgs.h"

namespace Varendal::Rfid::Devices {

class MemoryReadEventArgs : public Platform::EventArgs {
  public:
    explicit MemoryReadEventArgs(std::shared_ptr<const Devices::MemoryData> memoryData);

    const Devices::MemoryData& MemoryData() const noexcept { return *_memoryData; }
    const std::shared_ptr<const Devices::MemoryData>& SharedMemoryData() const noexcept {
        return _memoryData;
    }

  private:
    std::shared_ptr<const Devices::MemoryData> _memoryData;
};

}  // namespace Varendal::Rfid::Devices
