// Cost of the formula engine's design for 10^6 records held as columns
// (two numeric columns, a text factor of 5 levels and one of 3, the
// response), per formula: columns alone, a factor's contrasts, functions
// and interactions; next to the floor, copying the same values once into
// a packed design. The counter "per_value" is the time per design value.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "skewreg/formula.hpp"

namespace {

constexpr std::size_t RECORDS = 1000000;

struct Frame {
  std::vector<double> x, z, y;
  std::vector<std::int32_t> g, h;
  std::vector<std::string> g_levels = {"a", "b", "c", "d", "e"};
  std::vector<std::string> h_levels = {"u", "v", "w"};
  Frame() {
    std::uint64_t s = 12345;
    const auto next = [&] {
      s = s * 6364136223846793005ULL + 1442695040888963407ULL;
      return static_cast<double>(s >> 11) / 9007199254740992.0;
    };
    for (std::size_t i = 0; i < RECORDS; ++i) {
      x.push_back(1.0 + 4.0 * next());
      z.push_back(next() - 0.5);
      g.push_back(static_cast<std::int32_t>(next() * 5));
      h.push_back(static_cast<std::int32_t>(next() * 3));
      y.push_back(x.back() + z.back() + next());
    }
  }
  std::vector<skewreg::ModelColumn> columns() const {
    std::vector<skewreg::ModelColumn> c(5);
    c[0].name = "x";
    c[0].numbers = x;
    c[1].name = "z";
    c[1].numbers = z;
    c[2].name = "y";
    c[2].numbers = y;
    c[3].name = "g";
    c[3].text = true;
    c[3].codes = g;
    c[3].levels = g_levels;
    c[4].name = "h";
    c[4].text = true;
    c[4].codes = h;
    c[4].levels = h_levels;
    return c;
  }
};

const Frame& frame() {
  static const Frame f;
  return f;
}

const char* const FORMULAS[] = {
    "y ~ x + z",
    "y ~ x + z + g",
    "y ~ log(x) + I(z ** 2) + x:g",
    "y ~ (x + g + h)^2",
};

void BM_FormulaDesign(benchmark::State& state) {
  const std::vector<skewreg::ModelColumn> columns = frame().columns();
  skewreg::ModelFormula f;
  if (skewreg::parse_model_formula(FORMULAS[state.range(0)], f)) state.SkipWithError("formula");
  std::size_t values = 0;
  for (auto _ : state) {
    skewreg::ModelDesign d;
    if (skewreg::build_model_design(f, columns, {}, d)) state.SkipWithError("design");
    benchmark::DoNotOptimize(d.values.get());
    values = d.size;
  }
  state.SetLabel(FORMULAS[state.range(0)]);
  state.counters["per_value"] = benchmark::Counter(
      static_cast<double>(values),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FormulaDesign)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// The floor: the constant, x, z and y copied once into packed storage.
void BM_CopyFloor(benchmark::State& state) {
  const Frame& f = frame();
  for (auto _ : state) {
    std::vector<double> d(4 * RECORDS);
    std::fill(d.begin(), d.begin() + RECORDS, 1.0);
    std::copy(f.x.begin(), f.x.end(), d.begin() + RECORDS);
    std::copy(f.z.begin(), f.z.end(), d.begin() + 2 * RECORDS);
    std::copy(f.y.begin(), f.y.end(), d.begin() + 3 * RECORDS);
    benchmark::DoNotOptimize(d.data());
  }
  state.counters["per_value"] = benchmark::Counter(
      4.0 * RECORDS, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CopyFloor)->Unit(benchmark::kMillisecond);

}  // namespace
