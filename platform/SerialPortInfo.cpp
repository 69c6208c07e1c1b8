/*
 * Finds serial ports by reading directories, links and small attribute files, in three passes:
 * by-id links, sysfs tty entries, then rfcomm nodes. The first two record device names in one set,
 * and a later pass skips names found there, so the passes must keep their order. The small helpers
 * turn a failed lookup into an empty result, which drops the entry or leaves a field blank.
 */
#include "platform/SerialPortInfo.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

namespace Varendal::Platform {
namespace {

namespace fs = std::filesystem;

// Sysfs attributes are one short line; anything longer is not one we want.
constexpr std::size_t MaxAttributeSize = 4096;

// The names of a directory, or none when it cannot be read.
std::vector<fs::path> Entries(const fs::path& directory) {
    std::vector<fs::path> entries;
    std::error_code error;
    // A directory that cannot be opened gives no entries; a failure midway keeps those already
    // read. The order is whatever the system returns, so callers sort.
    for (fs::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        entries.push_back(it->path());
    }
    return entries;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Text compared character by character, runs of digits compared as numbers.
bool NaturalLess(std::string_view a, std::string_view b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (IsDigit(a[i]) && IsDigit(b[j])) {
            std::size_t endA = i;
            std::size_t endB = j;
            while (endA < a.size() && IsDigit(a[endA])) {
                ++endA;
            }
            while (endB < b.size() && IsDigit(b[endB])) {
                ++endB;
            }
            std::string_view numberA = a.substr(i, endA - i);
            std::string_view numberB = b.substr(j, endB - j);
            // Leading zeros go, so that the longer run is the larger number and no conversion can
            // overflow: "2" sorts before "10" by length, and "007" becomes "7". For a run of zeros
            // find_first_not_of returns npos, which min cuts to the run's length.
            numberA.remove_prefix(std::min(numberA.find_first_not_of('0'), numberA.size()));
            numberB.remove_prefix(std::min(numberB.find_first_not_of('0'), numberB.size()));
            if (numberA.size() != numberB.size()) {
                return numberA.size() < numberB.size();
            }
            if (numberA != numberB) {
                return numberA < numberB;
            }
            // Equal numbers may differ in length, as "01" and "1" do, so each side skips its own
            // run.
            i = endA;
            j = endB;
        } else {
            if (a[i] != b[j]) {
                return a[i] < b[j];
            }
            ++i;
            ++j;
        }
    }
    // At least one text is used up here, and the one with less left goes first: "ttyS" before
    // "ttyS1".
    return a.size() - i < b.size() - j;
}

void SortByName(std::vector<fs::path>& paths) {
    std::sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) {
        return NaturalLess(a.filename().native(), b.filename().native());
    });
}

// One attribute's text without its trailing line end, or nothing when it cannot be read.
std::optional<std::string> ReadAttribute(const fs::path& file) {
    std::error_code error;
    if (!fs::is_regular_file(file, error)) {
        return std::nullopt;
    }
    std::ifstream stream(file, std::ios::binary);
    if (!stream) {
        return std::nullopt;
    }
    std::string text(MaxAttributeSize, '\0');
    stream.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer sets eofbit and failbit, which is the normal case; only
    // badbit means a real read error.
    if (stream.bad()) {
        return std::nullopt;
    }
    text.resize(static_cast<std::size_t>(stream.gcount()));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

std::optional<std::uint16_t> ReadHex16(const fs::path& file) {
    const auto text = ReadAttribute(file);
    if (!text || text->empty()) {
        return std::nullopt;
    }
    std::uint16_t value = 0;
    const char* end = text->data() + text->size();
    const auto [last, error] = std::from_chars(text->data(), end, value, 16);
    // The whole text must be hexadecimal and fit 16 bits: "1a2b" gives 6699, while "12g4" stops
    // early and "12345" is out of range, and both give nothing.
    if (error != std::errc{} || last != end) {
        return std::nullopt;
    }
    return value;
}

bool IsUnder(const fs::path& path, const fs::path& root) {
    // Whole path components are compared, so /sys2 is not under /sys; a path equal to the root
    // counts as under it.
    const auto [rootEnd, pathEnd] =
        std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    static_cast<void>(pathEnd);
    return rootEnd == root.end();
}

// Where the tty's device link leads, or nothing when the tty has no device.
std::optional<fs::path> DeviceOf(const fs::path& sysRoot, const std::string& name) {
    std::error_code error;
    fs::path device = fs::canonical(sysRoot / "class" / "tty" / name / "device", error);
    if (error) {
        return std::nullopt;
    }
    return device;
}

// Fills the USB fields from the nearest USB device above the tty's device.
void DescribeUsb(const fs::path& sysRoot, const fs::path& device, SerialPortInfo& info) {
    std::error_code error;
    // The device path is already canonical, so the root must be resolved too, or the comparison
    // would fail behind a symbolic link.
    fs::path top = fs::canonical(sysRoot, error);
    if (error) {
        return;
    }
    // Climbs one parent at a time: with idVendor in 1-2, a device at 1-2/1-2:1.0/ttyUSB0 is
    // matched after two steps up. has_relative_path() stops the climb at "/", whose parent is
    // itself.
    for (fs::path at = device; at != top && IsUnder(at, top) && at.has_relative_path();
         at = at.parent_path()) {
        if (!fs::is_regular_file(at / "idVendor", error)) {
            continue;
        }
        // The first device with USB identifiers is the one: the hubs above have theirs too.
        info.VendorId = ReadHex16(at / "idVendor");
        info.ProductId = ReadHex16(at / "idProduct");
        info.Manufacturer = ReadAttribute(at / "manufacturer").value_or("");
        info.Product = ReadAttribute(at / "product").value_or("");
        info.SerialNumber = ReadAttribute(at / "serial").value_or("");
        return;
    }
}

// A legacy 8250 port the kernel reserved without finding a UART behind it.
bool IsEmptyLegacyPort(const fs::path& sysRoot, const std::string& name, const fs::path& device) {
    if (const auto type = ReadAttribute(sysRoot / "class" / "tty" / name / "type")) {
        return *type == "0";
    }
    return device.filename() == "serial8250";
}

bool Exists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

}  // namespace

std::vector<SerialPortInfo> SerialPortInfo::List() {
    return List("/sys", "/dev");
}

std::vector<SerialPortInfo> SerialPortInfo::List(const fs::path& sysRoot, const fs::path& devRoot) {
    std::vector<SerialPortInfo> ports;
    std::set<std::string> listed;  // device names already in the list

    auto links = Entries(devRoot / "serial" / "by-id");
    SortByName(links);
    for (const fs::path& link : links) {
        std::error_code error;
        if (!fs::is_symlink(fs::symlink_status(link, error))) {
            continue;
        }
        const fs::path target = fs::read_symlink(link, error);
        if (error) {
            continue;
        }
        // A relative target is resolved against the link's directory: /dev/serial/by-id with
        // ../../ttyUSB0 gives /dev/ttyUSB0. An absolute target replaces that directory.
        const fs::path device = (link.parent_path() / target).lexically_normal();
        const std::string name = device.filename().string();
        // The insert comes last, so a link whose device is gone does not claim the name; it fails
        // for a second link to the same device, which is then skipped.
        if (name.empty() || !Exists(device) || !listed.insert(name).second) {
            continue;
        }
        SerialPortInfo info;
        info.Path = device.string();
        info.ByIdPath = link.string();
        if (const auto sysDevice = DeviceOf(sysRoot, name)) {
            DescribeUsb(sysRoot, *sysDevice, info);
        }
        ports.push_back(std::move(info));
    }

    auto ttys = Entries(sysRoot / "class" / "tty");
    SortByName(ttys);
    for (const fs::path& tty : ttys) {
        const std::string name = tty.filename().string();
        // Bluetooth ports wait for the last pass, which reads them from the device directory and
        // gives them no USB fields.
        if (name.starts_with("rfcomm") || listed.contains(name)) {
            continue;
        }
        const auto sysDevice = DeviceOf(sysRoot, name);
        if (!sysDevice || IsEmptyLegacyPort(sysRoot, name, *sysDevice) || !Exists(devRoot / name)) {
            continue;
        }
        listed.insert(name);
        SerialPortInfo info;
        info.Path = (devRoot / name).string();
        DescribeUsb(sysRoot, *sysDevice, info);
        ports.push_back(std::move(info));
    }

    auto nodes = Entries(devRoot);
    // Keeps the rfcomm nodes that no by-id link has listed already.
    std::erase_if(nodes, [&](const fs::path& node) {
        const std::string name = node.filename().string();
        return !name.starts_with("rfcomm") || listed.contains(name);
    });
    SortByName(nodes);
    for (const fs::path& node : nodes) {
        SerialPortInfo info;
        info.Path = node.string();
        ports.push_back(std::move(info));
    }
    return ports;
}

}  // namespace Varendal::Platform
