// Where the time of the analyst's outputs goes, on one data file: the
// analysis (with the skewness check, or without it), then the residuals and
// the diagnostic plot of its reported point, each timed on its own.
//
//   prof_outputs file threads [check|nocheck]
//
// Writes one line "analyze_ms=... residuals_ms=... plot_ms=... svg_bytes=..."
// to standard output.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "skewreg/skewreg.hpp"
#include "skewreg/table.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point a) {
  return std::chrono::duration<double, std::milli>(Clock::now() - a).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: prof_outputs file threads [check|nocheck]\n");
    return 2;
  }
  const int threads = std::max(1, std::atoi(argv[2]));
  const bool check = argc < 4 || std::string(argv[3]) != "nocheck";
  skewreg::TableOptions table;
  table.threads = threads;
  skewreg::Design d;
  if (const skewreg::Problem p = skewreg::read_design(argv[1], table, d)) {
    std::fprintf(stderr, "prof_outputs: %s\n", p.message.c_str());
    return 1;
  }
  skewreg::AnalysisOptions settings;
  settings.fit.threads = threads;
  settings.check = check ? skewreg::CheckMode::full : skewreg::CheckMode::none;
  auto t = Clock::now();
  const skewreg::Analysis a = skewreg::analyze(d.xy(), d.records, d.covariates, settings);
  const double analyze_ms = ms_since(t);
  if (a.status != skewreg::Status::ok) {
    std::fprintf(stderr, "prof_outputs: %s\n", a.message.c_str());
    return 1;
  }
  t = Clock::now();
  const skewreg::Residuals res = skewreg::residuals(a, d.xy());
  const double residuals_ms = ms_since(t);
  t = Clock::now();
  std::string svg;
  if (const skewreg::Problem p = skewreg::plot_svg(a, d.xy(), svg)) {
    std::fprintf(stderr, "prof_outputs: %s\n", p.message.c_str());
    return 1;
  }
  const double plot_ms = ms_since(t);
  std::printf("analyze_ms=%.1f residuals_ms=%.1f plot_ms=%.1f svg_bytes=%zu\n", analyze_ms,
              residuals_ms, plot_ms, svg.size());
  return res.status == skewreg::Status::ok ? 0 : 1;
}
