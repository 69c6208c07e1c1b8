/*
 * Lists the serial ports; the replacement roots count only when both variables are set and neither
 * is empty.
 */
#include "cli/Ports.h"

#include <cstdlib>

namespace Varendal::Rfid::Cli {

std::vector<Platform::SerialPortInfo> ListPorts() {
    const char* sys = std::getenv("TAGPROBE_SYSFS_ROOT");
    const char* dev = std::getenv("TAGPROBE_DEV_ROOT");
    if (sys && dev && *sys && *dev) {
        return Platform::SerialPortInfo::List(sys, dev);
    }
    return Platform::SerialPortInfo::List();
}

}  // namespace Varendal::Rfid::Cli
