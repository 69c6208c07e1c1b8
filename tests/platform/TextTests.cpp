/*
 * Checks the text conversions byte by byte: ASCII decoding and encoding, where whatever ASCII
 * cannot hold becomes a question mark, and the parsing of decimal and hexadecimal numbers. Most
 * tests walk a table of inputs and name the current row through SCOPED_TRACE, so that a failure
 * shows which input caused it. Each parser has one table of accepted texts and one of texts that
 * must raise FormatError.
 */
#include "platform/Text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Errors.h"

namespace Varendal::Platform::Text {
namespace {

using namespace std::string_literals;

TEST(TextTest, AsciiDecodeTurnsHighBytesIntoQuestionMarks) {
    const std::vector<std::uint8_t> bytes{'A', 0x00, 0x7F, 0x80, 0xE9, 0xFF, 'z'};
    // 0x7F is the highest byte kept; 0x80, 0xE9 and 0xFF give one question mark each. The s suffix
    // makes a std::string of full length, because a plain literal would end at the embedded zero
    // byte.
    EXPECT_EQ(AsciiDecode(bytes), "A\0\x7F???z"s);
    EXPECT_EQ(AsciiDecode({}), "");
}

TEST(TextTest, AsciiEncodeGivesOneQuestionMarkPerCharacter) {
    struct Case {
        const char* Name;
        std::string Text;
        std::string Bytes;
    };
    // Malformed UTF-8 is not counted uniformly. A sequence that starts validly and is cut short
    // gives one mark, so E2 82 before A becomes "?A", while bytes that can never belong together
    // count singly: C0 AF gives two and ED A0 80 three.
    const Case cases[] = {
        {"plain ASCII", "AB\0\x7F"s, "AB\0\x7F"s},
        {"two-byte character", "é", "?"},
        {"three-byte character", "1€2", "1?2"},
        {"four-byte character", "\xF0\x9F\x98\x80!", "?!"},
        {"several in a row", "éè", "??"},
        {"stray continuation byte",
         "\x80"
         "A",
         "?A"},
        {"truncated sequence before ASCII",
         "\xE2\x82"
         "A",
         "?A"},
        {"truncated sequence at the end", "A\xF0\x9F\x98", "A?"},
        {"overlong encoding", "\xC0\xAF", "??"},
        {"encoded surrogate", "\xED\xA0\x80", "???"},
        {"beyond the last code point", "\xF4\x90\x80\x80", "????"},
        {"byte that never starts a sequence",
         "\xFF"
         "A",
         "?A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto bytes = AsciiEncode(c.Text);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.Bytes);
    }
}

TEST(TextTest, ParseInt32ReadsSignedDecimal) {
    struct Case {
        std::string Text;
        std::int32_t Value;
    };
    // Surrounding whitespace is skipped, and both ends of the 32-bit range are accepted. The
    // minimum is written as a subtraction because 2147483648 does not fit in a 32-bit int before
    // the minus is applied.
    const Case cases[] = {
        {"0", 0},
        {"42", 42},
        {" -42 ", -42},
        {"+7", 7},
        {"\t12\n\v\f\r", 12},
        {"007", 7},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"-0", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(ParseInt32(c.Text), c.Value);
    }
}

TEST(TextTest, ParseInt32RefusesEverythingElse) {
    // The two long limits lie one step outside the range. The literal before the final 1 is split
    // because a hex escape would otherwise take that digit in.
    const std::string cases[] = {
        "",
        " ",
        "+",
        "-",
        "++1",
        "1 2",
        "0x10",
        "1.0",
        "1,000",
        "2147483648",
        "-2147483649",
        "99999999999999999999",
        "12a",
        "\xEF\xBC\x91" /* a full-width digit */,
        "1\0"s,
        "\xC2\xA0"
        "1",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_THROW(ParseInt32(text), FormatError);
    }
}

TEST(TextTest, ParseHexInt32ReadsDigitsOfEitherCase) {
    struct Case {
        std::string Text;
        std::int32_t Value;
    };
    // Eight digits fill the whole bit pattern, so FFFFFFFF reads as -1. Length alone is no reason
    // to refuse: 000000001 has nine digits but the value 1, whereas 123456789 needs 33 bits and is
    // refused in the next test.
    const Case cases[] = {
        {"0000", 0},      {"00ff", 255},    {"FFFE", 65534},
        {" 00 ", 0},      {"a", 10},        {"7FFFFFFF", 0x7FFFFFFF},
        {"FFFFFFFF", -1}, {"000000001", 1}, {"\t1F\r", 31},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(ParseHexInt32(c.Text), c.Value);
    }
}

TEST(TextTest, ParseHexInt32RefusesEverythingElse) {
    const std::string cases[] = {
        "", "    ", "0x10", "G", "-1", "+1", "1 2", "123456789", "?", "\xE9", "1\0"s,
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_THROW(ParseHexInt32(text), FormatError);
    }
}

}  // namespace
}  // namespace Varendal::Platform::Text
