// The objective and derivative callbacks handed to the minimizer.
//
// Both take the design matrix and the response as views into the packed data
// array (nothing is copied per call) and keep the minimizer inside the region
// where the skew-normal likelihood is defined: a standard deviation that is
// not positive, or a skewness beyond the largest magnitude the likelihood
// accepts, gets a penalty of the order of 1e21 instead of a likelihood call.
// Nothing proportional to n is allocated; the small per-call matrices live
// on the stack for every model the dialogue can fit. Trace records go to the
// sink of the fit running on the calling thread. The dialogue's fits sum the
// records plainly; the library's hand the callbacks their block sums, and
// the blocks run on the fit's pool.

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "console.hpp"
#include "fit_internal.hpp"
#include "quor.hpp"

namespace fit {
namespace {

using quor::MAX_GAMMA1;
// The single-precision value of 1e21, used as a double.
constexpr double PENALTY_FACTOR = 1.0000000200408773e21;

// The evaluation of the fit running on this thread; none outside a fit.
thread_local Evaluation* current = nullptr;
constexpr double ONE = 1.0;
constexpr double ZERO = 0.0;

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
                std::span<const double> xy) {
  const std::int32_t n = inputs[0];
  const std::int32_t p = inputs[1];
  if (npar != p + 2 || param_size != static_cast<std::size_t>(npar) || n < 0 ||
      xy.size() < static_cast<std::size_t>(n) * static_cast<std::size_t>(p + 1)) {
    quor::error("Internal error: parameter vector and data sizes disagree");
  }
  const auto rows = static_cast<std::size_t>(n);
  const auto cols = static_cast<std::size_t>(p);
  return Unpacked{quor::ColumnMajor{xy.first(rows * cols), rows, cols},
                  xy.subspan(rows * cols, rows), inputs[2] == 1};
}

// The penalty of a point: positive outside the admitted region, else 0.
double penalty_of(std::span<const double> cp, std::int32_t p) {
  double penalty = 0.0;
  if (cp[p] <= ZERO) penalty = penalty + (ONE - cp[p]) * PENALTY_FACTOR;
  if (std::fabs(cp[p + 1]) > MAX_GAMMA1) penalty = penalty + std::fabs(cp[p + 1]) * PENALTY_FACTOR;
  return penalty;
}

// The console handed to the likelihood when it writes no trace: never
// written to.
console::Console& discard() {
  thread_local console::Console none;
  return none;
}

// Hands the trace record in `lines` to the fit's sink; a sink that cannot
// take it stops the fit.
void hand_on(const console::Console& lines) {
  if (current == nullptr || current->trace == nullptr || !*current->trace) return;
  if (!(*current->trace)(lines.text())) {
    throw Abort{skewreg::Problem(skewreg::Status::output_error,
                                 "the trace record could not be written")};
  }
}

// The block sums of the fit running on this thread, if it sums in blocks.
const quor::Blocked* blocked() { return current != nullptr ? current->blocked : nullptr; }

// Scratch of npar*npar doubles on the stack for the models the dialogue fits
// and any moderate batch model; larger models take one heap buffer per call.
constexpr std::size_t STACK_ENTRIES = std::size_t{32} * 32;

}  // namespace

void obj_f(std::int32_t npar, std::span<const double> param, std::int32_t& /*nf*/, double& dev,
           std::span<std::int32_t> inputs, std::span<double> xy, double& /*ufparm*/) {
  const Unpacked data = unpack(npar, param.size(), inputs, xy);
  const std::int32_t p = inputs[1];
  const double penalty = penalty_of(param, p);
  if (penalty > ZERO) {
    dev = penalty;
  } else if (data.trace) {
    console::Console lines{console::Console::LineForm{}};
    dev = blocked() != nullptr ? quor::quor_dev(param, data.x, data.y, true, lines, *blocked())
                               : quor::quor_dev(param, data.x, data.y, true, lines);
    hand_on(lines);
  } else if (blocked() != nullptr) {
    dev = quor::quor_dev(param, data.x, data.y, false, discard(), *blocked());
  } else {
    dev = quor::quor_dev(param, data.x, data.y, false, discard());
  }
  // The admitted point of lowest deviance, for a minimization that ends
  // outside the region.
  if (penalty == ZERO && current != nullptr && current->best.size() == param.size() &&
      (!current->have_best || dev < current->best_deviance)) {
    std::copy(param.begin(), param.end(), current->best.begin());
    current->best_deviance = dev;
    current->have_best = true;
  }
}

void obj_gh(std::int32_t npar, std::span<const double> param, std::int32_t& /*nf*/,
            std::span<double> dev_g, std::span<double> dev_h, std::span<std::int32_t> inputs,
            std::span<double> xy, double& /*ufparm*/) {
  const Unpacked data = unpack(npar, param.size(), inputs, xy);
  const std::int32_t p = inputs[1];
  const auto np = static_cast<std::size_t>(npar);
  const double penalty = penalty_of(param, p);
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
  if (data.trace) {
    console::Console lines{console::Console::LineForm{}};
    if (blocked() != nullptr) {
      quor::quor_dev_gh(param, data.x, data.y, dev_g.first(np), info, true, lines, *blocked());
    } else {
      quor::quor_dev_gh(param, data.x, data.y, dev_g.first(np), info, true, lines);
    }
    hand_on(lines);
  } else if (blocked() != nullptr) {
    quor::quor_dev_gh(param, data.x, data.y, dev_g.first(np), info, false, discard(), *blocked());
  } else {
    quor::quor_dev_gh(param, data.x, data.y, dev_g.first(np), info, false, discard());
  }
  for (std::size_t i = 1; i <= np; ++i) {
    for (std::size_t j = 1; j <= i; ++j) {
      dev_h[i * (i - 1) / 2 + j - 1] = info[(j - 1) * np + (i - 1)] * 2.0;
    }
  }
}

EvaluationScope::EvaluationScope(Evaluation& e) : previous_(current) { current = &e; }

EvaluationScope::~EvaluationScope() { current = previous_; }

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

BlockingScope::BlockingScope(const Blocking& b) : previous_(blocking) { blocking = &b; }

BlockingScope::~BlockingScope() { blocking = previous_; }

bool admitted(std::span<const double> cp) {
  return penalty_of(cp, static_cast<std::int32_t>(cp.size()) - 2) == ZERO;
}

}  // namespace fit
