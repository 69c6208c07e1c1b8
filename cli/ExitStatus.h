// The tool's exit statuses and how a failure maps onto them.
// Stateless; safe from any thread.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace Varendal::Rfid::Cli {

enum ExitStatus : int {
    Success = 0,
    Failed = 1,           // a check failed, or the reader reported an error
    BadUsage = 2,         // the command line (or a value in it) is wrong
    PortUnavailable = 3,  // the port could not be opened
    NoAnswer = 4,         // the reader did not answer in time
    Interrupted = 130,    // SIGINT (128 + 2); SIGTERM gives 143
};

// A command line the tool refuses; the message is French and names what is wrong.
class UsageError : public std::invalid_argument {
  public:
    explicit UsageError(const std::string& message) : std::invalid_argument(message) {}
};

// The command was interrupted by a signal (SIGINT, SIGTERM), or by standard
// output closing under it (as SIGPIPE would); Status() is 128 + its number.
class InterruptedError : public std::runtime_error {
  public:
    explicit InterruptedError(int status)
        : std::runtime_error(status == 128 + 13 ? "La sortie standard a été fermée."
                                                : "Interrompu par l'utilisateur."),
          _status(status) {}
    int Status() const noexcept { return _status; }

  private:
    int _status;
};

// The status for a failure; `connecting` tells that it ended the connection
// step, where a system error means the port could not be opened.
int ExitStatusFor(const std::exception_ptr& failure, bool connecting);

// The one line written to standard error for a failure:
// "tagprobe-cli: <type>: <message>" (the full type name when `fullType`).
std::string FailureLine(const std::exception_ptr& failure, bool fullType);

}  // namespace Varendal::Rfid::Cli
