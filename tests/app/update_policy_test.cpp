#include "app/update_policy.h"

#include <gtest/gtest.h>

using namespace strandkeep;

namespace {

struct WindowCase {
    int start;
    int end;
    int hour;
    bool inside;
};

TEST(UpdatePolicy, InstallWindowTable) {
    const WindowCase cases[] = {
        {3, 5, 2, false},  {3, 5, 3, true},   {3, 5, 4, true},   {3, 5, 5, false},
        {22, 2, 21, false}, {22, 2, 22, true}, {22, 2, 23, true}, {22, 2, 0, true},
        {22, 2, 1, true},  {22, 2, 2, false}, {4, 4, 0, true},   {4, 4, 4, true},
        {4, 4, 23, true},  {0, 23, 23, false}, {0, 23, 0, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(update_policy::in_window(c.start, c.end, c.hour), c.inside)
            << "window " << c.start << "-" << c.end << " at hour " << c.hour;
    }
}

TEST(UpdatePolicy, CheckIsDueAfterTheSetHoursCountingFromThePreviousStart) {
    EXPECT_TRUE(update_policy::check_due(1.7e9, 0.0, 6));  // after start-up: at once
    EXPECT_FALSE(update_policy::check_due(6 * 3600.0 - 1, 0.0, 6));
    EXPECT_TRUE(update_policy::check_due(6 * 3600.0, 0.0, 6));
    // Values under 1 count as 1 hour.
    EXPECT_FALSE(update_policy::check_due(3599.0, 0.0, 0));
    EXPECT_TRUE(update_policy::check_due(3600.0, 0.0, -5));
    // A clock set back delays the next check.
    EXPECT_FALSE(update_policy::check_due(100.0, 5000.0, 1));
}

}  // namespace
