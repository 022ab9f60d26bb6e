// The check of a fit's skewness: the profile log-likelihood of gamma1 over
// the whole admitted region (beta and sigma maximized at each gamma1 of a
// fixed grid, the two ends taken at their half-normal limits), the refit
// from a higher interior maximum of the profile when the fit stopped at a
// lower one, the verdict whether the supremum of the likelihood lies inside
// the region or on its boundary |gamma1| -> 0.995271746431, and the
// profile-likelihood interval of gamma1.
//
//   std::vector<double> x = {1, 2, 3, 4, 5, 6, 7, 8};                  // one covariate
//   std::vector<double> y = {0.1, 2.9, 1.4, 5.2, 4.1, 7.7, 6.2, 9.5};  // n responses
//   const std::vector<double> xy = skewreg::pack(x, y);
//   const skewreg::Count n = static_cast<skewreg::Count>(y.size());
//   const skewreg::Result r = skewreg::fit_from(xy, n, 1, skewreg::least_squares_start(xy, n, 1));
//   const skewreg::SkewnessCheck c = skewreg::check_skewness(xy, n, 1, r);
//   if (c.status == skewreg::Status::ok) {
//     std::cout << skewreg::verdict_name(c.verdict) << ", gamma1 from " << c.interval_lower
//               << " to " << c.interval_upper << " at the point " << c.reported.gamma1() << '\n';
//   }
//
// (tests/fit/library/examples_test.cpp compiles and runs these lines.)
//
// The grid has PROFILE_POINTS points, uniform in u on [-1, 1] where the
// shape is lambda = tan(pi u / 2) (so gamma1 = 0 at u = 0 and the points
// crowd towards both ends in gamma1); u = ±1 are the limits. Each
// maximization over beta and sigma runs the fit's own minimizer on those
// p + 1 parameters, warm-started along three chains from the fitted point
// (outward and inward from the fitted gamma1 on its side of 0, and from 0
// through the other side), and ends once the Newton step promises a rise
// of at most a tenth of the tolerance below (so each profile value is the
// maximum at its gamma1 to that much). Most grid points need no
// maximization: one pass over the records bins the fit's residuals, from
// which an upper bound of the profile at any gamma1 follows (at fixed
// shape the log-likelihood is concave in 1/omega and beta/omega, with
// curvature at least that of its normal part). When every grid point but an
// unbroken run beside a converged fit is bounded more than 1 below the
// interval's level, the limits lie as low and the run falls outward from
// the fit, the fit is the interior maximum the grid would show: only the run
// and the interval's ends are maximized, and the profile lists the limits,
// the fit and those points. Otherwise the whole grid is maximized. Either
// way every point that could change the verdict or the interval is
// maximized or bounded on all the records. Nothing is traced (Options::trace is
// not used; the limits of Options are). Log-likelihoods are compared by
// `exceeds` (an absolute
// tolerance of 1e-6 plus a relative one of 1e-9), so rounding never decides
// a verdict. Like the fit, a check keeps nothing and shares nothing: checks
// in different threads run as they do one after the other; failures come
// back as a status, a message and the sentence the reports print (verdict
// unchecked). The result, SkewnessCheck, and Verdict are declared in
// skewreg/skewreg.hpp, where an Analysis holds them. For tests, the
// environment variable SKEWREG_TEST_CHECK_FAILURE set to a message makes
// every check fail with it, and SKEWREG_TEST_WHOLE_GRID set makes every
// check maximize the whole grid.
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
[[nodiscard]] bool exceeds(double a, double b);

// The check of `fit` (a fit of status ok of these data, `xy` packed as by
// `pack`): profile, refit, verdict and interval at `level` (in (0, 1)).
// A check that cannot be made comes back with its status and message,
// verdict unchecked and `reason` the sentence the reports print; so does
// the check of a model without an intercept (message "no intercept"),
// whose half-normal limit ties sigma to the coefficients.
[[nodiscard]] SkewnessCheck check_skewness(std::span<const double> xy, Count records,
                                           std::int32_t covariates, const Result& fit,
                                           const Options& options = {}, double level = 0.95);

// The profile and the interval alone, the fit left as it is: `reported` is
// `fit`, `refitted` false, and the verdict says where the supremum of the
// profile lies.
[[nodiscard]] SkewnessCheck profile_only(std::span<const double> xy, Count records,
                                         std::int32_t covariates, const Result& fit,
                                         const Options& options = {}, double level = 0.95);

}  // namespace skewreg
