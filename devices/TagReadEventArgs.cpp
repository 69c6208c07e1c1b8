/*
 * Takes shared ownership of a tag record and refuses null, so TagData() can dereference it
 * unchecked.
 */
#include "devices/TagReadEventArgs.h"

#include "platform/Errors.h"

namespace Varendal::Rfid::Devices {

TagReadEventArgs::TagReadEventArgs(std::shared_ptr<const Devices::TagData> tagData)
    : _tagData(std::move(tagData)) {
    if (!_tagData) {
        throw Platform::ArgumentNullError("tagData");
    }
}

}  // namespace Varendal::Rfid::Devices
