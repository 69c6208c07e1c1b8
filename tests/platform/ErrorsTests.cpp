/*
 * Checks the names that error reports show for a captured exception, and the data and base classes
 * of the argument and disposal errors.
 */
#include "platform/Errors.h"

#include <gtest/gtest.h>

#include <system_error>

namespace Varendal::Platform {
namespace {

// Keeps the thrown object alive behind the pointer, with its dynamic type, after the handler ends;
// null when nothing was thrown.
std::exception_ptr Capture(void (*thrower)()) {
    try {
        thrower();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

TEST(ErrorsTest, TypeNamesHaveNoNamespaceAndSeeThroughNestedWrappers) {
    struct Case {
        void (*Throw)();
        const char* Name;
    };
    const Case cases[] = {
        {[] { throw TimeoutError(); }, "TimeoutError"},
        {[] { throw ArgumentNullError("portName"); }, "ArgumentNullError"},
        {[] { throw std::system_error(std::make_error_code(std::errc::io_error)); },
         "system_error"},
        {[] { throw 42; }, "exception"},
        {[] {
             try {
                 throw FormatError("inner");
             } catch (...) {
                 // Throws an unnamed-to-us library type derived from both InvalidOperationError
                 // and std::nested_exception, so the plain dynamic type name would be the
                 // wrapper's. The expected name is that of the outer error, not of the inner
                 // FormatError.
                 std::throw_with_nested(InvalidOperationError("outer"));
             }
         },
         "InvalidOperationError"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ErrorTypeName(Capture(c.Throw)), c.Name);
    }
    EXPECT_EQ(FullTypeName(typeid(TimeoutError)), "Varendal::Platform::TimeoutError");
}

TEST(ErrorsTest, ArgumentErrorsCarryTheParameterAndTheMessage) {
    ArgumentNullError missing("data");
    EXPECT_EQ(missing.ParamName(), "data");
    ArgumentOutOfRangeError range("offset", "Offset doit être un nombre pair.");
    EXPECT_EQ(range.ParamName(), "offset");
    EXPECT_STREQ(range.what(), "Offset doit être un nombre pair.");
    // Going through std::exception makes the cast a run-time check that a handler for
    // InvalidOperationError also catches a disposal.
    EXPECT_NE(dynamic_cast<const InvalidOperationError*>(
                  &static_cast<const std::exception&>(ObjectDisposedError("queue"))),
              nullptr);
}

}  // namespace
}  // namespace Varendal::Platform
