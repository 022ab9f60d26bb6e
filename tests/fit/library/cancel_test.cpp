// The caller's cancellation flag: read between blocks of records in the
// pool, the minimization, the check and the residuals, each stopping with
// Status::cancelled; a flag that is never raised changes no bit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "fit_internal.hpp"
#include "pool.hpp"
#include "simulated.hpp"
#include "skewreg/check.hpp"
#include "skewreg/skewreg.hpp"

namespace {

using batch_test::Data;

// Blocks of 64 records and threads from the first record on.
constexpr fit::Blocking SMALL_BLOCKS{64, 0};

// The pool reads the flag before every block: the blocks after the one that
// raised it are not run, on one thread as on several, and the run throws.
TEST(Cancel, PoolStopsAtTheNextBlock) {
  for (const std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
    std::atomic<bool> cancel{false};
    fit::Pool pool(threads, &cancel);
    struct Context {
      std::atomic<bool>* cancel;
      std::atomic<int> ran{0};
    } context{&cancel};
    const auto task = [](const void* c, std::size_t b) {
      auto& ctx = *static_cast<Context*>(const_cast<void*>(c));
      ctx.ran.fetch_add(1);
      if (b == 3) ctx.cancel->store(true);
    };
    EXPECT_THROW(pool.run(1000, {task, &context}), fit::Cancelled) << threads;
    // Blocks already taken by other threads finish; none starts after.
    EXPECT_LT(context.ran.load(), 4 + static_cast<int>(threads)) << threads;
    cancel.store(false);
    context.ran.store(0);
    pool.run(3, {task, &context});  // the pool serves again (blocks 0 to 2)
    EXPECT_EQ(context.ran.load(), 3);
  }
}

TEST(Cancel, RaisedFlagFailsValidation) {
  std::atomic<bool> cancel{true};
  skewreg::Options options;
  options.cancel = &cancel;
  const skewreg::Problem p = skewreg::validate(options);
  EXPECT_EQ(p.status, skewreg::Status::cancelled);
  EXPECT_EQ(skewreg::status_name(p.status), "cancelled");
  cancel.store(false);
  EXPECT_FALSE(skewreg::validate(options));
}

// Raised by the trace sink at its third event: the minimization stops at
// its next pass over the records, on one thread and on several.
TEST(Cancel, MinimizationStopsAtTheNextPass) {
  const fit::BlockingScope scope(SMALL_BLOCKS);
  const Data d = batch_test::simulated(3000, 2, 4.0, 5);
  for (const std::int32_t threads : {1, 4}) {
    std::atomic<bool> cancel{false};
    int events = 0;
    skewreg::AnalysisOptions options;
    options.fit.threads = threads;
    options.fit.cancel = &cancel;
    options.fit.trace = [&](const skewreg::TraceEvent&) {
      if (++events == 3) cancel.store(true);
      return true;
    };
    const skewreg::Analysis a = skewreg::analyze(d.x, d.y, options);
    EXPECT_EQ(a.status, skewreg::Status::cancelled) << threads;
    EXPECT_EQ(events, 3) << threads;
  }
}

// A flag that stays down: the same bits as no flag at all.
TEST(Cancel, FlagNeverRaisedChangesNothing) {
  const Data d = batch_test::simulated(500, 2, 4.0, 7);
  const std::vector<double> xy = skewreg::pack(d.x, d.y);
  std::atomic<bool> cancel{false};
  skewreg::AnalysisOptions plain;
  skewreg::AnalysisOptions flagged;
  flagged.fit.cancel = &cancel;
  const skewreg::Analysis a = skewreg::analyze(xy, 500, 2, plain);
  const skewreg::Analysis b = skewreg::analyze(xy, 500, 2, flagged);
  ASSERT_EQ(a.status, skewreg::Status::ok) << a.message;
  ASSERT_EQ(b.status, skewreg::Status::ok) << b.message;
  EXPECT_EQ(skewreg::to_json(a), skewreg::to_json(b));
  const skewreg::Residuals ra = skewreg::residuals(a, xy);
  const skewreg::Residuals rb = skewreg::residuals(b, xy);
  EXPECT_EQ(ra.quantile, rb.quantile);
  std::string pa, pb;
  ASSERT_FALSE(skewreg::plot_svg(a, xy, pa));
  ASSERT_FALSE(skewreg::plot_svg(b, xy, pb));
  EXPECT_EQ(pa, pb);

  // Raised afterwards: the residuals and the plot of the analysis stop.
  cancel.store(true);
  EXPECT_EQ(skewreg::residuals(b, xy).status, skewreg::Status::cancelled);
  EXPECT_EQ(skewreg::residuals(b.reported(), xy, 3, &cancel).status, skewreg::Status::cancelled);
  std::string page;
  EXPECT_EQ(skewreg::plot_svg(b, xy, page).status, skewreg::Status::cancelled);
}

// Raised from another thread while the check runs (one thread's check of
// these records takes seconds): the check stops with its status, and an
// analysis reports the cancellation, not an unchecked fit.
TEST(Cancel, CheckStopsWhenRaisedFromAnotherThread) {
  constexpr std::size_t N = 300000;
  const Data d = batch_test::simulated(N, 1, 4.0, 11);
  const std::vector<double> xy = skewreg::pack(d.x, d.y);
  const skewreg::Result fit = skewreg::fit_design(xy, N, 1);
  ASSERT_EQ(fit.status, skewreg::Status::ok) << fit.message;
  std::atomic<bool> cancel{false};
  skewreg::Options options;
  options.cancel = &cancel;
  std::thread raiser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel.store(true);
  });
  const skewreg::SkewnessCheck c = skewreg::check_skewness(xy, N, 1, fit, options);
  raiser.join();
  EXPECT_EQ(c.status, skewreg::Status::cancelled) << c.message;

  skewreg::AnalysisOptions settings;
  settings.fit = options;
  const skewreg::Analysis raised = skewreg::analyze(xy, N, 1, settings);
  EXPECT_EQ(raised.status, skewreg::Status::cancelled);
  EXPECT_EQ(raised.message, fit::CANCELLED_MESSAGE);
}

}  // namespace
