/*
 * Checks the simulated reader's core as a pure state machine: request bytes go in with a time, the
 * clock is moved by hand, and the bytes that come out are compared exactly. The fixture's Send and
 * AdvanceTo wrap the cycle Receive, Advance, TakeOutput, so nothing sleeps and no line is opened.
 * Tables of cases cover plain answers, refusals while busy, memory errors and injected faults;
 * single tests cover behaviour that unfolds over time. A test calls Make first, because the core
 * doesn't exist before that, and then passes offsets that don't run backwards.
 */
#include "sim/ReaderCore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/Errors.h"
#include "sim/Wire.h"

namespace Varendal::Rfid::Sim {
namespace {

using namespace std::chrono_literals;

// The codes the default options are expected to hold, in this order: inventory reports them as
// Tag1, Tag2, Tag3 and index 0 is the nearest tag. Changing the default tags breaks these tests.
const std::string Tag1 = "E28011606000020A1B2C3D01";
const std::string Tag2 = "E28011606000020A1B2C3D02";
const std::string Tag3 = "300833B2DDD9014000000001";

std::string Text(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Builds an answer or event that has an error field: four hex digits directly after the
// identifier, then the payload with no separator. Packet("eA", "FFFB", "0,0,X") gives
// "~eAFFFB0,0,X" and CR LF.
std::string Packet(const std::string& identifier, const std::string& error,
                   const std::string& payload = {}) {
    return "~" + identifier + error + payload + "\r\n";
}

// A tag read has no error field; the code follows the identifier at once, so Packet doesn't fit
// here.
std::string TagRead(const std::string& code) {
    return "~eT" + code + "\r\n";
}

// Drives a core with made-up time: every call says when it happens.
class ReaderCoreTest : public ::testing::Test {
  protected:
    // Builds a fresh core, replacing an earlier one, so a test may call this repeatedly. The
    // change runs after the 100 ms memory time is set and can therefore override it; an empty
    // function, which a case table writes as {}, leaves the options alone.
    void Make(std::function<void(SimulatorOptions&)> change = {}) {
        SimulatorOptions options;
        options.MemoryOperationTime = 100ms;
        if (change) {
            change(options);
        }
        _core.emplace(options);
    }

    TimePoint At(std::chrono::milliseconds offset) const { return _start + offset; }

    // Sends `request` at `offset`, runs what is due then, and returns the output.
    std::string Send(const std::string& request, std::chrono::milliseconds offset = 0ms) {
        // Receive comes before Advance at the same instant, so whatever the request makes due
        // immediately, such as the first tag read of an inventory, is already in the returned
        // text.
        Bytes bytes(request.begin(), request.end());
        _core->Receive(bytes, At(offset));
        _core->Advance(At(offset));
        return Text(_core->TakeOutput());
    }

    // Moves time without new input. TakeOutput empties the core's output, so the result holds only
    // what came since the last Send or AdvanceTo, and an empty string means the reader stayed
    // silent.
    std::string AdvanceTo(std::chrono::milliseconds offset) {
        _core->Advance(At(offset));
        return Text(_core->TakeOutput());
    }

    const TimePoint _start = TimePoint() + 1000s;
    // Empty until Make has run; using it earlier is undefined behaviour.
    std::optional<ReaderCore> _core;
};

struct ExchangeCase {
    const char* Name;
    // May be empty, in which case Make keeps the defaults.
    std::function<void(SimulatorOptions&)> Options;
    // May hold several requests back to back; Answer is then their joined output in the same
    // order.
    std::string Request;
    std::string Answer;
};

class ReaderCoreAnswerTest : public ReaderCoreTest,
                             public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(ReaderCoreAnswerTest, AnswersByteForByte) {
    Make(GetParam().Options);
    EXPECT_EQ(Send(GetParam().Request), GetParam().Answer);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ReaderCoreAnswerTest,
    ::testing::Values(
        ExchangeCase{"FirmwareVersion", {}, "~rv\r\n", "~Rv00002.07b \r\n"},
        ExchangeCase{"SerialNumber", {}, "~rS\r\n", "~RS0000188A-004411\r\n"},
        ExchangeCase{"Battery", {}, "~re\r\n", "~Re00003\r\n"},
        ExchangeCase{"EmptyBattery", [](auto& o) { o.BatteryLevel = 0; }, "~re\r\n",
                     "~Re00000\r\n"},
        ExchangeCase{"ScanButton", {}, "~rk\r\n", "~Rk00001\r\n"},
        ExchangeCase{"ContinuousMode", {}, "~rc\r\n", "~Rc00000\r\n"},
        ExchangeCase{"OtherIdentity",
                     [](auto& o) {
                         o.FirmwareVersion = "3.00";
                         o.SerialNumber = "X";
                     },
                     "~rv\r\n~rS\r\n", "~Rv00003.00\r\n~RS0000X\r\n"},
        ExchangeCase{"SetScanButton", {}, "~wk0\r\n", "~Wk0000\r\n"},
        ExchangeCase{"SetContinuousMode", {}, "~wc1\r\n", "~Wc0000\r\n"},
        ExchangeCase{"SetWithBadPayload", {}, "~wc2\r\n", "~WcFFFB\r\n"},
        ExchangeCase{"StopWhileIdle", {}, "~as\r\n", "~As0000\r\n"},
        ExchangeCase{"UnknownRequest", {}, "~zq\r\n", "~ZqFFFD\r\n"},
        ExchangeCase{"UnknownRequestIgnored",
                     [](auto& o) { o.UnknownRequests = UnknownRequestPolicy::Ignore; },
                     "~zq\r\n~rv\r\n", "~Rv00002.07b \r\n"},
        ExchangeCase{"GarbageBeforeRequest", {}, "\x01junk\n~re\r\n", "~Re00003\r\n"},
        ExchangeCase{"SeveralRequestsAtOnce", {}, "~re\r\n~rk\r\n", "~Re00003\r\n~Rk00001\r\n"},
        ExchangeCase{"InventoryStartsWithFirstRead", {}, "~af\r\n", "~Af0000\r\n" + TagRead(Tag1)}),
    [](const auto& info) { return info.param.Name; });

// All four requests arrive in one piece, so each query must already see the change made by the
// request before it.
TEST_F(ReaderCoreTest, OptionChangesAreRemembered) {
    Make();
    EXPECT_EQ(Send("~wk0\r\n~rk\r\n~wc1\r\n~rc\r\n"),
              "~Wk0000\r\n~Rk00000\r\n~Wc0000\r\n~Rc00001\r\n");
    EXPECT_FALSE(_core->ScanButtonEnabled());
    EXPECT_TRUE(_core->ContinuousMode());
}

// A request counts as complete at its carriage return: the second one is returned although its
// line feed is still to come. The leading 0x00 is skipped and must not show up in Raw, and the
// late line feed alone must not yield another request.
TEST_F(ReaderCoreTest, RequestsAreReturnedWithTheirParts) {
    Make();
    Bytes first = Wire::Request("ar", "3,0,2");
    Bytes second = Wire::Request("rv");
    Bytes stream = {0x00};
    stream.insert(stream.end(), first.begin(), first.end());
    stream.insert(stream.end(), second.begin(), second.end() - 1);  // its line feed comes later
    auto requests = _core->Receive(stream, At(5ms));
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Identifier, "ar");
    EXPECT_EQ(requests[0].Payload, "3,0,2");
    EXPECT_EQ(requests[0].Raw, first);
    EXPECT_EQ(requests[0].ReceivedAt, At(5ms));
    EXPECT_EQ(requests[1].Identifier, "rv");
    EXPECT_EQ(requests[1].Payload, "");
    EXPECT_TRUE(_core->Receive(Bytes{0x0A}, At(6ms)).empty());
}

// At 10 reads a second a slot comes every 100 ms, counted from the start. Advancing from 100 to
// 350 ms passes the slots at 200 and 300, giving Tag3 and then Tag1 again, and leaves 400 ms as
// the next due time even though the clock stands at 350.
TEST_F(ReaderCoreTest, InventoryReportsTagsRoundRobinUntilStopped) {
    Make([](auto& o) { o.TagReadsPerSecond = 10; });
    EXPECT_EQ(Send("~af\r\n"), "~Af0000\r\n" + TagRead(Tag1));
    EXPECT_EQ(_core->CurrentActivity(), Activity::Inventory);
    EXPECT_EQ(AdvanceTo(99ms), "");
    EXPECT_EQ(AdvanceTo(100ms), TagRead(Tag2));
    EXPECT_EQ(AdvanceTo(350ms), TagRead(Tag3) + TagRead(Tag1));
    EXPECT_EQ(_core->NextDue(), At(400ms));
    EXPECT_EQ(Send("~as\r\n", 360ms), "~As0000\r\n");
    EXPECT_EQ(_core->CurrentActivity(), Activity::Idle);
    EXPECT_EQ(AdvanceTo(2000ms), "");
}

// The count runs on across inventories. The first sends at 0, 100, 200 and 300 ms, the second at
// 400, 500 and 600 ms: four and three make seven.
TEST_F(ReaderCoreTest, CountsTheTagReadsItSendsOverEveryInventory) {
    Make([](auto& o) { o.TagReadsPerSecond = 10; });
    EXPECT_EQ(_core->TagReadsSent(), 0u);
    std::string output = Send("~af\r\n");
    output += AdvanceTo(350ms);
    output += Send("~as\r\n", 360ms);
    output += Send("~af\r\n", 400ms);
    output += AdvanceTo(600ms);
    output += Send("~as\r\n", 650ms);
    std::size_t reads = 0;
    for (auto at = output.find("~eT"); at != std::string::npos; at = output.find("~eT", at + 1)) {
        ++reads;
    }
    EXPECT_EQ(reads, 7u);
    EXPECT_EQ(_core->TagReadsSent(), reads);
}

TEST_F(ReaderCoreTest, InventoryStopsByItselfAfterTheConfiguredTime) {
    Make([](auto& o) {
        o.TagReadsPerSecond = 10;
        o.AutoStopAfter = 250ms;
    });
    EXPECT_EQ(Send("~af\r\n"), "~Af0000\r\n" + TagRead(Tag1));
    // One late advance must still replay events in time order: reads at 100 and 200 ms, then the
    // stop at 250 ms. The read that would fall at 300 ms must not appear.
    EXPECT_EQ(AdvanceTo(1000ms), TagRead(Tag2) + TagRead(Tag3) + "~As0000\r\n");
    EXPECT_EQ(_core->CurrentActivity(), Activity::Idle);
    EXPECT_EQ(AdvanceTo(2000ms), "");
}

// A rate of 0 means no reads at all, and an empty tag list must not be indexed; in both cases the
// start is still confirmed.
TEST_F(ReaderCoreTest, InventoryWithoutTagsOrRateReportsNoTags) {
    for (auto change : std::vector<std::function<void(SimulatorOptions&)>>{
             [](auto& o) { o.Tags.clear(); }, [](auto& o) { o.TagReadsPerSecond = 0; }}) {
        Make(change);
        EXPECT_EQ(Send("~af\r\n"), "~Af0000\r\n");
        EXPECT_EQ(AdvanceTo(5000ms), "");
    }
}

TEST_F(ReaderCoreTest, LateAdvanceDoesNotBurstAWholeBacklog) {
    Make([](auto& o) { o.TagReadsPerSecond = 1000; });
    Send("~af\r\n");
    // Ten seconds without a chance to send: the reader drops what the line could
    // not carry instead of sending ten thousand reads at once.
    std::string burst = AdvanceTo(10000ms);
    std::size_t reads = 0;
    for (std::size_t at = burst.find("~eT"); at != std::string::npos;
         at = burst.find("~eT", at + 1)) {
        ++reads;
    }
    EXPECT_GT(reads, 0u);
    EXPECT_LT(reads, 100u);
    // The schedule restarts from the late call: at 1000 reads a second the next slot is 1 ms after
    // 10000 ms, not somewhere in the backlog.
    EXPECT_EQ(_core->NextDue(), At(10001ms));
}

struct BusyCase {
    const char* Request;
    const char* Answer;
};

class ReaderCoreBusyTest : public ReaderCoreTest, public ::testing::WithParamInterface<BusyCase> {};

// Runs each request once during an inventory and once during a memory operation, since both count
// as busy.
TEST_P(ReaderCoreBusyTest, RefusedDuringInventoryAndMemoryOperation) {
    // Without tag reads, the output holds nothing but the answer under test.
    Make([](auto& o) { o.TagReadsPerSecond = 0; });
    auto at = 0ms;
    for (const char* start : {"~af\r\n", "~ar3,0,1\r\n"}) {
        Send(start, at);
        ASSERT_NE(_core->CurrentActivity(), Activity::Idle);
        EXPECT_EQ(Send(GetParam().Request, at + 10ms), GetParam().Answer) << "while " << start;
        // A refused "~wk0" or "~wc1" must leave both settings at their defaults, not merely answer
        // FFFC.
        EXPECT_TRUE(_core->ScanButtonEnabled());
        EXPECT_FALSE(_core->ContinuousMode());
        // At 20 ms the memory operation, which takes 100 ms, is still running, so this stop ends
        // it early and the next round starts idle.
        EXPECT_EQ(Send("~as\r\n", at + 20ms), "~As0000\r\n");
        // Offsets must keep growing because both rounds share one core.
        at += 1000ms;
    }
}

INSTANTIATE_TEST_SUITE_P(Requests, ReaderCoreBusyTest,
                         ::testing::Values(BusyCase{"~wk0\r\n", "~WkFFFC\r\n"},
                                           BusyCase{"~wc1\r\n", "~WcFFFC\r\n"},
                                           BusyCase{"~af\r\n", "~AfFFFC\r\n"},
                                           BusyCase{"~ar3,0,1\r\n", "~ArFFFC\r\n"},
                                           BusyCase{"~aw3,0,1,1234\r\n", "~AwFFFC\r\n"},
                                           // Queries are still answered.
                                           BusyCase{"~re\r\n", "~Re00003\r\n"}));

// Fields are bank, first word, word count and then the words. Writing two words at word 1 and
// reading four from word 0 gives 0000 1234 ABCD 0000, which shows that addresses count 16-bit
// words, not bytes. The start is confirmed at once; the result and the stop follow when the
// operation's 100 ms are over.
TEST_F(ReaderCoreTest, MemoryWriteIsSeenByALaterRead) {
    Make();
    EXPECT_EQ(Send("~aw3,1,2,1234,ABCD\r\n"), "~Aw0000\r\n");
    EXPECT_EQ(_core->CurrentActivity(), Activity::WriteMemory);
    EXPECT_EQ(AdvanceTo(99ms), "");
    EXPECT_EQ(AdvanceTo(100ms), Packet("eA", "0000", "0,0," + Tag1) + "~As0000\r\n");
    EXPECT_EQ(_core->CurrentActivity(), Activity::Idle);

    EXPECT_EQ(Send("~ar3,0,4\r\n", 200ms), "~Ar0000\r\n");
    EXPECT_EQ(AdvanceTo(300ms),
              Packet("eA", "0000", "0,0," + Tag1 + ",00001234ABCD0000") + "~As0000\r\n");
    // The other tags are untouched.
    EXPECT_EQ(_core->Tags()[1].Memory(Bank::User), Bytes(64, 0));
}

// The write starts at word 2 because words 0 and 1 hold the CRC and the PC. Its six words replace
// the whole 96-bit code, and the following inventory must report the new one.
TEST_F(ReaderCoreTest, WritingTheEpcBankChangesTheReportedCode) {
    Make([](auto& o) { o.TagReadsPerSecond = 10; });
    Send("~aw1,2,6,3000,0000,0000,0000,0000,0001\r\n");
    EXPECT_EQ(AdvanceTo(100ms), Packet("eA", "0000", "0,0," + Tag1) + "~As0000\r\n");
    EXPECT_EQ(_core->Tags()[0].Code(), "300000000000000000000001");
    EXPECT_EQ(Send("~af\r\n", 200ms), "~Af0000\r\n" + TagRead("300000000000000000000001"));
}

TEST_F(ReaderCoreTest, EpcBankHoldsCrcPcAndCode) {
    Make();
    Bytes epc = _core->Tags()[2].Memory(Bank::EPC);
    ASSERT_EQ(epc.size(), 16u);
    // The top five bits of the PC give the code length in words: 0x30 is 00110 000, so 6 words or
    // 12 bytes. With two bytes of CRC and two of PC that makes the 16 bytes checked above.
    EXPECT_EQ(epc[2], 0x30);  // PC: six words of code
    EXPECT_EQ(epc[3], 0x00);
    EXPECT_EQ(Wire::ToHex(Bytes(epc.begin() + 4, epc.end())),
              "30 08 33 B2 DD D9 01 40 00 00 00 01");
    // Checked the way a reader checks it: the CRC register run over PC, code and
    // the stored CRC ends at the fixed residue 0x1D0F.
    std::uint16_t crc = 0xFFFF;
    // The bank stores the CRC first, but the check needs it last, so its two bytes are moved
    // behind PC and code.
    Bytes checked(epc.begin() + 2, epc.end());
    checked.push_back(epc[0]);
    checked.push_back(epc[1]);
    for (std::uint8_t byte : checked) {
        // CRC-16 with polynomial 0x1021, highest bit first: the byte enters at the top of the
        // register, and each of eight shifts applies the polynomial when a one falls out.
        crc ^= static_cast<std::uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    }
    EXPECT_EQ(crc, 0x1D0F);
}

struct MemoryErrorCase {
    const char* Name;
    std::function<void(SimulatorOptions&)> Options;
    std::string Request;
    std::string Result;  // the eA packet; "<code>" stands for the first tag's code
};

class ReaderCoreMemoryErrorTest : public ReaderCoreTest,
                                  public ::testing::WithParamInterface<MemoryErrorCase> {};

// Even a faulty request is confirmed with 0000 when it starts; the error arrives only in the eA
// packet after the operation time, followed by the usual stop. User and TID memory must be the
// same before and after.
TEST_P(ReaderCoreMemoryErrorTest, ReportsTheErrorAndChangesNothing) {
    Make(GetParam().Options);
    Bytes userBefore = _core->Tags()[0].Memory(Bank::User);
    Bytes tidBefore = _core->Tags()[0].Memory(Bank::TID);
    std::string request = GetParam().Request;
    // Character 2 of the request is "r" or "w", which turns "~ar" into "~Ar" and "~aw" into "~Aw".
    EXPECT_EQ(Send(request), "~A" + request.substr(2, 1) + "0000\r\n");
    std::string expected = GetParam().Result;
    // Each Result must contain the placeholder: without it, find returns npos and replace throws.
    expected.replace(expected.find("<code>"), 6, Tag1);
    EXPECT_EQ(AdvanceTo(100ms), expected + "~As0000\r\n");
    EXPECT_EQ(_core->Tags()[0].Memory(Bank::User), userBefore);
    EXPECT_EQ(_core->Tags()[0].Memory(Bank::TID), tidBefore);
}

// Numbers in requests are hexadecimal. "1f,2" asks for words 1F and 20, one past the end, and
// "ffffffff,1" would wrap to 0 if start and count were added in 32 bits. Code 0003 stands for a
// range past the end, 0004 for a locked or unwritable bank, and FFFB for fields that don't parse
// or don't match.
INSTANTIATE_TEST_SUITE_P(
    Requests, ReaderCoreMemoryErrorTest,
    ::testing::Values(
        // User is 64 bytes: 32 words, 0..1F.
        MemoryErrorCase{"ReadPastTheEnd", {}, "~ar3,1f,2\r\n", "~eA00030,0,<code>\r\n"},
        MemoryErrorCase{"ReadFarPastTheEnd", {}, "~ar3,ffffffff,1\r\n", "~eA00030,0,<code>\r\n"},
        MemoryErrorCase{"WritePastTheEnd", {}, "~aw3,1f,2,1111,2222\r\n", "~eA00030,0,<code>\r\n"},
        MemoryErrorCase{"WriteTheTidBank", {}, "~aw2,0,1,1111\r\n", "~eA00040,0,<code>\r\n"},
        MemoryErrorCase{"ReadALockedBank", [](auto& o) { o.Tags[0].Locks[0] = BankLock::Locked; },
                        "~ar0,0,2\r\n", "~eA00040,0,<code>\r\n"},
        MemoryErrorCase{"WriteALockedUserBank",
                        [](auto& o) { o.Tags[0].Locks[3] = BankLock::Locked; }, "~aw3,0,1,1111\r\n",
                        "~eA00040,0,<code>\r\n"},
        MemoryErrorCase{
            "CountDoesNotMatchTheWords", {}, "~aw3,0,2,1234\r\n", "~eAFFFB0,0,<code>\r\n"},
        MemoryErrorCase{"WordOfTwoDigits", {}, "~aw3,0,1,12\r\n", "~eAFFFB0,0,<code>\r\n"},
        MemoryErrorCase{"NotANumber", {}, "~ar3,x,1\r\n", "~eAFFFB0,0,<code>\r\n"},
        MemoryErrorCase{"NoSuchBank", {}, "~ar4,0,1\r\n", "~eAFFFB0,0,<code>\r\n"},
        MemoryErrorCase{"ReadWithExtraField", {}, "~ar3,0,1,5\r\n", "~eAFFFB0,0,<code>\r\n"},
        // Not errors, but nothing to change either.
        MemoryErrorCase{"ReadTheTidBank", {}, "~ar2,0,2\r\n", "~eA00000,0,<code>,E2801160\r\n"},
        MemoryErrorCase{"ReadNothing", {}, "~ar3,0,0\r\n", "~eA00000,0,<code>\r\n"}),
    [](const auto& info) { return info.param.Name; });

// 0x8000 words are exactly the 65536 bytes of this tag's user bank, so the write fits with nothing
// to spare. The request runs to more than 160,000 characters, which the length limit has to admit.
TEST_F(ReaderCoreTest, TheLargestWriteTheApplicationBuildsIsServed) {
    Make([](auto& o) { o.Tags[0].UserBytes = 65536; });
    std::string request = "~aw3,0,8000";
    for (int i = 0; i < 0x8000; ++i) {
        request += ",ABCD";
    }
    request += "\r\n";
    EXPECT_EQ(Send(request), "~Aw0000\r\n");
    EXPECT_EQ(AdvanceTo(100ms), Packet("eA", "0000", "0,0," + Tag1) + "~As0000\r\n");
    // The low byte of the last word; it's set only if the write reached the very end.
    EXPECT_EQ(_core->Tags()[0].Memory(Bank::User).back(), 0xCD);
}

// The padding alone is as long as the limit, so the identifier pushes the request over it. The
// request is still answered under its own identifier: directly for a query, and in the eA packet
// for a memory operation, which writes nothing.
TEST_F(ReaderCoreTest, ARequestPastTheLengthLimitIsAnsweredWithAnError) {
    Make();
    const std::string padding(RequestSplitter::MaxRequestLength, '1');
    EXPECT_EQ(Send("~rv" + padding + "\r\n"), "~RvFFFB\r\n");
    EXPECT_EQ(Send("~aw3,0,1," + padding + "\r\n", 10ms), "~Aw0000\r\n");
    EXPECT_EQ(AdvanceTo(110ms), Packet("eA", "FFFB", "0,0," + Tag1) + "~As0000\r\n");
    EXPECT_EQ(_core->Tags()[0].Memory(Bank::User)[0], 0);
}

// With no tag there is nothing to report a result for, so no eA packet comes between start and
// stop.
TEST_F(ReaderCoreTest, MemoryOperationWithoutTagInRangeOnlyStartsAndStops) {
    Make([](auto& o) { o.NearestTag.reset(); });
    EXPECT_EQ(Send("~ar3,0,1\r\n"), "~Ar0000\r\n");
    EXPECT_EQ(AdvanceTo(100ms), "~As0000\r\n");
}

// The nearest tag is an index from 0 and can change between operations. Words 4 and 5 of the
// second tag's TID read 00000002. With three tags, index 3 is the first one refused.
TEST_F(ReaderCoreTest, MemoryOperationAddressesTheNearestTag) {
    Make([](auto& o) { o.NearestTag = 1; });
    Send("~ar2,4,2\r\n");
    EXPECT_EQ(AdvanceTo(100ms), Packet("eA", "0000", "0,0," + Tag2 + ",00000002") + "~As0000\r\n");
    _core->SetNearestTag(2);
    Send("~ar3,0,1\r\n", 200ms);
    EXPECT_EQ(AdvanceTo(300ms), Packet("eA", "0000", "0,0," + Tag3 + ",0000") + "~As0000\r\n");
    EXPECT_THROW(_core->SetNearestTag(3), Platform::ArgumentOutOfRangeError);
}

// The new words are stored only when the operation finishes, so a stop at 50 ms leaves memory
// untouched, and neither a result nor a second stop follows at 100 ms.
TEST_F(ReaderCoreTest, StopAbandonsARunningMemoryOperation) {
    Make();
    Send("~aw3,0,1,1234\r\n");
    EXPECT_EQ(Send("~as\r\n", 50ms), "~As0000\r\n");
    EXPECT_EQ(AdvanceTo(1000ms), "");
    EXPECT_EQ(_core->Tags()[0].Memory(Bank::User)[0], 0);
}

// A code has to consist of whole 16-bit words in hex: "E28" has too few digits, and "E28X" has
// four characters but one isn't a hex digit.
TEST_F(ReaderCoreTest, InvalidOptionsAreRefused) {
    for (auto change : std::vector<std::function<void(SimulatorOptions&)>>{
             [](auto& o) { o.BatteryLevel = 5; }, [](auto& o) { o.BatteryLevel = -1; },
             [](auto& o) { o.TagReadsPerSecond = -1; }, [](auto& o) { o.NearestTag = 3; },
             [](auto& o) { o.Tags[0].Code = "E28"; }, [](auto& o) { o.Tags[0].Code = "E28X"; }}) {
        EXPECT_THROW(Make(change), Platform::ArgumentOutOfRangeError);
    }
    // The failed calls left no core behind, so a valid one is needed before the setter can be
    // tried.
    Make();
    EXPECT_THROW(_core->SetBatteryLevel(5), Platform::ArgumentOutOfRangeError);
    _core->SetBatteryLevel(1);
    EXPECT_EQ(Send("~re\r\n"), "~Re00001\r\n");
}

// --- Faults ---

struct FaultCase {
    const char* Name;
    // A function rather than a finished Fault, so the fault is built when its test runs.
    std::function<Fault()> Make;
    std::string Requests;
    std::string Output;  // right after the requests
    std::string Later;   // after advancing one second
};

// Makes a fault and lets the change fill in the field its kind needs, such as Delay or ErrorCode.
// A request of nullopt matches any request.
Fault With(FaultKind kind, std::optional<std::string> request,
           std::function<void(Fault&)> change = {}) {
    Fault fault = MakeFault(kind, std::move(request));
    if (change) {
        change(fault);
    }
    return fault;
}

class ReaderCoreFaultTest : public ReaderCoreTest,
                            public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ReaderCoreFaultTest, AppliesToTheNextMatchingRequestOnly) {
    // No tag reads, so an inventory that is running shows only through its refusals.
    Make([](auto& o) { o.TagReadsPerSecond = 0; });
    _core->AddFault(GetParam().Make());
    EXPECT_EQ(Send(GetParam().Requests), GetParam().Output);
    EXPECT_EQ(AdvanceTo(1000ms), GetParam().Later);
}

const std::string Firmware = "~Rv00002.07b \r\n";
const std::string Battery = "~Re00003\r\n";

// Several cases prove a side effect by a second request. With the start event withheld, "~wk0" is
// still refused with FFFC, so the inventory runs; with an error on the start, "~wk1" succeeds, so
// it doesn't. A delayed answer lets the next one overtake it. An error on a memory request leaves
// the start at 0000 and appears in the eA packet instead.
INSTANTIATE_TEST_SUITE_P(
    Faults, ReaderCoreFaultTest,
    ::testing::Values(
        FaultCase{"WithholdGivenRequest", [] { return With(FaultKind::Withhold, "rv"); },
                  "~re\r\n~rv\r\n~rv\r\n", Battery + Firmware, ""},
        FaultCase{"WithholdAnyRequest", [] { return With(FaultKind::Withhold, std::nullopt); },
                  "~re\r\n~rv\r\n", Firmware, ""},
        FaultCase{"WithholdStartedEventInventoryStillRuns",
                  [] { return With(FaultKind::Withhold, "af"); }, "~af\r\n~wk0\r\n", "~WkFFFC\r\n",
                  ""},
        FaultCase{"WithholdStartedEventMemoryResultStillComes",
                  [] { return With(FaultKind::Withhold, "ar"); }, "~ar2,0,1\r\n", "",
                  "~eA00000,0," + Tag1 + ",E280\r\n~As0000\r\n"},
        FaultCase{"DelayAnswer",
                  [] { return With(FaultKind::Delay, "rv", [](Fault& f) { f.Delay = 400ms; }); },
                  "~rv\r\n~re\r\n", Battery, Firmware},
        FaultCase{
            "ErrorOnQuery",
            [] { return With(FaultKind::Error, "re", [](Fault& f) { f.ErrorCode = 0xFFFE; }); },
            "~re\r\n", "~ReFFFE\r\n", ""},
        FaultCase{
            "ErrorOnSetChangesNothing",
            [] { return With(FaultKind::Error, "wk", [](Fault& f) { f.ErrorCode = 0xFFFE; }); },
            "~wk0\r\n~rk\r\n", "~WkFFFE\r\n~Rk00001\r\n", ""},
        FaultCase{
            "ErrorOnInventoryStart",
            [] { return With(FaultKind::Error, "af", [](Fault& f) { f.ErrorCode = 0xFFFE; }); },
            "~af\r\n~wk1\r\n", "~AfFFFE\r\n~Wk0000\r\n", ""},
        FaultCase{
            "ErrorOnMemoryGoesIntoTheResult",
            [] { return With(FaultKind::Error, "aw", [](Fault& f) { f.ErrorCode = 0x0001; }); },
            "~aw3,0,1,1234\r\n", "~Aw0000\r\n", "~eA00010,0," + Tag1 + "\r\n~As0000\r\n"},
        FaultCase{
            "GarbageBeforeAnswer",
            [] { return With(FaultKind::Garbage, "re", [](Fault& f) {
                     // Garbage goes directly before the answer with no line end, so the receiver
                     // sees "xy~Re00003".
                     f.Garbage = {'x', 'y'};
                 }); },
            "~rv\r\n~re\r\n", Firmware + "xy" + Battery, ""},
        FaultCase{"MalformedEventAfterAnswer",
                  [] {
                      // The broken packet comes after the regular answer and doesn't replace it.
                      return With(FaultKind::Malformed, "re",
                                  [](Fault& f) { f.Event = MalformedEvent::ShortTagRead; });
                  },
                  "~re\r\n", Battery + "~eTAB\r\n", ""},
        FaultCase{"HangUpInsteadOfAnswering", [] { return With(FaultKind::HangUp, "re"); },
                  "~rv\r\n~re\r\n~rv\r\n", Firmware, ""}),
    [](const auto& info) { return info.param.Name; });

// The request is to be dropped, not kept for later: after ClearHangUp the output holds a single
// answer, for the request at 20 ms, and none for the one at 10 ms.
TEST_F(ReaderCoreTest, HangUpFaultStopsAllAnswers) {
    Make();
    _core->AddFault(MakeFault(FaultKind::HangUp, "re"));
    Send("~re\r\n");
    EXPECT_TRUE(_core->HangUpRequested());
    EXPECT_EQ(Send("~rv\r\n", 10ms), "");
    _core->ClearHangUp();
    EXPECT_EQ(Send("~rv\r\n", 20ms), Firmware);
}

// Faults of different kinds act together on one request, but only one of each kind is used up. The
// garbage travels with the delayed answer, so nothing at all appears before 300 ms.
TEST_F(ReaderCoreTest, SeveralFaultsOnOneRequest) {
    Make();
    _core->AddFault(With(FaultKind::Delay, "rv", [](Fault& f) { f.Delay = 300ms; }));
    _core->AddFault(With(FaultKind::Garbage, "rv", [](Fault& f) { f.Garbage = {'!'}; }));
    _core->AddFault(With(FaultKind::Garbage, "rv", [](Fault& f) { f.Garbage = {'?'}; }));
    EXPECT_EQ(Send("~rv\r\n"), "");
    EXPECT_EQ(AdvanceTo(300ms), "!" + Firmware);
    // The second garbage fault waited for the next "rv".
    EXPECT_EQ(Send("~rv\r\n", 400ms), "?" + Firmware);
}

struct MalformedCase {
    MalformedEvent Kind;
    std::string Bytes;
};

// The second argument is the tag code to put into the event. It's copied as given, so the plain
// word "CODE" shows where it lands; kinds without a code field ignore it.
TEST(MalformedEventTest, BytesAreExactlyTheBrokenPacket) {
    const MalformedCase cases[] = {
        {MalformedEvent::EmptyMemoryEvent, "~eA0000\r\n"},
        {MalformedEvent::ShortTagRead, "~eTAB\r\n"},
        {MalformedEvent::TooFewMemoryFields, "~eA00000,0\r\n"},
        {MalformedEvent::OddMemoryField, "~eA00000,0,CODE,123\r\n"},
        {MalformedEvent::UnparsableErrorField, "~eAZZZZ0,0,CODE\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Text(MalformedEventBytes(c.Kind, "CODE")), c.Bytes);
    }
}

}  // namespace
}  // namespace Varendal::Rfid::Sim
