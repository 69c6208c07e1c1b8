/*
 * Turns reader models into text.
 */
#include "devices/RfidReaderType.h"

namespace Varendal::Rfid::Devices {

std::string ToString(RfidReaderType value) {
    switch (value) {
        case RfidReaderType::AT188:
            return "AT188";
    }
    // Values matching no case land here: 7 cast to the enumeration gives "7".
    return std::to_string(static_cast<std::int32_t>(value));
}

}  // namespace Varendal::Rfid::Devices
