// Audit case: for a skewness that is tiny but not zero, the gamma1 entries
// of the gradient and of the information are the quotients by
// d(gamma1)/d(lambda) as they stand, even where the corner overflows; only
// gamma1 = 0 itself takes the limits of those quotients.
//
// Disabled: the current code replaces every gamma1 entry by its gamma1 = 0
// limit as soon as one of them is not finite. Run with
// --gtest_also_run_disabled_tests to see the difference.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "quor.hpp"

namespace {

TEST(AuditTinyGamma1, DISABLED_QuotientsStandWhenTheCornerOverflows) {
  const std::vector<double> x{1.0, 1.0, 1.0};
  const std::vector<double> y{0.0, 1.0, 2.5};
  const std::vector<double> cp{1.0, 1.0, 1e-250};
  std::vector<double> gradient(3);
  std::vector<double> info(9);
  quor::quor_dev_gh(cp, quor::ColumnMajor{x, 3, 1}, y, gradient, info, false);

  // d(gamma1)/d(lambda) is about 1e-167 here: the corner, divided by its
  // square, overflows, and the gamma1 gradient element, a rounding-level
  // numerator divided by it, is about 1.14e151 (not the limit -0.2917).
  EXPECT_TRUE(std::isinf(info[8]));
  EXPECT_GT(gradient[2], 1e150);
}

}  // namespace
