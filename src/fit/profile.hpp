// The profile log-likelihood of the skewness gamma1 below the check's public
// interface: the grid in the shape scale, the maximization over beta and
// sigma at one fixed gamma1 by the fit's minimizer on the p + 1 remaining
// parameters, the chains of such maximizations running outward from a
// fitted point, and the half-normal limits at the two ends. Not installed.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "pool.hpp"
#include "quor.hpp"
#include "skewreg/check.hpp"
#include "skewreg/skewreg.hpp"

namespace fit {

// The grid: u = k / PROFILE_HALF for k = -PROFILE_HALF..PROFILE_HALF, the
// shape lambda = tan(pi u / 2); k = ±PROFILE_HALF are the ends (the limits).
inline constexpr std::int32_t PROFILE_HALF = (skewreg::PROFILE_POINTS - 1) / 2;

// gamma1 of the shape coordinate u in [-1, 1] (±MAX_GAMMA1 at the ends).
double gamma1_of_u(double u);
// Its inverse on [-MAX_GAMMA1, MAX_GAMMA1].
double u_of_gamma1(double gamma1);

// One point of the profile: gamma1, the maximized log-likelihood there and
// the full parameter vector (beta(1:p), sigma, gamma1) where it is reached.
struct ProfilePoint {
  double u = 0.0;
  double gamma1 = 0.0;
  double log_likelihood = 0.0;
  std::vector<double> param;
  bool limit = false;  // an end: the half-normal limit (param from half_normal::centred)
};

// Two values the profile at one gamma1 lies between.
struct ProfileBounds {
  double lower = 0.0;
  double upper = 0.0;
};

// Maximizations over beta and sigma at fixed gamma1 on one data set, with
// the minimizer's storage made once. Their evaluations sum the records in
// the library's blocks (fit::current_blocking()), on a pool of
// options.threads threads made with the maximizer: the same bits for any
// number of threads.
class ProfileMaximizer {
 public:
  // `xy` packed as by skewreg::pack; the limits, the threads and the
  // cancellation flag of `options` apply, its trace is not used.
  ProfileMaximizer(std::span<const double> xy, std::int32_t records, std::int32_t covariates,
                   const skewreg::Options& options);
  // The maximum over beta and sigma at `gamma1` (|gamma1| < MAX_GAMMA1),
  // started from beta and sigma in the first p + 1 entries of `param`;
  // `param` receives the maximizing point with gamma1 as its last entry.
  // Returns the log-likelihood there. Every evaluation forms the deviance
  // with its derivatives in beta and sigma in one pass; the maximization
  // ends, besides the minimizer's own tests, at a point where the Newton
  // step promises a rise of at most 1e-7 + 1e-10 |log-likelihood|. A stop
  // of the likelihood's checks throws quor::Stop. With options.method mple
  // the value returned is the penalized one, the maximum less Q(gamma1).
  double maximize(double gamma1, std::span<double> param);

  // Bins the residuals y - x beta at beta and sigma of `anchor` (p + 1
  // entries) in one pass over the records, for bounds. Returns false
  // (and bounds then are infinite) when the model has too many columns
  // for bins, when G below is not positive definite or a residual is not
  // finite.
  bool bin_residuals(std::span<const double> anchor);
  // Values the profile at `gamma1` (|gamma1| < MAX_GAMMA1) lies between,
  // from the bins alone. At fixed shape, in the coordinates tau = 1/omega
  // and b = tau beta (residuals z = tau y - x b + mu_z), the log-likelihood
  // is concave with curvature at least that of -|z|^2/2, whose Hessian is
  // the constant -G, G the Gram matrix of a = (-x, y): the upper bound: the maximum lies at
  // most g' G^-1 g / 2 above any point, g the gradient there. The point is
  // the anchor's beta with sigma, so z = tau r + mu_z; its value is bounded
  // above bin by bin (log(2 Phi) below its tangents), and its gradient's
  // distance from the one formed at the bins' middles by the bins' widths.
  // The lower bound is the log-likelihood at that point, bounded below bin
  // by bin (log(2 Phi) above its chords). (-inf, +inf) where no bins were
  // made. With options.method mple both are the penalized profile's, the
  // log-likelihood's bounds less Q(gamma1).
  ProfileBounds bounds(double gamma1) const;

  std::int32_t parameters() const { return npar_; }
  // The threads of its evaluations, and those the options asked for.
  std::size_t threads() const { return pool_.threads(); }
  std::int32_t threads_asked() const { return threads_asked_; }
  // The case weights of its evaluations (empty: none).
  std::span<const double> weights() const { return blocked_.weights; }
  // A maximizer of the same data and options, with storage of its own.
  ProfileMaximizer twin() const;

 private:
  std::span<const double> xy_;
  std::int32_t npar_;  // p + 2
  std::vector<double> step_;
  std::vector<std::int32_t> iv_;
  std::vector<double> v_;
  std::vector<double> best_;
  std::vector<double> last_;  // the last evaluation, see maximize
  std::int32_t inputs_[3];
  std::int32_t covariates_;
  std::int32_t threads_asked_;
  std::int32_t max_evaluations_;
  std::int32_t max_iterations_;
  const std::atomic<bool>* cancel_;
  bool penalized_;
  std::vector<double> block_sums_;
  // The bins of bin_residuals (BIN_A + p + 1 values each, the empty ones
  // left out), the Cholesky factor of G packed by rows, the sums of r a and
  // of a over the records, and the anchor's sigma.
  std::vector<double> bins_;
  std::vector<double> gram_factor_;
  std::vector<double> sum_ra_, sum_a_;
  double bin_sigma_ = 1.0;
  std::vector<double> coarse_;  // count and mean residual of each coarse bin
  double total_sum_ = 0.0, total_squares_ = 0.0;
  bool intercept_ = false;  // the first column of x is all ones
  Pool pool_;
  quor::Blocked blocked_;
};

// The profile at every interior point of the grid, computed along three
// chains started from the fitted parameters `fitted` (on the fitted side of
// gamma1 = 0, one outward to the end and one inward to the point next to 0;
// one from 0 through the other side to its end; each point warm-started
// from the cubic through the latest four points of its chain, the fitted
// point the first of them), and the two limits at the ends:
// PROFILE_POINTS points by increasing gamma1. When the options ask for
// threads, the limits are found beside the chains, and when the data are
// too small for threads within an evaluation, the three chains run at once
// too, with the same results. A limit that cannot be computed gives its
// problem (a status that is not ok).
skewreg::Problem profile_grid(ProfileMaximizer& maximizer, std::span<const double> xy,
                              std::int32_t records, std::int32_t covariates,
                              std::span<const double> fitted, std::vector<ProfilePoint>& points);

}  // namespace fit
