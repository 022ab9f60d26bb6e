// Models without an intercept through the library: a design whose own
// column of ones stands in for the constant gives the fit with the
// intercept (so the location shift enters the likelihood where the
// constant's would), the rescaled, nearly collinear and aliased paths give
// the fits of the equivalent plain designs, and the check is not made.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "simulated.hpp"
#include "skewreg/check.hpp"
#include "skewreg/skewreg.hpp"

namespace {

using batch_test::simulated;

skewreg::Options without_intercept() {
  skewreg::Options o;
  o.intercept = false;
  return o;
}

// Two fits of the same model in other coordinates agree to the precision
// of their minimizations.
constexpr double FIT_TOLERANCE = 1e-6;

void expect_near_relative(double a, double b, double rtol, const std::string& what) {
  EXPECT_NEAR(a, b, rtol * std::max(1.0, std::fabs(b))) << what;
}

TEST(NoIntercept, PackLeavesOutTheConstant) {
  const std::vector<double> x = {1, 2, 3, 4, 5, 6};
  const std::vector<double> y = {7, 8, 9};
  EXPECT_EQ(skewreg::pack(x, y, false), (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(skewreg::pack(x, y).size(), 12u);
}

TEST(NoIntercept, ColumnOfOnesGivesTheInterceptFit) {
  const auto d = simulated(300, 2, 4.0, 11);
  const std::size_t n = d.y.size();
  const skewreg::Result with = skewreg::fit(d.x, d.y);
  ASSERT_EQ(with.status, skewreg::Status::ok) << with.message;
  ASSERT_TRUE(skewreg::converged(with.outcome()));
  std::vector<double> ones_x(n, 1.0);
  ones_x.insert(ones_x.end(), d.x.begin(), d.x.end());
  const skewreg::Result without = skewreg::fit(ones_x, d.y, without_intercept());
  ASSERT_EQ(without.status, skewreg::Status::ok) << without.message;
  EXPECT_FALSE(without.intercept);
  EXPECT_EQ(without.covariates, 3);
  EXPECT_EQ(without.parameters, 5);
  ASSERT_EQ(without.estimates.size(), with.estimates.size());
  for (std::size_t i = 0; i < with.estimates.size(); ++i) {
    expect_near_relative(without.estimates[i], with.estimates[i], FIT_TOLERANCE,
                         "estimate " + std::to_string(i));
    expect_near_relative(without.standard_errors[i], with.standard_errors[i], 1e-4,
                         "standard error " + std::to_string(i));
  }
  EXPECT_NEAR(without.log_likelihood, with.log_likelihood, 1e-9);
  // The locations are the coefficients; the intercept fit's constant
  // location holds the shift.
  EXPECT_EQ(without.direct[0], without.estimates[0]);
  expect_near_relative(without.location_shift, with.direct[0] - with.estimates[0], FIT_TOLERANCE,
                       "location shift");
  expect_near_relative(without.direct[3], with.direct[3], FIT_TOLERANCE, "omega");
  EXPECT_EQ(with.location_shift, 0.0);
  EXPECT_TRUE(with.intercept);

  const std::vector<std::string> names = skewreg::parameter_names({}, 3, false);
  EXPECT_EQ(names, (std::vector<std::string>{"x1", "x2", "x3", "sigma", "gamma1"}));
}

// y on (x1, x2) without an intercept, in the coordinates the test names.
skewreg::Result fit_without(const std::vector<double>& x, const std::vector<double>& y) {
  const skewreg::Result r = skewreg::fit(x, y, without_intercept());
  EXPECT_EQ(r.status, skewreg::Status::ok) << r.message;
  return r;
}

batch_test::Data through_origin(std::size_t n, std::uint64_t seed) {
  // Covariates of offset 3 and the response on them with no constant,
  // y = 0.5·(x1 + x2) + 2·(e − E e): a model without an intercept is the
  // right one.
  constexpr double LAMBDA = 3.0;
  batch_test::Data d = simulated(n, 2, LAMBDA, seed);  // y = 1 + 0.5·(x1 + x2) + 2e
  for (double& v : d.x) v += 3.0;
  const double mean_e = LAMBDA / std::sqrt(1.0 + LAMBDA * LAMBDA) * std::sqrt(2.0 / M_PI);
  for (double& v : d.y) v += 3.0 - 1.0 - 2.0 * mean_e;
  return d;
}

TEST(NoIntercept, RescaledColumnsGiveTheSameFit) {
  const batch_test::Data d = through_origin(200, 21);
  const std::size_t n = d.y.size();
  const skewreg::Result plain = fit_without(d.x, d.y);
  // x1 in units 2^20 times smaller, y 2^-14 times: exact powers of two.
  std::vector<double> x = d.x, y = d.y;
  for (std::size_t i = 0; i < n; ++i) x[i] = std::ldexp(x[i], 20);
  for (double& v : y) v = std::ldexp(v, -14);
  const skewreg::Result scaled = fit_without(x, y);
  ASSERT_EQ(scaled.rescaled.size(), 3u);  // x1, x2 and the response, no constant
  EXPECT_GT(scaled.rescaled[0], 10);      // x1, its largest magnitude near 2^22
  EXPECT_LT(scaled.rescaled[2], -10);
  expect_near_relative(std::ldexp(scaled.estimates[0], 34), plain.estimates[0], FIT_TOLERANCE,
                       "b1");
  expect_near_relative(std::ldexp(scaled.estimates[1], 14), plain.estimates[1], FIT_TOLERANCE,
                       "b2");
  expect_near_relative(std::ldexp(scaled.sigma(), 14), plain.sigma(), FIT_TOLERANCE, "sigma");
  expect_near_relative(scaled.gamma1(), plain.gamma1(), FIT_TOLERANCE, "gamma1");
  expect_near_relative(std::ldexp(scaled.location_shift, 14), plain.location_shift, FIT_TOLERANCE,
                       "shift");
  EXPECT_NEAR(scaled.log_likelihood,
              plain.log_likelihood + static_cast<double>(n) * 14 * std::log(2.0), 1e-7);
}

TEST(NoIntercept, NearlyCollinearColumnsGiveTheFitOfTheirDifference) {
  // x2 = x1 + 1e-5·z: the fit on (x1, x2) is the fit on (x1, z) in other
  // coordinates, b_x1 = c_x1 − c_z·1e5, b_x2 = c_z·1e5.
  const batch_test::Data d = through_origin(250, 31);
  const std::size_t n = d.y.size();
  constexpr double STEP = 1e-5;
  std::vector<double> near(d.x), apart(d.x);
  for (std::size_t i = 0; i < n; ++i) {
    near[n + i] = d.x[i] + STEP * d.x[n + i];
    apart[n + i] = (near[n + i] - d.x[i]) / STEP;  // z as x2 holds it
  }
  const skewreg::Result a = fit_without(near, d.y);
  const skewreg::Result b = fit_without(apart, d.y);
  ASSERT_TRUE(skewreg::converged(a.outcome()));
  EXPECT_TRUE(a.aliased.empty());
  expect_near_relative(a.estimates[1] * STEP, b.estimates[1], 1e-5, "b_z");
  expect_near_relative(a.estimates[0] + a.estimates[1], b.estimates[0], 1e-5, "b_x1");
  expect_near_relative(a.sigma(), b.sigma(), FIT_TOLERANCE, "sigma");
  expect_near_relative(a.gamma1(), b.gamma1(), 1e-5, "gamma1");
  EXPECT_NEAR(a.log_likelihood, b.log_likelihood, 1e-7);
}

TEST(NoIntercept, AliasedColumnIsLeftOut) {
  const batch_test::Data d = through_origin(200, 41);
  const std::size_t n = d.y.size();
  std::vector<double> x = d.x;
  for (std::size_t i = 0; i < n; ++i) x.push_back(2.0 * d.x[i] - d.x[n + i]);
  const skewreg::Result alone = fit_without(d.x, d.y);
  const skewreg::Result r = fit_without(x, d.y);
  ASSERT_EQ(r.aliased, (std::vector<bool>{false, false, true, false, false}));
  EXPECT_TRUE(std::isnan(r.estimates[2]));
  EXPECT_EQ(r.covariates, 3);
  EXPECT_FALSE(r.intercept);
  for (std::size_t i : {0u, 1u}) {
    expect_near_relative(r.estimates[i], alone.estimates[i], FIT_TOLERANCE, "coefficient");
  }
  expect_near_relative(r.sigma(), alone.sigma(), FIT_TOLERANCE, "sigma");
}

TEST(NoIntercept, DesignsThatCannotBeFitted) {
  const std::vector<double> y = {1.0, 2.5, 2.0, 4.5, 3.0};
  // No column at all.
  const skewreg::Result none = skewreg::fit({}, y, without_intercept());
  EXPECT_EQ(none.status, skewreg::Status::invalid_data);
  EXPECT_NE(none.message.find("without an intercept needs a covariate"), std::string::npos)
      << none.message;
  // A column of zeros only.
  const skewreg::Result zeros = skewreg::fit(std::vector<double>(5, 0.0), y, without_intercept());
  EXPECT_EQ(zeros.status, skewreg::Status::invalid_data);
  EXPECT_NE(zeros.message.find("no coefficient to fit"), std::string::npos) << zeros.message;
}

TEST(NoIntercept, CheckIsNotMadeAndReportsSaySo) {
  const batch_test::Data d = through_origin(200, 51);
  skewreg::AnalysisOptions o;
  o.fit.intercept = false;
  const skewreg::Analysis a = skewreg::analyze(d.x, d.y, o);
  ASSERT_EQ(a.status, skewreg::Status::ok) << a.message;
  EXPECT_EQ(a.check_state(), skewreg::CheckState::unchecked);
  EXPECT_NE(a.unchecked_reason().find("(no intercept)"), std::string::npos);
  EXPECT_EQ(a.summary.names, (std::vector<std::string>{"x1", "x2", "sigma", "gamma1"}));
  EXPECT_EQ(a.summary.location_shift, a.fit.location_shift);
  EXPECT_GT(a.summary.location_shift_standard_error, 0.0);
  const std::string text = skewreg::summary_text(a);
  EXPECT_NE(text.find("Intercept:  none"), std::string::npos) << text;
  EXPECT_NE(text.find("\nlocation shift "), std::string::npos) << text;
  EXPECT_EQ(text.find("(Intercept)"), std::string::npos) << text;
  const std::string json = skewreg::to_json(a);
  EXPECT_NE(json.find("\"location_shift\": "), std::string::npos);
  EXPECT_NE(json.find("\"intercept\": false"), std::string::npos);

  // The check asked of the fit directly says the same.
  const std::vector<double> xy = skewreg::pack(d.x, d.y, false);
  const skewreg::SkewnessCheck c =
      skewreg::check_skewness(xy, static_cast<skewreg::Count>(d.y.size()), 2, a.fit);
  EXPECT_NE(c.status, skewreg::Status::ok);
  EXPECT_EQ(c.verdict, skewreg::Verdict::unchecked);
  EXPECT_EQ(c.message, "no intercept");

  // Predictions: x·beta with no constant, quantiles about the shift.
  const std::vector<double> x = {1.0, 2.0, 0.5, -1.0};
  const skewreg::Prediction p = skewreg::predict(a, x, 2, std::vector<double>{0.5});
  ASSERT_EQ(p.status, skewreg::Status::ok) << p.message;
  const auto b = a.fit.coefficients();
  EXPECT_DOUBLE_EQ(p.mean[0], 1.0 * b[0] + 0.5 * b[1]);
  EXPECT_DOUBLE_EQ(p.mean[1], 2.0 * b[0] - 1.0 * b[1]);
}

TEST(NoIntercept, ThreadsGiveTheSameBits) {
  const batch_test::Data d = through_origin(60000, 61);
  skewreg::Options one = without_intercept(), four = without_intercept();
  four.threads = 4;
  const skewreg::Result a = skewreg::fit(d.x, d.y, one);
  const skewreg::Result b = skewreg::fit(d.x, d.y, four);
  ASSERT_EQ(a.status, skewreg::Status::ok);
  EXPECT_EQ(a.estimates, b.estimates);
  EXPECT_EQ(a.log_likelihood, b.log_likelihood);
}

}  // namespace
