/*
 * Feeds byte streams to a fresh RequestSplitter in each case and compares the requests that Feed
 * returns and, in two tests, the count of discarded bytes. Unfinished input stays in the splitter
 * between calls, so one request may be spread over two reads. Together the cases pin down which
 * bytes count as noise, what becomes of input past the length limit and where a broken fragment
 * ends.
 */
#include "sim/RequestSplitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Varendal::Rfid::Sim {
namespace {

using namespace std::string_literals;

// Taking a std::string keeps an embedded NUL, provided the literal carries the s suffix.
Bytes B(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

struct Expected {
    std::string Identifier;
    std::string Payload;
    std::string Raw;
};

// However the stream is cut into reads, the same requests come out.
TEST(RequestSplitterTest, SameRequestsAtEverySplit) {
    const std::string stream = "\x00junk~rv\r\n~aw3,0,2,1234,ABCD\r\n\n~wc1\r\r~re\r\n"s;
    const std::vector<Expected> expected = {
        {"rv", "", "~rv\r\n"},
        {"aw", "3,0,2,1234,ABCD", "~aw3,0,2,1234,ABCD\r\n"},
        {"wc", "1", "~wc1\r"},
        {"re", "", "~re\r\n"},
    };
    Bytes bytes = B(stream);
    // Both ends are included, so at cut 0 and at bytes.size() one of the two calls gets an empty
    // read.
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
        RequestSplitter splitter;
        auto requests = splitter.Feed(std::span(bytes).first(cut), TimePoint());
        auto rest = splitter.Feed(std::span(bytes).subspan(cut), TimePoint());
        requests.insert(requests.end(), rest.begin(), rest.end());
        ASSERT_EQ(requests.size(), expected.size()) << "cut at " << cut;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(requests[i].Identifier, expected[i].Identifier) << "cut at " << cut;
            EXPECT_EQ(requests[i].Payload, expected[i].Payload) << "cut at " << cut;
            // A line feed in the next read is consumed but not added to a request already handed
            // out.
            std::string raw = expected[i].Raw;
            // "~rv\r\n" starts at offset 5 and is 5 bytes long, so at cut 9 the first read ends
            // with its \r and the request goes out as "~rv\r". "~wc1\r" has no line feed to lose.
            if (raw.back() == '\n' && cut == stream.find(raw) + raw.size() - 1) {
                raw.pop_back();
            }
            EXPECT_EQ(requests[i].Raw, B(raw)) << "cut at " << cut;
        }
        // "\0junk", the stray "\n" after the second line feed and the extra "\r".
        EXPECT_EQ(splitter.DiscardedBytes(), 7u) << "cut at " << cut;
    }
}

TEST(RequestSplitterTest, EndlessRequestIsDroppedAsNoise) {
    RequestSplitter splitter;
    // No line end follows the x's, so nothing is handed out, and the next ~ starts afresh.
    Bytes noise(RequestSplitter::MaxRequestLength + 10, 'x');
    noise[0] = '~';
    EXPECT_TRUE(splitter.Feed(noise, TimePoint()).empty());
    auto requests = splitter.Feed(B("~re\r\n"), TimePoint());
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Identifier, "re");
}

TEST(RequestSplitterTest, RequestPastTheLimitIsHandedOutTooLongAtItsEnd) {
    RequestSplitter splitter;
    Bytes stream = B("~aw3,0,1,");
    // The nine bytes already there plus MaxRequestLength more pass the limit whatever its value
    // is.
    stream.resize(stream.size() + RequestSplitter::MaxRequestLength, '1');
    for (char c : "\r\n~re\r\n"s) {
        stream.push_back(static_cast<std::uint8_t>(c));
    }
    auto requests = splitter.Feed(stream, TimePoint());
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Identifier, "aw");
    EXPECT_TRUE(requests[0].TooLong);
    EXPECT_EQ(requests[0].Payload, "");
    EXPECT_EQ(requests[1].Identifier, "re");
    EXPECT_FALSE(requests[1].TooLong);
}

TEST(RequestSplitterTest, FragmentWithoutIdentifierIsDroppedAndTakesNothingWithIt) {
    RequestSplitter splitter;
    // An identifier takes two characters, so the 3 bytes of "~r\r" are discarded, while the ~
    // right after them still opens a request.
    auto requests = splitter.Feed(B("~r\r~re\r\n"), TimePoint());
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Identifier, "re");
    EXPECT_EQ(requests[0].Payload, "");
    EXPECT_EQ(splitter.DiscardedBytes(), 3u);
}

}  // namespace
}  // namespace Varendal::Rfid::Sim
