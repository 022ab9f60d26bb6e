// Profile-likelihood intervals of every parameter: each end a root of the
// signed root of the likelihood ratio, found by maximizations with that
// parameter held fixed, on the fit's blocks and threads.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "fit_internal.hpp"
#include "normal.hpp"
#include "pool.hpp"
#include "profile_intervals.hpp"
#include "quor.hpp"
#include "toms611.hpp"

namespace fit {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// The signed root is matched to this absolute tolerance, or the bracket
// shrunk to this relative width, whichever comes first.
constexpr double ROOT_TOLERANCE = 1e-8;
constexpr double BRACKET_TOLERANCE = 1e-12;
constexpr int ROOT_STEPS = 80;
// Steps outward from the Wald end, each doubling the distance, before an
// end is given up as unbounded.
constexpr int EXPANSIONS = 40;
// A constrained maximum within this fraction of the skewness limit reached
// the half-normal limit.
constexpr double AT_LIMIT = 1e-7;

// The deviance with parameter `fixed` held at `value` (and, with
// `hold_gamma1`, gamma1 held at 0 besides): the other parameters are the
// minimizer's.
class HeldFixed final : public toms611::Problem {
 public:
  HeldFixed(Deviance& full, std::size_t np, std::size_t fixed, double value, bool hold_gamma1)
      : full_(full), held_(np, false), point_(np), g_(np), h_(np * (np + 1) / 2) {
    held_[fixed] = true;
    point_[fixed] = value;
    if (hold_gamma1) {
      held_[np - 1] = true;
      if (fixed != np - 1) point_[np - 1] = 0.0;
    }
  }
  void objective(std::int32_t, std::span<const double> x, std::int32_t& nf, double& f) override {
    expand(x);
    full_.objective(static_cast<std::int32_t>(point_.size()), point_, nf, f);
  }
  void derivatives(std::int32_t, std::span<const double> x, std::int32_t& nf, std::span<double> g,
                   std::span<double> h) override {
    expand(x);
    full_.derivatives(static_cast<std::int32_t>(point_.size()), point_, nf, g_, h_);
    const std::size_t np = point_.size();
    for (std::size_t i = 0, r = 0; i < np; ++i) {
      if (held_[i]) continue;
      g[r] = g_[i];
      for (std::size_t j = 0, c = 0; j <= i; ++j) {
        if (held_[j]) continue;
        h[r * (r + 1) / 2 + c] = h_[i * (i + 1) / 2 + j];
        ++c;
      }
      ++r;
    }
  }
  std::span<const double> point() const { return point_; }
  void expand(std::span<const double> x) {
    for (std::size_t i = 0, r = 0; i < point_.size(); ++i) {
      if (!held_[i]) point_[i] = x[r++];
    }
  }

 private:
  Deviance& full_;
  std::vector<bool> held_;
  std::vector<double> point_;
  std::vector<double> g_, h_;
};

struct Profiler {
  std::span<const double> xy;
  std::vector<std::int32_t> inputs;
  const quor::Blocked* blocked;
  const skewreg::Options* options;
  std::size_t np;
  // Under mple at the normal fit: gamma1 stays at 0, the penalty's cusp,
  // where the penalized objective's maximum over gamma1 lies for every
  // point near the fit (the cusp's −|gamma1|^(2/3) outweighs any slope)
  // and which no minimization can reach.
  bool hold_gamma1 = false;

  // The profile log-likelihood at theta_j = value from `start` (the other
  // parameters, np - 1 of them, updated to the maximum); whether the
  // maximum reached the half-normal limit in `limit`.
  double at(std::size_t j, double value, std::vector<double>& start, bool& limit) const {
    // Held at gamma1 = 0 the penalty is 0: the normal model's own profile.
    const bool hold = hold_gamma1 && j + 1 != np;
    const bool penalized = options->method == skewreg::Method::mple && !hold;
    Deviance full(inputs, xy, Evaluation{nullptr, {}, 0.0, false, blocked, nullptr, penalized});
    HeldFixed held(full, np, j, value, hold);
    const auto n = static_cast<std::int32_t>(np - 1 - (hold ? 1 : 0));
    std::vector<std::int32_t> iv(static_cast<std::size_t>(LIV), 0);
    std::vector<double> v(static_cast<std::size_t>(lv_for(n)), 0.0);
    std::vector<double> d(static_cast<std::size_t>(n), 1.0);
    toms611::DEFLT(toms611::ALG_GENERAL, iv, LIV, static_cast<std::int32_t>(v.size()), v);
    iv[toms611::OUTLEV - 1] = 0;
    iv[toms611::PRUNIT - 1] = 0;
    iv[toms611::MXFCAL - 1] = options->max_evaluations;
    iv[toms611::MXITER - 1] = options->max_iterations;
    toms611::HUMSL(n, d, start, held, iv, LIV, static_cast<std::int32_t>(v.size()), v);
    held.expand(start);
    std::int32_t nf = 1;
    double dev = 0.0;
    full.objective(static_cast<std::int32_t>(np), held.point(), nf, dev);
    limit = std::fabs(held.point()[np - 1]) >= skewreg::GAMMA1_LIMIT * (1.0 - AT_LIMIT);
    return -dev / 2.0;
  }
};

}  // namespace

skewreg::Problem profile_intervals(const skewreg::Result& r, std::span<const double> xy,
                                   const skewreg::Options& options, double level,
                                   std::vector<double>& lower, std::vector<double>& upper,
                                   std::vector<bool>& at_limit) {
  const auto np = static_cast<std::size_t>(r.parameters);
  lower.assign(np, NaN);
  upper.assign(np, NaN);
  at_limit.assign(2 * np, false);
  const auto n = static_cast<std::size_t>(r.records);
  const std::size_t p = np - 2;
  if (r.estimates.size() != np || xy.size() != n * (p + 1)) return {};
  for (const double e : r.estimates) {
    if (!std::isfinite(e)) return {};  // aliased parameters or the half-normal limit
  }
  const Blocking& blocking = current_blocking();
  const std::size_t block_size = std::max<std::size_t>(blocking.block_size, 1);
  std::vector<double> sums(quor::blocked_sums_size(n, p, block_size));
  Pool pool(threads_for(n, options.threads, blocking), options.cancel);
  if (!options.weights.empty() && options.weights.size() != n) return {};
  quor::Blocked blocked{block_size, &pool, sums, quor::Kernels::accurate};
  blocked.constant = r.intercept;
  blocked.weights = options.weights;
  blocked.weight_sum = case_weights(options.weights, r.records).sum;
  const Profiler prof{xy,       {static_cast<std::int32_t>(n), static_cast<std::int32_t>(p), 0},
                      &blocked, &options,
                      np,       r.normal_fit};
  const double z = normal::qnorm((1.0 + level) / 2.0);
  // The objective of the reported point: under mple the penalized one,
  // which the maximizations with a parameter held fixed follow too.
  const double top = r.penalized_log_likelihood();
  return guarded([&] {
    for (std::size_t j = 0; j < np; ++j) {
      const double est = r.estimates[j];
      double se = j < r.standard_errors.size() ? r.standard_errors[j] : NaN;
      if (!(se > 0.0) || !std::isfinite(se)) se = std::max(1e-3, 0.1 * std::fabs(est));
      for (const int side : {-1, 1}) {
        std::vector<double> others;
        for (std::size_t i = 0; i < np; ++i) {
          if (i != j && !(r.normal_fit && i + 1 == np)) others.push_back(r.estimates[i]);
        }
        bool limit = false;
        // g(v) = signed root − side·z: −side·z at the estimate, side·(…) past the end.
        const auto g = [&](double v) {
          const double l = prof.at(j, v, others, limit);
          const double rr = std::sqrt(std::max(0.0, 2.0 * (top - l)));
          return (v >= est ? rr : -rr) - side * z;
        };
        // The parameter's own range: sigma above 0, gamma1 inside the limit.
        const auto clamp = [&](double v) {
          if (j == p) return std::max(v, est * 1e-6);
          if (j == p + 1) return std::clamp(v, -skewreg::GAMMA1_LIMIT, skewreg::GAMMA1_LIMIT);
          return v;
        };
        double in = est;
        double g_in = -side * z;
        double step = z * se;
        double out = NaN;
        double g_out = NaN;
        bool bounded = false;
        for (int k = 0; k < EXPANSIONS; ++k, step *= 2.0) {
          const double v = clamp(est + side * step);
          const double gv = g(v);
          if (limit && j + 1 != np) {
            at_limit[2 * j + (side > 0)] = true;
            break;
          }
          if ((gv > 0.0) == (side > 0) || gv == 0.0) {
            out = v;
            g_out = gv;
            break;
          }
          in = v;
          g_in = gv;
          if (v == clamp(v + side * step * 2.0)) {
            bounded = true;  // at the end of the range without crossing
            break;
          }
        }
        double end = NaN;
        if (bounded) {
          end = in;
        } else if (std::isfinite(out)) {
          // Regula falsi with the Illinois halving, on [in, out].
          int kept = 0;
          for (int k = 0; k < ROOT_STEPS; ++k) {
            double m = out - g_out * (out - in) / (g_out - g_in);
            if (!(m > std::min(in, out) && m < std::max(in, out))) m = 0.5 * (in + out);
            const double gm = g(m);
            if (limit && j + 1 != np) {
              at_limit[2 * j + (side > 0)] = true;
              m = NaN;
              end = NaN;
              break;
            }
            end = m;
            if (std::fabs(gm) < ROOT_TOLERANCE ||
                std::fabs(out - in) < BRACKET_TOLERANCE * std::max(1.0, std::fabs(m))) {
              break;
            }
            if ((gm > 0.0) == (g_out > 0.0)) {
              out = m;
              g_out = gm;
              if (kept == -1) g_in /= 2.0;
              kept = -1;
            } else {
              in = m;
              g_in = gm;
              if (kept == 1) g_out /= 2.0;
              kept = 1;
            }
          }
        }
        (side < 0 ? lower : upper)[j] = end;
      }
    }
  });
}

}  // namespace fit

namespace skewreg {

Problem profile_intervals(const Analysis& a, std::span<const double> xy, double level,
                          std::vector<double>& lower, std::vector<double>& upper) {
  if (a.status != Status::ok) return {Status::invalid_data, "there is no fitted result to profile"};
  if (Problem p = validate_level(level); p) return p;
  std::vector<bool> at_limit;
  return fit::profile_intervals(a.reported(), xy, a.settings.fit, level, lower, upper, at_limit);
}

}  // namespace skewreg
