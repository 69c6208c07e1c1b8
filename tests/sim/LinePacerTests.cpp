#include "sim/LinePacer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/Errors.h"

namespace Varendal::Rfid::Sim {
namespace {

using namespace std::chrono_literals;

struct PaceCase {
    const char* Name;
    double BytesPerSecond;
};

class LinePacerTest : public ::testing::TestWithParam<PaceCase> {};

// A sender that always has data and writes whatever it is allowed at each
// slot, on made-up time: what goes out over ten seconds is the line's rate,
// give or take one lead's worth.
TEST_P(LinePacerTest, SendsAtTheLineRate) {
    const double rate = GetParam().BytesPerSecond;
    const auto lead = 10ms;
    LinePacer pacer(rate, lead);
    const TimePoint start = TimePoint() + 1h;
    const TimePoint end = start + 10s;
    const double leadBytes = rate * std::chrono::duration<double>(lead).count();
    TimePoint now = start;
    double sent = 0;
    std::size_t largest = 0;
    int writes = 0;
    while (now < end) {
        std::size_t allowance = pacer.Allowance(now);
        ASSERT_GT(allowance, 0u) << "a slot without allowance";
        pacer.Sent(allowance, now);
        sent += static_cast<double>(allowance);
        largest = std::max(largest, allowance);
        ++writes;
        TimePoint next = pacer.NextSlot();
        ASSERT_GT(next, now) << "the sender would spin";
        now = next;
    }
    EXPECT_GE(sent, rate * 10 - 1);
    EXPECT_LE(sent, rate * 10 + 1.5 * leadBytes + 1);
    EXPECT_LE(static_cast<double>(largest), std::max(leadBytes, 1.0));
    // Chunks of about half a lead, not a write per byte (unless the line is that slow).
    EXPECT_GE(sent / writes, std::max(1.0, std::floor(leadBytes / 2)));
}

INSTANTIATE_TEST_SUITE_P(Rates, LinePacerTest,
                         ::testing::Values(PaceCase{"SerialLine", 11520}, PaceCase{"SlowLine", 960},
                                           PaceCase{"SlowerThanAByteAPerLead", 50},
                                           PaceCase{"FastLine", 1e6}),
                         [](const auto& info) { return info.param.Name; });

TEST(LinePacerIdleTest, IdleLineTakesOneLeadAtOnceThenPaces) {
    LinePacer pacer(11520, 10ms);
    TimePoint now = TimePoint() + 1h;
    EXPECT_EQ(pacer.Allowance(now), 115u);
    pacer.Sent(13, now);  // a short answer goes out at once
    EXPECT_EQ(pacer.Allowance(now), 115u - 13u);
    pacer.Sent(102, now);
    EXPECT_EQ(pacer.Allowance(now), 0u);
    EXPECT_GT(pacer.NextSlot(), now);
    // A long pause does not save up credit.
    now += 10s;
    EXPECT_EQ(pacer.Allowance(now), 115u);
}

TEST(LinePacerIdleTest, RefusesNonsense) {
    EXPECT_THROW(LinePacer(0), Platform::ArgumentOutOfRangeError);
    EXPECT_THROW(LinePacer(100, 0ms), Platform::ArgumentOutOfRangeError);
}

}  // namespace
}  // namespace Varendal::Rfid::Sim
