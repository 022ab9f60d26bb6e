// The Hessian sums of a wide model: one gradient/information evaluation of
// 1010 records and 1000 columns on one thread, whose cost is the blocked
// symmetric update x' diag(w) x in tiles, against plain dsyrk-shaped loops
// over the same lower triangle (record by record, and element by element
// as dot products). Counter madd_per_s: n p (p + 1) / 2 multiply-adds per
// second, the triangle's, for each.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "quor.hpp"

namespace {

constexpr std::size_t N = 1010;
constexpr std::size_t P = 1000;

struct Wide {
  std::vector<double> x, y, w, cp;
  Wide() : x(N * P, 1.0), y(N), w(N), cp(P + 2, 0.01) {
    std::uint64_t state = 88172645463325252ULL;
    auto uniform = [&] {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      return static_cast<double>(state >> 11) * 0x1.0p-53;
    };
    for (std::size_t j = 1; j < P; ++j)
      for (std::size_t i = 0; i < N; ++i) x[j * N + i] = 10.0 * uniform();
    for (std::size_t i = 0; i < N; ++i) {
      y[i] = 1.0 + 5.0 * uniform();
      w[i] = 0.5 + uniform();
    }
    cp[P] = 1.5;
    cp[P + 1] = 0.5;
  }
};

const Wide& wide() {
  static const Wide data;
  return data;
}

void set_rate(benchmark::State& state) {
  state.counters["madd_per_s"] = benchmark::Counter(
      static_cast<double>(N) * static_cast<double>(P) * static_cast<double>(P + 1) / 2.0,
      benchmark::Counter::kIsIterationInvariantRate);
}

void BM_BlockedInformation(benchmark::State& state) {
  const Wide& d = wide();
  const quor::ColumnMajor x{d.x, N, P};
  std::vector<double> sums(quor::blocked_sums_size(N, P, std::size_t{1} << 14));
  const quor::Blocked blocked{std::size_t{1} << 14, nullptr, sums, quor::Kernels::accurate};
  std::vector<double> gradient(P + 2), info((P + 2) * (P + 2));
  for (auto _ : state) {
    quor::quor_dev_gh(d.cp, x, d.y, gradient, info, blocked);
    benchmark::DoNotOptimize(info.data());
  }
  set_rate(state);
}
BENCHMARK(BM_BlockedInformation)->Unit(benchmark::kMillisecond);

// Record by record: the triangle gains x_i x_i' w_i (the narrow passes' form).
void BM_PlainSyrkByRecord(benchmark::State& state) {
  const Wide& d = wide();
  std::vector<double> c(P * P);
  for (auto _ : state) {
    std::fill(c.begin(), c.end(), 0.0);
    for (std::size_t i = 0; i < N; ++i) {
      for (std::size_t j = 0; j < P; ++j) {
        const double a = d.x[j * N + i];
        for (std::size_t k = 0; k <= j; ++k) c[j * P + k] += a * (d.x[k * N + i] * d.w[i]);
      }
    }
    benchmark::DoNotOptimize(c.data());
  }
  set_rate(state);
}
BENCHMARK(BM_PlainSyrkByRecord)->Unit(benchmark::kMillisecond);

// Element by element: each entry a dot product of two columns.
void BM_PlainSyrkByElement(benchmark::State& state) {
  const Wide& d = wide();
  std::vector<double> c(P * P);
  for (auto _ : state) {
    for (std::size_t j = 0; j < P; ++j) {
      for (std::size_t k = 0; k <= j; ++k) {
        double s = 0.0;
        for (std::size_t i = 0; i < N; ++i) s += d.x[j * N + i] * (d.x[k * N + i] * d.w[i]);
        c[j * P + k] = s;
      }
    }
    benchmark::DoNotOptimize(c.data());
  }
  set_rate(state);
}
BENCHMARK(BM_PlainSyrkByElement)->Unit(benchmark::kMillisecond);

}  // namespace
