/*
 * Checks the record once, at construction, so MemoryData() can dereference it without a test.
 */
#include "devices/MemoryReadEventArgs.h"

#include "platform/Errors.h"

namespace Varendal::Rfid::Devices {

MemoryReadEventArgs::MemoryReadEventArgs(std::shared_ptr<const Devices::MemoryData> memoryData)
    : _memoryData(std::move(memoryData)) {
    // Tests the member because the parameter has already been moved from.
    if (!_memoryData) {
        throw Platform::ArgumentNullError("memoryData");
    }
}

}  // namespace Varendal::Rfid::Devices
