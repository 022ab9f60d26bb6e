// The likelihood's accurate kernels log(2 Phi(x)) and phi(x)/Phi(x) against
// 50-digit reference values, across every change of form, at the ends of
// the double range and for the special values; the form that gives both
// against the single ones, bit for bit.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "normal.hpp"

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double EPS = std::numeric_limits<double>::epsilon();

// The reference values were computed once with mpmath 1.3 at 50 significant
// digits for the exact doubles x, each without cancellation: log1p(erf(t))
// for x > -1 and log(erfc(-t)) below, t = x/sqrt(2); sqrt(2/pi) exp(-x^2/2)
// / erfc(-t) (at -1e150 the leading term -x of the Mills ratio, exact to
// 1e-300). They are printed to 20 digits; ratios below the smallest
// subnormal are written as 0. The arguments include both sides of each
// place where a kernel changes form (-4.25, -1.77, the lower quartile
// -0.6745, 0.13, 0.932, 1.77, 4.25) and the ends of the ranges where a
// value turns to a constant (log 2 from 8.3, phi/Phi underflowing beyond
// 38.6).
struct Value {
  double x;
  double log_2cdf;
  double ratio;
};
const std::vector<Value> REFERENCES = {
    {-1e+150, -4.9999999999999998084e+299, 1.0e+150},
    {-10000000000.0, -5.0000000000000000023e+19, 10000000000.000000000},
    {-10000.0, -5.0000009436131734621e+7, 10000.000099999998000},
    {-100.0, -5.0048310615136451433e+3, 100.00999800099926071},
    {-40.0, -8.0391529483319384286e+2, 40.024968847207263723},
    {-37.0, -6.8833743839633064829e+2, 37.026987686126990096},
    {-30.0, -4.5362809677578325180e+2, 30.033259667433677037},
    {-20.0, -2.0322400819053731863e+2, 20.049753068527850542},
    {-18.66, -1.7725282516312544262e+2, 18.713287078055472170},
    {-10.0, -5.2538137969952525269e+1, 10.098093233962511963},
    {-5.0, -1.4371851213428780427e+1, 5.1865039671258421156},
    {-4.250000000000001, -1.0753192568805905713e+1, 4.4644731692662015015},
    {-4.25, -1.0753192568805901748e+1, 4.4644731692662006511},
    {-2.0, -3.0900371531220866394, 2.3732155328228408673},
    {-1.7677669529663689, -2.5626536619221258662, 2.1692084019626441472},
    {-1.7677669529663687, -2.5626536619221253846, 2.1692084019626439539},
    {-1.0, -1.1478744644493181964, 1.5251352761609812091},
    {-0.6744897501960818, -0.69314718055994540255, 1.2711062907364277915},
    {-0.6744897501960817, -0.69314718055994526143, 1.2711062907364277073},
    {-0.5, -0.48276458103367329946, 1.1410777703680644809},
    {-1e-08, -7.9788456398596423805e-9, 0.79788456716906309046},
    {-1e-300, -7.9788456080286537587e-301, 0.79788456080286535588},
    {0.0, 0.0, 0.79788456080286535588},
    {1e-300, 7.9788456080286537587e-301, 0.79788456080286535588},
    {1e-08, 7.9788455761976651437e-9, 0.79788455443666764310},
    {0.12999999999999998, 0.098426748535876777917, 0.71700812881985020169},
    {0.13, 0.098426748535876797818, 0.71700812881985018483},
    {0.3, 0.21173701897146410424, 0.61722085361273445015},
    {0.9321118408998159, 0.49999999999999994935, 0.31342110959323641065},
    {0.932111840899816, 0.49999999999999998415, 0.31342110959323636731},
    {1.0, 0.52039340153649541989, 0.28759997093917836123},
    {1.7677669529663684, 0.65383452987389680839, 0.086975754548406546259},
    {1.7677669529663687, 0.65383452987389682771, 0.086975754548406510439},
    {2.5, 0.68691815507408530704, 0.017637825486916734788},
    {4.249999999999999, 0.69313649197704767630, 0.000047719146588533394981},
    {4.25, 0.69313649197704767634, 0.000047719146588533214851},
    {5.0, 0.69314689390833234565, 1.4867199409049057124e-6},
    {8.29, 0.69314718055994525279, 4.7605964008937639115e-16},
    {8.31, 0.69314718055994526157, 4.0324452538726270909e-16},
    {20.0, 0.69314718055994530942, 5.5209483621597631896e-88},
    {38.5, 0.69314718055994530942, 5.4251551813365901833e-323},
    {38.7, 0.69314718055994530942, 0.0},
    {50.0, 0.69314718055994530942, 0.0},
};

// The stated accuracy: 3 and 4 ulps relative (2.5 and 3.1 are the largest
// errors seen over 10^6 arguments of bench/kernel_accuracy.py); results
// below the normal range carry fewer bits and are held to a few of the
// smallest subnormals.
constexpr double LOG_2CDF_ULPS = 3.0 * EPS;
constexpr double RATIO_ULPS = 4.0 * EPS;
constexpr double SUBNORMAL_ABSOLUTE = 8.0 * std::numeric_limits<double>::denorm_min();

bool close(double got, double expected, double tolerance) {
  if (got == expected) return true;
  if (std::abs(expected) < std::numeric_limits<double>::min()) {
    return std::abs(got - expected) <= SUBNORMAL_ABSOLUTE;
  }
  return std::abs(got - expected) <= tolerance * std::abs(expected);
}

TEST(NormalKernels, MatchReferencesEverywhere) {
  for (const Value& c : REFERENCES) {
    SCOPED_TRACE(testing::Message() << "x = " << c.x);
    EXPECT_PRED3(close, normal::log_2cdf(c.x), c.log_2cdf, LOG_2CDF_ULPS);
    EXPECT_PRED3(close, normal::density_over_cdf(c.x), c.ratio, RATIO_ULPS);
    double ratio = 0.0;
    EXPECT_EQ(normal::log_2cdf(c.x, ratio), normal::log_2cdf(c.x));
    EXPECT_EQ(ratio, normal::density_over_cdf(c.x));
  }
}

// log(2 Phi(0)) is exactly 0 and the kernel keeps its sign and its
// relative precision on either side of it.
TEST(NormalKernels, ZeroOfTheLogKeepsItsPrecision) {
  EXPECT_EQ(normal::log_2cdf(0.0), 0.0);
  for (const double x : {1e-300, 1e-100, 1e-20, 1e-10}) {
    // log(2 Phi(x)) = sqrt(2/pi) x - x^2/pi + O(x^3).
    const double leading = 0.7978845608028654 * x;
    const double second = x * x / 3.141592653589793;
    EXPECT_NEAR(normal::log_2cdf(x), leading - second, 2.0 * EPS * leading) << x;
    EXPECT_NEAR(normal::log_2cdf(-x), -leading - second, 2.0 * EPS * leading) << x;
  }
}

// At each change of form the kernels move from one double to the next by no
// more than their accuracy on either side and the slope allows: no jump.
TEST(NormalKernels, ContinuousAcrossEveryChangeOfForm) {
  for (const double at : {-4.25, -1.7677669529663687, -0.6744897501960817, 0.13, 0.932111840899816,
                          1.7677669529663687, 4.25}) {
    for (const double x : {at, std::nextafter(at, INF)}) {
      const double below = std::nextafter(x, -INF);
      SCOPED_TRACE(testing::Message() << "between " << below << " and " << x);
      const double step = x - below;
      const double l = normal::log_2cdf(x);
      const double r = normal::density_over_cdf(x);
      // Slopes: d log(2 Phi)/dx = phi/Phi, d(phi/Phi)/dx = -r (r + x).
      EXPECT_LE(std::abs(l - normal::log_2cdf(below)),
                2.0 * LOG_2CDF_ULPS * std::abs(l) + r * step);
      EXPECT_LE(std::abs(r - normal::density_over_cdf(below)),
                2.0 * RATIO_ULPS * r + std::abs(r * (r + x)) * step);
    }
  }
}

TEST(NormalKernels, SpecialValues) {
  EXPECT_EQ(normal::log_2cdf(-INF), -INF);
  EXPECT_EQ(normal::density_over_cdf(-INF), INF);
  EXPECT_EQ(normal::log_2cdf(INF), std::log(2.0));
  EXPECT_EQ(normal::density_over_cdf(INF), 0.0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(std::isnan(normal::log_2cdf(nan)));
  EXPECT_TRUE(std::isnan(normal::density_over_cdf(nan)));
  double ratio = 0.0;
  EXPECT_TRUE(std::isnan(normal::log_2cdf(nan, ratio)));
  EXPECT_TRUE(std::isnan(ratio));
  // Beyond the range of the square: log(2 Phi) is -inf, the ratio -x.
  EXPECT_EQ(normal::log_2cdf(-1e200), -INF);
  EXPECT_EQ(normal::density_over_cdf(-1e200), 1e200);
  EXPECT_EQ(normal::log_2cdf(1e200), std::log(2.0));
  EXPECT_EQ(normal::density_over_cdf(1e200), 0.0);
}

}  // namespace
