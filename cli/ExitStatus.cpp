/*
 * Turns a caught exception into a kind, an exit status and a message, then into one line of text.
 * DescribeFailure rethrows the exception twice, once for Classify to pick kind and status by
 * handler and once to read its type; FailureLine only formats the resulting report.
 */
#include "cli/ExitStatus.h"

#include <system_error>
#include <typeinfo>

#include <fmt/format.h>

#include "platform/Errors.h"

namespace Varendal::Rfid::Cli {

namespace {

struct Classified {
    const char* Kind;
    int Status;
};

// The first matching handler wins, so a handler for a base such as std::runtime_error must stay
// below those of its derived types. ReaderRefusedError has no handler of its own and ends in the
// catch-all. `failure` must not be null, as std::rethrow_exception requires.
Classified Classify(const std::exception_ptr& failure, bool connecting) {
    try {
        std::rethrow_exception(failure);
    } catch (const InterruptedError& error) {
        return {"interrupted", error.Status()};
    } catch (const UsageError&) {
        return {"usage", BadUsage};
    } catch (const Platform::ArgumentError&) {
        return {"usage", BadUsage};  // a value the library refuses (an odd offset, ...)
    } catch (const Platform::TimeoutError&) {
        return {"timeout", NoAnswer};
    } catch (const ConnectionLostError&) {
        return {"connection-lost", NoAnswer};
    } catch (const OutputError&) {
        return {"output", Failed};
    } catch (const std::system_error&) {
        // The kind stays "port" after the connection step, but the status is then 1 instead of 3.
        return {"port", connecting ? PortUnavailable : Failed};
    } catch (...) {
        return {"reader-error", Failed};
    }
}

std::string OneLine(std::string message) {
    for (char& c : message) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return message.empty() ? std::string("Échec sans message.") : message;
}

}  // namespace

FailureReport DescribeFailure(const std::exception_ptr& failure, bool connecting) {
    const Classified classified = Classify(failure, connecting);
    FailureReport report;
    report.Kind = classified.Kind;
    report.Status = classified.Status;
    report.Message = OneLine(Platform::ErrorMessage(failure));
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        // typeid through the reference gives the type actually thrown, not std::exception.
        report.TypeName = Platform::FullTypeName(typeid(error));
    } catch (...) {
        report.TypeName = Platform::ErrorTypeName(failure);
    }
    return report;
}

std::string FailureLine(const FailureReport& report, const std::string& port, bool fullType) {
    std::string kind =
        fullType ? fmt::format("{} ({})", report.Kind, report.TypeName) : report.Kind;
    if (port.empty()) {
        return fmt::format("tagprobe-cli: {}: {}", kind, report.Message);
    }
    return fmt::format("tagprobe-cli: {}: {}: {}", port, kind, report.Message);
}

}  // namespace Varendal::Rfid::Cli
