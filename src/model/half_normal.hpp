// The half-normal limit of the skew-normal regression likelihood. As the
// shape lambda tends to +inf (skewness gamma1 to +0.99527...) the supremum of
// the likelihood is that of the half-normal model y = X b + e with every
// residual e >= 0 (for lambda to -inf, every e <= 0): with m the least mean
// square of such one-signed residuals, the maximized log-likelihood is
//   n (log 2 - log(2 pi)/2 - 1/2) - (n/2) log m.
// `limit` finds b and m exactly (to rounding) as a least-squares problem under
// the n sign constraints, by a primal active-set method on the normal
// equations (X'X and X'y formed once; each step a ratio test over all records
// with the residuals as the only storage of length n); `centred` turns the
// result into centred parameters (beta(1:p), sigma, gamma1) at the limit.
// Failures are values (a status and a message); nothing is written.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quor.hpp"
#include "skewreg/status.hpp"

namespace half_normal {

// The skewness of the half-normal distribution, sqrt(2) (4 - pi) / (pi - 2)^(3/2)
// = 0.995271746431156042..., the supremum of |gamma1| of a skew-normal law.
constexpr double HALF_NORMAL_SKEWNESS = 0.99527174643115604;

struct Limit {
  bool ok = false;
  skewreg::Problem problem;       // status and message when not ok
  int side = 0;                   // +1: residuals >= 0 (lambda -> +inf); -1: residuals <= 0
  std::vector<double> b;          // direct location coefficients b(1:p)
  double m = 0.0;                 // least mean square of the one-signed residuals
  double log_likelihood = 0.0;    // the half-normal maximized log-likelihood
  std::int32_t active = 0;        // records with residual held at 0 (active constraints)
  std::int32_t iterations = 0;    // active-set steps taken
  double max_violation = 0.0;     // largest residual of the wrong sign (rounding level)
};

// The limit for an n-by-p design `x` (first column all ones, full column
// rank, n >= p) and responses y(1:n), on side +1 (y >= X b) or -1 (y <= X b).
// Statuses: invalid_data (sizes, side, non-finite values, a first column not
// all ones, a rank-deficient design, an iteration limit reached on a
// degenerate problem), exact_fit (all residuals zero: the likelihood is
// unbounded), no_storage.
Limit limit(quor::ColumnMajor x, std::span<const double> y, int side);

// The centred parameters at the limit, (beta(1:p), sigma, gamma1): omega =
// sqrt(m), E(Z) = side sqrt(2/pi), beta(1) = b(1) + omega E(Z), beta(2:p) =
// b(2:p), sigma = omega sqrt(1 - 2/pi), gamma1 = side HALF_NORMAL_SKEWNESS.
// Empty when `limit` is not ok. (gamma1 here is the supremum itself, just
// beyond what the likelihood accepts as an argument.)
std::vector<double> centred(const Limit& limit);

}  // namespace half_normal
