#include "sim/LineDelivery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "platform/Errors.h"

namespace Varendal::Rfid::Sim {
namespace {

using namespace std::chrono_literals;

constexpr double LineRate = 11520.0;  // 115200 baud, 8N1
const auto ByteTime = std::chrono::duration<double>(1.0 / LineRate);

struct Delivery {
    TimePoint At;
    std::size_t Count;
};

// A sender on made-up time that queues `burst` bytes at `start` and then
// hands on whatever the model allows at each slot it names.
std::vector<Delivery> Deliver(FifoDelivery& fifo, TimePoint start, std::size_t burst) {
    std::vector<Delivery> deliveries;
    fifo.Queued(start);
    std::size_t pending = burst;
    TimePoint now = start;
    while (pending > 0) {
        std::size_t allowance = fifo.Allowance(now, pending);
        if (allowance > 0) {
            deliveries.push_back({now, allowance});
            fifo.Sent(allowance);
            pending -= allowance;
            continue;
        }
        TimePoint next = fifo.NextSlot(pending);
        EXPECT_GT(next, now) << "the sender would spin";
        if (next <= now) {
            break;
        }
        now = next;
    }
    return deliveries;
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

TEST(LineDeliveryTest, UartHandsOnEightBytesAtATimeThenTheRestAfterFourCharacters) {
    auto fifo = FifoDelivery::ForMode(LineDelivery::Uart, LineRate);
    const TimePoint start = TimePoint() + 1h;
    // A 21-byte tag report: two FIFO triggers, then five bytes on the time-out.
    auto deliveries = Deliver(fifo, start, 21);
    ASSERT_EQ(deliveries.size(), 3u);
    EXPECT_EQ(deliveries[0].Count, 8u);
    EXPECT_EQ(deliveries[1].Count, 8u);
    EXPECT_EQ(deliveries[2].Count, 5u);
    EXPECT_NEAR(Seconds(deliveries[0].At - start), 8 * ByteTime.count(), 1e-6);
    EXPECT_NEAR(Seconds(deliveries[1].At - start), 16 * ByteTime.count(), 1e-6);
    EXPECT_NEAR(Seconds(deliveries[2].At - start), (21 + 4) * ByteTime.count(), 1e-6);
}

TEST(LineDeliveryTest, ByteModeHandsOnEachByteAsItArrives) {
    auto fifo = FifoDelivery::ForMode(LineDelivery::Byte, LineRate);
    const TimePoint start = TimePoint() + 1h;
    auto deliveries = Deliver(fifo, start, 5);
    ASSERT_EQ(deliveries.size(), 5u);
    for (std::size_t i = 0; i < deliveries.size(); ++i) {
        EXPECT_EQ(deliveries[i].Count, 1u);
        EXPECT_NEAR(Seconds(deliveries[i].At - start),
                    static_cast<double>(i + 1) * ByteTime.count(), 1e-6);
    }
}

TEST(LineDeliveryTest, KeepsTheLineRateOverALongStream) {
    for (auto mode : {LineDelivery::Uart, LineDelivery::Byte}) {
        auto fifo = FifoDelivery::ForMode(mode, LineRate);
        const TimePoint start = TimePoint() + 1h;
        const std::size_t bytes = 11520;  // one second of line time
        auto deliveries = Deliver(fifo, start, bytes);
        ASSERT_FALSE(deliveries.empty());
        std::size_t total = 0;
        for (const auto& d : deliveries) {
            total += d.Count;
        }
        EXPECT_EQ(total, bytes);
        EXPECT_NEAR(Seconds(deliveries.back().At - start), 1.0, 0.001) << LineDeliveryName(mode);
    }
}

// Output queued while the line is still busy follows the earlier bytes
// without a gap; output queued after an idle spell starts when it is queued.
TEST(LineDeliveryTest, ABurstStartsWhenQueuedOrWhenTheLineIsFree) {
    auto fifo = FifoDelivery::ForMode(LineDelivery::Uart, LineRate);
    const TimePoint start = TimePoint() + 1h;
    Deliver(fifo, start, 8);
    const TimePoint later = start + 1s;
    auto deliveries = Deliver(fifo, later, 8);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_NEAR(Seconds(deliveries[0].At - later), 8 * ByteTime.count(), 1e-6);
}

TEST(LineDeliveryTest, LateCallerGetsEveryArrivedTriggerAtOnce) {
    auto fifo = FifoDelivery::ForMode(LineDelivery::Uart, LineRate);
    const TimePoint start = TimePoint() + 1h;
    fifo.Queued(start);
    // 20 bytes have arrived after 20 byte times: two whole triggers, four wait.
    auto at = start + std::chrono::ceil<Clock::duration>(20 * ByteTime);
    EXPECT_EQ(fifo.Allowance(at, 100), 16u);
    EXPECT_EQ(fifo.Allowance(start, 100), 0u);
}

TEST(LineDeliveryTest, NamesAndRefusals) {
    for (auto mode : {LineDelivery::Uart, LineDelivery::Byte, LineDelivery::Chunk}) {
        EXPECT_EQ(ParseLineDelivery(LineDeliveryName(mode)), mode);
    }
    EXPECT_FALSE(ParseLineDelivery("fast"));
    EXPECT_THROW(FifoDelivery(0, 8, 4), Platform::ArgumentOutOfRangeError);
    EXPECT_THROW(FifoDelivery(LineRate, 0, 4), Platform::ArgumentOutOfRangeError);
}

}  // namespace
}  // namespace Varendal::Rfid::Sim
