// What the threads of a fit buy, on one data file, for a list of thread
// counts: the data input, the whole fit, and one deviance and one gradient/
// information evaluation at the solution on a pool of that many threads;
// then the fit with the skewness check after it.
//
//   prof_threads file repeats t1 [t2 ...]
//
// Reads the file as the batch command does (one read on one thread, timed),
// then per thread count reads it again on that many threads (timed, its
// design compared bit for bit with the first) and fits it (each fit timed,
// its JSON compared with the first count's so that the figures belong to
// the same result), and times `repeats` evaluations of each kind on the
// library's blocking. Results go to standard output as lines "threads=T
// pool=P input_ms=... fit_ms=... f_ms=... gh_ms=... check_fit_ms=..."
// (check_fit_ms: analyze, the fit with the whole check) after one line
// "input_ms=... records=... same_json=1|0"; the evaluation times are medians
// (fixed_ms: the skewness check's pass, the deviance with its derivatives
// in beta and sigma at fixed gamma1).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fit_internal.hpp"
#include "pool.hpp"
#include "quor.hpp"
#include "skewreg/check.hpp"
#include "skewreg/skewreg.hpp"
#include "skewreg/table.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point a) {
  return std::chrono::duration<double, std::milli>(Clock::now() - a).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: prof_threads file repeats t1 [t2 ...]\n");
    return 2;
  }
  const std::string file = argv[1];
  const int repeats = std::max(1, std::atoi(argv[2]));
  std::vector<int> counts;
  for (int i = 3; i < argc; ++i) counts.push_back(std::max(1, std::atoi(argv[i])));

  skewreg::Design d;
  const auto t_in = Clock::now();
  if (const skewreg::Problem p = skewreg::read_design(file, skewreg::TableOptions{}, d)) {
    std::fprintf(stderr, "prof_threads: %s\n", p.message.c_str());
    return 1;
  }
  const double input_ms = ms_since(t_in);
  const auto n = static_cast<std::int32_t>(d.records);
  const std::size_t rows = static_cast<std::size_t>(n);
  const std::size_t p = static_cast<std::size_t>(d.covariates) + 1;

  std::string first_json;
  std::string first_checked;
  bool same = true;
  std::vector<std::string> lines;
  for (const int t : counts) {
    skewreg::TableOptions table;
    table.threads = t;
    skewreg::Design again;
    const auto t_read = Clock::now();
    if (const skewreg::Problem pr = skewreg::read_design(file, table, again)) {
      std::fprintf(stderr, "prof_threads: %s\n", pr.message.c_str());
      return 1;
    }
    const double read_ms = ms_since(t_read);
    same = same && again.xy().size() == d.xy().size() &&
           std::memcmp(again.xy().data(), d.xy().data(), d.xy().size_bytes()) == 0;
    skewreg::Options options;
    options.threads = t;
    const auto t_fit = Clock::now();
    const skewreg::Result r = skewreg::fit_design(d.xy(), n, d.covariates, options);
    const double fit_ms = ms_since(t_fit);
    if (r.status != skewreg::Status::ok) {
      std::fprintf(stderr, "prof_threads: %s\n", r.message.c_str());
      return 1;
    }
    const std::string json = skewreg::to_json(r);
    if (first_json.empty()) first_json = json;
    same = same && json == first_json;

    // One evaluation of each kind at the solution, blocked as the fit sums.
    const std::span<const double> xy = d.xy();
    const quor::ColumnMajor x{xy.first(rows * p), rows, p};
    const std::span<const double> y = xy.subspan(rows * p, rows);
    const fit::Blocking blocking;
    const std::size_t blocks = (rows + blocking.block_size - 1) / blocking.block_size;
    fit::Pool pool(rows < blocking.min_records_for_threads
                       ? 1
                       : std::min(static_cast<std::size_t>(t), blocks));
    std::vector<double> sums(quor::blocked_sums_size(rows, p, blocking.block_size));
    const quor::Blocked blocked{blocking.block_size, &pool, sums};
    std::vector<double> g(p + 2), info((p + 2) * (p + 2));
    std::vector<double> g_fixed(p + 1), h_fixed((p + 1) * (p + 2) / 2);
    std::vector<double> f_ms, gh_ms, fixed_ms;
    for (int k = 0; k < repeats; ++k) {
      const auto t0 = Clock::now();
      volatile double dev = quor::quor_dev(r.estimates, x, y, blocked);
      (void)dev;
      f_ms.push_back(ms_since(t0));
      const auto t1 = Clock::now();
      quor::quor_dev_gh(r.estimates, x, y, g, info, blocked);
      gh_ms.push_back(ms_since(t1));
      const auto t2 = Clock::now();
      volatile double dev_fixed =
          quor::quor_dev_gh_fixed_gamma1(r.estimates, x, y, g_fixed, h_fixed, blocked);
      (void)dev_fixed;
      fixed_ms.push_back(ms_since(t2));
    }
    skewreg::AnalysisOptions analysis_options;
    analysis_options.fit = options;
    const auto t_check = Clock::now();
    const skewreg::Analysis checked_analysis =
        skewreg::analyze(d.xy(), n, d.covariates, analysis_options);
    const double check_ms = ms_since(t_check);
    if (checked_analysis.status != skewreg::Status::ok ||
        checked_analysis.check_state() != skewreg::CheckState::made) {
      std::fprintf(stderr, "prof_threads: the check failed: %s%s\n",
                   checked_analysis.message.c_str(),
                   std::string(checked_analysis.unchecked_reason()).c_str());
      return 1;
    }
    const std::string checked = skewreg::to_json(checked_analysis);
    if (first_checked.empty()) first_checked = checked;
    same = same && checked == first_checked;

    char line[256];
    std::snprintf(
        line, sizeof line,
        "threads=%d pool=%zu input_ms=%.1f fit_ms=%.1f f_ms=%.2f gh_ms=%.2f fixed_ms=%.2f "
        "check_fit_ms=%.1f",
        t, pool.threads(), read_ms, fit_ms, median(f_ms), median(gh_ms), median(fixed_ms),
        check_ms);
    lines.emplace_back(line);
  }
  std::printf("input_ms=%.1f records=%d same_json=%d\n", input_ms, n, same ? 1 : 0);
  for (const std::string& l : lines) std::printf("%s\n", l.c_str());
  return same ? 0 : 1;
}
