/*
 * Builds tag values from plain arguments or a reader packet; both paths end in the constructor,
 * whose check therefore covers decoded payloads too.
 */
#include "devices/TagData.h"

#include "devices/internal/at188/ResponsePacket.h"
#include "platform/Errors.h"
#include "platform/Text.h"

namespace Varendal::Rfid::Devices {

TagData::TagData(std::int32_t errorCode, std::string tagCode)
    : _errorCode(errorCode), _tagCode(std::move(tagCode)) {
    // Tests the member because the parameter has already been moved from.
    if (_tagCode.empty()) {
        throw Platform::ArgumentNullError("tagCode");
    }
}

TagData TagData::FromResponsePacket(const Internal::AT188::ResponsePacket* responsePacket) {
    if (responsePacket == nullptr) {
        throw Platform::ArgumentNullError("responsePacket");
    }
    return TagData(responsePacket->ErrorCode(),
                   Platform::Text::AsciiDecode(responsePacket->Data()));
}

}  // namespace Varendal::Rfid::Devices
