// A simulated AT188 reader on a pseudo-terminal, for tests and for running the
// application without hardware.
//
//     Sim::SimulatorOptions options;          // defaults: see SimulatorOptions.h
//     options.Tags = Sim::GeneratedTags(10);
//     Sim::Simulator sim(options);
//     sim.Start();
//     connect the driver to sim.PortName() (e.g. "/dev/pts/7") ...
//     ASSERT_TRUE(sim.WaitForRequestCount(3, 5s));
//     EXPECT_EQ(sim.Requests()[0].Identifier, "rv");
//
// Promises:
// - Every member may be called from any thread at any time; the reader's
//   state is behind one lock. The simulator has one thread of its own (the
//   pseudo-terminal host, PtyHost.h) from Start() to Stop() or a hang-up.
//   Stop() joins it; the destructor calls Stop(). The notifications of
//   SimulatorOptions run on that thread, without the lock held; Start() and
//   Stop() from inside them fail with InvalidOperationError.
// - Start() opens a new pseudo-terminal (and the link, when asked) and fails
//   with std::system_error when it cannot; Start() while running fails with
//   InvalidOperationError. After Stop() or a hang-up, Start() serves the same
//   reader (same tags, memory and settings) on a new pseudo-terminal, under
//   a new PortName() (the link, if any, points to it).
// - Invalid arguments fail with ArgumentOutOfRangeError.
//
// The reader, packet by packet (an answer is 7E, identifier, four upper-case
// hex digits of error, payload, 0D 0A; "eT" has no error field):
//   rv -> Rv 0000 firmware version ("2.07b ")
//   rS -> RS 0000 serial number ("188A-004411")
//   re -> Re 0000 battery level digit 0..4 (3)
//   rk -> Rk 0000 "1"/"0" scan button enabled (1);  rc -> Rc 0000 "1"/"0" continuous mode (0)
//   wk "0"/"1" -> Wk 0000, empty payload; wc likewise -> Wc. Refused with
//        BusyDevice FFFC while an inventory or memory operation runs, with
//        ParameterError FFFB for another payload; a refused set changes nothing.
//        Continuous mode is only remembered; it does not change inventories.
//   af -> Af 0000, then one "eT<code>" per tick at TagReadsPerSecond, round-robin
//        over the tags, until "as" (-> As 0000) or AutoStopAfter (-> As 0000).
//   ar "bank,wordaddr,wordcount" (hex) -> Ar 0000; MemoryOperationTime later
//        eA <error> "0,0,<code>,<HEX>" then As 0000. Errors: MemoryOverrun 0003
//        when the range runs past the bank's end, MemoryLocked 0004 for a
//        Locked bank, ParameterError FFFB for a malformed payload; a failed or
//        empty read has no data field ("0,0,<code>").
//   aw "bank,wordaddr,wordcount,WORD,..." -> Aw 0000; later eA <error> "0,0,<code>"
//        then As 0000. The words change the tag, so later reads (and, for the EPC
//        bank, the code it reports) see them. MemoryLocked for a write-locked or
//        locked bank, MemoryOverrun, ParameterError when the count does not match
//        the words or a word is not four hex digits. <code> is the code before the write.
//   Memory operations address the nearest tag; with none in range only
//        "Ar"/"Aw" and "As" come, without "eA".
//   af/ar/aw while busy -> Af/Ar/Aw FFFC and nothing else; the running activity goes on.
//   as -> As 0000 always, also when idle; it ends an inventory or abandons a
//        memory operation (no "eA" then).
//   anything else -> see SimulatorOptions::UnknownRequests (default: answer
//        FFFD under the identifier with its first letter upper-cased).
// Bytes outside packets are ignored. A request longer than
// RequestSplitter::MaxRequestLength (far above the largest the application
// builds) is handled as if failed with ParameterError FFFB (see FailNextAnswer). Banks: Reserved 8
// bytes, EPC 16 (CRC, PC, 12-byte code), TID 12 (write-locked), User 64; see SimulatedTag.h.
//
// Faults (each applies to the next matching request, see Fault.h; `request` is
// two identifier characters such as "rv", none for any request):
//   WithholdNextAnswer: the first packet the request would produce is not sent
//        (for "af" the "Af"; the inventory still runs and reports tags).
//   DelayNextAnswer: the whole request is handled `delay` later: a late answer.
//   FailNextAnswer: queries, sets, "af", "as" and unknown requests are answered
//        with that error code and an empty payload and change nothing; "ar"/"aw"
//        answer "Ar"/"Aw" 0000 and put the code into "eA" (nothing is written).
//   AddFault: any Fault, e.g. garbage before, or a malformed event after, the answer.
//   SendGarbage, SendMalformedEvent: bytes sent right away, between packets.
//   HangUp: closes the line now; waiting output is dropped; the client sees a
//        hang-up (POLLHUP, reads of 0, EIO on write).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/PtyHost.h"
#include "sim/ReaderCore.h"
#include "sim/SimulatorOptions.h"

namespace Varendal::Rfid::Sim {

class Simulator final : private PtyHost::Peer {
  public:
    // Fails with ArgumentOutOfRangeError for invalid options (see ReaderCore).
    explicit Simulator(SimulatorOptions options = {});
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    void Start();
    // Idempotent; removes the link.
    void Stop();
    // The slave's path once started (kept after Stop), empty before.
    std::string PortName() const;
    // Started and neither stopped nor hung up.
    bool IsRunning() const;
    bool IsHungUp() const;
    bool WaitForHangUp(std::chrono::milliseconds timeout) const;

    // --- Faults ---
    void WithholdNextAnswer(std::optional<std::string> request = std::nullopt);
    void DelayNextAnswer(std::chrono::milliseconds delay,
                         std::optional<std::string> request = std::nullopt);
    void FailNextAnswer(int errorCode, std::optional<std::string> request = std::nullopt);
    void AddFault(Fault fault);
    void SendGarbage(Bytes bytes = DefaultGarbage());
    void SendMalformedEvent(MalformedEvent kind);
    void HangUp();
    // The reader stops taking bytes from the line (requests fill it and are
    // not answered) until ResumeReading(); kept across Start().
    void StopReading();
    void ResumeReading();

    // --- The reader's state ---
    void SetBatteryLevel(int level);  // 0..4
    // The tag memory operations address; none: no tag in range.
    void SetNearestTag(std::optional<std::size_t> index);
    int BatteryLevel() const;
    bool ScanButtonEnabled() const;
    bool ContinuousMode() const;
    Activity CurrentActivity() const;
    // The codes the tags currently report, in population order.
    std::vector<std::string> TagCodes() const;
    // A copy of one bank of one tag (index into the population).
    Bytes TagMemory(std::size_t tag, Bank bank) const;

    // --- What the client sent ---
    // Every request received since construction (or ClearRequests()), in arrival order.
    std::vector<ReceivedRequest> Requests() const;
    // True once at least `count` requests are recorded; false when `timeout` passed first.
    bool WaitForRequestCount(std::size_t count, std::chrono::milliseconds timeout) const;
    void ClearRequests();
    // Tag-read events sent since construction, over every inventory (a withheld one not
    // counted); with DroppedBytes() at 0 the client has received them all or has them coming.
    std::size_t TagReadsSent() const;
    // Bytes of output dropped because the client did not read (see PtyHost.h).
    std::size_t DroppedBytes() const;

  private:
    Step Exchange(TimePoint now, std::span<const std::uint8_t> received, bool mayProduce) override;
    void HungUp() override;
    // Runs `change` on the core under the lock, then wakes the host so that
    // new output or schedules take effect.
    template <typename F>
    void Mutate(F&& change);
    std::shared_ptr<PtyHost> Host() const;
    static void CheckRequest(const std::optional<std::string>& request);

    const SimulatorOptions _options;

    mutable std::mutex _mutex;
    mutable std::condition_variable _changed;
    ReaderCore _core;
    std::vector<ReceivedRequest> _requests;
    bool _hungUp = false;

    mutable std::mutex _lifecycleMutex;
    std::shared_ptr<PtyHost> _host;
    std::string _portName;
    std::size_t _droppedBefore = 0;
    bool _reading = true;  // under _lifecycleMutex
};

}  // namespace Varendal::Rfid::Sim
