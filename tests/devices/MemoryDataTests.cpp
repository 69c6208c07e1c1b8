/*
 * Checks how AT188 response packets become tag and memory records, which failure a malformed
 * packet raises, and how the event arguments carry those records. Blocks of wire text become
 * packets through OnePacket, or through Split for a recorded session, and FromResponsePacket then
 * decodes them. The decoders take a raw pointer, so the tests keep the owning shared pointer in
 * scope during the call. ParamNameOf and FailureOf turn exceptions into values that EXPECT_EQ can
 * compare.
 */
#include "devices/MemoryData.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "WireTestSupport.h"
#include "devices/MemoryReadEventArgs.h"
#include "devices/TagData.h"
#include "devices/TagReadEventArgs.h"
#include "devices/internal/at188/Commands.h"
#include "platform/Errors.h"

namespace Varendal::Rfid::Devices {
namespace {

using Internal::AT188::Commands;
using Testing::Bytes;
using Testing::OnePacket;

// Frames a memory event as identifier, error field, payload and line end. The rows give the error
// field as four hexadecimal digits, so "0004" with "0,0,T" becomes "~eA00040,0,T" and decodes to
// error code 4.
std::shared_ptr<Internal::AT188::ResponsePacket> MemoryEvent(const std::string& errorField,
                                                             const std::string& payload) {
    return OnePacket("~eA" + errorField + payload + "\r\n");
}

TEST(TagDataTest, DecodesTheWholePayloadAsTheTagCode) {
    struct Case {
        std::string Block;
        std::string TagCode;
    };
    // A tag event has no error field: everything between "~eT" and the line end is the code, and
    // the error code stays 0. The byte E9 is not ASCII and reads as "?"; its literal is split so
    // that the digits of "1160" do not join the hexadecimal escape.
    const Case cases[] = {
        {"~eTE2801160\r\n", "E2801160"},
        {"~eTE2801160600002084C6A1D21\r\n", "E2801160600002084C6A1D21"},
        {"~eTAB12\r\n", "AB12"},
        {"~eTE280\xE9"
         "1160\r\n",
         "E280?1160"},
        {"~eT    \r\n", "    "},  // blanks are a code like any other
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.TagCode);
        const auto packet = OnePacket(c.Block);
        const TagData tag = TagData::FromResponsePacket(packet.get());
        EXPECT_EQ(tag.ErrorCode(), 0);
        EXPECT_EQ(tag.TagCode(), c.TagCode);
    }
    // The decoder does not look at the identifier: an answer's error code is taken over.
    const auto answer = OnePacket("~RvFFFDE280\r\n");
    // Here the four digits after "~Rv" are the error code and the rest is the tag code. FFFD must
    // come out as 65533, not as a negative 16-bit number.
    const TagData fromAnswer = TagData::FromResponsePacket(answer.get());
    EXPECT_EQ(fromAnswer.ErrorCode(), 0xFFFD);
    EXPECT_EQ(fromAnswer.TagCode(), "E280");
}

// Returns the parameter name carried by the expected exception type. Success yields a marker that
// matches no parameter name, so the comparison fails readably; an exception of another type passes
// through and fails the test.
template <typename Error>
std::string ParamNameOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& e) {
        return e.ParamName();
    }
    return "<no failure>";
}

TEST(TagDataTest, RefusesMissingPacketAndEmptyCode) {
    EXPECT_EQ(
        ParamNameOf<Platform::ArgumentNullError>([] { TagData::FromResponsePacket(nullptr); }),
        "responsePacket");
    // With nothing after the error field, the tag code is empty and is refused under the same
    // parameter name as in the direct construction below.
    const auto empty = OnePacket("~Rv0000\r\n");
    EXPECT_EQ(
        ParamNameOf<Platform::ArgumentNullError>([&] { TagData::FromResponsePacket(empty.get()); }),
        "tagCode");
    EXPECT_EQ(ParamNameOf<Platform::ArgumentNullError>([] { TagData(0, ""); }), "tagCode");
}

// One row of the decoding table: the two wire parts that MemoryEvent joins, then the values
// expected from the decoded record.
struct MemoryCase {
    const char* Name;
    std::string ErrorField;
    std::string Payload;
    std::int32_t ErrorCode;
    std::string TagCode;
    std::vector<std::uint8_t> MemoryBytes;
    std::string MemoryHex;
    std::string MemoryString;
};

TEST(MemoryDataTest, DecodesTagCodeAndMemoryFields) {
    using namespace std::string_literals;
    // The payload is split at commas: the first two fields are ignored, the third is the tag code
    // and the rest are memory. In "a,b,T,0,4142,7" the one-character fields "0" and "7" are
    // skipped rather than refused as odd, leaving 41 42. Trailing zeros are dropped from the text
    // alone: 41420000 keeps four bytes and eight digits but reads "AB".
    const MemoryCase cases[] = {
        {"worked example",
         "0000",
         "a,b,E2801160,3000,1234",
         0,
         "E2801160",
         {0x30, 0x00, 0x12, 0x34},
         "30001234",
         "0\0\x12\x34"s},
        {"trailing zeros are trimmed from the text",
         "0000",
         "a,b,E2801160,41420000",
         0,
         "E2801160",
         {0x41, 0x42, 0x00, 0x00},
         "41420000",
         "AB"},
        {"exactly three fields", "0000", "0,0,E2801160", 0, "E2801160", {}, "", ""},
        {"one-character fields are skipped",
         "0000",
         "a,b,T,0,4142,7",
         0,
         "T",
         {0x41, 0x42},
         "4142",
         "AB"},
        {"fields are concatenated in order",
         "0000",
         "a,b,T,0102,03",
         0,
         "T",
         {0x01, 0x02, 0x03},
         "010203",
         "\x01\x02\x03"},
        {"lower-case digits", "0000", "a,b,T,0a0b", 0, "T", {0x0A, 0x0B}, "0A0B", "\n\v"},
        {"inner zero stays, trailing zeros go",
         "0000",
         "a,b,T,4100420000",
         0,
         "T",
         {0x41, 0x00, 0x42, 0x00, 0x00},
         "4100420000",
         "A\0B"s},
        {"blank beside a digit of a pair", "0000", "a,b,T, A", 0, "T", {0x0A}, "0A", "\n"},
        {"empty fields between commas count", "0000", "a,b,T,,41,", 0, "T", {0x41}, "41", "A"},
        {"byte above 0x7F reads as ?", "0000", "a,b,T,E9", 0, "T", {0xE9}, "E9", "?"},
        {"error code is taken over with the data",
         "FFFF",
         "0,0,E2801160,4142",
         65535,
         "E2801160",
         {0x41, 0x42},
         "4142",
         "AB"},
        {"refused write carries the tag code",
         "0004",
         "0,0,E2801160600002084C6A1D21",
         4,
         "E2801160600002084C6A1D21",
         {},
         "",
         ""},
    };
    for (const MemoryCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto packet = MemoryEvent(c.ErrorField, c.Payload);
        const MemoryData memory = MemoryData::FromResponsePacket(packet.get());
        EXPECT_EQ(memory.ErrorCode(), c.ErrorCode);
        EXPECT_EQ(memory.TagCode(), c.TagCode);
        EXPECT_EQ(memory.MemoryBytes(), c.MemoryBytes);
        EXPECT_EQ(memory.MemoryHex(), c.MemoryHex);
        // std::string compares by length, so an inner zero, as in "A\0B", is checked too and does
        // not cut the comparison short.
        EXPECT_EQ(memory.MemoryString(), c.MemoryString);
    }
}

enum class MemoryFailure { InvalidOperation, IndexOutOfRange, ArgumentNull, OutOfRange, Format };

// Decodes the packet and sorts the failure by exception type. detail gets a parameter name or a
// message, but stays unchanged for IndexOutOfRange and Format, so callers should not rely on it
// there. A decode that succeeds throws logic_error.
MemoryFailure FailureOf(const Internal::AT188::ResponsePacket* packet, std::string& detail) {
    try {
        MemoryData::FromResponsePacket(packet);
    } catch (const Platform::ArgumentNullError& e) {
        detail = e.ParamName();
        return MemoryFailure::ArgumentNull;
    } catch (const Platform::ArgumentOutOfRangeError& e) {
        detail = e.ParamName();
        return MemoryFailure::OutOfRange;
    } catch (const Platform::InvalidOperationError& e) {
        detail = e.what();
        return MemoryFailure::InvalidOperation;
    } catch (const Platform::IndexOutOfRangeError&) {
        return MemoryFailure::IndexOutOfRange;
    } catch (const Platform::FormatError&) {
        return MemoryFailure::Format;
    }
    throw std::logic_error("no failure");
}

TEST(MemoryDataTest, FailsAsEachMalformedPayloadDeserves) {
    struct Case {
        const char* Name;
        std::string Payload;
        MemoryFailure Kind;
        std::string Detail;  // message or parameter name; checked when not empty
    };
    // Several rows fix the order of the checks. "0G1" fails on the pair 0G before the lone 1 is
    // reached, so it is a Format failure, whereas "123" reads 12 and then runs out of digits. In
    // "a,b,,0G" both the tag code and the memory are bad, and the memory failure wins because the
    // tag code is checked last.
    const Case cases[] = {
        {"empty payload", "", MemoryFailure::InvalidOperation,
         "Impossible de charger les données mémoire à partir d'une chaine vide."},
        {"one field", "abc", MemoryFailure::IndexOutOfRange, ""},
        {"two fields", "a,b", MemoryFailure::IndexOutOfRange, ""},
        {"empty tag code", "a,b,", MemoryFailure::ArgumentNull, "tagCode"},
        {"empty tag code before memory", "a,b,,4142", MemoryFailure::ArgumentNull, "tagCode"},
        {"odd field of three", "a,b,T,123", MemoryFailure::OutOfRange, ""},
        {"odd field after good ones", "a,b,T,41,42434", MemoryFailure::OutOfRange, ""},
        {"pair not hexadecimal", "a,b,T,0G", MemoryFailure::Format, ""},
        {"pair of blanks", "a,b,T,  ", MemoryFailure::Format, ""},
        {"signed pair", "a,b,T,+1", MemoryFailure::Format, ""},
        {"bad pair met before the odd end", "a,b,T,0G1", MemoryFailure::Format, ""},
        {"memory fields are read before the tag code is checked", "a,b,,0G", MemoryFailure::Format,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto packet = MemoryEvent("0000", c.Payload);
        std::string detail;
        EXPECT_EQ(FailureOf(packet.get(), detail), c.Kind);
        // An empty Detail means the row makes no claim about the text, not that the text must be
        // empty.
        if (!c.Detail.empty()) {
            EXPECT_EQ(detail, c.Detail);
        }
    }
    std::string detail;
    EXPECT_EQ(FailureOf(nullptr, detail), MemoryFailure::ArgumentNull);
    EXPECT_EQ(detail, "responsePacket");
}

TEST(MemoryDataTest, RecordedSessionEventsDecode) {
    // Binary mode keeps the carriage returns and line feeds of the wire format untouched on
    // platforms that translate line ends.
    std::ifstream file(std::string(TAGPROBE_TEST_DATA_DIR) + "/session.bin", std::ios::binary);
    const std::vector<std::uint8_t> session{std::istreambuf_iterator<char>(file),
                                            std::istreambuf_iterator<char>()};
    const auto split = Testing::Split(session);
    // Stops here on a framing failure, since comparing a partly split session would only add
    // misleading mismatches.
    ASSERT_FALSE(split.Failure);
    std::vector<std::string> tagCodes;
    std::vector<MemoryData> memories;
    // Packets with other commands are passed over. Tag and memory records go to separate lists,
    // each in recorded order.
    for (const auto& packet : split.Packets) {
        if (packet->Command() == Commands::TagReadEvent()) {
            tagCodes.push_back(TagData::FromResponsePacket(packet.get()).TagCode());
        } else if (packet->Command() == Commands::MemoryReadEvent()) {
            memories.push_back(MemoryData::FromResponsePacket(packet.get()));
        }
    }
    // The first code appears twice because repeated reads of one tag are separate events and are
    // not merged.
    EXPECT_EQ(tagCodes,
              (std::vector<std::string>{"E2801160600002084C6A1D21", "3000E2001234567890ABCDEF",
                                        "E2801160600002084C6A1D21", "AB12", "E280?1160",
                                        "300833B2DDD9014000000000"}));
    // Must be an ASSERT: the indexing below would run past the end of a shorter vector.
    ASSERT_EQ(memories.size(), 2u);
    EXPECT_EQ(memories[0].ErrorCode(), 0);
    EXPECT_EQ(memories[0].TagCode(), "E2801160600002084C6A1D21");
    EXPECT_EQ(memories[0].MemoryHex(), "414243000000");
    EXPECT_EQ(memories[0].MemoryString(), "ABC");
    // The second record reports error 4 and still names its tag, but carries no memory bytes.
    EXPECT_EQ(memories[1].ErrorCode(), 4);
    EXPECT_EQ(memories[1].TagCode(), "E2801160600002084C6A1D21");
    EXPECT_TRUE(memories[1].MemoryBytes().empty());
}

TEST(EventArgsTest, CarryTheirRecordAndRefuseAMissingOne) {
    auto tag = std::make_shared<const TagData>(0, "E2801160");
    const TagReadEventArgs tagArgs(tag);
    // Compares pointers, not contents: the arguments must share the record they were given, so
    // that a subscriber can keep it without a copy.
    EXPECT_EQ(tagArgs.SharedTagData(), tag);
    EXPECT_EQ(tagArgs.TagData().TagCode(), "E2801160");
    EXPECT_EQ(ParamNameOf<Platform::ArgumentNullError>([] { TagReadEventArgs args(nullptr); }),
              "tagData");

    const auto packet = MemoryEvent("0000", "0,0,E2801160,4142");
    auto memory = std::make_shared<const MemoryData>(MemoryData::FromResponsePacket(packet.get()));
    const MemoryReadEventArgs memoryArgs(memory);
    EXPECT_EQ(memoryArgs.SharedMemoryData(), memory);
    EXPECT_EQ(memoryArgs.MemoryData().MemoryHex(), "4142");
    // A null record is refused on construction, so the reference accessors have a record to refer
    // to.
    EXPECT_EQ(ParamNameOf<Platform::ArgumentNullError>([] { MemoryReadEventArgs args(nullptr); }),
              "memoryData");
}

}  // namespace
}  // namespace Varendal::Rfid::Devices
