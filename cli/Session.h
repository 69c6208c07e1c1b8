// One run of a reader command: the reader facade, the command's coroutines and
// what they wait for.
//
// Threads: a Session is made, used and destroyed on the scheduler's thread
// given at construction (the tool's SerialTaskScheduler), which is also where
// the reader's events arrive; it takes no lock. Interrupt() is posted there by
// the runner when a signal comes.
//
// Lifetime: the Session must live until RunAsync's task has completed; its
// destructor disposes the reader. Timers it starts hold only shared state of
// their own and end (cancelled) before RunAsync completes.
//
// Failures: RunAsync reports them through its task: the library's own
// failures unchanged, InterruptedError after a signal, TimeoutError (naming
// the port and the request left unanswered) when the reader did not answer or
// report what it should in time, ConnectionLostError as soon as the line is
// lost, ReaderRefusedError when the reader refused to start an inventory,
// OutputError when results could not be written. Whatever ends a command, it
// prints what it has: an inventory its summary, a check one verdict line per
// check (FAIL for those it could not complete).
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "cli/Arguments.h"
#include "cli/Output.h"
#include "cli/StatusLine.h"
#include "devices/RfidReader.h"
#include "platform/Task.h"
#include "platform/TaskCompletionSource.h"
#include "platform/TaskScheduler.h"

namespace Varendal::Rfid::Cli {

class Session {
  public:
    // `port` is the reader's port, one of the arguments' ports.
    Session(const Arguments& arguments, std::string port, Output& output, StatusLine& status,
            Platform::TaskScheduler& scheduler);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Runs the command, disconnects, and gives the exit status (0, or 1 when a
    // check failed).
    Platform::Task<int> RunAsync();

    // A signal came: the command ends as soon as the reader allows (an
    // inventory stops the reader first). `signal` gives the exit status.
    void Interrupt(int signal);

    // True while the connection step has not succeeded: a failure then means
    // that the port could not be opened or that the reader did not answer.
    bool Connecting() const noexcept { return _connecting; }

  private:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        std::optional<Clock::duration> Duration;
        std::optional<std::size_t> DistinctTags;
        std::vector<std::string> ExpectTags;  // in upper case; ends once all of these were seen
    };
    // What one inventory saw. The window closes when a limit is reached, time
    // is up or a signal came; what the reader reports after that (until its
    // stop) is not counted, so that --until-tags N prints exactly N tags.
    struct Inventory {
        Limits Window;
        bool Started = false;
        bool Stopped = false;
        bool Closed = false;
        Clock::time_point StartedAt{};
        Clock::time_point ClosedAt{};
        std::optional<int> RefusedCode;                // the start report's error code
        std::map<std::string, double> FirstSeen;       // code -> seconds after the start
        std::map<std::string, double> FirstSeenUpper;  // the same, codes in upper case
        std::size_t Reads = 0;
        bool DistinctReadPending = false;
        bool Print = false;
    };
    struct InventoryOutcome {
        InventorySummary Summary;
        std::map<std::string, double> FirstSeenUpper;
        std::exception_ptr StopFailure;  // the reader could not be stopped
    };

    Platform::Task<int> CommandAsync();
    Platform::Task<> ConnectAsync();
    Platform::Task<int> InfoAsync();
    Platform::Task<int> InventoryCommandAsync();
    Platform::Task<int> MemoryAsync();
    Platform::Task<int> OptionsAsync();
    Platform::Task<int> CheckAsync();
    Platform::Task<InventoryOutcome> RunInventoryAsync(Limits limits, bool print);
    Platform::Task<> WaitForStopAsync();
    Platform::Task<> RefusedStartAsync();
    template <typename T>
    Platform::Task<T> AskAsync(std::string request, Platform::Task<T> operation);
    Platform::Task<> AskAsync(std::string request, Platform::Task<> operation);

    // check: the results so far, then the verdict, each planned check not
    // measured failing with `reason`.
    void AddTagChecks(const InventoryOutcome& outcome);
    void PrintVerdict(const std::string& reason);
    std::exception_ptr Translate(std::exception_ptr failure) const;
    void OnBrokenOutput();
    void OnConnectionLost(const std::string& reason);
    void OnPropertyChanged(const std::string& name);

    // Sleeps until `until` or the next Wake(), whichever comes first.
    Platform::Task<> SleepAsync(Clock::time_point until);
    void Wake();
    bool LimitReached() const;
    // Closes the window when a limit says so; true once it is closed.
    bool CloseIfDone();
    Platform::Task<> WaitUntilIdleAsync();
    void ShowStatus();
    void ThrowIfInterrupted() const;
    // ThrowIfInterrupted, then ConnectionLostError once the line is lost.
    void ThrowIfEnded() const;
    std::string LostMessage() const;
    std::string ConnectRequest() const;

    static Platform::Task<> CancelAfter(std::chrono::milliseconds delay, std::stop_token token,
                                        std::shared_ptr<std::stop_source> target,
                                        std::shared_ptr<bool> fired);

    const Arguments _arguments;
    const std::string _port;
    Output& _output;
    StatusLine& _status;
    std::unique_ptr<Devices::RfidReader> _reader;
    bool _connecting = true;
    int _connectStep = 0;  // identity requests answered during the connection
    bool _connectTimedOut = false;
    int _interruptStatus = 0;
    std::optional<std::string> _lostReason;
    bool _outputFailed = false;
    std::vector<CheckResult> _checkResults;
    bool _verdictPrinted = false;
    bool _checkPassed = false;
    std::optional<Platform::TaskCompletionSource<>> _wake;
    std::shared_ptr<std::stop_source> _memoryCancel;
    Inventory _inventory;
};

}  // namespace Varendal::Rfid::Cli
