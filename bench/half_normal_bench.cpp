// The half-normal limit at n = 10^6 and 10^7 records with one covariate and
// two covariates: continuous responses (few records on the bound) and
// counts with many zeros tied on the bound (a binary and a four-level
// covariate). The counter "per_obs" is the time per record; the limit makes
// one pass for X'X, one for the least-squares residuals and one per round.
// BM_half_normal_limit_wide: wide designs, p - 1 covariates uniform on
// [0, 10) and p + 10 records with skew-normal errors (scale 1.5, shape 4),
// the shape of the 1000 covariates x 1010 records of bench/run; both sides.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "half_normal.hpp"
#include "uniform.hpp"

namespace {

struct Data {
  std::vector<double> xdata;
  std::vector<double> y;
  std::size_t n = 0;
  std::size_t p = 0;
  Data(std::size_t records, bool counts) : n(records), p(counts ? 3 : 2) {
    xdata.assign(n * p, 1.0);
    y.resize(n);
    bench_data::Uniform uniform;
    for (std::size_t i = 0; i < n; ++i) {
      if (counts) {
        xdata[n + i] = static_cast<double>(i % 2);
        xdata[2 * n + i] = static_cast<double>((i / 2) % 4);
        // Geometric counts, about 45% zeros.
        y[i] = std::floor(std::log(uniform() + 1e-300) / std::log(0.55));
      } else {
        xdata[n + i] = 4.0 * uniform() - 2.0;
        const double e = uniform() + uniform() + uniform() - 1.5;
        y[i] = 1.0 + 0.5 * xdata[n + i] + 0.8 * (e + 0.6 * e * e);
      }
    }
  }
};

void BM_half_normal_limit(benchmark::State& state) {
  const Data d(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  const quor::ColumnMajor x{d.xdata, d.n, d.p};
  for (auto _ : state) {
    for (const int side : {-1, 1}) {
      const half_normal::Limit lim = half_normal::limit(x, d.y, side);
      benchmark::DoNotOptimize(lim.m);
      if (!lim.ok) state.SkipWithError(lim.problem.message.c_str());
    }
  }
  state.counters["per_obs"] = benchmark::Counter(
      static_cast<double>(d.n) * 2.0,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_half_normal_limit_wide(benchmark::State& state) {
  const std::size_t p = static_cast<std::size_t>(state.range(0));
  const std::size_t n = p + 10;
  std::vector<double> xdata(n * p, 1.0), y(n);
  bench_data::Uniform uniform;
  const double delta = 4.0 / std::sqrt(17.0);  // lambda / sqrt(1 + lambda^2)
  for (std::size_t i = 0; i < n; ++i) {
    double mean = 1.0;
    for (std::size_t j = 1; j < p; ++j) {
      xdata[j * n + i] = 10.0 * uniform();
      mean += 0.1 * xdata[j * n + i];
    }
    // Two normals by Box-Muller; the skew-normal as delta |z0| + sqrt(1 - delta^2) z1.
    const double radius = std::sqrt(-2.0 * std::log(1.0 - uniform()));
    const double angle = 6.283185307179586 * uniform();
    const double z0 = radius * std::cos(angle);
    const double z1 = radius * std::sin(angle);
    y[i] = mean + 1.5 * (delta * std::abs(z0) + std::sqrt(1.0 - delta * delta) * z1);
  }
  const quor::ColumnMajor x{xdata, n, p};
  for (auto _ : state) {
    for (const int side : {-1, 1}) {
      const half_normal::Limit lim = half_normal::limit(x, y, side);
      benchmark::DoNotOptimize(lim.m);
      if (!lim.ok) state.SkipWithError(lim.problem.message.c_str());
    }
  }
}

}  // namespace

BENCHMARK(BM_half_normal_limit_wide)->Arg(200)->Arg(400)->Arg(1000)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_half_normal_limit)
    ->Args({1000000, 0})
    ->Args({1000000, 1})
    ->Args({10000000, 0})
    ->Args({10000000, 1})
    ->Unit(benchmark::kMillisecond);
