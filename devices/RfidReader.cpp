#include "devices/RfidReader.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>

#include "devices/MemoryReadEventArgs.h"
#include "devices/TraceSources.h"
#include "devices/internal/IReader.h"
#include "devices/internal/ReaderFactory.h"
#include "platform/Errors.h"
#include "platform/PeriodicTimer.h"
#include "platform/TaskCompletionSource.h"
#include "platform/ThreadPool.h"
#include "platform/TraceThrottle.h"
#include "platform/UnhandledFailure.h"

namespace Varendal::Rfid::Devices {

using Internal::IReader;
using Platform::InvalidOperationError;
using Platform::OperationCanceledError;
using Platform::Task;

namespace {

constexpr std::string_view NotConnectedMessage = "Le lecteur RFID n'est pas connecté.";
constexpr std::string_view AlreadyConnectedMessage = "Le lecteur RFID est déjà connecté.";
constexpr std::string_view ActionInProgressMessage = "Une autre action est déjà en cours.";
constexpr std::string_view ReadFailedMessage = "La lecture mémoire a échoué avec le code d'erreur ";
constexpr std::string_view WriteFailedMessage =
    "L'écriture mémoire a échoué avec le code d'erreur ";

// How long Disconnect and Dispose wait for the stop request they send: the
// reader's request time-out.
constexpr std::chrono::seconds StopTimeout{3};
// Tag reads waiting for the scheduler past which further reads that are not distinct are dropped.
constexpr std::size_t MaxPendingTagReads = 10'000;
constexpr std::chrono::seconds DroppedTagReadsReportInterval{1};

void Trace(Platform::TraceEventType type, const std::string& message) {
    TraceSources::Default().TraceEvent(type, 0, message);
}

// Starts a task nobody waits for and swallows its failure: a stop request sent
// on cancellation may fail (the line went away) without anyone to tell.
Task<> IgnoreFailureAsync(Task<> task) {
    try {
        co_await std::move(task);
    } catch (...) {
    }
}

// Started on a pool thread, which has no scheduler: the outcome reaches the
// promise on whatever thread completes the task, never through a scheduler
// that may be the one waiting.
Task<> ForwardOutcomeAsync(Task<> task, std::shared_ptr<std::promise<void>> outcome) {
    try {
        co_await std::move(task);
        outcome->set_value();
    } catch (...) {
        outcome->set_exception(std::current_exception());
    }
}

// Sends a stop request through `driver` and waits for it at most StopTimeout;
// the request is made on a pool thread so that its completion never needs the
// calling thread. Failures and the time-out are traced and ignored.
void StopBestEffort(const std::shared_ptr<IReader>& driver) {
    auto outcome = std::make_shared<std::promise<void>>();
    std::future<void> done = outcome->get_future();
    Platform::ThreadPool::Default().Post([driver, outcome] {
        Task<> stopping = driver->StopAsync();
        ForwardOutcomeAsync(std::move(stopping), outcome).Detach();
    });
    if (done.wait_for(StopTimeout) != std::future_status::ready) {
        Trace(Platform::TraceEventType::Warning,
              fmt::format("La demande d'arrêt envoyée avant la déconnexion n'a pas abouti en {} s.",
                          StopTimeout.count()));
        return;
    }
    try {
        done.get();
    } catch (const std::exception& error) {
        Trace(Platform::TraceEventType::Warning,
              fmt::format("La demande d'arrêt envoyée avant la déconnexion a échoué : [{}] {}",
                          Platform::ErrorTypeName(error), error.what()));
    } catch (...) {
        Trace(Platform::TraceEventType::Warning,
              "La demande d'arrêt envoyée avant la déconnexion a échoué.");
    }
}

}  // namespace

const PropertyChangedEventArgs RfidReader::_FirmwareVersionChangedEventArgs{"FirmwareVersion"};
const PropertyChangedEventArgs RfidReader::_SerialNumberChangedEventArgs{"SerialNumber"};
const PropertyChangedEventArgs RfidReader::_RemainingBatteryChangedEventArgs{"RemainingBattery"};
const PropertyChangedEventArgs RfidReader::_IsConnectedChangedEventArgs{"IsConnected"};
const PropertyChangedEventArgs RfidReader::_CurrentActionChangedEventArgs{"CurrentAction"};
const PropertyChangedEventArgs RfidReader::_ReaderTypeChangedEventArgs{"ReaderType"};

// One memory operation, from its checks to its end. Its result comes only from
// the driver it started on. Its wait resumes on its scheduler, or on the pool:
// never on the signalling thread.
struct RfidReader::MemoryOperation {
    enum class StartState { NotSent, Sending, Sent };

    explicit MemoryOperation(const std::shared_ptr<IReader>& driver)
        : DriverIdentity(driver.get()), Driver(driver) {}

    void Signal() { Signalled.TrySetResult(); }

    const IReader* const DriverIdentity;
    const std::weak_ptr<IReader> Driver;
    Platform::TaskCompletionSource<> Signalled;
    // Set when the connection the operation started on has ended.
    std::atomic<bool> ConnectionEnded{false};

    std::mutex Lock;
    StartState Start = StartState::NotSent;
    bool Cancelled = false;
    bool StopPending = false;  // cancelled while the start request was being sent
    std::shared_ptr<const MemoryData> Result;
};

// Tag reads waiting to be raised on the scheduler, in arrival order. A burst
// of reads shares one posted action instead of one each, which keeps the
// scheduler's queue (and its lock) out of the way of the event thread. The
// reads still held when the batch goes (its action dropped) leave the count
// of pending reads.
struct RfidReader::TagReadBatch {
    struct Read {
        TagReadEventArgs Args;
        bool Distinct;
    };

    explicit TagReadBatch(std::shared_ptr<std::atomic<std::size_t>> pending)
        : Pending(std::move(pending)) {}
    ~TagReadBatch() { Pending->fetch_sub(Reads.size()); }
    TagReadBatch(const TagReadBatch&) = delete;
    TagReadBatch& operator=(const TagReadBatch&) = delete;

    std::vector<Read> Reads;  // guarded by Core::TagReadBatchLock
    const std::shared_ptr<std::atomic<std::size_t>> Pending;
};

struct RfidReader::Core : std::enable_shared_from_this<Core> {
    Core(RfidReader* owner, Platform::TaskScheduler* scheduler)
        : Scheduler(scheduler), Owner(owner) {}

    // Tells a posted action whether its connection and its owner are still there.
    struct Liveness {
        const Core& Self;
        const std::uint64_t Generation;
        bool operator()() const { return Self.IsLive(Generation); }
    };

    bool IsCurrent(std::uint64_t generation) const { return Generation.load() == generation; }
    bool IsLive(std::uint64_t generation) const {
        return OwnerAlive.load() && IsCurrent(generation);
    }

    // Posts an action that runs with the owner, unless the owner has been
    // destroyed or the connection of `generation` has ended since. Closes the
    // open tag-read batch, so that later reads come after it.
    template <typename F>
    void Post(std::uint64_t generation, F action) {
        CloseTagReadBatch();
        PostUnordered(generation, std::move(action));
    }

    // Queues a read; the first read of a batch posts the action that raises
    // them all. Past MaxPendingTagReads waiting reads, one that is not distinct
    // is dropped and counted.
    void PostTagRead(std::uint64_t generation, const TagReadEventArgs& args, bool distinct) {
        // The drop takes no batch lock (only the report's throttle, briefly): a
        // flooding line must not slow the raising down.
        if (!distinct && PendingTagReads->load(std::memory_order_relaxed) >= MaxPendingTagReads) {
            DroppedTagReads.fetch_add(1, std::memory_order_relaxed);
            ReportDroppedTagReads();
            return;
        }
        std::lock_guard guard(TagReadBatchLock);
        PendingTagReads->fetch_add(1, std::memory_order_relaxed);
        if (OpenTagReadBatch && OpenTagReadBatchGeneration == generation) {
            OpenTagReadBatch->Reads.push_back({args, distinct});
            return;
        }
        auto batch = std::make_shared<TagReadBatch>(PendingTagReads);
        batch->Reads.push_back({args, distinct});
        OpenTagReadBatch = batch;
        OpenTagReadBatchGeneration = generation;
        // Posted under the batch lock: a concurrent Post cannot slip in between.
        // The action runs only while this core lives (Run holds it).
        PostUnordered(generation, [this, batch](RfidReader& reader, const Liveness& live) {
            RaiseTagReads(reader, live, *batch);
        });
    }

    // Runs the action with the owner. No lock is held while it runs: a
    // subscriber may pump the scheduler (running the next action) or destroy
    // the owner; the action checks its Liveness after each raise.
    template <typename F>
    void Run(std::uint64_t generation, F& action) {
        RfidReader* owner = nullptr;
        {
            std::lock_guard guard(OwnerLock);
            if (Owner == nullptr || !IsCurrent(generation)) {
                return;
            }
            owner = Owner;
            RunningThreads.push_back(std::this_thread::get_id());
        }
        struct Leave {
            Core& Self;
            ~Leave() { Self.LeaveAction(); }
        } leave{*this};
        action(*owner, Liveness{*this, generation});
    }

    void LeaveAction() {
        {
            std::lock_guard guard(OwnerLock);
            auto it =
                std::find(RunningThreads.begin(), RunningThreads.end(), std::this_thread::get_id());
            if (it != RunningThreads.end()) {
                RunningThreads.erase(it);
            }
        }
        ActionsIdle.notify_all();
    }

    // Ends the connection's effects: actions posted for it do nothing, later
    // tag reads start a new batch.
    void Invalidate() {
        std::lock_guard guard(TagReadBatchLock);
        ++Generation;
        OpenTagReadBatch.reset();
    }

    // The owner is going: actions do nothing from now on. Waits for an action
    // running on another thread; one running on this thread (the owner
    // destroyed from its own handler) stops at its next liveness check.
    void Detach() {
        std::unique_lock lock(OwnerLock);
        OwnerAlive.store(false);
        Owner = nullptr;
        const std::thread::id self = std::this_thread::get_id();
        ActionsIdle.wait(lock, [&] {
            return std::all_of(RunningThreads.begin(), RunningThreads.end(),
                               [&](std::thread::id id) { return id == self; });
        });
    }

    std::shared_ptr<IReader> CurrentDriver() const {
        std::lock_guard guard(DriverLock);
        return Driver;
    }

    void SetDriver(std::shared_ptr<IReader> driver) {
        std::lock_guard guard(DriverLock);
        Driver = std::move(driver);
    }

    void ClearReadTagCodes() {
        std::lock_guard guard(ReadTagCodesLock);
        ReadTagCodes.clear();
    }

    // True when the code was not yet seen; the code is then recorded.
    bool AddReadTagCode(const std::string& tagCode) {
        std::lock_guard guard(ReadTagCodesLock);
        return ReadTagCodes.insert(tagCode).second;
    }

    // False when another memory operation is under way.
    bool TryBeginMemoryOperation(const std::shared_ptr<MemoryOperation>& operation) {
        std::lock_guard guard(MemoryLock);
        if (PendingMemoryOperation) {
            return false;
        }
        PendingMemoryOperation = operation;
        return true;
    }

    void EndMemoryOperation(const std::shared_ptr<MemoryOperation>& operation) {
        std::lock_guard guard(MemoryLock);
        if (PendingMemoryOperation == operation) {
            PendingMemoryOperation.reset();
        }
    }

    // The connection has ended: the pending memory operation, if any, ends as cancelled.
    void EndMemoryOperations() {
        std::shared_ptr<MemoryOperation> operation;
        {
            std::lock_guard guard(MemoryLock);
            operation = std::move(PendingMemoryOperation);
            PendingMemoryOperation.reset();
        }
        if (operation) {
            operation->ConnectionEnded.store(true);
            operation->Signal();
        }
    }

    // A result goes to the pending operation of the driver that reported it,
    // once that operation has sent (or is sending) its start request.
    void DeliverMemoryResult(const IReader& sender, std::shared_ptr<const MemoryData> data) {
        std::shared_ptr<MemoryOperation> operation;
        {
            std::lock_guard guard(MemoryLock);
            operation = PendingMemoryOperation;
        }
        if (!operation || operation->DriverIdentity != &sender) {
            return;
        }
        {
            std::lock_guard guard(operation->Lock);
            if (operation->Start == MemoryOperation::StartState::NotSent) {
                return;
            }
            operation->Result = std::move(data);
        }
        operation->Signal();
    }

    template <typename F>
    void PostUnordered(std::uint64_t generation, F action) {
        Scheduler->Post(
            [weak = weak_from_this(), generation, action = std::move(action)]() mutable {
                if (auto core = weak.lock()) {
                    core->Run(generation, action);
                }
            });
    }

    void CloseTagReadBatch() {
        std::lock_guard guard(TagReadBatchLock);
        OpenTagReadBatch.reset();
    }

    // Traces the drops counted so far, unless the last report is less than a second old.
    void ReportDroppedTagReads() {
        if (DroppedTagReads.load(std::memory_order_relaxed) == 0) {
            return;
        }
        // The report gives the drops' own count, so the throttle's count of
        // held-back reports is not written.
        if (!DroppedTagReadReports.Admit()) {
            return;
        }
        const std::size_t count = DroppedTagReads.exchange(0);
        if (count > 0) {
            Trace(Platform::TraceEventType::Warning,
                  fmt::format("{} lecture(s) de tag ignorée(s) : les abonnés ne suivent pas "
                              "le rythme du lecteur.",
                              count));
        }
    }

    // Runs on the scheduler with the owner. A subscriber's failure is reported
    // and the later reads are still raised, as separate actions would be.
    void RaiseTagReads(RfidReader& reader, const Liveness& live, TagReadBatch& batch) {
        std::vector<TagReadBatch::Read> reads;
        {
            std::lock_guard guard(TagReadBatchLock);
            if (OpenTagReadBatch.get() == &batch) {
                OpenTagReadBatch.reset();
            }
            reads.swap(batch.Reads);
            PendingTagReads->fetch_sub(reads.size());
        }
        ReportDroppedTagReads();
        for (const TagReadBatch::Read& read : reads) {
            if (!live()) {
                return;
            }
            try {
                if (read.Distinct) {
                    reader.OnDistinctTagRead(read.Args);
                    if (!live()) {
                        return;
                    }
                }
                reader.OnTagRead(read.Args);
            } catch (...) {
                Platform::ReportUnhandledFailure(std::current_exception());
            }
        }
    }

    // Where events and posted notifications run; never null.
    Platform::TaskScheduler* const Scheduler;

    // The owner, for posted actions; cleared by the owner's destructor. The
    // lock guards the owner pointer and the list of threads running an action;
    // it is never held while an action runs.
    std::mutex OwnerLock;
    std::condition_variable ActionsIdle;
    RfidReader* Owner;
    std::vector<std::thread::id> RunningThreads;
    std::atomic<bool> OwnerAlive{true};
    // Advanced when a connection ends (disconnect, lost line, failed connect) and on Dispose.
    std::atomic<std::uint64_t> Generation{0};

    // The events live here so that a raise in progress survives its owner.
    ReaderEvent<PropertyChangedEventArgs> PropertyChangedEvent;
    ReaderEvent<Platform::EventArgs> StartedInventoryEvent;
    ReaderEvent<TagReadEventArgs> DistinctTagReadEvent;
    ReaderEvent<TagReadEventArgs> TagReadEvent;
    ReaderEvent<Platform::EventArgs> StoppedEvent;
    ReaderEvent<ConnectionLostEventArgs> ConnectionLostEvent;
    ReaderEvent<KeepAliveEventArgs> KeepAlivePolledEvent;

    // The driver; written on the owner's thread, read from timer, pool and cancelling threads.
    mutable std::mutex DriverLock;
    std::shared_ptr<IReader> Driver;
    std::array<Platform::Event<IReader, Platform::EventArgs>::Token, 7> HandlerTokens{};
    // A start request went out on this connection and the reader has not reported a stop since.
    std::atomic<bool> StartSent{false};

    std::mutex TagReadBatchLock;
    std::shared_ptr<TagReadBatch> OpenTagReadBatch;
    std::uint64_t OpenTagReadBatchGeneration = 0;
    const std::shared_ptr<std::atomic<std::size_t>> PendingTagReads =
        std::make_shared<std::atomic<std::size_t>>(0);
    std::atomic<std::size_t> DroppedTagReads{0};
    Platform::TraceThrottle DroppedTagReadReports{DroppedTagReadsReportInterval};

    std::mutex ReadTagCodesLock;
    std::unordered_set<std::string> ReadTagCodes;

    std::mutex MemoryLock;
    std::shared_ptr<MemoryOperation> PendingMemoryOperation;
};

RfidReader::RfidReader(Platform::TaskScheduler* taskScheduler)
    : _core(std::make_shared<Core>(this, taskScheduler)) {
    if (taskScheduler == nullptr) {
        throw Platform::ArgumentNullError("taskScheduler");
    }
}

RfidReader::~RfidReader() {
    _core->Detach();
    Dispose(true);
}

RfidReader::ReaderEvent<PropertyChangedEventArgs>& RfidReader::PropertyChanged() {
    return _core->PropertyChangedEvent;
}

RfidReader::ReaderEvent<Platform::EventArgs>& RfidReader::StartedInventory() {
    return _core->StartedInventoryEvent;
}

RfidReader::ReaderEvent<TagReadEventArgs>& RfidReader::DistinctTagRead() {
    return _core->DistinctTagReadEvent;
}

RfidReader::ReaderEvent<TagReadEventArgs>& RfidReader::TagRead() {
    return _core->TagReadEvent;
}

RfidReader::ReaderEvent<Platform::EventArgs>& RfidReader::Stopped() {
    return _core->StoppedEvent;
}

RfidReader::ReaderEvent<ConnectionLostEventArgs>& RfidReader::ConnectionLost() {
    return _core->ConnectionLostEvent;
}

RfidReader::ReaderEvent<KeepAliveEventArgs>& RfidReader::KeepAlivePolled() {
    return _core->KeepAlivePolledEvent;
}

// ---------------------------------------------------------------- properties

const std::optional<std::string>& RfidReader::FirmwareVersion() const {
    return _FirmwareVersion;
}

const std::optional<std::string>& RfidReader::SerialNumber() const {
    return _SerialNumber;
}

int RfidReader::RemainingBattery() const {
    return _RemainingBattery.load();
}

bool RfidReader::IsConnected() const {
    return InternalReader() != nullptr;
}

ReaderAction RfidReader::CurrentAction() const {
    return _CurrentAction.load();
}

RfidReaderType RfidReader::ReaderType() const {
    return _ReaderType;
}

void RfidReader::SetFirmwareVersion(std::optional<std::string> value) {
    if (_FirmwareVersion == value) {
        return;
    }
    _FirmwareVersion = std::move(value);
    OnPropertyChanged(_FirmwareVersionChangedEventArgs);
}

void RfidReader::SetSerialNumber(std::optional<std::string> value) {
    if (_SerialNumber == value) {
        return;
    }
    _SerialNumber = std::move(value);
    OnPropertyChanged(_SerialNumberChangedEventArgs);
}

void RfidReader::SetRemainingBattery(int value) {
    if (_RemainingBattery.load() == value) {
        return;
    }
    _RemainingBattery.store(value);
    OnPropertyChanged(_RemainingBatteryChangedEventArgs);
}

void RfidReader::SetCurrentAction(ReaderAction value) {
    if (_CurrentAction.load() == value) {
        return;
    }
    _CurrentAction.store(value);
    OnPropertyChanged(_CurrentActionChangedEventArgs);
}

void RfidReader::SetReaderType(RfidReaderType value) {
    if (_ReaderType == value) {
        return;
    }
    _ReaderType = value;
    OnPropertyChanged(_ReaderTypeChangedEventArgs);
}

std::shared_ptr<IReader> RfidReader::InternalReader() const {
    return _core->CurrentDriver();
}

void RfidReader::SetInternalReader(const std::shared_ptr<IReader>& reader) {
    Core& core = *_core;
    auto& tokens = core.HandlerTokens;
    if (std::shared_ptr<IReader> previous = core.CurrentDriver()) {
        previous->StartedInventory().Unsubscribe(tokens[0]);
        previous->StartedReadMemory().Unsubscribe(tokens[1]);
        previous->StartedWriteMemory().Unsubscribe(tokens[2]);
        previous->TagRead().Unsubscribe(tokens[3]);
        previous->MemoryRead().Unsubscribe(tokens[4]);
        previous->Stopped().Unsubscribe(tokens[5]);
        previous->ConnectionLost().Unsubscribe(tokens[6]);
    }
    core.SetDriver(reader);
    if (!reader) {
        return;
    }
    // Every handler belongs to this connection: once it has ended they do nothing.
    const std::uint64_t generation = core.Generation.load();
    std::weak_ptr<Core> weak = _core;
    std::weak_ptr<IReader> weakDriver = reader;
    tokens[0] = reader->StartedInventory().Subscribe(
        [weak, weakDriver, generation](IReader&, const Platform::EventArgs& e) {
            auto locked = weak.lock();
            auto driver = weakDriver.lock();
            if (locked && driver) {
                _reader_StartedInventory(*locked, generation, std::move(driver), e);
            }
        });
    tokens[1] = reader->StartedReadMemory().Subscribe(
        [weak, generation](IReader&, const Platform::EventArgs& e) {
            if (auto locked = weak.lock()) {
                _reader_StartedReadMemory(*locked, generation, e);
            }
        });
    tokens[2] = reader->StartedWriteMemory().Subscribe(
        [weak, generation](IReader&, const Platform::EventArgs& e) {
            if (auto locked = weak.lock()) {
                _reader_StartedWriteMemory(*locked, generation, e);
            }
        });
    tokens[3] =
        reader->TagRead().Subscribe([weak, generation](IReader&, const TagReadEventArgs& e) {
            if (auto locked = weak.lock()) {
                _reader_TagRead(*locked, generation, e);
            }
        });
    tokens[4] = reader->MemoryRead().Subscribe(
        [weak, generation](IReader& sender, const MemoryReadEventArgs& e) {
            if (auto locked = weak.lock()) {
                _reader_MemoryRead(*locked, generation, sender, e);
            }
        });
    tokens[5] =
        reader->Stopped().Subscribe([weak, generation](IReader&, const Platform::EventArgs& e) {
            if (auto locked = weak.lock()) {
                _reader_Stopped(*locked, generation, e);
            }
        });
    tokens[6] = reader->ConnectionLost().Subscribe(
        [weak, weakDriver, generation](IReader&, const ConnectionLostEventArgs& e) {
            if (auto locked = weak.lock()) {
                _reader_ConnectionLost(*locked, generation, weakDriver, e);
            }
        });
}

std::shared_ptr<IReader> RfidReader::RequireConnected() const {
    std::shared_ptr<IReader> driver = InternalReader();
    if (!driver) {
        throw InvalidOperationError(std::string(NotConnectedMessage));
    }
    return driver;
}

// ---------------------------------------------------------------- connection

// The notifications that reset the identity, battery and action, in order;
// false as soon as the reader is destroyed by a subscriber.
bool RfidReader::ResetProperties(const std::shared_ptr<Core>& core, RfidReader& reader) {
    auto alive = [&core] { return core->OwnerAlive.load(); };
    reader.SetFirmwareVersion(std::string());
    if (!alive()) {
        return false;
    }
    reader.SetSerialNumber(std::string());
    if (!alive()) {
        return false;
    }
    reader.SetRemainingBattery(0);
    if (!alive()) {
        return false;
    }
    reader.SetCurrentAction(ReaderAction::None);
    return alive();
}

Task<> RfidReader::ConnectAsync(RfidReaderType type, std::string portName) {
    if (portName.empty()) {
        throw Platform::ArgumentNullError("portName");
    }
    if (IsConnected()) {
        throw InvalidOperationError(std::string(AlreadyConnectedMessage));
    }
    std::shared_ptr<IReader> driver = Internal::ReaderFactory::CreateReader(type);
    std::shared_ptr<Core> core = _core;
    core->StartSent.store(false);
    SetInternalReader(driver);

    // A Disconnect, Dispose or lost line while a step waits, or from a
    // subscriber of a notification raised here, replaces the current driver
    // (and a destroyed reader has none): the connect then leaves the reader
    // alone, since `this` may be gone and the owner has already reset it.
    auto abandoned = [&core, &driver] {
        return !core->OwnerAlive.load() || core->CurrentDriver() != driver;
    };
    auto throwIfAbandoned = [&abandoned] {
        if (abandoned()) {
            throw OperationCanceledError();
        }
    };

    std::exception_ptr failure;
    try {
        Task<> connecting = driver->ConnectAsync(portName);
        co_await std::move(connecting);
        throwIfAbandoned();
        SetReaderType(RfidReaderType::AT188);
        throwIfAbandoned();

        Task<std::string> firmware = driver->GetFirmwareVersionAsync();
        std::string firmwareVersion = co_await std::move(firmware);
        throwIfAbandoned();
        SetFirmwareVersion(std::move(firmwareVersion));
        throwIfAbandoned();

        Task<std::string> serial = driver->GetSerialNumberAsync();
        std::string serialNumber = co_await std::move(serial);
        throwIfAbandoned();
        SetSerialNumber(std::move(serialNumber));
        throwIfAbandoned();

        Task<int> battery = driver->GetRemainingBatteryAsync();
        int remainingBattery = co_await std::move(battery);
        throwIfAbandoned();
        SetRemainingBattery(remainingBattery);
        throwIfAbandoned();

        SetCurrentAction(ReaderAction::None);
        throwIfAbandoned();

        // Nothing is raised between here and the end: the timer cannot be left
        // behind by an abandoned connect.
        const auto interval = driver->KeepAliveInterval();
        std::weak_ptr<Core> weakCore = core;
        std::weak_ptr<IReader> weakDriver = driver;
        const std::uint64_t generation = core->Generation.load();
        _keepAliveTimer = std::make_unique<Platform::PeriodicTimer>(
            [weakCore, weakDriver, generation] {
                KeepAliveTimer_Callback(weakCore, weakDriver, generation);
            },
            interval, interval);
    } catch (...) {
        failure = std::current_exception();
    }

    if (failure) {
        if (abandoned()) {
            throw OperationCanceledError();
        }
        DisposeKeepAliveTimer();
        driver->Dispose();
        SetInternalReader(nullptr);
        core->Invalidate();
        core->EndMemoryOperations();
        if (!ResetProperties(core, *this)) {
            throw OperationCanceledError();
        }
        std::rethrow_exception(failure);
    }
    OnPropertyChanged(_IsConnectedChangedEventArgs);
    throwIfAbandoned();
}

void RfidReader::ReleaseConnection(const std::shared_ptr<IReader>& driver, bool stopAction) {
    Core& core = *_core;
    if (stopAction && (CurrentAction() != ReaderAction::None || core.StartSent.load())) {
        StopBestEffort(driver);
    }
    DisposeKeepAliveTimer();
    // Let go of the driver first: a connect that its disposal cancels then finds
    // itself abandoned wherever it resumes, and touches nothing.
    SetInternalReader(nullptr);
    driver->Dispose();
    // After the driver's event thread has ended, so that the effects of
    // everything it reported before are dropped too.
    core.Invalidate();
    core.EndMemoryOperations();
    core.ClearReadTagCodes();
    core.StartSent.store(false);
}

bool RfidReader::RaiseDisconnected(const std::shared_ptr<Core>& core, RfidReader& reader) {
    if (!ResetProperties(core, reader)) {
        return false;
    }
    reader.OnPropertyChanged(_IsConnectedChangedEventArgs);
    return core->OwnerAlive.load();
}
void RfidReader::Disconnect() {
    std::shared_ptr<Core> core = _core;  // outlives `this` if a subscriber destroys it
    std::shared_ptr<IReader> driver = InternalReader();
    if (!driver) {
        throw InvalidOperationError(std::string(NotConnectedMessage));
    }
    ReleaseConnection(driver, true);
    if (!RaiseDisconnected(core, *this)) {
        throw OperationCanceledError();
    }
}

void RfidReader::LoseConnection(const std::shared_ptr<IReader>& driver,
                                const ConnectionLostEventArgs& e) {
    std::shared_ptr<Core> core = _core;
    if (InternalReader() != driver) {
        return;  // disconnected (and maybe connected again) meanwhile
    }
    ReleaseConnection(driver, false);
    if (RaiseDisconnected(core, *this)) {
        OnConnectionLost(e);
    }
}

void RfidReader::Dispose() {
    Dispose(true);
}

void RfidReader::Dispose(bool disposing) {
    if (!disposing) {
        return;
    }
    std::shared_ptr<Core> core = _core;
    if (std::shared_ptr<IReader> driver = InternalReader()) {
        ReleaseConnection(driver, true);
    } else {
        DisposeKeepAliveTimer();
        core->Invalidate();
        core->EndMemoryOperations();
    }
}

void RfidReader::DisposeKeepAliveTimer() {
    if (_keepAliveTimer) {
        _keepAliveTimer->Dispose();
        _keepAliveTimer.reset();
    }
}

// ---------------------------------------------------------------- keep-alive

void RfidReader::KeepAliveTimer_Callback(const std::weak_ptr<Core>& weakCore,
                                         const std::weak_ptr<IReader>& weakDriver,
                                         std::uint64_t generation) {
    std::shared_ptr<Core> core = weakCore.lock();
    std::shared_ptr<IReader> driver = weakDriver.lock();
    if (!core || !driver || !core->IsCurrent(generation) || core->CurrentDriver() != driver) {
        return;
    }
    // The request is not waited for here: the timer's thread stays free and
    // the answer's continuation posts the update.
    PollBatteryAsync(weakCore, std::move(driver), generation).Detach();
}

Task<> RfidReader::PollBatteryAsync(std::weak_ptr<Core> weakCore, std::shared_ptr<IReader> driver,
                                    std::uint64_t generation) {
    std::optional<KeepAliveEventArgs> unanswered;
    int level = 0;
    try {
        Task<int> request = driver->GetRemainingBatteryAsync();
        level = co_await std::move(request);
    } catch (...) {
        // Out of range, timed out or disconnected meanwhile: the last level
        // stays and the next tick tries again.
        unanswered.emplace(Platform::ErrorMessage(std::current_exception()));
    }
    std::shared_ptr<Core> core = weakCore.lock();
    if (!core) {
        co_return;
    }
    driver.reset();
    core->Post(generation, [level, unanswered = std::move(unanswered)](RfidReader& reader,
                                                                       const Core::Liveness& live) {
        if (!unanswered) {
            reader.SetRemainingBattery(level);
        }
        if (live()) {
            reader.OnKeepAlivePolled(unanswered.value_or(KeepAliveEventArgs()));
        }
    });
}

// ---------------------------------------------------------------- driver events

void RfidReader::_reader_StartedInventory(Core& core, std::uint64_t generation,
                                          std::shared_ptr<IReader> driver,
                                          const Platform::EventArgs& e) {
    if (!core.IsCurrent(generation)) {
        return;
    }
    core.ClearReadTagCodes();
    // The driver's own event data is handed on; it lives as long as the driver (IReader.h).
    core.Post(generation, [driver = std::move(driver), args = &e](RfidReader& reader,
                                                                  const Core::Liveness& live) {
        reader.SetCurrentAction(ReaderAction::Inventory);
        if (live()) {
            reader.OnStartedInventory(*args);
        }
    });
}

void RfidReader::_reader_StartedReadMemory(Core& core, std::uint64_t generation,
                                           const Platform::EventArgs&) {
    if (!core.IsCurrent(generation)) {
        return;
    }
    core.Post(generation, [](RfidReader& reader, const Core::Liveness&) {
        reader.SetCurrentAction(ReaderAction::ReadMemory);
    });
}

void RfidReader::_reader_StartedWriteMemory(Core& core, std::uint64_t generation,
                                            const Platform::EventArgs&) {
    if (!core.IsCurrent(generation)) {
        return;
    }
    core.Post(generation, [](RfidReader& reader, const Core::Liveness&) {
        reader.SetCurrentAction(ReaderAction::WriteMemory);
    });
}

void RfidReader::_reader_TagRead(Core& core, std::uint64_t generation, const TagReadEventArgs& e) {
    if (!core.IsCurrent(generation)) {
        return;
    }
    // Decided here, in arrival order; only the raising is posted.
    const TagData& tagData = e.TagData();
    const bool distinct = tagData.ErrorCode() == 0 && core.AddReadTagCode(tagData.TagCode());
    core.PostTagRead(generation, e, distinct);
}

void RfidReader::_reader_MemoryRead(Core& core, std::uint64_t generation, const IReader& sender,
                                    const MemoryReadEventArgs& e) {
    if (!core.IsCurrent(generation)) {
        return;
    }
    core.DeliverMemoryResult(sender, e.SharedMemoryData());
}

void RfidReader::_reader_Stopped(Core& core, std::uint64_t generation, const Platform::EventArgs&) {
    if (!core.IsCurrent(generation)) {
        return;
    }
    core.ClearReadTagCodes();
    core.StartSent.store(false);
    core.Post(generation, [](RfidReader& reader, const Core::Liveness& live) {
        reader.SetCurrentAction(ReaderAction::None);
        if (live()) {
            reader.OnStopped(Platform::EventArgs::Empty());
        }
    });
}

void RfidReader::_reader_ConnectionLost(Core& core, std::uint64_t generation,
                                        std::weak_ptr<IReader> driver,
                                        const ConnectionLostEventArgs& e) {
    if (!core.IsCurrent(generation)) {
        return;
    }
    core.Post(generation,
              [driver = std::move(driver), args = e](RfidReader& reader, const Core::Liveness&) {
                  if (std::shared_ptr<IReader> lost = driver.lock()) {
                      reader.LoseConnection(lost, args);
                  }
              });
}

// ---------------------------------------------------------------- operations

Task<> RfidReader::StartInventoryAsync() {
    std::shared_ptr<IReader> driver = RequireConnected();
    if (CurrentAction() != ReaderAction::None) {
        throw InvalidOperationError(std::string(ActionInProgressMessage));
    }
    _core->StartSent.store(true);
    Task<> starting = driver->StartInventoryAsync();
    co_await std::move(starting);
}

Task<> RfidReader::StopAsync() {
    std::shared_ptr<IReader> driver = RequireConnected();
    Task<> stopping = driver->StopAsync();
    co_await std::move(stopping);
}

Task<bool> RfidReader::GetIsScanButtonEnabledAsync() {
    std::shared_ptr<IReader> driver = RequireConnected();
    Task<bool> query = driver->GetIsScanButtonEnabledAsync();
    co_return co_await std::move(query);
}

Task<> RfidReader::SetIsScanButtonEnabledAsync(bool value) {
    std::shared_ptr<IReader> driver = RequireConnected();
    Task<> change = driver->SetIsScanButtonEnabledAsync(value);
    co_await std::move(change);
}

Task<bool> RfidReader::GetIsContinuousModeAsync() {
    std::shared_ptr<IReader> driver = RequireConnected();
    Task<bool> query = driver->GetIsContinuousModeAsync();
    co_return co_await std::move(query);
}

Task<> RfidReader::SetIsContinuousModeAsync(bool value) {
    std::shared_ptr<IReader> driver = RequireConnected();
    Task<> change = driver->SetIsContinuousModeAsync(value);
    co_await std::move(change);
}

Task<MemoryData> RfidReader::ReadMemoryAsync(BankType bankType, int offset, int length,
                                             std::stop_token cancellationToken) {
    return RunMemoryOperationAsync(false, bankType, offset, length, {},
                                   std::move(cancellationToken));
}

Task<MemoryData> RfidReader::WriteMemoryAsync(BankType bankType, int offset,
                                              std::vector<std::uint8_t> data,
                                              std::stop_token cancellationToken) {
    return RunMemoryOperationAsync(true, bankType, offset, 0, std::move(data),
                                   std::move(cancellationToken));
}

Task<MemoryData> RfidReader::RunMemoryOperationAsync(bool write, BankType bankType, int offset,
                                                     int length, std::vector<std::uint8_t> data,
                                                     std::stop_token cancellationToken) {
    std::shared_ptr<IReader> driver = RequireConnected();
    if (CurrentAction() != ReaderAction::None) {
        throw InvalidOperationError(std::string(ActionInProgressMessage));
    }
    if (cancellationToken.stop_requested()) {
        throw OperationCanceledError();
    }
    std::shared_ptr<Core> core = _core;
    auto operation = std::make_shared<MemoryOperation>(driver);
    if (!core->TryBeginMemoryOperation(operation)) {
        throw InvalidOperationError(std::string(ActionInProgressMessage));
    }
    // From here on `this` is not touched: the operation may outlive the reader.
    Task<MemoryData> running =
        MemoryOperationAsync(std::move(core), std::move(operation), write, bankType, offset, length,
                             std::move(data), std::move(cancellationToken));
    co_return co_await std::move(running);
}

Task<MemoryData> RfidReader::MemoryOperationAsync(std::shared_ptr<Core> core,
                                                  std::shared_ptr<MemoryOperation> operation,
                                                  bool write, BankType bankType, int offset,
                                                  int length, std::vector<std::uint8_t> data,
                                                  std::stop_token cancellationToken) {
    struct End {
        Core& Owner;
        std::shared_ptr<MemoryOperation> Operation;
        ~End() { Owner.EndMemoryOperation(Operation); }
    } end{*core, operation};

    // Every request goes to the driver the operation started on, and only
    // while that connection lasts.
    std::shared_ptr<IReader> driver = operation->Driver.lock();
    auto ended = [&] {
        return operation->ConnectionEnded.load() || !driver || core->CurrentDriver() != driver;
    };
    auto throwIfEnded = [&] {
        if (ended()) {
            throw OperationCanceledError();
        }
    };
    throwIfEnded();

    bool continuousMode = false;
    try {
        Task<bool> query = driver->GetIsContinuousModeAsync();
        continuousMode = co_await std::move(query);
        throwIfEnded();
        // Cancelled while the query waited: nothing has changed on the reader yet.
        if (cancellationToken.stop_requested()) {
            throw OperationCanceledError();
        }
        if (continuousMode) {
            Task<> off = driver->SetIsContinuousModeAsync(false);
            co_await std::move(off);
            throwIfEnded();
        }
    } catch (...) {
        if (ended()) {
            throw OperationCanceledError();
        }
        throw;
    }

    // From here on, whatever happens, continuous mode comes back before the end.
    std::optional<MemoryData> result;
    std::exception_ptr failure;
    try {
        // Released when the wait ends. Cancelling before the start request
        // sends nothing; cancelling while it is being sent stops right after
        // it; later, it asks the operation's driver to stop (unless its
        // connection has ended) and wakes the wait.
        std::weak_ptr<Core> weakCore = core;
        auto sendStop = [weakCore, operation] {
            std::shared_ptr<Core> locked = weakCore.lock();
            std::shared_ptr<IReader> target = operation->Driver.lock();
            if (locked && target && !operation->ConnectionEnded.load() &&
                locked->CurrentDriver() == target) {
                Task<> stopping = target->StopAsync();
                IgnoreFailureAsync(std::move(stopping)).Detach();
            }
        };
        std::stop_callback<std::function<void()>> registration(
            cancellationToken, std::function<void()>([operation, sendStop] {
                bool stopNow = false;
                {
                    std::lock_guard guard(operation->Lock);
                    operation->Cancelled = true;
                    if (operation->Start == MemoryOperation::StartState::Sent) {
                        stopNow = true;
                    } else if (operation->Start == MemoryOperation::StartState::Sending) {
                        operation->StopPending = true;
                    }
                }
                if (stopNow) {
                    sendStop();
                }
                operation->Signal();
            }));

        bool start = false;
        {
            std::lock_guard guard(operation->Lock);
            if (!operation->Cancelled) {
                operation->Start = MemoryOperation::StartState::Sending;
                start = true;
            }
        }
        if (!start) {
            throw OperationCanceledError();
        }
        core->StartSent.store(true);
        Task<> starting = write ? driver->StartWriteMemoryAsync(bankType, offset, std::move(data))
                                : driver->StartReadMemoryAsync(bankType, offset, length);
        bool stopNow = false;
        {
            std::lock_guard guard(operation->Lock);
            operation->Start = MemoryOperation::StartState::Sent;
            stopNow = std::exchange(operation->StopPending, false);
        }
        if (stopNow) {
            sendStop();
        }
        co_await std::move(starting);

        Task<> signalled = operation->Signalled.GetTask();
        co_await std::move(signalled);

        std::shared_ptr<const MemoryData> memoryData;
        bool cancelled = false;
        {
            std::lock_guard guard(operation->Lock);
            cancelled = operation->Cancelled;
            memoryData = operation->Result;
        }
        if (cancelled || cancellationToken.stop_requested() || ended() || !memoryData) {
            throw OperationCanceledError();
        }
        if (memoryData->ErrorCode() != 0) {
            throw InvalidOperationError(
                fmt::format("{}\"{:04X}\".", write ? WriteFailedMessage : ReadFailedMessage,
                            static_cast<std::uint32_t>(memoryData->ErrorCode())));
        }
        result.emplace(*memoryData);
    } catch (...) {
        failure = std::current_exception();
    }

    // A failure to restore continuous mode is the outcome. A connection that
    // has ended is not touched again: the operation then ends as cancelled.
    if (continuousMode) {
        throwIfEnded();
        try {
            Task<> on = driver->SetIsContinuousModeAsync(true);
            co_await std::move(on);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    throwIfEnded();
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return std::move(*result);
}

// ---------------------------------------------------------------- raising

// Each raise stops before the next subscriber once one has destroyed the
// reader; the core (and the event) outlives the raise because every path
// that raises holds it.
void RfidReader::OnPropertyChanged(const PropertyChangedEventArgs& args) {
    Core& core = *_core;
    if (core.PropertyChangedEvent.HasSubscribers()) {
        core.PropertyChangedEvent.RaiseWhile(*this, args,
                                             [&core] { return core.OwnerAlive.load(); });
    }
}

void RfidReader::OnStartedInventory(const Platform::EventArgs& args) {
    Core& core = *_core;
    if (core.StartedInventoryEvent.HasSubscribers()) {
        core.StartedInventoryEvent.RaiseWhile(*this, args,
                                              [&core] { return core.OwnerAlive.load(); });
    }
}

void RfidReader::OnDistinctTagRead(const TagReadEventArgs& args) {
    Core& core = *_core;
    if (core.DistinctTagReadEvent.HasSubscribers()) {
        core.DistinctTagReadEvent.RaiseWhile(*this, args,
                                             [&core] { return core.OwnerAlive.load(); });
    }
}

void RfidReader::OnTagRead(const TagReadEventArgs& args) {
    Core& core = *_core;
    if (core.TagReadEvent.HasSubscribers()) {
        core.TagReadEvent.RaiseWhile(*this, args, [&core] { return core.OwnerAlive.load(); });
    }
}

void RfidReader::OnStopped(const Platform::EventArgs& args) {
    Core& core = *_core;
    if (core.StoppedEvent.HasSubscribers()) {
        core.StoppedEvent.RaiseWhile(*this, args, [&core] { return core.OwnerAlive.load(); });
    }
}

void RfidReader::OnConnectionLost(const ConnectionLostEventArgs& args) {
    Core& core = *_core;
    if (core.ConnectionLostEvent.HasSubscribers()) {
        core.ConnectionLostEvent.RaiseWhile(*this, args,
                                            [&core] { return core.OwnerAlive.load(); });
    }
}

void RfidReader::OnKeepAlivePolled(const KeepAliveEventArgs& args) {
    Core& core = *_core;
    if (core.KeepAlivePolledEvent.HasSubscribers()) {
        core.KeepAlivePolledEvent.RaiseWhile(*this, args,
                                             [&core] { return core.OwnerAlive.load(); });
    }
}

}  // namespace Varendal::Rfid::Devices
