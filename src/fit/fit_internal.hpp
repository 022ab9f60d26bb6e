// The fit's own machinery below the library interface, for the program's
// front ends and the tests: the minimizer's problem that serves it the
// deviance and its derivatives from the packed data array, the fitting
// sequence on storage the caller owns (the dialogue keeps its own control
// arrays), the minimizer's storage sizes, and the guard that turns a stop
// of the likelihood's checks or of a trace sink into a status. Not part of
// the installed interface.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "quor.hpp"
#include "skewreg/skewreg.hpp"
#include "toms611.hpp"

namespace fit {

// Length of the minimizer's integer control array; enough for any model.
inline constexpr std::int32_t LIV = toms611::LIV_NEEDED;

// Length of the minimizer's real array that a model of `npar` parameters
// needs (npar² + 12·npar + 78).
constexpr std::int64_t lv_for(std::int64_t npar) { return toms611::lv_needed(npar); }

// Thrown by the callbacks when the trace sink refuses an event.
struct Abort {
  skewreg::Problem problem;
};

// The deviance and its derivatives evaluated elsewhere, by a host that
// holds the records (skewreg/partial.hpp): the deviance at `cp`, and the
// deviance's gradient with the observed information (np by np, column by
// column) as quor_dev_gh gives them. A host that fails throws Abort.
class Source {
 public:
  virtual double deviance(std::span<const double> cp) = 0;
  virtual void derivatives(std::span<const double> cp, std::span<double> gradient,
                           std::span<double> info) = 0;

 protected:
  ~Source() = default;
};

// What the callbacks keep of one minimization: where its trace events go,
// and the admitted point of lowest deviance evaluated so far (in `best`,
// storage of npar values made before the minimization, when not empty).
// With `blocked` set the callbacks sum the records in its blocks; without
// it, plainly in one pass (the dialogue's sums).
struct Evaluation {
  const skewreg::TraceSink* trace = nullptr;
  std::span<double> best;
  double best_deviance = 0.0;
  bool have_best = false;
  const quor::Blocked* blocked = nullptr;
  // Set: every evaluation is the source's, and the data array is not read.
  Source* source = nullptr;
  // The objective is the penalized deviance: the deviance plus 2·Q(gamma1)
  // (penalty.hpp), with the penalty's derivatives in the gamma1 entries.
  bool penalized = false;
};

// The deviance and its derivatives served to the minimizer from the packed
// data array `xy` (the n-by-p design column by column, then the n
// responses; only read) with `inputs` = (n, p, trace answer), and what one
// minimization keeps (`evaluation`). Both callbacks keep the minimizer
// inside the admitted region: outside it (sigma <= 0, |gamma1| beyond the
// likelihood's limit) the deviance is a penalty of the order of 1e21 and
// the derivatives are zero. With inputs(3) = 1 and a sink, every admitted
// evaluation hands its trace event to the sink; a sink that refuses one
// throws Abort. Inconsistent sizes stop through quor::error.
class Deviance final : public toms611::Problem {
 public:
  Deviance(std::span<const std::int32_t> inputs, std::span<const double> xy,
           const Evaluation& evaluation = {})
      : inputs_(inputs), xy_(xy), evaluation_(evaluation) {}

  // The deviance at `param`, or the penalty.
  void objective(std::int32_t npar, std::span<const double> param, std::int32_t& nf,
                 double& dev) override;
  // Gradient of the deviance and its Hessian (twice the observed
  // information, packed lower triangle by rows); zero outside the region.
  void derivatives(std::int32_t npar, std::span<const double> param, std::int32_t& nf,
                   std::span<double> dev_g, std::span<double> dev_h) override;
  // The minimizer's pieces of linear algebra on the blocked sums' threads.
  void run_parts(std::size_t count, void (*task)(const void*, std::size_t),
                 const void* context) override;

  const Evaluation& evaluation() const { return evaluation_; }

 private:
  std::span<const std::int32_t> inputs_;
  std::span<const double> xy_;
  Evaluation evaluation_;
};

// The two callbacks by themselves, as one evaluation of a Deviance with
// nothing kept: no trace, no best point, plain sums.
void obj_f(std::int32_t npar, std::span<const double> param, std::int32_t& nf, double& dev,
           std::span<const std::int32_t> inputs, std::span<const double> xy);
void obj_gh(std::int32_t npar, std::span<const double> param, std::int32_t& nf,
            std::span<double> dev_g, std::span<double> dev_h, std::span<const std::int32_t> inputs,
            std::span<const double> xy);

// How the library's fits sum the records. A block of 2^14 records keeps
// the per-block work (zeroing and adding p² + 3p + 10 sums, deriving the
// point's constants) below a thousandth of the block's own, while 10^6
// records still make 62 blocks to share among the threads; the size never
// depends on the number of threads, so neither do the results. Threads pay
// for their start and their wake-ups only from some 50 000 records on
// (about 3 ms of one thread's evaluation): below that a fit runs on the
// calling thread alone, with the same blocks.
struct Blocking {
  std::size_t block_size = std::size_t{1} << 14;
  std::size_t min_records_for_threads = 50000;
};

// The blocking of the library's fits started on this thread: the one of a
// live BlockingScope, else the default above.
const Blocking& current_blocking();

// The threads a fit of `records` records asked for `threads` runs on: 1
// below the blocking's threshold, else `threads` but no more than there
// are blocks.
std::size_t threads_for(std::size_t records, std::int32_t threads, const Blocking& blocking);
// The same for a model of `columns` columns: a wide model's passes are split
// by tiles of x' diag(w) x as well as by blocks, so they share the threads
// once records * columns^2 reaches the work of the threshold's records at
// WIDE_WORK_COLUMNS columns, however few the records.
inline constexpr std::size_t WIDE_WORK_COLUMNS = 8;
std::size_t threads_for(std::size_t records, std::size_t columns, std::int32_t threads,
                        const Blocking& blocking);

// Makes `b` the blocking of the fits started on this thread while it lives
// (tests lower the sizes so that small data exercise the threads).
class BlockingScope {
 public:
  explicit BlockingScope(const Blocking& b);
  ~BlockingScope();
  BlockingScope(const BlockingScope&) = delete;
  BlockingScope& operator=(const BlockingScope&) = delete;

 private:
  const Blocking* previous_;
};

// The case weights of a fit in one value: whether there are any, their sum
// (in record order; n without them) and the records of positive weight.
struct CaseWeights {
  bool weighted = false;
  double sum = 0.0;
  skewreg::Count positive = 0;
};
CaseWeights case_weights(std::span<const double> weights, skewreg::Count records);

// True when `cp` (beta(1:p), sigma, gamma1) lies in the admitted region:
// sigma > 0 and |gamma1| at most the likelihood's limit.
bool admitted(std::span<const double> cp);

// Runs `work`; a stop of the likelihood's checks (quor::Stop) comes back as
// Status::likelihood_stop with its message, a refused trace event as
// Status::output_error, a raised cancellation flag (Cancelled, pool.hpp) as
// Status::cancelled, storage that cannot be obtained as Status::no_storage.
skewreg::Problem guarded(const std::function<void()>& work);

// The least-squares start by the dialogue's rules: exactly the library's
// arithmetic, with an exact fit only when the residual sum of squares is
// exactly zero and no check of the number of records against the model's.
// Storage that cannot be obtained throws std::bad_alloc.
skewreg::Start dialogue_start(std::span<const double> xy, std::int32_t records,
                              std::int32_t covariates);

// The library's least-squares start (skewreg::least_squares_start) with its
// sums of cross-products shared by up to `threads` threads, each forming
// whole rows of them in record order: the same values for every count.
skewreg::Start least_squares_start(std::span<const double> xy, skewreg::Count records,
                                   std::int32_t covariates, bool intercept,
                                   std::span<const double> weights, std::int32_t threads);

// Rows [first(t), first(t + 1)) of a lower triangle of `rows` rows for part
// t of `parts`, the parts holding about equal numbers of elements.
std::size_t triangle_part(std::size_t rows, std::size_t parts, std::size_t t);

// The parts a pass of about `work` multiply-adds over triangle rows takes on
// `threads` threads: one below TRIANGLE_PART_WORK each.
inline constexpr double TRIANGLE_PART_WORK = 4.0e6;
std::size_t triangle_parts(double work, std::int32_t threads);

// Runs `rows_of(first, last)` over the rows [0, rows) of a lower triangle
// whose every element sums `records` terms: on the calling thread alone, or
// in triangle_parts' parts side by side. Each row is formed by one call
// whatever the split, so the values are the same for every thread count.
void by_triangle_rows(std::size_t rows, std::size_t records, std::int32_t threads,
                      const std::function<void(std::size_t first, std::size_t last)>& rows_of);

// skewreg::residuals; unless `complete`, the fitted values and the
// residuals alone (the other columns empty).
skewreg::Residuals residuals(const skewreg::Result& result, std::span<const double> xy,
                             std::int32_t threads, const std::atomic<bool>* cancel, bool complete);

// The storage the fitting sequence works on, owned by the caller.
struct FitStorage {
  std::span<double> param;               // npar: start point in, final point out
  std::span<double> step;                // npar: scale vector, all 1.0
  std::span<const std::int32_t> inputs;  // (n, p, trace answer)
  std::span<const double> xy;            // packed data
  std::span<double> vect1;               // npar: gradient at the solution
  std::span<double> vect2;               // npar(npar+1)/2: Hessian, then its inverse
  std::span<const std::int32_t> b;       // npar: 1, 2, ..., npar
  std::span<double> se;                  // npar: standard errors
  std::span<std::int32_t> iv;            // LIV entries
  std::span<double> v;                   // LV entries
};

// The fitting sequence on the caller's storage: the minimizer's defaults
// with its printing off and the limits of `options`, one minimization from
// the point in `param` (LIV and LV are the lengths of `iv` and `v`), then,
// without a trace, the deviance and its derivatives at the final point,
// the information matrix, its inverse and the standard errors. Writes
// nothing itself: trace events go to options.trace. Afterwards `param`
// holds the final point, `vect1` the gradient, `vect2` the inverse of the
// deviance's Hessian and `se` the standard errors; the result holds all of
// it together with the final code and the minimizer's counts (records,
// covariates and parameters filled in; the starting point left to the
// caller). A stop of the likelihood's checks or of the sink gives a result
// with that status and message. With `blocked` every evaluation, the final
// ones included, sums the records in its blocks; without it, plainly.
// With `source` every evaluation is the source's instead (`xy` empty).
skewreg::Result compute_fit(const FitStorage& s, const skewreg::Options& options,
                            const quor::Blocked* blocked = nullptr, Source* source = nullptr);

// A result of compute_fit on a design without the constant column, made to
// say so: every coefficient a covariate's, the direct locations equal to
// the coefficients and the location shift on its own.
void without_constant(skewreg::Result& r);

}  // namespace fit
