// The choice of the likelihood's kernels: the dialogue's specified ones in
// one block give exactly the plain sums; the accurate ones give the
// deviance of data reaching both far tails as an independent long-double
// sum does, to its rounding, where the specified ones are some 1e-7 per
// record away.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "quor.hpp"
#include "sample_design.hpp"

namespace {

using Vec = std::vector<double>;
using model_test::Data;

TEST(QuorKernels, OneBlockOfTheSpecifiedKernelsGivesThePlainSums) {
  constexpr std::size_t N = 301;
  for (const std::size_t covariates : {0u, 1u, 3u}) {
    const Data data(N, covariates);
    const std::size_t p = covariates + 1;
    const std::size_t np = p + 2;
    Vec sums(quor::blocked_sums_size(N, p, N));
    const quor::Blocked one_block{N, nullptr, sums, quor::Kernels::specified};
    for (const double g : {0.0, 0.6, -0.95}) {
      SCOPED_TRACE(testing::Message() << "covariates " << covariates << ", gamma1 " << g);
      Vec cp(np, 0.3);
      cp[0] = 1.0;
      cp[p] = 0.8;
      cp[p + 1] = g;
      EXPECT_EQ(quor::quor_dev(cp, data.x, data.y, one_block), quor::quor_dev(cp, data.x, data.y));
      Vec g_blocked(np), info_blocked(np * np), g_plain(np), info_plain(np * np);
      quor::quor_dev_gh(cp, data.x, data.y, g_blocked, info_blocked, one_block);
      quor::quor_dev_gh(cp, data.x, data.y, g_plain, info_plain);
      EXPECT_EQ(g_blocked, g_plain);
      EXPECT_EQ(info_blocked, info_plain);
    }
  }
}

// log(2 Phi(t)) in long double: the complementary error function, and below
// t = -30 (where erfcl of the residuals' largest shapes would underflow)
// the first terms of the Mills-ratio series, far below the double rounding
// there.
long double log_2cdf_long(long double t) {
  if (t > -30.0L) return std::log(std::erfc(-t / std::sqrt(2.0L)));
  const long double pi = 3.14159265358979323846264338327950288L;
  const long double u = 1.0L / (t * t);
  const long double series = 1.0L - u * (1.0L - 3.0L * u * (1.0L - 5.0L * u * (1.0L - 7.0L * u)));
  return std::log(2.0L) - 0.5L * t * t - std::log(-t) - 0.5L * std::log(2.0L * pi) +
         std::log(series);
}

TEST(QuorKernels, AccurateDevianceIsTheExactSumToRounding) {
  constexpr std::size_t N = 301;
  const Data data(N, 1);
  Vec sums(quor::blocked_sums_size(N, 2, 64));
  const quor::Blocked accurate{64, nullptr, sums, quor::Kernels::accurate};
  for (const double g : {0.3, -0.8, 0.99}) {
    SCOPED_TRACE(testing::Message() << "gamma1 " << g);
    const Vec cp{1.0, 0.5, 0.8, g};
    const Vec dp = quor::cp_to_dp(cp);
    const long double pi = 3.14159265358979323846264338327950288L;
    long double sum = 0.0L;
    for (std::size_t i = 0; i < N; ++i) {
      const long double z = (static_cast<long double>(data.y[i]) - dp[0] -
                             dp[1] * static_cast<long double>(data.x(i + 1, 2))) /
                            dp[2];
      sum += std::log(2.0L * pi * dp[2] * dp[2]) + z * z - 2.0L * log_2cdf_long(dp[3] * z);
    }
    const double exact = static_cast<double>(sum);
    EXPECT_NEAR(quor::quor_dev(cp, data.x, data.y, accurate), exact, 1e-13 * std::fabs(exact));
    // The dialogue's functions: about 1e-7 per record near the centre, more
    // in the far tails.
    EXPECT_GT(std::fabs(quor::quor_dev(cp, data.x, data.y) - exact), 1e-8 * N);
  }
}

}  // namespace
