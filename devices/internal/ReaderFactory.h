// The one place where a reader model is chosen.
//
// CreateReader returns a new, not yet connected driver for the type; the
// caller owns it and must Dispose it, connected or not. Drivers are shared
// objects so that operations in flight keep them alive until they end.
// An unknown type fails at the call with NotSupportedError, creating nothing.
//
// The test hook replaces the drivers made for every type (for a fake reader);
// it is process-wide and must be set and cleared while no reader is created.
#pragma once

#include <functional>
#include <memory>

#include "devices/RfidReaderType.h"
#include "devices/internal/IReader.h"

namespace Varendal::Rfid::Devices::Internal {

class ReaderFactory {
  public:
    using CreateHook = std::function<std::shared_ptr<IReader>(RfidReaderType)>;

    ReaderFactory() = delete;

    static std::shared_ptr<IReader> CreateReader(RfidReaderType type);

    // Tests only: an empty hook restores the real drivers.
    static void SetCreateHookForTests(CreateHook hook);
};

}  // namespace Varendal::Rfid::Devices::Internal
