// The half-normal limit at n = 10^6 and 10^7 records with one covariate and
// two covariates: continuous responses (few records on the bound) and
// counts with many zeros tied on the bound (a binary and a four-level
// covariate). The counter "per_obs" is the time per record; the limit makes
// one pass for X'X, one for the least-squares residuals and one per round.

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

}  // namespace

BENCHMARK(BM_half_normal_limit)
    ->Args({1000000, 0})
    ->Args({1000000, 1})
    ->Args({10000000, 0})
    ->Args({10000000, 1})
    ->Unit(benchmark::kMillisecond);
