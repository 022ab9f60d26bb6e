// Minimizations running in several threads at once: each must end exactly,
// bit for bit, as the same problem run alone, and (under ThreadSanitizer)
// without a data race, also on the constants the minimizer computes once.
#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <latch>
#include <thread>
#include <vector>

#include "problems.hpp"
#include "toms611.hpp"

namespace toms611 {
namespace {

using test_problems::Outcome;

constexpr std::size_t THREADS = 8;
constexpr int RUNS_PER_THREAD = 4;

// The bits of every double, so that equal means identical (signed zeros and
// NaNs included).
std::vector<std::uint64_t> bits(const std::vector<double>& a) {
  std::vector<std::uint64_t> b;
  b.reserve(a.size());
  for (const double e : a) b.push_back(std::bit_cast<std::uint64_t>(e));
  return b;
}

void expect_identical(const Outcome& got, const Outcome& alone, const std::string& name) {
  EXPECT_EQ(got.iv, alone.iv) << name;
  EXPECT_EQ(bits(got.v), bits(alone.v)) << name;
  EXPECT_EQ(bits(got.x), bits(alone.x)) << name;
  EXPECT_EQ(got.undefined_points, alone.undefined_points) << name;
}

// Thread t minimizes problem t mod 6 several times; all threads start
// together. The concurrent runs come first in the process, so that the
// minimizer's once-computed constants are first needed by several threads
// at the same time; the runs alone follow as the reference.
TEST(Concurrency, ThreadsReproduceTheRunsAlone) {
  const auto& problems = test_problems::problems();
  std::vector<std::vector<Outcome>> results(THREADS);
  std::latch start(static_cast<std::ptrdiff_t>(THREADS));
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < THREADS; ++t) {
      threads.emplace_back([&, t] {
        const auto& p = problems[t % problems.size()];
        const auto n = static_cast<std::int32_t>(p.start.size());
        start.arrive_and_wait();
        for (int k = 0; k < RUNS_PER_THREAD; ++k) {
          results[t].push_back(
              test_problems::minimize(p, LIV_NEEDED, static_cast<std::int32_t>(lv_needed(n))));
        }
      });
    }
  }

  for (std::size_t t = 0; t < THREADS; ++t) {
    const auto& p = problems[t % problems.size()];
    const auto n = static_cast<std::int32_t>(p.start.size());
    const Outcome alone =
        test_problems::minimize(p, LIV_NEEDED, static_cast<std::int32_t>(lv_needed(n)));
    ASSERT_TRUE(p.codes.count(alone.iv[0]) == 1) << p.name << ": code " << alone.iv[0];
    ASSERT_EQ(results[t].size(), static_cast<std::size_t>(RUNS_PER_THREAD));
    for (const Outcome& r : results[t]) expect_identical(r, alone, p.name);
  }
}

}  // namespace
}  // namespace toms611
