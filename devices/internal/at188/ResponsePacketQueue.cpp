/*
 * Files received packets into one queue per two-byte identifier and lets other threads take them
 * by identifier, from one queue or from several at once. A queue is created the first time its
 * identifier is used, by an add or by a take, so a taker can wait before the first packet arrives.
 * Finding an existing queue needs no lock; creating one does. A periodic cleanup drops packets
 * that stayed unclaimed too long, and Dispose stops that cleanup before it disposes the queues.
 */
#include "devices/internal/at188/ResponsePacketQueue.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "devices/TraceSources.h"
#include "devices/internal/at188/Commands.h"
#include "platform/Errors.h"
#include "platform/PeriodicTimer.h"

namespace Varendal::Rfid::Devices::Internal::AT188 {

namespace {

// The event pump listens for six commands; lists up to this size need no allocation.
constexpr std::size_t kInlineCommands = 8;

// Decides the capacity of a new queue: the identifiers listed here get an unbounded one, so no
// event is dropped for lack of room. An identifier left out, even an unknown one, is treated as an
// answer and limited to MaxPacketsPerAnswer.
bool IsEvent(AT188::Command command) {
    return command == Commands::StartedInventoryEvent() ||
           command == Commands::StartedReadMemoryEvent() ||
           command == Commands::StartedWriteMemoryEvent() || command == Commands::TagReadEvent() ||
           command == Commands::MemoryReadEvent() || command == Commands::StoppedEvent();
}

}  // namespace

ResponsePacketQueue::ResponsePacketQueue(std::chrono::milliseconds maxResponsePacketAge)
    : ResponsePacketQueue(
          maxResponsePacketAge, [] { return std::chrono::steady_clock::now(); }, true) {}

// The throttle is built from the member _clock, since the parameter has been moved from by then.
// Members are initialised in declaration order, so _clock must stay declared before
// _droppedAnswerWarnings.
ResponsePacketQueue::ResponsePacketQueue(std::chrono::milliseconds maxResponsePacketAge,
                                         Clock clock, bool startCleanupTimer)
    : _maxResponsePacketAge(maxResponsePacketAge),
      _clock(std::move(clock)),
      _droppedAnswerWarnings(std::chrono::seconds(1), _clock) {
    if (maxResponsePacketAge < std::chrono::milliseconds{0}) {
        throw Platform::ArgumentOutOfRangeError("maxResponsePacketAge",
                                                "La durée ne peut pas être négative.");
    }
    if (!_clock) {
        throw Platform::ArgumentNullError("clock");
    }
    // The timer is created last, after the checks: a constructor that throws does not run the
    // destructor, so nothing would stop a timer started earlier. With an age of 30 s and runs at
    // 30 s and 60 s, a packet filed at 1 s is 29 s old at the first run and stays until the
    // second.
    if (startCleanupTimer) {
        _cleanupTimer.store(new Platform::PeriodicTimer(
            [this] { RunCleanup(); }, maxResponsePacketAge, maxResponsePacketAge));
    }
}

// The cleanup callback holds `this`, so the timer must be stopped before the members are
// destroyed.
ResponsePacketQueue::~ResponsePacketQueue() {
    Dispose();
}

// Looks the queue up in two steps, the first byte choosing a row and the second a slot in it:
// {'e', 'T'} is row 101, slot 84. A missing row or slot leads to the locked path.
ResponsePacketBlockingCollection& ResponsePacketQueue::GetBlockingCollection(
    AT188::Command command) {
    // Acquire pairs with the release in AddBlockingCollection: a queue seen here is fully built.
    if (CollectionRow* row = _blockingCollections[command.Code()].load(std::memory_order_acquire)) {
        if (auto* collection = row->Slots[command.SubCode()].load(std::memory_order_acquire)) {
            return *collection;  // after Dispose it fails every use by itself
        }
    }
    return AddBlockingCollection(command);
}

ResponsePacketBlockingCollection& ResponsePacketQueue::AddBlockingCollection(
    AT188::Command command) {
    // Two threads may both have missed the same queue on the unlocked path. Row and slot are
    // therefore read again under the lock, and the second thread finds what the first one created.
    std::lock_guard guard(_blockingCollectionsLock);
    if (_blockingCollectionsDisposed) {
        throw Platform::ObjectDisposedError("ResponsePacketQueue");
    }
    auto& rowSlot = _blockingCollections[command.Code()];
    CollectionRow* row = rowSlot.load(std::memory_order_relaxed);
    if (row == nullptr) {
        row = _collectionRows.emplace_back(std::make_unique<CollectionRow>()).get();
        // The row is published while its slots are still empty. A reader that sees it now finds a
        // null slot and comes here to wait for the lock.
        rowSlot.store(row, std::memory_order_release);
    }
    auto& slot = row->Slots[command.SubCode()];
    ResponsePacketBlockingCollection* collection = slot.load(std::memory_order_relaxed);
    if (collection == nullptr) {
        const std::size_t capacity =
            IsEvent(command) ? ResponsePacketBlockingCollection::Unbounded : MaxPacketsPerAnswer;
        // The owning list takes the queue before the slot publishes it. RunCleanup and Dispose
        // walk this list, so a queue absent from it would be neither cleaned nor disposed.
        collection = _collectionsInCreationOrder
                         .emplace_back(std::make_unique<ResponsePacketBlockingCollection>(capacity))
                         .get();
        slot.store(collection, std::memory_order_release);
    }
    return *collection;
}

void ResponsePacketQueue::Add(std::shared_ptr<ResponsePacket> responsePacket) {
    if (!responsePacket) {
        throw Platform::ArgumentNullError("responsePacket");
    }
    // Stamped before it is visible, so the cleanup never meets an unstamped packet.
    responsePacket->SetEnqueueTime(_clock());
    // The identifier is copied out first because the pointer is moved away in the next statement,
    // while the warning still needs it.
    const AT188::Command command = responsePacket->Command();
    if (GetBlockingCollection(command).Add(std::move(responsePacket)) != 0) {
        WarnDroppedAnswer(command);
    }
}

void ResponsePacketQueue::AddRange(std::span<std::shared_ptr<ResponsePacket>> responsePackets) {
    // The whole range is checked before anything is stamped or filed, so a null in the middle
    // leaves the queues untouched.
    for (const auto& packet : responsePackets) {
        if (!packet) {
            throw Platform::ArgumentNullError("responsePackets");
        }
    }
    const TimePoint now = _clock();
    for (const auto& packet : responsePackets) {
        packet->SetEnqueueTime(now);
    }
    std::vector<AT188::Command> dropped;
    {
        ResponsePacketBlockingCollection::Wakeups wakeups;
        std::size_t start = 0;
        // Files each run of neighbours with the same identifier in one call. Identifiers A A B A
        // give the runs 0 to 1, 2, and 3; order within each queue is kept.
        while (start < responsePackets.size()) {
            const AT188::Command command = responsePackets[start]->Command();
            std::size_t end = start + 1;
            while (end < responsePackets.size() && responsePackets[end]->Command() == command) {
                ++end;
            }
            if (GetBlockingCollection(command).AddRange(responsePackets.subspan(start, end - start),
                                                        wakeups) != 0) {
                dropped.push_back(command);
            }
            start = end;
        }
        // Wake-ups gathered from all the runs are carried out here, once the whole range is filed;
        // the warnings come after them, so tracing does not delay the takers.
        wakeups.Run();
    }
    for (const AT188::Command command : dropped) {
        WarnDroppedAnswer(command);
    }
}

void ResponsePacketQueue::WarnDroppedAnswer(AT188::Command command) {
    // Admit decides whether this warning may be written now. When it may, the value it returns is
    // the number of warnings held back, which is added to the message.
    if (auto heldBack = _droppedAnswerWarnings.Admit()) {
        TraceSources::Default().TraceEvent(
            Platform::TraceEventType::Warning, 0,
            Platform::TraceThrottle::WithHeldBackCount(
                fmt::format("Réponse [{}] non réclamée écartée : au plus {} réponses non "
                            "réclamées sont gardées par identifiant.",
                            command.ToString(), MaxPacketsPerAnswer),
                *heldBack));
    }
}

bool ResponsePacketQueue::TryTake(std::shared_ptr<ResponsePacket>& responsePacket,
                                  AT188::Command command, std::chrono::milliseconds timeout,
                                  std::stop_token cancellationToken) {
    // Cleared first, so a take that yields nothing does not leave the caller with a packet from an
    // earlier call.
    responsePacket = nullptr;
    return GetBlockingCollection(command).TryTake(responsePacket, timeout,
                                                  std::move(cancellationToken));
}

Platform::Task<std::optional<std::shared_ptr<ResponsePacket>>> ResponsePacketQueue::TakeAsync(
    AT188::Command command, std::chrono::milliseconds timeout, std::stop_token cancellationToken) {
    // Looking up the queue can throw, for instance after Dispose. The failure is put into the
    // task, so a caller meets it when awaiting and needs no second handler around the call.
    try {
        return GetBlockingCollection(command).TakeAsync(timeout, std::move(cancellationToken));
    } catch (...) {
        return Platform::FromException<std::optional<std::shared_ptr<ResponsePacket>>>(
            std::current_exception());
    }
}

ResponsePacketBlockingCollection::Reservation ResponsePacketQueue::ReserveNext(
    AT188::Command command, std::stop_token cancellationToken) {
    return GetBlockingCollection(command).ReserveNext(std::move(cancellationToken));
}

namespace {

// Hands `use` the collections of `commands`, in their order: on the stack for
// the usual few, on the heap past that. Refuses an empty list.
template <typename Resolve, typename Use>
void WithCollections(std::span<const AT188::Command> commands, Resolve resolve, Use use) {
    if (commands.empty()) {
        throw Platform::ArgumentError("commands",
                                      "La liste ne peut pas être vide. (Paramètre 'commands')");
    }
    std::array<ResponsePacketBlockingCollection*, kInlineCommands> inlineCollections{};
    std::vector<ResponsePacketBlockingCollection*> heapCollections;
    std::span<ResponsePacketBlockingCollection*> collections;
    // Eight identifiers still fit on the stack; nine use the vector.
    if (commands.size() <= inlineCollections.size()) {
        collections = std::span(inlineCollections).first(commands.size());
    } else {
        heapCollections.resize(commands.size());
        collections = heapCollections;
    }
    // Every queue is resolved before `use` runs, so identifiers without a packet so far get their
    // queue and can be waited on too.
    for (std::size_t i = 0; i < commands.size(); ++i) {
        collections[i] = &resolve(commands[i]);
    }
    // The span points into local storage and is valid only until `use` returns. `use` is called
    // exactly once, which lets the callers move their cancellation token inside it.
    use(collections);
}

}  // namespace

std::shared_ptr<ResponsePacket> ResponsePacketQueue::TakeFromAny(
    std::span<const AT188::Command> commands, std::stop_token cancellationToken) {
    std::shared_ptr<ResponsePacket> responsePacket;
    WithCollections(
        commands, [this](AT188::Command c) -> auto& { return GetBlockingCollection(c); },
        [&](std::span<ResponsePacketBlockingCollection*> collections) {
            ResponsePacketBlockingCollection::TakeFromAny(collections, responsePacket,
                                                          std::move(cancellationToken));
        });
    return responsePacket;
}

void ResponsePacketQueue::TakeAllFromAny(
    std::span<const AT188::Command> commands,
    std::vector<std::shared_ptr<ResponsePacket>>& responsePackets,
    std::stop_token cancellationToken) {
    WithCollections(
        commands, [this](AT188::Command c) -> auto& { return GetBlockingCollection(c); },
        [&](std::span<ResponsePacketBlockingCollection*> collections) {
            ResponsePacketBlockingCollection::TakeAllFromAny(collections, responsePackets,
                                                             std::move(cancellationToken));
        });
}

std::unique_ptr<ResponsePacketBlockingCollection::StandingTake> ResponsePacketQueue::StandingTake(
    std::span<const AT188::Command> commands, std::stop_token cancellationToken) {
    std::unique_ptr<ResponsePacketBlockingCollection::StandingTake> take;
    WithCollections(
        commands, [this](AT188::Command c) -> auto& { return GetBlockingCollection(c); },
        [&](std::span<ResponsePacketBlockingCollection*> collections) {
            take = std::make_unique<ResponsePacketBlockingCollection::StandingTake>(
                collections, std::move(cancellationToken));
        });
    return take;
}

// Asking about an identifier that was never used creates its empty queue, and fails once this
// object is disposed.
std::size_t ResponsePacketQueue::Count(AT188::Command command) {
    return GetBlockingCollection(command).Count();
}

std::size_t ResponsePacketQueue::DiscardWaiting(AT188::Command command) {
    auto& collection = GetBlockingCollection(command);
    std::size_t discarded = 0;
    // Runs until the queue is found empty, so packets filed by another thread during the loop are
    // discarded and counted as well.
    while (collection.TryTakeNow()) {
        ++discarded;
    }
    return discarded;
}

void ResponsePacketQueue::RunCleanup() {
    const TimePoint now = _clock();
    std::vector<std::shared_ptr<ResponsePacket>> removed;
    try {
        std::vector<ResponsePacketBlockingCollection*> snapshot;
        {
            // The lock covers only the copying of the pointers, so scanning long queues does not
            // hold up the creation of new ones. The pointers stay good because the destructor,
            // through Dispose, waits for a running cleanup.
            std::lock_guard guard(_blockingCollectionsLock);
            if (_blockingCollectionsDisposed) {
                return;
            }
            snapshot.reserve(_collectionsInCreationOrder.size());
            for (const auto& collection : _collectionsInCreationOrder) {
                snapshot.push_back(collection.get());
            }
        }
        // Only the stale packets move: the young ones keep their place ahead
        // of what is filed meanwhile, and their takers never find them gone.
        const auto stale = [&](const std::shared_ptr<ResponsePacket>& packet) {
            // A packet exactly at the age limit is already stale. One stamped after `now` was read
            // has a negative age and stays, unless the clock has moved past the limit.
            return now - packet->EnqueueTime() >= _maxResponsePacketAge;
        };
        for (ResponsePacketBlockingCollection* collection : snapshot) {
            collection->RemoveIf(stale, removed);
        }
    } catch (const Platform::ObjectDisposedError&) {
        // Dispose overtook this run: the packets go with their queues, nothing to report.
        return;
    }
    if (removed.empty()) {
        return;
    }
    std::string message = fmt::format("{} paquet(s) de réponse nettoyé(s) :", removed.size());
    // The message names at most MaxPacketsNamed packets and gives the rest as a number, so a large
    // cleanup still writes a short warning.
    const std::size_t named = std::min(removed.size(), MaxPacketsNamed);
    for (std::size_t i = 0; i < named; ++i) {
        message += "\n[";
        message += removed[i]->Command().ToString();
        message += "]";
    }
    if (removed.size() > named) {
        message += fmt::format("\n... et {} autre(s).", removed.size() - named);
    }
    TraceSources::Default().TraceEvent(Platform::TraceEventType::Warning, 0, message);
}

// May be called repeatedly and from several threads: the exchange gives the timer to one caller
// only, and the others find null and go on to the queues.
void ResponsePacketQueue::Dispose() {
    // The timer goes first, and its Dispose waits for a running cleanup to end.
    if (Platform::PeriodicTimer* timer = _cleanupTimer.exchange(nullptr)) {
        timer->Dispose();
        delete timer;
    }
    // No queue is created once the flag is set, so the list is complete. The
    // queues are disposed outside the lock: that fails waiting tasks. Every
    // caller disposes them all (a queue's Dispose is idempotent).
    std::vector<ResponsePacketBlockingCollection*> collections;
    {
        std::lock_guard guard(_blockingCollectionsLock);
        // Setting the flag and copying the list under one lock leaves no gap: a queue is either
        // created before and copied here, or its creation is refused.
        _blockingCollectionsDisposed = true;
        collections.reserve(_collectionsInCreationOrder.size());
        for (const auto& collection : _collectionsInCreationOrder) {
            collections.push_back(collection.get());
        }
    }
    for (ResponsePacketBlockingCollection* collection : collections) {
        collection->Dispose();
    }
}

}  // namespace Varendal::Rfid::Devices::Internal::AT188
