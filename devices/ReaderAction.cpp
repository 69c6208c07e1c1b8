/*
 * Maps actions to text with a switch; a value that matches no case drops out of it to a numeric
 * return.
 */
#include "devices/ReaderAction.h"

namespace Varendal::Rfid::Devices {

std::string ToString(ReaderAction value) {
    switch (value) {
        case ReaderAction::None:
            return "None";
        case ReaderAction::Inventory:
            return "Inventory";
        case ReaderAction::ReadMemory:
            return "ReadMemory";
        case ReaderAction::WriteMemory:
            return "WriteMemory";
    }
    // A value cast from 7, for example, gives "7".
    return std::to_string(static_cast<std::int32_t>(value));
}

}  // namespace Varendal::Rfid::Devices
