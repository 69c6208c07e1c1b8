// The serial ports the `ports` command lists. Safe from any thread.
#pragma once

#include <vector>

#include "platform/SerialPortInfo.h"

namespace Varendal::Rfid::Cli {

// The machine's ports (Platform::SerialPortInfo::List). The environment
// variables TAGPROBE_SYSFS_ROOT and TAGPROBE_DEV_ROOT, when both are set,
// replace /sys and /dev: the tests list a fixed tree that way.
std::vector<Platform::SerialPortInfo> ListPorts();

}  // namespace Varendal::Rfid::Cli
