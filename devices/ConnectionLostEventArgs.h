// The data of a lost-line event: why the line to the reader was lost, as a
// French text for the operator (for example the serial port's hang-up).
//
// Promises: immutable; safe to hand between threads; copies share nothing.
#pragma once

#include <string>
#include <utility>

#include "platform/EventArgs.h"

namespace Varendal::Rfid::Devices {

class ConnectionLostEventArgs : public Platform::EventArgs {
  public:
    explicit ConnectionLostEventArgs(std::string reason) : _reason(std::move(reason)) {}

    const std::string& Reason() const noexcept { return _reason; }

  private:
    std::string _reason;
};

}  // namespace Varendal::Rfid::Devices
