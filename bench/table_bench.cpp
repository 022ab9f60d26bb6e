// Cost of reading a plain numeric CSV of 10^6 and 10^7 records (two
// covariates and the response, ten significant digits) with the table
// reader, from the file (in the system's cache) into a fresh design each
// time, next to the floor: a bare std::from_chars loop over the same bytes
// held in memory. The counter "per_value" is the time per number read.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "floors.hpp"
#include "skewreg/table.hpp"
#include "table_common.hpp"

namespace {

struct Table {
  std::string path;
  std::string text;
  explicit Table(std::size_t n) {
    path = std::string(std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp") +
           "/skewreg_table_bench_" + std::to_string(n) + ".csv";
    table_bench::write_csv(path, n);
    std::ifstream in(path, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  ~Table() { std::remove(path.c_str()); }
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
};

Table& table(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<Table>> tables;
  auto& t = tables[n];
  if (!t) t = std::make_unique<Table>(n);
  return *t;
}

void per_value(benchmark::State& state, std::size_t n) {
  state.counters["per_value"] =
      benchmark::Counter(static_cast<double>(3 * n), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

void BM_table_read_file(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Table& t = table(n);
  for (auto _ : state) {
    skewreg::Design d;
    const skewreg::Problem p = skewreg::read_design(t.path, {}, d);
    if (p) state.SkipWithError(p.message.c_str());
    benchmark::DoNotOptimize(d.xy().data());
  }
  per_value(state, n);
}

void BM_table_read_text(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Table& t = table(n);
  for (auto _ : state) {
    skewreg::Design d;
    const skewreg::Problem p = skewreg::read_design_text(t.text, "bench", {}, d);
    if (p) state.SkipWithError(p.message.c_str());
    benchmark::DoNotOptimize(d.xy().data());
  }
  per_value(state, n);
}

void BM_from_chars_floor(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Table& t = table(n);
  // The header is not a number: the floor starts after it.
  const std::string_view body = std::string_view(t.text).substr(t.text.find('\n') + 1);
  for (auto _ : state) {
    const floors::Parsed p = floors::parse_all(body);
    if (p.count != 3 * n) state.SkipWithError("floor count");
    benchmark::DoNotOptimize(p.sum);
  }
  per_value(state, n);
}

BENCHMARK(BM_from_chars_floor)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_table_read_file)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_table_read_text)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond);

}  // namespace
