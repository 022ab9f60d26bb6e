// Wide models (more columns than quor::WIDE_COLUMNS) sum x' diag(w) x in
// tiles: the lower triangle the minimizer reads and the gradient are those
// of the plain, column-by-column sums bit for bit, the square is symmetric,
// and neither the blocks' runner nor its threads change a bit.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "quor.hpp"
#include "sample_design.hpp"

namespace {

using Vec = std::vector<double>;
using model_test::Data;

// Runs the blocks on three threads, block b on thread b mod 3.
class ThreeThreads final : public quor::BlockRunner {
 public:
  void run(std::size_t blocks, Task task) override {
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 3; ++t) {
      threads.emplace_back([=] {
        for (std::size_t b = t; b < blocks; b += 3) task.run(task.context, b);
      });
    }
    for (std::thread& t : threads) t.join();
  }
};

Vec point(std::size_t p, double gamma1) {
  Vec cp(p + 2);
  for (std::size_t j = 0; j < p; ++j) cp[j] = 0.9 + 0.4 / static_cast<double>(j + 1);
  cp[p] = 0.8;
  cp[p + 1] = gamma1;
  return cp;
}

// Covariates: the first wide width, and one of two tiles with a ragged edge.
const std::size_t WIDE_COVARIATES[] = {quor::WIDE_COLUMNS, 70};

TEST(QuorWide, LowerTriangleAndGradientAreThePlainSums) {
  constexpr std::size_t N = 301;
  for (const std::size_t covariates : WIDE_COVARIATES) {
    const Data data(N, covariates);
    const std::size_t p = covariates + 1;
    const std::size_t np = p + 2;
    Vec sums(quor::blocked_sums_size(N, p, N));
    const quor::Blocked one_block{N, nullptr, sums, quor::Kernels::specified};
    for (const double g : {0.0, 0.6, -0.95}) {
      SCOPED_TRACE(testing::Message() << "covariates " << covariates << ", gamma1 " << g);
      const Vec cp = point(p, g);
      Vec g_blocked(np), info_blocked(np * np), g_plain(np), info_plain(np * np);
      quor::quor_dev_gh(cp, data.x, data.y, g_blocked, info_blocked, one_block);
      quor::quor_dev_gh(cp, data.x, data.y, g_plain, info_plain);
      EXPECT_EQ(g_blocked, g_plain);
      std::size_t differing = 0;
      for (std::size_t col = 0; col < np; ++col) {
        for (std::size_t row = col; row < np; ++row) {
          differing += info_blocked[col * np + row] != info_plain[col * np + row];
          differing += info_blocked[row * np + col] != info_blocked[col * np + row];
        }
      }
      EXPECT_EQ(differing, 0u);
    }
  }
}

TEST(QuorWide, ThreadsChangeNoBit) {
  constexpr std::size_t N = 301;
  constexpr std::size_t BLOCK = 37;
  ThreeThreads three;
  for (const std::size_t covariates : WIDE_COVARIATES) {
    const Data data(N, covariates);
    const std::size_t p = covariates + 1;
    const std::size_t np = p + 2;
    Vec sums_alone(quor::blocked_sums_size(N, p, BLOCK)), sums_threads(sums_alone.size());
    const quor::Blocked alone{BLOCK, nullptr, sums_alone, quor::Kernels::accurate};
    const quor::Blocked threaded{BLOCK, &three, sums_threads, quor::Kernels::accurate};
    for (const double g : {0.0, 0.6}) {
      SCOPED_TRACE(testing::Message() << "covariates " << covariates << ", gamma1 " << g);
      const Vec cp = point(p, g);
      Vec g1(np), info1(np * np), g3(np), info3(np * np);
      quor::quor_dev_gh(cp, data.x, data.y, g1, info1, alone);
      quor::quor_dev_gh(cp, data.x, data.y, g3, info3, threaded);
      EXPECT_EQ(g1, g3);
      EXPECT_EQ(info1, info3);
      Vec fg1(p + 1), fh1((p + 1) * (p + 2) / 2), fg3(fg1.size()), fh3(fh1.size());
      const double d1 = quor::quor_dev_gh_fixed_gamma1(cp, data.x, data.y, fg1, fh1, alone);
      const double d3 = quor::quor_dev_gh_fixed_gamma1(cp, data.x, data.y, fg3, fh3, threaded);
      EXPECT_EQ(d1, d3);
      EXPECT_EQ(fg1, fg3);
      EXPECT_EQ(fh1, fh3);
    }
  }
}

}  // namespace
