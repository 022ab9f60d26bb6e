// Time of the skewness check against the fit it checks, on a simulated
// skew-normal regression, and the same check with the whole grid maximized
// (what the bounds of the profile stand for), with the differences of their
// results:
//   prof_check [n [lambda [seed [covariates [threads [print-profile]]]]]]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "skewreg/check.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Defaults: 10^5 records, shape 3, seed 1, one covariate, one thread.
constexpr long DEFAULT_RECORDS = 100000;
constexpr double DEFAULT_LAMBDA = 3.0;
// y = 1 + 0.5 (x_1 + ... + x_k) + 2 z, x standard normal, z skew-normal.
constexpr double INTERCEPT = 1.0, SLOPE = 0.5, SCALE = 2.0;

// Converts the clock's own ticks to fractional seconds; the earlier time goes first, otherwise the
// result is negative.
double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// The ratio is this check's time over the fit's, so 2.00 means the check took twice as long as the
// fit. The temporary std::string gives %s a terminated text and lives until printf returns.
void print(const char* what, const skewreg::SkewnessCheck& c, double time, double fit_time) {
  std::printf(
      "%s: status %d verdict %s sup %.10g at %.8f refit %d limit %d interval [%.9f, %.9f] "
      "pieces %zu points %zu  %.4f s ratio %.2f\n",
      what, static_cast<int>(c.status), std::string(skewreg::verdict_name(c.verdict)).c_str(),
      c.supremum_log_likelihood, c.supremum_gamma1, c.refitted, c.at_limit, c.interval_lower,
      c.interval_upper, c.interval_pieces.size(), c.profile_gamma1.size(), time, time / fit_time);
}

}  // namespace

// Arguments are positional, so setting a later one means giving those before it. For the sixth
// only its presence counts: even 0 prints the profile.
int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : DEFAULT_RECORDS;
  const double lambda = argc > 2 ? std::atof(argv[2]) : DEFAULT_LAMBDA;
  const unsigned long seed = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1;
  const int k = argc > 4 ? std::atoi(argv[4]) : 1;
  skewreg::Options options;
  options.threads = argc > 5 ? std::atoi(argv[5]) : 1;
  const bool print_profile = argc > 6;

  std::mt19937_64 gen(seed);
  // The standard leaves this distribution's algorithm open, so one seed can give different data
  // under another standard library.
  std::normal_distribution<double> nd;
  const auto rows = static_cast<std::size_t>(n);
  // Covariates lie column after column: with 100000 rows, record 5 of covariate 1 is at 1 * 100000
  // + 5 = 100005.
  std::vector<double> x(rows * static_cast<std::size_t>(k)), y(rows);
  // Shape 3 gives delta = 3 / sqrt(10), about 0.949, and a weight of about 0.316 on u1 below.
  const double delta = lambda / std::sqrt(1.0 + lambda * lambda);
  for (std::size_t i = 0; i < rows; ++i) {
    double s = 0.0;
    for (int j = 0; j < k; ++j) {
      x[static_cast<std::size_t>(j) * rows + i] = nd(gen);
      s += x[static_cast<std::size_t>(j) * rows + i];
    }
    // Declarators are evaluated left to right, so u0 always takes the earlier draw and the data
    // stay reproducible.
    const double u0 = nd(gen), u1 = nd(gen);
    const double z = delta * std::fabs(u0) + std::sqrt(1.0 - delta * delta) * u1;
    y[i] = INTERCEPT + SLOPE * s + SCALE * z;
  }
  const std::vector<double> xy = skewreg::pack(x, y);

  // The fit's time includes the least-squares start but not the packing above.
  const auto t0 = Clock::now();
  const skewreg::Result r =
      skewreg::fit_from(xy, n, k, skewreg::least_squares_start(xy, n, k), options);
  const auto t1 = Clock::now();
  const skewreg::SkewnessCheck c = skewreg::check_skewness(xy, n, k, r, options);
  const auto t2 = Clock::now();
  // Set only after the first check has been timed and removed after the second; both get the same
  // fit r, so their results can be compared directly.
  setenv("SKEWREG_TEST_WHOLE_GRID", "1", 1);
  const skewreg::SkewnessCheck w = skewreg::check_skewness(xy, n, k, r, options);
  const auto t3 = Clock::now();
  unsetenv("SKEWREG_TEST_WHOLE_GRID");

  const double fit_time = seconds(t0, t1);
  std::printf("fit: code %d it %d nf %d ng %d ll %.10g g1 %.8f  %.4f s\n", r.code, r.iterations,
              r.function_evaluations, r.gradient_evaluations, r.log_likelihood, r.estimates.back(),
              fit_time);
  print("check", c, seconds(t1, t2), fit_time);
  print("whole grid", w, seconds(t2, t3), fit_time);
  std::printf("differences: same verdict %d, supremum %.3g, interval ends %.3g and %.3g\n",
              c.verdict == w.verdict,
              std::fabs(c.supremum_log_likelihood - w.supremum_log_likelihood),
              std::fabs(c.interval_lower - w.interval_lower),
              std::fabs(c.interval_upper - w.interval_upper));
  if (print_profile) {
    // The two profile vectors are read in parallel, one log-likelihood per gamma1.
    for (std::size_t i = 0; i < c.profile_gamma1.size(); ++i) {
      std::printf("  %.8f %.10g\n", c.profile_gamma1[i], c.profile_log_likelihood[i]);
    }
  }
}
