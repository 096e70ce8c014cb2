#include "support/figure.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tolvex::testing {
namespace {

TEST(FigureLine, SixTabSeparatedFields) {
  struct Case {
    const char* what;
    double value;
    const char* unit;
    int decimals;
    Goal goal;
    std::string want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case kCases[] = {
      {"no goal", 35.6484, "s", 3, {}, "[figure]\tno goal\t35.648\ts\t-\t-"},
      {"ratio met", 3.79, "", 2, Goal::atLeastOf(1), "[figure]\tratio met\t3.79\t\t>= 1\tyes"},
      {"ratio missed", 0.996, "", 2, Goal::atLeastOf(1),
       "[figure]\tratio missed\t1.00\t\t>= 1\tno"},
      {"at most, on the bound", 1.1, "", 3, Goal::atMostOf(1.1),
       "[figure]\tat most, on the bound\t1.100\t\t<= 1.1\tyes"},
      {"at most, above", 1.1001, "", 2, Goal::atMostOf(1.1),
       "[figure]\tat most, above\t1.10\t\t<= 1.1\tno"},
      {"below, on the bound", 64, "MiB", 1, Goal::belowOf(64),
       "[figure]\tbelow, on the bound\t64.0\tMiB\t< 64\tno"},
      {"below", 35.8, "MiB", 1, Goal::belowOf(64), "[figure]\tbelow\t35.8\tMiB\t< 64\tyes"},
      {"not a number", nan, "ms", 1, Goal::atMostOf(5),
       "[figure]\tnot a number\tnan\tms\t<= 5\tno"},
      {"tab\tand\nbreak", 2, "m\ts", 0, {}, "[figure]\ttab and break\t2\tm s\t-\t-"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(figureLine(c.what, c.value, c.unit, c.decimals, c.goal), c.want);
  }
}

}  // namespace
}  // namespace tolvex::testing
