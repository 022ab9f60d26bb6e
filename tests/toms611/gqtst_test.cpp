// The trust-region step: Newton step, boundary step, hard case, zero
// gradient, repeated calls for the same Hessian, and the invariants every
// returned step satisfies.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "routines.hpp"

namespace toms611 {
namespace {

constexpr double ULP_TOL = 1.0e-15;    // relative, for values a few roundings from exact
constexpr double SOLVE_TOL = 1.0e-12;  // residuals of the shifted system
constexpr std::size_t LV_TEST = 150;

// One trust-region problem with its own control array, factor and workspace,
// with the step-length factors and tolerance of the defaults and no shift
// remembered from an earlier iteration.
struct Problem {
  std::int32_t p;
  std::vector<double> d, dig, dihdi, l, step, v, w;
  std::int32_t ka = -1;

  Problem(std::vector<double> hessian, std::vector<double> gradient, double radius,
          std::vector<double> scale = {})
      : p(static_cast<std::int32_t>(gradient.size())),
        d(scale.empty() ? std::vector<double>(gradient.size(), 1.0) : scale),
        dig(std::move(gradient)),
        dihdi(std::move(hessian)),
        l(dihdi.size(), 0.0),
        step(dig.size(), 0.0),
        v(LV_TEST, 0.0),
        w(4 * dig.size() + 7, 0.0) {
    V(EPSLON) = 0.1;
    V(PHMNFC) = -0.1;
    V(PHMXFC) = 0.1;
    V(STPPAR) = 0.0;
    V(RAD0) = 0.0;
    V(RADIUS) = radius;
  }

  double& V(std::int32_t i) { return RVec(v)(i); }

  void run() {
    GQTST(ConstRVec(d), ConstRVec(dig), RVec(dihdi), ka, RVec(l), p, RVec(step), RVec(v), RVec(w));
  }

  // Scaled step D*STEP.
  std::vector<double> scaled_step() const {
    std::vector<double> s(step.size());
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = d[i] * step[i];
    return s;
  }
};

double norm(const std::vector<double>& x) {
  double s = 0.0;
  for (const double xi : x) s += xi * xi;
  return std::sqrt(s);
}

// (DIHDI + alpha I) s for packed DIHDI.
std::vector<double> shifted_product(const std::vector<double>& a, double alpha,
                                    const std::vector<double>& s) {
  const std::size_t n = s.size();
  std::vector<double> y(n, 0.0);
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j <= i; ++j, ++pos) {
      y[i] += a[pos] * s[j];
      if (j != i) y[j] += a[pos] * s[i];
    }
    y[i] += alpha * s[i];
  }
  return y;
}

// What every returned step satisfies: DIHDI unchanged, V(DSTNRM) its scaled
// length, V(GTSTEP) = g's; for a non-negative shift it solves the shifted
// system, and V(PREDUC) is the reduction of the quadratic model.
void expect_consistent_step(const Problem& pr, const std::vector<double>& dihdi_before) {
  EXPECT_EQ(pr.dihdi, dihdi_before);
  const RVec V(const_cast<double*>(pr.v.data()), pr.v.size());
  const std::vector<double> s = pr.scaled_step();
  EXPECT_NEAR(norm(s), V(DSTNRM), ULP_TOL * 4 * std::max(1.0, V(DSTNRM)));
  double gts = 0.0;
  for (std::size_t i = 0; i < s.size(); ++i) gts += pr.dig[i] * s[i];
  EXPECT_NEAR(V(GTSTEP), gts, SOLVE_TOL * std::max(1.0, std::fabs(gts)));
  if (V(STPPAR) >= 0.0) {
    const std::vector<double> hs = shifted_product(pr.dihdi, V(STPPAR), s);
    for (std::size_t i = 0; i < s.size(); ++i) {
      EXPECT_NEAR(hs[i], -pr.dig[i], SOLVE_TOL * std::max(1.0, std::fabs(pr.dig[i])))
          << "row " << i + 1;
    }
    const std::vector<double> h0s = shifted_product(pr.dihdi, 0.0, s);
    double shs = 0.0;
    for (std::size_t i = 0; i < s.size(); ++i) shs += s[i] * h0s[i];
    const double model_reduction = -(gts + 0.5 * shs);
    EXPECT_NEAR(V(PREDUC), model_reduction, SOLVE_TOL * std::max(1.0, model_reduction));
  }
}

void expect_length_in_band(const Problem& pr) {
  const RVec V(const_cast<double*>(pr.v.data()), pr.v.size());
  EXPECT_GE(V(DSTNRM), 0.9 * V(RADIUS));
  EXPECT_LE(V(DSTNRM), 1.1 * V(RADIUS));
}

TEST(Gqtst, NewtonStepTaken) {
  Problem pr({2.0}, {1.0}, 1.0);
  pr.run();
  EXPECT_NEAR(pr.step[0], -0.5, ULP_TOL * 0.5);
  EXPECT_EQ(pr.ka, 0);
  EXPECT_EQ(pr.V(STPPAR), 0.0);
  EXPECT_NEAR(pr.V(DSTNRM), 0.5, ULP_TOL * 0.5);
  EXPECT_EQ(pr.V(DST0), pr.V(DSTNRM));
  EXPECT_NEAR(pr.V(NREDUC), 0.25, ULP_TOL * 0.25);
  EXPECT_NEAR(pr.V(PREDUC), 0.25, ULP_TOL * 0.25);
  EXPECT_NEAR(pr.V(GTSTEP), -0.5, ULP_TOL * 0.5);
  EXPECT_EQ(pr.V(RAD0), 1.0);
  expect_consistent_step(pr, {2.0});
}

TEST(Gqtst, BoundaryStepOnTheFirstShift) {
  Problem pr({2.0}, {4.0}, 1.0);
  pr.run();
  EXPECT_NEAR(pr.step[0], -1.0, ULP_TOL);
  EXPECT_EQ(pr.ka, 1);
  EXPECT_NEAR(pr.V(STPPAR), 2.0, ULP_TOL * 2);
  EXPECT_NEAR(pr.V(DSTNRM), 1.0, ULP_TOL);
  EXPECT_NEAR(pr.V(PREDUC), 3.0, ULP_TOL * 3);
  EXPECT_NEAR(pr.V(GTSTEP), -4.0, ULP_TOL * 4);
  EXPECT_NEAR(pr.V(DST0), 2.0, ULP_TOL * 2);
  expect_consistent_step(pr, {2.0});
}

// With radius 10 the upper factor gives PHIMAX = 0.1*10 = 1 exactly: a Newton
// step of length 11 is taken, one a unit in the last place longer is not.
TEST(Gqtst, NewtonStepUpToTheUpperFactor) {
  Problem at_limit({1.0}, {11.0}, 10.0);
  at_limit.run();
  EXPECT_EQ(at_limit.step[0], -11.0);
  EXPECT_EQ(at_limit.ka, 0);
  EXPECT_EQ(at_limit.V(STPPAR), 0.0);

  const double beyond = std::nextafter(11.0, 12.0);
  Problem over({1.0}, {beyond}, 10.0);
  over.run();
  EXPECT_GE(over.ka, 1);
  EXPECT_GT(over.V(STPPAR), 0.0);
  expect_length_in_band(over);
  expect_consistent_step(over, {1.0});
}

TEST(Gqtst, HardCaseWithZeroGradient) {
  Problem pr({-1.0}, {0.0}, 1.0);
  pr.run();
  EXPECT_NEAR(pr.step[0], -1.0, ULP_TOL);
  EXPECT_NEAR(pr.V(STPPAR), -std::sqrt(1.002), ULP_TOL);
  EXPECT_NEAR(pr.V(DSTNRM), 1.0, ULP_TOL);
  EXPECT_NEAR(pr.V(PREDUC), 0.5, 1.0e-13);  // up to the last few digits
  EXPECT_EQ(pr.V(GTSTEP), 0.0);
  EXPECT_EQ(pr.V(DST0), -1.0);
  EXPECT_EQ(pr.ka, 1);
  EXPECT_EQ(pr.dihdi, std::vector<double>{-1.0});
}

// The gradient is orthogonal to the eigenvector of the negative eigenvalue:
// the shifted step stays short and is completed to the boundary along it.
TEST(Gqtst, HardCaseCompletedAlongTheEigenvector) {
  const std::vector<double> h = {1.0, 0.0, -1.0};
  Problem pr(h, {0.5, 0.0}, 1.0);
  pr.run();
  const double alpha = -pr.V(STPPAR);
  EXPECT_GT(alpha, 1.0);
  EXPECT_NEAR(pr.V(DSTNRM), 1.0, ULP_TOL);
  EXPECT_NEAR(norm(pr.scaled_step()), 1.0, ULP_TOL * 4);
  // -(p + SI*z), z close to the second axis: the first component is close to
  // that of p = (0.5/(1 + alpha), 0).
  EXPECT_LT(pr.step[0], 0.0);
  EXPECT_NEAR(pr.step[0], -0.5 / (1.0 + alpha), 0.01);
  EXPECT_GT(std::fabs(pr.step[1]), 0.9);
  expect_consistent_step(pr, h);
}

TEST(Gqtst, ZeroGradientPositiveDefinite) {
  const std::vector<double> h = {2.0, 0.5, 3.0};
  Problem pr(h, {0.0, 0.0}, 1.0);
  pr.run();
  EXPECT_EQ(pr.step, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(pr.V(DSTNRM), 0.0);
  EXPECT_EQ(pr.V(PREDUC), 0.0);
  EXPECT_EQ(pr.V(STPPAR), 0.0);
  EXPECT_EQ(pr.ka, 0);
  EXPECT_EQ(pr.dihdi, h);
}

// The Newton step would overflow: the bounds alone start the shift loop.
TEST(Gqtst, NewtonStepTooLargeToCompute) {
  Problem pr({1.0e-300}, {1.0e10}, 1.0);
  pr.run();
  EXPECT_EQ(pr.V(DST0), 0.0);
  EXPECT_EQ(pr.V(NREDUC), 0.0);
  EXPECT_EQ(pr.ka, 1);
  EXPECT_NEAR(pr.V(STPPAR), 1.0e10, ULP_TOL * 1.0e10);
  EXPECT_NEAR(pr.step[0], -1.0, ULP_TOL * 4);
  expect_consistent_step(pr, {1.0e-300});
}

// A second call for the same Hessian whose radius still admits the Newton
// step refactorizes and returns the same step, one more factorization counted.
TEST(Gqtst, RestartReturnsTheSameNewtonStep) {
  const std::vector<double> h = {4.0, 1.0, 3.0};
  Problem pr(h, {1.0, -2.0}, 2.0, {1.0, 2.0});
  pr.run();
  ASSERT_EQ(pr.ka, 0);
  const std::vector<double> first = pr.step;
  const double dst0 = pr.V(DST0);
  const double preduc = pr.V(PREDUC);

  pr.V(RADIUS) = dst0 / 1.05;
  pr.run();
  EXPECT_EQ(pr.ka, 1);
  EXPECT_EQ(pr.step, first);
  EXPECT_EQ(pr.V(DSTNRM), dst0);
  EXPECT_EQ(pr.V(PREDUC), preduc);
  EXPECT_EQ(pr.V(STPPAR), 0.0);
  expect_consistent_step(pr, h);
}

// After a boundary step, a larger radius admits the Newton step computed by
// the first call.
TEST(Gqtst, RestartAfterABoundaryStep) {
  Problem pr({2.0}, {4.0}, 1.0);
  pr.run();
  ASSERT_EQ(pr.ka, 1);
  pr.V(RADIUS) = 2.0;
  pr.run();
  EXPECT_EQ(pr.ka, 2);
  EXPECT_NEAR(pr.step[0], -2.0, ULP_TOL * 2);
  EXPECT_EQ(pr.V(STPPAR), 0.0);
  EXPECT_NEAR(pr.V(DSTNRM), 2.0, ULP_TOL * 2);
}

// A restart whose recomputed Newton step no longer fits (the gradient and
// its norm were changed between the calls) computes the bounds before it enters
// the shift loop: LK = UK = 4/0.5 - 2 = 6 gives the shift 6 and the
// boundary step at once.
TEST(Gqtst, RestartPathComputesTheBoundsFirst) {
  Problem pr({2.0}, {1.0}, 1.0);
  pr.run();
  ASSERT_EQ(pr.ka, 0);
  pr.dig = {4.0};
  pr.V(DGNORM) = 4.0;
  pr.V(RADIUS) = 0.5;
  pr.run();
  EXPECT_EQ(pr.ka, 2);
  EXPECT_NEAR(pr.V(STPPAR), 6.0, ULP_TOL * 6);
  EXPECT_NEAR(pr.step[0], -0.5, ULP_TOL);
  EXPECT_NEAR(pr.V(DSTNRM), 0.5, ULP_TOL);
  EXPECT_NEAR(pr.V(PREDUC), 1.75, ULP_TOL * 2);
  EXPECT_NEAR(pr.V(GTSTEP), -2.0, ULP_TOL * 2);
  EXPECT_NEAR(pr.V(DST0), 2.0, ULP_TOL * 2);
}

// The same, where the refactorization fails (an off-diagonal element was
// changed): the failed pivot bounds the shift, then the bounds are computed.
TEST(Gqtst, RestartPathAfterAFailedFactorization) {
  Problem pr({1.0, 0.0, 1.0}, {0.5, 0.0}, 1.0);
  pr.run();
  ASSERT_EQ(pr.ka, 0);
  const std::vector<double> indefinite = {1.0, 2.0, 1.0};  // eigenvalues 3 and -1
  pr.dihdi = indefinite;
  pr.V(RADIUS) = 0.5;
  pr.run();
  EXPECT_GE(pr.ka, 2);
  EXPECT_GT(pr.V(STPPAR), 1.0);
  expect_length_in_band(pr);
  expect_consistent_step(pr, indefinite);
}

// An indefinite 3-by-3 problem with a non-unit scale, followed by repeated
// calls with a smaller and then a larger radius: every step is consistent,
// lies in the length band and leaves DIHDI as it was.
TEST(Gqtst, IndefiniteProblemWithRepeatedCalls) {
  const std::vector<double> h = {1.0, 2.0, -1.0, 0.0, 1.0, 3.0};
  Problem pr(h, {1.0, -1.0, 0.5}, 0.8, {1.0, 2.0, 0.5});
  pr.run();
  EXPECT_GE(pr.ka, 1);
  EXPECT_GT(pr.V(STPPAR), 0.0);
  EXPECT_LT(pr.V(DST0), 0.0);  // minus a lower bound on the shift
  expect_length_in_band(pr);
  expect_consistent_step(pr, h);

  for (const double radius : {0.3, 0.5, 2.0}) {
    const std::int32_t ka_before = pr.ka;
    pr.V(RADIUS) = radius;
    pr.run();
    EXPECT_GT(pr.ka, ka_before) << "radius " << radius;
    expect_length_in_band(pr);
    expect_consistent_step(pr, h);
  }
}

}  // namespace
}  // namespace toms611
