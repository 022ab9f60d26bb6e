// The library as a host program embeds it: a start it cannot fit from is
// refused, the trace reaches the caller's sink and nothing else, and fits
// running at once in several threads give bit for bit the results they give
// one after the other.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "skewreg/skewreg.hpp"

namespace {

struct Data {
  std::vector<double> x;  // k columns of n
  std::vector<double> y;
};

// n records of k covariates with skew-normal errors of shape `lambda`, from
// a seeded generator: y = 1 + Σ 0.5·x_j + ε.
Data simulated(std::size_t n, std::size_t k, double lambda, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> z(0.0, 1.0);
  const double delta = lambda / std::sqrt(1.0 + lambda * lambda);
  Data d;
  d.x.resize(n * k);
  for (double& v : d.x) v = z(gen);
  d.y.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double e = delta * std::fabs(z(gen)) + std::sqrt(1.0 - delta * delta) * z(gen);
    double mean = 1.0;
    for (std::size_t j = 0; j < k; ++j) mean += 0.5 * d.x[j * n + i];
    d.y[i] = mean + 2.0 * e;
  }
  return d;
}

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
      {0, nan, "beta(1) is not finite"},      {1, inf, "beta(2) is not finite"},
      {2, -inf, "sigma is not finite"},       {2, 0.0, "sigma is not positive"},
      {2, -1.0, "sigma is not positive"},     {3, nan, "gamma1 is not finite"},
      {3, 0.9952717464310001, "limit"},       {3, -0.996, "limit"},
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
  options.trace = [&](std::string_view r) {
    records.emplace_back(r);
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
  failing.trace = [](std::string_view) { return false; };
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
      options.trace = [&trace](std::string_view r) {
        trace.emplace_back(r);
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
