// The callbacks run once per evaluation of the minimizer, so they must not
// obtain storage: the global allocation functions are replaced here by
// counting ones, and repeated calls at admitted and penalized points, with
// the trace off, must not reach them.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "fit_support.hpp"
#include "pool.hpp"

namespace {

// Atomic: the blocked evaluations run on the pool's threads too.
std::atomic<bool> counting = false;
std::atomic<long> allocations = 0;

void* allocate(std::size_t size) {
  if (counting) ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* allocate_aligned(std::size_t size, std::align_val_t align) {
  if (counting) ++allocations;
  const auto a = static_cast<std::size_t>(align);
  const std::size_t rounded = (size + a - 1) / a * a;
  if (void* p = std::aligned_alloc(a, rounded == 0 ? a : rounded)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t align) {
  return allocate_aligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return allocate_aligned(size, align);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (counting) ++allocations;
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (counting) ++allocations;
  return std::malloc(size == 0 ? 1 : size);
}
// The replacements pair malloc with free; GCC, seeing the replaced new
// inlined, takes free for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

constexpr int REPEATS = 100;

enum class Callback { objective, derivatives };

// Calls one callback REPEATS times at each point and returns the number of
// allocations made. One call at each point beforehand lets anything built
// once per run (compiled formats, machine constants) come into being first.
long allocations_during(dialogue::RunData& d, Callback which,
                        const std::vector<std::vector<double>>& points,
                        const fit::Evaluation& evaluation = {}) {
  fit::Deviance deviance(d.inputs, d.xy, evaluation);
  const auto np = static_cast<std::size_t>(d.npar);
  std::vector<double> g(np);
  std::vector<double> h(np * (np + 1) / 2);
  double dev = 0.0;
  std::int32_t nf = 1;
  auto call = [&](const std::vector<double>& cp) {
    if (which == Callback::objective) {
      deviance.objective(d.npar, cp, nf, dev);
    } else {
      deviance.derivatives(d.npar, cp, nf, g, h);
    }
  };
  for (const auto& cp : points) call(cp);
  allocations = 0;
  counting = true;
  for (int r = 0; r < REPEATS; ++r) {
    for (const auto& cp : points) call(cp);
  }
  counting = false;
  return allocations;
}

TEST(Allocation, CountingIsInPlace) {
  allocations = 0;
  counting = true;
  auto* probe = new std::vector<double>(8);
  counting = false;
  delete probe;
  EXPECT_EQ(allocations, 2);
}

// The models the minimizer runs on: the constant alone, and one covariate.
// Admitted points at gamma1 = 0 and away from it, penalized points.
const std::vector<std::vector<double>> CONSTANT_ONLY_POINTS{
    {1.0, 1.0, 0.0}, {1.0, 1.0, 0.5}, {1.5, 0.7, -0.9}, {1.0, 0.0, 0.5}, {1.0, 1.0, 0.9952718}};
const std::vector<std::vector<double>> ONE_COVARIATE_POINTS{
    {2.2, 2.0, 0.9, 0.75}, {2.0, 1.9, 1.1, 0.0}, {2.0, 1.9, 1.1, -0.3}, {2.0, 1.9, -1.0, 0.3}};

TEST(Allocation, DerivativesAllocateNothingPerEvaluation) {
  dialogue::RunData constant_only = fit_test::make_run({}, {0.0, 1.0, 2.0, 4.5, 0.25});
  EXPECT_EQ(allocations_during(constant_only, Callback::derivatives, CONSTANT_ONLY_POINTS), 0);
  dialogue::RunData one_covariate = fit_test::sample_run();
  EXPECT_EQ(allocations_during(one_covariate, Callback::derivatives, ONE_COVARIATE_POINTS), 0);
}

// Models with several covariates (batch use) take the general path of the
// likelihood, which must not allocate either.
TEST(Allocation, SeveralCovariatesAllocateNothingPerEvaluation) {
  const std::vector<double> c1{0.1, 0.4, 0.3, 0.9, 0.2, 0.7, 0.5, 0.8};
  const std::vector<double> c2{1.0, 0.5, 0.2, 0.4, 0.9, 0.1, 0.6, 0.3};
  dialogue::RunData two = fit_test::make_run({c1, c2}, {0.3, 1.1, 0.2, 1.9, 0.8, 1.4, 0.6, 1.2});
  const std::vector<std::vector<double>> points{{0.5, 1.0, 0.2, 0.6, 0.3},
                                                {0.5, 1.0, 0.2, 0.6, 0.0}};
  EXPECT_EQ(allocations_during(two, Callback::objective, points), 0);
  EXPECT_EQ(allocations_during(two, Callback::derivatives, points), 0);
}

TEST(Allocation, ObjectiveAllocatesNothingPerEvaluation) {
  dialogue::RunData constant_only = fit_test::make_run({}, {0.0, 1.0, 2.0, 4.5, 0.25});
  EXPECT_EQ(allocations_during(constant_only, Callback::objective, CONSTANT_ONLY_POINTS), 0);
  dialogue::RunData one_covariate = fit_test::sample_run();
  EXPECT_EQ(allocations_during(one_covariate, Callback::objective, ONE_COVARIATE_POINTS), 0);
}

// Penalized points never reach the likelihood, so they allocate nothing even
// through the objective.
TEST(Allocation, PenalizedObjectiveAllocatesNothing) {
  dialogue::RunData one_covariate = fit_test::sample_run();
  EXPECT_EQ(allocations_during(one_covariate, Callback::objective,
                               {{2.0, 1.9, -1.0, 0.3}, {2.0, 1.9, 1.0, -0.9952718}}),
            0);
}

// The library's blocked evaluations, their blocks on a pool of threads,
// use the block sums made once per fit and nothing else.
TEST(Allocation, BlockedEvaluationsOnThreadsAllocateNothing) {
  constexpr std::size_t BLOCK = 64;
  fit::Pool pool(4);
  const auto within_blocks = [&](dialogue::RunData& d,
                                 const std::vector<std::vector<double>>& points) {
    std::vector<double> sums(quor::blocked_sums_size(static_cast<std::size_t>(d.n),
                                                     static_cast<std::size_t>(d.npar - 2), BLOCK));
    const quor::Blocked blocked{BLOCK, &pool, sums};
    fit::Evaluation evaluation;
    evaluation.blocked = &blocked;
    return allocations_during(d, Callback::objective, points, evaluation) +
           allocations_during(d, Callback::derivatives, points, evaluation);
  };
  dialogue::RunData one_covariate = fit_test::sample_run();
  EXPECT_EQ(within_blocks(one_covariate, ONE_COVARIATE_POINTS), 0);
  std::vector<std::vector<double>> columns(3, std::vector<double>(300));
  std::vector<double> y(300);
  for (std::size_t i = 0; i < 300; ++i) {
    for (std::size_t j = 0; j < 3; ++j) columns[j][i] = static_cast<double>((i * (j + 3)) % 17);
    y[i] = static_cast<double>((i * 7) % 23);
  }
  dialogue::RunData three = fit_test::make_run(columns, y);
  EXPECT_EQ(within_blocks(three, {{5.0, 0.1, 0.2, 0.3, 6.0, 0.4}, {5.0, 0.1, 0.2, 0.3, 6.0, 0.0}}),
            0);
}

}  // namespace
