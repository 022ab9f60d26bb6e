// Helpers shared by the fit tests: small data sets as runs of the driver, the
// sample file, and a run of the minimization stage with its console text.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dialogue_internal.hpp"
#include "fit_internal.hpp"
#include "quor.hpp"

namespace fit_test {

// A run ready for the starting values: covariate columns and the response
// packed as the data input leaves them.
inline dialogue::RunData make_run(const std::vector<std::vector<double>>& covariates,
                                  const std::vector<double>& y, std::int32_t trace = 0) {
  dialogue::RunData d;
  d.n = static_cast<std::int32_t>(y.size());
  d.p0 = static_cast<std::int32_t>(covariates.size());
  d.trace = trace;
  dialogue::create_storage(d);
  d.xy.assign(y.size(), 1.0);
  for (const auto& col : covariates) d.xy.insert(d.xy.end(), col.begin(), col.end());
  d.xy.insert(d.xy.end(), y.begin(), y.end());
  return d;
}

// The sample file: one covariate, then the response, per line.
inline dialogue::RunData sample_run(std::int32_t trace = 0) {
  std::ifstream in(SKEWREG_SAMPLE_DATA);
  std::vector<double> x;
  std::vector<double> y;
  double a = 0.0;
  double b = 0.0;
  while (in >> a >> b) {
    x.push_back(a);
    y.push_back(b);
  }
  EXPECT_EQ(y.size(), 300u) << "cannot read " << SKEWREG_SAMPLE_DATA;
  return make_run({x}, y, trace);
}

inline fit::FitStorage storage_of(dialogue::RunData& d) {
  return fit::FitStorage{d.param, d.step, d.inputs, d.xy, d.vect1, d.vect2, d.b, d.se, d.iv, d.v};
}

// Starting values, then the minimization stage; returns what it printed.
inline std::string fit(dialogue::RunData& d) {
  dialogue::start_values(d);
  testing::internal::CaptureStdout();
  dialogue::fit_and_report(storage_of(d));
  return testing::internal::GetCapturedStdout();
}

// The design matrix and response of a run as the likelihood takes them.
inline quor::ColumnMajor design(const dialogue::RunData& d) {
  const auto n = static_cast<std::size_t>(d.n);
  const auto p = static_cast<std::size_t>(d.p);
  return quor::ColumnMajor{std::span<const double>(d.xy).first(n * p), n, p};
}
inline std::span<const double> response(const dialogue::RunData& d) {
  const auto n = static_cast<std::size_t>(d.n);
  const auto p = static_cast<std::size_t>(d.p);
  return std::span<const double>(d.xy).subspan(n * p, n);
}

}  // namespace fit_test
