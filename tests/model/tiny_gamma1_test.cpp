// A skewness that is tiny but not zero: the quotients by d(gamma1)/d(lambda)
// (of order |gamma1|^(2/3)) overflow below about 1e-240, and an infinite
// corner must not reach the minimizer. There the gamma1 entries take their
// limits at gamma1 = 0, and every other entry keeps its own formula.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "quor.hpp"

namespace {

struct Derivatives {
  std::vector<double> gradient = std::vector<double>(3);
  std::vector<double> info = std::vector<double>(9);
};

Derivatives at(double gamma1) {
  const std::vector<double> x{1.0, 1.0, 1.0};
  const std::vector<double> y{0.0, 1.0, 2.5};
  const std::vector<double> cp{1.0, 1.0, gamma1};
  Derivatives d;
  quor::quor_dev_gh(cp, quor::ColumnMajor{x, 3, 1}, y, d.gradient, d.info);
  return d;
}

TEST(TinyGamma1, OverflowingQuotientsTakeTheirLimitsAtZero) {
  const Derivatives tiny = at(1e-250);
  const Derivatives zero = at(0.0);
  for (const double g : tiny.gradient) EXPECT_TRUE(std::isfinite(g));
  for (const double v : tiny.info) EXPECT_TRUE(std::isfinite(v));
  // gamma1 row and column (index 3): the limits at zero, corner n/6.
  EXPECT_EQ(tiny.gradient[2], zero.gradient[2]);
  EXPECT_EQ(tiny.info[8], 3.0 / 6.0);
  for (int j = 0; j < 2; ++j) {
    EXPECT_EQ(tiny.info[2 * 3 + j], zero.info[2 * 3 + j]);
    EXPECT_EQ(tiny.info[j * 3 + 2], zero.info[j * 3 + 2]);
  }
}

TEST(TinyGamma1, RepresentableQuotientsKeepTheirFormulas) {
  // At 1e-100 the quotients are huge but finite: the formulas stand, so the
  // corner is far from the limit n/6.
  const Derivatives small = at(1e-100);
  EXPECT_TRUE(std::isfinite(small.info[8]));
  EXPECT_NE(small.info[8], 3.0 / 6.0);
}

}  // namespace
