// The simulated reader's behaviour, free of threads, descriptors and clocks:
// request bytes in, answer and event bytes out, with the current time passed
// in by the caller.
//
// The caller feeds what the client sent with Receive(), calls Advance() when
// NextDue() has come (tag reads, late answers, memory results, the automatic
// stop), and sends what TakeOutput() returns. HangUpRequested() says that the
// line must be dropped. Not thread-safe: one owner at a time (Simulator
// guards it with its lock). Behaviour in short (see Simulator.h for the full
// account): identity, battery and option queries are answered at once; option
// changes are refused with BusyDevice while an inventory or memory operation
// runs; "af" starts an inventory reporting one "eT" per tick round-robin over
// the tags; "ar"/"aw" answer "Ar"/"Aw", then after MemoryOperationTime "eA"
// with the result and "As"; "as" stops whatever runs and answers "As".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sim/RequestSplitter.h"
#include "sim/SimulatedTag.h"
#include "sim/SimulatorOptions.h"

namespace Varendal::Rfid::Sim {

enum class Activity { Idle, Inventory, ReadMemory, WriteMemory };

class ReaderCore {
  public:
    // Fails with ArgumentOutOfRangeError for a battery level outside 0..4, a
    // negative rate, a nearest tag outside the population or a malformed tag code.
    explicit ReaderCore(const SimulatorOptions& options);

    // Handles the requests the bytes complete; returns them in arrival order.
    std::vector<ReceivedRequest> Receive(std::span<const std::uint8_t> bytes, TimePoint now);
    // Runs everything that is due at `now`.
    void Advance(TimePoint now);
    // When Advance() next has something to do; none when nothing is scheduled.
    std::optional<TimePoint> NextDue() const;
    // The bytes to send, in order; empties the outbox.
    Bytes TakeOutput() { return std::exchange(_output, {}); }
    bool HangUpRequested() const { return _hangUp; }
    // Forgets a past hang-up, for a fresh line. The reader's state is kept.
    void ClearHangUp() { _hangUp = false; }

    void AddFault(Fault fault);
    // Queues bytes for sending now, outside any packet.
    void SendRaw(const Bytes& bytes);
    void SendMalformedEvent(MalformedEvent kind);
    void RequestHangUp() { _hangUp = true; }

    void SetBatteryLevel(int level);
    void SetNearestTag(std::optional<std::size_t> index);

    int BatteryLevel() const { return _batteryLevel; }
    bool ScanButtonEnabled() const { return _scanButtonEnabled; }
    bool ContinuousMode() const { return _continuousMode; }
    Activity CurrentActivity() const { return _activity; }
    const std::vector<SimulatedTag>& Tags() const { return _tags; }
    // Tag-read events put in the outbox since construction.
    std::size_t TagReadsSent() const { return _tagReadsSent; }

  private:
    using Action = std::function<void(TimePoint due, TimePoint now)>;

    void Handle(const ReceivedRequest& request, std::vector<Fault> faults, TimePoint now);
    void Dispatch(const ReceivedRequest& request, std::optional<int> error, TimePoint now);
    void SetOption(const ReceivedRequest& request, std::optional<int> error, bool& option);
    void StartInventory(TimePoint now);
    void TagTick(std::uint64_t activityId, TimePoint due, TimePoint now);
    void StartMemoryOperation(const ReceivedRequest& request, std::optional<int> error,
                              TimePoint now);
    void FinishMemoryOperation(const ReceivedRequest& request, std::optional<int> error);
    void EndActivity();
    void Answer(const std::string& identifier, int errorCode, const std::string& payload = {});
    // Queues a packet unless it is the one to withhold; true when queued.
    bool Emit(const Bytes& bytes);
    void Schedule(TimePoint due, Action action);
    const SimulatedTag* NearestTag() const;
    bool IsBusy() const { return _activity != Activity::Idle; }

    std::string _firmwareVersion;
    std::string _serialNumber;
    int _batteryLevel;
    bool _scanButtonEnabled;
    bool _continuousMode;
    std::vector<SimulatedTag> _tags;
    std::optional<std::size_t> _nearestTag;
    double _tagReadsPerSecond;
    std::optional<std::chrono::milliseconds> _autoStopAfter;
    std::chrono::milliseconds _memoryOperationTime;
    UnknownRequestPolicy _unknownRequests;

    RequestSplitter _splitter;
    std::vector<Fault> _faults;
    std::map<std::pair<TimePoint, std::uint64_t>, Action> _schedule;
    std::uint64_t _scheduleSequence = 0;
    Activity _activity = Activity::Idle;
    // Changes whenever an activity starts or ends, so that scheduled work of a
    // finished activity recognises itself as stale.
    std::uint64_t _activityId = 0;
    std::size_t _nextTag = 0;
    std::size_t _tagReadsSent = 0;
    Bytes _output;
    bool _withholdNext = false;
    bool _hangUp = false;
};

}  // namespace Varendal::Rfid::Sim
