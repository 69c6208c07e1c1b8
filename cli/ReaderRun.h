// One reader's run of a command: its own SerialTaskScheduler (the thread that
// owns the reader and runs the session), its Session, and how it ended.
//
// Threads: constructed, started, interrupted, finished and reported from the
// runner's thread; the session lives on the run's scheduler thread only. The
// run owns that thread: Finish() destroys the session there, then stops and
// joins it; the destructor does the same if Finish() was not called.
// When the session ends, the run adds 1 to the eventfd `doneFd`.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "cli/Arguments.h"
#include "cli/Output.h"
#include "cli/Session.h"
#include "cli/StatusLine.h"
#include "platform/SerialTaskScheduler.h"

namespace Varendal::Rfid::Cli {

class ReaderRun {
  public:
    ReaderRun(const Arguments& arguments, std::string port, const OutputStyle& style, Sink& sink,
              StatusLine& status, int doneFd);
    ~ReaderRun();
    ReaderRun(const ReaderRun&) = delete;
    ReaderRun& operator=(const ReaderRun&) = delete;

    void Start();
    // A signal came (see Session::Interrupt).
    void Interrupt(int signal);
    // Ends the session and the thread; call once the run reported its end.
    void Finish();
    // After Finish: writes the failure, if any, to standard error (the port
    // named when `namePort`) and as the JSON error object; gives the status.
    int Report(bool namePort);

  private:
    static Platform::Task<> Drive(ReaderRun& run);
    void Done(int status, std::exception_ptr failure, bool connecting);

    const Arguments& _arguments;
    const std::string _port;
    std::unique_ptr<Output> _output;
    StatusLine& _status;
    int _doneFd;
    Platform::SerialTaskScheduler _scheduler;
    std::unique_ptr<Session> _session;  // touched on the scheduler's thread only
    bool _finished = false;

    std::mutex _lock;  // guards what follows: written on the scheduler's thread
    int _exitStatus = 0;
    std::exception_ptr _failure;
    bool _connecting = false;
};

}  // namespace Varendal::Rfid::Cli
