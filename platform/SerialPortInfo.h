// The serial ports of the machine, found through sysfs and /dev.
//
// Promises:
// - List() is a snapshot taken on the calling thread; any thread may call it at any time.
//   It reads the file system only (no port is opened) and never throws for a root that is
//   missing, unreadable or oddly shaped: what cannot be read is left out.
// - Order: every link of <dev>/serial/by-id/ whose device exists, sorted by link name; then
//   the other tty devices of <sys>/class/tty that have hardware behind them and a node in
//   <dev>, sorted by name with numbers compared as numbers (ttyS2 before ttyS10); then the
//   Bluetooth ports <dev>/rfcomm*, in the same order. A device appears once, under its
//   first by-id link when it has one.
// - "Hardware behind them": the tty has a device link. A legacy 8250 port that the
//   kernel reserved but found no UART for is left out: its `type` attribute reads 0, or,
//   when it has no `type`, its device is the serial8250 placeholder.
// - The USB fields come from the nearest USB device above the tty's device (the one with
//   idVendor and idProduct); an attribute that is absent or unreadable stays empty. A
//   Bluetooth port carries no USB fields (its adapter is not the device at the far end).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Varendal::Platform {

// One serial port of the machine, as discovered. A plain value.
struct SerialPortInfo {
    std::string Path;      // the device, e.g. /dev/ttyUSB0 (under the /dev root given)
    std::string ByIdPath;  // its /dev/serial/by-id/ link, or empty
    std::optional<std::uint16_t> VendorId;  // USB identifiers, when the device is on USB
    std::optional<std::uint16_t> ProductId;
    std::string Manufacturer;  // from sysfs, empty when absent
    std::string Product;
    std::string SerialNumber;

    // The machine's ports: every /dev/serial/by-id/* link first, then the other tty devices
    // that have real hardware, then /dev/rfcomm*. Never throws for a missing or unreadable root.
    static std::vector<SerialPortInfo> List();
    static std::vector<SerialPortInfo> List(const std::filesystem::path& sysRoot,
                                            const std::filesystem::path& devRoot);

    friend bool operator==(const SerialPortInfo&, const SerialPortInfo&) = default;
};

}  // namespace Varendal::Platform
