// Values of the likelihood routines at known points, and the derivatives
// against difference quotients.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "normal.hpp"
#include "quor.hpp"

namespace {

constexpr double kSixDecimals = 1e-6;
constexpr double kSevenDecimals = 1e-7;

double psi_at(int k, double x) { return quor::psi(k, std::vector<double>{x})[0]; }

// psi0 and psi1 as given; psi2..psi4 must follow from psi1 by the recurrences.
struct PsiCase {
  double x;
  double psi0;
  double psi1;
  double tolerance;  // relative
};

TEST(Psi, ValuesAndRecurrences) {
  const std::vector<PsiCase> cases = {
      {0.0, 0.0, 0.7978845608028656, 1e-15},
      {1.0, 0.5203933936, 0.2875999732, 1e-9},
      {-35.0, -616.2811394, 35.0285714285714, 1e-9},
      {-40.0, -803.9146707911245, 40.025, 1e-14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    const double p0 = psi_at(0, c.x);
    const double p1 = psi_at(1, c.x);
    const double p2 = psi_at(2, c.x);
    const double p3 = psi_at(3, c.x);
    const double p4 = psi_at(4, c.x);
    EXPECT_NEAR(p0, c.psi0, c.tolerance * std::abs(c.psi0));
    EXPECT_NEAR(p1, c.psi1, c.tolerance * std::abs(c.psi1));
    EXPECT_EQ(p2, -p1 * (p1 + c.x));
    EXPECT_EQ(p3, -p2 * (p1 + c.x) - p1 * (p2 + 1.0));
    EXPECT_EQ(p4, -p3 * (2.0 * p1 + c.x) - (2.0 * p2) * (p2 + 1.0));
  }
  EXPECT_EQ(psi_at(0, 0.0), 0.0);
  EXPECT_NEAR(psi_at(2, 0.0), -0.6366197723675818, 1e-15);
  EXPECT_NEAR(psi_at(3, 0.0), 0.218013614145, 1e-12);
  EXPECT_NEAR(psi_at(4, 0.0), 0.114770682054, 1e-12);
  EXPECT_NEAR(psi_at(2, -40.0), -1.000625, 1e-12);
}

// In the far tail, and in the band where Phi is exactly 0, orders 0 and 1
// are the leading terms of the Mills-ratio expansion (order 0 with log 2).
TEST(Psi, FarTailAndBand) {
  for (const double x : {-35.0, -30.0, -20.0, -18.67}) {
    SCOPED_TRACE(x);
    ASSERT_EQ(normal::pnorm_at(x), 0.0);
    EXPECT_EQ(psi_at(0, x),
              ((-(x * 0.5 * x) + -0.9189385175704956) - std::log(-x)) + std::log(2.0));
    EXPECT_EQ(psi_at(1, x), -x * (1.0 + 1.0 / (x * x)));
  }
  const double x = -18.66;  // Phi still positive: direct form
  EXPECT_EQ(psi_at(0, x), std::log(2.0 * normal::pnorm_at(x)));
  EXPECT_EQ(psi_at(1, x), normal::dnorm_at(x) / normal::pnorm_at(x));
  EXPECT_EQ(psi_at(0, 8.0), std::log(2.0));
  EXPECT_EQ(psi_at(1, 8.0), normal::dnorm_at(8.0));
  for (int k = 0; k <= 4; ++k) EXPECT_TRUE(quor::psi(k, std::vector<double>{}).empty());
}

TEST(CpToDp, Examples) {
  const std::vector<double> dp = quor::cp_to_dp(std::vector<double>{1.0, 2.0, 1.0, 0.5});
  ASSERT_EQ(dp.size(), 4u);
  EXPECT_NEAR(dp[0], -0.0522094, kSevenDecimals);
  EXPECT_EQ(dp[1], 2.0);
  EXPECT_NEAR(dp[2], 1.4516007, kSevenDecimals);
  EXPECT_NEAR(dp[3], 2.1737578, kSevenDecimals);

  const std::vector<double> mirrored = quor::cp_to_dp(std::vector<double>{1.0, 2.0, 1.0, -0.5});
  EXPECT_EQ(mirrored[3], -dp[3]);
  EXPECT_EQ(mirrored[2], dp[2]);
  EXPECT_DOUBLE_EQ(mirrored[0] - 1.0, 1.0 - dp[0]);

  const std::vector<double> symmetric = {0.5, -3.0, 2.0, 0.0};
  EXPECT_EQ(quor::cp_to_dp(symmetric), symmetric);

  // The largest feasible skewness still has a finite shape.
  const std::vector<double> edge = quor::cp_to_dp(std::vector<double>{1.0, 1.0, 0.995271746431});
  for (const double v : edge) EXPECT_TRUE(std::isfinite(v));
}

TEST(Gamma1ToLambda, Examples) {
  EXPECT_NEAR(quor::gamma1_to_lambda(std::vector<double>{0.5})[0], 2.1737578, kSevenDecimals);
  const std::vector<double> both = quor::gamma1_to_lambda(std::vector<double>{0.1, 0.9952});
  ASSERT_EQ(both.size(), 2u);
  EXPECT_GT(both[0], 0.0);
  EXPECT_GT(both[1], both[0]);
  EXPECT_EQ(quor::gamma1_to_lambda(std::vector<double>{-0.0})[0], 0.0);
  EXPECT_TRUE(std::isfinite(quor::gamma1_to_lambda(std::vector<double>{-0.995271746431})[0]));
}

// y = (0, 1, 2) with an intercept-only design.
struct ThreePoints {
  std::vector<double> ones{1.0, 1.0, 1.0};
  std::vector<double> y{0.0, 1.0, 2.0};
  quor::ColumnMajor x{ones, 3, 1};
};

TEST(QuorDev, Examples) {
  const ThreePoints d;
  EXPECT_NEAR(quor::quor_dev(std::vector<double>{1.0, 1.0, 0.0}, d.x, d.y), 7.5136312,
              kSevenDecimals);
  EXPECT_NEAR(quor::quor_dev(std::vector<double>{1.0, 1.0, 0.5}, d.x, d.y), 7.5022273,
              kSevenDecimals);
  EXPECT_NEAR(quor::quor_dev(std::vector<double>{1.0, 1.0, -0.5}, d.x, d.y), 7.5022273,
              kSevenDecimals);
  // gamma1 = 0: the normal deviance.
  const double normal_deviance = 2.0 * 3.0 * std::log(2.506628274631) + (1.0 + 0.0 + 1.0);
  EXPECT_NEAR(quor::quor_dev(std::vector<double>{1.0, 1.0, 0.0}, d.x, d.y), normal_deviance, 1e-14);
}

TEST(QuorDevGh, Examples) {
  const ThreePoints d;
  const double expected_info[3][3] = {{3.302633, -1.175834, -0.2490015},
                                      {-1.175834, 3.492526, 0.023696},
                                      {-0.2490015, 0.023696, -0.374624}};
  const double expected_gradient[3] = {-0.376502, 1.869734, -0.169649};
  for (const double sign : {1.0, -1.0}) {
    SCOPED_TRACE(sign);
    std::vector<double> gradient(3), info(9);
    quor::quor_dev_gh(std::vector<double>{1.0, 1.0, sign * 0.5}, d.x, d.y, gradient, info);
    // Negating gamma1 flips the beta and gamma1 gradient entries and the
    // (1, 2) and (2, 3) information elements.
    const double flip[3] = {sign, 1.0, sign};
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(gradient[i], flip[i] * expected_gradient[i], kSixDecimals) << i;
      for (int j = 0; j < 3; ++j) {
        const double tolerance = (i + j == 2 && i != j) ? kSevenDecimals : kSixDecimals;
        EXPECT_NEAR(info[j * 3 + i], flip[i] * flip[j] * expected_info[i][j], tolerance) << i << j;
        EXPECT_EQ(info[j * 3 + i], info[i * 3 + j]);
      }
    }
  }
}

// A small regression with one covariate, residuals of both signs.
struct SmallRegression {
  std::vector<double> xdata;
  std::vector<double> y;
  quor::ColumnMajor x;
  SmallRegression() {
    const int n = 25;
    xdata.assign(2 * n, 1.0);
    for (int i = 0; i < n; ++i) {
      const double t = std::sin(0.7 * i) * 2.0;
      xdata[n + i] = t;
      y.push_back(1.0 + 0.5 * t + std::pow(std::cos(1.3 * i + 0.2), 3) * 1.7 +
                  0.3 * std::sin(2.9 * i));
    }
    x = quor::ColumnMajor{xdata, static_cast<std::size_t>(n), 2};
  }
};

std::vector<double> gradient_at(const SmallRegression& r, std::vector<double> cp) {
  std::vector<double> g(4), info(16);
  quor::quor_dev_gh(cp, r.x, r.y, g, info);
  return g;
}

// The gradient against central differences of the deviance, and every
// information element except the gamma1 corner against central differences
// of minus the score (half the deviance gradient). At gamma1 = 0 the corner
// is the ruled expected information n/6.
TEST(QuorDevGh, AgreesWithDifferenceQuotients) {
  const SmallRegression data;
  const double h = 1e-6;
  const std::vector<std::vector<double>> points = {
      {1.1, 0.4, 1.2, 0.5}, {0.9, 0.6, 0.9, -0.3}, {1.0, 0.5, 1.1, 1e-3}, {1.0, 0.5, 1.1, -2e-4},
      {1.0, 0.5, 1.1, 0.0}, {1.0, 0.5, 1.1, -0.0}, {1.0, 0.5, 1.0, 0.95}};
  for (const auto& cp : points) {
    SCOPED_TRACE(cp[3]);
    std::vector<double> gradient(4), info(16);
    quor::quor_dev_gh(cp, data.x, data.y, gradient, info);
    // Near gamma1 = 0 the deviance moves with gamma1^(1/3) powers: the
    // difference quotient there is only good to a few digits.
    const bool near_zero = std::abs(cp[3]) < 1e-2;
    const double rel = near_zero ? 2e-3 : 1e-5;
    for (std::size_t j = 0; j < 4; ++j) {
      std::vector<double> plus = cp, minus = cp;
      const double step = (j == 3 && near_zero && cp[3] != 0.0) ? std::abs(cp[3]) * 1e-3 : h;
      plus[j] += step;
      minus[j] -= step;
      const double dq =
          (quor::quor_dev(plus, data.x, data.y) - quor::quor_dev(minus, data.x, data.y)) /
          (2.0 * step);
      EXPECT_NEAR(gradient[j], dq, rel * (1.0 + std::abs(dq))) << "gradient " << j;
      const std::vector<double> gp = gradient_at(data, plus);
      const std::vector<double> gm = gradient_at(data, minus);
      for (std::size_t i = 0; i < 4; ++i) {
        if (i == 3 && j == 3) continue;
        const double iq = (gp[i] - gm[i]) / (4.0 * step);
        EXPECT_NEAR(info[j * 4 + i], iq, rel * (1.0 + std::abs(iq))) << "info " << i << j;
      }
    }
    if (cp[3] == 0.0) {
      EXPECT_EQ(info[15], 25.0 / 6.0);
    }
  }
}

// Every feasible skewness gives finite derivatives, down to the smallest
// doubles and up to the largest feasible magnitude.
TEST(QuorDevGh, FiniteAtEveryFeasibleSkewness) {
  const SmallRegression data;
  for (const double g :
       {5e-324, -5e-324, 1e-300, 1e-200, 1e-17, 0.99, 0.995271746431, -0.995271746431}) {
    std::vector<double> gradient(4), info(16);
    quor::quor_dev_gh(std::vector<double>{1.0, 0.5, 1.1, g}, data.x, data.y, gradient, info);
    for (const double v : gradient) EXPECT_TRUE(std::isfinite(v)) << g;
    for (const double v : info) EXPECT_TRUE(std::isfinite(v)) << g;
    EXPECT_TRUE(
        std::isfinite(quor::quor_dev(std::vector<double>{1.0, 0.5, 1.1, g}, data.x, data.y)));
  }
}

}  // namespace
