// The per-record scores add up to the score of the blocked derivatives
// (minus half the deviance's gradient), across the skewness range and at
// gamma1 = 0; their blocked outer product equals the sum of the records'
// outer products, with the same bits for any block runner.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "quor.hpp"
#include "sample_design.hpp"

namespace {

using Vec = std::vector<double>;
using model_test::Data;

// Runs the blocks in reverse order, as threads might.
class Reversed final : public quor::BlockRunner {
 public:
  void run(std::size_t blocks, Task task) override {
    for (std::size_t b = blocks; b-- > 0;) task.run(task.context, b);
  }
};

TEST(QuorScores, AddUpToTheScoreAndGiveTheOuterProduct) {
  constexpr std::size_t N = 301;
  for (const std::size_t covariates : {0u, 2u, 17u}) {
    const Data data(N, covariates);
    const std::size_t p = covariates + 1;
    const std::size_t np = p + 2;
    for (const double g : {0.0, 1e-300, 0.3, -0.6, 0.99}) {
      SCOPED_TRACE(testing::Message() << "covariates " << covariates << ", gamma1 " << g);
      Vec cp(np);
      for (std::size_t j = 0; j < p; ++j) cp[j] = 0.9 + 0.4 / static_cast<double>(j + 1);
      cp[p] = 0.7;
      cp[p + 1] = g;
      Vec scores(N * np);
      quor::quor_record_scores(cp, data.x, data.y, 0, N, scores);
      Vec sum(np, 0.0), outer(np * np, 0.0);
      for (std::size_t i = 0; i < N; ++i) {
        for (std::size_t j = 0; j < np; ++j) {
          sum[j] += scores[i * np + j];
          for (std::size_t k = 0; k < np; ++k)
            outer[j * np + k] += scores[i * np + j] * scores[i * np + k];
        }
      }
      Vec ref_sums(quor::blocked_sums_size(N, p, N));
      const quor::Blocked one{N, nullptr, ref_sums, quor::Kernels::accurate};
      Vec gradient(np), info(np * np);
      quor::quor_dev_gh(cp, data.x, data.y, gradient, info, one);
      double scale = 1.0;
      for (const double v : gradient) scale = std::max(scale, std::fabs(v));
      for (std::size_t j = 0; j < np; ++j)
        EXPECT_NEAR(sum[j], -0.5 * gradient[j], 1e-11 * scale) << j;

      Vec blocked_outer(np * np), again(np * np);
      Vec sums(quor::blocked_sums_size(N, p, 37));
      quor::quor_score_outer(cp, data.x, data.y, blocked_outer,
                             quor::Blocked{37, nullptr, sums, quor::Kernels::accurate});
      Reversed reversed;
      quor::quor_score_outer(cp, data.x, data.y, again,
                             quor::Blocked{37, &reversed, sums, quor::Kernels::accurate});
      for (std::size_t k = 0; k < np * np; ++k) {
        EXPECT_EQ(blocked_outer[k], again[k]) << k;
        EXPECT_NEAR(blocked_outer[k], outer[k], 1e-12 * std::fabs(outer[k]) + 1e-300) << k;
      }
    }
  }
}

}  // namespace
