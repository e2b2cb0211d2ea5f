#include "base/logging.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace strandkeep {
namespace {

std::exception_ptr nested_failure() {
    try {
        try {
            throw std::out_of_range("index 7 of 3");
        } catch (...) {
            std::throw_with_nested(std::runtime_error("cannot read the job list"));
        }
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// A trace names each failure's type as written in the source, the cause below the failure.
TEST(Logging, DescribesNestedFailuresWithReadableTypeNames) {
    const std::string text = logging::describe_failure(nested_failure());
    const auto outer = text.find("std::runtime_error: cannot read the job list");
    const auto cause = text.find("caused by:");
    const auto inner = text.find("std::out_of_range: index 7 of 3");
    ASSERT_NE(outer, std::string::npos) << text;
    ASSERT_NE(inner, std::string::npos) << text;
    EXPECT_LT(outer, cause);
    EXPECT_LT(cause, inner);
}

}  // namespace
}  // namespace strandkeep
