// The profile log-likelihood of gamma1: the grid in the shape scale, the
// maximization over beta and sigma at fixed gamma1 by the fit's minimizer,
// the chains of warm-started maximizations and the limits at the ends.

#include "profile.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

#include "fit_internal.hpp"
#include "half_normal.hpp"
#include "normal.hpp"
#include "penalty.hpp"
#include "toms611.hpp"

namespace fit {
namespace {

using quor::MAX_GAMMA1;

constexpr std::int32_t ALG = 2;
// The same penalty as the fit's callbacks give a sigma that is not positive.
constexpr double PENALTY_FACTOR = 1.0000000200408773e21;
// sqrt(2/pi), the mean of |Z| for a standard normal Z, and (4 - pi)/2.
constexpr double ROOT_TWO_OVER_PI = 0.7978845608028654;
constexpr double HALF_FOUR_MINUS_PI = (4.0 - std::numbers::pi) / 2.0;
// A chain's warm start is extrapolated from up to this many of its latest
// points (a cubic through four); one whose sigma is not above this fraction
// of the latest sigma falls back to fewer points.
constexpr std::size_t EXTRAPOLATION_POINTS = 4;
constexpr double SIGMA_EXTRAPOLATION_FLOOR = 0.5;

// The tenth of the tolerance of `exceeds` within which a point's
// log-likelihood stands for the maximum over beta and sigma at its gamma1.
constexpr double NEGLIGIBLE_RISE_ABSOLUTE = 0.1 * skewreg::LOG_LIKELIHOOD_ABSOLUTE_TOLERANCE;
constexpr double NEGLIGIBLE_RISE_RELATIVE = 0.1 * skewreg::LOG_LIKELIHOOD_RELATIVE_TOLERANCE;

// What one maximization keeps, in storage the maximizer made once: the
// best point evaluated (its deviance and its p + 1 coordinates), the block
// sums the evaluations use, and the last evaluation's point with its
// derivatives, which every function evaluation forms in the same pass (the
// derivatives are asked for at the point just evaluated whenever a step is
// taken), with room to factor the Hessian and for the full parameter vector
// of an evaluation.
struct BestPoint {
  double deviance = std::numeric_limits<double>::infinity();
  std::span<double> x;
  const quor::Blocked* blocked = nullptr;
  bool evaluated = false;
  double last_deviance = 0.0;
  std::span<double> last_x, last_gradient, last_hessian, factor, solved;
  std::span<double> full;  // (beta, sigma, gamma1) of the point being evaluated
};

struct Data {
  quor::ColumnMajor x;
  std::span<const double> y;
};

Data unpack(std::int32_t n_free, std::size_t x_size, std::span<const std::int32_t> inputs,
            std::span<const double> xy) {
  const std::int32_t n = inputs[0];
  const std::int32_t p = inputs[1];
  if (n_free != p + 1 || x_size != static_cast<std::size_t>(n_free) || n < 0 ||
      xy.size() < static_cast<std::size_t>(n) * static_cast<std::size_t>(p + 1)) {
    quor::error("Internal error: profile parameter vector and data sizes disagree");
  }
  const auto rows = static_cast<std::size_t>(n);
  const auto cols = static_cast<std::size_t>(p);
  return Data{quor::ColumnMajor{xy.first(rows * cols), rows, cols}, xy.subspan(rows * cols, rows)};
}

// The deviance at (free, gamma1) with its derivatives in (beta, sigma),
// kept as the last evaluation.
double evaluate(BestPoint& b, const Data& data, std::span<const double> free, double gamma1) {
  std::copy(free.begin(), free.end(), b.full.begin());
  b.full[free.size()] = gamma1;
  b.last_deviance = quor::quor_dev_gh_fixed_gamma1(b.full, data.x, data.y, b.last_gradient,
                                                   b.last_hessian, *b.blocked);
  std::copy(free.begin(), free.end(), b.last_x.begin());
  b.evaluated = true;
  return b.last_deviance;
}

// True when the Hessian H of the deviance (packed lower triangle by rows,
// n by n) is positive definite and the Newton step from the point, the
// gradient being g, promises a rise of the log-likelihood of at most
// 1e-7 + 1e-10 |log-likelihood|: with H = L L', the rise is ||L^-1 g||^2 / 4
// (half the deviance's predicted fall g' H^-1 g / 2). Then the point's
// log-likelihood is the maximum over beta and sigma to a tenth of what
// `exceeds` tells apart. `factor` and `solved` are workspace.
bool newton_rise_negligible(std::span<const double> g, std::span<const double> h, double deviance,
                            std::span<double> factor, std::span<double> solved) {
  const std::size_t n = g.size();
  const auto at = [](std::size_t i, std::size_t j) { return i * (i + 1) / 2 + j; };  // i >= j
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      double sum = h[at(i, j)];
      for (std::size_t k = 0; k < j; ++k) sum -= factor[at(i, k)] * factor[at(j, k)];
      if (i == j) {
        if (!(sum > 0.0)) return false;
        factor[at(i, i)] = std::sqrt(sum);
      } else {
        factor[at(i, j)] = sum / factor[at(j, j)];
      }
    }
  }
  double norm2 = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    double sum = g[i];
    for (std::size_t k = 0; k < i; ++k) sum -= factor[at(i, k)] * solved[k];
    solved[i] = sum / factor[at(i, i)];
    norm2 += solved[i] * solved[i];
  }
  const double rise = norm2 / 4.0;
  return std::isfinite(rise) &&
         rise <= NEGLIGIBLE_RISE_ABSOLUTE + NEGLIGIBLE_RISE_RELATIVE * std::fabs(deviance / 2.0);
}

// The deviance at (beta, sigma, gamma1) as a function of (beta, sigma)
// alone, gamma1 held fixed: the minimizer's problem of one maximization.
class FixedGamma1 final : public toms611::Problem {
 public:
  FixedGamma1(std::span<const std::int32_t> inputs, std::span<const double> xy, double gamma1,
              BestPoint& best)
      : inputs_(inputs), xy_(xy), gamma1_(gamma1), best_(best) {}

  // Deviance at (free, gamma1); the fit's penalty for sigma <= 0.
  void objective(std::int32_t n_free, std::span<const double> free, std::int32_t& /*nf*/,
                 double& dev) override {
    const Data data = unpack(n_free, free.size(), inputs_, xy_);
    BestPoint& b = best_;
    const double sigma = free[static_cast<std::size_t>(n_free) - 1];
    if (sigma <= 0.0) {
      b.evaluated = false;
      dev = (1.0 - sigma) * PENALTY_FACTOR;
      return;
    }
    dev = evaluate(b, data, free, gamma1_);
    if (dev < b.deviance) {
      b.deviance = dev;
      for (std::size_t i = 0; i < free.size(); ++i) b.x[i] = free[i];
    }
  }

  // Gradient and Hessian of the deviance in (beta, sigma), those of the
  // function evaluation at the same point; zero for sigma <= 0. Where the
  // Newton step promises no rise worth a step, the maximization is asked to
  // stop at this point.
  void derivatives(std::int32_t n_free, std::span<const double> free, std::int32_t& /*nf*/,
                   std::span<double> dev_g, std::span<double> dev_h) override {
    const Data data = unpack(n_free, free.size(), inputs_, xy_);
    BestPoint& b = best_;
    const auto nf = static_cast<std::size_t>(n_free);
    if (free[nf - 1] <= 0.0) {
      for (std::size_t i = 0; i < nf; ++i) dev_g[i] = 0.0;
      for (std::size_t k = 0; k < nf * (nf + 1) / 2; ++k) dev_h[k] = 0.0;
      return;
    }
    if (!b.evaluated || !std::equal(free.begin(), free.end(), b.last_x.begin())) {
      evaluate(b, data, free, gamma1_);
    }
    std::copy(b.last_gradient.begin(), b.last_gradient.end(), dev_g.begin());
    std::copy(b.last_hessian.begin(), b.last_hessian.end(), dev_h.begin());
    if (newton_rise_negligible(b.last_gradient, b.last_hessian, b.last_deviance, b.factor,
                               b.solved)) {
      request_stop();
    }
  }

  // The minimizer's pieces of linear algebra on the evaluations' threads.
  void run_parts(std::size_t count, void (*task)(const void*, std::size_t),
                 const void* context) override {
    quor::BlockRunner* const runner = best_.blocked != nullptr ? best_.blocked->runner : nullptr;
    if (runner == nullptr) {
      toms611::Problem::run_parts(count, task, context);
      return;
    }
    runner->run(count, quor::BlockRunner::Task{task, context});
  }

 private:
  std::span<const std::int32_t> inputs_;
  std::span<const double> xy_;
  double gamma1_;
  BestPoint& best_;
};

// The Lagrange polynomial through (u_at[i], at[i]) evaluated at u, entry by
// entry for beta and sigma, into `out` (the u_at distinct); gamma1, the
// last entry, is left as it is.
void extrapolate(std::span<const std::vector<double>> at, std::span<const double> u_at, double u,
                 std::vector<double>& out) {
  out = at[0];
  if (at.size() == 1) return;
  std::array<double, EXTRAPOLATION_POINTS> weight{};
  for (std::size_t i = 0; i < at.size(); ++i) {
    weight[i] = 1.0;
    for (std::size_t j = 0; j < at.size(); ++j) {
      if (j != i) weight[i] *= (u - u_at[j]) / (u_at[i] - u_at[j]);
    }
  }
  for (std::size_t e = 0; e + 1 < out.size(); ++e) {
    double sum = 0.0;
    for (std::size_t i = 0; i < at.size(); ++i) sum += weight[i] * at[i][e];
    out[e] = sum;
  }
}

// The binning of the residuals r = y - x beta at the anchor: BOUND_BINS
// bins of equal width over |r| <= BOUND_CORE sigma, and one bin below and
// one above. Per bin: the count, the sum of r and of r^2, the least and
// the greatest r, and the sum of a = (-x, y) (p + 1 entries).
constexpr std::size_t BOUND_BINS = 8192;
constexpr double BOUND_CORE = 8.0;
// Records are binned in at most this many fixed ranges of whole blocks,
// each into bins of its own, which are then added in order.
constexpr std::size_t BOUND_CHUNKS = 16;
// Models of more columns than this are not bounded (their bins would be
// large and their bounds loose): every point is maximized.
constexpr std::size_t BOUND_MAX_COLUMNS = 32;
// The point of bounds(): at most ANCHOR_STEPS Newton steps, ending
// once one promises less than ANCHOR_DECREMENT, on bins merged
// COARSE_BINS at a time (of those that hold records).
constexpr int ANCHOR_STEPS = 30;
constexpr double ANCHOR_DECREMENT = 1e-3;
constexpr std::size_t COARSE_BINS = 16;
// Where the slope of phi/Phi is formed from phi/Phi itself (above, t + m
// loses at most a few ulps of m, m < 5.2).
constexpr double SLOPE_FORMULA_FLOOR = -5.0;
constexpr std::size_t BIN_COUNT = 0, BIN_SUM = 1, BIN_SQUARES = 2, BIN_MIN = 3, BIN_MAX = 4,
                      BIN_A = 5;

// One chunk of records binned by ProfileMaximizer::bin_residuals, into the
// chunk's own slot: its bins, its part of G (lower triangle by rows), of
// the sum of r a, and a flag raised when a record's first column is not 1.
struct BinPass {
  const double* xy = nullptr;
  std::size_t n = 0, p = 0, chunk_records = 0;
  const double* beta = nullptr;
  const double* weights = nullptr;  // case weights, or none
  double sigma = 1.0;
  std::size_t bin_width = 0;  // values per bin: BIN_A + p + 1
  std::size_t slot = 0;       // values per chunk: the bins, G, sum r a, the flag
  double* sums = nullptr;

  static void run(const void* context, std::size_t chunk) {
    const BinPass& t = *static_cast<const BinPass*>(context);
    const std::size_t begin = chunk * t.chunk_records;
    const std::size_t end = std::min(t.n, begin + t.chunk_records);
    const double* y = t.xy + t.n * t.p;
    double* out = t.sums + chunk * t.slot;
    const std::size_t bins = BOUND_BINS + 2;
    const std::size_t m = t.p + 1;
    std::fill(out, out + t.slot, 0.0);
    for (std::size_t b = 0; b < bins; ++b) {
      out[b * t.bin_width + BIN_MIN] = std::numeric_limits<double>::infinity();
      out[b * t.bin_width + BIN_MAX] = -std::numeric_limits<double>::infinity();
    }
    double* gram = out + bins * t.bin_width;
    double* ra = gram + m * (m + 1) / 2;
    const double scale = static_cast<double>(BOUND_BINS) / (2.0 * BOUND_CORE * t.sigma);
    for (std::size_t i = begin; i < end; ++i) {
      double r = y[i];
      for (std::size_t j = 0; j < t.p; ++j) r -= t.xy[j * t.n + i] * t.beta[j];
      const double at = (r + BOUND_CORE * t.sigma) * scale;
      std::size_t b = BOUND_BINS;  // below (a NaN too: its sums, and so its bounds, are NaN)
      if (at >= static_cast<double>(BOUND_BINS)) {
        b = BOUND_BINS + 1;
      } else if (at >= 0.0) {
        b = static_cast<std::size_t>(at);
      }
      double* o = out + b * t.bin_width;
      const double w = t.weights != nullptr ? t.weights[i] : 1.0;
      o[BIN_COUNT] += w;
      o[BIN_SUM] += w * r;
      o[BIN_SQUARES] += w * r * r;
      o[BIN_MIN] = std::fmin(o[BIN_MIN], r);
      o[BIN_MAX] = std::fmax(o[BIN_MAX], r);
      std::size_t g = 0;
      for (std::size_t q = 0; q < m; ++q) {
        const double aq = q < t.p ? -t.xy[q * t.n + i] : y[i];
        o[BIN_A + q] += w * aq;
        ra[q] += w * r * aq;
        for (std::size_t c = 0; c <= q; ++c) {
          gram[g++] += w * aq * (c < t.p ? -t.xy[c * t.n + i] : y[i]);
        }
      }
      if (!std::isfinite(r)) o[BIN_MIN] = std::numeric_limits<double>::quiet_NaN();
      if (t.p == 0 || t.xy[i] != 1.0) ra[m] = 1.0;  // the flag: no intercept
    }
  }
};

double u_of_index(std::int32_t k) {
  return static_cast<double>(k) / static_cast<double>(PROFILE_HALF);
}

}  // namespace

double gamma1_of_u(double u) {
  if (u >= 1.0) return MAX_GAMMA1;
  if (u <= -1.0) return -MAX_GAMMA1;
  const double delta = std::sin(std::numbers::pi / 2.0 * u);
  const double e_z = ROOT_TWO_OVER_PI * delta;
  const double g = HALF_FOUR_MINUS_PI * (e_z * e_z * e_z) / std::pow(1.0 - e_z * e_z, 1.5);
  return std::fmax(-MAX_GAMMA1, std::fmin(MAX_GAMMA1, g));
}

double u_of_gamma1(double gamma1) {
  const double root = std::cbrt(std::fabs(gamma1) / HALF_FOUR_MINUS_PI);
  const double e_z = root / std::sqrt(1.0 + root * root);
  const double delta = std::fmin(1.0, e_z / ROOT_TWO_OVER_PI);
  const double u = std::asin(delta) * (2.0 / std::numbers::pi);
  return gamma1 >= 0.0 ? u : -u;
}

ProfileMaximizer::ProfileMaximizer(std::span<const double> xy, std::int32_t records,
                                   std::int32_t covariates, const skewreg::Options& options)
    : xy_(xy),
      npar_(covariates + 3),
      step_(static_cast<std::size_t>(covariates + 2), 1.0),
      iv_(static_cast<std::size_t>(LIV), 0),
      v_(static_cast<std::size_t>(lv_for(covariates + 2)), 0.0),
      best_(static_cast<std::size_t>(covariates + 2), 0.0),
      last_(static_cast<std::size_t>(covariates + 2) * static_cast<std::size_t>(covariates + 7) + 1,
            0.0),
      inputs_{records, covariates + 1, 0},
      covariates_(covariates),
      threads_asked_(options.threads),
      max_evaluations_(options.max_evaluations),
      max_iterations_(options.max_iterations),
      cancel_(options.cancel),
      penalized_(options.method == skewreg::Method::mple),
      block_sums_(quor::blocked_sums_size(static_cast<std::size_t>(records),
                                          static_cast<std::size_t>(covariates + 1),
                                          std::max<std::size_t>(current_blocking().block_size, 1))),
      pool_(threads_for(static_cast<std::size_t>(records), static_cast<std::size_t>(covariates + 1),
                        options.threads, current_blocking()),
            options.cancel),
      blocked_{std::max<std::size_t>(current_blocking().block_size, 1), &pool_, block_sums_,
               quor::Kernels::accurate} {
  blocked_.weights = options.weights;
  blocked_.weight_sum = case_weights(options.weights, records).sum;
}

double ProfileMaximizer::maximize(double gamma1, std::span<double> param) {
  const std::int32_t n_free = npar_ - 1;
  const auto nf = static_cast<std::size_t>(n_free);
  const auto liv = static_cast<std::int32_t>(iv_.size());
  const auto lv = static_cast<std::int32_t>(v_.size());
  toms611::DEFLT(ALG, iv_, liv, lv, v_);
  iv_[toms611::OUTLEV - 1] = 0;
  iv_[toms611::PRUNIT - 1] = 0;
  if (iv_[0] == toms611::code::DEFAULTS_INSTALLED) {
    iv_[toms611::MXFCAL - 1] = max_evaluations_;
    iv_[toms611::MXITER - 1] = max_iterations_;
  }
  for (double& d : step_) d = 1.0;
  // The last evaluation's storage: point, gradient, Hessian, its factor, a
  // solve and the full parameter vector (nf, nf, nf(nf+1)/2, nf(nf+1)/2, nf
  // and nf + 1 entries of last_).
  const std::span<double> last(last_);
  const std::size_t packed = nf * (nf + 1) / 2;
  BestPoint best;
  best.x = best_;
  best.blocked = &blocked_;
  best.last_x = last.first(nf);
  best.last_gradient = last.subspan(nf, nf);
  best.last_hessian = last.subspan(2 * nf, packed);
  best.factor = last.subspan(2 * nf + packed, packed);
  best.solved = last.subspan(2 * nf + 2 * packed, nf);
  best.full = last.subspan(3 * nf + 2 * packed, nf + 1);
  FixedGamma1 problem(inputs_, xy_, gamma1, best);
  toms611::HUMSL(n_free, step_, param.first(nf), problem, iv_, liv, lv, v_);
  if (std::isfinite(best.deviance)) {
    for (std::size_t i = 0; i < nf; ++i) param[i] = best_[i];
  }
  param[nf] = gamma1;
  const double log_likelihood = -(best.deviance / 2.0);
  return penalized_ ? log_likelihood - penalty(gamma1) : log_likelihood;
}

bool ProfileMaximizer::bin_residuals(std::span<const double> anchor) {
  bins_.clear();
  const auto n = static_cast<std::size_t>(inputs_[0]);
  const auto p = static_cast<std::size_t>(inputs_[1]);
  const std::size_t m = p + 1;
  if (m > BOUND_MAX_COLUMNS || n == 0 || !(anchor[p] > 0.0)) return false;
  BinPass task;
  task.xy = xy_.data();
  task.n = n;
  task.p = p;
  task.beta = anchor.data();
  task.weights = blocked_.weights.empty() ? nullptr : blocked_.weights.data();
  task.sigma = anchor[p];
  task.bin_width = BIN_A + m;
  const std::size_t bins = BOUND_BINS + 2;
  task.slot = bins * task.bin_width + m * (m + 1) / 2 + m + 1;
  const std::size_t block = blocked_.block_size;
  const std::size_t blocks = (n + block - 1) / block;
  const std::size_t chunks = std::min(BOUND_CHUNKS, blocks);
  task.chunk_records = ((blocks + chunks - 1) / chunks) * block;
  const std::size_t used = (n + task.chunk_records - 1) / task.chunk_records;
  std::vector<double> sums(used * task.slot);
  task.sums = sums.data();
  pool_.run(used, quor::BlockRunner::Task{&BinPass::run, &task});
  std::vector<double> total(sums.begin(), sums.begin() + static_cast<std::ptrdiff_t>(task.slot));
  for (std::size_t c = 1; c < used; ++c) {
    const double* from = sums.data() + c * task.slot;
    for (std::size_t b = 0; b < bins; ++b) {
      double* o = total.data() + b * task.bin_width;
      const double* f = from + b * task.bin_width;
      for (std::size_t e = 0; e < task.bin_width; ++e) {
        if (e == BIN_MIN) {
          o[e] = std::isnan(o[e]) || std::isnan(f[e]) ? o[e] + f[e] : std::fmin(o[e], f[e]);
        } else if (e == BIN_MAX) {
          o[e] = std::fmax(o[e], f[e]);
        } else {
          o[e] += f[e];
        }
      }
    }
    for (std::size_t e = bins * task.bin_width; e < task.slot; ++e) total[e] += from[e];
  }
  // G = L L', packed by rows.
  const auto at = [](std::size_t i, std::size_t j) { return i * (i + 1) / 2 + j; };
  std::vector<double> factor(
      total.begin() + static_cast<std::ptrdiff_t>(bins * task.bin_width),
      total.begin() + static_cast<std::ptrdiff_t>(bins * task.bin_width + m * (m + 1) / 2));
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      double sum = factor[at(i, j)];
      for (std::size_t k = 0; k < j; ++k) sum -= factor[at(i, k)] * factor[at(j, k)];
      if (i == j) {
        if (!(sum > 0.0) || !std::isfinite(sum)) return false;
        factor[at(i, i)] = std::sqrt(sum);
      } else {
        factor[at(i, j)] = sum / factor[at(j, j)];
      }
    }
  }
  for (std::size_t b = 0; b < bins; ++b) {
    if (std::isnan(total[b * task.bin_width + BIN_MIN])) return false;
  }
  // Only the bins that hold records are kept.
  bins_.reserve(total.size());
  for (std::size_t b = 0; b < bins; ++b) {
    const double* o = total.data() + b * task.bin_width;
    if (o[BIN_COUNT] > 0.0) bins_.insert(bins_.end(), o, o + task.bin_width);
  }
  gram_factor_ = std::move(factor);
  intercept_ = total.back() == 0.0;
  sum_ra_.assign(total.end() - static_cast<std::ptrdiff_t>(m + 1), total.end() - 1);
  sum_a_.assign(m, 0.0);
  for (std::size_t b = 0; b < bins_.size(); b += task.bin_width) {
    for (std::size_t q = 0; q < m; ++q) sum_a_[q] += bins_[b + BIN_A + q];
  }
  bin_sigma_ = anchor[p];
  // Coarse bins of COARSE_BINS fine ones each (count and mean residual),
  // and the totals of r and r^2, for the point of bounds().
  coarse_.clear();
  total_sum_ = total_squares_ = 0.0;
  double count = 0.0, sum = 0.0;
  std::size_t in_group = 0;
  for (std::size_t b = 0; b < bins_.size(); b += task.bin_width) {
    count += bins_[b + BIN_COUNT];
    sum += bins_[b + BIN_SUM];
    total_sum_ += bins_[b + BIN_SUM];
    total_squares_ += bins_[b + BIN_SQUARES];
    if (++in_group == COARSE_BINS || b + task.bin_width == bins_.size()) {
      coarse_.push_back(count);
      coarse_.push_back(sum / count);
      count = sum = 0.0;
      in_group = 0;
    }
  }
  return true;
}

ProfileBounds ProfileMaximizer::bounds(double gamma1) const {
  const double infinite = std::numeric_limits<double>::infinity();
  if (bins_.empty()) return {-infinite, infinite};
  // The records' count in the log-likelihood: their weights' sum with case
  // weights (each record's terms then weighted, in the bins' sums too).
  const double n = blocked_.weights.empty() ? static_cast<double>(inputs_[0]) : blocked_.weight_sum;
  const auto p = static_cast<std::size_t>(inputs_[1]);
  const std::size_t m = p + 1;
  const std::size_t width = BIN_A + m;
  const double g1[1] = {gamma1};
  const double lambda = quor::gamma1_to_lambda(g1)[0];
  const double delta = lambda / std::sqrt(1.0 + lambda * lambda);
  const double mu = ROOT_TWO_OVER_PI * delta;
  // The point: z = tau r + shift, from the anchor's (tau, mu) moved to the
  // maximum over (tau, shift) (shift only with an intercept) of the
  // likelihood with each coarse bin's records at its mean (damped Newton
  // steps on that concave function of two variables); the bound holds at
  // any point, this one only makes it tight.
  double tau = std::sqrt(1.0 - mu * mu) / bin_sigma_;
  double shift = mu;
  if (lambda != 0.0) {
    const std::size_t coarse = coarse_.size() / 2;
    const auto approx = [&](double t, double sh, double* grad, double* hess) {
      double v = n * std::log(t) -
                 0.5 * (t * t * total_squares_ + 2.0 * t * sh * total_sum_ + n * sh * sh);
      double gt = n / t - (t * total_squares_ + sh * total_sum_), gs = -(t * total_sum_ + n * sh);
      double htt = -n / (t * t) - total_squares_, hts = -total_sum_, hss = -n;
      for (std::size_t c = 0; c < coarse; ++c) {
        const double count = coarse_[2 * c], r = coarse_[2 * c + 1];
        const double arg = lambda * (t * r + sh);
        double ratio = 0.0;
        v += count * normal::log_2cdf(arg, ratio);
        const double d2 = -ratio * (arg + ratio);
        gt += count * lambda * ratio * r;
        gs += count * lambda * ratio;
        htt += count * lambda * lambda * d2 * r * r;
        hts += count * lambda * lambda * d2 * r;
        hss += count * lambda * lambda * d2;
      }
      grad[0] = gt;
      grad[1] = gs;
      hess[0] = htt;
      hess[1] = hts;
      hess[2] = hss;
      return v;
    };
    double grad[2], hess[3];
    double v = approx(tau, shift, grad, hess);
    for (int it = 0; it < ANCHOR_STEPS && std::isfinite(v); ++it) {
      double dt = 0.0, ds = 0.0;
      if (intercept_) {
        const double det = hess[0] * hess[2] - hess[1] * hess[1];
        if (!(det > 0.0) || !(hess[0] < 0.0)) break;
        dt = -(hess[2] * grad[0] - hess[1] * grad[1]) / det;
        ds = -(hess[0] * grad[1] - hess[1] * grad[0]) / det;
      } else {
        if (!(hess[0] < 0.0)) break;
        dt = -grad[0] / hess[0];
      }
      const double decrement = 0.5 * (grad[0] * dt + grad[1] * ds);
      double step = 1.0;
      bool moved = false;
      for (int h = 0; h < 30; ++h, step /= 2.0) {
        const double t = tau + step * dt;
        if (!(t > 0.0)) continue;
        double g2[2], h2[3];
        const double v2 = approx(t, shift + step * ds, g2, h2);
        if (v2 > v) {
          tau = t;
          shift += step * ds;
          v = v2;
          std::copy(g2, g2 + 2, grad);
          std::copy(h2, h2 + 3, hess);
          moved = true;
          break;
        }
      }
      if (!moved || decrement < ANCHOR_DECREMENT) break;
    }
  }
  // The value: exact in the squares, log(2 Phi) above its tangent at each
  // bin's middle (it is concave); the gradient: lambda phi/Phi at each bin's
  // middle, each record's error bounded by the slope of phi/Phi over its
  // bin (its derivative lies in (-1, 0) and rises with the argument).
  double value = n * (std::log(tau) - 0.5 * std::log(2.0 * std::numbers::pi));
  double low = value;  // log(2 Phi) above its chord over each bin instead
  std::vector<double> g(m, 0.0);
  double error2 = 0.0;
  for (std::size_t b = 0; b < bins_.size(); b += width) {
    const double* o = bins_.data() + b;
    const double count = o[BIN_COUNT];
    const double z_lo = tau * o[BIN_MIN] + shift;
    const double z_hi = tau * o[BIN_MAX] + shift;
    const double z_mid = 0.5 * (z_lo + z_hi);
    double ratio = 0.0;
    const double log2cdf = normal::log_2cdf(lambda * z_mid, ratio);
    const double sum_z = tau * o[BIN_SUM] + count * shift;
    const double squares = -0.5 * (tau * tau * o[BIN_SQUARES] + 2.0 * tau * shift * o[BIN_SUM] +
                                   count * shift * shift);
    value += squares + count * log2cdf + lambda * ratio * (sum_z - count * z_mid);
    const double at_lo = normal::log_2cdf(lambda * z_lo);
    if (z_hi > z_lo) {
      const double at_hi = normal::log_2cdf(lambda * z_hi);
      low += squares + count * at_lo + (at_hi - at_lo) * (sum_z - count * z_lo) / (z_hi - z_lo);
    } else {
      low += squares + count * at_lo;
    }
    for (std::size_t q = 0; q < m; ++q) g[q] += lambda * ratio * o[BIN_A + q];
    if (lambda != 0.0 && z_hi > z_lo) {
      // |(phi/Phi)'(t)| = m (t + m), m = phi/Phi, at the bin's least t;
      // below SLOPE_FORMULA_FLOOR (where t + m cancels) its bound 1.
      const double t = lambda * (lambda > 0.0 ? z_lo : z_hi);
      double slope = 1.0;
      if (t >= SLOPE_FORMULA_FLOOR) {
        const double mt = normal::density_over_cdf(t);
        slope = std::fmin(1.0, mt * (t + mt));
      }
      const double e = lambda * lambda * slope * 0.5 * (z_hi - z_lo);
      error2 += count * e * e;
    }
  }
  // The linear part: sum of -z a = -(tau sum r a + shift sum a), and n/tau.
  for (std::size_t q = 0; q < m; ++q) g[q] -= tau * sum_ra_[q] + shift * sum_a_[q];
  g[p] += n / tau;
  const auto at = [](std::size_t i, std::size_t j) { return i * (i + 1) / 2 + j; };
  double norm2 = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    double sum = g[i];
    for (std::size_t q = 0; q < i; ++q) sum -= gram_factor_[at(i, q)] * g[q];
    g[i] = sum / gram_factor_[at(i, i)];
    norm2 += g[i] * g[i];
  }
  const double rise = std::sqrt(norm2) + std::sqrt(error2);
  const double bound = value + 0.5 * rise * rise;
  // Penalized, both bounds move down by Q(gamma1), a known function of
  // gamma1 alone: the penalized profile lies between them exactly as the
  // log-likelihood's profile lies between the unpenalized ones.
  const double q = penalized_ ? penalty(gamma1) : 0.0;
  return {std::isfinite(low) ? low - q : -infinite, std::isfinite(bound) ? bound - q : infinite};
}

ProfileMaximizer ProfileMaximizer::twin() const {
  skewreg::Options options;
  options.max_evaluations = max_evaluations_;
  options.max_iterations = max_iterations_;
  options.threads = threads_asked_;
  options.cancel = cancel_;
  options.weights = blocked_.weights;
  options.method = penalized_ ? skewreg::Method::mple : skewreg::Method::ml;
  return ProfileMaximizer(xy_, inputs_[0], covariates_, options);
}

skewreg::Problem profile_grid(ProfileMaximizer& maximizer, std::span<const double> xy,
                              std::int32_t records, std::int32_t covariates,
                              std::span<const double> fitted, std::vector<ProfilePoint>& points) {
  const auto n = static_cast<std::size_t>(records);
  const auto p = static_cast<std::size_t>(covariates + 1);
  const std::size_t np = p + 2;
  const quor::ColumnMajor x{xy.first(n * p), n, p};
  const std::span<const double> y = xy.subspan(n * p, n);
  points.assign(static_cast<std::size_t>(2 * PROFILE_HALF + 1), ProfilePoint{});

  // The ends: the half-normal limits, one after the other (each holds a
  // vector of n residuals while it is solved).
  skewreg::Problem limits_problem;
  const auto ends = [&] {
    for (const int side : {-1, 1}) {
      half_normal::Limit lim = half_normal::limit(x, y, side, maximizer.weights());
      if (!lim.ok) {
        limits_problem = lim.problem;
        return;
      }
      ProfilePoint& end = points[side < 0 ? 0 : points.size() - 1];
      end.u = side;
      end.gamma1 = side * MAX_GAMMA1;
      end.log_likelihood = lim.log_likelihood;
      end.param = half_normal::centred(lim);
      end.param[np - 1] = end.gamma1;
      end.limit = true;
    }
  };

  // The chains, each started from the fitted point: on the fitted side of
  // gamma1 = 0, one outward from the fit to the end and one inward from the
  // fit to the first point off 0; and one from gamma1 = 0 through the other
  // side to its end (at gamma1 = 0 the model is the normal one, whose
  // maximum any start reaches in a few steps). Each point depends only on
  // those before it on its chain, and the chains are the same for every
  // number of threads, so they may run at once.
  const double u_fit = u_of_gamma1(fitted[np - 1]);
  const std::int32_t side = u_fit >= 0.0 ? 1 : -1;
  const std::int32_t beyond = std::min(
      PROFILE_HALF, static_cast<std::int32_t>(std::floor(std::fabs(u_fit) * PROFILE_HALF)) + 1);
  // `count` points from index `from` by `direction`.
  struct Chain {
    std::int32_t from, count, direction;
  };
  const std::array<Chain, 3> chains = {Chain{side * beyond, PROFILE_HALF - beyond, side},
                                       Chain{side * (beyond - 1), beyond - 1, -side},
                                       Chain{0, PROFILE_HALF, -side}};
  const auto run_chain = [&](const Chain& c, ProfileMaximizer& m) {
    // The chain's latest points (at most EXTRAPOLATION_POINTS), the latest
    // first: where each was reached, and its u.
    std::array<std::vector<double>, EXTRAPOLATION_POINTS> earlier;
    std::array<double, EXTRAPOLATION_POINTS> u_earlier{};
    std::size_t known = 1;
    earlier[0].assign(fitted.begin(), fitted.end());
    u_earlier[0] = u_fit;
    std::vector<double> start(np);
    for (std::int32_t step = 0, k = c.from; step < c.count; ++step, k += c.direction) {
      const double u = u_of_index(k);
      // The start: the polynomial through the latest points, of the highest
      // degree whose sigma stays above the floor.
      for (std::size_t used = known; used >= 1; --used) {
        extrapolate(std::span(earlier).first(used), std::span(u_earlier).first(used), u, start);
        if (used == 1 || start[p] > SIGMA_EXTRAPOLATION_FLOOR * earlier[0][p]) break;
      }
      ProfilePoint& point = points[static_cast<std::size_t>(k + PROFILE_HALF)];
      point.u = u;
      point.gamma1 = gamma1_of_u(u);
      point.log_likelihood = m.maximize(point.gamma1, start);
      point.param = start;
      if (u == u_earlier[0]) {
        // The chain's first point at the fitted u itself (a fit at gamma1 =
        // 0, say) takes the fit's place: the interpolation nodes stay
        // distinct.
        earlier[0] = start;
        continue;
      }
      std::rotate(earlier.rbegin(), earlier.rbegin() + 1, earlier.rend());
      std::rotate(u_earlier.rbegin(), u_earlier.rbegin() + 1, u_earlier.rend());
      earlier[0] = start;
      u_earlier[0] = u;
      known = std::min(known + 1, EXTRAPOLATION_POINTS);
    }
  };
  if (maximizer.threads_asked() <= 1) {
    ends();
    if (limits_problem) return limits_problem;
    for (const Chain& c : chains) run_chain(c, maximizer);
  } else if (maximizer.threads() > 1) {
    // Threads within each evaluation: the chains in turn on them, the ends
    // beside them.
    side_by_side(2, [&](std::size_t i) {
      if (i == 0) {
        for (const Chain& c : chains) run_chain(c, maximizer);
      } else {
        ends();
      }
    });
  } else {
    // Data too small for threads within an evaluation: the chains side by
    // side, the second and third on maximizers of their own, and the ends
    // beside them.
    ProfileMaximizer twin1 = maximizer.twin();
    ProfileMaximizer twin2 = maximizer.twin();
    ProfileMaximizer* const maximizers[] = {&maximizer, &twin1, &twin2};
    side_by_side(chains.size() + 1, [&](std::size_t i) {
      if (i < chains.size()) {
        run_chain(chains[i], *maximizers[i]);
      } else {
        ends();
      }
    });
  }
  if (limits_problem) return limits_problem;
  return {};
}

}  // namespace fit
