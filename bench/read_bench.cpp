// Cost per value of reading a data file of 10^6 records (one covariate and
// the response, ten significant digits, as the generator writes them): the
// console's list-directed read record by record, next to the floor, a bare
// std::from_chars loop over the same bytes in memory. The counter "per_value"
// is the time per number read. The file is read from the system's cache each
// time; the values go to storage that is reused, so no page is touched first.

#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include "console.hpp"
#include "floors.hpp"
#include "uniform.hpp"

namespace {

constexpr std::size_t kRecords = 1000000;

// The text of the file and a temporary file holding it.
struct File {
  std::string text;
  std::FILE* f = nullptr;
  File() {
    bench_data::Uniform uniform;
    char buf[64];
    for (std::size_t i = 0; i < kRecords; ++i) {
      const double x = 10.0 * uniform();
      const double y = 1.0 + 2.0 * x + 3.0 * (uniform() + uniform() - 1.0);
      char* end = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::general, 10).ptr;
      *end++ = ' ';
      end = std::to_chars(end, buf + sizeof buf, y, std::chars_format::general, 10).ptr;
      *end++ = '\n';
      text.append(buf, end);
    }
    f = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);
  }
  ~File() { std::fclose(f); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
};

File& file() {
  static File f;
  return f;
}

void per_value(benchmark::State& state) {
  state.counters["per_value"] = benchmark::Counter(
      static_cast<double>(2 * kRecords),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Record by record into the columns of a reused array, as the data input.
void BM_read_list(benchmark::State& state) {
  File& fl = file();
  std::vector<double> xy(3 * kRecords, 0.0);
  std::vector<console::InputItem> items(2);
  for (auto _ : state) {
    std::rewind(fl.f);
    console::LineReader reader(fl.f, "bench.dat");
    for (std::size_t i = 0; i < kRecords; ++i) {
      xy[i] = 1.0;
      items[0] = &xy[kRecords + i];
      items[1] = &xy[2 * kRecords + i];
      const console::ReadOutcome r = console::read_list(reader, items);
      if (r.status != console::ReadStatus::ok) state.SkipWithError("read failed");
    }
    benchmark::DoNotOptimize(xy.data());
  }
  per_value(state);
}

void BM_from_chars_floor(benchmark::State& state) {
  const File& fl = file();
  for (auto _ : state) benchmark::DoNotOptimize(floors::parse_all(fl.text));
  per_value(state);
}

BENCHMARK(BM_read_list)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_from_chars_floor)->Unit(benchmark::kMillisecond);

}  // namespace
