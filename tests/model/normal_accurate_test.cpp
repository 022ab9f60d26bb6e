// The accurate normal functions: distribution function, its logarithm, the
// quantile and the p-values against 50-digit reference values.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "normal.hpp"

namespace {

// The reference values were computed once with mpmath 1.3 at 50 significant
// digits: ncdf(x); log(ncdf(x)) for x <= 0 and log1p(-ncdf(-x)) for x > 0;
// findroot on log(ncdf(x)) = log(p) for the quantiles (p the exact double);
// erfc(sqrt(x/2)) for the chi-squared tail. They are printed to 20 digits.
struct Value {
  double x;
  double expected;
};

// Relative error of `got` against `expected` (exact when both are 0).
double relative_error(double got, double expected) {
  if (got == expected) return 0.0;
  return std::abs(got - expected) / std::abs(expected);
}

// A few ulps relative: the library erfc is good to a few ulps, the argument
// correction adds about one.
constexpr double kFewUlps = 8.0 * std::numeric_limits<double>::epsilon();
// Subnormal results carry fewer significant bits: absolute error within this.
constexpr double kSubnormalAbsolute = 8.0 * std::numeric_limits<double>::denorm_min();

bool close_relative(double got, double expected, double tolerance) {
  if (std::abs(expected) < std::numeric_limits<double>::min()) {
    return std::abs(got - expected) <= kSubnormalAbsolute;
  }
  return relative_error(got, expected) <= tolerance;
}

TEST(NormalCdf, MatchesReferenceInBothTails) {
  const std::vector<Value> cases = {
      {-38.4, 6.6015998543267680242e-323},
      {-38.0, 2.8854283600687843084e-316},
      {-37.5, 4.6053530095819548438e-308},
      {-30.0, 4.9067139271481870595e-198},
      {-20.0, 2.7536241186062336951e-89},
      {-12.5, 3.7325642988777133772e-36},
      {-8.0, 6.2209605742717841235e-16},
      {-5.0, 2.8665157187919391167e-7},
      {-3.0, 0.0013498980316300945267},
      {-1.5, 0.066807201268858066004},
      {-0.7, 0.24196365222307302862},
      {-1e-08, 0.49999999601057719599},
      {0.0, 0.5},
      {1e-08, 0.50000000398942280401},
      {0.3, 0.61791142218895263307},
      {1.0, 0.84134474606854294859},
      {2.5, 0.99379033467422386483},
      {5.0, 0.99999971334842812081},
      {8.0, 0.9999999999999993779},
      {12.0, 1.0},
      {20.0, 1.0},
  };
  for (const Value& c : cases) {
    EXPECT_PRED3(close_relative, normal::cdf(c.x), c.expected, kFewUlps) << "x = " << c.x;
    // The upper tail is the mirror image, Phi(x) = 1 - Phi(-x).
    EXPECT_PRED3(close_relative, normal::upper(-c.x), c.expected, kFewUlps) << "x = " << c.x;
  }
}

TEST(NormalLogCdf, MatchesReferenceFromFarLowerTailToUpperTail) {
  const std::vector<Value> cases = {
      {-100000.0, -5000000012.4318639983}, {-1000.0, -500007.82669481218431},
      {-100.0, -5005.5242086942050886},    {-40.0, -804.60844201375378817},
      {-37.0001, -689.03428828065569283},  {-36.999, -688.99355908884090733},
      {-10.0, -53.231285150512470578},     {-1.0, -1.8410216450092635058},
      {0.0, -0.69314718055994530942},      {1.0, -0.17275377902344988953},
      {5.0, -2.8665161296376359338e-7},    {10.0, -7.619853024160526066e-24},
      {30.0, -4.9067139271481870595e-198},
  };
  for (const Value& c : cases) {
    EXPECT_PRED3(close_relative, normal::log_cdf(c.x), c.expected, kFewUlps) << "x = " << c.x;
  }
  EXPECT_EQ(normal::log_cdf(-std::numeric_limits<double>::infinity()),
            -std::numeric_limits<double>::infinity());
  EXPECT_EQ(normal::log_cdf(std::numeric_limits<double>::infinity()), 0.0);
}

// AS 241 is good to about 1e-16 relative; a few ulps allowed.
constexpr double kQuantileTolerance = 4.0 * std::numeric_limits<double>::epsilon();

TEST(NormalQuantile, MatchesReference) {
  const std::vector<Value> cases = {
      {1e-300, -37.047096299361199237}, {1e-100, -21.273453560965324294},
      {1e-20, -9.2623400897984075796},  {1e-10, -6.3613409024040561991},
      {0.001, -3.0902323061678135354},  {0.02425, -1.9729610513118848376},
      {0.075, -1.4395314709384559349},  {0.1, -1.2815515655446004353},
      {0.3, -0.52440051270804081597},   {0.5, 3.2335726107958300691e-52},
      {0.6, 0.25334710313579974132},    {0.9, 1.2815515655446005935},
      {0.975, 1.9599639845400538556},   {0.999, 3.0902323061678132778},
  };
  for (const Value& c : cases) {
    if (c.x == 0.5) {
      EXPECT_EQ(normal::qnorm(c.x), 0.0);
      continue;
    }
    EXPECT_PRED3(close_relative, normal::qnorm(c.x), c.expected, kQuantileTolerance)
        << "p = " << c.x;
    EXPECT_PRED3(close_relative, normal::qnorm_upper(c.x), -c.expected, kQuantileTolerance)
        << "q = " << c.x;
    EXPECT_PRED3(close_relative, normal::qnorm_log(std::log(c.x)), c.expected, 1e-14)
        << "p = " << c.x;
  }
  // Subnormal probabilities (log p below the tail formula's range), same
  // method of reference.
  EXPECT_PRED3(close_relative, normal::qnorm(std::numeric_limits<double>::denorm_min()),
               -38.467405617144346251, kQuantileTolerance);
  EXPECT_PRED3(close_relative, normal::qnorm(1e-310), -37.663060331949523732, kQuantileTolerance);
  EXPECT_PRED3(close_relative, normal::qnorm_upper(1e-310), 37.663060331949523732,
               kQuantileTolerance);
  // 1 - 1e-16 rounds to 1 - 2^-53 (0.9999999999999999).
  EXPECT_PRED3(close_relative, normal::qnorm(1.0 - 1e-16), 8.2095361516013868556,
               kQuantileTolerance);
}

TEST(NormalQuantile, LogScaleMatchesReferenceBeyondTheDoubleRange) {
  const std::vector<Value> cases = {
      {-100000.0, -447.19789367852505149}, {-2000.0, -63.165418608783609485},
      {-700.0, -37.295079632647416957},    {-50.0, -9.6748252836123565088},
      {-1.0, -0.33747496376420245528},     {-0.1, 1.3096177994584931321},
      {-1e-20, 9.2623400897984075796},
  };
  for (const Value& c : cases) {
    EXPECT_PRED3(close_relative, normal::qnorm_log(c.x), c.expected, kQuantileTolerance)
        << "log p = " << c.x;
  }
}

TEST(NormalQuantile, EndsAndInvalidArguments) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(normal::qnorm(0.0), -inf);
  EXPECT_EQ(normal::qnorm(1.0), inf);
  EXPECT_EQ(normal::qnorm_upper(0.0), inf);
  EXPECT_EQ(normal::qnorm_log(-inf), -inf);
  EXPECT_EQ(normal::qnorm_log(0.0), inf);
  EXPECT_TRUE(std::isnan(normal::qnorm(-1e-300)));
  EXPECT_TRUE(std::isnan(normal::qnorm(1.0 + 1e-15)));
  EXPECT_TRUE(std::isnan(normal::qnorm(std::nan(""))));
  EXPECT_TRUE(std::isnan(normal::qnorm_log(1e-300)));
  EXPECT_TRUE(std::isnan(normal::cdf(std::nan(""))));
}

// qnorm(cdf(x)) returns x: the quantile's own error plus the distribution
// function's error divided by the density, relative to x.
TEST(NormalQuantile, RoundTripsThroughTheDistributionFunction) {
  constexpr double kRoundTrip = 1e-14;
  for (double x = -38.0; x <= 8.0; x += 0.0625) {
    // Above 0 the upper tail carries the information. Below -37.5 Phi(x) is
    // subnormal, with too few bits left for the round trip; the log scale
    // has no such limit.
    if (x >= -37.5) {
      const double back =
          x <= 0.0 ? normal::qnorm(normal::cdf(x)) : normal::qnorm_upper(normal::upper(x));
      EXPECT_NEAR(back, x, kRoundTrip * std::max(1.0, std::abs(x))) << "x = " << x;
    }
    EXPECT_NEAR(normal::qnorm_log(normal::log_cdf(x)), x, kRoundTrip * std::max(1.0, std::abs(x)))
        << "x = " << x;
  }
  for (double x = -400.0; x <= -38.0; x += 7.25) {
    EXPECT_NEAR(normal::qnorm_log(normal::log_cdf(x)), x, kRoundTrip * std::abs(x)) << "x = " << x;
  }
}

TEST(NormalPValues, ChiSquaredOneAndTwoSided) {
  const std::vector<Value> cases = {
      {1e-12, 0.99999920211543919727},      {0.01, 0.92034432544594203624},
      {1.0, 0.31731050786291410283},        {3.841458820694124, 0.050000000000000057435},
      {10.0, 0.0015654022580025496775},     {100.0, 1.5239706048321052132e-23},
      {1000.0, 1.7958327848007261946e-219}, {1400.0, 2.101014516264217495e-306},
  };
  for (const Value& c : cases) {
    EXPECT_PRED3(close_relative, normal::chi2_1_upper(c.x), c.expected, kFewUlps) << "x = " << c.x;
    // The same probability as a two-sided normal p-value at z = sqrt(x).
    EXPECT_PRED3(close_relative, normal::two_sided_p(std::sqrt(c.x)), c.expected, 1e-13)
        << "x = " << c.x;
    EXPECT_PRED3(close_relative, normal::two_sided_p(-std::sqrt(c.x)), c.expected, 1e-13)
        << "x = " << c.x;
  }
  EXPECT_EQ(normal::chi2_1_upper(0.0), 1.0);
  EXPECT_EQ(normal::chi2_1_upper(-3.0), 1.0);
  EXPECT_EQ(normal::chi2_1_upper(std::numeric_limits<double>::infinity()), 0.0);
  EXPECT_EQ(normal::two_sided_p(0.0), 1.0);
  EXPECT_TRUE(std::isnan(normal::chi2_1_upper(std::nan(""))));
}

}  // namespace
