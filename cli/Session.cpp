/*
 * Runs one reader command as coroutines on a single scheduler thread: connect, dispatch on the
 * verb, disconnect, then return a status or rethrow one translated failure. Reader events and
 * signals record what happened in shared fields (the inventory record, the lost reason, the
 * interrupt status) and then call Wake. The waiting loops built on SleepAsync re-test those fields
 * after each wake, so no lock is needed but every loop must check its conditions before it sleeps.
 * Results are gathered first and printed before a late failure is rethrown, so an inventory that
 * ran still gives its summary and a check its verdict.
 */
#include "cli/Session.h"
#include "programs/WakeAfter.h"

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "cli/ExitStatus.h"
#include "devices/ActionStartedEventArgs.h"
#include "devices/HexConverter.h"
#include "devices/MemoryData.h"
#include "devices/RfidReaderType.h"
#include "platform/Delay.h"
#include "platform/Errors.h"

namespace Varendal::Rfid::Cli {

namespace {

using Platform::Task;
using namespace std::chrono_literals;

// The longest an open inventory window sleeps before it re-tests its limits and redraws the status
// line.
constexpr auto StatusInterval = 250ms;

double SecondsBetween(std::chrono::steady_clock::time_point from,
                      std::chrono::steady_clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

std::string FormatSeconds(double seconds) {
    return fmt::format("{:.3f}", seconds);
}

std::string UpperCase(std::string text) {
    // The lambda takes an unsigned char because std::toupper is undefined for a negative value,
    // which a plain char above 127 can be.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// Why a check could not be measured, in a few words.
std::string ShortReason(const std::exception_ptr& failure) {
    static const std::pair<const char*, const char*> reasons[] = {
        {"timeout", "pas de réponse"},
        {"connection-lost", "liaison perdue"},
        {"port", "port indisponible"},
        {"interrupted", "interrompu"},
        {"reader-error", "erreur du lecteur"},
        {"output", "sortie en échec"},
        {"usage", "mauvais usage"}};
    std::string kind = DescribeFailure(failure, false).Kind;
    for (const auto& [name, reason] : reasons) {
        if (kind == name) {
            return reason;
        }
    }
    // A kind that is not in the table is shown as it is, so the verdict line still carries a
    // reason.
    return kind;
}

}  // namespace

// Every handler captures this and is subscribed before any connection is made, so nothing reported
// during the connection is missed. The handlers only update fields and wake the waiting coroutine;
// they must not wait themselves.
Session::Session(const Arguments& arguments, std::string port, Output& output, StatusLine& status,
                 Platform::TaskScheduler& scheduler)
    : _arguments(arguments),
      _port(std::move(port)),
      _output(output),
      _status(status),
      _reader(std::make_unique<Devices::RfidReader>(&scheduler)) {
    _reader->StartedInventory().Subscribe(
        [this](Devices::RfidReader&, const Platform::EventArgs& e) {
            // The error code exists only in the derived event type. A start reported with plain
            // arguments, or with code 0, counts as a real start, and its arrival sets the zero
            // point of all the times below.
            const auto* started = dynamic_cast<const Devices::ActionStartedEventArgs*>(&e);
            if (started != nullptr && started->ErrorCode() != 0) {
                _inventory.RefusedCode = started->ErrorCode();  // no inventory runs
            } else {
                _inventory.Started = true;
                _inventory.StartedAt = Clock::now();
            }
            Wake();
        });
    _reader->DistinctTagRead().Subscribe(
        [this](Devices::RfidReader&, const Devices::TagReadEventArgs& e) {
            const std::string& code = e.TagData().TagCode();
            // The window is tested before the tag is stored and again after it. With a limit of 2
            // tags, the second one is stored and the later test closes the window; a third new tag
            // then returns here and is neither counted nor printed.
            if (!_inventory.Started || CloseIfDone() || _inventory.FirstSeen.count(code) != 0) {
                return;
            }
            double at = SecondsBetween(_inventory.StartedAt, Clock::now());
            _inventory.FirstSeen.emplace(code, at);
            // emplace keeps the first time. Two codes that differ only in case are two entries in
            // FirstSeen but one here, with the earlier time.
            _inventory.FirstSeenUpper.emplace(UpperCase(code), at);
            _inventory.DistinctReadPending = true;  // its TagRead comes next
            if (_inventory.Print) {
                _status.Clear();
                _output.Tag(TagSighting{code, at});
                if (_output.Target().Broken()) {
                    OnBrokenOutput();
                }
            }
            CloseIfDone();
            Wake();
        });
    _reader->TagRead().Subscribe([this](Devices::RfidReader&, const Devices::TagReadEventArgs&) {
        // A distinct tag's own read counts even when that tag closed the window.
        const bool ownRead = std::exchange(_inventory.DistinctReadPending, false);
        if (_inventory.Started && (ownRead || !CloseIfDone())) {
            ++_inventory.Reads;
        }
    });
    _reader->Stopped().Subscribe([this](Devices::RfidReader&, const Platform::EventArgs&) {
        // The closing time is not taken here: the woken loop calls CloseIfDone, which sees this
        // flag and records it.
        _inventory.Stopped = true;
        Wake();
    });
    _reader->ConnectionLost().Subscribe(
        [this](Devices::RfidReader&, const Devices::ConnectionLostEventArgs& e) {
            OnConnectionLost(e.Reason());
        });
    _reader->PropertyChanged().Subscribe(
        [this](Devices::RfidReader&, const Devices::PropertyChangedEventArgs& e) {
            OnPropertyChanged(e.PropertyName());
        });
}

Session::~Session() {
    _reader->Dispose();
}

void Session::OnConnectionLost(const std::string& reason) {
    // Only the first reason is kept; an empty one is replaced by a general text so that the
    // message always has a cause.
    if (!_lostReason) {
        _lostReason = reason.empty() ? std::string("la liaison s'est interrompue") : reason;
    }
    CloseIfDone();
    // Set only while a memory operation is pending, so this ends that operation at once instead of
    // at its time-out.
    if (_memoryCancel) {
        _memoryCancel->request_stop();
    }
    Wake();
}

void Session::OnPropertyChanged(const std::string& name) {
    // The connection asks for the firmware version, the serial number, then
    // the battery: each identity value that arrives says which request is next.
    if (!_connecting) {
        return;
    }
    if (name == "FirmwareVersion" && !_reader->FirmwareVersion().value_or("").empty()) {
        // The step only goes up: if the firmware version is reported again after the serial
        // number, the step stays at 2.
        _connectStep = std::max(_connectStep, 1);
    } else if (name == "SerialNumber" && !_reader->SerialNumber().value_or("").empty()) {
        _connectStep = std::max(_connectStep, 2);
    }
}

std::string Session::ConnectRequest() const {
    static const char* const requests[] = {"rv (version du micrologiciel)", "rS (numéro de série)",
                                           "re (niveau de batterie)"};
    // Step 0 names rv, step 1 rS and step 2 re, which is the first request not yet answered.
    return requests[std::clamp(_connectStep, 0, 2)];
}

void Session::OnBrokenOutput() {
    // A closed pipe ends the command as the signal would have, with status 128 + 13 = 141 on
    // Linux. Any other write error lets the reader stop and the summary run first, then becomes an
    // OutputError.
    if (_output.Target().Error() == EPIPE) {
        Interrupt(SIGPIPE);  // nobody reads any more: stop the reader and end
        return;
    }
    _outputFailed = true;  // stop the reader, then fail
    CloseIfDone();
    Wake();
}

void Session::Interrupt(int signal) {
    // The first signal decides the status: SIGINT gives 128 + 2 = 130, and a pipe that breaks
    // afterwards does not turn it into 141.
    if (_interruptStatus == 0) {
        _interruptStatus = 128 + signal;
    }
    // Closes the window now, so that the time the reader takes to stop is not counted in the
    // duration of the inventory.
    CloseIfDone();
    if (_memoryCancel) {
        _memoryCancel->request_stop();  // the facade sends the reader a stop
    }
    if (_connecting) {
        // Ends the connection's pending request at once instead of after its time-out.
        try {
            _reader->Disconnect();
        } catch (...) {
        }
    }
    Wake();
}

std::string Session::LostMessage() const {
    return fmt::format("Liaison perdue avec le lecteur : {} (port {})",
                       Printable(_lostReason.value_or("")), _port);
}

void Session::ThrowIfEnded() const {
    // Tested first: when both a signal and a lost line are recorded, the signal gives the exit
    // status.
    ThrowIfInterrupted();
    if (_lostReason) {
        throw ConnectionLostError(LostMessage());
    }
}

void Session::ThrowIfInterrupted() const {
    if (_interruptStatus != 0) {
        throw InterruptedError(_interruptStatus);
    }
}

void Session::Wake() {
    // Does nothing when no one sleeps, and the call is not remembered. That is enough because
    // callers change their fields before they call it, and the loops read those fields before they
    // sleep, on the same thread.
    if (_wake) {
        // The slot is emptied before the source is completed. Completing it may resume the
        // sleeper, which may sleep again and fill the slot; a reset done afterwards would discard
        // that new sleep.
        Platform::TaskCompletionSource<> wake = std::move(*_wake);
        _wake.reset();
        wake.TrySetResult();
    }
}

// Detached by its callers, so it holds its stop source and flag through shared pointers and
// touches nothing of the Session itself. A stopped token ends it with the flag still false.
Task<> Session::CancelAfter(std::chrono::milliseconds delay, std::stop_token token,
                            std::shared_ptr<std::stop_source> target, std::shared_ptr<bool> fired) {
    try {
        co_await Platform::Delay(delay, token);
    } catch (const Platform::OperationCanceledError&) {
        co_return;
    }
    *fired = true;
    // Must come after the flag is set: the stop can resume the waiting code, which reads the flag
    // to tell a time-out from another cancellation.
    target->request_stop();
}

Task<> Session::SleepAsync(Clock::time_point until) {
    // An hour at most per sleep: the callers loop, and a far deadline never overflows.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(
        std::min(until, Clock::now() + std::chrono::hours(1)) - Clock::now());
    // The time left was rounded up, so 0.4 ms sleeps 1 ms instead of waking just short of the
    // deadline. A deadline already reached returns without suspending, and the caller's loop
    // condition ends the wait.
    if (left <= 0ms) {
        co_return;
    }
    Platform::TaskCompletionSource<> wake;
    // There is a single slot, so only one coroutine may sleep at a time; a second sleep would
    // replace this one and Wake could no longer reach it.
    _wake = wake;
    std::stop_source timer;
    Programs::WakeAfter(left, timer.get_token(), wake).Detach();
    co_await wake.GetTask();
    // Ends the timer when Wake came first. When the timer came first, the slot keeps the finished
    // source, and a later Wake has no effect on it because TrySetResult accepts being called
    // twice.
    timer.request_stop();
}

Task<int> Session::RunAsync() {
    // The failure is held rather than left to propagate, because the disconnection and the verdict
    // must happen on that path too.
    std::exception_ptr failure;
    int status = Success;
    try {
        status = co_await CommandAsync();
    } catch (...) {
        failure = Translate(std::current_exception());
    }
    _status.Clear();
    try {
        if (_reader->IsConnected()) {
            _reader->Disconnect();
        }
    } catch (...) {
        // A failed disconnection is reported only if the command itself succeeded; otherwise the
        // earlier cause is kept.
        if (!failure) {
            failure = Translate(std::current_exception());
        }
    }
    // The verdict is printed with or without a failure. Without one it also sets the status; with
    // one the exception thrown below settles the outcome, even though the verdict has been shown.
    if (_arguments.Verb == Command::Check && !_verdictPrinted) {
        PrintVerdict(failure ? ShortReason(failure) : std::string());
        if (!failure) {
            status = _checkPassed ? Success : Failed;
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return status;
}

// Gives back the exception to report, chosen by type and by what the session has recorded. The
// three empty handlers come first so that failures which already name their cause pass unchanged
// and do not reach the catch-all.
std::exception_ptr Session::Translate(std::exception_ptr failure) const {
    try {
        std::rethrow_exception(failure);
    } catch (const InterruptedError&) {
    } catch (const ConnectionLostError&) {
    } catch (const OutputError&) {
    } catch (const Platform::OperationCanceledError&) {
        // What was waiting was cancelled: say by what.
        if (_interruptStatus != 0) {
            return std::make_exception_ptr(InterruptedError(_interruptStatus));
        }
        if (_lostReason) {
            return std::make_exception_ptr(ConnectionLostError(LostMessage()));
        }
    } catch (...) {
        // A request that failed because the line went away (not connected, line lost).
        if (_lostReason) {
            return std::make_exception_ptr(ConnectionLostError(LostMessage()));
        }
    }
    return failure;
}

Task<int> Session::CommandAsync() {
    co_await ConnectAsync();
    switch (_arguments.Verb) {
        case Command::Info:
            co_return co_await InfoAsync();
        case Command::Inventory:
            co_return co_await InventoryCommandAsync();
        case Command::Read:
        case Command::Write:
            co_return co_await MemoryAsync();
        case Command::Options:
            co_return co_await OptionsAsync();
        case Command::Check:
            co_return co_await CheckAsync();
        case Command::Ports:
            // Ports needs no connected reader and has no coroutine here, so it ends in the error
            // below.
            break;
    }
    throw Platform::InvalidOperationError("Commande inconnue.");
}

template <typename T>
Task<T> Session::AskAsync(std::string request, Task<T> operation) {
    // The optional lets T have no default constructor. Only a time-out leaves it empty, since any
    // other failure propagates from the await with its own type and text.
    std::optional<T> answer;
    try {
        answer = co_await std::move(operation);
    } catch (const Platform::TimeoutError&) {
    }
    if (!answer) {
        throw Platform::TimeoutError(
            fmt::format("Le lecteur sur {} n'a pas répondu à la requête {}.", _port, request));
    }
    co_return std::move(*answer);
}

Task<> Session::AskAsync(std::string request, Task<> operation) {
    bool timedOut = false;
    try {
        co_await std::move(operation);
    } catch (const Platform::TimeoutError&) {
        timedOut = true;
    }
    if (timedOut) {
        throw Platform::TimeoutError(
            fmt::format("Le lecteur sur {} n'a pas répondu à la requête {}.", _port, request));
    }
}

Task<> Session::ConnectAsync() {
    // A signal may have arrived before the connection began; nothing is opened then.
    ThrowIfInterrupted();
    // --connect-timeout: past it the connection is dropped, which ends its pending request.
    auto expired = std::make_shared<std::stop_source>();
    // Without a connect time-out no timer is started, the stop source never fires and the callback
    // below never runs.
    auto fired = std::make_shared<bool>(false);
    std::stop_source timer;
    if (_arguments.ConnectTimeout) {
        CancelAfter(*_arguments.ConnectTimeout, timer.get_token(), expired, fired).Detach();
    }
    auto onExpiry = [this] {
        // Set before the disconnection, which fails the pending request and may resume the code
        // below that reads it.
        _connectTimedOut = true;
        try {
            _reader->Disconnect();
        } catch (...) {
        }
    };
    // Runs onExpiry inside the timer's request_stop. Being a local object, it is unregistered when
    // this coroutine ends, so a late expiry cannot disconnect an established session.
    std::stop_callback<decltype(onExpiry)> dropOnExpiry(expired->get_token(), onExpiry);
    std::exception_ptr failure;
    try {
        co_await _reader->ConnectAsync(Devices::RfidReaderType::AT188, _port);
    } catch (...) {
        failure = std::current_exception();
    }
    timer.request_stop();
    // A signal or a lost line takes precedence over the time-out. An expiry matters only when the
    // connection really failed.
    if (failure && _connectTimedOut && _interruptStatus == 0 && !_lostReason) {
        // Whatever the dropped connection failed with, the cause is the time-out.
        throw Platform::TimeoutError(fmt::format(
            "Le lecteur sur {} ne s'est pas connecté en {} ms : la requête {} est restée sans "
            "réponse.",
            _port, _arguments.ConnectTimeout.value_or(0ms).count(), ConnectRequest()));
    }
    // The rethrow is there to sort by type: a time-out gets a text naming the request, everything
    // else keeps its exception. If the firmware version had arrived and the serial number had not,
    // the step is 1 and the text names rS.
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const Platform::TimeoutError&) {
            // The request that timed out is the one the connection had reached.
            failure = std::make_exception_ptr(Platform::TimeoutError(fmt::format(
                "Le lecteur sur {} n'a pas répondu à la requête {}.", _port, ConnectRequest())));
        } catch (...) {
        }
        std::rethrow_exception(failure);
    }
    // Cleared only here, so Connecting() stays true for every failure thrown above. From now on a
    // signal no longer disconnects the reader directly.
    _connecting = false;
    ThrowIfEnded();
}

Task<int> Session::InfoAsync() {
    ReaderInfo info;
    info.Port = _port;
    info.ReaderType = Devices::ToString(_reader->ReaderType());
    // The identity and battery values were obtained during the connection; only the two settings
    // below need a request of their own.
    info.SerialNumber = _reader->SerialNumber().value_or("");
    info.FirmwareVersion = _reader->FirmwareVersion().value_or("");
    info.BatteryPercent = _reader->RemainingBattery();
    info.ScanButton =
        co_await AskAsync("rk (état du bouton de scan)", _reader->GetIsScanButtonEnabledAsync());
    info.ContinuousMode =
        co_await AskAsync("rc (état du mode continu)", _reader->GetIsContinuousModeAsync());
    // A signal or a line lost during the requests ends the command before anything is printed.
    ThrowIfEnded();
    _output.Info(info);
    co_return Success;
}

Task<int> Session::OptionsAsync() {
    if (_arguments.Options.ScanButton) {
        co_await AskAsync("wk (réglage du bouton de scan)",
                          _reader->SetIsScanButtonEnabledAsync(*_arguments.Options.ScanButton));
    }
    if (_arguments.Options.Continuous) {
        co_await AskAsync("wc (réglage du mode continu)",
                          _reader->SetIsContinuousModeAsync(*_arguments.Options.Continuous));
    }
    // The settings are read back after they are written, so the output shows what the reader
    // reports, not what was asked. With no option given, the command only shows the current state.
    bool scanButton =
        co_await AskAsync("rk (état du bouton de scan)", _reader->GetIsScanButtonEnabledAsync());
    bool continuous =
        co_await AskAsync("rc (état du mode continu)", _reader->GetIsContinuousModeAsync());
    ThrowIfEnded();
    _output.Options(scanButton, continuous);
    co_return Success;
}

Task<int> Session::MemoryAsync() {
    const MemoryRange& range = _arguments.Memory;
    const bool write = _arguments.Verb == Command::Write;
    // One stop source serves the time-out, a signal and a lost line, all of which end the
    // operation by cancelling it. The separate flag is what tells the time-out from the other two.
    _memoryCancel = std::make_shared<std::stop_source>();
    auto timedOut = std::make_shared<bool>(false);
    std::stop_source timer;
    CancelAfter(_arguments.Timeout, timer.get_token(), _memoryCancel, timedOut).Detach();
    std::stop_token cancellation = _memoryCancel->get_token();

    std::optional<Devices::MemoryData> data;
    std::exception_ptr failure;
    try {
        Task<Devices::MemoryData> operation =
            write ? _reader->WriteMemoryAsync(range.Bank, range.Offset, range.Data, cancellation)
                  : _reader->ReadMemoryAsync(range.Bank, range.Offset, range.Length, cancellation);
        data = co_await std::move(operation);
    } catch (...) {
        failure = std::current_exception();
    }
    timer.request_stop();
    // From here a signal or a lost line no longer has an operation to cancel. The timer keeps its
    // own reference, so dropping this one is harmless to it.
    _memoryCancel.reset();
    // The reader reports its stop after the result, or after the stop a
    // cancellation sent: the tool leaves it idle.
    co_await WaitUntilIdleAsync();
    if (failure) {
        // The cancellation is reported as a time-out only if neither a signal nor a lost line is
        // recorded; in those cases it is rethrown and Translate names the cause.
        if (*timedOut && _interruptStatus == 0 && !_lostReason) {
            throw Platform::TimeoutError(fmt::format(
                "Le lecteur sur {} n'a pas rendu le résultat de l'opération mémoire (requête {}) "
                "en {} ms.",
                _port, write ? "aw" : "ar", _arguments.Timeout.count()));
        }
        std::rethrow_exception(failure);
    }

    // Every failure has left by a throw, so data holds a value from here on.
    MemoryResult result;
    result.Write = write;
    result.Padded = write && range.Padded;
    result.Bank = range.Bank;
    result.Offset = range.Offset;
    result.Length = range.Length;
    result.TagCode = data->TagCode();
    result.ErrorCode = data->ErrorCode();
    // For a write the content shown is the data that was sent, taken from the arguments; for a
    // read it is what came back from the tag.
    if (write) {
        result.Hex = Devices::HexConverter::BytesToHex(std::span<const std::uint8_t>(range.Data))
                         .value_or("");
        result.Text = Devices::HexConverter::HexToString(result.Hex);
    } else {
        result.Hex = data->MemoryHex();
        result.Text = data->MemoryString();
    }
    _output.Memory(result);
    co_return Success;
}

// All the limits given must be met together. With 3 tags wanted and code A expected, three other
// tags leave the window open until A is seen. With no limit of this kind the result is false, so
// only time, a signal or a stop ends the inventory.
bool Session::LimitReached() const {
    const Limits& limits = _inventory.Window;
    if (limits.DistinctTags && _inventory.FirstSeen.size() < *limits.DistinctTags) {
        return false;
    }
    for (const std::string& code : limits.ExpectTags) {
        if (_inventory.FirstSeenUpper.count(code) == 0) {
            return false;
        }
    }
    return limits.DistinctTags || !limits.ExpectTags.empty();
}

bool Session::CloseIfDone() {
    if (!_inventory.Closed) {
        // Before the start StartedAt is still the clock's zero, so this can be true far too early;
        // it is used below only together with Started.
        const bool timeUp = _inventory.Window.Duration &&
                            Clock::now() >= _inventory.StartedAt + *_inventory.Window.Duration;
        _inventory.Closed = _interruptStatus != 0 || _lostReason || _outputFailed ||
                            _inventory.Stopped ||
                            (_inventory.Started && (timeUp || LimitReached()));
        // Closing happens once: later calls skip this block, so ClosedAt stays the moment of the
        // first cause.
        if (_inventory.Closed) {
            _inventory.ClosedAt = Clock::now();
        }
    }
    return _inventory.Closed;
}

void Session::ShowStatus() {
    if (!_status.Enabled() || !_inventory.Started) {
        return;
    }
    // 40 reads in 2.0 s show as 20.0; before half a second a dash is shown instead.
    double elapsed = SecondsBetween(_inventory.StartedAt, Clock::now());
    // A rate over the first few reads says nothing yet.
    std::string rate = elapsed >= 0.5
                           ? fmt::format("{:.1f}", static_cast<double>(_inventory.Reads) / elapsed)
                           : std::string("-");
    _status.Show(fmt::format("{} tag(s), {} lectures/s, {:.1f} s", _inventory.FirstSeen.size(),
                             rate, elapsed));
}

Task<> Session::RefusedStartAsync() {
    const int code = *_inventory.RefusedCode;
    try {
        // A failure to stop is dropped because the refusal is the error worth reporting. A signal
        // or lost line that was dropped with it is raised again by ThrowIfEnded.
        co_await WaitForStopAsync();  // leaves the reader (and the facade) idle
    } catch (...) {
    }
    ThrowIfEnded();
    throw ReaderRefusedError(
        fmt::format("Le lecteur sur {} a refusé de démarrer l'inventaire (code d'erreur {:04X}).",
                    _port, code));
}

Task<Session::InventoryOutcome> Session::RunInventoryAsync(Limits limits, bool print) {
    // A fresh record is needed before the start request, since events may arrive while that
    // request is pending, and a check or an earlier event may have left the old one closed.
    _inventory = Inventory{};
    _inventory.Window = limits;
    _inventory.Print = print;
    co_await _reader->StartInventoryAsync();

    const auto startDeadline = Clock::now() + _arguments.Timeout;
    // Any event can end the sleep, so each condition is tested again. The deadline counts from the
    // moment the start request completed.
    while (!_inventory.Started && !_inventory.Stopped && !_inventory.RefusedCode &&
           _interruptStatus == 0 && !_lostReason && Clock::now() < startDeadline) {
        co_await SleepAsync(startDeadline);
    }
    // A line lost once the inventory ran still gets the summary of what was read.
    if (_lostReason && !_inventory.Started) {
        throw ConnectionLostError(LostMessage());
    }
    // Must precede the next test, because a refused start also leaves Started false and would be
    // reported as a missing start. RefusedStartAsync always ends in a throw, so control does not
    // come back.
    if (_inventory.RefusedCode) {
        co_await RefusedStartAsync();
    }
    if (!_inventory.Started) {
        // Whatever the reader is doing, it is asked to stop before the tool gives up.
        co_await _reader->StopAsync();
        throw Platform::TimeoutError(fmt::format(
            "Le lecteur sur {} n'a pas signalé le début de l'inventaire (requête af) en {} ms.",
            _port, _arguments.Timeout.count()));
    }

    std::optional<Clock::time_point> end;
    if (limits.Duration) {
        end = _inventory.StartedAt + *limits.Duration;
    }
    while (!CloseIfDone()) {
        ShowStatus();
        if (print && _output.Target().Broken()) {
            // Records an interruption or an output failure and then closes the window, so ClosedAt
            // is set before the loop is left.
            OnBrokenOutput();
            break;
        }
        // Sleeps to the end of the window or for one status interval, whichever is nearer: in a 10
        // s window, 9.9 s after the start, that is 100 ms. Without a duration the interval alone
        // applies.
        co_await SleepAsync(
            std::min(end.value_or(Clock::time_point::max()), Clock::now() + StatusInterval));
    }
    _status.Clear();

    InventoryOutcome outcome;
    // The tool has not asked for a stop yet, so a stop recorded at this point came from the
    // reader. The summary is filled before the wait below for the same reason.
    outcome.Summary.StoppedByReader = _inventory.Stopped && !_lostReason;
    outcome.Summary.Interrupted = _interruptStatus != 0;
    outcome.Summary.ConnectionLost = _lostReason.has_value();
    outcome.Summary.DistinctTags = _inventory.FirstSeen.size();
    outcome.Summary.Reads = _inventory.Reads;
    outcome.Summary.Seconds =
        _inventory.Started ? SecondsBetween(_inventory.StartedAt, _inventory.ClosedAt) : 0.0;
    outcome.FirstSeenUpper = _inventory.FirstSeenUpper;
    _inventory.Print = false;
    // A reader that has stopped or whose line is lost will report no further stop, so there is
    // nothing to wait for.
    if (!_inventory.Stopped && !_lostReason) {
        try {
            co_await WaitForStopAsync();
        } catch (...) {
            outcome.StopFailure = std::current_exception();  // after what was seen is reported
        }
    }
    co_return outcome;
}

Task<> Session::WaitForStopAsync() {
    co_await _reader->StopAsync();
    const auto deadline = Clock::now() + _arguments.Timeout;
    // A signal does not shorten this wait, since the reader must come to rest first. After a
    // signal ThrowIfEnded then throws even though the stop succeeded; RunInventoryAsync keeps that
    // exception as StopFailure, and the summary is printed before it is rethrown.
    while (!_inventory.Stopped && !_lostReason && Clock::now() < deadline) {
        co_await SleepAsync(deadline);
    }
    ThrowIfEnded();
    if (!_inventory.Stopped) {
        throw Platform::TimeoutError(
            fmt::format("Le lecteur sur {} n'a pas signalé son arrêt (requête as) en {} ms.", _port,
                        _arguments.Timeout.count()));
    }
}

Task<> Session::WaitUntilIdleAsync() {
    const auto deadline = Clock::now() + _arguments.Timeout;
    // Reaching the deadline is not an error here: the caller already has a result or a failure to
    // report.
    while (_reader->IsConnected() && _reader->CurrentAction() != Devices::ReaderAction::None &&
           !_lostReason && Clock::now() < deadline) {
        co_await SleepAsync(deadline);
    }
}

Task<int> Session::InventoryCommandAsync() {
    Limits limits;
    if (_arguments.Inventory.Seconds) {
        // The cast is needed because a duration in fractional seconds does not convert implicitly
        // to whole clock ticks. On a nanosecond clock 2.5 s becomes 2,500,000,000 ticks.
        limits.Duration = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(*_arguments.Inventory.Seconds));
    }
    limits.DistinctTags = _arguments.Inventory.UntilTags;
    InventoryOutcome outcome = co_await RunInventoryAsync(std::move(limits), true);
    _output.Summary(outcome.Summary);
    if (outcome.StopFailure) {
        std::rethrow_exception(outcome.StopFailure);
    }
    // Still needed when StopFailure is empty: if the reader stopped by itself or the line was
    // lost, no stop was awaited and a recorded signal or loss has not been raised yet.
    ThrowIfEnded();
    if (_outputFailed) {
        throw OutputError(WriteFailureText(_output.Target().Error()));
    }
    co_return Success;
}

Task<int> Session::CheckAsync() {
    const CheckLimits& check = _arguments.Check;
    const std::string serial = _reader->SerialNumber().value_or("");
    const std::string firmware = _reader->FirmwareVersion().value_or("");
    // Results must be added in the order PrintVerdict plans them (reader, battery, tags, expected
    // tags), because it matches the two lists by position.
    _checkResults.push_back(
        CheckResult{"reader",
                    !serial.empty() && !firmware.empty(),
                    fmt::format("lecteur : {}, numéro de série {}, micrologiciel {}",
                                Devices::ToString(_reader->ReaderType()), serial, firmware),
                    {{"reader_type", Devices::ToString(_reader->ReaderType())},
                     {"serial_number", serial},
                     {"firmware_version", firmware}}});

    if (check.MinBattery) {
        int battery = _reader->RemainingBattery();
        _checkResults.push_back(
            CheckResult{"battery",
                        battery >= *check.MinBattery,
                        fmt::format("batterie : {} % (minimum {} %)", battery, *check.MinBattery),
                        {{"value", battery}, {"minimum", *check.MinBattery}}});
    }

    // A single inventory serves both kinds of tag check. It ends early once both are satisfied,
    // otherwise after WithinSeconds.
    if (check.MinTags || !check.ExpectTags.empty()) {
        Limits limits;
        limits.Duration = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(check.WithinSeconds));
        limits.DistinctTags = check.MinTags;
        for (const std::string& code : check.ExpectTags) {
            // LimitReached looks these codes up among the upper-case ones, so they must be
            // converted before the inventory starts.
            limits.ExpectTags.push_back(UpperCase(code));
        }
        InventoryOutcome outcome = co_await RunInventoryAsync(std::move(limits), false);
        // Done before any rethrow, so that what was measured stays in the verdict when the stop
        // failed.
        AddTagChecks(outcome);
        if (outcome.StopFailure) {
            std::rethrow_exception(outcome.StopFailure);
        }
        ThrowIfEnded();
    }
    co_return Success;  // RunAsync prints the verdict and gives its status
}

void Session::AddTagChecks(const InventoryOutcome& outcome) {
    const CheckLimits& check = _arguments.Check;
    const std::size_t distinct = outcome.Summary.DistinctTags;
    const std::string lost = outcome.Summary.ConnectionLost ? ", liaison perdue" : "";
    if (check.MinTags) {
        // A lost line fails the count even if the minimum was reached, whereas an expected tag
        // seen before the loss still passes below. Durations are rounded to the millisecond:
        // 1.23456 s gives 1235 / 1000 = 1.235.
        _checkResults.push_back(CheckResult{
            "tags",
            !outcome.Summary.ConnectionLost && distinct >= *check.MinTags,
            fmt::format("tags : {} distinct(s) en {:.2f} s (minimum {} en {} s){}", distinct,
                        outcome.Summary.Seconds, *check.MinTags, check.WithinSeconds, lost),
            {{"value", distinct},
             {"minimum", *check.MinTags},
             {"duration_s", std::round(outcome.Summary.Seconds * 1000.0) / 1000.0},
             {"within_s", check.WithinSeconds}}});
    }
    for (const std::string& code : check.ExpectTags) {
        // The search ignores case, but the result shows the code as it was typed.
        auto seen = outcome.FirstSeenUpper.find(UpperCase(code));
        bool found = seen != outcome.FirstSeenUpper.end();
        _checkResults.push_back(CheckResult{
            "expect_tag",
            found,
            found ? fmt::format("tag {} : vu à +{} s", code, FormatSeconds(seen->second))
                  : fmt::format("tag {} : non vu en {} s{}", code, check.WithinSeconds, lost),
            {{"code", code},
             {"first_seen_s",
              found ? nlohmann::ordered_json(std::round(seen->second * 1000.0) / 1000.0)
                    : nlohmann::ordered_json(nullptr)}}});
    }
}

void Session::PrintVerdict(const std::string& reason) {
    // The checks asked for, in order; those not measured fail with the reason.
    const CheckLimits& check = _arguments.Check;
    // This list must follow the order in which CheckAsync and AddTagChecks add their results, or a
    // missing check would be shown under another's name.
    std::vector<CheckResult> planned;
    planned.push_back(CheckResult{"reader", false, "lecteur", {}});
    if (check.MinBattery) {
        planned.push_back(CheckResult{"battery", false, "batterie", {}});
    }
    if (check.MinTags) {
        planned.push_back(CheckResult{"tags", false, "tags", {}});
    }
    for (const std::string& code : check.ExpectTags) {
        planned.push_back(CheckResult{"expect_tag", false, "tag " + code, {{"code", code}}});
    }
    std::vector<CheckResult> results = _checkResults;
    // The results so far cover the first places of the plan. With battery, minimum and one
    // expected tag the plan has 4 entries; a failure during the inventory leaves 2 results, so
    // places 2 and 3 are filled as failed. After a full run nothing is added and the empty reason
    // goes unused.
    for (std::size_t i = results.size(); i < planned.size(); ++i) {
        CheckResult missing = planned[i];
        missing.Description += " : non vérifié (" + reason + ")";
        missing.Details["verified"] = false;
        results.push_back(std::move(missing));
    }
    // The plan always holds the reader entry, so the list is not empty and all_of cannot succeed
    // merely for want of checks.
    _checkPassed = std::all_of(results.begin(), results.end(),
                               [](const CheckResult& result) { return result.Passed; });
    _verdictPrinted = true;
    _output.Check(results, _checkPassed);
}

}  // namespace Varendal::Rfid::Cli
