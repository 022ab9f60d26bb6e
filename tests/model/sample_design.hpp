// Deterministic data for the likelihood's tests: n observations,
// `covariates` columns besides the constant, skewed noise, and a few
// residuals far out in both tails so that lambda*z reaches the band where
// Phi is 0 and the far tail beyond -35.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quor.hpp"

namespace model_test {

struct Data {
  std::vector<double> xdata;
  std::vector<double> y;
  quor::ColumnMajor x;
  Data(std::size_t n, std::size_t covariates) {
    const std::size_t p = covariates + 1;
    xdata.assign(n * p, 1.0);
    std::uint64_t state = 88172645463325252ULL;
    auto uniform = [&] {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      return static_cast<double>(state >> 11) * 0x1.0p-53;
    };
    for (std::size_t j = 1; j < p; ++j)
      for (std::size_t i = 0; i < n; ++i) xdata[j * n + i] = 4.0 * uniform() - 2.0;
    for (std::size_t i = 0; i < n; ++i) {
      double mean = 1.0;
      for (std::size_t j = 1; j < p; ++j) mean += 0.5 * static_cast<double>(j) * xdata[j * n + i];
      const double e = uniform() + uniform() + uniform() - 1.5;
      y.push_back(mean + 0.8 * (e + 0.6 * e * e));
    }
    const double outliers[] = {-4.5, -6.0, -9.0, -14.0, -25.0, -60.0, 9.0, 14.0, 25.0, 60.0};
    for (std::size_t k = 0; k < 10; ++k) y[(k * 37 + 5) % n] += outliers[k];
    x = quor::ColumnMajor{xdata, n, p};
  }
};

}  // namespace model_test
