// The standard normal density and the AS 66 distribution function.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "normal.hpp"

namespace {

struct PnormCase {
  double x;
  double expected;
  // Absolute, so 0.0 asks EXPECT_NEAR for the exact double, as in the rows at -20, 0 and 7.5.
  double tolerance;  // absolute
};

TEST(Pnorm, ValuesAtTheListedPoints) {
  const std::vector<PnormCase> cases = {
      {-20.0, 0.0, 0.0}, {-18.66, 5.2366e-78, 1e-82}, {-7.0, 1.27981e-12, 1e-17},
      {0.0, 0.5, 0.0},   {1.28, 0.8997274191, 1e-10}, {7.0, 0.9999999999987201, 1e-16},
      {7.5, 1.0, 0.0},
  };
  std::vector<double> x;
  for (const auto& c : cases) x.push_back(c.x);
  const std::vector<double> phi = normal::pnorm(x);
  ASSERT_EQ(phi.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_NEAR(phi[i], cases[i].expected, cases[i].tolerance) << "x = " << cases[i].x;
    // Compared without tolerance: the array form must return the same double as the scalar lower
    // tail.
    EXPECT_EQ(phi[i], normal::alnorm(cases[i].x, false));
  }
}

TEST(Pnorm, TailsAreExactBeyondTheirThresholds) {
  EXPECT_EQ(normal::alnorm(0.0, true), 0.5);
  EXPECT_EQ(normal::alnorm(0.0, false), 0.5);
  EXPECT_EQ(normal::alnorm(-0.0, true), 0.5);
  EXPECT_EQ(normal::alnorm(18.67, true), 0.0);
  EXPECT_GT(normal::alnorm(18.66, true), 0.0);
  EXPECT_EQ(normal::alnorm(-7.01, true), 1.0);
  // The cutoff depends on the tail asked for: at 7.01 the lower tail is already exactly 1, while
  // the upper one, about 1.2e-12, must still be positive.
  EXPECT_EQ(normal::pnorm_at(7.01), 1.0);
  EXPECT_GT(normal::alnorm(7.01, true), 0.0);
}

TEST(Pnorm, LowerAndUpperAreComplements) {
  constexpr double kComplementTolerance = 4e-16;
  // Steps of 0.25 are exact in binary, so x ends on 7.0 itself. At 7.25 the lower value would be
  // cut to 1 with about 2e-13 left in the upper, far outside the tolerance.
  for (double x = -7.0; x <= 7.0; x += 0.25) {
    EXPECT_NEAR(normal::pnorm_at(x) + normal::alnorm(x, true), 1.0, kComplementTolerance) << x;
  }
}

TEST(Dnorm, Values) {
  const std::vector<double> phi = normal::dnorm(std::vector<double>{0.0, 40.0, -1.0});
  ASSERT_EQ(phi.size(), 3u);
  // Exact equality holds only if the code divides by the same shortened sqrt(2 pi).
  EXPECT_EQ(phi[0], 1.0 / 2.506628274631);
  // exp(-800) is about 1e-347, below the smallest subnormal, hence exactly 0.
  EXPECT_EQ(phi[1], 0.0);
  EXPECT_EQ(phi[2], std::exp(-0.5) / 2.506628274631);
}

TEST(NormalArrays, EmptyInEmptyOut) {
  EXPECT_TRUE(normal::dnorm(std::vector<double>{}).empty());
  EXPECT_TRUE(normal::pnorm(std::vector<double>{}).empty());
}

TEST(NormalArrays, ElementOrderFollowsTheArgument) {
  const std::vector<double> storage = {9.0, -1.5, 0.25, 3.0};
  // The view skips 9.0, so result 0 belongs to -1.5.
  const std::span<const double> from_second(storage.data() + 1, 3);
  const std::vector<double> phi = normal::pnorm(from_second);
  const std::vector<double> density = normal::dnorm(from_second);
  ASSERT_EQ(phi.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(phi[i], normal::alnorm(from_second[i], false));
    EXPECT_EQ(density[i], normal::dnorm_at(from_second[i]));
  }
}

// The joint evaluation shares one exponential between density and tail
// formula; both results must be those of the separate routines, bit for bit.
TEST(NormalScalar, JointEvaluationMatchesSeparateOnes) {
  for (double x = -40.0; x <= 40.0; x += 0.0137) {
    // No density is negative, so an output left unwritten fails the comparison.
    double density = -1.0;
    const double phi = normal::pnorm_at(x, density);
    ASSERT_EQ(phi, normal::pnorm_at(x)) << x;
    ASSERT_EQ(density, normal::dnorm_at(x)) << x;
  }
  // The accumulated 0.0137 steps above miss these exact arguments, which include the tail cutoffs
  // and both zeros.
  for (const double x : {-18.66, -7.0, -1.28, 0.0, -0.0, 1.28, 7.0, 18.66}) {
    double density = -1.0;
    EXPECT_EQ(normal::pnorm_at(x, density), normal::pnorm_at(x)) << x;
    EXPECT_EQ(density, normal::dnorm_at(x)) << x;
  }
}

}  // namespace
