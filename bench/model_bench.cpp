// Cost per observation of the deviance and of its derivatives at n = 10^6
// with one covariate, next to a floor: a bare loop with the same per-
// observation arithmetic written inline (floors.hpp: no trace, no checks, no
// arrays, no calls across modules); the same evaluations summed in the
// library's blocks with its accurate kernels (one thread), and the scalar
// kernels themselves, the dialogue's (inline) against the accurate ones, over the
// arguments lambda z of the data at the benchmark's point. The counter
// "per_obs" is the time per observation.

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "floors.hpp"
#include "normal.hpp"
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
  state.counters["per_obs"] =
      benchmark::Counter(static_cast<double>(kN), benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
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

// The library's sums: blocks of 2^14 records on the calling thread, the
// accurate kernels.
struct LibrarySums {
  static constexpr std::size_t BLOCK = std::size_t{1} << 14;
  std::vector<double> sums = std::vector<double>(quor::blocked_sums_size(kN, 2, BLOCK));
  quor::Blocked blocked{BLOCK, nullptr, sums, quor::Kernels::accurate};
};

void BM_quor_dev_accurate(benchmark::State& state) {
  const Data& d = data();
  LibrarySums lib;
  for (auto _ : state) benchmark::DoNotOptimize(quor::quor_dev(kCp, d.x, d.y, lib.blocked));
  per_observation(state);
}

void BM_quor_dev_gh_accurate(benchmark::State& state) {
  const Data& d = data();
  LibrarySums lib;
  std::vector<double> gradient(4), info(16);
  for (auto _ : state) {
    quor::quor_dev_gh(kCp, d.x, d.y, gradient, info, lib.blocked);
    benchmark::DoNotOptimize(gradient.data());
    benchmark::DoNotOptimize(info.data());
  }
  per_observation(state);
}

// The same two evaluations with case weights (every weight 2, the sum 2n):
// the weighted passes, one product per record's term more.
struct WeightedSums : LibrarySums {
  std::vector<double> weights = std::vector<double>(kN, 2.0);
  WeightedSums() {
    blocked.weights = weights;
    blocked.weight_sum = 2.0 * static_cast<double>(kN);
  }
};

void BM_quor_dev_weighted(benchmark::State& state) {
  const Data& d = data();
  WeightedSums lib;
  for (auto _ : state) benchmark::DoNotOptimize(quor::quor_dev(kCp, d.x, d.y, lib.blocked));
  per_observation(state);
}

void BM_quor_dev_gh_weighted(benchmark::State& state) {
  const Data& d = data();
  WeightedSums lib;
  std::vector<double> gradient(4), info(16);
  for (auto _ : state) {
    quor::quor_dev_gh(kCp, d.x, d.y, gradient, info, lib.blocked);
    benchmark::DoNotOptimize(gradient.data());
    benchmark::DoNotOptimize(info.data());
  }
  per_observation(state);
}

// The outer products of the per-record scores behind the sandwich
// covariance, in the same blocks.
void BM_quor_score_outer_accurate(benchmark::State& state) {
  const Data& d = data();
  LibrarySums lib;
  std::vector<double> outer(16);
  for (auto _ : state) {
    quor::quor_score_outer(kCp, d.x, d.y, outer, lib.blocked);
    benchmark::DoNotOptimize(outer.data());
  }
  per_observation(state);
}

void BM_quor_fixed_gamma1_accurate(benchmark::State& state) {
  const Data& d = data();
  LibrarySums lib;
  std::vector<double> gradient(3), hessian(6);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        quor::quor_dev_gh_fixed_gamma1(kCp, d.x, d.y, gradient, hessian, lib.blocked));
    benchmark::DoNotOptimize(gradient.data());
  }
  per_observation(state);
}

// The arguments lambda z of the likelihood's kernels at the benchmark's point.
const std::vector<double>& kernel_arguments() {
  static const std::vector<double> t = [] {
    const Data& d = data();
    const floors::Direct dp = direct();
    std::vector<double> out(kN);
    for (std::size_t i = 0; i < kN; ++i) {
      out[i] = dp.lambda * ((d.y[i] - (dp.location1 + dp.location2 * d.xdata[kN + i])) / dp.scale);
    }
    return out;
  }();
  return t;
}

// One kernel over every argument, summed so that nothing is left out.
template <class F>
void kernel_loop(benchmark::State& state, F f) {
  const std::vector<double>& t = kernel_arguments();
  for (auto _ : state) {
    double sum = 0.0;
    for (const double x : t) sum += f(x);
    benchmark::DoNotOptimize(sum);
  }
  per_observation(state);
}

void BM_log_2cdf_accurate(benchmark::State& state) {
  kernel_loop(state, [](double x) { return normal::log_2cdf(x); });
}
// The dialogue's functions, inline as in the floors.
void BM_psi0_floor(benchmark::State& state) {
  kernel_loop(state, [](double x) { return floors::psi0(x); });
}
void BM_psi1_floor(benchmark::State& state) {
  kernel_loop(state, [](double x) { return floors::psi1(x); });
}
void BM_density_over_cdf_accurate(benchmark::State& state) {
  kernel_loop(state, [](double x) { return normal::density_over_cdf(x); });
}
void BM_both_accurate(benchmark::State& state) {
  kernel_loop(state, [](double x) {
    double r;
    const double l = normal::log_2cdf(x, r);
    return l + r;
  });
}

BENCHMARK(BM_quor_dev)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_quor_dev_accurate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_quor_dev_gh_accurate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_quor_dev_weighted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_quor_dev_gh_weighted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_quor_fixed_gamma1_accurate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_quor_score_outer_accurate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_psi0_floor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_psi1_floor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_log_2cdf_accurate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_density_over_cdf_accurate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_both_accurate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_floor_dev)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_quor_dev_gh)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_floor_dev_gh)->Unit(benchmark::kMillisecond);

}  // namespace
