// The shape penalty of the penalized likelihood: its value against the
// shape from the model's own conversion, its first two derivatives in
// gamma1 against central differences away from the cusp, the cusp at
// gamma1 = 0 (value 0, derivatives unbounded, reported as 0 there), and
// the penalized callbacks (the deviance plus twice the penalty, its
// derivatives in the gamma1 entries alone, the band about the cusp
// refused).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "fit_internal.hpp"
#include "penalty.hpp"
#include "quor.hpp"

namespace {

constexpr double C1 = 0.875913;
constexpr double C2 = 0.856250;

// Q from the shape lambda that the model's conversion gives.
double q_of_shape(double gamma1) {
  const std::vector<double> g = {gamma1};
  const double lambda = quor::gamma1_to_lambda(g)[0];
  return C1 * std::log1p(C2 * lambda * lambda);
}

TEST(Penalty, ValueIsTheShapesPenalty) {
  for (const double g : {-0.99, -0.7, -0.2, -1e-3, 1e-6, 0.05, 0.4, 0.9, 0.995}) {
    EXPECT_NEAR(fit::penalty(g), q_of_shape(g), 1e-9 * (1.0 + q_of_shape(g))) << g;
    EXPECT_EQ(fit::penalty(g), fit::penalty(-g)) << g;
  }
}

TEST(Penalty, DerivativesMatchCentralDifferences) {
  for (const double g : {-0.98, -0.6, -0.1, -0.01, 0.003, 0.05, 0.3, 0.75, 0.97}) {
    const double h = 1e-6 * std::fabs(g);
    const fit::PenaltyTerms q = fit::penalty_terms(g);
    const fit::PenaltyTerms up = fit::penalty_terms(g + h), down = fit::penalty_terms(g - h);
    EXPECT_FALSE(q.cusp);
    EXPECT_NEAR(q.first, (up.value - down.value) / (2.0 * h), 1e-6 * std::fabs(q.first)) << g;
    EXPECT_NEAR(q.second, (up.first - down.first) / (2.0 * h), 1e-5 * std::fabs(q.second)) << g;
  }
}

TEST(Penalty, CuspAtZero) {
  const fit::PenaltyTerms zero = fit::penalty_terms(0.0);
  EXPECT_TRUE(zero.cusp);
  EXPECT_EQ(zero.value, 0.0);
  EXPECT_EQ(zero.first, 0.0);
  EXPECT_EQ(zero.second, 0.0);
  // Q ≈ (c1·c2/b²)·(2|g|/(4 − π))^(2/3): a cusp whose slope grows like
  // |g|^(-1/3) on either side, with the sign of g.
  const double b2 = 2.0 / std::numbers::pi;
  const double k = C1 * C2 / b2 * std::pow(2.0 / (4.0 - std::numbers::pi), 2.0 / 3.0);
  for (const double g : {1e-4, 1e-8, 1e-12, 1e-60}) {
    for (const double s : {-1.0, 1.0}) {
      const fit::PenaltyTerms q = fit::penalty_terms(s * g);
      EXPECT_NEAR(q.value / std::pow(g, 2.0 / 3.0), k, 1e-2 * k) << g;
      EXPECT_NEAR(q.first * s * std::cbrt(g), 2.0 / 3.0 * k, 1e-2 * k) << g;
      EXPECT_LT(q.second, 0.0) << g;
    }
  }
  // Below 1e-100 the derivatives would overflow: the point is the cusp.
  EXPECT_TRUE(fit::penalty_terms(1e-200).cusp);
  EXPECT_GT(fit::penalty_terms(1e-200).value, 0.0);
}

TEST(Penalty, GrowsWithoutBoundTowardsTheLimit) {
  double previous = 0.0;
  for (const double g : {0.5, 0.9, 0.99, 0.995, 0.9952, 0.99527, 0.995271746431}) {
    const double q = fit::penalty(g);
    EXPECT_GT(q, previous) << g;
    previous = q;
  }
  EXPECT_GT(previous, 20.0);
  EXPECT_TRUE(std::isinf(fit::penalty(0.9952717465)));
}

// y on a constant and one covariate.
struct Line {
  std::vector<double> xy;
  std::int32_t inputs[3];
};

Line line() {
  const std::vector<double> x = {0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0};
  const std::vector<double> y = {0.3, 1.9, 1.1, 4.2, 3.5, 6.9, 5.1, 9.8};
  Line l;
  l.xy.assign(x.size(), 1.0);
  l.xy.insert(l.xy.end(), x.begin(), x.end());
  l.xy.insert(l.xy.end(), y.begin(), y.end());
  l.inputs[0] = static_cast<std::int32_t>(y.size());
  l.inputs[1] = 2;
  l.inputs[2] = 0;
  return l;
}

TEST(PenalizedCallbacks, AddTwiceThePenaltyToTheGamma1EntriesAlone) {
  const Line l = line();
  fit::Evaluation plain;
  fit::Evaluation penalized;
  penalized.penalized = true;
  fit::Deviance a(l.inputs, l.xy, plain), b(l.inputs, l.xy, penalized);
  const std::vector<double> cp = {0.2, 1.1, 1.6, 0.45};
  std::int32_t nf = 1;
  double dev_a = 0.0, dev_b = 0.0;
  a.objective(4, cp, nf, dev_a);
  b.objective(4, cp, nf, dev_b);
  const fit::PenaltyTerms q = fit::penalty_terms(cp[3]);
  EXPECT_NEAR(dev_b, dev_a + 2.0 * q.value, 1e-12 * std::fabs(dev_a));
  std::vector<double> ga(4), gb(4), ha(10), hb(10);
  a.derivatives(4, cp, nf, ga, ha);
  b.derivatives(4, cp, nf, gb, hb);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(gb[i], ga[i]) << i;
  EXPECT_NEAR(gb[3], ga[3] + 2.0 * q.first, 1e-12 * std::fabs(gb[3]));
  for (std::size_t k = 0; k < 9; ++k) EXPECT_EQ(hb[k], ha[k]) << k;
  EXPECT_NEAR(hb[9], ha[9] + 2.0 * q.second, 1e-12 * std::fabs(hb[9]));
}

TEST(PenalizedCallbacks, RefuseTheBandAboutTheCusp) {
  const Line l = line();
  fit::Evaluation penalized;
  penalized.penalized = true;
  fit::Deviance b(l.inputs, l.xy, penalized);
  std::int32_t nf = 1;
  for (const double g : {0.0, 0.5 * fit::CUSP_BAND, -0.5 * fit::CUSP_BAND}) {
    const std::vector<double> cp = {0.2, 1.1, 1.6, g};
    double dev = 0.0;
    b.objective(4, cp, nf, dev);
    EXPECT_GT(dev, 1e20) << g;
  }
  const std::vector<double> cp = {0.2, 1.1, 1.6, 2.0 * fit::CUSP_BAND};
  double dev = 0.0;
  b.objective(4, cp, nf, dev);
  EXPECT_LT(dev, 1e3);
}

}  // namespace
