/*
 * Checks how a request becomes bytes and a trace line. On the wire a request is 0x7E, the
 * command's code and sub-code, the payload as given, then 0x0D 0x0A, with no length field. A table
 * of cases drives the layout test, and a second test checks that the awaited answer is held by the
 * packet but leaves its bytes unchanged.
 */
#include "devices/internal/at188/RequestPacket.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "devices/internal/at188/Commands.h"

namespace Varendal::Rfid::Devices::Internal::AT188 {
namespace {

struct RequestCase {
    const char* Name;
    Command RequestCommand;
    // nullopt and an empty vector are separate cases, yet both must give the same bytes and the
    // same "(Data=)" text.
    std::optional<std::vector<std::uint8_t>> Data;
    std::vector<std::uint8_t> Bytes;
    // A std::string because a zero payload byte is kept in the trace, and a C string would end
    // there.
    std::string Trace;
};

TEST(RequestPacketTest, LaysOutBytesAndTraceLine) {
    const RequestCase cases[] = {
        {"option payload",
         Commands::SetIsContinuousModeRequest(),
         std::vector<std::uint8_t>{'1'},
         {0x7E, 0x77, 0x63, 0x31, 0x0D, 0x0A},
         "REQUEST  ==> [SetIsContinuousModeRequest] (Data=1)"},
        {"no payload",
         Commands::FirmwareVersionRequest(),
         std::nullopt,
         {0x7E, 0x72, 0x76, 0x0D, 0x0A},
         "REQUEST  ==> [FirmwareVersionRequest] (Data=)"},
        {"empty payload",
         Commands::FirmwareVersionRequest(),
         std::vector<std::uint8_t>{},
         {0x7E, 0x72, 0x76, 0x0D, 0x0A},
         "REQUEST  ==> [FirmwareVersionRequest] (Data=)"},
        {"byte above 0x7F shows as ?",
         Commands::StartWriteMemoryRequest(),
         std::vector<std::uint8_t>{'3', ',', 0xE9, 0x00},
         {0x7E, 0x61, 0x77, 0x33, 0x2C, 0xE9, 0x00, 0x0D, 0x0A},
         std::string("REQUEST  ==> [StartWriteMemoryRequest] (Data=3,?") + '\0' + ")"},
        {"identifier outside the table",
         Command(0x41, 0x42),
         std::vector<std::uint8_t>{'x'},
         {0x7E, 0x41, 0x42, 0x78, 0x0D, 0x0A},
         "REQUEST  ==> [65, 66] (Data=x)"},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const RequestPacket packet(c.RequestCommand, std::nullopt, c.Data);
        EXPECT_EQ(packet.ToBytes(), c.Bytes);
        // Two calls in a row must agree, so building the bytes may not use up the packet.
        EXPECT_EQ(packet.ToBytes(), packet.ToBytes());
        EXPECT_EQ(packet.TraceText(), c.Trace);
    }
}

TEST(RequestPacketTest, KeepsTheAwaitedAnswerOffTheWire) {
    const RequestPacket awaiting(Commands::SerialNumberRequest(), Commands::SerialNumberResponse());
    const RequestPacket fireAndForget(Commands::SerialNumberRequest());
    EXPECT_EQ(awaiting.ExpectedResponseCommand(), Commands::SerialNumberResponse());
    EXPECT_FALSE(fireAndForget.ExpectedResponseCommand().has_value());
    EXPECT_EQ(awaiting.ToBytes(), fireAndForget.ToBytes());
    EXPECT_EQ(awaiting.Command(), Commands::SerialNumberRequest());
}

}  // namespace
}  // namespace Varendal::Rfid::Devices::Internal::AT188
