// Cost per observation of the deviance and of its derivatives at n = 10^6
// with one covariate, next to a floor: a bare loop with the same per-
// observation arithmetic written inline (floors.hpp: no trace, no checks, no
// arrays, no calls across modules). The counter "per_obs" is the time per
// observation.

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "floors.hpp"
#include "quor.hpp"
#include "uniform.hpp"

namespace {

constexpr std::size_t kN = 1000000;

struct Data {
  std::vector<double> xdata;
  std::vector<double> y;
  quor::ColumnMajor x;
  Data() : xdata(2 * kN, 1.0), y(kN) {
    bench_data::Uniform uniform;
    for (std::size_t i = 0; i < kN; ++i) {
      xdata[kN + i] = 4.0 * uniform() - 2.0;
      const double e = uniform() + uniform() + uniform() - 1.5;
      y[i] = 1.0 + 0.5 * xdata[kN + i] + 0.8 * (e + 0.6 * e * e);
    }
    x = quor::ColumnMajor{xdata, kN, 2};
  }
};

const Data& data() {
  static const Data d;
  return d;
}

const std::vector<double> kCp = {0.9, 0.5, 0.7, 0.5};

void per_observation(benchmark::State& state) {
  state.counters["per_obs"] = benchmark::Counter(
      static_cast<double>(kN),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The floor: the same arithmetic written inline (floors.hpp).

floors::Direct direct() {
  const std::vector<double> dp = quor::cp_to_dp(kCp);
  return {dp[0], dp[1], dp[2], dp[3]};
}

floors::Data floor_data(const Data& d) { return {d.xdata.data() + kN, d.y.data(), kN}; }

void BM_quor_dev(benchmark::State& state) {
  const Data& d = data();
  for (auto _ : state) benchmark::DoNotOptimize(quor::quor_dev(kCp, d.x, d.y));
  per_observation(state);
}

void BM_floor_dev(benchmark::State& state) {
  const Data& d = data();
  const floors::Direct dp = direct();
  const floors::Data fd = floor_data(d);
  for (auto _ : state) benchmark::DoNotOptimize(floors::deviance(fd, dp));
  per_observation(state);
}

void BM_quor_dev_gh(benchmark::State& state) {
  const Data& d = data();
  std::vector<double> gradient(4), info(16);
  for (auto _ : state) {
    quor::quor_dev_gh(kCp, d.x, d.y, gradient, info);
    benchmark::DoNotOptimize(gradient.data());
    benchmark::DoNotOptimize(info.data());
  }
  per_observation(state);
}

void BM_floor_dev_gh(benchmark::State& state) {
  const Data& d = data();
  const double lambda = direct().lambda;
  const floors::Data fd = floor_data(d);
  for (auto _ : state) {
    floors::Sums s = floors::derivative_sums(fd, kCp[0], kCp[1], kCp[2], lambda);
    benchmark::DoNotOptimize(s);
  }
  per_observation(state);
}

BENCHMARK(BM_quor_dev)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_floor_dev)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_quor_dev_gh)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_floor_dev_gh)->Unit(benchmark::kMillisecond);

}  // namespace
