/*
 * Builds the failure types and turns a caught or stored failure back into text. Two constructors
 * compose their French message around a name; the others hand the given message to the standard
 * base, where what() finds it. For a type name, the runtime's mangled name is demangled, then cut
 * down to the class name. The overloads for stored failures rethrow to reach the object and treat
 * an empty pointer as empty text.
 */
#include "platform/Errors.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <typeinfo>

namespace Varendal::Platform {

ArgumentError::ArgumentError(std::string paramName, const std::string& message)
    : std::invalid_argument(message), _paramName(std::move(paramName)) {}

// The name is used twice, in the message and as the stored parameter name, so it is copied and not
// moved.
ArgumentNullError::ArgumentNullError(const std::string& paramName)
    : ArgumentError(paramName,
                    "La valeur ne peut pas être absente. (Paramètre '" + paramName + "')") {}

ArgumentOutOfRangeError::ArgumentOutOfRangeError(std::string paramName, const std::string& message)
    : ArgumentError(std::move(paramName), message) {}

InvalidOperationError::InvalidOperationError(const std::string& message)
    : std::logic_error(message) {}

ObjectDisposedError::ObjectDisposedError(const std::string& objectName)
    : InvalidOperationError("Impossible d'accéder à un objet supprimé. Nom de l'objet : '" +
                            objectName + "'.") {}

TimeoutError::TimeoutError(const std::string& message) : std::runtime_error(message) {}

NotSupportedError::NotSupportedError(const std::string& message) : std::logic_error(message) {}

OperationCanceledError::OperationCanceledError(const std::string& message)
    : std::runtime_error(message) {}

FormatError::FormatError(const std::string& message) : std::runtime_error(message) {}

IndexOutOfRangeError::IndexOutOfRangeError(const std::string& message)
    : std::out_of_range(message) {}

namespace {

std::string Demangle(const char* mangled) {
    int status = 0;
    // __cxa_demangle returns a malloc'ed buffer, so it must be released with free, not delete.
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    // When demangling fails, the mangled name is returned, so callers still get some text.
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

// Drops the namespace of a demangled name, leaving template arguments alone.
std::string StripNamespace(const std::string& name) {
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c == '<') {
            ++depth;
        } else if (c == '>') {
            --depth;
        } else if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
            // The last "::" outside angle brackets wins: "a::b::C<d::E>" gives "C<d::E>".
            start = i + 2;
            ++i;
        }
    }
    return name.substr(start);
}

}  // namespace

std::string ErrorTypeName(const std::exception& error) {
    // typeid on a polymorphic reference yields the dynamic type, so a failure caught by its base
    // still reports its own class.
    std::string name = StripNamespace(Demangle(typeid(error).name()));
    // std::throw_with_nested throws a library type deriving from the thrown one.
    constexpr std::string_view wrapper = "_Nested_exception<";
    if (name.size() > wrapper.size() && name.compare(0, wrapper.size(), wrapper) == 0 &&
        name.back() == '>') {
        // Drops the wrapper's prefix and closing '>', then strips again: "_Nested_exception<a::B>"
        // gives "a::B", then "B".
        return StripNamespace(name.substr(wrapper.size(), name.size() - wrapper.size() - 1));
    }
    return name;
}

std::string FullTypeName(const std::type_info& type) {
    return Demangle(type.name());
}

std::string ErrorTypeName(const std::exception_ptr& error) {
    if (!error) {
        return {};
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        // Picks the std::exception overload, so this does not recurse.
        return ErrorTypeName(e);
    } catch (...) {
        return "exception";
    }
}

std::string ErrorMessage(const std::exception_ptr& error) {
    if (!error) {
        return {};
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        // The text is copied into the returned string before the handler ends and may release the
        // exception.
        return e.what();
    } catch (...) {
        return {};
    }
}

}  // namespace Varendal::Platform
