/*
 * Turns a captured exception into an exit status and into one line for standard error, in both
 * cases by rethrowing it and letting handlers sort it by type.
 */
#include "cli/ExitStatus.h"

#include <system_error>
#include <typeinfo>

#include <fmt/format.h>

#include "platform/Errors.h"

namespace Varendal::Rfid::Cli {

// `failure` must not be null, since rethrowing a null pointer is undefined. The first matching
// handler wins, so the catch-all stays last.
int ExitStatusFor(const std::exception_ptr& failure, bool connecting) {
    try {
        std::rethrow_exception(failure);
    } catch (const InterruptedError& error) {
        return error.Status();
    } catch (const UsageError&) {
        return BadUsage;
    } catch (const Platform::ArgumentError&) {
        return BadUsage;  // a value the library refuses (an odd offset, ...)
    } catch (const Platform::TimeoutError&) {
        return NoAnswer;
    } catch (const std::system_error&) {
        return connecting ? PortUnavailable : Failed;
    } catch (...) {
        return Failed;
    }
}

std::string FailureLine(const std::exception_ptr& failure, bool fullType) {
    std::string type = Platform::ErrorTypeName(failure);
    std::string message = Platform::ErrorMessage(failure);
    if (fullType) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            // typeid on a reference to a polymorphic object gives the type actually thrown, not
            // std::exception.
            type = Platform::FullTypeName(typeid(error));
        } catch (...) {
        }
    }
    // One line, whatever the message holds.
    for (char& c : message) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    if (message.empty()) {
        message = "Échec sans message.";
    }
    return fmt::format("tagprobe-cli: {}: {}", type, message);
}

}  // namespace Varendal::Rfid::Cli
