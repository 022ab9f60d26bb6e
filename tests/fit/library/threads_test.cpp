// Fits on several threads: the same bits for every number of threads, the
// sums of one block on the calling thread for data of one block, the blocked sums against an independent
// long-double sum, the pool's runs of blocks, and fits that fail part-way
// leaving no thread behind.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fit_internal.hpp"
#include "pool.hpp"
#include "quor.hpp"
#include "skewreg/check.hpp"
#include "simulated.hpp"
#include "skewreg/skewreg.hpp"

namespace {

using batch_test::Data;

// Shape 4 throughout.
Data simulated(std::size_t n, std::size_t k, std::uint64_t seed) {
  return batch_test::simulated(n, k, 4.0, seed);
}

std::string json_of(const Data& d, std::int32_t threads) {
  skewreg::Options options;
  options.threads = threads;
  const skewreg::Result r = skewreg::fit(d.x, d.y, options);
  EXPECT_EQ(r.status, skewreg::Status::ok) << r.message;
  EXPECT_TRUE(skewreg::converged(r.outcome())) << r.code;
  return skewreg::to_json(r);
}

// Blocks of 64 records and threads from the first record on: small data
// exercise the threads (and ThreadSanitizer sees them) in little time.
constexpr fit::Blocking SMALL_BLOCKS{64, 0};

#if defined(__SANITIZE_THREAD__)
constexpr bool UNDER_TSAN = true;
#else
constexpr bool UNDER_TSAN = false;
#endif

struct ThreadCase {
  std::string name;
  std::size_t records;
  std::size_t covariates;
  bool small_blocks;  // SMALL_BLOCKS, else the library's own blocking
};

class ThreadCounts : public ::testing::TestWithParam<ThreadCase> {};

// Records not a multiple of the block size, so the last block is short.
TEST_P(ThreadCounts, GiveBitIdenticalJson) {
  const ThreadCase& c = GetParam();
  if (UNDER_TSAN && !c.small_blocks) GTEST_SKIP() << "the library's blocking at full size";
  const fit::Blocking blocking = c.small_blocks ? SMALL_BLOCKS : fit::Blocking{};
  const fit::BlockingScope scope(blocking);
  const Data d = simulated(c.records, c.covariates, 11 + c.covariates);
  ASSERT_NE(c.records % blocking.block_size, 0u);
  ASSERT_GT(c.records, blocking.block_size);
  const std::string one = json_of(d, 1);
  for (const std::int32_t threads : {2, 3, 8, 15}) {
    EXPECT_EQ(json_of(d, threads), one) << threads << " threads";
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, ThreadCounts,
                         ::testing::Values(ThreadCase{"one_covariate_small_blocks", 1000, 1, true},
                                           ThreadCase{"five_covariates_small_blocks", 1001, 5,
                                                      true},
                                           ThreadCase{"one_covariate", 70001, 1, false},
                                           ThreadCase{"five_covariates", 66000, 5, false}),
                         [](const auto& info) { return info.param.name; });

// A wide model: the information summed in tiles and the minimizer's
// factorizations in panels, both on the pool; a few iterations (converged
// or not) give the same JSON on every number of threads.
TEST(WideThreads, GiveBitIdenticalJson) {
  const fit::BlockingScope scope(SMALL_BLOCKS);
  const Data d = simulated(1001, 300, 5);
  const auto json = [&](std::int32_t threads) {
    skewreg::Options options;
    options.threads = threads;
    options.max_iterations = 6;
    const skewreg::Result r = skewreg::fit(d.x, d.y, options);
    EXPECT_EQ(r.status, skewreg::Status::ok) << r.message;
    return skewreg::to_json(r);
  };
  const std::string one = json(1);
  for (const std::int32_t threads : {3, 15}) EXPECT_EQ(json(threads), one) << threads << " threads";
}

// The fitting sequence on the same storage from the library's own start,
// its sums in one block on the calling thread (the library's kernels).
skewreg::Result one_block_fit(const Data& d, std::size_t k) {
  const auto n = static_cast<std::int32_t>(d.y.size());
  const auto covariates = static_cast<std::int32_t>(k);
  std::vector<double> xy = skewreg::pack(d.x, d.y);
  const skewreg::Start start = skewreg::least_squares_start(xy, n, covariates);
  EXPECT_EQ(start.status, skewreg::Status::ok) << start.message;
  const std::int32_t p = covariates + 1;
  const auto np = static_cast<std::size_t>(p + 2);
  std::vector<double> param(start.param);
  std::vector<double> step(np, 1.0), vect1(np, 0.0), vect2(np * (np + 1) / 2, 0.0), se(np, 0.0);
  std::vector<std::int32_t> b(np);
  for (std::size_t i = 0; i < np; ++i) b[i] = static_cast<std::int32_t>(i) + 1;
  std::vector<std::int32_t> iv(static_cast<std::size_t>(fit::LIV), 0);
  std::vector<double> v(static_cast<std::size_t>(fit::lv_for(static_cast<std::int64_t>(np))), 0.0);
  std::int32_t inputs[3] = {n, p, 0};
  const auto records = static_cast<std::size_t>(n);
  std::vector<double> sums(quor::blocked_sums_size(records, static_cast<std::size_t>(p), records));
  const quor::Blocked one_block{records, nullptr, sums};
  skewreg::Result r =
      fit::compute_fit(fit::FitStorage{param, step, inputs, xy, vect1, vect2, b, se, iv, v},
                       skewreg::Options{}, &one_block);
  r.start = start.param;
  r.start_inversion = start.inversion;
  r.start_residual_sum_of_squares = start.residual_sum_of_squares;
  return r;
}

// Data of one block are summed exactly as one block on the calling thread
// sums them, on one thread or on several.
TEST(Threads, OneBlockGivesThePlainSums) {
  const fit::Blocking one_block{4096, 0};
  const fit::BlockingScope scope(one_block);
  for (const std::size_t k : {std::size_t{1}, std::size_t{5}}) {
    const Data d = simulated(4096, k, 3);
    const std::string plain = skewreg::to_json(one_block_fit(d, k));
    EXPECT_EQ(json_of(d, 1), plain) << k;
    EXPECT_EQ(json_of(d, 8), plain) << k;
  }
}

// The deviance and its derivatives of 64-record blocks, on a pool of four
// threads and on the calling thread alone: the same bits; and both within
// rounding of the sums of minus the log-density taken in long double here,
// by the skew-normal density written out (direct parameters).
TEST(Threads, BlockedSumsMatchAnIndependentSum) {
  const std::size_t n = 1000;
  const Data d = simulated(n, 1, 5);
  std::vector<double> xy = skewreg::pack(d.x, d.y);
  const quor::ColumnMajor x{std::span<const double>(xy).first(2 * n), n, 2};
  const std::span<const double> y = std::span<const double>(xy).subspan(2 * n, n);
  const std::vector<double> cp{1.0, 0.5, 2.0, 0.6};
  constexpr std::size_t BLOCK = 64;
  std::vector<double> sums_a(quor::blocked_sums_size(n, 2, BLOCK));
  std::vector<double> sums_b(sums_a.size());
  fit::Pool pool(4);
  const quor::Blocked threaded{BLOCK, &pool, sums_a};
  const quor::Blocked alone{BLOCK, nullptr, sums_b};
  const double dev_threaded = quor::quor_dev(cp, x, y, threaded);
  const double dev_alone = quor::quor_dev(cp, x, y, alone);
  EXPECT_EQ(dev_threaded, dev_alone);

  const std::vector<double> dp = quor::cp_to_dp(cp);
  long double sum = 0.0L;
  const long double pi = 3.14159265358979323846264338327950288L;
  for (std::size_t i = 0; i < n; ++i) {
    const long double z = (static_cast<long double>(y[i]) - dp[0] - dp[1] * x(i + 1, 2)) / dp[2];
    const long double cdf =
        0.5L * std::erfc(-static_cast<long double>(dp[3]) * z / std::sqrt(2.0L));
    sum += std::log(std::sqrt(2.0L * pi) * dp[2]) + 0.5L * z * z - std::log(2.0L * cdf);
  }
  // The library's kernels are good to a few ulps, so the deviance is as
  // good as its summation: 1e-13 relative is a hundred times the error seen
  // (a block left out or counted twice would move it by hundreds).
  EXPECT_NEAR(dev_threaded, static_cast<double>(2.0L * sum),
              1e-13 * static_cast<double>(2.0L * sum));

  std::vector<double> g_a(4), g_b(4), h_a(16), h_b(16);
  quor::quor_dev_gh(cp, x, y, g_a, h_a, threaded);
  quor::quor_dev_gh(cp, x, y, g_b, h_b, alone);
  EXPECT_EQ(g_a, g_b);
  EXPECT_EQ(h_a, h_b);
  // The gradient of the deviance against central differences of the plain one.
  for (std::size_t j = 0; j < 4; ++j) {
    const double step = 1e-6;
    std::vector<double> plus(cp), minus(cp);
    plus[j] += step;
    minus[j] -= step;
    const double slope =
        (quor::quor_dev(plus, x, y, alone) - quor::quor_dev(minus, x, y, alone)) / (2.0 * step);
    EXPECT_NEAR(g_a[j], slope, 1e-5 * std::max(1.0, std::fabs(slope))) << j;
  }
}

// Every block once per run, however many threads; a block that throws is
// rethrown to the caller after the others, and the pool serves on.
TEST(Threads, PoolRunsEveryBlockOnceAndRethrows) {
  for (const std::size_t threads : {std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
    fit::Pool pool(threads);
    constexpr std::size_t BLOCKS = 97;
    std::vector<std::atomic<int>> seen(BLOCKS);
    struct Context {
      std::vector<std::atomic<int>>* seen;
      std::size_t failing;
    };
    const auto count = [](const void* c, std::size_t b) {
      const auto& ctx = *static_cast<const Context*>(c);
      (*ctx.seen)[b].fetch_add(1);
      if (b == ctx.failing) throw std::runtime_error("block failed");
    };
    for (int run = 0; run < 20; ++run) {
      const Context ok{&seen, BLOCKS};
      pool.run(BLOCKS, quor::BlockRunner::Task{count, &ok});
    }
    for (const auto& s : seen) EXPECT_EQ(s.load(), 20) << threads;
    const Context failing{&seen, 40};
    EXPECT_THROW(pool.run(BLOCKS, quor::BlockRunner::Task{count, &failing}), std::runtime_error);
    for (auto& s : seen) s.store(0);
    const Context ok{&seen, BLOCKS};
    pool.run(BLOCKS, quor::BlockRunner::Task{count, &ok});
    for (const auto& s : seen) EXPECT_EQ(s.load(), 1) << threads;
  }
}

// Fits stopped part-way by their trace sink, again and again on eight
// threads: each comes back with its status, its pool shut down.
TEST(Threads, FailingFitsShutTheirPoolsDown) {
  const fit::BlockingScope scope(SMALL_BLOCKS);
  const Data d = simulated(700, 2, 9);
  for (int i = 0; i < 40; ++i) {
    int records = 0;
    skewreg::Options options;
    options.threads = 8;
    options.trace = [&records, i](const skewreg::TraceEvent&) { return ++records <= i % 7; };
    const skewreg::Result r = skewreg::fit(d.x, d.y, options);
    EXPECT_EQ(r.status, skewreg::Status::output_error) << i;
  }
}

// The whole check (profile, refits, interval) after the fit, as the batch
// command makes it, in JSON: the same bits on every number of threads.
std::string checked_json(const Data& d, std::size_t k, std::int32_t threads) {
  std::vector<double> xy = skewreg::pack(d.x, d.y);
  skewreg::AnalysisOptions options;
  options.fit.threads = threads;
  const skewreg::Analysis a = skewreg::analyze(xy, static_cast<skewreg::Count>(d.y.size()),
                                               static_cast<std::int32_t>(k), options);
  EXPECT_EQ(a.status, skewreg::Status::ok) << a.message;
  EXPECT_EQ(a.check_state(), skewreg::CheckState::made);
  return skewreg::to_json(a);
}

// Threads within each evaluation (small blocks), and, for data below the
// threshold of threads, the profile's three chains beside each other.
TEST(Threads, SkewnessCheckIsTheSameOnEveryThreadCount) {
  const fit::Blocking chains_apart{64, std::size_t{1} << 30};
  for (const fit::Blocking& blocking : {SMALL_BLOCKS, chains_apart}) {
    const fit::BlockingScope scope(blocking);
    for (const std::size_t k : {std::size_t{1}, std::size_t{3}}) {
      const Data d = simulated(1000 + 7 * k, k, 21 + k);
      const std::string one = checked_json(d, k, 1);
      EXPECT_NE(one.find("skewness_check"), std::string::npos);
      for (const std::int32_t threads : {2, 5, 15}) {
        EXPECT_EQ(checked_json(d, k, threads), one)
            << k << " covariates, " << threads << " threads, threshold "
            << blocking.min_records_for_threads;
      }
    }
  }
}

// The residuals, and the plot drawn from them, formed in ranges of records
// on several threads: the same values, the same page.
TEST(Threads, ResidualsAndThePlotAreTheSameOnEveryThreadCount) {
  const fit::BlockingScope scope(SMALL_BLOCKS);
  const Data d = simulated(1003, 2, 31);
  const std::vector<double> xy = skewreg::pack(d.x, d.y);
  const auto analysis = [&](std::int32_t threads) {
    skewreg::AnalysisOptions options;
    options.check = skewreg::CheckMode::none;
    options.fit.threads = threads;
    return skewreg::analyze(xy, 1003, 2, options);
  };
  const skewreg::Analysis a = analysis(1);
  ASSERT_EQ(a.status, skewreg::Status::ok) << a.message;
  const skewreg::Result& r = a.reported();
  const skewreg::Residuals one = skewreg::residuals(r, xy, 1);
  ASSERT_EQ(one.quantile.size(), 1003u);
  std::string page_one;
  ASSERT_FALSE(skewreg::plot_svg(a, xy, page_one));
  // The page from residuals formed beforehand is the same page.
  std::string from_formed;
  ASSERT_FALSE(skewreg::plot_svg(a, xy, one, from_formed));
  EXPECT_EQ(from_formed, page_one);
  for (const std::int32_t threads : {2, 3, 8}) {
    const skewreg::Residuals several = skewreg::residuals(r, xy, threads);
    EXPECT_EQ(several.fitted, one.fitted) << threads;
    EXPECT_EQ(several.residuals, one.residuals) << threads;
    EXPECT_EQ(several.standardized, one.standardized) << threads;
    EXPECT_EQ(several.quantile, one.quantile) << threads;
    std::string page;
    ASSERT_FALSE(skewreg::plot_svg(analysis(threads), xy, page));
    EXPECT_EQ(page, page_one) << threads;
  }
}

TEST(Threads, AreOneOrMore) {
  const Data d = simulated(50, 1, 1);
  for (const std::int32_t threads : {0, -3}) {
    skewreg::Options options;
    options.threads = threads;
    EXPECT_EQ(skewreg::fit(d.x, d.y, options).status, skewreg::Status::invalid_data) << threads;
  }
}

}  // namespace
