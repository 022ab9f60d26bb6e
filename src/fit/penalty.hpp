// The penalty of the maximum penalized likelihood estimate on the shape
// alpha (the direct parameters' lambda), Q(alpha) = c1·log(1 + c2·alpha²),
// as a function of the skewness gamma1 with its first two derivatives in
// gamma1, for the minimizer's callbacks and the check. Not installed.
#pragma once

namespace fit {

// The penalty's constants: c1 and c2 of Q(alpha) = c1·log(1 + c2·alpha²),
// the published values for which the estimate's bias is small.
inline constexpr double PENALTY_C1 = 0.875913;
inline constexpr double PENALTY_C2 = 0.856250;

// Q at a skewness gamma1 and its derivatives dQ/dgamma1, d²Q/dgamma1².
// `cusp` is true at gamma1 = 0, where Q is 0 and its derivatives do not
// exist (they grow like |gamma1|^(-1/3) and |gamma1|^(-4/3)), and within
// 1e-100 of it, where they would soon overflow; there `first` and `second`
// are 0, so that a minimization that lands on the cusp is left where it is
// by the penalty.
struct PenaltyTerms {
  double value = 0.0;
  double first = 0.0;
  double second = 0.0;
  bool cusp = false;
};

// The penalized minimizations keep |gamma1| at or above this, the band
// below it counting as outside the region: closer to the cusp the
// log-likelihood's own observed information of gamma1 holds its
// |gamma1|^(-2/3) term (1e4 times the sample's fourth-moment deviation at
// the band's edge, unbounded below it), the trust-region step's equations
// lose their meaning, and no minimization can converge onto the cusp
// anyway. The normal fit at gamma1 = 0 stands for the band.
inline constexpr double CUSP_BAND = 1e-6;

// Q and its derivatives at `gamma1` (|gamma1| at most the likelihood's
// limit; at and beyond the supremum of the skew-normal's skewness the
// shape is infinite and so is Q, its derivatives NaN). Closed forms in
// t = (2|gamma1|/(4 − π))^(2/3), where alpha² = t/(b² − (1 − b²)·t),
// b² = 2/π: the value within a few ulps of Q of the double gamma1, the
// derivatives within some ε·t/(b² − (1 − b²)·t) relative (the cancellation
// in the denominator, which matters only within 1e-6 of the limit).
[[nodiscard]] PenaltyTerms penalty_terms(double gamma1);

// Q alone.
[[nodiscard]] double penalty(double gamma1);

}  // namespace fit
