// Where the time of a fit goes, stage by stage, on one data file, and the
// floors of the two stages that grow with the data.
//
//   prof_stages file n p0 [repeats]
//
// 1. Runs the program's own stages as the program does, once, in order:
//    storage and data input (open, read, close), least-squares starting
//    values, then the minimization with its report (written to standard
//    output, which the caller discards or compares).
// 2. Runs the same minimization again from the same start with the callbacks
//    wrapped, to count the function and derivative evaluations and the time
//    spent in each; the rest is the minimizer's own work.
// 3. Times, `repeats` times each and interleaved, the bare from_chars loop
//    over the file's bytes (held in memory), the objective and derivative
//    callbacks at the final point and, with one covariate, the inline floors
//    of both evaluations at that point.
// 4. For reference, two costs the data input has and the from_chars loop
//    has not: reading the file's bytes from the system in 64 KiB blocks, and
//    obtaining and zeroing fresh storage of the size of xy (its page faults).
//
// Results go to standard error as key=value lines, times in milliseconds
// (medians for step 3).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include <sys/mman.h>

#include "dialogue_internal.hpp"
#include "fit_internal.hpp"
#include "floors.hpp"
#include "quor.hpp"
#include "toms611.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2.0;
}

// Counts and times of the wrapped callbacks.
struct Tally {
  long calls = 0;
  double ms = 0.0;
};
Tally f_tally;
Tally gh_tally;

// Where the floors leave their results, so that they are computed.
volatile double sink = 0.0;

void counted_f(std::int32_t npar, std::span<const double> x, std::int32_t& nf, double& f,
               std::span<std::int32_t> ui, std::span<double> ur, double& /*uf*/) {
  const auto t0 = Clock::now();
  fit::obj_f(npar, x, nf, f, ui, ur);
  f_tally.ms += ms_between(t0, Clock::now());
  ++f_tally.calls;
}

void counted_gh(std::int32_t npar, std::span<const double> x, std::int32_t& nf, std::span<double> g,
                std::span<double> h, std::span<std::int32_t> ui, std::span<double> ur,
                double& /*uf*/) {
  const auto t0 = Clock::now();
  fit::obj_gh(npar, x, nf, g, h, ui, ur);
  gh_tally.ms += ms_between(t0, Clock::now());
  ++gh_tally.calls;
}

int usage() {
  std::fprintf(stderr, "usage: prof_stages file n p0 [repeats]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) return usage();
  const std::string name = argv[1];
  const long n = std::strtol(argv[2], nullptr, 10);
  const long p0 = std::strtol(argv[3], nullptr, 10);
  const int repeats = argc == 5 ? std::atoi(argv[4]) : 3;
  if (n < 1 || n > 2147483647L || p0 < 0 || p0 > 1000 || repeats < 1) return usage();

  // 1. The program's stages.
  dialogue::RunData d;
  dialogue::DataFile file;
  d.datafile = name;
  d.n = static_cast<std::int32_t>(n);
  d.p0 = static_cast<std::int32_t>(p0);
  d.trace = 0;
  const auto t0 = Clock::now();
  file.open(name);
  dialogue::create_storage(d);
  dialogue::read_data(d, file);
  const auto t1 = Clock::now();
  dialogue::start_values(d);
  const auto t2 = Clock::now();
  const std::vector<double> start = d.param;
  dialogue::fit_and_report(
      fit::FitStorage{d.param, d.step, d.inputs, d.xy, d.vect1, d.vect2, d.b, d.se, d.iv, d.v});
  const auto t3 = Clock::now();
  std::fflush(stdout);

  // 2. The same minimization, counted.
  std::vector<double> x = start;
  std::vector<double> step(start.size(), 1.0);
  std::vector<std::int32_t> iv(static_cast<std::size_t>(dialogue::LIV), 0);
  std::vector<double> v(static_cast<std::size_t>(dialogue::LV), 0.0);
  std::vector<std::int32_t> inputs(d.inputs.begin(), d.inputs.end());
  inputs[2] = 0;
  double ufparm = 0.0;
  const auto npar = static_cast<std::int32_t>(x.size());
  const auto t4 = Clock::now();
  toms611::DEFLT(2, iv, dialogue::LIV, dialogue::LV, v);
  iv[toms611::OUTLEV - 1] = 0;
  iv[toms611::PRUNIT - 1] = 0;
  toms611::HUMSL(npar, step, x, counted_f, counted_gh, iv, dialogue::LIV, dialogue::LV, v, inputs,
                 d.xy, ufparm);
  const double minimize_ms = ms_between(t4, Clock::now());
  const bool same_point = x == d.param;

  // 3. Floors and single evaluations at the final point.
  std::ifstream in(name, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const bool one_covariate = d.p0 == 1;
  const auto un = static_cast<std::size_t>(d.n);
  const floors::Data fd{d.xy.data() + un, d.xy.data() + 2 * un, un};
  floors::Direct dp{};
  double lambda = 0.0;
  if (one_covariate) {
    const std::vector<double> direct = quor::cp_to_dp(d.param);
    dp = {direct[0], direct[1], direct[2], direct[3]};
    lambda = direct[3];
  }
  std::vector<double> read_floor, f_ms, f_floor, gh_ms, gh_floor;
  std::vector<double> g(x.size()), h(x.size() * (x.size() + 1) / 2);
  std::int32_t nf = 1;
  double dev = 0.0;
  double floor_dev = 0.0;
  std::size_t count = 0;
  for (int r = 0; r < repeats; ++r) {
    auto a = Clock::now();
    const floors::Parsed parsed = floors::parse_all(text);
    read_floor.push_back(ms_between(a, Clock::now()));
    count = parsed.count;
    sink = parsed.sum;

    a = Clock::now();
    fit::obj_f(npar, d.param, nf, dev, inputs, d.xy);
    f_ms.push_back(ms_between(a, Clock::now()));
    a = Clock::now();
    fit::obj_gh(npar, d.param, nf, g, h, inputs, d.xy);
    gh_ms.push_back(ms_between(a, Clock::now()));
    if (one_covariate) {
      a = Clock::now();
      floor_dev = floors::deviance(fd, dp);
      f_floor.push_back(ms_between(a, Clock::now()));
      a = Clock::now();
      const floors::Sums s =
          floors::derivative_sums(fd, d.param[0], d.param[1], d.param[2], lambda);
      gh_floor.push_back(ms_between(a, Clock::now()));
      sink = s.d_resid;
    }
  }

  // 4. The file's bytes in blocks, and fresh storage the size of xy.
  std::vector<double> io_ms, touch_ms;
  std::vector<char> block(std::size_t{1} << 16);
  for (int r = 0; r < repeats; ++r) {
    auto a = Clock::now();
    std::FILE* f = std::fopen(name.c_str(), "rb");
    std::size_t total = 0;
    if (f != nullptr) {
      for (std::size_t got; (got = std::fread(block.data(), 1, block.size(), f)) > 0;) total += got;
      std::fclose(f);
    }
    io_ms.push_back(ms_between(a, Clock::now()));
    sink = static_cast<double>(total);
    // Pages straight from the system each time (the allocator would hand
    // back the warm pages of the last round).
    const std::size_t bytes = d.xy.size() * sizeof(double);
    a = Clock::now();
    void* fresh = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (fresh != MAP_FAILED) std::memset(fresh, 0, bytes);
    touch_ms.push_back(ms_between(a, Clock::now()));
    if (fresh != MAP_FAILED) munmap(fresh, bytes);
  }

  std::fprintf(stderr, "records=%ld\nvalues=%zu\nbytes=%zu\n", n, count, text.size());
  std::fprintf(stderr, "file_io_ms=%.3f\nfirst_touch_ms=%.3f\n", median(io_ms), median(touch_ms));
  std::fprintf(stderr, "input_ms=%.3f\nstart_ms=%.3f\nfit_and_report_ms=%.3f\n", ms_between(t0, t1),
               ms_between(t1, t2), ms_between(t2, t3));
  std::fprintf(stderr, "minimize_ms=%.3f\nnf=%ld\nng=%ld\nf_total_ms=%.3f\ngh_total_ms=%.3f\n",
               minimize_ms, f_tally.calls, gh_tally.calls, f_tally.ms, gh_tally.ms);
  std::fprintf(stderr, "minimizer_own_ms=%.3f\nreport_ms=%.3f\n",
               minimize_ms - f_tally.ms - gh_tally.ms, ms_between(t2, t3) - minimize_ms);
  std::fprintf(stderr, "same_final_point=%d\n", same_point ? 1 : 0);
  std::fprintf(stderr, "read_floor_ms=%.3f\nf_ms=%.3f\ngh_ms=%.3f\n", median(read_floor),
               median(f_ms), median(gh_ms));
  if (one_covariate) {
    std::fprintf(stderr, "f_floor_ms=%.3f\ngh_floor_ms=%.3f\nfloor_deviance_equal=%d\n",
                 median(f_floor), median(gh_floor), floor_dev == dev ? 1 : 0);
  }
  return 0;
}
