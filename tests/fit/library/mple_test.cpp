// The penalized method through the library's analysis: on the stack-loss
// data, whose likelihood is highest on the boundary, Options::method mple
// gives the normal fit with the check's verdict interior, the expected
// information's standard errors at gamma1 = 0 and a converged report; the
// same bits for every number of threads, on blocks small enough to share; an invalid method
// refused.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fit_internal.hpp"
#include "skewreg/check.hpp"
#include "skewreg/skewreg.hpp"

namespace {

// Brownlee's stack-loss data: air flow, water temperature, acid
// concentration, stack loss.
const std::vector<double> STACKLOSS = {
    80, 27, 89, 42, 80, 27, 88, 37, 75, 25, 90, 37, 62, 24, 87, 28, 62, 22, 87, 18, 62,
    23, 87, 18, 62, 24, 93, 19, 62, 24, 93, 20, 58, 23, 87, 15, 58, 18, 80, 14, 58, 18,
    89, 14, 58, 17, 88, 13, 58, 18, 82, 11, 58, 19, 93, 12, 50, 18, 89, 8,  50, 18, 86,
    7,  50, 19, 72, 8,  50, 19, 79, 8,  50, 20, 80, 9,  56, 20, 82, 15, 70, 20, 91, 15};

skewreg::Analysis analysis(skewreg::Method method, std::int32_t threads = 1) {
  const std::size_t n = STACKLOSS.size() / 4;
  std::vector<double> x(3 * n), y(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < 3; ++j) x[j * n + i] = STACKLOSS[i * 4 + j];
    y[i] = STACKLOSS[i * 4 + 3];
  }
  skewreg::AnalysisOptions options;
  options.fit.method = method;
  options.fit.threads = threads;
  return skewreg::analyze(x, y, options);
}

TEST(PenalizedAnalysis, StacklossGetsTheNormalFit) {
  const skewreg::Analysis ml = analysis(skewreg::Method::ml);
  ASSERT_EQ(ml.status, skewreg::Status::ok);
  EXPECT_EQ(ml.made_check()->verdict, skewreg::Verdict::boundary);
  const skewreg::Analysis a = analysis(skewreg::Method::mple);
  ASSERT_EQ(a.status, skewreg::Status::ok);
  const skewreg::Result& r = a.reported();
  EXPECT_TRUE(r.normal_fit);
  EXPECT_EQ(r.method, skewreg::Method::mple);
  EXPECT_EQ(r.gamma1(), 0.0);
  EXPECT_EQ(r.penalty, 0.0);
  EXPECT_TRUE(a.reported_converged());
  ASSERT_NE(a.made_check(), nullptr);
  EXPECT_EQ(a.made_check()->verdict, skewreg::Verdict::interior);
  EXPECT_EQ(a.made_check()->method, skewreg::Method::mple);
  // The least-squares fit: its coefficients, sigma = sqrt(RSS/n), and the
  // normal log-likelihood; SE(gamma1) = sqrt(6/n) at gamma1 = 0.
  const double n = 21.0;
  EXPECT_NEAR(r.sigma(), std::sqrt(r.start_residual_sum_of_squares / n), 1e-12);
  EXPECT_NEAR(r.log_likelihood, a.summary.normal_log_likelihood, 1e-9);
  EXPECT_NEAR(r.standard_errors.back(), std::sqrt(6.0 / n), 1e-9);
  EXPECT_EQ(r.information_type, skewreg::InformationType::expected_near_zero);
  EXPECT_EQ(a.summary.lr_test.statistic, 0.0);
  // The penalized profile: minus infinity at the limits, its supremum at 0.
  EXPECT_TRUE(std::isinf(a.made_check()->profile_log_likelihood.front()));
  EXPECT_TRUE(std::isinf(a.made_check()->profile_log_likelihood.back()));
  EXPECT_EQ(a.made_check()->supremum_gamma1, 0.0);
  const std::string text = skewreg::summary_text(a);
  EXPECT_EQ(text.rfind("Skew-normal linear regression (centred parametrization), maximum "
                       "penalized likelihood\n",
                       0),
            0U);
  EXPECT_NE(text.find("the penalized estimate of the skewness is 0 (normal errors)"),
            std::string::npos);
  EXPECT_NE(skewreg::summary_text(ml).find("--method mple gives a finite estimate"),
            std::string::npos);
  const std::string json = skewreg::to_json(a);
  EXPECT_NE(json.find("\"method\": \"mple\""), std::string::npos);
  EXPECT_NE(json.find("\"normal_fit\": true"), std::string::npos);
}

TEST(PenalizedAnalysis, SameBitsOnEveryNumberOfThreads) {
  // Blocks of 4 records, shared among the threads from the first record on.
  const fit::Blocking small{4, 1};
  const fit::BlockingScope scope(small);
  const skewreg::Analysis one = analysis(skewreg::Method::mple, 1);
  const skewreg::Analysis four = analysis(skewreg::Method::mple, 4);
  EXPECT_EQ(skewreg::to_json(one), skewreg::to_json(four));
}

TEST(PenalizedAnalysis, AnUnknownMethodIsRefused) {
  skewreg::Options options;
  options.method = static_cast<skewreg::Method>(7);
  const skewreg::Problem p = skewreg::validate(options);
  EXPECT_EQ(p.status, skewreg::Status::invalid_data);
  EXPECT_NE(p.message.find("method must be ml or mple"), std::string::npos);
}

}  // namespace
