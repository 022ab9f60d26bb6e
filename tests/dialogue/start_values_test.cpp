// Least-squares starting values on small data sets with known answers, the
// clipping of the skewness start, a rank-deficient design, and the two starts
// the fit cannot use.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "dialogue_internal.hpp"

namespace {

// Sums over a handful of records: exact up to a few roundings.
constexpr double kTol = 1e-13;

// A run with the given covariate columns and response, ready for stage 5.
dialogue::RunData make_run(const std::vector<std::vector<double>>& covariates,
                           const std::vector<double>& y) {
  dialogue::RunData d;
  d.n = static_cast<std::int32_t>(y.size());
  d.p0 = static_cast<std::int32_t>(covariates.size());
  dialogue::create_storage(d);
  d.xy.assign(y.size(), 1.0);
  for (const auto& col : covariates) d.xy.insert(d.xy.end(), col.begin(), col.end());
  d.xy.insert(d.xy.end(), y.begin(), y.end());
  return d;
}

struct StartCase {
  std::string name;
  std::vector<std::vector<double>> covariates;
  std::vector<double> y;
  std::vector<double> want;  // beta(1:p), sigma, gamma1
};

class StartTable : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartTable, StartingPoint) {
  const StartCase& t = GetParam();
  dialogue::RunData d = make_run(t.covariates, t.y);
  dialogue::start_values(d);
  EXPECT_EQ(d.nullty, 0);
  EXPECT_EQ(d.ifault, 0);
  ASSERT_EQ(d.param.size(), t.want.size());
  for (std::size_t k = 0; k < t.want.size(); ++k) {
    EXPECT_NEAR(d.param[k], t.want[k], kTol) << "param(" << k + 1 << ")";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartTable,
    ::testing::Values(
        // Constant only: mean, standard deviation with divisor n, skewness.
        StartCase{"constant_only", {}, {0, 1, 2}, {1.0, std::sqrt(2.0 / 3.0), 0.0}},
        // Skewness 1.5 = 480 / (5 · 4³) is clipped to 0.99, its mirror to -0.99.
        StartCase{"clipped_up", {}, {0, 0, 0, 0, 10}, {2.0, 4.0, 0.99}},
        StartCase{"clipped_down", {}, {0, 0, 0, 0, -10}, {-2.0, 4.0, -0.99}},
        // x = 0..3, y = (1, 3, 2, 5): slope Sxy/Sxx = 5.5/5, intercept 2.75 - 1.5·1.1;
        // residuals (-0.1, 0.8, -1.3, 0.6).
        StartCase{"one_covariate",
                  {{0, 1, 2, 3}},
                  {1, 3, 2, 5},
                  {1.1, 1.1, std::sqrt(2.7 / 4.0),
                   (-0.001 + 0.512 - 2.197 + 0.216) / (4.0 * std::pow(std::sqrt(2.7 / 4.0), 3))}}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return info.param.name; });

// Two identical covariates: the third pivot is negligible, the second
// covariate's coefficient starts at 0 and the first carries the slope.
TEST(StartValues, IdenticalCovariatesGiveGeneralizedInverse) {
  const std::vector<double> x = {0, 1, 2, 3};
  dialogue::RunData d = make_run({x, x}, {1, 3, 2, 5});
  testing::internal::CaptureStdout();
  dialogue::start_values(d);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(d.nullty, 1);
  EXPECT_EQ(d.ifault, 0);
  EXPECT_EQ(d.det, 0.0);
  EXPECT_NEAR(d.param[0], 1.1, kTol);
  EXPECT_NEAR(d.param[1], 1.1, kTol);
  EXPECT_EQ(d.param[2], 0.0);
  EXPECT_NE(printed.find("nullty, ifault, det: "), std::string::npos) << printed;
}

// y = 3 + 2x with a design whose xᵀx (4 times the identity) inverts exactly:
// every residual is exactly zero.
TEST(StartValuesDeathTest, ExactFitEndsWithReport) {
  EXPECT_EXIT(
      {
        dialogue::RunData d = make_run({{-1, 1, -1, 1}}, {1, 5, 1, 5});
        dialogue::start_values(d);
      },
      ::testing::ExitedWithCode(4), "");
}

TEST(StartValuesDeathTest, StartThatIsNotFiniteEndsWithReport) {
  EXPECT_EXIT(
      {
        dialogue::RunData d = make_run({}, {0, 1e200, -1e200});
        dialogue::start_values(d);
      },
      ::testing::ExitedWithCode(4), "");
}

TEST(HomePage, EnvironmentOverridesBuiltInAddress) {
  unsetenv("SKEWREG_HOME_PAGE");
  const std::string built_in = dialogue::home_page();
  EXPECT_FALSE(built_in.empty());
  setenv("SKEWREG_HOME_PAGE", "https://elsewhere.example/", 1);
  EXPECT_EQ(dialogue::home_page(), "https://elsewhere.example/");
  unsetenv("SKEWREG_HOME_PAGE");
  EXPECT_EQ(dialogue::home_page(), built_in);
}

}  // namespace
