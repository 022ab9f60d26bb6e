// The check of a fit's skewness: the profile log-likelihood of gamma1 over
// the whole admitted region (beta and sigma maximized at each gamma1 of a
// fixed grid, the two ends taken at their half-normal limits), the refit
// from a higher interior maximum of the profile when the fit stopped at a
// lower one, the verdict whether the supremum of the likelihood lies inside
// the region or on its boundary |gamma1| -> 0.995271746431, and the
// profile-likelihood interval of gamma1.
//
//   skewreg::Result r = skewreg::fit_from(xy, n, k, skewreg::least_squares_start(xy, n, k));
//   skewreg::SkewnessCheck c = skewreg::check_skewness(xy, n, k, r);
//   if (c.status == skewreg::Status::ok) use(c.reported, c.verdict, c.interval_lower, c.interval_upper);
//
// The grid has PROFILE_POINTS points, uniform in u on [-1, 1] where the
// shape is lambda = tan(pi u / 2) (so gamma1 = 0 at u = 0 and the points
// crowd towards both ends in gamma1); u = ±1 are the limits. Each
// maximization over beta and sigma runs the fit's own minimizer on those
// p + 1 parameters, warm-started along three chains from the fitted point
// (outward and inward from the fitted gamma1 on its side of 0, and from 0
// through the other side), and ends once the Newton step promises a rise
// of at most a tenth of the tolerance below (so each profile value is the
// maximum at its gamma1 to that much). Nothing is traced (Options::trace is
// not used; the limits of Options are). Log-likelihoods are compared by
// `exceeds` (an absolute
// tolerance of 1e-6 plus a relative one of 1e-9), so rounding never decides
// a verdict. Like the fit, a check keeps nothing and shares nothing: checks
// in different threads run as they do one after the other; failures come
// back as a status and a message.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "skewreg/skewreg.hpp"

namespace skewreg {

// Number of points of the profile's grid, both limits included.
inline constexpr std::int32_t PROFILE_POINTS = 41;
// Tolerances of the comparison of two log-likelihoods. Every term of the
// library's log-likelihood is within a few ulps of its exact value (the
// kernels log(2 Phi) and phi/Phi included, and the closed-form half-normal
// limits as well), so a log-likelihood is off by its summation's rounding
// alone: records summed in blocks of 2^14 and the blocks then in order
// keep it within about (2^14 + n/2^14) ulps of the sum of the terms'
// magnitudes, 2e-12 relative at 10^7 records. The relative tolerance is
// far above that; the absolute one is ten times what each profile
// maximization may leave below its maximum. A difference beyond both is
// the likelihood's, never the arithmetic's.
inline constexpr double LOG_LIKELIHOOD_ABSOLUTE_TOLERANCE = 1e-6;
inline constexpr double LOG_LIKELIHOOD_RELATIVE_TOLERANCE = 1e-9;

// True when log-likelihood `a` is higher than `b` by more than
// 1e-6 + 1e-9 max(|a|, |b|).
bool exceeds(double a, double b);

enum class Verdict {
  interior,  // the supremum is attained at an interior maximum
  boundary,  // the likelihood rises towards an end of the region above every interior maximum
};
// "interior" or "boundary".
std::string_view verdict_name(Verdict verdict);

struct SkewnessCheck {
  Status status = Status::ok;
  std::string message;  // why there is no check (status not ok)

  Verdict verdict = Verdict::interior;
  // The supremum of the log-likelihood over the region and where it lies
  // (gamma1 = ±0.995271746431 when on the boundary).
  double supremum_log_likelihood = 0.0;
  double supremum_gamma1 = 0.0;
  // A higher interior maximum than the fit's was found and refitted.
  bool refitted = false;

  // The profile by increasing gamma1: the grid, the refined local maxima
  // inserted, the ends at ±0.995271746431 with the half-normal limits.
  std::vector<double> profile_gamma1, profile_log_likelihood;

  // The profile-likelihood interval of gamma1 at the level asked for: the
  // hull of the pieces where 2 (supremum - profile) is at most the
  // chi-squared(1) quantile; an end on the boundary is ±0.995271746431.
  double level = 0.95;
  double interval_lower = 0.0, interval_upper = 0.0;
  std::vector<std::pair<double, double>> interval_pieces;

  // The reported point is the half-normal limit (no information, no
  // standard errors).
  bool at_limit = false;
  // The point the check chose: the refitted maximum, the highest interior
  // maximum (the fit itself when it is that maximum), or the limit
  // (estimates and log-likelihood; gradient, information and standard
  // errors NaN; direct parameters b(1:p), omega and ±infinity).
  Result reported;
};

// The check of `fit` (a fit of status ok of these data, `xy` packed as by
// `pack`): profile, refit, verdict and interval at `level` (in (0, 1)).
SkewnessCheck check_skewness(std::span<const double> xy, std::int32_t records,
                             std::int32_t covariates, const Result& fit,
                             const Options& options = {}, double level = 0.95);

// The profile and the interval alone, the fit left as it is: `reported` is
// `fit`, `refitted` false, and the verdict says where the supremum of the
// profile lies.
SkewnessCheck profile_only(std::span<const double> xy, std::int32_t records,
                           std::int32_t covariates, const Result& fit,
                           const Options& options = {}, double level = 0.95);

}  // namespace skewreg
