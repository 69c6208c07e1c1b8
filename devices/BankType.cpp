/*
 * Turns a bank number into its name for display.
 */
#include "devices/BankType.h"

namespace Varendal::Rfid::Devices {

std::string ToString(BankType value) {
    switch (value) {
        case BankType::Reserved:
            return "Reserved";
        case BankType::EPC:
            return "EPC";
        case BankType::TID:
            return "TID";
        case BankType::User:
            return "User";
    }
    // Reached by a value cast from outside the enumeration: 7 gives "7".
    return std::to_string(static_cast<std::int32_t>(value));
}

}  // namespace Varendal::Rfid::Devices
