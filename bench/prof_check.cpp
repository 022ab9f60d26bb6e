// Time of the skewness check against the fit it checks, on a simulated
// skew-normal regression: prof_check n lambda seed covariates [print-profile].
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>
#include "skewreg/check.hpp"
using Clock = std::chrono::steady_clock;
int main(int argc, char** argv) {
  long n = argc > 1 ? atol(argv[1]) : 1000;
  double lambda = argc > 2 ? atof(argv[2]) : 3.0;
  unsigned long seed = argc > 3 ? strtoul(argv[3], 0, 10) : 1;
  int k = argc > 4 ? atoi(argv[4]) : 1;
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> nd;
  std::vector<double> x(n * k), y(n);
  double delta = lambda / std::sqrt(1 + lambda * lambda);
  for (long i = 0; i < n; ++i) {
    double s = 0;
    for (int j = 0; j < k; ++j) {
      x[j * n + i] = nd(gen);
      s += x[j * n + i];
    }
    double u0 = nd(gen), u1 = nd(gen);
    double z = delta * std::fabs(u0) + std::sqrt(1 - delta * delta) * u1;
    y[i] = 1.0 + 0.5 * s + 2.0 * z;
  }
  auto xy = skewreg::pack(x, y);
  auto t0 = Clock::now();
  auto r = skewreg::fit_from(xy, n, k, skewreg::least_squares_start(xy, n, k));
  auto t1 = Clock::now();
  auto c = skewreg::check_skewness(xy, n, k, r);
  auto t2 = Clock::now();
  printf("fit: code %d it %d nf %d ng %d ll %.10g g1 %.8f  %.4f s\n", r.code, r.iterations,
         r.function_evaluations, r.gradient_evaluations, r.log_likelihood, r.estimates.back(),
         std::chrono::duration<double>(t1 - t0).count());
  printf(
      "check: status %d %s verdict %s sup %.10g at %.8f refit %d limit %d interval [%.6f, %.6f] pieces %zu  %.4f s ratio %.2f\n",
      (int)c.status, c.message.c_str(), std::string(skewreg::verdict_name(c.verdict)).c_str(),
      c.supremum_log_likelihood, c.supremum_gamma1, c.refitted, c.at_limit, c.interval_lower,
      c.interval_upper, c.interval_pieces.size(), std::chrono::duration<double>(t2 - t1).count(),
      std::chrono::duration<double>(t2 - t1).count() /
          std::chrono::duration<double>(t1 - t0).count());
  if (argc > 5)
    for (size_t i = 0; i < c.profile_gamma1.size(); ++i)
      printf("  %.8f %.10g\n", c.profile_gamma1[i], c.profile_log_likelihood[i]);
}
