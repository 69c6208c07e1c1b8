// The library's trace on the tool's standard error, whatever it is (a
// terminal, a file, a CI log): every event as one line, its control
// characters shown as '.', so that a reader's bytes in a trace (Data=...)
// never reach a terminal raw. Line feeds of multi-line messages are kept.
//
// Threads: called by the trace source from any thread, under its lock. It
// never blocks the tracing thread (DefaultTraceListener drops what standard
// error does not take at once).
#pragma once

#include <memory>
#include <string>

#include "platform/TraceListener.h"

namespace Varendal::Rfid::Cli {

class StderrTraceListener final : public Platform::TraceListener {
  public:
    StderrTraceListener();

    void Write(const std::string& message) override;
    void WriteLine(const std::string& message) override;

  private:
    Platform::DefaultTraceListener _stderr;
};

// Replaces the library source's default listener with a StderrTraceListener:
// every event with `verbose`, otherwise warnings and errors only.
void InstallTraceListener(bool verbose);

}  // namespace Varendal::Rfid::Cli
