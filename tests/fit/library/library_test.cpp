// The library as a host program embeds it: a start it cannot fit from is
// refused, the trace reaches the caller's sink and nothing else, and fits
// running at once in several threads give bit for bit the results they give
// one after the other.
#include <gtest/gtest.h>

#include <bit>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quor.hpp"
#include "report.hpp"
#include "simulated.hpp"
#include "skewreg/skewreg.hpp"
#include "skewreg/table.hpp"

namespace {

using batch_test::Data;
using batch_test::simulated;

TEST(Library, RefusesStartsItCannotFitFrom) {
  const Data d = simulated(50, 1, 3.0, 7);
  const std::vector<double> xy = skewreg::pack(d.x, d.y);
  const skewreg::Start good = skewreg::least_squares_start(xy, 50, 1);
  ASSERT_EQ(good.status, skewreg::Status::ok) << good.message;
  constexpr double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::size_t index;
    double value;
    std::string_view says;
  };
  const Case cases[] = {
      {0, nan, "beta(1) is not finite"},  {1, inf, "beta(2) is not finite"},
      {2, -inf, "sigma is not finite"},   {2, 0.0, "sigma is not positive"},
      {2, -1.0, "sigma is not positive"}, {3, nan, "gamma1 is not finite"},
      {3, 0.9952717464310001, "limit"},   {3, -0.996, "limit"},
  };
  for (const Case& c : cases) {
    skewreg::Start s = good;
    s.param[c.index] = c.value;
    const skewreg::Result r = skewreg::fit_from(xy, 50, 1, s);
    EXPECT_EQ(r.status, skewreg::Status::bad_start) << c.index << " " << c.value;
    EXPECT_NE(r.message.find(c.says), std::string::npos) << r.message;
  }
  skewreg::Start edge = good;
  edge.param[3] = -0.995271746431;
  EXPECT_EQ(skewreg::fit_from(xy, 50, 1, edge).status, skewreg::Status::ok);
}

TEST(Library, TraceGoesToTheSinkOnly) {
  const Data d = simulated(40, 1, 2.0, 11);
  std::vector<std::string> records;
  skewreg::Options options;
  options.trace = [&](const skewreg::TraceEvent& e) {
    records.push_back(report::trace_record(e));
    return true;
  };
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const skewreg::Result r = skewreg::fit(d.x, d.y, options);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(r.status, skewreg::Status::ok) << r.message;
  // One deviance record per evaluation, one gradient record per gradient.
  std::size_t deviances = 0, gradients = 0;
  for (const std::string& rec : records) {
    if (rec.rfind(" quor_dev\\(cp,logL): ", 0) == 0) ++deviances;
    if (rec.rfind(" quor_dev_gh\\gradient: ", 0) == 0) ++gradients;
  }
  EXPECT_EQ(deviances, static_cast<std::size_t>(r.function_evaluations));
  EXPECT_EQ(gradients, static_cast<std::size_t>(r.gradient_evaluations));
  EXPECT_EQ(deviances + gradients, records.size());

  // A sink that fails stops the fit with a status; the caller goes on.
  skewreg::Options failing;
  failing.trace = [](const skewreg::TraceEvent&) { return false; };
  const skewreg::Result stopped = skewreg::fit(d.x, d.y, failing);
  EXPECT_EQ(stopped.status, skewreg::Status::output_error);
}

TEST(Library, EvaluationAndIterationLimits) {
  const Data d = simulated(200, 2, 4.0, 5);
  skewreg::Options few;
  few.max_evaluations = 3;
  EXPECT_EQ(skewreg::fit(d.x, d.y, few).outcome(), skewreg::Outcome::evaluation_limit);
  skewreg::Options one;
  one.max_iterations = 1;
  EXPECT_EQ(skewreg::fit(d.x, d.y, one).outcome(), skewreg::Outcome::iteration_limit);
  skewreg::Options none;
  none.max_evaluations = 0;
  EXPECT_EQ(skewreg::fit(d.x, d.y, none).status, skewreg::Status::invalid_data);
}

// The delta-method standard errors of the direct parameters equal
// J·covariance·Jᵀ with J from central differences of the conversion.
TEST(Library, DirectStandardErrorsByTheDeltaMethod) {
  for (const double lambda : {-4.0, 1.5, 6.0}) {
    const Data d = simulated(500, 2, lambda, 31);
    const skewreg::Result r = skewreg::fit(d.x, d.y);
    ASSERT_EQ(r.status, skewreg::Status::ok);
    const skewreg::Summary s = skewreg::summarize(r);
    const std::size_t np = r.estimates.size();
    std::vector<double> jac(np * np);
    for (std::size_t k = 0; k < np; ++k) {
      const double h = 1e-6 * std::max(1.0, std::fabs(r.estimates[k]));
      std::vector<double> up = r.estimates, down = r.estimates;
      up[k] += h;
      down[k] -= h;
      const std::vector<double> fu = quor::cp_to_dp(up), fd = quor::cp_to_dp(down);
      for (std::size_t i = 0; i < np; ++i) jac[i * np + k] = (fu[i] - fd[i]) / (2 * h);
    }
    for (std::size_t i = 0; i < np; ++i) {
      double v = 0.0;
      for (std::size_t k = 0; k < np; ++k) {
        for (std::size_t l = 0; l < np; ++l) {
          v += jac[i * np + k] * r.covariance[k * np + l] * jac[i * np + l];
        }
      }
      EXPECT_NEAR(s.direct_standard_errors[i], std::sqrt(v), 1e-6 * std::sqrt(v))
          << "lambda " << lambda << " parameter " << i;
    }
  }
}

// A covariate that is a linear combination of earlier columns is left out
// of the fit, as R leaves it out: its entries are NaN and flagged, and the
// others are those of the fit without it, bit for bit.
TEST(Library, AliasedCovariatesAreLeftOut) {
  const Data d = simulated(300, 2, 3.0, 41);
  const std::size_t n = d.y.size();
  const std::span<const double> x1(d.x.data(), n), x2(d.x.data() + n, n);
  std::vector<double> affine(n), constant(n, 4.5);
  for (std::size_t i = 0; i < n; ++i) affine[i] = 2.0 * x1[i] + 1.0;
  struct Case {
    const char* name;
    std::vector<std::span<const double>> columns;
    std::vector<std::size_t> aliased;  // parameter indices
  };
  const std::vector<Case> cases = {
      {"affine", {x1, affine, x2}, {2}},
      {"constant", {constant, x1, x2}, {1}},
      {"duplicate", {x1, x2, x1}, {3}},
  };
  for (const Case& c : cases) {
    std::vector<double> x, kept;
    for (std::size_t j = 0; j < c.columns.size(); ++j) {
      x.insert(x.end(), c.columns[j].begin(), c.columns[j].end());
      if (std::find(c.aliased.begin(), c.aliased.end(), j + 1) == c.aliased.end()) {
        kept.insert(kept.end(), c.columns[j].begin(), c.columns[j].end());
      }
    }
    const skewreg::Result r = skewreg::fit(x, d.y);
    ASSERT_EQ(r.status, skewreg::Status::ok) << c.name << r.message;
    const skewreg::Result without = skewreg::fit(kept, d.y);
    ASSERT_EQ(r.aliased.size(), r.estimates.size()) << c.name;
    EXPECT_EQ(r.estimated_parameters(), without.parameters) << c.name;
    std::size_t w = 0;
    for (std::size_t i = 0; i < r.estimates.size(); ++i) {
      const bool out = std::find(c.aliased.begin(), c.aliased.end(), i) != c.aliased.end();
      EXPECT_EQ(r.aliased[i], out) << c.name << " " << i;
      if (out) {
        EXPECT_TRUE(std::isnan(r.estimates[i]) && std::isnan(r.standard_errors[i])) << c.name;
      } else {
        EXPECT_EQ(r.estimates[i], without.estimates[w]) << c.name << " " << i;
        EXPECT_EQ(r.standard_errors[i], without.standard_errors[w]) << c.name << " " << i;
        ++w;
      }
    }
    EXPECT_EQ(r.log_likelihood, without.log_likelihood) << c.name;
    const std::string json = skewreg::to_json(r);
    EXPECT_NE(json.find("\"aliased\": [\"x" + std::to_string(c.aliased[0]) + "\"]"),
              std::string::npos)
        << json;
  }
}

// Units do not matter: the same data in units from 1e-150 to 1e150 give the
// same estimates in those units, the same log-likelihood less n·log(scale),
// and the same verdict.
TEST(Library, EstimatesAreEquivariantUnderScale) {
  const Data d = simulated(300, 1, 4.0, 3);
  const skewreg::Result base = skewreg::fit(d.x, d.y);
  ASSERT_EQ(base.status, skewreg::Status::ok);
  ASSERT_TRUE(skewreg::converged(base.outcome()));
  const double n = static_cast<double>(d.y.size());
  for (int e = -150; e <= 150; e += 15) {
    const double c = std::pow(10.0, e);
    std::vector<double> x = d.x, y = d.y;
    for (double& v : x) v *= c;
    for (double& v : y) v *= c;
    const skewreg::Result r = skewreg::fit(x, y);
    ASSERT_EQ(r.status, skewreg::Status::ok) << "scale 1e" << e << ": " << r.message;
    EXPECT_EQ(skewreg::converged(r.outcome()), true) << "scale 1e" << e;
    const std::vector<double> want = {base.estimates[0] * c, base.estimates[1],
                                      base.estimates[2] * c, base.estimates[3]};
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_NEAR(r.estimates[i] / want[i], 1.0, 1e-6) << "scale 1e" << e << " parameter " << i;
      EXPECT_NEAR(r.standard_errors[i] / (base.standard_errors[i] * (i == 1 || i == 3 ? 1 : c)),
                  1.0, 1e-4)
          << "scale 1e" << e << " parameter " << i;
    }
    EXPECT_NEAR(r.log_likelihood, base.log_likelihood - n * std::log(c),
                1e-6 * std::fabs(base.log_likelihood) + 1e-9 * n * std::fabs(std::log(c)))
        << "scale 1e" << e;
  }
}

// A text column is coded as treatment contrasts: the fit of the table equals
// the fit of hand-made 0/1 columns, the first level (in byte order) the
// reference, and its least-squares start is the least-squares solution.
TEST(Library, FactorModelEqualsHandMadeDummies) {
  const Data d = simulated(120, 1, 2.0, 77);
  const char* levels[] = {"beta", "alpha", "gamma"};
  std::string csv = "dose,group,y\n";
  const std::vector<double>& x = d.x;  // dose
  std::vector<double> beta_dummy, gamma_dummy, y = d.y;
  for (std::size_t i = 0; i < d.y.size(); ++i) {
    const std::string g = levels[i % 3];
    y[i] += g == "alpha" ? 0.0 : (g == "beta" ? 1.0 : -0.5);
    beta_dummy.push_back(g == "beta" ? 1.0 : 0.0);
    gamma_dummy.push_back(g == "gamma" ? 1.0 : 0.0);
    char line[128];
    std::snprintf(line, sizeof line, "%.17g,%s,%.17g\n", d.x[i], g.c_str(), y[i]);
    csv += line;
  }
  skewreg::Design design;
  ASSERT_FALSE(skewreg::read_design_text(csv, "groups.csv", skewreg::TableOptions{}, design));
  ASSERT_EQ(design.covariates, 3);
  EXPECT_EQ(design.covariate_names,
            (std::vector<std::string>{"dose", "group[T.beta]", "group[T.gamma]"}));
  std::vector<double> hand = x;
  hand.insert(hand.end(), beta_dummy.begin(), beta_dummy.end());
  hand.insert(hand.end(), gamma_dummy.begin(), gamma_dummy.end());
  const skewreg::Result by_hand = skewreg::fit(hand, y);
  std::vector<double> xy(design.xy().begin(), design.xy().end());
  const skewreg::Result from_table =
      skewreg::fit_design(xy, static_cast<std::int32_t>(design.records), design.covariates);
  ASSERT_EQ(from_table.status, skewreg::Status::ok) << from_table.message;
  EXPECT_EQ(from_table.estimates, by_hand.estimates);
  EXPECT_EQ(from_table.start, by_hand.start);
  // The start's coefficients solve the normal equations: Xᵀ(y − Xb) = 0.
  const std::size_t n = y.size();
  for (std::size_t j = 0; j < 4; ++j) {
    double dot = 0.0, scale = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      double fitted = 0.0;
      for (std::size_t k = 0; k < 4; ++k) fitted += xy[k * n + i] * from_table.start[k];
      dot += xy[j * n + i] * (xy[4 * n + i] - fitted);
      scale += std::fabs(xy[j * n + i] * xy[4 * n + i]);
    }
    EXPECT_NEAR(dot, 0.0, 1e-12 * scale) << j;
  }
}

// Bit for bit equality of everything a fit reports.
void expect_same(const skewreg::Result& a, const skewreg::Result& b, int which) {
  EXPECT_EQ(a.status, b.status) << which;
  EXPECT_EQ(a.code, b.code) << which;
  EXPECT_EQ(a.iterations, b.iterations) << which;
  EXPECT_EQ(a.function_evaluations, b.function_evaluations) << which;
  EXPECT_EQ(a.gradient_evaluations, b.gradient_evaluations) << which;
  EXPECT_EQ(std::bit_cast<std::uint64_t>(a.log_likelihood),
            std::bit_cast<std::uint64_t>(b.log_likelihood))
      << which;
  EXPECT_EQ(a.estimates, b.estimates) << which;
  EXPECT_EQ(a.gradient, b.gradient) << which;
  EXPECT_EQ(a.information, b.information) << which;
  EXPECT_EQ(a.standard_errors.size(), b.standard_errors.size()) << which;
  for (std::size_t i = 0; i < a.standard_errors.size() && i < b.standard_errors.size(); ++i) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a.standard_errors[i]),
              std::bit_cast<std::uint64_t>(b.standard_errors[i]))
        << which;
  }
  EXPECT_EQ(skewreg::to_json(a), skewreg::to_json(b)) << which;
}

// Eight different fits (sizes, covariates, skewness, traced or not) run in
// eight threads at once equal their sequential twins.
TEST(Threads, ConcurrentFitsEqualSequentialOnes) {
  constexpr int FITS = 8;
  std::vector<Data> data;
  for (int i = 0; i < FITS; ++i) {
    data.push_back(simulated(200 + 150 * static_cast<std::size_t>(i),
                             static_cast<std::size_t>(i % 4), -3.0 + i, 100 + i));
  }
  const auto run = [&](int i, std::vector<std::string>& trace) {
    skewreg::Options options;
    if (i % 2 == 1) {
      options.trace = [&trace](const skewreg::TraceEvent& e) {
        trace.push_back(report::trace_record(e));
        return true;
      };
    }
    return skewreg::fit(data[i].x, data[i].y, options);
  };
  std::vector<skewreg::Result> sequential(FITS), concurrent(FITS);
  std::vector<std::vector<std::string>> seq_trace(FITS), con_trace(FITS);
  // The concurrent fits run first, so that constants computed once are
  // computed while the threads race for them.
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < FITS; ++i) {
      threads.emplace_back([&, i] { concurrent[i] = run(i, con_trace[i]); });
    }
  }
  for (int i = 0; i < FITS; ++i) sequential[i] = run(i, seq_trace[i]);
  for (int i = 0; i < FITS; ++i) {
    ASSERT_EQ(sequential[i].status, skewreg::Status::ok) << sequential[i].message;
    expect_same(sequential[i], concurrent[i], i);
    EXPECT_EQ(seq_trace[i], con_trace[i]) << i;
  }
}

}  // namespace
