/*
 * Runs one session on the scheduler's thread and carries its outcome back to the runner's thread.
 * Start posts the creation of the session, Drive awaits it, and Done stores the outcome under the
 * lock before it signals doneFd. Finish then destroys the session on the thread it lived on, and
 * Report turns the stored outcome into messages and a status.
 */
#include "cli/ReaderRun.h"
#include "programs/ProgramSignals.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <future>
#include <utility>

#include "cli/ExitStatus.h"

namespace Varendal::Rfid::Cli {

ReaderRun::ReaderRun(const Arguments& arguments, std::string port, const OutputStyle& style,
                     Sink& sink, StatusLine& status, int doneFd)
    : _arguments(arguments),
      _port(std::move(port)),
      _output(Output::Make(style, sink)),
      _status(status),
      _doneFd(doneFd),
      _scheduler("tagprobe-cli") {}

ReaderRun::~ReaderRun() {
    Finish();
}

void ReaderRun::Start() {
    _scheduler.Post([this] {
        try {
            _session = std::make_unique<Session>(_arguments, _port, *_output, _status, _scheduler);
        } catch (...) {
            // No session exists yet to ask, so the failure counts as part of connecting: a
            // std::system_error here gives status 3.
            Done(Failed, std::current_exception(), true);
            return;
        }
        Drive(*this).Detach();
    });
}

Platform::Task<> ReaderRun::Drive(ReaderRun& run) {
    try {
        Platform::Task<int> session = run._session->RunAsync();
        int status = co_await std::move(session);
        run.Done(status, nullptr, false);
    } catch (...) {
        run.Done(Failed, std::current_exception(), run._session->Connecting());
    }
}

void ReaderRun::Done(int status, std::exception_ptr failure, bool connecting) {
    {
        std::lock_guard guard(_lock);
        _exitStatus = status;
        _failure = std::move(failure);
        _connecting = connecting;
    }
    // Notified after the outcome is stored, so a runner woken by it finds the final values.
    Programs::Notify(_doneFd);
}

void ReaderRun::Interrupt(int signal) {
    _scheduler.Post([this, signal] {
        // Null if creation failed or Finish already ran; the signal is then ignored.
        if (_session) {
            _session->Interrupt(signal);
        }
    });
}

void ReaderRun::Finish() {
    if (_finished) {
        return;
    }
    _finished = true;
    // The session (and its reader) end on their own thread, then the thread ends.
    std::promise<void> gone;
    // The task borrows the local promise, so the wait below must stay. Calling Finish from the
    // scheduler's own thread would wait for itself.
    _scheduler.Post([this, &gone] {
        _session.reset();
        gone.set_value();
    });
    gone.get_future().wait();
    _scheduler.Dispose();
}

int ReaderRun::Report(bool namePort) {
    std::lock_guard guard(_lock);
    if (!_failure) {
        return _exitStatus;
    }
    const FailureReport report = DescribeFailure(_failure, _connecting);
    // A closed pipe ends quietly, as SIGPIPE would; a failed output is
    // reported once for all readers by the runner, and cannot take an object.
    if (report.Status != 128 + 13 && report.Kind != "output") {
        _output->Error(report, _port);
        std::fprintf(
            stderr, "%s\n",
            FailureLine(report, namePort ? _port : std::string(), _arguments.Verbose).c_str());
    }
    // Returned even when nothing was printed, so a closed pipe still yields 141.
    return report.Status;
}

}  // namespace Varendal::Rfid::Cli
