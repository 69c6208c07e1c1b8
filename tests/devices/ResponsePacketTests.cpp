/*
 * Checks how a block of received bytes is cut into response packets, for both ways of calling
 * ResponsePacket::FromBytes. Two tables, one of well-formed and one of broken blocks, run through
 * each way with the same expectations, so the two have to agree on packets, on failures and on
 * what was delivered before a failure. A separate test covers a handler that throws. The last
 * group replays a recorded session through a small receive buffer and cuts the bytes at different
 * places: the trace lines must not depend on how the bytes arrive.
 */
#include "devices/internal/at188/ResponsePacket.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "WireTestSupport.h"
#include "devices/internal/at188/Commands.h"
#include "platform/Errors.h"

namespace Varendal::Rfid::Devices::Internal::AT188 {
namespace {

using Testing::Bytes;
using Testing::Split;

// What one packet must report. ErrorCode is the number, while Trace shows it as four upper-case
// hexadecimal digits: "00ff" on the wire is 255 here and 00FF in the trace. A tag read carries no
// error field and is expected to report 0.
struct ExpectedPacket {
    Command PacketCommand;
    std::int32_t ErrorCode;
    std::string Data;
    std::string Trace;
};

void ExpectPackets(const Testing::SplitResult& result,
                   const std::vector<ExpectedPacket>& expected) {
    // A fatal assertion leaves only this function, so the loop never indexes past the shorter list
    // and the caller still goes on to its next case.
    ASSERT_EQ(result.Packets.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("packet " + std::to_string(i));
        const ResponsePacket& packet = *result.Packets[i];
        EXPECT_EQ(packet.Command(), expected[i].PacketCommand);
        EXPECT_EQ(packet.ErrorCode(), expected[i].ErrorCode);
        EXPECT_EQ(std::vector<std::uint8_t>(packet.Data().begin(), packet.Data().end()),
                  Bytes(expected[i].Data));
        EXPECT_EQ(packet.TraceText(), expected[i].Trace);
    }
}

// A block that must split without failure. An empty Packets list means the block yields nothing.
struct GoodBlock {
    const char* Name;
    std::string Block;
    std::vector<ExpectedPacket> Packets;
};

// The two ways of splitting: packets handed to a handler, or appended to a list.
using SplitForm = Testing::SplitResult (*)(std::span<const std::uint8_t>);

// Gives the list form the same shape of result as the handler form. The list is filled in place,
// so packets appended before a throw stay in the result next to the failure; the PacketsBefore
// counts rely on that.
Testing::SplitResult SplitIntoList(std::span<const std::uint8_t> block) {
    Testing::SplitResult result;
    try {
        ResponsePacket::FromBytes(block, result.Packets);
    } catch (...) {
        result.Failure = std::current_exception();
    }
    return result;
}

const std::pair<const char*, SplitForm> kSplitForms[] = {{"handler", &Split},
                                                         {"list", &SplitIntoList}};

// A memory read whose payload is `size` letters.
GoodBlock MemoryReadOfSize(const char* name, std::size_t size) {
    // The payload holds no carriage return, so the one after it ends the packet. The block is
    // `size` + 9 bytes: seven for prefix, identifier and error field, two for the line end.
    const std::string words(size, 'W');
    return {name,
            "~eA0000" + words + "\r\n",
            {{Commands::MemoryReadEvent(), 0, words,
              "RESPONSE <== [MemoryReadEvent] (Error=0000, Data=" + words + ")"}}};
}

TEST(ResponsePacketTest, SplitsWellFormedBlocks) {
    // A packet is '~', two identifier bytes, four error digits except for a tag read, the payload
    // up to a carriage return, then one closing byte. In "~Re 00 4" the error field is " 00 ",
    // blanks included, which leaves "4" as payload. In "~Rk00001\r\r~Rc00000" the second carriage
    // return is the closing byte, so the next packet starts right after it. FFFF must come out as
    // 65535, not as -1.
    const GoodBlock cases[] = {
        {"answer without payload",
         "~Wc0000\r\n",
         {{Commands::SetIsContinuousModeResponse(), 0, "",
           "RESPONSE <== [SetIsContinuousModeResponse] (Error=0000, Data=)"}}},
        {"low battery",
         "~WcFFFE\r\n",
         {{Commands::SetIsContinuousModeResponse(), 65534, "",
           "RESPONSE <== [SetIsContinuousModeResponse] (Error=FFFE, Data=)"}}},
        {"tag read has no error field",
         "~eTE2801160\r\n",
         {{Commands::TagReadEvent(), 0, "E2801160",
           "RESPONSE <== [TagReadEvent] (Error=0000, Data=E2801160)"}}},
        {"tag read of exactly four bytes",
         "~eTAB12\r\n",
         {{Commands::TagReadEvent(), 0, "AB12",
           "RESPONSE <== [TagReadEvent] (Error=0000, Data=AB12)"}}},
        {"lower-case error digits",
         "~Rc00ff0\r\n",
         {{Commands::GetIsContinuousModeResponse(), 255, "0",
           "RESPONSE <== [GetIsContinuousModeResponse] (Error=00FF, Data=0)"}}},
        {"highest error code",
         "~RvFFFF\r\n",
         {{Commands::FirmwareVersionResponse(), 65535, "",
           "RESPONSE <== [FirmwareVersionResponse] (Error=FFFF, Data=)"}}},
        {"blanks around the error digits",
         "~Re 00 4\r\n",
         {{Commands::RemainingBatteryResponse(), 0, "4",
           "RESPONSE <== [RemainingBatteryResponse] (Error=0000, Data=4)"}}},
        {"two answers back to back",
         "~Rv00002.07\r\n~RS0000188A\r\n",
         {{Commands::FirmwareVersionResponse(), 0, "2.07",
           "RESPONSE <== [FirmwareVersionResponse] (Error=0000, Data=2.07)"},
          {Commands::SerialNumberResponse(), 0, "188A",
           "RESPONSE <== [SerialNumberResponse] (Error=0000, Data=188A)"}}},
        {"closing byte is skipped unchecked",
         "~Rk00001\r\r~Rc00000\r\n",
         {{Commands::GetIsScanButtonEnabledResponse(), 0, "1",
           "RESPONSE <== [GetIsScanButtonEnabledResponse] (Error=0000, Data=1)"},
          {Commands::GetIsContinuousModeResponse(), 0, "0",
           "RESPONSE <== [GetIsContinuousModeResponse] (Error=0000, Data=0)"}}},
        {"line feed missing at the very end",
         "~As0000\r",
         {{Commands::StoppedEvent(), 0, "", "RESPONSE <== [StoppedEvent] (Error=0000, Data=)"}}},
        {"identifier outside the table",
         "~AB0000x\r\n",
         {{Command(0x41, 0x42), 0, "x", "RESPONSE <== [65, 66] (Error=0000, Data=x)"}}},
        {"payload byte above 0x7F traces as ?",
         "~eTE280\xE9"
         "1160\r\n",
         {{Commands::TagReadEvent(), 0,
           "E280\xE9"
           "1160",
           "RESPONSE <== [TagReadEvent] (Error=0000, Data=E280?1160)"}}},
        // Four bytes are taken before the carriage return is looked for, so a
        // short tag code swallows the start of the next packet.
        {"tag code shorter than four bytes breaks the framing",
         "~eTAB\r\n~Rv0000\r\n",
         {{Commands::TagReadEvent(), 0, "AB\r\n~Rv0000",
           "RESPONSE <== [TagReadEvent] (Error=0000, Data=AB\r\n~Rv0000)"}}},
        {"empty block", "", {}},
        // The payload lives in the packet up to InlineDataSize bytes, past it in a buffer.
        MemoryReadOfSize("payload one byte short of the inline size",
                         ResponsePacket::InlineDataSize - 1),
        MemoryReadOfSize("payload of the inline size", ResponsePacket::InlineDataSize),
        MemoryReadOfSize("payload one byte past the inline size",
                         ResponsePacket::InlineDataSize + 1),
        MemoryReadOfSize("payload of several inline sizes", 5 * ResponsePacket::InlineDataSize),
    };
    for (const auto& [formName, form] : kSplitForms) {
        for (const GoodBlock& c : cases) {
            SCOPED_TRACE(std::string(formName) + ": " + c.Name);
            // The span handed to the split form does not own its bytes; this local keeps them
            // alive until the packets have been compared.
            const auto bytes = Bytes(c.Block);
            const auto result = form(bytes);
            // Not fatal, so the packets gathered before an unexpected failure are compared as
            // well. The message is only evaluated when the check fails, hence never for a null
            // failure.
            EXPECT_FALSE(result.Failure) << Platform::ErrorMessage(result.Failure);
            ExpectPackets(result, c.Packets);
        }
    }
}

// The three ways a block can break: a packet does not begin with '~', the block ends before a
// packet is complete, or the four error characters are not a hexadecimal number.
enum class FailureKind { InvalidOperation, IndexOutOfRange, Format };

::testing::AssertionResult IsFailure(const std::exception_ptr& failure, FailureKind kind) {
    // Rethrowing a null exception_ptr is undefined behaviour, so this check has to come first.
    if (!failure) {
        return ::testing::AssertionFailure() << "no failure";
    }
    // The type behind an exception_ptr can only be told by rethrowing it. A handler whose kind is
    // not the expected one falls through to the failure at the end, as does an unknown type.
    try {
        std::rethrow_exception(failure);
    } catch (const Platform::InvalidOperationError&) {
        if (kind == FailureKind::InvalidOperation) {
            return ::testing::AssertionSuccess();
        }
    } catch (const Platform::IndexOutOfRangeError&) {
        if (kind == FailureKind::IndexOutOfRange) {
            return ::testing::AssertionSuccess();
        }
    } catch (const Platform::FormatError&) {
        if (kind == FailureKind::Format) {
            return ::testing::AssertionSuccess();
        }
    } catch (...) {
    }
    return ::testing::AssertionFailure() << "wrong kind: " << Platform::ErrorTypeName(failure);
}

struct BadBlock {
    const char* Name;
    std::string Block;
    // Packets delivered before the failure; the broken packet itself is not counted.
    std::size_t PacketsBefore;
    FailureKind Kind;
    std::string Message;  // checked when not empty
};

TEST(ResponsePacketTest, FailsAtThePacketThatBreaksTheFraming) {
    // Positions in the messages count from the start of the block, not of the packet.
    // "~Rv0000\r\n" fills positions 0 to 8, so the next '~' (126) is due at 9. In "~Rv0000\rXY"
    // the X at 8 is taken as the closing byte, and the Y (89) at 9 is what fails. The zero byte is
    // appended as a char because a string built from a literal stops at the first null.
    const BadBlock cases[] = {
        {"garbage first", "A~Rv0000\r\n", 0, FailureKind::InvalidOperation,
         "L'octet attendu à la position 0 était 126. Trouvé : 65."},
        {"zero byte after a good packet", std::string("~Rv0000\r\n") + '\0', 1,
         FailureKind::InvalidOperation, "L'octet attendu à la position 9 était 126. Trouvé : 0."},
        {"garbage between packets drops the rest", "~Rv0000\r\nxx~RS0000\r\n", 1,
         FailureKind::InvalidOperation, "L'octet attendu à la position 9 était 126. Trouvé : 120."},
        {"odd closing byte followed by garbage", "~Rv0000\rXY", 1, FailureKind::InvalidOperation,
         "L'octet attendu à la position 9 était 126. Trouvé : 89."},
        {"byte above 0x7F where a packet begins", "\xFE", 0, FailureKind::InvalidOperation,
         "L'octet attendu à la position 0 était 126. Trouvé : 254."},
        {"block ends inside the header", "~Rv00", 0, FailureKind::IndexOutOfRange, ""},
        {"block ends after the prefix", "~Rv0000\r\n~", 1, FailureKind::IndexOutOfRange, ""},
        {"no carriage return", "~Rv0000abc", 0, FailureKind::IndexOutOfRange, ""},
        {"tag read without carriage return", "~eTE280", 0, FailureKind::IndexOutOfRange, ""},
        {"error field not hexadecimal", "~Rv00G0\r\n", 0, FailureKind::Format, ""},
        {"error field all blanks", "~Rv    \r\n", 0, FailureKind::Format, ""},
        {"error field with a sign", "~Rv-001\r\n", 0, FailureKind::Format, ""},
        {"error field is read before the carriage return is looked for", "~RvZZZZ", 0,
         FailureKind::Format, ""},
        {"bad second packet", "~Rv0000\r\n~RSxxxx\r\n", 1, FailureKind::Format, ""},
    };
    for (const auto& [formName, form] : kSplitForms) {
        for (const BadBlock& c : cases) {
            SCOPED_TRACE(std::string(formName) + ": " + c.Name);
            const auto bytes = Bytes(c.Block);
            const auto result = form(bytes);
            EXPECT_EQ(result.Packets.size(), c.PacketsBefore);
            EXPECT_TRUE(IsFailure(result.Failure, c.Kind));
            if (!c.Message.empty()) {
                EXPECT_EQ(Platform::ErrorMessage(result.Failure), c.Message);
            }
        }
    }
}

// The handler's own exception must reach the caller with its type unchanged, and the second
// packet, though well formed, must not be delivered.
TEST(ResponsePacketTest, HandlerFailureEndsTheWalk) {
    const auto bytes = Bytes("~Rv0000\r\n~RS0000\r\n");
    int calls = 0;
    EXPECT_THROW(ResponsePacket::FromBytes(bytes,
                                           [&](std::shared_ptr<ResponsePacket>) {
                                               // Counted before the throw, so the failing call is
                                               // included.
                                               ++calls;
                                               throw std::runtime_error("handler");
                                           }),
                 std::runtime_error);
    EXPECT_EQ(calls, 1);
}

// The recorded session, replayed through a receive buffer that cuts a block
// whenever the bytes received so far end with carriage return and line feed.
class SessionReplayTest : public ::testing::Test {
  protected:
    static std::vector<std::uint8_t> ReadFile(const std::string& name) {
        // Binary mode, since newline translation on some platforms would alter the carriage return
        // and line feed pairs the replay depends on.
        std::ifstream file(std::string(TAGPROBE_TEST_DATA_DIR) + "/" + name, std::ios::binary);
        // ASSERT_TRUE needs a function returning void, so a missing file is recorded here and
        // reading goes on with no bytes.
        EXPECT_TRUE(file.good()) << name;
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }

    // Cuts the expected text at line feeds only; a carriage return would stay in its line. A fatal
    // failure here keeps the test body from running.
    void SetUp() override {
        _session = ReadFile("session.bin");
        const auto expected = ReadFile("session.expected");
        std::string line;
        for (std::uint8_t b : expected) {
            if (b == '\n') {
                _expectedLines.push_back(line);
                line.clear();
            } else {
                line.push_back(static_cast<char>(b));
            }
        }
        // A remainder means the last line has no line feed; it would otherwise be dropped without
        // notice.
        ASSERT_TRUE(line.empty());
        // Without this, an empty expectation would match a replay that delivered nothing.
        ASSERT_FALSE(_expectedLines.empty());
    }

    struct Receiver {
        std::vector<std::uint8_t> Buffer;
        std::vector<std::string> Lines;
        std::vector<std::shared_ptr<ResponsePacket>> Packets;

        // Only the end of the buffer is looked at, once per chunk. After "~Rv0000\r\n~RS00" all 14
        // bytes wait, although the first packet is complete, and both packets come out together
        // once the rest arrives. A single chunk can therefore deliver many packets.
        void Receive(std::span<const std::uint8_t> chunk) {
            Buffer.insert(Buffer.end(), chunk.begin(), chunk.end());
            const std::size_t n = Buffer.size();
            // The size test keeps n - 2 from wrapping around. Looking at the buffer rather than
            // the chunk finds a pair whose two bytes came in separate chunks.
            if (n >= 2 && Buffer[n - 2] == 0x0D && Buffer[n - 1] == 0x0A) {
                std::vector<std::uint8_t> block;
                // Empties the buffer before the split, so the next chunk starts afresh even if the
                // split throws.
                block.swap(Buffer);
                ResponsePacket::FromBytes(block, [&](std::shared_ptr<ResponsePacket> packet) {
                    // The trace has to be read first: the move on the next step leaves `packet`
                    // null.
                    Lines.push_back(packet->TraceText());
                    Packets.push_back(std::move(packet));
                });
            }
        }
    };

    std::vector<std::uint8_t> _session;
    std::vector<std::string> _expectedLines;
};

TEST_F(SessionReplayTest, WholeRecordingGivesTheExpectedTraceLines) {
    Receiver receiver;
    receiver.Receive(_session);
    // Bytes left here would mean the recording does not end with carriage return and line feed.
    EXPECT_TRUE(receiver.Buffer.empty());
    EXPECT_EQ(receiver.Lines, _expectedLines);
}

TEST_F(SessionReplayTest, ByteByByteGivesTheSameLines) {
    Receiver receiver;
    for (std::size_t i = 0; i < _session.size(); ++i) {
        receiver.Receive(std::span(_session).subspan(i, 1));
    }
    EXPECT_TRUE(receiver.Buffer.empty());
    EXPECT_EQ(receiver.Lines, _expectedLines);
}

TEST_F(SessionReplayTest, PacketByPacketGivesTheSameLines) {
    // Each packet, cut at the line feed that follows its carriage return, fed on its own.
    Receiver receiver;
    std::size_t start = 0;
    for (std::size_t i = 1; i < _session.size(); ++i) {
        if (_session[i - 1] == 0x0D && _session[i] == 0x0A) {
            // With a first packet "~Rv0000\r\n" the line feed is at i = 8, so 9 bytes are fed and
            // the next packet starts at 9.
            receiver.Receive(std::span(_session).subspan(start, i + 1 - start));
            start = i + 1;
        }
    }
    // Holds only if the recording ends with a complete pair; trailing bytes would never have been
    // fed.
    EXPECT_EQ(start, _session.size());
    EXPECT_EQ(receiver.Lines, _expectedLines);
}

TEST_F(SessionReplayTest, SplitAtAnyOffsetGivesTheSameLines) {
    // Runs from 1 to size - 1, so neither part is empty. Unless the cut falls right after a
    // carriage return and line feed, the first part only waits in the buffer and the second call
    // delivers everything.
    for (std::size_t cut = 1; cut < _session.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        Receiver receiver;
        receiver.Receive(std::span(_session).first(cut));
        receiver.Receive(std::span(_session).subspan(cut));
        // Fatal, so the test stops at the first bad cut instead of repeating the same failure for
        // each later one.
        ASSERT_TRUE(receiver.Buffer.empty());
        ASSERT_EQ(receiver.Lines, _expectedLines);
    }
}

}  // namespace
}  // namespace Varendal::Rfid::Devices::Internal::AT188
