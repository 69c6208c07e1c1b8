/*
 * Checks how a response queue files packets by command and hands them out again, by a timed take
 * for one command, a take over a ranked list, or a place reserved before the answer comes. Most
 * tests run on a fixture whose clock moves by hand, so ages are exact and cleanups run on the
 * test's own thread. Blocking calls run under std::async, and a bounded wait on the future turns a
 * missed wake-up into a failed assertion. Warnings are read back through a trace capture and
 * compared with their French text. The last test runs the queue's real timer instead.
 */
#include "devices/internal/at188/ResponsePacketQueue.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "WireTestSupport.h"
#include "devices/internal/at188/Commands.h"
#include "platform/Errors.h"
#include "platform/UnhandledFailure.h"

namespace Varendal::Rfid::Devices::Internal::AT188 {
namespace {

using namespace std::chrono_literals;
using Testing::OnePacket;

// The six event identifiers in the order the event pump lists them.
constexpr std::array<Command, 6> kEventCommands{
    Commands::StartedInventoryEvent(),   Commands::StartedReadMemoryEvent(),
    Commands::StartedWriteMemoryEvent(), Commands::TagReadEvent(),
    Commands::MemoryReadEvent(),         Commands::StoppedEvent()};

// Builds a wire block and parses it into a packet: "~", the two identifier bytes, the payload and
// CR LF. Four zero characters precede the payload, except in tag reports. With payload "1", a
// serial number answer carries "00001" after its identifier. A tag report without a payload gets a
// default code, so its data is not empty.
std::shared_ptr<ResponsePacket> PacketOf(Command command, const std::string& payload = "") {
    std::string block = "~";
    block += static_cast<char>(command.Code());
    block += static_cast<char>(command.SubCode());
    block += command == Commands::TagReadEvent() ? "" : "0000";
    block += command == Commands::TagReadEvent() && payload.empty() ? "E2801160" : payload;
    block += "\r\n";
    return OnePacket(block);
}

// The tag code of the `i`-th report of a flood.
std::string Sequence(int i) {
    // Sequence(7) gives "E28011607". The number is not padded, so the strings differ in length and
    // suit a test for equality, not a sort.
    return "E2801160" + std::to_string(i);
}

// A queue on a hand-moved clock and without its timer: cleanups run when the test says.
class ResponsePacketQueueTest : public ::testing::Test {
  protected:
    ResponsePacketQueueTest()
        : _queue(
              30s, [this] { return ResponsePacket::TimePoint(_now.load()); }, false) {}

    // The load and the store are two separate steps, so one thread at a time may move the clock.
    // The tests do it from the test body only.
    void Advance(std::chrono::milliseconds by) { _now.store(_now.load() + by); }

    // Must stay above _queue: members are built in order of declaration and destroyed in reverse,
    // so the clock that the queue's callback reads outlives the queue. It is atomic because
    // packets are also filed from other threads.
    std::atomic<std::chrono::steady_clock::duration> _now{std::chrono::hours(1)};
    ResponsePacketQueue _queue;
};

TEST_F(ResponsePacketQueueTest, TakesWhatWasFiledForTheCommandInArrivalOrder) {
    const auto first = PacketOf(Commands::SerialNumberResponse(), "1");
    const auto second = PacketOf(Commands::SerialNumberResponse(), "2");
    const auto third = PacketOf(Commands::SerialNumberResponse(), "3");
    for (const auto& packet : {first, second, third}) {
        _queue.Add(packet);
    }
    // The fixture's clock starts at one hour, so this value shows that Add stamps the packet from
    // the queue's own clock.
    EXPECT_EQ(first->EnqueueTime(), ResponsePacket::TimePoint(std::chrono::hours(1)));

    // Starts out non-null on purpose: the failed take below has to reset it, which a null start
    // could not show.
    std::shared_ptr<ResponsePacket> taken = first;
    // A different command finds nothing: false, nothing handed out, nothing taken.
    EXPECT_FALSE(_queue.TryTake(taken, Commands::FirmwareVersionResponse(), 100ms));
    EXPECT_EQ(taken, nullptr);
    for (const auto& expected : {first, second, third}) {
        ASSERT_TRUE(_queue.TryTake(taken, Commands::SerialNumberResponse(), 0ms));
        EXPECT_EQ(taken, expected);
    }
    // A time-out of zero is a plain poll. Three packets were filed and three taken, so the fourth
    // take reports false at once.
    EXPECT_FALSE(_queue.TryTake(taken, Commands::SerialNumberResponse(), 0ms));
}

TEST_F(ResponsePacketQueueTest, LateAnswerWaitsForTheNextRequest) {
    std::shared_ptr<ResponsePacket> taken;
    // The fixture's clock stands still here, so the 10 ms have to pass in real time; a deadline
    // read from the injected clock would never come. The request that gave up must leave nothing
    // behind that swallows the packet filed next.
    EXPECT_FALSE(_queue.TryTake(taken, Commands::RemainingBatteryResponse(), 10ms));
    const auto late = PacketOf(Commands::RemainingBatteryResponse(), "3");
    _queue.Add(late);
    ASSERT_TRUE(_queue.TryTake(taken, Commands::RemainingBatteryResponse(), 10ms));
    EXPECT_EQ(taken, late);
}

TEST_F(ResponsePacketQueueTest, BlockedTakeReceivesAPacketFiledLater) {
    // The packet may be filed before or after this thread begins to wait, and it has to arrive
    // either way.
    auto taker = std::async(std::launch::async, [&] {
        std::shared_ptr<ResponsePacket> taken;
        const bool found = _queue.TryTake(taken, Commands::FirmwareVersionResponse(), 60s);
        return found ? taken : nullptr;
    });
    const auto packet = PacketOf(Commands::FirmwareVersionResponse(), "2.07");
    _queue.Add(packet);
    // The 10 s limit is well below the 60 s of the take, so a lost wake-up fails here and does not
    // pass as a slow success. After a failure the test still lingers, because the destructor of a
    // std::async future waits for its thread.
    ASSERT_EQ(taker.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(taker.get(), packet);
}

TEST_F(ResponsePacketQueueTest, CancelledTryTakeTakesNothing) {
    const auto packet = PacketOf(Commands::SerialNumberResponse());
    _queue.Add(packet);
    std::stop_source stopped;
    stopped.request_stop();
    std::shared_ptr<ResponsePacket> taken;
    // A token that is already stopped wins over a packet that is ready: the take throws, and the
    // next take shows the packet is still in its queue. TakeFromAny decides the other way round.
    EXPECT_THROW(_queue.TryTake(taken, Commands::SerialNumberResponse(), 1s, stopped.get_token()),
                 Platform::OperationCanceledError);
    ASSERT_TRUE(_queue.TryTake(taken, Commands::SerialNumberResponse(), 0ms));
    EXPECT_EQ(taken, packet);

    std::stop_source stop;
    auto waiter = std::async(std::launch::async, [&] {
        std::shared_ptr<ResponsePacket> none;
        return _queue.TryTake(none, Commands::SerialNumberResponse(), 60s, stop.get_token());
    });
    // The stop may come before the waiter blocks or while it is blocked; both end in the same
    // exception, which the future carries to get().
    stop.request_stop();
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    EXPECT_THROW(waiter.get(), Platform::OperationCanceledError);
}

TEST_F(ResponsePacketQueueTest, NegativeTimeOutIsRefused) {
    std::shared_ptr<ResponsePacket> taken;
    // Zero is accepted as a poll elsewhere, so the refusal starts below it. It comes as an
    // exception, not as the false of an expired wait.
    EXPECT_THROW(_queue.TryTake(taken, Commands::SerialNumberResponse(), -2ms),
                 Platform::ArgumentOutOfRangeError);
}

TEST_F(ResponsePacketQueueTest, AddRefusesAMissingPacket) {
    // Written as a try block because the parameter name is checked too, which EXPECT_THROW cannot
    // do. FAIL covers the path where nothing is thrown.
    try {
        _queue.Add(nullptr);
        FAIL() << "no failure";
    } catch (const Platform::ArgumentNullError& e) {
        EXPECT_EQ(e.ParamName(), "responsePacket");
    }
}

TEST_F(ResponsePacketQueueTest, TakeFromAnyServesTheEarliestListedCommand) {
    struct Case {
        const char* Name;
        std::vector<Command> Waiting;  // filed in this order
        std::vector<Command> List;
        Command Expected;
    };
    // In the first case the stop event arrives first, but the tag read event stands fourth in the
    // pump's list and the stop event sixth, so the tag read wins. In the third, a serial number
    // answer arrives first and is passed over because it is not listed. In the last, only the
    // ninth of nine commands has a packet, so the search has to reach the end of the list.
    const Case cases[] = {
        {"pump order, tag read before stopped",
         {Commands::StoppedEvent(), Commands::TagReadEvent()},
         {kEventCommands.begin(), kEventCommands.end()},
         Commands::TagReadEvent()},
        {"list order wins over arrival order",
         {Commands::TagReadEvent(), Commands::StoppedEvent()},
         {Commands::StoppedEvent(), Commands::TagReadEvent()},
         Commands::StoppedEvent()},
        {"only one listed command has a packet",
         {Commands::SerialNumberResponse(), Commands::MemoryReadEvent()},
         {kEventCommands.begin(), kEventCommands.end()},
         Commands::MemoryReadEvent()},
        {"more commands than fit inline",
         {Commands::StoppedEvent()},
         {Commands::FirmwareVersionResponse(), Commands::SerialNumberResponse(),
          Commands::RemainingBatteryResponse(), Commands::GetIsScanButtonEnabledResponse(),
          Commands::SetIsScanButtonEnabledResponse(), Commands::GetIsContinuousModeResponse(),
          Commands::SetIsContinuousModeResponse(), Commands::TagReadEvent(),
          Commands::StoppedEvent()},
         Commands::StoppedEvent()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // A fresh queue for each case, since the first three leave a packet behind that could be
        // served in the next one. The clock is fixed, so nothing ages.
        ResponsePacketQueue queue(
            30s, [] { return ResponsePacket::TimePoint(); }, false);
        for (Command command : c.Waiting) {
            queue.Add(PacketOf(command));
        }
        // There is no time-out here: if the queue overlooked the filed packet, this call would
        // block and not return null.
        const auto taken = queue.TakeFromAny(c.List);
        ASSERT_NE(taken, nullptr);
        EXPECT_EQ(taken->Command(), c.Expected);
    }
}

TEST_F(ResponsePacketQueueTest, TakeFromAnyHandsOutAWaitingPacketEvenWhenCancelled) {
    const auto packet = PacketOf(Commands::StoppedEvent());
    _queue.Add(packet);
    std::stop_source stopped;
    stopped.request_stop();
    // A waiting packet is looked for before the stop request counts, so what has already arrived
    // can still be drained after a stop. Only the second call, which finds nothing, throws.
    EXPECT_EQ(_queue.TakeFromAny(kEventCommands, stopped.get_token()), packet);
    EXPECT_THROW(_queue.TakeFromAny(kEventCommands, stopped.get_token()),
                 Platform::OperationCanceledError);
}

TEST_F(ResponsePacketQueueTest, TakeFromAnyWaitsUntilAPacketOrACancel) {
    // Without a token, only a packet for a listed command or the disposal of the queue ends this
    // wait.
    auto pump = std::async(std::launch::async, [&] { return _queue.TakeFromAny(kEventCommands); });
    const auto packet = PacketOf(Commands::MemoryReadEvent(), "0,0,E2801160");
    _queue.Add(packet);
    ASSERT_EQ(pump.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(pump.get(), packet);

    std::stop_source stop;
    auto cancelled = std::async(
        std::launch::async, [&] { return _queue.TakeFromAny(kEventCommands, stop.get_token()); });
    stop.request_stop();
    ASSERT_EQ(cancelled.wait_for(10s), std::future_status::ready);
    EXPECT_THROW(cancelled.get(), Platform::OperationCanceledError);
}

TEST_F(ResponsePacketQueueTest, TakeFromAnyRefusesAnEmptyList) {
    try {
        // No packet could ever match an empty list, so the call is refused by argument name and
        // does not block.
        _queue.TakeFromAny({});
        FAIL() << "no failure";
    } catch (const Platform::ArgumentError& e) {
        EXPECT_EQ(e.ParamName(), "commands");
    }
}

// Two requests of one kind in flight: the first one's answer is filed before
// that request waits, and the second request takes its place meanwhile. Only
// the late answer of a request that gave up is discarded; each request gets
// its own answer, and the cleanup cannot take one from its place.
TEST_F(ResponsePacketQueueTest, AnswersGoToThePlacesTakenForThemInOrder) {
    const Command command = Commands::FirmwareVersionResponse();
    _queue.Add(PacketOf(command, "late"));
    // "late" was filed before any place was taken, so it belongs to nobody and is the one packet
    // discarded.
    auto first = _queue.ReserveNext(command);
    EXPECT_EQ(first.Discarded(), 1u);
    const auto firstAnswer = PacketOf(command, "first");
    _queue.Add(firstAnswer);
    // "first" is already filed but belongs to the first place, so this reservation must leave it
    // alone and report 0 discarded.
    auto second = _queue.ReserveNext(command);
    EXPECT_EQ(second.Discarded(), 0u);
    const auto secondAnswer = PacketOf(command, "second");
    _queue.Add(secondAnswer);
    // One hour is far beyond the 30 s age limit, so an unreserved packet would be swept here. Both
    // answers survive because they are bound to their places.
    Advance(1h);
    _queue.RunCleanup();
    EXPECT_EQ(first.TakeAsync(1s).Get(), firstAnswer);
    EXPECT_EQ(second.TakeAsync(1s).Get(), secondAnswer);
    EXPECT_EQ(_queue.Count(command), 0u);

    // A place taken on a disposed queue fails as every other use does.
    _queue.Dispose();
    EXPECT_THROW(_queue.ReserveNext(command), Platform::ObjectDisposedError);
}

TEST_F(ResponsePacketQueueTest, DiscardWaitingEmptiesOneCommandOnly) {
    for (int i = 0; i < 3; ++i) {
        _queue.Add(PacketOf(Commands::SetIsContinuousModeResponse()));
    }
    const auto other = PacketOf(Commands::GetIsContinuousModeResponse());
    _queue.Add(other);
    EXPECT_EQ(_queue.DiscardWaiting(Commands::SetIsContinuousModeResponse()), 3u);
    EXPECT_EQ(_queue.DiscardWaiting(Commands::SetIsContinuousModeResponse()), 0u);
    // A command for which nothing was filed counts as empty and gives 0, not an error.
    EXPECT_EQ(_queue.DiscardWaiting(Commands::StopRequest()), 0u);
    std::shared_ptr<ResponsePacket> taken;
    ASSERT_TRUE(_queue.TryTake(taken, Commands::GetIsContinuousModeResponse(), 0ms));
    EXPECT_EQ(taken, other);
}

TEST_F(ResponsePacketQueueTest, ThreadsFilingANewCommandTogetherShareOneQueue) {
    // Eight threads file packets of commands nobody used yet, all released at
    // once; a second queue made for the same command would hide its packets.
    constexpr int kThreads = 8;
    // All of them fit in an answer identifier's queue, which drops the oldest past its bound.
    constexpr int kPacketsPerThread = ResponsePacketQueue::MaxPacketsPerAnswer / kThreads;
    // Two of the commands share a code and differ in the subcode, so a queue keyed by the code
    // alone would mix their packets and spoil the counts.
    const Command commands[] = {Command('x', 1), Command('x', 2), Command('y', 1)};
    std::vector<std::shared_ptr<ResponsePacket>> packets;
    for (Command command : commands) {
        packets.push_back(PacketOf(command));
    }
    std::mutex lock;
    std::condition_variable signal;
    bool go = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            {
                std::unique_lock guard(lock);
                // The predicate lets a thread that gets here after the notification go straight
                // on; without it, that thread would sleep forever and the joins would hang.
                signal.wait(guard, [&] { return go; });
            }
            for (int i = 0; i < kPacketsPerThread; ++i) {
                for (const auto& packet : packets) {
                    // The same packet objects are filed again and again by all the threads; only
                    // the number filed per command matters here.
                    _queue.Add(packet);
                }
            }
        });
    }
    {
        std::lock_guard guard(lock);
        go = true;
    }
    signal.notify_all();
    for (auto& thread : threads) {
        thread.join();
    }
    for (Command command : commands) {
        SCOPED_TRACE(command.ToString());
        // With a bound of 256, each of the 8 threads files 32 packets per command, which fills the
        // queue exactly. A smaller count means packets were lost or went to a second queue.
        EXPECT_EQ(_queue.DiscardWaiting(command),
                  static_cast<std::size_t>(kThreads * kPacketsPerThread));
    }
}

TEST_F(ResponsePacketQueueTest, CleanupKeepsYoungPacketsInOrderAndSaysNothing) {
    Testing::TraceCapture trace;
    const auto first = PacketOf(Commands::TagReadEvent(), "E2801160AAAA");
    const auto second = PacketOf(Commands::TagReadEvent(), "E2801160BBBB");
    const auto answer = PacketOf(Commands::SerialNumberResponse());
    _queue.Add(first);
    _queue.Add(answer);
    _queue.Add(second);
    // The first packets are now 29,999 ms old, one short of the limit. At exactly 30 s they would
    // be discarded.
    Advance(30s - 1ms);
    _queue.RunCleanup();
    // A cleanup that removes nothing writes no warning.
    EXPECT_TRUE(trace.Events().empty());
    EXPECT_EQ(_queue.TakeFromAny(kEventCommands), first);
    EXPECT_EQ(_queue.TakeFromAny(kEventCommands), second);
    std::shared_ptr<ResponsePacket> taken;
    ASSERT_TRUE(_queue.TryTake(taken, Commands::SerialNumberResponse(), 0ms));
    EXPECT_EQ(taken, answer);
}

// A flood goes on while the cleanup runs: the stale reports go, and every
// report kept, or filed meanwhile, comes out in arrival order.
TEST_F(ResponsePacketQueueTest, CleanupDuringAFloodKeepsTheReportsInArrivalOrder) {
    Testing::TraceCapture trace;
    constexpr int kStale = 100;
    constexpr int kYoung = 5000;
    for (int i = 0; i < kStale; ++i) {
        _queue.Add(PacketOf(Commands::TagReadEvent(), "E2801160FFFF"));
    }
    // Brings the 100 stale reports to exactly the age limit. The clock does not move again, so all
    // later reports, those of the flood included, keep an age of zero.
    Advance(30s);
    for (int i = 0; i < kYoung; ++i) {
        _queue.Add(PacketOf(Commands::TagReadEvent(), Sequence(i)));
    }
    std::atomic<bool> cleaned{false};
    std::promise<void> flooding;
    auto flood = std::async(std::launch::async, [&] {
        int next = kYoung;
        _queue.Add(PacketOf(Commands::TagReadEvent(), Sequence(next++)));
        // Set after the first report, so the cleanups below do not start before the flood has
        // begun.
        flooding.set_value();
        while (!cleaned.load()) {
            _queue.Add(PacketOf(Commands::TagReadEvent(), Sequence(next++)));
        }
        return next;
    });
    ASSERT_EQ(flooding.get_future().wait_for(10s), std::future_status::ready);
    for (int round = 0; round < 20; ++round) {
        _queue.RunCleanup();
    }
    cleaned.store(true);
    // Waits for the thread to end, so nothing is filed while the queue is emptied below. The
    // result is the next unused number, which equals the count of numbered reports because they
    // start at 0.
    const int filed = flood.get();

    std::vector<std::shared_ptr<ResponsePacket>> reports;
    _queue.TakeAllFromAny(kEventCommands, reports);
    ASSERT_EQ(reports.size(), static_cast<std::size_t>(filed));
    for (int i = 0; i < filed; ++i) {
        const auto& data = reports[static_cast<std::size_t>(i)]->Data();
        ASSERT_EQ(std::string(data.begin(), data.end()), Sequence(i)) << "report " << i;
    }
    const auto events = trace.Events();
    // Twenty cleanups ran, but only the first found stale reports, hence one warning.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Message.rfind("100 paquet(s) de réponse nettoyé(s) :\n[TagReadEvent]", 0),
              0u);
}

TEST_F(ResponsePacketQueueTest, CleanupDiscardsStalePacketsAndNamesThem) {
    Testing::TraceCapture trace;
    _queue.Add(PacketOf(Commands::TagReadEvent()));
    _queue.Add(PacketOf(Commands::TagReadEvent(), "E2801160FFFF"));
    Advance(10s);
    const auto young = PacketOf(Commands::TagReadEvent(), "E2801160CCCC");
    _queue.Add(young);
    Advance(20s);  // the first two are exactly the age limit old now
    _queue.RunCleanup();

    const auto events = trace.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Type, Platform::TraceEventType::Warning);
    EXPECT_EQ(events[0].Id, 0);
    EXPECT_EQ(events[0].Message,
              "2 paquet(s) de réponse nettoyé(s) :\n[TagReadEvent]\n[TagReadEvent]");
    std::shared_ptr<ResponsePacket> taken;
    ASSERT_TRUE(_queue.TryTake(taken, Commands::TagReadEvent(), 0ms));
    EXPECT_EQ(taken, young);
}

TEST_F(ResponsePacketQueueTest, CleanupListsEveryCommandItDiscarded) {
    Testing::TraceCapture trace;
    _queue.Add(PacketOf(Commands::TagReadEvent()));
    _queue.Add(PacketOf(Commands::StoppedEvent()));
    Advance(31s);
    _queue.RunCleanup();
    const auto events = trace.Events();
    // One cleanup writes one message for all the queues it swept, not one per command.
    ASSERT_EQ(events.size(), 1u);
    // Queues are swept in the order they were created, each in arrival order.
    EXPECT_EQ(events[0].Message,
              "2 paquet(s) de réponse nettoyé(s) :\n[TagReadEvent]\n[StoppedEvent]");
}

TEST_F(ResponsePacketQueueTest, AFloodOfUnclaimedAnswersKeepsTheNewestAndWarnsOnceASecond) {
    Testing::TraceCapture trace;
    const std::size_t flood = 10 * ResponsePacketQueue::MaxPacketsPerAnswer;
    // With a bound of 256 this files 2560 answers. From the 257th on, each one pushes out the
    // oldest, so 2304 are dropped and the numbers 2304 to 2559 remain.
    for (std::size_t i = 0; i < flood; ++i) {
        _queue.Add(PacketOf(Commands::RemainingBatteryResponse(), std::to_string(i)));
    }
    // Memory stays bounded: the oldest went first.
    ASSERT_EQ(_queue.Count(Commands::RemainingBatteryResponse()),
              ResponsePacketQueue::MaxPacketsPerAnswer);
    std::shared_ptr<ResponsePacket> taken;
    ASSERT_TRUE(_queue.TryTake(taken, Commands::RemainingBatteryResponse(), 0ms));
    EXPECT_EQ(std::string(taken->Data().begin(), taken->Data().end()),
              std::to_string(flood - ResponsePacketQueue::MaxPacketsPerAnswer));
    // The clock did not move: one warning for the whole flood.
    const std::string warning =
        "Réponse [RemainingBatteryResponse] non réclamée écartée : au plus 256 réponses non "
        "réclamées sont gardées par identifiant.";
    auto events = trace.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Type, Platform::TraceEventType::Warning);
    EXPECT_EQ(events[0].Message, warning);

    // A second later the next drop is written, with the count of those held back.
    Advance(1s);
    // The take above left 255 answers, so this one brings the queue back to 256 and drops nothing.
    // The next one causes the drop that is reported.
    _queue.Add(PacketOf(Commands::RemainingBatteryResponse(), "late"));  // fills the taken place
    _queue.Add(PacketOf(Commands::RemainingBatteryResponse(), "later"));
    events = trace.Events();
    ASSERT_EQ(events.size(), 2u);
    // 2560 - 256 = 2304 drops, less the one that was written, leaves 2303 held back.
    const std::size_t heldBack = flood - ResponsePacketQueue::MaxPacketsPerAnswer - 1;
    EXPECT_EQ(events[1].Message,
              warning + " (" + std::to_string(heldBack) +
                  " avertissement(s) semblable(s) supprimé(s) depuis le précédent.)");
}

TEST_F(ResponsePacketQueueTest, EventQueuesAreNotBounded) {
    const std::size_t many = 2 * ResponsePacketQueue::MaxPacketsPerAnswer;
    for (std::size_t i = 0; i < many; ++i) {
        _queue.Add(PacketOf(Commands::TagReadEvent()));
    }
    // 512 reports, twice the bound for answers, and all are still there: the bound does not apply
    // to events, which leave by being taken or by age.
    EXPECT_EQ(_queue.Count(Commands::TagReadEvent()), many);
}

TEST_F(ResponsePacketQueueTest, CleanupNamesTheFirstPacketsAndCountsTheRest) {
    Testing::TraceCapture trace;
    for (int i = 0; i < 25; ++i) {
        _queue.Add(PacketOf(Commands::SerialNumberResponse()));
    }
    Advance(31s);
    _queue.RunCleanup();
    std::string expected = "25 paquet(s) de réponse nettoyé(s) :";
    // The message names at most 20 packets: of these 25, 20 get a line each and the last line
    // counts the other 5.
    for (int i = 0; i < 20; ++i) {
        expected += "\n[SerialNumberResponse]";
    }
    expected += "\n... et 5 autre(s).";
    const auto events = trace.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Message, expected);
}

TEST_F(ResponsePacketQueueTest, KeptPacketsKeepTheirOriginalStamp) {
    Testing::TraceCapture trace;
    const auto packet = PacketOf(Commands::StoppedEvent());
    _queue.Add(packet);
    Advance(20s);
    _queue.RunCleanup();  // 20 s old: kept
    // Had the first cleanup stamped the packet anew, it would be only 15 s old at the second one
    // and would survive.
    Advance(15s);
    _queue.RunCleanup();  // 35 s after it was filed: gone, whatever the first run did
    const auto events = trace.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Message, "1 paquet(s) de réponse nettoyé(s) :\n[StoppedEvent]");
    std::shared_ptr<ResponsePacket> taken;
    EXPECT_FALSE(_queue.TryTake(taken, Commands::StoppedEvent(), 0ms));
}

TEST_F(ResponsePacketQueueTest, DisposeIsFinalAndWakesWaiters) {
    _queue.Add(PacketOf(Commands::SerialNumberResponse()));
    auto pump = std::async(std::launch::async, [&] { return _queue.TakeFromAny(kEventCommands); });
    auto sender = std::async(std::launch::async, [&] {
        std::shared_ptr<ResponsePacket> taken;
        return _queue.TryTake(taken, Commands::FirmwareVersionResponse(), 60s);
    });
    // Both are blocked until the disposal: nothing they wait for ever comes.
    EXPECT_EQ(pump.wait_for(20ms), std::future_status::timeout);
    _queue.Dispose();
    // A second disposal has to be harmless.
    _queue.Dispose();
    ASSERT_EQ(pump.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(sender.wait_for(10s), std::future_status::ready);
    EXPECT_THROW(pump.get(), Platform::ObjectDisposedError);
    EXPECT_THROW(sender.get(), Platform::ObjectDisposedError);

    std::shared_ptr<ResponsePacket> taken;
    // A serial number answer was filed before the disposal, yet it is no longer handed out: being
    // disposed comes before having a packet.
    EXPECT_THROW(_queue.TryTake(taken, Commands::SerialNumberResponse(), 0ms),
                 Platform::ObjectDisposedError);
    EXPECT_THROW(_queue.Add(PacketOf(Commands::SerialNumberResponse())),
                 Platform::ObjectDisposedError);
    EXPECT_THROW(_queue.TakeFromAny(kEventCommands), Platform::ObjectDisposedError);
    EXPECT_THROW(_queue.DiscardWaiting(Commands::StopRequest()), Platform::ObjectDisposedError);
    Testing::TraceCapture trace;
    Advance(1h);
    // Unlike the other calls, a cleanup on a disposed queue returns without an exception, and it
    // does not report the old packet either.
    EXPECT_NO_THROW(_queue.RunCleanup());
    EXPECT_TRUE(trace.Events().empty());
}

TEST_F(ResponsePacketQueueTest, CleanupOverlappingDisposeEndsQuietly) {
    // The cleanup's first act is to read the clock; hold it there while the queue is disposed.
    std::mutex lock;
    std::condition_variable signal;
    bool inCleanup = false;
    bool released = false;
    ResponsePacketQueue queue(
        1ms,
        [&] {
            std::unique_lock guard(lock);
            inCleanup = true;
            signal.notify_all();
            // The wait gives up the lock while it blocks, so the test can take it to see inCleanup
            // and later to set released.
            signal.wait(guard, [&] { return released; });
            return ResponsePacket::TimePoint(std::chrono::hours(2));
        },
        false);
    auto cleanup = std::async(std::launch::async, [&] { queue.RunCleanup(); });
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(signal.wait_for(guard, 10s, [&] { return inCleanup; }));
    }
    // The cleanup is still held inside the clock and is released only after this call returns, so
    // Dispose must not wait for a running cleanup; if it did, the test would deadlock.
    queue.Dispose();
    {
        std::lock_guard guard(lock);
        released = true;
    }
    signal.notify_all();
    ASSERT_EQ(cleanup.wait_for(10s), std::future_status::ready);
    EXPECT_NO_THROW(cleanup.get());
}

TEST(ResponsePacketQueueTimerTest, TimerCleansAndDisposeStopsItQuietly) {
    Testing::TraceCapture trace;
    std::mutex lock;
    std::vector<std::string> failures;
    // Collects failures that escape on other threads, such as the timer's, hence the lock. The
    // handler refers to locals of this test, so the previous one is put back before they go.
    auto previous = Platform::SetUnhandledFailureHandler([&](std::exception_ptr failure) {
        std::lock_guard guard(lock);
        failures.push_back(Platform::ErrorMessage(failure));
    });
    {
        // A real timer on a short age: packets go stale almost at once.
        ResponsePacketQueue queue(1ms);
        EXPECT_EQ(queue.MaxResponsePacketAge(), 1ms);
        queue.Add(PacketOf(Commands::TagReadEvent()));
        EXPECT_TRUE(
            trace.WaitForMessageContaining("1 paquet(s) de réponse nettoyé(s) :\n[TagReadEvent]"));
        queue.Dispose();
        // Taken after the first disposal, so the comparison shows that the second one writes
        // nothing more.
        const auto after = trace.Events().size();
        queue.Dispose();
        EXPECT_EQ(trace.Events().size(), after);
    }
    Platform::SetUnhandledFailureHandler(previous);
    std::lock_guard guard(lock);
    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(failures.empty()) << failures.front();
}

}  // namespace
}  // namespace Varendal::Rfid::Devices::Internal::AT188
