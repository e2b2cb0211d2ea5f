#include "base/clock.h"

#include <gtest/gtest.h>

using namespace strandkeep;

TEST(Clock, TestSourceOverridesAndResets) {
    clock::set_source_for_tests([] { return 1000.5; });
    EXPECT_DOUBLE_EQ(clock::now(), 1000.5);
    clock::set_source_for_tests({});
    EXPECT_GT(clock::now(), 1.7e9);
}
