// The data of a keep-alive event: whether the reader answered the poll and, when
// it did not, why, as a French text for the operator (for example a time-out).
//
// Promises: immutable; safe to hand between threads; copies share nothing.
#pragma once

#include <string>
#include <utility>

#include "platform/EventArgs.h"

namespace Varendal::Rfid::Devices {

class KeepAliveEventArgs : public Platform::EventArgs {
  public:
    // An answered poll.
    KeepAliveEventArgs() = default;
    // A poll the reader did not answer, with the failure's message.
    explicit KeepAliveEventArgs(std::string failure)
        : _answered(false), _failure(std::move(failure)) {}

    bool Answered() const noexcept { return _answered; }
    // Empty when answered.
    const std::string& Failure() const noexcept { return _failure; }

  private:
    bool _answered = true;
    std::string _failure;
};

}  // namespace Varendal::Rfid::Devices
