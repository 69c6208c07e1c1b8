// Failure kinds that callers can tell apart.
//
// Every kind derives from the fitting standard exception, so code that only
// knows the standard library still catches them. Messages meant for the
// operator are French. All types are immutable values, safe to copy and to
// rethrow from any thread.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace Varendal::Platform {

// Base of the argument failures; carries the offending parameter's name.
class ArgumentError : public std::invalid_argument {
  public:
    ArgumentError(std::string paramName, const std::string& message);
    const std::string& ParamName() const noexcept { return _paramName; }

  private:
    std::string _paramName;
};

// A required argument is missing (an empty pointer, optional or text).
class ArgumentNullError : public ArgumentError {
  public:
    explicit ArgumentNullError(const std::string& paramName);
};

// An argument lies outside what the operation accepts. what() is the message as given.
class ArgumentOutOfRangeError : public ArgumentError {
  public:
    ArgumentOutOfRangeError(std::string paramName, const std::string& message);
};

// The object's state does not allow the call; the message is shown to the operator unchanged.
class InvalidOperationError : public std::logic_error {
  public:
    explicit InvalidOperationError(const std::string& message);
};

// The object has been disposed.
class ObjectDisposedError : public InvalidOperationError {
  public:
    explicit ObjectDisposedError(const std::string& objectName);
};

// An operation did not complete in the time allowed.
class TimeoutError : public std::runtime_error {
  public:
    explicit TimeoutError(const std::string& message = "Le délai imparti à l'opération a expiré.");
};

// The operation or value is not supported.
class NotSupportedError : public std::logic_error {
  public:
    explicit NotSupportedError(
        const std::string& message = "L'opération n'est pas prise en charge.");
};

// A wait or operation was cancelled through its stop token.
class OperationCanceledError : public std::runtime_error {
  public:
    explicit OperationCanceledError(const std::string& message = "L'opération a été annulée.");
};

// Text that should hold a number (or another formatted value) does not.
class FormatError : public std::runtime_error {
  public:
    explicit FormatError(const std::string& message);
};

// An index ran past the end of a sequence while parsing.
class IndexOutOfRangeError : public std::out_of_range {
  public:
    explicit IndexOutOfRangeError(
        const std::string& message = "L'index se trouve en dehors des limites du tableau.");
};

// The class name of a failure without its namespace, for example "TimeoutError".
// Works for any exception type, standard ones included ("system_error"), and looks
// through the wrapper type that std::throw_with_nested throws.
std::string ErrorTypeName(const std::exception& error);

// The same for a stored failure; "exception" when it holds something that is not a std::exception.
std::string ErrorTypeName(const std::exception_ptr& error);

// A type's full name with its namespaces, for example "Varendal::Platform::TimeoutError".
std::string FullTypeName(const std::type_info& type);

// The failure's message, what(); empty for a non-standard failure.
std::string ErrorMessage(const std::exception_ptr& error);

}  // namespace Varendal::Platform
