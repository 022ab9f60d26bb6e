// Seeded regression data with skew-normal errors, shared by the library's
// tests: the same seed gives the same records on every machine.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace batch_test {

struct Data {
  std::vector<double> x;  // k columns of n
  std::vector<double> y;
};

// n records of k covariates with skew-normal errors of shape `lambda`, from
// a seeded generator: y = 1 + Σ 0.5·x_j + 2ε.
inline Data simulated(std::size_t n, std::size_t k, double lambda, std::uint64_t seed) {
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

}  // namespace batch_test
