// The objective and derivative callbacks handed to the minimizer, as the
// member functions of the fit's minimization problem.
//
// Both take the design matrix and the response as views into the packed data
// array (nothing is copied per call) and keep the minimizer inside the region
// where the skew-normal likelihood is defined: a standard deviation that is
// not positive, or a skewness beyond the largest magnitude the likelihood
// accepts, gets a penalty of the order of 1e21 instead of a likelihood call.
// Nothing proportional to n is allocated; the small per-call matrices live
// on the stack for every model the dialogue can fit. Trace events go, as
// data, to the sink of the problem's evaluation. The dialogue's fits sum the
// records plainly; the library's hand the callbacks their block sums, and
// the blocks run on the fit's pool.

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "fit_internal.hpp"
#include "penalty.hpp"
#include "quor.hpp"

namespace fit {
namespace {

using quor::MAX_GAMMA1;
// The single-precision value of 1e21, used as a double.
constexpr double PENALTY_FACTOR = 1.0000000200408773e21;

constexpr double ONE = 1.0;
constexpr double ZERO = 0.0;
// The trace answer that asks for the trace.
constexpr std::int32_t TRACE_ON = 1;

// The data and sizes unpacked from the user arrays, checked against npar.
struct Unpacked {
  quor::ColumnMajor x;
  std::span<const double> y;
  bool trace;
};

// Views of x and y inside xy. A size mismatch means the caller handed
// inconsistent arrays: the computation cannot go on, and stops as the
// likelihood's own checks stop it.
Unpacked unpack(std::int32_t npar, std::size_t param_size, std::span<const std::int32_t> inputs,
                std::span<const double> xy, bool held_elsewhere = false) {
  const std::int32_t n = inputs[0];
  const std::int32_t p = inputs[1];
  if (held_elsewhere && npar == p + 2 && param_size == static_cast<std::size_t>(npar)) {
    return Unpacked{quor::ColumnMajor{}, {}, inputs[2] == TRACE_ON};
  }
  if (npar != p + 2 || param_size != static_cast<std::size_t>(npar) || n < 0 ||
      xy.size() < static_cast<std::size_t>(n) * static_cast<std::size_t>(p + 1)) {
    quor::error("Internal error: parameter vector and data sizes disagree");
  }
  const auto rows = static_cast<std::size_t>(n);
  const auto cols = static_cast<std::size_t>(p);
  return Unpacked{quor::ColumnMajor{xy.first(rows * cols), rows, cols},
                  xy.subspan(rows * cols, rows), inputs[2] == TRACE_ON};
}

// The penalty of a point: positive outside the admitted region, else 0.
double penalty_of(std::span<const double> cp, std::int32_t p) {
  double penalty = 0.0;
  if (cp[p] <= ZERO) penalty = penalty + (ONE - cp[p]) * PENALTY_FACTOR;
  if (std::fabs(cp[p + 1]) > MAX_GAMMA1) penalty = penalty + std::fabs(cp[p + 1]) * PENALTY_FACTOR;
  return penalty;
}

// The penalized objective's refusal of the band about its cusp (CUSP_BAND):
// the penalty's factor there, else 0.
double cusp_barrier(const Evaluation& e, double gamma1) {
  return e.penalized && std::fabs(gamma1) < CUSP_BAND ? PENALTY_FACTOR : ZERO;
}

// Hands the trace event to the evaluation's sink, if it has one; a sink
// that cannot take it stops the fit.
void hand_on(const Evaluation& e, const skewreg::TraceEvent& event) {
  if (e.trace == nullptr || !*e.trace) return;
  if (!(*e.trace)(event)) {
    throw Abort{
        skewreg::Problem(skewreg::Status::output_error, "the trace record could not be written")};
  }
}

// Scratch of npar*npar doubles on the stack for the models the dialogue fits
// and any moderate batch model; larger models take one heap buffer per call.
constexpr std::size_t STACK_ENTRIES = std::size_t{32} * 32;

}  // namespace

void Deviance::objective(std::int32_t npar, std::span<const double> param, std::int32_t& /*nf*/,
                         double& dev) {
  const Unpacked data = unpack(npar, param.size(), inputs_, xy_, evaluation_.source != nullptr);
  const std::int32_t p = inputs_[1];
  const double penalty = penalty_of(param, p) + cusp_barrier(evaluation_, param[p + 1]);
  if (penalty > ZERO) {
    dev = penalty;
  } else {
    const quor::Blocked* const blocked = evaluation_.blocked;
    if (evaluation_.source != nullptr) {
      dev = evaluation_.source->deviance(param);
    } else {
      dev = blocked != nullptr ? quor::quor_dev(param, data.x, data.y, *blocked)
                               : quor::quor_dev(param, data.x, data.y);
    }
    if (data.trace) {
      skewreg::TraceEvent event;
      event.kind = skewreg::TraceEvent::Kind::log_likelihood;
      event.point = param;
      event.log_likelihood = -(dev / 2.0);
      hand_on(evaluation_, event);
    }
    if (evaluation_.penalized) dev = dev + 2.0 * fit::penalty(param[p + 1]);
  }
  // The admitted point of lowest deviance, for a minimization that ends
  // outside the region.
  Evaluation& e = evaluation_;
  if (penalty == ZERO && e.best.size() == param.size() && (!e.have_best || dev < e.best_deviance)) {
    std::copy(param.begin(), param.end(), e.best.begin());
    e.best_deviance = dev;
    e.have_best = true;
  }
}

void Deviance::derivatives(std::int32_t npar, std::span<const double> param, std::int32_t& /*nf*/,
                           std::span<double> dev_g, std::span<double> dev_h) {
  const Unpacked data = unpack(npar, param.size(), inputs_, xy_, evaluation_.source != nullptr);
  const std::int32_t p = inputs_[1];
  const auto np = static_cast<std::size_t>(npar);
  const double penalty = penalty_of(param, p) + cusp_barrier(evaluation_, param[p + 1]);
  if (penalty > ZERO) {
    for (std::size_t i = 0; i < np; ++i) dev_g[i] = param[i] * 0.0;
    for (std::size_t k = 0; k < np * (np + 1) / 2; ++k) dev_h[k] = 0.0;
    return;
  }
  std::array<double, STACK_ENTRIES> stack_info;
  std::vector<double> heap_info;
  std::span<double> info;
  if (np * np <= STACK_ENTRIES) {
    info = std::span<double>(stack_info.data(), np * np);
  } else {
    heap_info.resize(np * np);
    info = heap_info;
  }
  // The gradient goes straight into dev_g; info is np-by-np column-major.
  if (evaluation_.source != nullptr) {
    evaluation_.source->derivatives(param, dev_g.first(np), info);
  } else if (evaluation_.blocked != nullptr) {
    quor::quor_dev_gh(param, data.x, data.y, dev_g.first(np), info, *evaluation_.blocked);
  } else {
    quor::quor_dev_gh(param, data.x, data.y, dev_g.first(np), info);
  }
  if (data.trace) {
    skewreg::TraceEvent event;
    event.kind = skewreg::TraceEvent::Kind::gradient;
    event.point = param;
    event.gradient = dev_g.first(np);
    hand_on(evaluation_, event);
  }
  for (std::size_t i = 1; i <= np; ++i) {
    for (std::size_t j = 1; j <= i; ++j) {
      dev_h[i * (i - 1) / 2 + j - 1] = info[(j - 1) * np + (i - 1)] * 2.0;
    }
  }
  if (evaluation_.penalized) {
    // The penalty touches gamma1 alone: the last gradient entry and the
    // last diagonal element.
    const PenaltyTerms q = penalty_terms(param[np - 1]);
    dev_g[np - 1] = dev_g[np - 1] + 2.0 * q.first;
    dev_h[np * (np + 1) / 2 - 1] = dev_h[np * (np + 1) / 2 - 1] + 2.0 * q.second;
  }
}

void Deviance::run_parts(std::size_t count, void (*task)(const void*, std::size_t),
                         const void* context) {
  quor::BlockRunner* const runner =
      evaluation_.blocked != nullptr ? evaluation_.blocked->runner : nullptr;
  if (runner == nullptr) {
    toms611::Problem::run_parts(count, task, context);
    return;
  }
  runner->run(count, quor::BlockRunner::Task{task, context});
}

void obj_f(std::int32_t npar, std::span<const double> param, std::int32_t& nf, double& dev,
           std::span<const std::int32_t> inputs, std::span<const double> xy) {
  Deviance(inputs, xy).objective(npar, param, nf, dev);
}

void obj_gh(std::int32_t npar, std::span<const double> param, std::int32_t& nf,
            std::span<double> dev_g, std::span<double> dev_h, std::span<const std::int32_t> inputs,
            std::span<const double> xy) {
  Deviance(inputs, xy).derivatives(npar, param, nf, dev_g, dev_h);
}

namespace {
// The blocking of the library's fits started on this thread.
const Blocking DEFAULT_BLOCKING{};
thread_local const Blocking* blocking = &DEFAULT_BLOCKING;
}  // namespace

const Blocking& current_blocking() { return *blocking; }

std::size_t threads_for(std::size_t records, std::int32_t threads, const Blocking& b) {
  if (records < b.min_records_for_threads || threads < 2) return 1;
  const std::size_t size = std::max<std::size_t>(b.block_size, 1);
  return std::min(static_cast<std::size_t>(threads), (records + size - 1) / size);
}

std::size_t threads_for(std::size_t records, std::size_t columns, std::int32_t threads,
                        const Blocking& b) {
  if (columns <= quor::WIDE_COLUMNS || threads < 2) return threads_for(records, threads, b);
  const double work =
      static_cast<double>(records) * static_cast<double>(columns) * static_cast<double>(columns);
  const double threshold = static_cast<double>(b.min_records_for_threads) *
                           static_cast<double>(WIDE_WORK_COLUMNS * WIDE_WORK_COLUMNS);
  if (work < threshold) return 1;
  return static_cast<std::size_t>(threads);
}

BlockingScope::BlockingScope(const Blocking& b) : previous_(blocking) { blocking = &b; }

BlockingScope::~BlockingScope() { blocking = previous_; }

CaseWeights case_weights(std::span<const double> weights, skewreg::Count records) {
  CaseWeights c;
  if (weights.empty()) {
    c.sum = static_cast<double>(records);
    c.positive = records;
    return c;
  }
  c.weighted = true;
  for (const double w : weights) {
    c.sum += w;
    c.positive += w > 0.0 ? 1 : 0;
  }
  return c;
}

bool admitted(std::span<const double> cp) {
  return penalty_of(cp, static_cast<std::int32_t>(cp.size()) - 2) == ZERO;
}

}  // namespace fit
