// The data of a reader's start report (an inventory or a memory operation
// started): the error code the reader put in its report, 0 when it accepted
// the request. A reader that refuses a start still reports it, with a code.
//
// Promises: immutable; For() hands out one shared instance per code, which
// lives until the process ends, so a driver may raise it and a facade hand it
// on by reference without caring for its lifetime. Safe from any thread.
#pragma once

#include <cstdint>

#include "platform/EventArgs.h"

namespace Varendal::Rfid::Devices {

class ActionStartedEventArgs : public Platform::EventArgs {
  public:
    // The shared instance for `errorCode`.
    static const ActionStartedEventArgs& For(std::int32_t errorCode);

    std::int32_t ErrorCode() const noexcept { return _errorCode; }

  private:
    explicit ActionStartedEventArgs(std::int32_t errorCode) : _errorCode(errorCode) {}

    std::int32_t _errorCode;
};

}  // namespace Varendal::Rfid::Devices
