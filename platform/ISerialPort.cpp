/*
 * Turns control-line changes and line errors into text: the enumerator's own name, or the plain
 * number for a value that has none.
 */
#include "platform/ISerialPort.h"

namespace Varendal::Platform {

std::string ToString(SerialPinChange change) {
    switch (change) {
        case SerialPinChange::CtsChanged:
            return "CtsChanged";
        case SerialPinChange::DsrChanged:
            return "DsrChanged";
        case SerialPinChange::CDChanged:
            return "CDChanged";
        case SerialPinChange::Ring:
            return "Ring";
        case SerialPinChange::Break:
            return "Break";
    }
    // Reached only by a value cast from outside the enumerators: 7 comes back as "7".
    return std::to_string(static_cast<int>(change));
}

std::string ToString(SerialError error) {
    // With no default label, compilers can warn here about an enumerator left without its text.
    switch (error) {
        case SerialError::TXFull:
            return "TXFull";
        case SerialError::RXOver:
            return "RXOver";
        case SerialError::Overrun:
            return "Overrun";
        case SerialError::RXParity:
            return "RXParity";
        case SerialError::Frame:
            return "Frame";
    }
    return std::to_string(static_cast<int>(error));
}

}  // namespace Varendal::Platform
