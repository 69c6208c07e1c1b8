// The data of a tag-read event: one TagData.
//
// Promises: immutable; the record is shared (std::shared_ptr<const TagData>)
// so that a driver's event and the facade's events built on it hand on one
// and the same record. The constructor refuses a null record with
// ArgumentNullError("tagData"). Safe to hand between threads.
#pragma once

#include <memory>

#include "devices/TagData.h"
#include "platform/EventArgs.h"

namespace Varendal::Rfid::Devices {

class TagReadEventArgs : public Platform::EventArgs {
  public:
    explicit TagReadEventArgs(std::shared_ptr<const Devices::TagData> tagData);

    const Devices::TagData& TagData() const noexcept { return *_tagData; }
    const std::shared_ptr<const Devices::TagData>& SharedTagData() const noexcept {
        return _tagData;
    }

  private:
    std::shared_ptr<const Devices::TagData> _tagData;
};

}  // namespace Varendal::Rfid::Devices
