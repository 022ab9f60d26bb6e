// The library interface: its least-squares start is the dialogue's, its fit
// in storage sized to the model is the dialogue's fit where the dialogue's
// storage suffices and goes on where it does not, its result holds a
// consistent report, and it refuses data it cannot fit without ending the
// program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "dialogue_internal.hpp"
#include "fit_internal.hpp"
#include "quor.hpp"
#include "report.hpp"
#include "skewreg/skewreg.hpp"

namespace {

using Columns = std::vector<std::vector<double>>;

// Relative agreement of quantities computed along different paths.
constexpr double kRelTol = 1e-10;

std::vector<double> joined(const Columns& covariates) {
  std::vector<double> x;
  for (const auto& c : covariates) x.insert(x.end(), c.begin(), c.end());
  return x;
}

// A run of the driver holding the data as its data input leaves them.
dialogue::RunData make_run(const Columns& covariates, const std::vector<double>& y) {
  dialogue::RunData d;
  d.n = static_cast<std::int32_t>(y.size());
  d.p0 = static_cast<std::int32_t>(covariates.size());
  dialogue::create_storage(d);
  d.xy = skewreg::pack(joined(covariates), y);
  return d;
}

struct Data {
  Columns covariates;
  std::vector<double> y;
};

Data sample() {
  std::ifstream in(SKEWREG_SAMPLE_DATA);
  Data d;
  d.covariates.resize(1);
  double a = 0.0;
  double b = 0.0;
  while (in >> a >> b) {
    d.covariates[0].push_back(a);
    d.y.push_back(b);
  }
  EXPECT_EQ(d.y.size(), 300u) << "cannot read " << SKEWREG_SAMPLE_DATA;
  return d;
}

// n records of k smooth covariates and a skewed response: the first 50
// records of the sample's response, shifted by a combination of them.
Data wide(std::size_t k) {
  const Data s = sample();
  Data d;
  const std::size_t n = 120;
  d.covariates.assign(k, std::vector<double>(n));
  d.y.assign(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    double shift = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
      const double v = std::sin(static_cast<double>((i + 1) * (j + 2)));
      d.covariates[j][i] = v;
      shift = shift + static_cast<double>(j + 1) * v;
    }
    d.y[i] = s.y[i] - 2.0 * s.covariates[0][i] + shift;
  }
  return d;
}

struct StartCase {
  std::string name;
  Data data;
};

class SameStart : public ::testing::TestWithParam<StartCase> {};

// Bit for bit the dialogue's stage 5, diagnostics included.
TEST_P(SameStart, AsTheDialogue) {
  const Data& t = GetParam().data;
  dialogue::RunData d = make_run(t.covariates, t.y);
  testing::internal::CaptureStdout();
  dialogue::start_values(d);
  testing::internal::GetCapturedStdout();

  const std::vector<double> xy = skewreg::pack(joined(t.covariates), t.y);
  const skewreg::Start s = skewreg::least_squares_start(xy, d.n, d.p0);
  EXPECT_EQ(s.status, skewreg::Status::ok) << s.message;
  EXPECT_EQ(s.param, d.param);
  EXPECT_EQ(s.inversion.nullty, d.nullty);
  EXPECT_EQ(s.inversion.ifault, d.ifault);
  EXPECT_EQ(s.inversion.det, d.det);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SameStart,
    ::testing::Values(StartCase{"constant_only", {{}, {0, 1, 2}}},
                      StartCase{"clipped", {{}, {0, 0, 0, 0, 10}}},
                      StartCase{"identical_covariates",
                                {{{1, 2, 3, 4, 6}, {1, 2, 3, 4, 6}}, {1.5, 2.1, 4.4, 4.0, 7.5}}},
                      StartCase{"sample", sample()}, StartCase{"three_covariates", wide(3)}),
    [](const auto& info) { return info.param.name; });

// The library's fit through the internal path with a real array of `lv`
// entries, as the dialogue's storage holds it.
skewreg::Result fit_with_lv(std::span<const double> x, std::span<const double> y, std::int32_t lv) {
  const auto n = static_cast<std::int32_t>(y.size());
  const auto k = static_cast<std::int32_t>(x.size() / y.size());
  std::vector<double> xy = skewreg::pack(x, y);
  const skewreg::Start start = skewreg::least_squares_start(xy, n, k);
  const auto np = static_cast<std::size_t>(k) + 3;
  std::vector<double> param = start.param, step(np, 1.0), vect1(np), vect2(np * (np + 1) / 2),
                      se(np), v(static_cast<std::size_t>(lv));
  std::vector<std::int32_t> b(np), iv(static_cast<std::size_t>(fit::LIV));
  for (std::size_t i = 0; i < np; ++i) b[i] = static_cast<std::int32_t>(i) + 1;
  std::int32_t inputs[3] = {n, k + 1, 0};
  skewreg::Result r = fit::compute_fit(
      fit::FitStorage{param, step, inputs, xy, vect1, vect2, b, se, iv, v}, skewreg::Options{});
  r.start = start.param;
  return r;
}

std::string report_of(const skewreg::Result& r) {
  testing::internal::CaptureStdout();
  report::print_report(r);
  return testing::internal::GetCapturedStdout();
}

// With the dialogue's real array the fitting sequence makes the dialogue's
// fit and report; sized to the model (142 entries for four parameters) it
// makes the same fit again. The library's fit, its likelihood's kernels
// accurate to the last place, reports the same numbers to the report's
// digits, all but the gradient's norm (rounding noise, below 1e-20).
TEST(Fit, TheDialoguesFitAndReport) {
  const Data t = sample();
  dialogue::RunData d = make_run(t.covariates, t.y);
  dialogue::start_values(d);
  testing::internal::CaptureStdout();
  dialogue::fit_and_report(
      fit::FitStorage{d.param, d.step, d.inputs, d.xy, d.vect1, d.vect2, d.b, d.se, d.iv, d.v});
  const std::string dialogue = testing::internal::GetCapturedStdout();

  const skewreg::Result r = fit_with_lv(t.covariates[0], t.y, dialogue::LV);
  ASSERT_EQ(r.status, skewreg::Status::ok) << r.message;
  EXPECT_EQ(r.estimates, d.param);
  EXPECT_EQ(report_of(r), dialogue);
  EXPECT_TRUE(skewreg::converged(r.outcome()));

  const skewreg::Result sized =
      fit_with_lv(t.covariates[0], t.y, static_cast<std::int32_t>(fit::lv_for(4)));
  EXPECT_EQ(report_of(sized), dialogue);
  EXPECT_EQ(sized.iterations, r.iterations);
  EXPECT_EQ(sized.function_evaluations, r.function_evaluations);
  EXPECT_EQ(sized.gradient_evaluations, r.gradient_evaluations);

  const skewreg::Result library = skewreg::fit(t.covariates[0], t.y);
  ASSERT_EQ(library.status, skewreg::Status::ok) << library.message;
  const auto without_gradient_norm = [](std::string text) {
    const std::size_t at = text.find("Norm of gradient:");
    return at == std::string::npos ? text : text.erase(at, text.find('\n', at) - at);
  };
  EXPECT_EQ(without_gradient_norm(report_of(library)), without_gradient_norm(dialogue));
  EXPECT_LT(library.gradient_sum_of_squares, 1e-20);
}

// Two covariates: the dialogue's array stops the minimizer at its set-up
// (code 16, the report at the start); storage sized to the model fits.
TEST(Fit, ModelsBeyondTheDialoguesStorage) {
  const Data t = wide(2);
  const std::vector<double> x = joined(t.covariates);
  const skewreg::Result stopped = fit_with_lv(x, t.y, dialogue::LV);
  ASSERT_EQ(stopped.status, skewreg::Status::ok);
  EXPECT_EQ(stopped.code, 16);
  EXPECT_EQ(skewreg::convergence_text(stopped.outcome()), "No convergence.");
  EXPECT_EQ(stopped.estimates, stopped.start);
  EXPECT_EQ(stopped.iterations, 0);
  EXPECT_EQ(stopped.function_evaluations, 0);

  const skewreg::Result r = skewreg::fit(x, t.y);
  ASSERT_EQ(r.status, skewreg::Status::ok);
  EXPECT_TRUE(skewreg::converged(r.outcome())) << r.code;
  EXPECT_EQ(r.parameters, 5);
  EXPECT_GT(r.log_likelihood, stopped.log_likelihood);
}

double rel(double a, double b) { return std::fabs(a - b) / std::max(1.0, std::fabs(b)); }

// The parts of a result agree with each other: the log-likelihood with the
// deviance at the estimates, the gradient's sum of squares with the
// gradient, the information with the likelihood's, the standard errors with
// the inverse of the information (by cofactors, three parameters), the
// direct parameters with their conversion.
TEST(Fit, ResultIsConsistent) {
  const std::vector<double> y = sample().y;
  const skewreg::Result r = skewreg::fit({}, y);
  ASSERT_EQ(r.status, skewreg::Status::ok);
  ASSERT_EQ(r.parameters, 3);
  const std::vector<double> ones(y.size(), 1.0);
  const quor::ColumnMajor x{ones, y.size(), 1};
  // The library's sums: blocks of 2^14 records (one here), accurate kernels.
  std::vector<double> sums(quor::blocked_sums_size(y.size(), 1, std::size_t{1} << 14));
  const quor::Blocked blocked{std::size_t{1} << 14, nullptr, sums, quor::Kernels::accurate};
  EXPECT_EQ(r.log_likelihood, -(quor::quor_dev(r.estimates, x, y, blocked) / 2.0));

  double ss = 0.0;
  for (const double g : r.gradient) ss = ss + g * g;
  EXPECT_EQ(r.gradient_sum_of_squares, ss);

  std::vector<double> grad(3);
  std::vector<double> info(9);
  quor::quor_dev_gh(r.estimates, x, y, grad, info, blocked);
  EXPECT_EQ(r.gradient, grad);
  ASSERT_EQ(r.information.size(), 9u);
  for (std::size_t k = 0; k < 9; ++k) EXPECT_EQ(r.information[k], info[k]) << k;

  const auto a = [&](int i, int j) { return r.information[static_cast<std::size_t>(i * 3 + j)]; };
  const double det = a(0, 0) * (a(1, 1) * a(2, 2) - a(1, 2) * a(2, 1)) -
                     a(0, 1) * (a(1, 0) * a(2, 2) - a(1, 2) * a(2, 0)) +
                     a(0, 2) * (a(1, 0) * a(2, 1) - a(1, 1) * a(2, 0));
  const double inv_diag[3] = {(a(1, 1) * a(2, 2) - a(1, 2) * a(2, 1)) / det,
                              (a(0, 0) * a(2, 2) - a(0, 2) * a(2, 0)) / det,
                              (a(0, 0) * a(1, 1) - a(0, 1) * a(1, 0)) / det};
  for (int i = 0; i < 3; ++i) {
    EXPECT_LT(rel(r.standard_errors[static_cast<std::size_t>(i)], std::sqrt(inv_diag[i])), kRelTol);
  }
  EXPECT_EQ(r.direct, quor::cp_to_dp(r.estimates));
}

struct Refusal {
  std::string name;
  std::vector<double> x;
  std::vector<double> y;
  skewreg::Status status;
  std::string words;  // in the message
};

class Refused : public ::testing::TestWithParam<Refusal> {};

// Data the fit cannot use give a status and a message; the program goes on.
TEST_P(Refused, WithAMessage) {
  const Refusal& t = GetParam();
  const skewreg::Result r = skewreg::fit(t.x, t.y);
  EXPECT_EQ(r.status, t.status);
  EXPECT_NE(r.message.find(t.words), std::string::npos) << r.message;
  EXPECT_TRUE(r.estimates.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Refused,
    ::testing::Values(
        Refusal{"no_records", {}, {}, skewreg::Status::invalid_data, "at least 1 record"},
        Refusal{"ragged_covariates",
                {1, 2, 3},
                {1, 2},
                skewreg::Status::invalid_data,
                "not a whole number of columns"},
        Refusal{"exact_fit", {}, {4, 4, 4, 4}, skewreg::Status::exact_fit, "exact"},
        // A straight line on five points, and copies of one value: the
        // residuals are rounding alone.
        Refusal{"line_to_rounding",
                {0.1, 0.2, 0.3, 0.4, 0.7},
                {1.2, 1.4, 1.6, 1.8, 2.4},
                skewreg::Status::exact_fit,
                "exact up to rounding"},
        Refusal{"copies_of_one_value",
                {},
                std::vector<double>(300, 0.1 + 0.2),
                skewreg::Status::exact_fit,
                "exact"},
        // Fewer records than parameters, refused before the model's storage.
        Refusal{"fewer_records_than_parameters",
                std::vector<double>(2000, 1.5),
                {1, 2},
                skewreg::Status::invalid_data,
                "fewer than the 1003 parameters"}),
    [](const auto& info) { return info.param.name; });

// The cube of a residual of 1e300 overflows: the start of these data as
// they are is not finite, but the whole fit rescales them and fits.
TEST(Start, OverflowingMomentsAndTheRescaledFit) {
  const std::vector<double> y = {0, 1e300, -1e300, 2e299};
  const std::vector<double> xy = skewreg::pack({}, y);
  const skewreg::Start s = skewreg::least_squares_start(xy, 4, 0);
  EXPECT_EQ(s.status, skewreg::Status::start_not_finite);
  EXPECT_NE(s.message.find("is not finite"), std::string::npos) << s.message;
  const skewreg::Result r = skewreg::fit({}, y);
  EXPECT_EQ(r.status, skewreg::Status::ok) << r.message;
  EXPECT_FALSE(r.rescaled.empty());
}

TEST(FitFrom, RefusesAStartOfTheWrongSize) {
  const std::vector<double> y = {0, 1, 3};
  const std::vector<double> xy = skewreg::pack({}, y);
  skewreg::Start s = skewreg::least_squares_start(xy, 3, 0);
  s.param.push_back(0.0);
  EXPECT_EQ(skewreg::fit_from(xy, 3, 0, s).status, skewreg::Status::invalid_data);
  EXPECT_EQ(skewreg::fit_from(xy, 3, 1, s).status, skewreg::Status::invalid_data);
}

TEST(Codes, Texts) {
  struct Case {
    std::int32_t code;
    bool converged;
    std::string_view text;
    std::string_view meaning;
  };
  const Case cases[] = {
      {3, true, "Convergence reached.", "X-convergence"},
      {6, true, "Convergence reached.", "absolute function convergence"},
      {7, false, "Singular or false convergence.", "singular convergence"},
      {8, false, "Singular or false convergence.", "false convergence"},
      {9, false, "No convergence.", "function evaluation limit reached"},
      {16, false, "No convergence.", "real control array too small"},
      {25, false, "No convergence.", "a tuning parameter is outside its range"},
      {99, false, "No convergence.", "unknown code"},
  };
  for (const Case& c : cases) {
    const skewreg::Outcome o = skewreg::outcome_of_code(c.code);
    EXPECT_EQ(skewreg::converged(o), c.converged) << c.code;
    EXPECT_EQ(skewreg::convergence_text(o), c.text) << c.code;
    EXPECT_EQ(skewreg::code_meaning(c.code), c.meaning) << c.code;
  }
  EXPECT_EQ(fit::lv_for(4), 142);
  EXPECT_EQ(fit::lv_for(5), 163);
}

}  // namespace
