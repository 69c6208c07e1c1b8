// The failure of a serial-port operation that the operating system refused.
//
// It is a std::system_error carrying the errno (code() compares equal to the
// std::errc value), whose what() is the French message for the operator and
// nothing else: the system's own English text is left out. Immutable; safe to
// copy and to rethrow from any thread.
//
// SystemErrorText() names an errno value in French for such messages and for
// warnings: "erreur 5 : erreur d'entrée-sortie", or "erreur N" for a value
// without a French name. Any thread.
#pragma once

#include <string>
#include <system_error>
#include <utility>

namespace Varendal::Platform {

class SerialPortError : public std::system_error {
  public:
    SerialPortError(int errnoValue, std::string message)
        : std::system_error(errnoValue, std::generic_category()), _message(std::move(message)) {}

    const char* what() const noexcept override { return _message.c_str(); }

  private:
    std::string _message;
};

std::string SystemErrorText(int errnoValue);

}  // namespace Varendal::Platform
