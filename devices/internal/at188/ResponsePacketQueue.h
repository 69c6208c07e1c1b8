// Received packets filed by command, waiting for whoever claims them.
//
// Promises:
// - Any thread may call every member at any time: the serial receiver adds,
//   request senders take one command with a time-out, the event pump takes
//   from several commands, the cleanup timer sweeps. The object takes no lock
//   of its own beyond the get-or-add of a command's queue, which is atomic:
//   two threads asking for the same new command get the same queue.
// - Packets of one command come out in the order they were added.
// - The queue of an answer identifier (any but the six event identifiers)
//   keeps at most MaxPacketsPerAnswer packets: filing one more drops the
//   oldest, with a Warning that is written at most once a second (the next
//   one says how many were held back). Event queues are not bounded: the
//   event pump takes them as they come.
// - A packet is stamped with the queue's clock before it becomes visible.
// - ReserveNext takes a place in line for the next packet of a command:
//   packets go to the places taken for their command in the order they were
//   taken (ahead of blocking takes), so requests that take theirs before
//   they are written each get one answer, in order, however fast it comes.
//   Taking a place discards only the packets filed while no place was taken
//   (late answers to requests that gave up).
// - The cleanup (RunCleanup) discards packets at least MaxResponsePacketAge()
//   old, leaving the others where they are and whoever waits undisturbed,
//   and, when it discarded any, writes one Warning to
//   TraceSources::Default() listing them: command by command in the order the
//   commands were first used, and in arrival order within one command; past
//   the first 20 packets it gives the count of the rest. The production constructor
//   runs it on its own timer every MaxResponsePacketAge(), first after one period.
// - Dispose() stops the timer (waiting for a running cleanup to end), then
//   disposes every command's queue: waiting takes and places wake up with
//   ObjectDisposedError, and every later Add, TryTake, TakeFromAny,
//   ReserveNext or DiscardWaiting fails with it. Idempotent. A cleanup run that overlaps
//   Dispose ends quietly. The owner stops every thread that uses the queue
//   before it destroys the object.
// Failures: ArgumentNullError("responsePacket") for a null packet,
// ArgumentError("commands") for an empty command list,
// ArgumentOutOfRangeError for a negative time-out or age,
// OperationCanceledError for a cancelled take, ObjectDisposedError after
// Dispose.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "devices/internal/at188/Command.h"
#include "devices/internal/at188/ResponsePacket.h"
#include "devices/internal/at188/ResponsePacketBlockingCollection.h"
#include "platform/Task.h"
#include "platform/TraceThrottle.h"

namespace Varendal::Platform {
class PeriodicTimer;
}

namespace Varendal::Rfid::Devices::Internal::AT188 {

class ResponsePacketQueue {
  public:
    using TimePoint = ResponsePacket::TimePoint;
    // The clock for stamps and ages; called from any thread, so it must be thread-safe.
    using Clock = std::function<TimePoint()>;

    static constexpr std::size_t MaxPacketsPerAnswer = 256;
    // Packets the cleanup warning names one by one.
    static constexpr std::size_t MaxPacketsNamed = 20;

    // Stamps with the steady clock and starts the cleanup timer.
    explicit ResponsePacketQueue(std::chrono::milliseconds maxResponsePacketAge);
    // For tests: the given clock, and the timer only when `startCleanupTimer`;
    // without it the cleanup runs only when RunCleanup() is called.
    ResponsePacketQueue(std::chrono::milliseconds maxResponsePacketAge, Clock clock,
                        bool startCleanupTimer);
    ~ResponsePacketQueue();
    ResponsePacketQueue(const ResponsePacketQueue&) = delete;
    ResponsePacketQueue& operator=(const ResponsePacketQueue&) = delete;

    std::chrono::milliseconds MaxResponsePacketAge() const noexcept {
        return _maxResponsePacketAge;
    }

    // Stamps the packet with the current time and files it under its command. Never blocks.
    void Add(std::shared_ptr<ResponsePacket> responsePacket);

    // Adds the packets in their order, as Add would one by one, stamped with
    // one time: each run of one command under one lock, and whoever waits is
    // woken once, after the last packet is filed. Never blocks.
    void AddRange(std::span<std::shared_ptr<ResponsePacket>> responsePackets);

    // Takes the oldest packet of `command`, waiting up to `timeout` (zero: only
    // what is there; ResponsePacketBlockingCollection::Infinite: no limit).
    // Returns false with `responsePacket` null when the time-out elapsed first.
    // A stop requested before or during the wait fails with
    // OperationCanceledError and takes nothing.
    bool TryTake(std::shared_ptr<ResponsePacket>& responsePacket, AT188::Command command,
                 std::chrono::milliseconds timeout, std::stop_token cancellationToken = {});

    // The same wait without blocking a thread: the task yields the packet, or
    // nothing when the time-out elapsed first, and fails with
    // OperationCanceledError or ObjectDisposedError. A packet filed while the
    // task waits is handed to it by the filing thread; the awaiter resumes on
    // its scheduler (the pool when it had none).
    Platform::Task<std::optional<std::shared_ptr<ResponsePacket>>> TakeAsync(
        AT188::Command command, std::chrono::milliseconds timeout,
        std::stop_token cancellationToken = {});

    // A place in line for the next packet of `command` (see
    // ResponsePacketBlockingCollection::Reservation), taken before the request
    // that asks for it is written. The packets waiting at that moment were
    // filed while nobody had a place: they are discarded and counted in the
    // reservation's Discarded(). A stop of `cancellationToken` ends the place
    // as cancelled. The reservation may outlive this object.
    ResponsePacketBlockingCollection::Reservation ReserveNext(
        AT188::Command command, std::stop_token cancellationToken = {});

    // Takes the oldest packet of the earliest listed command that has one,
    // waiting without limit when none has. A packet already waiting is returned
    // even when the token is stopped; a stop during the wait fails with
    // OperationCanceledError.
    std::shared_ptr<ResponsePacket> TakeFromAny(std::span<const AT188::Command> commands,
                                                std::stop_token cancellationToken = {});

    // Takes every packet waiting for any of `commands`, command by command in
    // list order (what repeated TakeFromAny calls would give while nothing is
    // filed), appending them to `responsePackets`; waits without limit while
    // none waits, and fails as TakeFromAny does.
    void TakeAllFromAny(std::span<const AT188::Command> commands,
                        std::vector<std::shared_ptr<ResponsePacket>>& responsePackets,
                        std::stop_token cancellationToken = {});

    // A take that stays registered with the queues of `commands` (the event
    // pump's): its TakeAll takes and waits as TakeAllFromAny does, for one
    // thread at a time, until `cancellationToken` stops. It must be destroyed
    // before this object. Fails as TakeAllFromAny does.
    std::unique_ptr<ResponsePacketBlockingCollection::StandingTake> StandingTake(
        std::span<const AT188::Command> commands, std::stop_token cancellationToken = {});

    // Takes away, without waiting, every packet already waiting for `command`;
    // returns how many.
    std::size_t DiscardWaiting(AT188::Command command);

    // How many packets wait for `command`.
    std::size_t Count(AT188::Command command);

    // One cleanup run, the timer's work; tests call it directly.
    void RunCleanup();

    void Dispose();

  private:
    // One row of the command table: the queues of one first identifier byte.
    struct CollectionRow {
        std::array<std::atomic<ResponsePacketBlockingCollection*>, 256> Slots{};
    };

    ResponsePacketBlockingCollection& GetBlockingCollection(AT188::Command command);
    void WarnDroppedAnswer(AT188::Command command);
    ResponsePacketBlockingCollection& AddBlockingCollection(AT188::Command command);

    const std::chrono::milliseconds _maxResponsePacketAge;
    const Clock _clock;
    Platform::TraceThrottle _droppedAnswerWarnings;

    // The concurrent map from command to queue: a table indexed by the two
    // identifier bytes whose rows appear on first use. Finding an existing
    // queue is two atomic loads; only creating one takes the lock, which makes
    // get-or-add atomic. Queues are never removed before destruction, so the
    // references handed out stay valid.
    std::array<std::atomic<CollectionRow*>, 256> _blockingCollections{};
    // Guards creation, the owners below and _blockingCollectionsDisposed.
    std::mutex _blockingCollectionsLock;
    std::vector<std::unique_ptr<CollectionRow>> _collectionRows;
    std::vector<std::unique_ptr<ResponsePacketBlockingCollection>> _collectionsInCreationOrder;
    bool _blockingCollectionsDisposed = false;

    // Owned; taken away exactly once by Dispose, so concurrent Dispose calls
    // cannot both release it.
    std::atomic<Platform::PeriodicTimer*> _cleanupTimer{nullptr};
};

}  // namespace Varendal::Rfid::Devices::Internal::AT188
