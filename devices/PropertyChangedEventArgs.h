// The data of a property-change notification: the name of the changed
// property. Immutable; one instance per property is shared by every
// notification.
#pragma once

#include <string>

#include "platform/EventArgs.h"

namespace Varendal::Rfid::Devices {

class PropertyChangedEventArgs : public Platform::EventArgs {
  public:
    explicit PropertyChangedEventArgs(std::string propertyName)
        : _propertyName(std::move(propertyName)) {}

    const std::string& PropertyName() const noexcept { return _propertyName; }

  private:
    std::string _propertyName;
};

}  // namespace Varendal::Rfid::Devices
