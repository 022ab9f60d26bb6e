// The objective and derivative callbacks: the penalty outside the admitted
// region and its two terms, the band of skewness beyond the likelihood's own
// limit, zero derivatives there, delegation to the likelihood inside, the
// arguments they must leave alone, the trace events of admitted points (as
// data, to the problem's own sink; none for penalized points), and the stop
// on inconsistent sizes.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fit_internal.hpp"
#include "quor.hpp"

namespace {

// The single-precision value of 1e21, used as a double.
constexpr double PENALTY = 1.0000000200408773e21;
// Largest |gamma1| the likelihood accepts, and the looser single-precision
// limit of the conversion.
constexpr double FEASIBLE = 0.995271746431;
constexpr double LOOSE = 0.9952719211578369;
// Sentinel for entries the callbacks must not write.
constexpr double UNTOUCHED = -12345.25;
// Tolerance for values quoted to six or seven digits.
constexpr double QUOTED_TOL = 2e-6;

constexpr std::int32_t NPAR = 3;
constexpr std::size_t NPACKED = 6;

// y = (0, 1, 2), constant term only: xy holds the column of ones, then y.
struct Data {
  std::array<std::int32_t, 3> inputs{3, 1, 0};
  std::vector<double> xy{1.0, 1.0, 1.0, 0.0, 1.0, 2.0};
  quor::ColumnMajor x() const {
    return quor::ColumnMajor{std::span<const double>(xy).first(3), 3, 1};
  }
  std::span<const double> y() const { return std::span<const double>(xy).subspan(3, 3); }
};

// What both callbacks return at one point, with the arguments they must not
// change checked on the way.
struct Returned {
  double dev = 0.0;
  std::vector<double> g;
  std::vector<double> h;
};

Returned call_both(Data& data, const std::array<double, 3>& cp,
                   const fit::Evaluation& evaluation = {}) {
  constexpr std::int32_t NF = 7;
  fit::Deviance deviance(data.inputs, data.xy, evaluation);
  const auto inputs_before = data.inputs;
  const auto xy_before = data.xy;
  Returned r;
  r.g.assign(NPAR + 2, UNTOUCHED);
  r.h.assign(NPACKED + 2, UNTOUCHED);
  std::int32_t nf = NF;
  deviance.objective(NPAR, cp, nf, r.dev);
  EXPECT_EQ(nf, NF);
  deviance.derivatives(NPAR, cp, nf, r.g, r.h);
  EXPECT_EQ(nf, NF);
  EXPECT_EQ(data.inputs, inputs_before);
  EXPECT_EQ(data.xy, xy_before);
  // Only the first npar and npar(npar+1)/2 entries are written.
  EXPECT_EQ(r.g[NPAR], UNTOUCHED);
  EXPECT_EQ(r.g[NPAR + 1], UNTOUCHED);
  EXPECT_EQ(r.h[NPACKED], UNTOUCHED);
  EXPECT_EQ(r.h[NPACKED + 1], UNTOUCHED);
  return r;
}

struct PenaltyCase {
  const char* name;
  double sigma;
  double gamma1;
  double penalty;  // expected objective value
};

class Penalized : public ::testing::TestWithParam<PenaltyCase> {};

TEST_P(Penalized, PenaltyValueAndZeroDerivatives) {
  const PenaltyCase& t = GetParam();
  Data data;
  const Returned r = call_both(data, {1.0, t.sigma, t.gamma1});
  EXPECT_EQ(r.dev, t.penalty);
  for (std::int32_t i = 0; i < NPAR; ++i) EXPECT_EQ(r.g[i], 0.0) << "gradient " << i + 1;
  for (std::size_t k = 0; k < NPACKED; ++k) EXPECT_EQ(r.h[k], 0.0) << "Hessian " << k + 1;
}

TEST_P(Penalized, MakesNoTraceEvent) {
  const PenaltyCase& t = GetParam();
  Data data;
  data.inputs[2] = 1;
  int events = 0;
  const skewreg::TraceSink sink = [&](const skewreg::TraceEvent&) { return ++events > 0; };
  fit::Evaluation traced;
  traced.trace = &sink;
  testing::internal::CaptureStdout();
  call_both(data, {1.0, t.sigma, t.gamma1}, traced);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(events, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Penalized,
    ::testing::Values(PenaltyCase{"sigma_zero", 0.0, 0.5, 1.0 * PENALTY},
                      PenaltyCase{"sigma_negative", -0.5, 0.0, 1.5 * PENALTY},
                      PenaltyCase{"gamma1_large", 1.0, 0.996, 0.996 * PENALTY},
                      PenaltyCase{"gamma1_large_negative", 1.0, -0.996, 0.996 * PENALTY},
                      PenaltyCase{"both_terms_add", -1.0, -0.999, 2.0 * PENALTY + 0.999 * PENALTY},
                      // Between the likelihood's limit and the conversion's looser one.
                      PenaltyCase{"band_just_above_limit", 1.0, std::nextafter(FEASIBLE, 1.0),
                                  std::nextafter(FEASIBLE, 1.0) * PENALTY},
                      PenaltyCase{"band_middle", 1.0, 0.9952718, 0.9952718 * PENALTY},
                      PenaltyCase{"band_loose_limit", 1.0, -LOOSE, LOOSE* PENALTY},
                      PenaltyCase{"sigma_zero_in_band", 0.0, 0.9952718,
                                  1.0 * PENALTY + 0.9952718 * PENALTY}),
    [](const ::testing::TestParamInfo<PenaltyCase>& info) { return info.param.name; });

struct AdmittedCase {
  const char* name;
  double sigma;
  double gamma1;
};

class Admitted : public ::testing::TestWithParam<AdmittedCase> {};

// Inside the region both callbacks hand on the likelihood's values: the
// deviance unchanged, the gradient unchanged, the Hessian twice the
// information, packed by rows.
TEST_P(Admitted, DelegatesToTheLikelihood) {
  const AdmittedCase& t = GetParam();
  Data data;
  const std::array<double, 3> cp{1.0, t.sigma, t.gamma1};
  const Returned r = call_both(data, cp);
  EXPECT_EQ(r.dev, quor::quor_dev(cp, data.x(), data.y()));
  std::array<double, NPAR> g{};
  std::array<double, NPAR * NPAR> info{};
  quor::quor_dev_gh(cp, data.x(), data.y(), g, info);
  for (std::int32_t i = 0; i < NPAR; ++i) EXPECT_EQ(r.g[i], g[i]) << "gradient " << i + 1;
  for (std::int32_t i = 1; i <= NPAR; ++i) {
    for (std::int32_t j = 1; j <= i; ++j) {
      EXPECT_EQ(r.h[i * (i - 1) / 2 + j - 1], info[(j - 1) * NPAR + (i - 1)] * 2.0)
          << "Hessian (" << i << ", " << j << ")";
    }
  }
  EXPECT_TRUE(std::isfinite(r.dev));
  EXPECT_LT(r.dev, PENALTY);
}

INSTANTIATE_TEST_SUITE_P(Table, Admitted,
                         ::testing::Values(AdmittedCase{"symmetric", 1.0, 0.0},
                                           AdmittedCase{"skewed", 1.0, 0.5},
                                           AdmittedCase{"gamma1_0_99", 1.0, 0.99},
                                           AdmittedCase{"at_the_limit", 1.0, FEASIBLE},
                                           AdmittedCase{"at_minus_the_limit", 1.0, -FEASIBLE},
                                           AdmittedCase{"small_sigma", 1e-3, 0.3}),
                         [](const ::testing::TestParamInfo<AdmittedCase>& info) {
                           return info.param.name;
                         });

// Known values on y = (0, 1, 2): the normal deviance at gamma1 = 0, and the
// gradient and twice the information at gamma1 = 0.5.
TEST(Callbacks, KnownValues) {
  Data data;
  EXPECT_NEAR(call_both(data, {1.0, 1.0, 0.0}).dev, 7.5136312, QUOTED_TOL);
  const Returned r = call_both(data, {1.0, 1.0, 0.5});
  EXPECT_NEAR(r.dev, 7.5022273, QUOTED_TOL);
  const std::array<double, 3> g{-0.376502, 1.869734, -0.169649};
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(r.g[i], g[i], QUOTED_TOL);
  const std::array<double, 6> info{3.302633, -1.175834, 3.492526, -0.2490015, 0.023696, -0.374624};
  for (std::size_t k = 0; k < 6; ++k) EXPECT_NEAR(r.h[k], 2.0 * info[k], 2.0 * QUOTED_TOL);
}

// What a sink received: the kind, the point and the value or the gradient.
struct Seen {
  skewreg::TraceEvent::Kind kind;
  std::vector<double> point;
  double log_likelihood;
  std::vector<double> gradient;
};

// With the trace asked for, each admitted evaluation hands its event to the
// problem's sink: the point, and the log-likelihood (minus half the
// deviance) or the deviance's gradient it returned; nothing reaches
// standard output.
TEST(Callbacks, AdmittedPointsHandTheirTraceEventsToTheSink) {
  Data data;
  data.inputs[2] = 1;
  std::vector<Seen> seen;
  const skewreg::TraceSink sink = [&](const skewreg::TraceEvent& e) {
    seen.push_back({e.kind,
                    {e.point.begin(), e.point.end()},
                    e.log_likelihood,
                    {e.gradient.begin(), e.gradient.end()}});
    return true;
  };
  testing::internal::CaptureStdout();
  fit::Evaluation traced;
  traced.trace = &sink;
  const Returned r = call_both(data, {1.0, 1.0, 0.5}, traced);
  call_both(data, {1.0, 0.0, 0.5}, traced);  // penalized: no event
  call_both(data, {1.0, 1.0, 0.5});          // no sink: no event
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_EQ(seen.size(), 2u);
  const std::vector<double> point{1.0, 1.0, 0.5};
  EXPECT_EQ(seen[0].kind, skewreg::TraceEvent::Kind::log_likelihood);
  EXPECT_EQ(seen[0].point, point);
  EXPECT_EQ(seen[0].log_likelihood, -0.5 * r.dev);
  EXPECT_TRUE(seen[0].gradient.empty());
  EXPECT_EQ(seen[1].kind, skewreg::TraceEvent::Kind::gradient);
  EXPECT_EQ(seen[1].point, point);
  EXPECT_EQ(seen[1].gradient, std::vector<double>(r.g.begin(), r.g.begin() + NPAR));
  // Any other trace answer means no trace.
  for (const std::int32_t answer : {0, 2, -1}) {
    data.inputs[2] = answer;
    call_both(data, {1.0, 1.0, 0.5}, traced);
    EXPECT_EQ(seen.size(), 2u) << "trace answer " << answer;
  }
}

// An evaluation stopped by a check (here: inconsistent sizes) makes no
// trace event.
TEST(Callbacks, AStoppedEvaluationMakesNoTraceEvent) {
  Data data;
  data.inputs[2] = 1;
  int events = 0;
  const skewreg::TraceSink sink = [&](const skewreg::TraceEvent&) { return ++events > 0; };
  fit::Evaluation traced;
  traced.trace = &sink;
  fit::Deviance deviance(data.inputs, data.xy, traced);
  const std::array<double, 4> longer{1.0, 1.0, 0.0, 0.0};
  std::int32_t nf = 1;
  double dev = 0.0;
  const skewreg::Problem p = fit::guarded([&] { deviance.objective(4, longer, nf, dev); });
  EXPECT_EQ(p.status, skewreg::Status::likelihood_stop);
  EXPECT_EQ(events, 0);
}

// A sink that refuses a record stops the evaluation with an output error.
TEST(Callbacks, ARefusedTraceRecordIsAStatus) {
  Data data;
  data.inputs[2] = 1;
  const skewreg::TraceSink refuse = [](const skewreg::TraceEvent&) { return false; };
  fit::Evaluation refused;
  refused.trace = &refuse;
  const skewreg::Problem p = fit::guarded([&] { call_both(data, {1.0, 1.0, 0.5}, refused); });
  EXPECT_EQ(p.status, skewreg::Status::output_error);
  EXPECT_FALSE(p.message.empty());
}

// The three inconsistent calls.
void objective_npar_4(Data& data) {
  const std::array<double, 4> cp{1.0, 0.0, 1.0, 0.0};
  std::int32_t nf = 1;
  double dev = 0.0;
  fit::obj_f(4, cp, nf, dev, data.inputs, data.xy);
}

void derivatives_npar_4(Data& data) {
  const std::array<double, 4> cp{1.0, 0.0, 1.0, 0.0};
  std::int32_t nf = 1;
  std::array<double, 4> g{};
  std::array<double, 10> h{};
  fit::obj_gh(4, cp, nf, g, h, data.inputs, data.xy);
}

void derivatives_param_longer(Data& data) {
  const std::array<double, 4> cp{1.0, 1.0, 0.0, 0.0};
  std::int32_t nf = 1;
  std::array<double, 4> g{};
  std::array<double, 10> h{};
  fit::obj_gh(NPAR, cp, nf, g, h, data.inputs, data.xy);
}

// Inconsistent sizes stop the evaluation as the likelihood's checks do: a
// status with a one-line message, and the calling process goes on.
TEST(Callbacks, SizeMismatchIsALikelihoodStop) {
  Data data;
  for (void (*call)(Data&) : {objective_npar_4, derivatives_npar_4, derivatives_param_longer}) {
    const skewreg::Problem p = fit::guarded([&] { call(data); });
    EXPECT_EQ(p.status, skewreg::Status::likelihood_stop);
    EXPECT_EQ(p.message, "Internal error: parameter vector and data sizes disagree");
  }
}

}  // namespace
