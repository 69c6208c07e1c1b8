/*
 * Checks the conversions between bytes, hexadecimal text and ASCII text, then the names given to
 * three enumerations. The conversion tests walk tables of input and expected output under
 * SCOPED_TRACE, so a mismatch shows which row caused it. A missing input is kept apart from an
 * empty one: the byte conversions hand std::nullopt back, while the text conversions throw.
 * Expected failures go through FailureOf, which turns the exception into a HexFailure and leaves
 * its text in a string for the caller to compare.
 */
#include "devices/HexConverter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "devices/BankType.h"
#include "devices/ReaderAction.h"
#include "devices/RfidReaderType.h"
#include "platform/Errors.h"

namespace Varendal::Rfid::Devices {
namespace {

using namespace std::string_literals;
using ByteList = std::vector<std::uint8_t>;

TEST(HexConverterTest, BytesToHexWritesTwoUpperCaseDigitsPerByte) {
    struct Case {
        std::optional<ByteList> Bytes;
        std::optional<std::string> Hex;
    };
    const Case cases[] = {
        {ByteList{0x00, 0x1F, 0xA0}, "001FA0"},
        {ByteList{0xFF, 0x0A, 0xB0}, "FF0AB0"},
        {ByteList{}, ""},
        {std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        // Gives the missing row a trace text of its own, since an empty one would look like the
        // empty-list row.
        SCOPED_TRACE(c.Hex.value_or("<missing>"));
        const auto hex =
            c.Bytes ? HexConverter::BytesToHex(*c.Bytes) : HexConverter::BytesToHex(std::nullopt);
        EXPECT_EQ(hex, c.Hex);
    }
}

TEST(HexConverterTest, HexToBytesReadsPairsOfEitherCase) {
    struct Case {
        std::optional<std::string> Hex;
        std::optional<ByteList> Bytes;
    };
    // Pairs are cut before blanks are considered, and one blank beside a digit is tolerated:
    // "\tA0\n" splits into "\tA" and "0\n" and gives 0x0A, 0x00, not the single byte 0xA0.
    const Case cases[] = {
        {"4142", ByteList{0x41, 0x42}},
        {"ff", ByteList{0xFF}},
        {"0a0B", ByteList{0x0A, 0x0B}},
        {" A", ByteList{0x0A}},
        {"A ", ByteList{0x0A}},
        {"\tA0\n", ByteList{0x0A, 0x00}},
        {"", ByteList{}},
        {std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Hex.value_or("<missing>"));
        const auto bytes =
            c.Hex ? HexConverter::HexToBytes(*c.Hex) : HexConverter::HexToBytes(std::nullopt);
        EXPECT_EQ(bytes, c.Bytes);
    }
}

TEST(HexConverterTest, BytesSurviveTheRoundTripAndComeBackUpperCase) {
    ByteList all(256);
    for (int i = 0; i < 256; ++i) {
        all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    }
    // Dereferencing relies on a present input giving a present result, even for an empty list.
    EXPECT_EQ(HexConverter::HexToBytes(*HexConverter::BytesToHex(all)), all);
    EXPECT_EQ(HexConverter::BytesToHex(*HexConverter::HexToBytes("deadBEEF00ff")), "DEADBEEF00FF");
}

enum class HexFailure { OddLength, Format, Missing };

// Runs the action and sorts its exception by type. detail receives the message for OddLength and
// the parameter name for Missing, but is left untouched for Format. An action that succeeds ends
// in logic_error, so a conversion that wrongly accepts its input cannot pass unnoticed.
HexFailure FailureOf(const std::function<void()>& action, std::string& detail) {
    try {
        action();
    } catch (const Platform::InvalidOperationError& e) {
        detail = e.what();
        return HexFailure::OddLength;
    } catch (const Platform::FormatError&) {
        return HexFailure::Format;
    } catch (const Platform::ArgumentNullError& e) {
        detail = e.ParamName();
        return HexFailure::Missing;
    }
    throw std::logic_error("no failure");
}

TEST(HexConverterTest, MalformedHexFails) {
    struct Case {
        std::string Hex;
        HexFailure Kind;
    };
    // Length counts characters, not UTF-8 bytes: "éA" has three bytes but two characters, so it
    // passes the parity check and fails on its digits. The last row is split because "\x001" would
    // read as one escape, and its s suffix keeps the zero character inside the string.
    const Case cases[] = {
        {"A", HexFailure::OddLength}, {"414", HexFailure::OddLength},
        {"é", HexFailure::OddLength},  // one character, two bytes of UTF-8
        {"0G", HexFailure::Format},   {"éA", HexFailure::Format},
        {"+1", HexFailure::Format},   {"  ", HexFailure::Format},
        {"0x41", HexFailure::Format}, {"41\x00"s + "1", HexFailure::Format},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Hex);
        // Both decoders must refuse the same input in the same way.
        for (bool asString : {false, true}) {
            std::string detail;
            const auto kind = FailureOf(
                [&] {
                    if (asString) {
                        HexConverter::HexToString(c.Hex);
                    } else {
                        HexConverter::HexToBytes(c.Hex);
                    }
                },
                detail);
            EXPECT_EQ(kind, c.Kind);
            if (kind == HexFailure::OddLength) {
                EXPECT_EQ(detail, "La longueur de la chaine hexa doit être paire.");
            }
        }
    }
}

TEST(HexConverterTest, TextConversionsAreAscii) {
    struct Case {
        std::string Text;
        std::string Hex;
    };
    // A character outside ASCII becomes one "?" (3F) however many UTF-8 bytes it takes, so the
    // three bytes of "€" still give a single 3F.
    const Case toHex[] = {
        {"AB", "4142"}, {"", ""}, {"é", "3F"}, {"aéb", "613F62"}, {"€1", "3F31"},
    };
    for (const Case& c : toHex) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(HexConverter::StringToHex(c.Text), c.Hex);
    }
    // Zero bytes stay in the text, even at the end, hence the s suffix. E9 lies above 0x7F and
    // reads as "?", so this direction loses information.
    const Case toText[] = {
        {"AB", "4142"}, {"", ""}, {"A\0B\0"s, "41004200"}, {"?", "E9"}, {"\n", " a"},
    };
    for (const Case& c : toText) {
        SCOPED_TRACE(c.Hex);
        EXPECT_EQ(HexConverter::HexToString(c.Hex), c.Text);
    }
    std::string detail;
    EXPECT_EQ(FailureOf([] { HexConverter::StringToHex(std::nullopt); }, detail),
              HexFailure::Missing);
    EXPECT_EQ(detail, "value");
    EXPECT_EQ(FailureOf([] { HexConverter::HexToString(std::nullopt); }, detail),
              HexFailure::Missing);
    EXPECT_EQ(detail, "hex");
}

TEST(EnumerationTest, ToStringGivesTheMemberName) {
    EXPECT_EQ(ToString(BankType::Reserved), "Reserved");
    EXPECT_EQ(ToString(BankType::EPC), "EPC");
    EXPECT_EQ(ToString(BankType::TID), "TID");
    EXPECT_EQ(ToString(BankType::User), "User");
    // A value with no named member prints as its number instead of failing.
    EXPECT_EQ(ToString(static_cast<BankType>(7)), "7");
    EXPECT_EQ(ToString(ReaderAction::None), "None");
    EXPECT_EQ(ToString(ReaderAction::Inventory), "Inventory");
    EXPECT_EQ(ToString(ReaderAction::ReadMemory), "ReadMemory");
    EXPECT_EQ(ToString(ReaderAction::WriteMemory), "WriteMemory");
    EXPECT_EQ(ToString(RfidReaderType::AT188), "AT188");
    EXPECT_EQ(static_cast<int>(BankType::User), 3);
}

}  // namespace
}  // namespace Varendal::Rfid::Devices
