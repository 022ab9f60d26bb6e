// Arguments the likelihood cannot handle stop the computation through
// `error`: a quor::Stop carrying the message, which the caller reports.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quor.hpp"

namespace {

const std::string kPsiMessage = "psi(k,x) called with k not in 0..4";
const std::string kCpToDpMessage = "cp_to_dp: abs(gamma1)>0.9952719";
const std::string kLambdaMessage = "gamma1_to_lambda: gamma1 not feasible";

// The message of the stop that `work` makes, or "(no stop)".
std::string stop_message(const std::function<void()>& work) {
  try {
    work();
  } catch (const quor::Stop& stop) {
    return stop.what();
  }
  return "(no stop)";
}

TEST(QuorStops, PsiOrderOutOfRange) {
  const std::vector<double> x = {0.0, 1.0};
  for (const int k : {5, -1}) {
    EXPECT_EQ(stop_message([&] { quor::psi(k, x); }), kPsiMessage) << k;
  }
  EXPECT_EQ(stop_message([] { quor::psi(5, std::vector<double>{}); }), kPsiMessage);
}

TEST(QuorStops, CpToDpInfeasibleSkewness) {
  // Beyond the single-precision limit, and in the band between the largest
  // feasible skewness and that limit.
  for (const double g : {0.99527193, -0.99527193, 0.9952718, -0.9952719211578369, 0.99527175}) {
    EXPECT_EQ(stop_message([&] {
                quor::cp_to_dp(std::vector<double>{1.0, 1.0, g});
              }),
              kCpToDpMessage)
        << g;
  }
  EXPECT_EQ(stop_message([] {
              quor::cp_to_dp(std::vector<double>{1.0, 1.0, quor::MAX_GAMMA1});
            }),
            "(no stop)");
}

TEST(QuorStops, Gamma1ToLambdaInfeasibleSkewness) {
  EXPECT_EQ(stop_message([] {
              quor::gamma1_to_lambda(std::vector<double>{0.1, 0.9953});
            }),
            kLambdaMessage);
  EXPECT_EQ(stop_message([] { quor::gamma1_to_lambda(std::vector<double>{-0.99527175}); }),
            kLambdaMessage);
}

// The likelihood stops at an infeasible skewness.
TEST(QuorStops, LikelihoodInfeasibleSkewness) {
  const std::vector<double> ones = {1.0, 1.0, 1.0};
  const std::vector<double> y = {0.0, 1.0, 2.0};
  const quor::ColumnMajor x{ones, 3, 1};
  const std::vector<double> cp = {1.0, 1.0, 0.9952718};
  EXPECT_EQ(stop_message([&] { quor::quor_dev(cp, x, y); }), kCpToDpMessage);
  std::vector<double> gradient(3), info(9);
  EXPECT_EQ(stop_message([&] { quor::quor_dev_gh(cp, x, y, gradient, info); }), kLambdaMessage);
}

TEST(QuorStops, ErrorCarriesAnyMessage) {
  EXPECT_EQ(stop_message([] { quor::error("a message of any length"); }),
            "a message of any length");
}

}  // namespace
