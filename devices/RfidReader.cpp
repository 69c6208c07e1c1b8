#include "devices/RfidReader.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>

#include "devices/MemoryReadEventArgs.h"
#include "devices/internal/IReader.h"
#include "devices/internal/ReaderFactory.h"
#include "platform/Errors.h"
#include "platform/PeriodicTimer.h"
#include "platform/TaskCompletionSource.h"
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

// Starts a task nobody waits for and swallows its failure: a stop request sent
// on cancellation may fail (the line went away) without anyone to tell.
Task<> IgnoreFailureAsync(Task<> task) {
    try {
        co_await std::move(task);
    } catch (...) {
    }
}

}  // namespace

const PropertyChangedEventArgs RfidReader::_FirmwareVersionChangedEventArgs{"FirmwareVersion"};
const PropertyChangedEventArgs RfidReader::_SerialNumberChangedEventArgs{"SerialNumber"};
const PropertyChangedEventArgs RfidReader::_RemainingBatteryChangedEventArgs{"RemainingBattery"};
const PropertyChangedEventArgs RfidReader::_IsConnectedChangedEventArgs{"IsConnected"};
const PropertyChangedEventArgs RfidReader::_CurrentActionChangedEventArgs{"CurrentAction"};
const PropertyChangedEventArgs RfidReader::_ReaderTypeChangedEventArgs{"ReaderType"};

// Wakes the memory operation that waits for a result. The wait resumes on
// its scheduler, or on the pool: never on the signalling thread.
struct RfidReader::MemoryWaiter {
    void Signal() { Signalled.TrySetResult(); }

    Platform::TaskCompletionSource<> Signalled;
};

// Tag reads waiting to be raised on the scheduler, in arrival order. A burst
// of reads shares one posted action instead of one each, which keeps the
// scheduler's queue (and its lock) out of the way of the event thread.
struct RfidReader::TagReadBatch {
    struct Read {
        TagReadEventArgs Args;
        bool Distinct;
    };
    std::vector<Read> Reads;
};

struct RfidReader::Core : std::enable_shared_from_this<Core> {
    Core(RfidReader* owner, Platform::TaskScheduler* scheduler)
        : Scheduler(scheduler), Owner(owner) {}

    // Posts an action that runs with the owner, unless the owner has been
    // destroyed or disposed since; the owner's destructor waits for a running
    // one. Closes the open tag-read batch, so that later reads come after it.
    template <typename F>
    void Post(F action) {
        CloseTagReadBatch();
        PostUnordered(std::move(action));
    }

    // Queues a read; the first read of a batch posts the action that raises them all.
    void PostTagRead(const TagReadEventArgs& args, bool distinct) {
        std::lock_guard guard(TagReadBatchLock);
        if (OpenTagReadBatch) {
            OpenTagReadBatch->Reads.push_back({args, distinct});
            return;
        }
        auto batch = std::make_shared<TagReadBatch>();
        batch->Reads.push_back({args, distinct});
        OpenTagReadBatch = batch;
        // Posted under the batch lock: a concurrent Post cannot slip in between.
        // The action runs only while this core lives (Run holds it).
        PostUnordered([this, batch](RfidReader& reader) { RaiseTagReads(reader, *batch); });
    }

    template <typename F>
    void Run(std::uint64_t generation, F& action) {
        std::lock_guard guard(OwnerLock);
        if (Owner == nullptr || Generation.load() != generation) {
            return;
        }
        struct Running {
            std::atomic<std::thread::id>& Thread;
            explicit Running(std::atomic<std::thread::id>& thread) : Thread(thread) {
                Thread.store(std::this_thread::get_id());
            }
            ~Running() { Thread.store(std::thread::id()); }
        } running(RunningThread);
        action(*Owner);
    }

    bool IsInsideAction() const { return RunningThread.load() == std::this_thread::get_id(); }

    // Makes every action posted so far do nothing.
    void Invalidate() {
        if (IsInsideAction()) {
            ++Generation;  // the running action is ours: waiting for it would wait for itself
            return;
        }
        std::lock_guard guard(OwnerLock);
        ++Generation;
    }

    void Detach() {
        if (IsInsideAction()) {
            // Destroyed from one of its own handlers: the handler's caller would go on
            // using the object, and nothing sound can be done.
            std::terminate();
        }
        OwnerAlive.store(false);
        std::lock_guard guard(OwnerLock);
        Owner = nullptr;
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

    void BeginMemoryWait(std::shared_ptr<MemoryWaiter> waiter) {
        std::lock_guard guard(MemoryLock);
        ReadMemoryData.reset();
        Waiter = std::move(waiter);
    }

    void EndMemoryWait(const std::shared_ptr<MemoryWaiter>& waiter) {
        std::lock_guard guard(MemoryLock);
        if (Waiter == waiter) {
            Waiter.reset();
        }
    }

    void StoreMemoryResult(std::shared_ptr<const MemoryData> data) {
        std::shared_ptr<MemoryWaiter> waiter;
        {
            std::lock_guard guard(MemoryLock);
            ReadMemoryData = std::move(data);
            waiter = Waiter;
        }
        if (waiter) {
            waiter->Signal();
        }
    }

    std::shared_ptr<const MemoryData> MemoryResult() const {
        std::lock_guard guard(MemoryLock);
        return ReadMemoryData;
    }

    void WakeMemoryWait() {
        std::shared_ptr<MemoryWaiter> waiter;
        {
            std::lock_guard guard(MemoryLock);
            waiter = Waiter;
        }
        if (waiter) {
            waiter->Signal();
        }
    }

    template <typename F>
    void PostUnordered(F action) {
        Scheduler->Post([weak = weak_from_this(), generation = Generation.load(),
                         action = std::move(action)]() mutable {
            if (auto core = weak.lock()) {
                core->Run(generation, action);
            }
        });
    }

    void CloseTagReadBatch() {
        std::lock_guard guard(TagReadBatchLock);
        OpenTagReadBatch.reset();
    }

    // Runs on the scheduler with the owner. A subscriber's failure is reported
    // and the later reads are still raised, as separate actions would be.
    void RaiseTagReads(RfidReader& reader, TagReadBatch& batch) {
        std::vector<TagReadBatch::Read> reads;
        {
            std::lock_guard guard(TagReadBatchLock);
            if (OpenTagReadBatch.get() == &batch) {
                OpenTagReadBatch.reset();
            }
            reads.swap(batch.Reads);
        }
        for (const TagReadBatch::Read& read : reads) {
            try {
                if (read.Distinct) {
                    reader.OnDistinctTagRead(read.Args);
                }
                reader.OnTagRead(read.Args);
            } catch (...) {
                Platform::ReportUnhandledFailure(std::current_exception());
            }
        }
    }

    // Where events and posted notifications run; never null.
    Platform::TaskScheduler* const Scheduler;

    // The owner, for posted actions; cleared by the owner's destructor.
    std::mutex OwnerLock;
    RfidReader* Owner;
    std::atomic<bool> OwnerAlive{true};
    std::atomic<std::uint64_t> Generation{0};
    std::atomic<std::thread::id> RunningThread{};

    // The driver; written on the owner's thread, read from timer, pool and cancelling threads.
    mutable std::mutex DriverLock;
    std::shared_ptr<IReader> Driver;
    std::array<Platform::Event<IReader, Platform::EventArgs>::Token, 6> HandlerTokens{};

    std::mutex TagReadBatchLock;
    std::shared_ptr<TagReadBatch> OpenTagReadBatch;

    std::mutex ReadTagCodesLock;
    std::unordered_set<std::string> ReadTagCodes;

    // The last memory result and the operation waiting for one. A mutex rather than an
    // atomic shared_ptr, which the thread sanitizer cannot follow.
    mutable std::mutex MemoryLock;
    std::shared_ptr<const MemoryData> ReadMemoryData;
    std::shared_ptr<MemoryWaiter> Waiter;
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
    _core->WakeMemoryWait();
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

void RfidReader::ResetProperties() {
    SetFirmwareVersion(std::string());
    SetSerialNumber(std::string());
    SetRemainingBattery(0);
    SetCurrentAction(ReaderAction::None);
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
    }
    core.SetDriver(reader);
    if (!reader) {
        return;
    }
    std::weak_ptr<Core> weak = _core;
    tokens[0] =
        reader->StartedInventory().Subscribe([weak](IReader&, const Platform::EventArgs& e) {
            if (auto locked = weak.lock()) {
                _reader_StartedInventory(*locked, e);
            }
        });
    tokens[1] =
        reader->StartedReadMemory().Subscribe([weak](IReader&, const Platform::EventArgs& e) {
            if (auto locked = weak.lock()) {
                _reader_StartedReadMemory(*locked, e);
            }
        });
    tokens[2] =
        reader->StartedWriteMemory().Subscribe([weak](IReader&, const Platform::EventArgs& e) {
            if (auto locked = weak.lock()) {
                _reader_StartedWriteMemory(*locked, e);
            }
        });
    tokens[3] = reader->TagRead().Subscribe([weak](IReader&, const TagReadEventArgs& e) {
        if (auto locked = weak.lock()) {
            _reader_TagRead(*locked, e);
        }
    });
    tokens[4] = reader->MemoryRead().Subscribe([weak](IReader&, const MemoryReadEventArgs& e) {
        if (auto locked = weak.lock()) {
            _reader_MemoryRead(*locked, e);
        }
    });
    tokens[5] = reader->Stopped().Subscribe([weak](IReader&, const Platform::EventArgs& e) {
        if (auto locked = weak.lock()) {
            _reader_Stopped(*locked, e);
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

Task<> RfidReader::ConnectAsync(RfidReaderType type, std::string portName) {
    if (portName.empty()) {
        throw Platform::ArgumentNullError("portName");
    }
    if (IsConnected()) {
        throw InvalidOperationError(std::string(AlreadyConnectedMessage));
    }
    std::shared_ptr<IReader> driver = Internal::ReaderFactory::CreateReader(type);
    SetInternalReader(driver);
    std::shared_ptr<Core> core = _core;

    // A Disconnect or Dispose while a step waits replaces the current driver
    // (and a destroyed reader has none): the connect then leaves the reader
    // alone, since `this` may be gone and the owner has already reset it.
    auto abandoned = [&core, &driver] { return core->CurrentDriver() != driver; };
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

        Task<std::string> firmware = driver->GetFirmwareVersionAsync();
        std::string firmwareVersion = co_await std::move(firmware);
        throwIfAbandoned();
        SetFirmwareVersion(std::move(firmwareVersion));

        Task<std::string> serial = driver->GetSerialNumberAsync();
        std::string serialNumber = co_await std::move(serial);
        throwIfAbandoned();
        SetSerialNumber(std::move(serialNumber));

        Task<int> battery = driver->GetRemainingBatteryAsync();
        int remainingBattery = co_await std::move(battery);
        throwIfAbandoned();
        SetRemainingBattery(remainingBattery);

        SetCurrentAction(ReaderAction::None);

        const auto interval = driver->KeepAliveInterval();
        std::weak_ptr<Core> weakCore = core;
        std::weak_ptr<IReader> weakDriver = driver;
        _keepAliveTimer = std::make_unique<Platform::PeriodicTimer>(
            [weakCore, weakDriver] { KeepAliveTimer_Callback(weakCore, weakDriver); }, interval,
            interval);
    } catch (...) {
        failure = std::current_exception();
    }

    if (failure) {
        if (abandoned()) {
            throw OperationCanceledError();
        }
        driver->Dispose();
        SetInternalReader(nullptr);
        ResetProperties();
        DisposeKeepAliveTimer();
        std::rethrow_exception(failure);
    }
    OnPropertyChanged(_IsConnectedChangedEventArgs);
}

void RfidReader::Disconnect() {
    std::shared_ptr<IReader> driver = InternalReader();
    if (!driver) {
        throw InvalidOperationError(std::string(NotConnectedMessage));
    }
    DisposeKeepAliveTimer();
    // Let go of the driver first: a connect that its disposal cancels then finds
    // itself abandoned wherever it resumes, and touches nothing.
    SetInternalReader(nullptr);
    driver->Dispose();
    ResetProperties();
    OnPropertyChanged(_IsConnectedChangedEventArgs);
}

void RfidReader::Dispose() {
    Dispose(true);
}

void RfidReader::Dispose(bool disposing) {
    if (!disposing) {
        return;
    }
    DisposeKeepAliveTimer();
    if (std::shared_ptr<IReader> driver = InternalReader()) {
        SetInternalReader(nullptr);
        driver->Dispose();
    }
    // After the driver's event thread has ended, so that the effects of
    // everything it reported before are dropped too.
    _core->Invalidate();
}

void RfidReader::DisposeKeepAliveTimer() {
    if (_keepAliveTimer) {
        _keepAliveTimer->Dispose();
        _keepAliveTimer.reset();
    }
}

// ---------------------------------------------------------------- keep-alive

void RfidReader::KeepAliveTimer_Callback(const std::weak_ptr<Core>& weakCore,
                                         const std::weak_ptr<IReader>& weakDriver) {
    std::shared_ptr<Core> core = weakCore.lock();
    std::shared_ptr<IReader> driver = weakDriver.lock();
    if (!core || !driver || core->CurrentDriver() != driver) {
        return;
    }
    // The request is not waited for here: the timer's thread stays free and
    // the answer's continuation posts the update.
    PollBatteryAsync(weakCore, std::move(driver)).Detach();
}

Task<> RfidReader::PollBatteryAsync(std::weak_ptr<Core> weakCore, std::shared_ptr<IReader> driver) {
    bool answered = false;
    int level = 0;
    try {
        Task<int> request = driver->GetRemainingBatteryAsync();
        level = co_await std::move(request);
        answered = true;
    } catch (...) {
        // Out of range, timed out or disconnected meanwhile: the last level
        // stays and the next tick tries again.
    }
    std::shared_ptr<Core> core = weakCore.lock();
    if (!answered || !core) {
        co_return;
    }
    std::weak_ptr<IReader> polled = driver;
    driver.reset();
    core->Post([polled, level](RfidReader& reader) {
        std::shared_ptr<IReader> current = reader.InternalReader();
        if (current && current == polled.lock()) {
            reader.SetRemainingBattery(level);
        }
    });
}

// ---------------------------------------------------------------- driver events

void RfidReader::_reader_StartedInventory(Core& core, const Platform::EventArgs&) {
    core.ClearReadTagCodes();
    core.Post([](RfidReader& reader) {
        reader.SetCurrentAction(ReaderAction::Inventory);
        reader.OnStartedInventory(Platform::EventArgs::Empty());
    });
}

void RfidReader::_reader_StartedReadMemory(Core& core, const Platform::EventArgs&) {
    core.Post([](RfidReader& reader) { reader.SetCurrentAction(ReaderAction::ReadMemory); });
}

void RfidReader::_reader_StartedWriteMemory(Core& core, const Platform::EventArgs&) {
    core.Post([](RfidReader& reader) { reader.SetCurrentAction(ReaderAction::WriteMemory); });
}

void RfidReader::_reader_TagRead(Core& core, const TagReadEventArgs& e) {
    // Decided here, in arrival order; only the raising is posted.
    const TagData& tagData = e.TagData();
    const bool distinct = tagData.ErrorCode() == 0 && core.AddReadTagCode(tagData.TagCode());
    core.PostTagRead(e, distinct);
}

void RfidReader::_reader_MemoryRead(Core& core, const MemoryReadEventArgs& e) {
    core.StoreMemoryResult(e.SharedMemoryData());
}

void RfidReader::_reader_Stopped(Core& core, const Platform::EventArgs&) {
    core.ClearReadTagCodes();
    core.Post([](RfidReader& reader) {
        reader.SetCurrentAction(ReaderAction::None);
        reader.OnStopped(Platform::EventArgs::Empty());
    });
}

// ---------------------------------------------------------------- operations

Task<> RfidReader::StartInventoryAsync() {
    std::shared_ptr<IReader> driver = RequireConnected();
    if (CurrentAction() != ReaderAction::None) {
        throw InvalidOperationError(std::string(ActionInProgressMessage));
    }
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
    RequireConnected();
    if (CurrentAction() != ReaderAction::None) {
        throw InvalidOperationError(std::string(ActionInProgressMessage));
    }
    if (cancellationToken.stop_requested()) {
        throw OperationCanceledError();
    }
    std::shared_ptr<Core> core = _core;
    // After each wait: a destroyed reader must not be touched again.
    auto throwIfDestroyed = [&core] {
        if (!core->OwnerAlive.load()) {
            throw OperationCanceledError();
        }
    };

    Task<bool> query = GetIsContinuousModeAsync();
    const bool continuousMode = co_await std::move(query);
    throwIfDestroyed();
    if (continuousMode) {
        Task<> off = SetIsContinuousModeAsync(false);
        co_await std::move(off);
        throwIfDestroyed();
    }

    std::optional<MemoryData> result;
    std::exception_ptr failure;
    try {
        Task<MemoryData> waiting = AwaitMemoryResultAsync(core, write, bankType, offset, length,
                                                          std::move(data), cancellationToken);
        result.emplace(co_await std::move(waiting));
    } catch (...) {
        failure = std::current_exception();
    }
    throwIfDestroyed();

    // Whatever happened since the start, continuous mode comes back; a failure
    // to restore it is the outcome.
    if (continuousMode) {
        Task<> on = SetIsContinuousModeAsync(true);
        co_await std::move(on);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return std::move(*result);
}

Task<MemoryData> RfidReader::AwaitMemoryResultAsync(std::shared_ptr<Core> core, bool write,
                                                    BankType bankType, int offset, int length,
                                                    std::vector<std::uint8_t> data,
                                                    std::stop_token cancellationToken) {
    std::shared_ptr<IReader> driver = core->CurrentDriver();
    if (!driver) {
        throw InvalidOperationError(std::string(NotConnectedMessage));
    }

    auto waiter = std::make_shared<MemoryWaiter>();
    core->BeginMemoryWait(waiter);
    struct WaitEnd {
        Core& Owner;
        std::shared_ptr<MemoryWaiter> Waiter;
        ~WaitEnd() { Owner.EndMemoryWait(Waiter); }
    } waitEnd{*core, waiter};

    // Released when this wait ends. Cancelling asks the driver to stop, unless
    // the reader has let go of that driver meanwhile, and wakes the wait.
    std::weak_ptr<Core> weakCore = core;
    std::weak_ptr<IReader> weakDriver = driver;
    std::stop_callback<std::function<void()>> registration(
        cancellationToken, std::function<void()>([weakCore, weakDriver, waiter] {
            std::shared_ptr<Core> locked = weakCore.lock();
            std::shared_ptr<IReader> target = weakDriver.lock();
            if (locked && target && locked->CurrentDriver() == target) {
                Task<> stopping = target->StopAsync();
                IgnoreFailureAsync(std::move(stopping)).Detach();
            }
            waiter->Signal();
        }));

    Task<> starting = write ? driver->StartWriteMemoryAsync(bankType, offset, std::move(data))
                            : driver->StartReadMemoryAsync(bankType, offset, length);
    driver.reset();
    co_await std::move(starting);

    Task<> signalled = waiter->Signalled.GetTask();
    co_await std::move(signalled);

    if (cancellationToken.stop_requested()) {
        throw OperationCanceledError();
    }
    std::shared_ptr<const MemoryData> memoryData = core->MemoryResult();
    if (!memoryData) {
        throw OperationCanceledError();  // woken by the reader's destruction
    }
    if (memoryData->ErrorCode() != 0) {
        throw InvalidOperationError(
            fmt::format("{}\"{:04X}\".", write ? WriteFailedMessage : ReadFailedMessage,
                        static_cast<std::uint32_t>(memoryData->ErrorCode())));
    }
    co_return *memoryData;
}

// ---------------------------------------------------------------- raising

void RfidReader::OnPropertyChanged(const PropertyChangedEventArgs& args) {
    if (_propertyChanged.HasSubscribers()) {
        _propertyChanged.Raise(*this, args);
    }
}

void RfidReader::OnStartedInventory(const Platform::EventArgs& args) {
    if (_startedInventory.HasSubscribers()) {
        _startedInventory.Raise(*this, args);
    }
}

void RfidReader::OnDistinctTagRead(const TagReadEventArgs& args) {
    if (_distinctTagRead.HasSubscribers()) {
        _distinctTagRead.Raise(*this, args);
    }
}

void RfidReader::OnTagRead(const TagReadEventArgs& args) {
    if (_tagRead.HasSubscribers()) {
        _tagRead.Raise(*this, args);
    }
}

void RfidReader::OnStopped(const Platform::EventArgs& args) {
    if (_stopped.HasSubscribers()) {
        _stopped.Raise(*this, args);
    }
}

}  // namespace Varendal::Rfid::Devices
