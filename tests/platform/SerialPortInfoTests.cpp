/*
 * Checks which serial ports SerialPortInfo::List reports, in which order and with which USB
 * details, given a sysfs root and a /dev root. The first tests read a checked-in tree, the fixture
 * builds rarer layouts in a temporary directory, and the last test lists the real machine.
 * Expected lists are compared whole, so an extra port or a changed order fails too. PrintTo stays
 * outside the unnamed namespace because GoogleTest finds it by argument-dependent lookup in the
 * namespace of SerialPortInfo.
 */
#include "platform/SerialPortInfo.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iomanip>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace Varendal::Platform {

// Readable failures: one line per port.
void PrintTo(const SerialPortInfo& info, std::ostream* out) {
    // An absent identifier prints as "-", so it cannot be mistaken for 0000; 0x0403 prints as
    // 0403.
    const auto hex = [](std::optional<std::uint16_t> id) {
        std::ostringstream text;
        if (id) {
            text << std::hex << std::setw(4) << std::setfill('0') << *id;
        } else {
            text << "-";
        }
        return text.str();
    };
    *out << "{" << info.Path << ", by-id " << info.ByIdPath << ", " << hex(info.VendorId) << ":"
         << hex(info.ProductId) << ", " << info.Manufacturer << ", " << info.Product << ", "
         << info.SerialNumber << "}";
}

namespace {

namespace fs = std::filesystem;

// tests/data/serial-ports: a USB adapter with a by-id link, a by-id link whose device is
// gone, an ACM device without a serial attribute, a platform UART, two empty legacy ttyS
// ports (one with type 0, one without type under serial8250), virtual terminals and two
// Bluetooth ports. See the README there.
const fs::path FakeTree = fs::path(TAGPROBE_TEST_DATA_DIR) / "serial-ports";

// Builds an expected port; whatever is left out means that the listing must leave that field
// empty. The values are passed by position, so their order has to follow the members of
// SerialPortInfo.
SerialPortInfo Port(std::string path, std::string byId = {},
                    std::optional<std::uint16_t> vendor = {},
                    std::optional<std::uint16_t> product = {}, std::string manufacturer = {},
                    std::string productName = {}, std::string serial = {}) {
    return {std::move(path),         std::move(byId),        vendor,           product,
            std::move(manufacturer), std::move(productName), std::move(serial)};
}

TEST(SerialPortInfoTest, ListsByIdLinksThenHardwareTtysThenBluetooth) {
    const fs::path dev = FakeTree / "dev";
    const std::vector<SerialPortInfo> expected{
        Port((dev / "ttyUSB0").string(),
             (dev / "serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3XQZ-if00-port0").string(), 0x0403,
             0x6001, "FTDI", "FT232R USB UART", "A10K3XQZ"),
        Port((dev / "ttyACM0").string(), "", 0x1209, 0xA188, "Varendal", "AT188 Handheld Reader",
             ""),
        Port((dev / "ttyS0").string()),
        Port((dev / "rfcomm0").string()),
        Port((dev / "rfcomm1").string()),
    };
    // The USB adapter comes first because of its by-id link and appears once, with its
    // identifiers. The dangling link, the empty legacy ports and the virtual terminals must not
    // appear at all.
    EXPECT_EQ(SerialPortInfo::List(FakeTree / "sys", dev), expected);
}

TEST(SerialPortInfoTest, MissingOrOddRootsGiveWhatTheOtherRootAllows) {
    const fs::path dev = FakeTree / "dev";
    // A path that exists but cannot be iterated as a directory, which must give an empty list and
    // not an exception.
    const fs::path notADirectory = FakeTree / "dev" / "ttyS0";
    struct Case {
        const char* Name;
        fs::path Sys;
        fs::path Dev;
        std::vector<SerialPortInfo> Expected;
    };
    // The two roots contribute separately. Without sysfs, ttyUSB0 is still found through its by-id
    // link, but ttyACM0 and ttyS0 disappear, as nothing else vouches for them. Without /dev there
    // is no node to open, so sysfs entries alone give no port.
    const Case cases[] = {
        {"both missing", FakeTree / "none", FakeTree / "none", {}},
        {"both plain files", notADirectory, notADirectory, {}},
        {"empty root paths", "", "", {}},
        {"no sysfs: links and Bluetooth, without USB details",
         FakeTree / "none",
         dev,
         {Port((dev / "ttyUSB0").string(),
               (dev / "serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3XQZ-if00-port0").string()),
          Port((dev / "rfcomm0").string()), Port((dev / "rfcomm1").string())}},
        {"no /dev: no node, no port", FakeTree / "sys", FakeTree / "none", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(SerialPortInfo::List(c.Sys, c.Dev), c.Expected);
    }
}

// Shapes the checked-in tree does not hold, built in a temporary directory.
class SerialPortInfoShapesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name keep tests that run in parallel out of each other's
        // directories. The remove_all that follows clears what an earlier run with the same id may
        // have left.
        _root = fs::temp_directory_path() /
                ("tagprobe-serial-ports-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(_root);
        fs::create_directories(_root);
    }
    void TearDown() override { fs::remove_all(_root); }

    void File(const fs::path& relative, const std::string& text = {}) {
        fs::create_directories((_root / relative).parent_path());
        std::ofstream(_root / relative) << text;
    }
    void Link(const fs::path& relative, const fs::path& target) {
        // The target is stored as given and, when relative, is resolved from the directory of the
        // link, not from _root. It need not exist yet.
        fs::create_directories((_root / relative).parent_path());
        fs::create_directory_symlink(target, _root / relative);
    }
    // A tty whose class entry and device link follow the kernel's layout.
    void Tty(const std::string& name, const fs::path& device, const char* type) {
        // `device` is relative to sys/devices. A null `type` leaves the attribute out, which is a
        // different case from a type of 0.
        const fs::path node = fs::path("sys/devices") / device / "tty" / name;
        File(node / "dev", "4:0\n");
        if (type != nullptr) {
            File(node / "type", type);
        }
        // Leads back to the device directory: from pnp0/00:02/tty/ttyS3, three steps up reach
        // pnp0, and the file name 00:02 completes the path.
        Link(node / "device", fs::path("../../..") / device.filename());
        Link(fs::path("sys/class/tty") / name, fs::path("../../devices") / device / "tty" / name);
        // A plain file stands in for the device node, since a port without an entry under dev is
        // not listed.
        File(fs::path("dev") / name);
    }

    fs::path Sys() const { return _root / "sys"; }
    fs::path Dev() const { return _root / "dev"; }

    fs::path _root;
};

TEST_F(SerialPortInfoShapesTest, LegacyPortsAreJudgedByTheirTypeFirst) {
    Tty("ttyS2", "platform/serial8250", "4\n");  // a UART configured on the placeholder
    Tty("ttyS10", "platform/serial8250", "1\n");
    Tty("ttyS3", "pnp0/00:02", "0\n");    // reserved, no UART found
    Tty("ttyS4", "pnp0/00:03", nullptr);  // no type attribute, a real device
    // A type other than 0 is enough even under serial8250, and a type of 0 rules ttyS3 out despite
    // its real device. The order is by number: sorted as text, ttyS10 would come before ttyS2.
    EXPECT_EQ(SerialPortInfo::List(Sys(), Dev()),
              (std::vector{Port((Dev() / "ttyS2").string()), Port((Dev() / "ttyS4").string()),
                           Port((Dev() / "ttyS10").string())}));
}

TEST_F(SerialPortInfoShapesTest, OneEntryPerDeviceAndUnreadableIdentifiersStayEmpty) {
    const fs::path usb = "pci0000:00/usb1/1-4";
    // The tty hangs below the interface 1-4:1.0, while the identifiers belong to its parent 1-4,
    // so the lookup has to climb one level.
    Tty("ttyUSB1", usb / "1-4:1.0", nullptr);
    // "zz12" is not hexadecimal and "12345" needs more than 16 bits. Both must come out as absent
    // rather than as a truncated number, and the readable product name is kept.
    File(fs::path("sys/devices") / usb / "idVendor", "zz12\n");
    File(fs::path("sys/devices") / usb / "idProduct", "12345\n");
    File(fs::path("sys/devices") / usb / "product", "Adapter\n");
    // A hub above has identifiers too; they are not the adapter's.
    File(fs::path("sys/devices/pci0000:00/idVendor"), "0403\n");
    // The search must end at the adapter's own directory, even though its identifiers are
    // unreadable, and not go on to these valid ones.
    File(fs::path("sys/devices/pci0000:00/idProduct"), "6001\n");
    fs::create_directories(Dev() / "serial/by-id");
    // Two links name one device, which must give one entry. The B link is created first but the A
    // link is expected, so the choice must not follow creation order.
    fs::create_symlink("../../ttyUSB1", Dev() / "serial/by-id/usb-B-if00");
    fs::create_symlink("../../ttyUSB1", Dev() / "serial/by-id/usb-A-if00");
    File("dev/rfcomm2");
    // A suffix that is not a number must neither fail the listing nor drop the port; it is
    // expected after the numbered one.
    File("dev/rfcommX");
    EXPECT_EQ(SerialPortInfo::List(Sys(), Dev()),
              (std::vector{
                  Port((Dev() / "ttyUSB1").string(), (Dev() / "serial/by-id/usb-A-if00").string(),
                       std::nullopt, std::nullopt, "", "Adapter", ""),
                  Port((Dev() / "rfcomm2").string()), Port((Dev() / "rfcommX").string())}));
}

TEST(SerialPortInfoTest, ThisMachinesPortsAllExist) {
    // The list depends on the machine and may be empty, in which case nothing is checked. For the
    // ports there are, it holds that the path exists and that a by-id path, if given, is itself a
    // link.
    for (const SerialPortInfo& port : SerialPortInfo::List()) {
        SCOPED_TRACE(port.Path);
        EXPECT_TRUE(fs::exists(port.Path));
        EXPECT_TRUE(port.ByIdPath.empty() || fs::is_symlink(port.ByIdPath));
    }
}

}  // namespace
}  // namespace Varendal::Platform
