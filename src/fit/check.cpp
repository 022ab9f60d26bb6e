// The check of a fit's skewness: the profile of gamma1, the refits from its
// interior maxima, the verdict interior or boundary, the reported point and
// the profile-likelihood interval of gamma1.

#include "skewreg/check.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <memory>
#include <optional>
#include <array>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fit_internal.hpp"
#include "half_normal.hpp"
#include "mple.hpp"
#include "normal.hpp"
#include "profile.hpp"
#include "progress.hpp"
#include "quor.hpp"

namespace skewreg {
namespace {

using fit::ProfilePoint;
using quor::MAX_GAMMA1;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// The share of the check's time its profile grid takes, roughly (told to
// the progress sink when the grid is done).
constexpr double GRID_SHARE = 0.7;
// The interval's ends: the root finding on the profile stops when the level
// is met to this tolerance in log-likelihood (relative to max(1, |level|)),
// when the bracket is this narrow in u, or after this many steps.
constexpr double ROOT_LOG_LIKELIHOOD_TOLERANCE = 1e-9;
constexpr double ROOT_U_TOLERANCE = 1e-12;
constexpr int ROOT_STEPS = 60;
// Points placed between the grid's last interior point and an end towards
// which the profile rises (see refine_ends).
constexpr int END_POINTS = 5;
// Each of them lies this many times closer to the limit in 1 - |u| than the
// one before.
constexpr double END_RATIO = 4.0;
// Between two neighbouring profile points on the same side of the
// interval's level, the profile is looked at once more, half way in u,
// when either of them lies within this much log-likelihood of the level:
// a dip below it (or a rise above it) there splits a piece.
constexpr double LEVEL_MARGIN = 1.0;
// The step in u beside a converged fit at which the profile is looked at
// when a grid point beside the fit stands higher.
constexpr double LOCAL_STEP = 1e-4;
// A bound of the profile stands below the interval's level, in the check
// without the grid, when it is below by LEVEL_MARGIN and by these as well
// (far above the rounding of the bound's sums).
constexpr double BOUND_SAFETY_ABSOLUTE = 1e-3;
constexpr double BOUND_SAFETY_RELATIVE = 1e-8;
// The crossings beside a fit found without the grid meet the level to this
// share of the tolerance of `crossing`.
constexpr double NEAR_ROOT_SHARE = 0.1;

// An interior maximum of the profile: its log-likelihood and gamma1, and
// the full fit there when one was made (the fit itself or a refit).
struct Candidate {
  double log_likelihood = 0.0;
  double gamma1 = 0.0;
  std::vector<double> param;
  std::optional<Result> result;
  bool refit = false;
};

// Whether `fit` stands as a maximum of its objective: a converged
// minimization, or the penalized method's normal fit (closed form).
bool settled(const Result& fit) { return converged(fit.outcome()) || fit.normal_fit; }

// Why a model without an intercept is not checked.
constexpr const char* NO_INTERCEPT = "no intercept";

// The sentence every report prints for a check that could not be made.
std::string unchecked_reason(const std::string& message) {
  return "the skewness check could not be made (" + message +
         "): the fit is reported as the minimizer left it, unchecked, and may be a lower "
         "maximum of the likelihood than its supremum.";
}

SkewnessCheck failed(Status status, std::string message) {
  SkewnessCheck c;
  c.status = status;
  c.message = std::move(message);
  c.verdict = Verdict::unchecked;
  c.reason = unchecked_reason(c.message);
  return c;
}

// A test seam: with SKEWREG_TEST_CHECK_FAILURE set to a message in the
// environment, every check fails with that message, as one whose
// half-normal limit or profile cannot be computed does.
const char* forced_failure() {
  const char* m = std::getenv("SKEWREG_TEST_CHECK_FAILURE");
  return m != nullptr && *m != '\0' ? m : nullptr;
}

// A test seam: with SKEWREG_TEST_WHOLE_GRID set in the environment, every
// check maximizes the whole grid, as one whose bounds stand for nothing.
bool whole_grid_forced() {
  const char* m = std::getenv("SKEWREG_TEST_WHOLE_GRID");
  return m != nullptr && *m != '\0';
}

std::string input_problem(std::span<const double> xy, std::int32_t records, std::int32_t covariates,
                          const Result& fit, double level) {
  if (fit.status != Status::ok) return "the fit to be checked did not succeed: " + fit.message;
  if (records < 1 || covariates < 0) return "the data sizes are not valid";
  const auto np = static_cast<std::size_t>(covariates) + 3;
  if (xy.size() != static_cast<std::size_t>(records) * (np - 1)) {
    return "the data do not hold " + std::to_string(records) + " records of " +
           std::to_string(np - 1) + " values";
  }
  if (fit.estimates.size() != np) return "the fit's estimates do not match the model";
  for (const double e : fit.estimates) {
    if (!std::isfinite(e)) return "the fit's estimates are not finite";
  }
  if (!(fit.estimates[np - 2] > 0.0) || std::fabs(fit.estimates[np - 1]) > MAX_GAMMA1) {
    return "the fit's estimates lie outside the admitted region";
  }
  if (!(level > 0.0 && level < 1.0)) return "the level of the interval must lie between 0 and 1";
  return {};
}

// The result reported at the half-normal limit: the fit's bookkeeping, the
// limit's estimates and log-likelihood, no derivatives.
Result limit_result(const Result& fit, const ProfilePoint& end, std::span<const double> xy,
                    std::int32_t records, std::int32_t covariates,
                    std::span<const double> weights) {
  Result r = fit;
  const auto np = static_cast<std::size_t>(covariates) + 3;
  r.estimates = end.param;
  r.log_likelihood = end.log_likelihood;
  r.gradient.assign(np, NaN);
  r.gradient_sum_of_squares = NaN;
  r.information.assign(np * np, NaN);
  r.covariance.assign(np * np, NaN);
  r.inversion = Inversion{};
  r.standard_errors.assign(np, NaN);
  const auto n = static_cast<std::size_t>(records);
  const std::size_t p = np - 2;
  const half_normal::Limit lim =
      half_normal::limit(quor::ColumnMajor{xy.first(n * p), n, p}, xy.subspan(n * p, n),
                         end.gamma1 > 0.0 ? 1 : -1, weights);
  r.direct.assign(np, NaN);
  if (lim.ok) {
    for (std::size_t j = 0; j < p; ++j) r.direct[j] = lim.b[j];
    r.direct[p] = std::sqrt(lim.m);
    r.direct[p + 1] = end.gamma1 > 0.0 ? std::numeric_limits<double>::infinity()
                                       : -std::numeric_limits<double>::infinity();
  }
  return r;
}

// The grid interval [lo, hi] of the points around gamma1 (by u).
std::pair<std::size_t, std::size_t> bracket_of(const std::vector<ProfilePoint>& grid, double u) {
  std::size_t hi = 1;
  while (hi + 1 < grid.size() && grid[hi].u < u) ++hi;
  return {hi - 1, hi};
}

// The profile at u (interior), warm-started from `param`.
double profile_at(fit::ProfileMaximizer& pm, double u, std::vector<double>& param) {
  return pm.maximize(fit::gamma1_of_u(u), param);
}

// The u in (a, b) where the profile crosses `level`, the profile at `a`
// being at least the level and at `b` below it, `supremum` at least the
// profile everywhere: the Illinois form of regula falsi on the signed root
// of the drop, sqrt(2 (supremum - profile)) - sqrt(2 (supremum - level)),
// which is close to linear in u near a maximum where the profile itself
// is close to quadratic (so that the steps do not creep from the inside
// end). It stops when the profile is at the level to within
// ROOT_LOG_LIKELIHOOD_TOLERANCE, or the bracket is ROOT_U_TOLERANCE narrow.
double crossing(fit::ProfileMaximizer& pm, const ProfilePoint& a, const ProfilePoint& b,
                double level, double supremum) {
  const double target = std::sqrt(2.0 * std::max(0.0, supremum - level));
  const auto root_of = [&](double log_likelihood) {
    return std::sqrt(2.0 * std::max(0.0, supremum - log_likelihood)) - target;
  };
  double ua = a.u;
  double ub = b.u;
  double ha = root_of(a.log_likelihood);
  double hb = root_of(b.log_likelihood);
  std::vector<double> param = a.limit ? b.param : a.param;
  const double tolerance = ROOT_LOG_LIKELIHOOD_TOLERANCE * std::max(1.0, std::fabs(level));
  int side = 0;
  double u = ua;
  for (int step = 0; step < ROOT_STEPS; ++step) {
    u = (ha == hb) ? (ua + ub) / 2.0 : ub - hb * (ub - ua) / (hb - ha);
    if (!(u > std::min(ua, ub) && u < std::max(ua, ub))) u = (ua + ub) / 2.0;
    if (std::fabs(u) >= 1.0) u = (ua + ub) / 2.0;
    const double value = profile_at(pm, u, param);
    if (std::fabs(value - level) <= tolerance) break;
    const double h = root_of(value);
    if ((value >= level) == (ha <= 0.0)) {
      ua = u;
      ha = h;
      if (side == -1) hb /= 2.0;
      side = -1;
    } else {
      ub = u;
      hb = h;
      if (side == 1) ha /= 2.0;
      side = 1;
    }
    if (std::fabs(ub - ua) <= ROOT_U_TOLERANCE) break;
  }
  return fit::gamma1_of_u(u);
}

// Where the profile rises from the grid's last two interior points towards
// an end, a maximum may lie between the last of them and the limit, within
// a few thousandths of the limit in gamma1 (the grid's last interior point
// is gamma1 = 0.97 or so). There END_POINTS more points are placed, at
// 1 - |u| = (1 - |u_last|)·END_RATIO^-k for k = 1..END_POINTS: uniform in
// log(1 - |u|), which stretches the last per cent of the range (the last
// of them lies within 1e-8 of the limit in gamma1), each warm-started from
// the one before (those between the last grid point and a converged fit
// beyond it are left to the fit); they stop early where the profile falls
// twice in a row towards a limit that lies lower still.
void refine_ends(fit::ProfileMaximizer& pm, std::vector<ProfilePoint>& grid, const Result& fit) {
  if (grid.size() < 4) return;
  const std::size_t np = fit.estimates.size();
  const double u_fit = fit::u_of_gamma1(fit.estimates[np - 1]);
  const bool fit_maximum = settled(fit) && std::fabs(fit.estimates[np - 1]) < MAX_GAMMA1;
  for (const int side : {-1, 1}) {
    const std::size_t last = side < 0 ? 1 : grid.size() - 2;
    const std::size_t before = side < 0 ? 2 : grid.size() - 3;
    if (grid[last].log_likelihood < grid[before].log_likelihood) continue;
    // A converged fit beyond the last grid point on this side stands for
    // the points before it: the refinement runs on from the fit.
    const bool from_fit = fit_maximum && side * u_fit > std::fabs(grid[last].u);
    std::vector<double> param = from_fit ? fit.estimates : grid[last].param;
    std::vector<double> seen = {grid[before].log_likelihood, grid[last].log_likelihood};
    if (from_fit) seen.push_back(fit.penalized_log_likelihood());
    const double limit = side < 0 ? grid.front().log_likelihood : grid.back().log_likelihood;
    std::vector<ProfilePoint> added;
    const double gap = 1.0 - std::fabs(grid[last].u);
    for (int k = 1; k <= END_POINTS; ++k) {
      ProfilePoint pt;
      pt.u = side * (1.0 - gap * std::pow(END_RATIO, -k));
      if (from_fit && side * pt.u <= side * u_fit) continue;
      pt.gamma1 = fit::gamma1_of_u(pt.u);
      pt.log_likelihood = pm.maximize(pt.gamma1, param);
      pt.param = param;
      seen.push_back(pt.log_likelihood);
      added.push_back(std::move(pt));
      // Past a maximum: two falls in a row towards a limit that lies lower
      // still leave nothing for the remaining points to find.
      const std::size_t m = seen.size();
      if (seen[m - 1] < seen[m - 2] && seen[m - 2] < seen[m - 3] && limit < seen[m - 1]) break;
    }
    if (side < 0) {
      std::reverse(added.begin(), added.end());
      grid.insert(grid.begin() + 1, added.begin(), added.end());
    } else {
      grid.insert(grid.end() - 1, added.begin(), added.end());
    }
  }
}

// The crossing of `level` by the profile on side `side` (+1 or -1) of a
// converged fit, strictly between the point `inside` (the fit or a profile
// point at least at the level, the last such one on that side) and `u_end`
// (in u), with every maximization made on the way appended to `seen`;
// nullopt when it is not bracketed there. The first point is the quadratic
// prediction from the fit's covariance (the drop from the supremum is z^2/2
// at z standard errors) when it lies in that range, else the middle; each
// start is the nearest point made so far moved along the fit's regression
// of beta and sigma on gamma1; then secant steps on the signed root of the
// drop (close to linear in gamma1 near a maximum) until the level is
// bracketed, and the Illinois form of regula falsi within the bracket, to a
// tenth of the tolerance of `crossing`.
std::optional<double> near_crossing(fit::ProfileMaximizer& pm, const Result& fit, int side,
                                    double level, const ProfilePoint& inside, double u_end,
                                    std::vector<ProfilePoint>& seen) {
  const std::size_t np = fit.estimates.size();
  const double supremum = fit.penalized_log_likelihood();
  const double g_fit = fit.estimates[np - 1];
  const double variance = fit.covariance[(np - 1) * np + (np - 1)];
  if (!(variance > 0.0) || !std::isfinite(variance)) return std::nullopt;
  std::vector<double> slope(np - 1);
  for (std::size_t j = 0; j + 1 < np; ++j) {
    slope[j] = fit.covariance[j * np + (np - 1)] / variance;
    if (!std::isfinite(slope[j])) return std::nullopt;
  }
  const double target = std::sqrt(2.0 * std::max(0.0, supremum - level));
  const auto root_of = [&](double log_likelihood) {
    return std::sqrt(2.0 * std::max(0.0, supremum - log_likelihood)) - target;
  };
  const double tolerance =
      NEAR_ROOT_SHARE * ROOT_LOG_LIKELIHOOD_TOLERANCE * std::max(1.0, std::fabs(level));
  // Whether gamma1 lies strictly between `inside` and the end.
  const auto admitted = [&](double g, double u_from) {
    const double u = fit::u_of_gamma1(g);
    return side * (u - u_from) > 0.0 && side * (u_end - u) > 0.0 && std::fabs(g) < MAX_GAMMA1;
  };
  const auto value_at = [&](double g) {
    // The start: the point made nearest to g, moved along the slope.
    const std::vector<double>* from = &inside.param;
    double g_from = inside.gamma1;
    for (const ProfilePoint& q : seen) {
      if (std::fabs(q.gamma1 - g) < std::fabs(g_from - g)) {
        from = &q.param;
        g_from = q.gamma1;
      }
    }
    std::vector<double> param = *from;
    for (std::size_t j = 0; j + 1 < np; ++j) param[j] += slope[j] * (g - g_from);
    if (!(param[np - 2] > 0.0)) param[np - 2] = (*from)[np - 2];
    ProfilePoint pt;
    pt.gamma1 = g;
    pt.u = fit::u_of_gamma1(g);
    pt.log_likelihood = pm.maximize(g, param);
    pt.param = std::move(param);
    seen.push_back(pt);
    return pt.log_likelihood;
  };
  double ga = inside.gamma1, ha = root_of(inside.log_likelihood);
  double gb = g_fit + side * target * std::sqrt(variance);
  if (!admitted(gb, inside.u)) gb = fit::gamma1_of_u((inside.u + u_end) / 2.0);
  double hb = 0.0;
  bool bracketed = false;
  for (int step = 0; step < ROOT_STEPS; ++step) {
    if (!admitted(gb, inside.u)) return std::nullopt;
    const double value = value_at(gb);
    if (std::fabs(value - level) <= tolerance) return gb;
    hb = root_of(value);
    if (value < level) {
      bracketed = true;
      break;
    }
    // Still inside: a secant step from the two latest inside points.
    const double next = hb > ha ? gb - hb * (gb - ga) / (hb - ha) : gb + (gb - ga);
    ga = gb;
    ha = hb;
    gb = next;
    if (!admitted(gb, fit::u_of_gamma1(ga))) {
      gb = fit::gamma1_of_u((fit::u_of_gamma1(ga) + u_end) / 2.0);
    }
  }
  if (!bracketed) return std::nullopt;
  int last = 0;
  double g = gb;
  for (int step = 0; step < ROOT_STEPS; ++step) {
    g = (ha == hb) ? (ga + gb) / 2.0 : gb - hb * (gb - ga) / (hb - ha);
    if (!(g > std::min(ga, gb) && g < std::max(ga, gb))) g = (ga + gb) / 2.0;
    const double value = value_at(g);
    if (std::fabs(value - level) <= tolerance) return g;
    const double h = root_of(value);
    if (value >= level) {
      ga = g;
      ha = h;
      if (last == -1) hb /= 2.0;
      last = -1;
    } else {
      gb = g;
      hb = h;
      if (last == 1) ha /= 2.0;
      last = 1;
    }
    if (std::fabs(fit::u_of_gamma1(gb) - fit::u_of_gamma1(ga)) <= ROOT_U_TOLERANCE) break;
  }
  return g;
}

// The check with the grid's maximizations only where bounds do not stand
// for them. When the fit converged inside the region, every interior point
// of the grid (and every point refine_ends may place) whose upper bound
// (ProfileMaximizer::bounds, from one pass over the records) does not lie
// below the interval's level by more than LEVEL_MARGIN is one of an
// unbroken run of grid points beside the fit, and both limits lie that low,
// the run is maximized outward from the fit; where each point of the run
// stands no higher than the fit and lower than the one before it, with no
// piece of the interval broken off between two of them (looked at half way
// as the grid's check does), the fit is the interior maximum the grid would
// show and its interval the one piece about it, whose ends near_crossing
// finds between the last point of the run at the level and the next one
// out. The profile then holds the limits, the fit, the run and the points
// of the root finding. nullopt when any of this fails: the caller then
// makes the whole grid.
std::optional<SkewnessCheck> bounded_check(fit::ProfileMaximizer& pm, std::span<const double> xy,
                                           std::int32_t records, const Result& fit,
                                           const Options& options, double level) {
  const std::size_t np = fit.estimates.size();
  const double g_fit = fit.estimates[np - 1];
  // The penalized method's normal fit stands at the penalty's cusp, where
  // the profile has no derivative and the fit no covariance to predict the
  // interval's ends from: the whole grid handles it.
  if (!converged(fit.outcome()) || fit.normal_fit || !(std::fabs(g_fit) < MAX_GAMMA1) ||
      fit.covariance.size() != np * np) {
    return std::nullopt;
  }
  const bool penalized = options.method == Method::mple;
  const double z = normal::qnorm((1.0 + level) / 2.0);
  // The fit's objective: the penalized one under the penalized method.
  const double fit_value = fit.penalized_log_likelihood();
  const double threshold = fit_value - z * z / 2.0;
  const double cut = threshold - LEVEL_MARGIN - BOUND_SAFETY_ABSOLUTE -
                     BOUND_SAFETY_RELATIVE * std::fabs(threshold);
  const double u_fit = fit::u_of_gamma1(g_fit);
  const std::int32_t half = fit::PROFILE_HALF;
  const auto u_of = [&](std::int32_t k) { return static_cast<double>(k) / half; };
  // The grid's interior points by index k (u = k / half), each bounded,
  // and the runs of unbounded ones beside the fit: below from k_low down
  // to run_low, above from k_high up to run_high.
  std::vector<fit::ProfileBounds> bound(static_cast<std::size_t>(2 * half + 1));
  const auto bound_of = [&](std::int32_t k) -> fit::ProfileBounds& {
    return bound[static_cast<std::size_t>(k + half)];
  };
  const auto below_cut = [&](std::int32_t k) { return bound_of(k).upper < cut; };
  const std::int32_t k_low = static_cast<std::int32_t>(std::ceil(u_fit * half)) - 1;
  const std::int32_t k_high = k_low + 1;
  std::int32_t run_low = k_low + 1, run_high = k_high - 1;
  // True when the bounds leave only such runs to be maximized.
  const auto bounded = [&] {
    if (!pm.bin_residuals(fit.estimates)) return false;
    for (std::int32_t k = 1 - half; k < half; ++k) {
      bound_of(k) = pm.bounds(fit::gamma1_of_u(u_of(k)));
    }
    while (run_low - 1 > -half && !below_cut(run_low - 1)) --run_low;
    while (run_high + 1 < half && !below_cut(run_high + 1)) ++run_high;
    for (std::int32_t k = 1 - half; k < half; ++k) {
      if ((k < run_low || k > run_high) && !below_cut(k)) return false;
    }
    return true;
  };

  const auto n = static_cast<std::size_t>(records);
  const std::size_t p = np - 2;
  const quor::ColumnMajor x{xy.first(n * p), n, p};
  const std::span<const double> y = xy.subspan(n * p, n);
  std::array<ProfilePoint, 2> ends;
  std::array<skewreg::Problem, 2> limit_problems;
  const auto limit = [&](std::size_t i) {
    const int side = i == 0 ? -1 : 1;
    if (penalized) {
      // The penalty grows without bound at the half-normal limits: the
      // ends stand infinitely low whatever the limit's log-likelihood, and
      // nothing starts from their parameters.
      ProfilePoint& end = ends[i];
      end.u = side;
      end.gamma1 = side * MAX_GAMMA1;
      end.log_likelihood = -std::numeric_limits<double>::infinity();
      end.limit = true;
      return;
    }
    const half_normal::Limit lim = half_normal::limit(x, y, side, pm.weights());
    if (!lim.ok) {
      limit_problems[i] = lim.problem;
      return;
    }
    ProfilePoint& end = ends[i];
    end.u = side;
    end.gamma1 = side * MAX_GAMMA1;
    end.log_likelihood = lim.log_likelihood;
    end.param = half_normal::centred(lim);
    end.param[np - 1] = end.gamma1;
    end.limit = true;
  };
  ProfilePoint at_fit;
  at_fit.gamma1 = g_fit;
  at_fit.u = u_fit;
  at_fit.log_likelihood = fit_value;
  at_fit.param = fit.estimates;
  // Per side: the run's points outward from the fit, the points looked at
  // between them, the points of the root finding, and the crossing.
  struct Side {
    std::vector<ProfilePoint> run, extra;
    std::optional<double> crossing;
    bool ok = true;
  };
  std::array<Side, 2> sides;
  const auto one_side = [&](std::size_t i, fit::ProfileMaximizer& m) {
    const int side = i == 0 ? -1 : 1;
    Side& s = sides[i];
    const std::int32_t from = side < 0 ? k_low : k_high;
    const std::int32_t to = side < 0 ? run_low : run_high;
    std::vector<double> param = fit.estimates;
    for (std::int32_t k = from; side * (to - k) >= 0; k += side) {
      ProfilePoint pt;
      pt.u = u_of(k);
      pt.gamma1 = fit::gamma1_of_u(pt.u);
      pt.log_likelihood = m.maximize(pt.gamma1, param);
      pt.param = param;
      const double before = s.run.empty() ? fit_value : s.run.back().log_likelihood;
      if (exceeds(pt.log_likelihood, fit_value) || !(pt.log_likelihood < before)) {
        s.ok = false;
        return;
      }
      s.run.push_back(std::move(pt));
    }
    // Towards the end: where the profile is not shown to fall from the
    // grid's last two interior points (their values where this side
    // maximized them, else their bounds), the points refine_ends places
    // beyond the fit are bounded or maximized in turn outward, each
    // maximized one then below the level by more than LEVEL_MARGIN and
    // below the point maximized before it. The run's neighbour out is the
    // next grid point, or the first of those points past the grid's last.
    const auto known = [&](std::int32_t k) {
      for (const ProfilePoint& q : s.run) {
        if (q.u == u_of(k)) return fit::ProfileBounds{q.log_likelihood, q.log_likelihood};
      }
      return bound_of(k);
    };
    const fit::ProfileBounds before = known(side * (half - 2));
    const fit::ProfileBounds last = known(side * (half - 1));
    const bool falls = last.upper < before.lower - BOUND_SAFETY_ABSOLUTE -
                                        BOUND_SAFETY_RELATIVE * std::fabs(before.lower);
    const bool to_end = side * (to + side) >= half;
    double u_out = to_end ? static_cast<double>(side) : u_of(to + side);
    if (!falls) {
      std::vector<double> start = s.run.empty() ? fit.estimates : s.run.back().param;
      double previous = s.run.empty() ? fit_value : s.run.back().log_likelihood;
      for (int k = 1; k <= END_POINTS; ++k) {
        const double u = side * (1.0 - std::pow(END_RATIO, -k) / half);
        if (side * u <= side * u_fit) continue;
        if (to_end && std::fabs(u_out) >= 1.0) u_out = u;
        const double g = fit::gamma1_of_u(u);
        if (m.bounds(g).upper < cut) continue;
        ProfilePoint pt;
        pt.u = u;
        pt.gamma1 = g;
        pt.log_likelihood = m.maximize(g, start);
        pt.param = start;
        if (!(pt.log_likelihood < cut) || !(pt.log_likelihood < previous)) {
          s.ok = false;
          return;
        }
        previous = pt.log_likelihood;
        s.extra.push_back(std::move(pt));
      }
    }
    // Neighbours on the same side of the level, either within LEVEL_MARGIN
    // of it: the profile half way must lie on that side too. The last of
    // the run has a bounded neighbour out, known to lie below the level.
    std::vector<const ProfilePoint*> chain = {&at_fit};
    for (const ProfilePoint& q : s.run) chain.push_back(&q);
    for (std::size_t j = 0; j < chain.size(); ++j) {
      const ProfilePoint& a = *chain[j];
      const bool a_in = a.log_likelihood >= threshold;
      ProfilePoint out;
      const ProfilePoint* b = nullptr;
      if (j + 1 < chain.size()) {
        b = chain[j + 1];
        if (a_in != (b->log_likelihood >= threshold)) continue;
      } else if (a_in) {
        continue;
      }
      const double nearest = b == nullptr ? a.log_likelihood
                                          : (a_in ? std::min(a.log_likelihood, b->log_likelihood)
                                                  : std::max(a.log_likelihood, b->log_likelihood));
      if (std::fabs(nearest - threshold) > LEVEL_MARGIN) continue;
      ProfilePoint mid;
      mid.u = (a.u + (b == nullptr ? u_out : b->u)) / 2.0;
      if (!(std::fabs(mid.u) < 1.0)) continue;
      mid.gamma1 = fit::gamma1_of_u(mid.u);
      std::vector<double> start = a.param;
      mid.log_likelihood = m.maximize(mid.gamma1, start);
      mid.param = std::move(start);
      const bool mid_in = mid.log_likelihood >= threshold;
      s.extra.push_back(std::move(mid));
      if (mid_in != a_in) {
        s.ok = false;
        return;
      }
    }
    // The crossing: after the last point of the run at the level.
    const ProfilePoint* inside = &at_fit;
    double u_end = u_out;
    for (const ProfilePoint& q : s.run) {
      if (q.log_likelihood >= threshold) {
        inside = &q;
      } else {
        u_end = q.u;
        break;
      }
    }
    if (std::fabs(u_end) >= 1.0) {
      s.ok = false;
      return;
    }
    s.crossing = near_crossing(m, fit, side, threshold, *inside, u_end, s.extra);
  };
  // On one thread: the bounds first (the limits are made only when they
  // hold), then the limits and the two sides. On more: the two limits
  // beside the bounds and the sides (these on the maximizer's threads, or,
  // on data too small for threads within an evaluation, each side on a
  // maximizer of its own), with the same results.
  bool bounds_hold = false;
  if (const Problem stop = fit::guarded([&] {
        if (pm.threads_asked() <= 1) {
          bounds_hold = bounded();
          if (!bounds_hold) return;
          limit(0);
          limit(1);
          one_side(0, pm);
          one_side(1, pm);
          return;
        }
        fit::side_by_side(3, [&](std::size_t i) {
          if (i > 0) {
            limit(i - 1);
            return;
          }
          bounds_hold = bounded();
          if (!bounds_hold) return;
          if (pm.threads() > 1) {
            one_side(0, pm);
            one_side(1, pm);
          } else {
            fit::ProfileMaximizer twin = pm.twin();
            fit::side_by_side(2, [&](std::size_t j) { one_side(j, j == 0 ? pm : twin); });
          }
        });
      })) {
    return failed(stop.status, stop.message);
  }
  if (!bounds_hold) return std::nullopt;
  for (const skewreg::Problem& problem : limit_problems) {
    if (problem) return failed(problem.status, problem.message);
  }
  for (const Side& s : sides) {
    if (!s.ok || !s.crossing) return std::nullopt;
  }
  if (!(ends[0].log_likelihood < cut) || !(ends[1].log_likelihood < cut)) return std::nullopt;
  fit::StageProgress(options, "check").advance(GRID_SHARE);

  SkewnessCheck c;
  c.level = level;
  c.method = options.method;
  c.verdict = Verdict::interior;
  c.supremum_log_likelihood = fit_value;
  c.supremum_gamma1 = g_fit;
  c.reported = fit;
  std::vector<ProfilePoint> points = {ends[0], ends[1], at_fit};
  for (const Side& s : sides) {
    points.insert(points.end(), s.run.begin(), s.run.end());
    points.insert(points.end(), s.extra.begin(), s.extra.end());
  }
  std::sort(points.begin(), points.end(),
            [](const ProfilePoint& a, const ProfilePoint& b) { return a.gamma1 < b.gamma1; });
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (i > 0 && points[i].gamma1 == points[i - 1].gamma1) continue;
    c.profile_gamma1.push_back(points[i].gamma1);
    c.profile_log_likelihood.push_back(points[i].log_likelihood);
  }
  c.interval_pieces.emplace_back(*sides[0].crossing, *sides[1].crossing);
  c.interval_lower = *sides[0].crossing;
  c.interval_upper = *sides[1].crossing;
  return c;
}

SkewnessCheck run(std::span<const double> xy, std::int32_t records, std::int32_t covariates,
                  const Result& fit, const Options& options, double level, bool refits) {
  if (std::string problem = input_problem(xy, records, covariates, fit, level); !problem.empty()) {
    return failed(Status::invalid_data, std::move(problem));
  }
  Options quiet;
  quiet.max_evaluations = options.max_evaluations;
  quiet.max_iterations = options.max_iterations;
  quiet.threads = options.threads;
  quiet.cancel = options.cancel;
  quiet.weights = options.weights;
  quiet.method = options.method;
  const bool penalized = options.method == Method::mple;
  const auto np = static_cast<std::size_t>(covariates) + 3;

  SkewnessCheck c;
  c.level = level;
  c.method = options.method;
  fit::ProfileMaximizer pm(xy, records, covariates, quiet);
  if (!whole_grid_forced()) {
    if (std::optional<SkewnessCheck> quick = bounded_check(pm, xy, records, fit, options, level)) {
      return *std::move(quick);
    }
  }
  std::vector<ProfilePoint> grid;
  skewreg::Problem problem;
  if (const Problem stop = fit::guarded(
          [&] { problem = fit::profile_grid(pm, xy, records, covariates, fit.estimates, grid); })) {
    return failed(stop.status, stop.message);
  }
  if (problem) return failed(problem.status, problem.message);
  // The penalty grows without bound at the half-normal limits.
  if (penalized) {
    grid.front().log_likelihood = -std::numeric_limits<double>::infinity();
    grid.back().log_likelihood = -std::numeric_limits<double>::infinity();
  }
  if (const Problem stop = fit::guarded([&] { refine_ends(pm, grid, fit); })) {
    return failed(stop.status, stop.message);
  }
  // The grid is most of the check's work.
  fit::StageProgress(options, "check").advance(GRID_SHARE);

  // The fit counts as an interior maximum when it converged and stands at
  // least as high as the profile at the grid points on either side of it.
  const double g_fit = fit.estimates[np - 1];
  const double u_fit = fit::u_of_gamma1(g_fit);
  const double fit_value = fit.penalized_log_likelihood();
  const auto [fit_lo, fit_hi] = bracket_of(grid, u_fit);
  bool fit_is_maximum = settled(fit) && std::fabs(g_fit) < MAX_GAMMA1 &&
                        !exceeds(grid[fit_lo].log_likelihood, fit_value) &&
                        !exceeds(grid[fit_hi].log_likelihood, fit_value);
  // A sharp maximum narrower than the grid's spacing stands below a grid
  // point beside it: a converged fit counts as an interior maximum too when
  // the profile just beside it, LOCAL_STEP away in u on either side, lies
  // no higher.
  if (!fit_is_maximum && settled(fit) && std::fabs(g_fit) < MAX_GAMMA1) {
    bool local = true;
    if (const Problem stop = fit::guarded([&] {
          for (const double du : {-LOCAL_STEP, LOCAL_STEP}) {
            const double u = u_fit + du;
            if (!(std::fabs(u) < 1.0)) continue;
            std::vector<double> param = fit.estimates;
            if (exceeds(pm.maximize(fit::gamma1_of_u(u), param), fit_value)) local = false;
          }
        })) {
      return failed(stop.status, stop.message);
    }
    fit_is_maximum = local;
  }

  std::vector<Candidate> candidates;
  if (fit_is_maximum) {
    candidates.push_back(Candidate{fit_value, g_fit, fit.estimates, fit, false});
  }
  // Interior local maxima of the grid, each refined by a full fit from its
  // grid point unless the fit already stands beside it.
  for (std::size_t i = 1; i + 1 < grid.size(); ++i) {
    const double li = grid[i].log_likelihood;
    if (li < grid[i - 1].log_likelihood || li < grid[i + 1].log_likelihood) continue;
    if (i > 1 && li == grid[i - 1].log_likelihood) continue;  // one point per plateau
    // Next to an end, a maximum stands above the limit by more than the
    // comparison's tolerance: the profile flattens into the limit, where
    // rounding alone may leave the last point a hair above it.
    if ((grid[i - 1].limit && !exceeds(li, grid[i - 1].log_likelihood)) ||
        (grid[i + 1].limit && !exceeds(li, grid[i + 1].log_likelihood))) {
      continue;
    }
    const bool beside_fit = fit_is_maximum && grid[i - 1].u < u_fit && u_fit < grid[i + 1].u;
    if (beside_fit) continue;
    Candidate cand{li, grid[i].gamma1, grid[i].param, std::nullopt, false};
    if (refits && penalized && grid[i].gamma1 == 0.0) {
      // The penalty's cusp: the maximum at gamma1 = 0 is the normal fit,
      // which no minimization reaches.
      Result normal = fit::normal_fit(xy, static_cast<std::size_t>(records),
                                      static_cast<std::size_t>(covariates), fit, options.weights);
      if (normal.status != Status::ok) return failed(normal.status, normal.message);
      cand.log_likelihood = normal.penalized_log_likelihood();
      cand.param = normal.estimates;
      cand.result = std::move(normal);
      cand.refit = true;
    } else if (refits) {
      // A refit from the grid point; where it falls to a lower maximum,
      // another from the profile's maximum near it (one parabolic step in u
      // through the point and its neighbours, the ends excluded).
      // Returns false when the refit was cancelled (`cancelled` holds it).
      std::optional<Result> cancelled;
      const auto refit_from = [&](const std::vector<double>& param, double level) {
        Start start;
        start.param = param;
        Result r = fit_from(xy, records, covariates, start, quiet);
        if (r.status == Status::cancelled) {
          cancelled = std::move(r);
          return false;
        }
        // The refit is reported in the fit's place: it carries the fit's
        // least-squares start, which the tests of gamma1 = 0 read.
        r.start = fit.start;
        r.start_inversion = fit.start_inversion;
        r.start_residual_sum_of_squares = fit.start_residual_sum_of_squares;
        if (r.status == Status::ok && converged(r.outcome()) &&
            std::fabs(r.estimates[np - 1]) < MAX_GAMMA1 &&
            !exceeds(level, r.penalized_log_likelihood())) {
          cand.log_likelihood = r.penalized_log_likelihood();
          cand.gamma1 = r.estimates[np - 1];
          cand.param = r.estimates;
          cand.result = std::move(r);
          cand.refit = true;
        }
        return true;
      };
      if (!refit_from(grid[i].param, li)) return failed(cancelled->status, cancelled->message);
      if (!cand.refit && !grid[i - 1].limit && !grid[i + 1].limit) {
        const double ua = grid[i - 1].u, ub = grid[i].u, uc = grid[i + 1].u;
        const double la = grid[i - 1].log_likelihood, lc = grid[i + 1].log_likelihood;
        const double num = (ub - ua) * (ub - ua) * (li - lc) - (ub - uc) * (ub - uc) * (li - la);
        const double den = (ub - ua) * (li - lc) - (ub - uc) * (li - la);
        const double u = den != 0.0 ? ub - 0.5 * num / den : ub;
        if (u > ua && u < uc && u != ub) {
          std::vector<double> param = grid[i].param;
          double value = 0.0;
          if (const Problem stop =
                  fit::guarded([&] { value = pm.maximize(fit::gamma1_of_u(u), param); })) {
            return failed(stop.status, stop.message);
          }
          if (!refit_from(param, std::max(li, value))) {
            return failed(cancelled->status, cancelled->message);
          }
        }
      }
    }
    candidates.push_back(std::move(cand));
  }

  // The highest interior maximum; the fit wins ties.
  const Candidate* best = nullptr;
  for (const Candidate& cand : candidates) {
    if (best == nullptr || exceeds(cand.log_likelihood, best->log_likelihood)) best = &cand;
  }
  const ProfilePoint& lower_end = grid.front();
  const ProfilePoint& upper_end = grid.back();
  const ProfilePoint& high_end =
      exceeds(lower_end.log_likelihood, upper_end.log_likelihood) ? lower_end : upper_end;
  const bool on_boundary =
      best == nullptr || exceeds(high_end.log_likelihood, best->log_likelihood);

  c.verdict = on_boundary ? Verdict::boundary : Verdict::interior;
  c.supremum_log_likelihood = on_boundary ? high_end.log_likelihood : best->log_likelihood;
  c.supremum_gamma1 = on_boundary ? high_end.gamma1 : best->gamma1;
  if (!refits) {
    c.reported = fit;
  } else if (best != nullptr && best->result) {
    c.reported = *best->result;
    c.refitted = best->refit;
  } else if (best == nullptr) {
    c.reported = limit_result(fit, high_end, xy, records, covariates, options.weights);
    c.at_limit = true;
  } else {
    c.reported = fit;  // the maximum could not be refitted: the fit stands
  }

  // The profile with the maxima found between the grid points.
  std::vector<ProfilePoint> points = grid;
  for (const Candidate& cand : candidates) {
    ProfilePoint pt;
    pt.gamma1 = cand.gamma1;
    pt.u = fit::u_of_gamma1(cand.gamma1);
    pt.log_likelihood = cand.log_likelihood;
    pt.param = cand.param;
    if (std::none_of(points.begin(), points.end(),
                     [&](const ProfilePoint& q) { return q.gamma1 == pt.gamma1; })) {
      points.push_back(std::move(pt));
    }
  }
  std::sort(points.begin(), points.end(),
            [](const ProfilePoint& a, const ProfilePoint& b) { return a.u < b.u; });
  for (const ProfilePoint& pt : points) {
    c.profile_gamma1.push_back(pt.gamma1);
    c.profile_log_likelihood.push_back(pt.log_likelihood);
  }

  // The interval: pieces where the profile is within half the chi-squared
  // quantile of the supremum.
  const double z = normal::qnorm((1.0 + level) / 2.0);
  const double threshold = c.supremum_log_likelihood - z * z / 2.0;
  // Neighbours on the same side of the level, either of them near it: the
  // profile half way between them, kept when it lies on the other side.
  // Every piece's ends are then crossings found between a point inside and
  // a point outside.
  if (const Problem stop = fit::guarded([&] {
        std::vector<ProfilePoint> between;
        for (std::size_t i = 0; i + 1 < points.size(); ++i) {
          const ProfilePoint& a = points[i];
          const ProfilePoint& b = points[i + 1];
          const bool a_in = a.log_likelihood >= threshold;
          if (a_in != (b.log_likelihood >= threshold)) continue;
          const double nearest = a_in ? std::min(a.log_likelihood, b.log_likelihood)
                                      : std::max(a.log_likelihood, b.log_likelihood);
          if (std::fabs(nearest - threshold) > LEVEL_MARGIN) continue;
          ProfilePoint mid;
          mid.u = (a.u + b.u) / 2.0;
          if (!(std::fabs(mid.u) < 1.0) || mid.u == a.u || mid.u == b.u) continue;
          mid.gamma1 = fit::gamma1_of_u(mid.u);
          std::vector<double> param = a.limit ? b.param : a.param;
          mid.log_likelihood = pm.maximize(mid.gamma1, param);
          mid.param = std::move(param);
          if ((mid.log_likelihood >= threshold) != a_in) between.push_back(std::move(mid));
        }
        if (!between.empty()) {
          points.insert(points.end(), between.begin(), between.end());
          std::sort(points.begin(), points.end(),
                    [](const ProfilePoint& a, const ProfilePoint& b) { return a.u < b.u; });
          c.profile_gamma1.clear();
          c.profile_log_likelihood.clear();
          for (const ProfilePoint& pt : points) {
            c.profile_gamma1.push_back(pt.gamma1);
            c.profile_log_likelihood.push_back(pt.log_likelihood);
          }
        }
      })) {
    return failed(stop.status, stop.message);
  }
  const auto inside = [&](std::size_t i) { return points[i].log_likelihood >= threshold; };
  // The crossings of the level, each a root of its own; on small data with
  // threads to spare they are found side by side, each on a maximizer of
  // its own, with the same results.
  struct Crossing {
    std::size_t inside, outside;  // the points on either side of the level
    double gamma1 = 0.0;
  };
  std::vector<Crossing> crossings;
  std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>>
      ends;  // per piece: crossing or -1 (boundary)
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (!inside(i) || (i > 0 && inside(i - 1))) continue;
    std::ptrdiff_t lower = -1;
    if (i > 0) {
      crossings.push_back({i, i - 1});
      lower = static_cast<std::ptrdiff_t>(crossings.size()) - 1;
    }
    std::size_t j = i;
    while (j + 1 < points.size() && inside(j + 1)) ++j;
    std::ptrdiff_t upper = -1;
    if (j + 1 < points.size()) {
      crossings.push_back({j, j + 1});
      upper = static_cast<std::ptrdiff_t>(crossings.size()) - 1;
    }
    ends.emplace_back(lower, upper);
  }
  const auto find = [&](Crossing& x, fit::ProfileMaximizer& m) {
    x.gamma1 =
        crossing(m, points[x.inside], points[x.outside], threshold, c.supremum_log_likelihood);
  };
  if (const Problem stop = fit::guarded([&] {
        if (crossings.size() > 1 && pm.threads() == 1 && pm.threads_asked() > 1) {
          std::vector<std::unique_ptr<fit::ProfileMaximizer>> twins;
          for (std::size_t i = 1; i < crossings.size(); ++i) {
            twins.push_back(
                std::make_unique<fit::ProfileMaximizer>(xy, records, covariates, quiet));
          }
          fit::side_by_side(crossings.size(), [&](std::size_t i) {
            find(crossings[i], i == 0 ? pm : *twins[i - 1]);
          });
        } else {
          for (Crossing& x : crossings) find(x, pm);
        }
      })) {
    return failed(stop.status, stop.message);
  }
  for (const auto& [lower, upper] : ends) {
    c.interval_pieces.emplace_back(
        lower < 0 ? -MAX_GAMMA1 : crossings[static_cast<std::size_t>(lower)].gamma1,
        upper < 0 ? MAX_GAMMA1 : crossings[static_cast<std::size_t>(upper)].gamma1);
  }
  if (!c.interval_pieces.empty()) {
    c.interval_lower = c.interval_pieces.front().first;
    c.interval_upper = c.interval_pieces.back().second;
  } else {
    c.interval_lower = c.interval_upper = c.supremum_gamma1;
  }
  return c;
}

SkewnessCheck guarded_run(std::span<const double> xy, Count records, std::int32_t covariates,
                          const Result& fit, const Options& options, double level, bool refits) {
  // Without an intercept the half-normal limit, the profile's ends, has a
  // constraint of its own (sigma tied to the coefficients), which the
  // check does not compute: it is not made.
  if (!fit.intercept) return failed(Status::invalid_data, NO_INTERCEPT);
  if (const char* m = forced_failure()) return failed(Status::invalid_data, m);
  if (records < 1 || records > std::numeric_limits<std::int32_t>::max()) {
    return failed(Status::invalid_data, "the data sizes are not valid");
  }
  if (Problem p = validate(options); p) return failed(p.status, std::move(p.message));
  try {
    return run(xy, static_cast<std::int32_t>(records), covariates, fit, options, level, refits);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return failed(Status::no_storage, "Cannot obtain storage for the check of the skewness");
}

}  // namespace

bool exceeds(double a, double b) {
  return a - b > LOG_LIKELIHOOD_ABSOLUTE_TOLERANCE +
                     LOG_LIKELIHOOD_RELATIVE_TOLERANCE * std::max(std::fabs(a), std::fabs(b));
}

std::string_view verdict_name(Verdict verdict) {
  switch (verdict) {
    case Verdict::interior:
      return "interior";
    case Verdict::boundary:
      return "boundary";
    case Verdict::unchecked:
      return "unchecked";
  }
  return "unknown";
}

SkewnessCheck check_skewness(std::span<const double> xy, Count records, std::int32_t covariates,
                             const Result& fit, const Options& options, double level) {
  return guarded_run(xy, records, covariates, fit, options, level, true);
}

SkewnessCheck profile_only(std::span<const double> xy, Count records, std::int32_t covariates,
                           const Result& fit, const Options& options, double level) {
  return guarded_run(xy, records, covariates, fit, options, level, false);
}

}  // namespace skewreg
