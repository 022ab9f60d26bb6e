// The profile log-likelihood of gamma1: the grid in the shape scale, the
// maximization over beta and sigma at fixed gamma1 by the fit's minimizer,
// the chains of warm-started maximizations and the limits at the ends.

#include "profile.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

#include "console.hpp"
#include "fit_internal.hpp"
#include "half_normal.hpp"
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
// Parameter vectors of up to this many entries, and information matrices of
// up to this many entries, live on the stack in the callbacks.
constexpr std::size_t STACK_PARAMS = 64;
constexpr std::size_t STACK_ENTRIES = 32 * 32;
// A warm start extrapolated to less than this fraction of the last sigma
// falls back to the last point itself.
constexpr double SIGMA_EXTRAPOLATION_FLOOR = 0.5;

// The best point the minimizer has evaluated during the current
// maximization on this thread: its deviance and its p + 1 coordinates.
// `blocked`: the block sums the evaluations use.
struct BestPoint {
  double deviance = std::numeric_limits<double>::infinity();
  std::span<double> x;
  const quor::Blocked* blocked = nullptr;
};
thread_local BestPoint* current_best = nullptr;

// The console the likelihood is handed; nothing is ever written to it.
console::Console& silent() {
  thread_local console::Console none;
  return none;
}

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

// The full parameter vector (beta, sigma, gamma1) of the free ones and the
// fixed gamma1, in storage on the stack for all but very large models.
class FullParam {
 public:
  FullParam(std::span<const double> free, double gamma1) {
    const std::size_t np = free.size() + 1;
    if (np > STACK_PARAMS) heap_.resize(np);
    view_ = heap_.empty() ? std::span<double>(stack_.data(), np) : std::span<double>(heap_);
    for (std::size_t i = 0; i < free.size(); ++i) view_[i] = free[i];
    view_[np - 1] = gamma1;
  }
  std::span<const double> view() const { return view_; }

 private:
  std::array<double, STACK_PARAMS> stack_;
  std::vector<double> heap_;
  std::span<double> view_;
};

// Deviance at (X, gamma1 = ufparm); the fit's penalty for sigma <= 0.
void profile_f(std::int32_t n_free, std::span<const double> free, std::int32_t& /*nf*/,
               double& dev, std::span<std::int32_t> inputs, std::span<double> xy, double& gamma1) {
  const Data data = unpack(n_free, free.size(), inputs, xy);
  const double sigma = free[static_cast<std::size_t>(n_free) - 1];
  if (sigma <= 0.0) {
    dev = (1.0 - sigma) * PENALTY_FACTOR;
    return;
  }
  const FullParam cp(free, gamma1);
  dev = current_best != nullptr && current_best->blocked != nullptr
            ? quor::quor_dev(cp.view(), data.x, data.y, false, silent(), *current_best->blocked)
            : quor::quor_dev(cp.view(), data.x, data.y, false, silent());
  if (current_best != nullptr && dev < current_best->deviance) {
    current_best->deviance = dev;
    for (std::size_t i = 0; i < free.size(); ++i) current_best->x[i] = free[i];
  }
}

// Gradient and Hessian of the deviance in (beta, sigma) at fixed gamma1:
// the leading entries and block of the full ones; zero for sigma <= 0.
void profile_gh(std::int32_t n_free, std::span<const double> free, std::int32_t& /*nf*/,
                std::span<double> dev_g, std::span<double> dev_h, std::span<std::int32_t> inputs,
                std::span<double> xy, double& gamma1) {
  const Data data = unpack(n_free, free.size(), inputs, xy);
  const auto nf = static_cast<std::size_t>(n_free);
  const std::size_t np = nf + 1;
  if (free[nf - 1] <= 0.0) {
    for (std::size_t i = 0; i < nf; ++i) dev_g[i] = 0.0;
    for (std::size_t k = 0; k < nf * (nf + 1) / 2; ++k) dev_h[k] = 0.0;
    return;
  }
  const FullParam cp(free, gamma1);
  std::array<double, STACK_ENTRIES> stack_info;
  std::array<double, STACK_PARAMS> stack_grad;
  std::vector<double> heap_info;
  std::vector<double> heap_grad;
  std::span<double> info(stack_info.data(), std::min(np * np, STACK_ENTRIES));
  std::span<double> grad(stack_grad.data(), std::min(np, STACK_PARAMS));
  if (np * np > STACK_ENTRIES) {
    heap_info.resize(np * np);
    info = heap_info;
  }
  if (np > STACK_PARAMS) {
    heap_grad.resize(np);
    grad = heap_grad;
  }
  if (current_best != nullptr && current_best->blocked != nullptr) {
    quor::quor_dev_gh(cp.view(), data.x, data.y, grad, info, false, silent(), *current_best->blocked);
  } else {
    quor::quor_dev_gh(cp.view(), data.x, data.y, grad, info, false, silent());
  }
  for (std::size_t i = 0; i < nf; ++i) dev_g[i] = grad[i];
  for (std::size_t i = 1; i <= nf; ++i) {
    for (std::size_t j = 1; j <= i; ++j) {
      dev_h[i * (i - 1) / 2 + j - 1] = info[(j - 1) * np + (i - 1)] * 2.0;
    }
  }
}

// Makes `best` the record of the callbacks on this thread while it lives.
class BestScope {
 public:
  explicit BestScope(BestPoint* best) : previous_(current_best) { current_best = best; }
  ~BestScope() { current_best = previous_; }
  BestScope(const BestScope&) = delete;
  BestScope& operator=(const BestScope&) = delete;

 private:
  BestPoint* previous_;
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
    : xy_(const_cast<double*>(xy.data()), xy.size()),
      npar_(covariates + 3),
      step_(static_cast<std::size_t>(covariates + 2), 1.0),
      iv_(static_cast<std::size_t>(LIV), 0),
      v_(static_cast<std::size_t>(lv_for(covariates + 2)), 0.0),
      best_(static_cast<std::size_t>(covariates + 2), 0.0),
      inputs_{records, covariates + 1, 0},
      covariates_(covariates),
      threads_asked_(options.threads),
      max_evaluations_(options.max_evaluations),
      max_iterations_(options.max_iterations),
      block_sums_(quor::blocked_sums_size(static_cast<std::size_t>(records),
                                          static_cast<std::size_t>(covariates + 1),
                                          std::max<std::size_t>(current_blocking().block_size, 1))),
      pool_(threads_for(static_cast<std::size_t>(records), options.threads, current_blocking())),
      blocked_{std::max<std::size_t>(current_blocking().block_size, 1), &pool_, block_sums_} {}

double ProfileMaximizer::maximize(double gamma1, std::span<double> param) {
  const std::int32_t n_free = npar_ - 1;
  const auto nf = static_cast<std::size_t>(n_free);
  const auto liv = static_cast<std::int32_t>(iv_.size());
  const auto lv = static_cast<std::int32_t>(v_.size());
  toms611::DEFLT(ALG, iv_, liv, lv, v_);
  iv_[toms611::OUTLEV - 1] = 0;
  iv_[toms611::PRUNIT - 1] = 0;
  if (iv_[0] == 12) {
    iv_[toms611::MXFCAL - 1] = max_evaluations_;
    iv_[toms611::MXITER - 1] = max_iterations_;
  }
  for (double& d : step_) d = 1.0;
  BestPoint best{std::numeric_limits<double>::infinity(), best_, &blocked_};
  const BestScope scope(&best);
  double fixed = gamma1;
  toms611::HUMSL(n_free, step_, param.first(nf), profile_f, profile_gh, iv_, liv, lv, v_,
                 inputs_, xy_, fixed);
  if (std::isfinite(best.deviance)) {
    for (std::size_t i = 0; i < nf; ++i) param[i] = best_[i];
  }
  param[nf] = gamma1;
  return -(best.deviance / 2.0);
}

ProfileMaximizer ProfileMaximizer::twin() const {
  skewreg::Options options;
  options.max_evaluations = max_evaluations_;
  options.max_iterations = max_iterations_;
  options.threads = threads_asked_;
  return ProfileMaximizer(xy_, inputs_[0], covariates_, options);
}

double ProfileMaximizer::log_likelihood(std::span<const double> param) {
  const Data data = unpack(npar_ - 1, param.size() - 1, inputs_, xy_);
  return -(quor::quor_dev(param, data.x, data.y, false, silent(), blocked_) / 2.0);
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

  // The ends.
  for (const int side : {-1, 1}) {
    half_normal::Limit lim = half_normal::limit(x, y, side);
    if (!lim.ok) return lim.problem;
    ProfilePoint& end = points[side < 0 ? 0 : points.size() - 1];
    end.u = side;
    end.gamma1 = side * MAX_GAMMA1;
    end.log_likelihood = lim.log_likelihood;
    end.param = half_normal::centred(lim);
    end.param[np - 1] = end.gamma1;
    end.limit = true;
  }

  // The chains: upward from the first grid point above the fitted gamma1
  // to the middle of the way to the upper end, and from the last interior
  // point inward to meet it, started from the limit there; the same
  // downward. Each point depends only on those before it on its chain, and
  // the four chains are the same for every number of threads, so they may
  // run at once.
  const double u_fit = u_of_gamma1(fitted[np - 1]);
  auto first_up = static_cast<std::int32_t>(std::floor(u_fit * PROFILE_HALF)) + 1;
  first_up = std::max(-PROFILE_HALF + 1, std::min(PROFILE_HALF, first_up));
  const std::int32_t first_down = first_up - 1;
  // Chain from index `from` by `direction` while the index stays strictly
  // between `stop` and the far side, started from `begin` at u_begin.
  struct Chain {
    std::int32_t from, stop, direction;
    std::span<const double> begin;
    double u_begin;
  };
  const std::int32_t last_up = PROFILE_HALF - 1;
  const std::int32_t last_down = -PROFILE_HALF + 1;
  const std::int32_t middle_up = first_up + (last_up - first_up + 1) / 2;          // first of the inward chain
  const std::int32_t middle_down = first_down - (first_down - last_down + 1) / 2;  // first of its inward chain
  const std::vector<Chain> chains = {
      {first_up, middle_up, 1, fitted, u_fit},
      {last_up, middle_up - 1, -1, points.back().param, 1.0},
      {first_down, middle_down, -1, fitted, u_fit},
      {last_down, middle_down + 1, 1, points.front().param, -1.0},
  };
  const auto run_chain = [&](const Chain& c, ProfileMaximizer& m) {
    std::vector<double> last(c.begin.begin(), c.begin.end());
    std::vector<double> before;
    double u_last = c.u_begin;
    double u_before = 0.0;
    std::vector<double> start(np);
    for (std::int32_t k = c.from; k > -PROFILE_HALF && k < PROFILE_HALF &&
                                  (c.direction > 0 ? k < c.stop : k > c.stop);
         k += c.direction) {
      const double u = u_of_index(k);
      start = last;
      if (!before.empty() && u_last != u_before) {
        const double t = (u - u_last) / (u_last - u_before);
        for (std::size_t i = 0; i + 1 < np; ++i) start[i] = last[i] + (last[i] - before[i]) * t;
        if (!(start[p] > SIGMA_EXTRAPOLATION_FLOOR * last[p])) start = last;
      }
      ProfilePoint& point = points[static_cast<std::size_t>(k + PROFILE_HALF)];
      point.u = u;
      point.gamma1 = gamma1_of_u(u);
      point.log_likelihood = m.maximize(point.gamma1, start);
      point.param = start;
      before = std::move(last);
      u_before = u_last;
      last = start;
      u_last = u;
    }
  };
  if (maximizer.threads() == 1 && maximizer.threads_asked() > 1) {
    // Data too small for threads within an evaluation: the chains run side
    // by side, each on a maximizer of its own.
    ProfileMaximizer twin1 = maximizer.twin();
    ProfileMaximizer twin2 = maximizer.twin();
    ProfileMaximizer twin3 = maximizer.twin();
    ProfileMaximizer* const twins[] = {&twin1, &twin2, &twin3};
    side_by_side(chains.size(), [&](std::size_t i) {
      run_chain(chains[i], i == 0 ? maximizer : *twins[i - 1]);
    });
  } else {
    for (const Chain& c : chains) run_chain(c, maximizer);
  }
  return {};
}

}  // namespace fit
