/*
 * Checks that a FixedClock overrides clock::now() only during its own scope, after which real time
 * returns.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

using namespace strandkeep;

TEST(Clock, TestSourceOverridesAndResets) {
    {
        testkit::FixedClock fixed(1000.5);
        EXPECT_DOUBLE_EQ(clock::now(), 1000.5);
        fixed.advance(2.0);
        EXPECT_DOUBLE_EQ(clock::now(), 1002.5);
    }
    EXPECT_GT(clock::now(), 1.7e9);
}
