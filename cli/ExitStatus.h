// The tool's exit statuses, its own failures, and how any failure is reported:
// one kind name (the same in the error line and in the JSON error object) and
// one status. Stateless; safe from any thread.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace Varendal::Rfid::Cli {

enum ExitStatus : int {
    Success = 0,
    Failed = 1,           // a check failed, the reader reported an error, the output failed
    BadUsage = 2,         // the command line (or a value in it) is wrong
    PortUnavailable = 3,  // the port could not be opened
    NoAnswer = 4,         // the reader did not answer in time, or the line was lost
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

// The line to the reader was lost (hang-up, adapter unplugged) during the command.
class ConnectionLostError : public std::runtime_error {
  public:
    explicit ConnectionLostError(const std::string& message) : std::runtime_error(message) {}
};

// The reader answered, but refused what it was asked (an error code in its report).
class ReaderRefusedError : public std::runtime_error {
  public:
    explicit ReaderRefusedError(const std::string& message) : std::runtime_error(message) {}
};

// Results could not be written to standard output (a full disk, an I/O error).
class OutputError : public std::runtime_error {
  public:
    explicit OutputError(const std::string& message) : std::runtime_error(message) {}
};

// How a failure is reported. Kinds: "usage", "port", "timeout",
// "connection-lost", "reader-error", "interrupted", "output".
struct FailureReport {
    std::string Kind;
    std::string Message;  // French, one line
    int Status = Failed;
    std::string TypeName;  // the failure's full C++ type, for --verbose
};

// `connecting` tells that the failure ended the connection step, where a
// system error means that the port could not be opened.
FailureReport DescribeFailure(const std::exception_ptr& failure, bool connecting);

// The one line written to standard error: "tagprobe-cli: [PORT: ]KIND: message",
// with the full type after the kind when `fullType` ("timeout (Varendal::...)").
std::string FailureLine(const FailureReport& report, const std::string& port, bool fullType);

}  // namespace Varendal::Rfid::Cli
