// The shape penalty Q of the penalized likelihood in the centred
// parametrization, with its derivatives in gamma1 by the chain rule.
//
// Derivation. With b = √(2/π) the skew-normal's skewness is
//   gamma1 = ((4 − π)/2)·r³,  r = b·δ/√(1 − b²δ²),  δ = alpha/√(1 + alpha²),
// so r² = t = (2|gamma1|/(4 − π))^(2/3), δ² = t/(b²(1 + t)) and
//   A = alpha² = δ²/(1 − δ²) = t/D,  D = b² − (1 − b²)·t,
// which grows without bound as D -> 0 at the supremum of |gamma1|. Then
//   dA/dt = b²/D²,  d²A/dt² = 2b²(1 − b²)/D³,
//   dt/dgamma1 = (2/3)·t/gamma1,  d²t/dgamma1² = −(2/9)·t/gamma1²,
//   Q = c1·log(1 + c2·A),  dQ/dA = c1c2/(1 + c2A),  d²Q/dA² = −c1c2²/(1 + c2A)²,
// and the chain rule gives dQ/dgamma1 and d²Q/dgamma1². Near 0, Q is
// c1c2·t/b² ≈ 1.63·|gamma1|^(2/3): a cusp, with a first derivative of order
// |gamma1|^(−1/3).

#include "penalty.hpp"

#include <cmath>
#include <limits>
#include <numbers>

namespace fit {
namespace {

constexpr double B2 = 2.0 / std::numbers::pi;                          // b² = 2/π
constexpr double HALF_FOUR_MINUS_PI = (4.0 - std::numbers::pi) / 2.0;  // (4 − π)/2

// Below this |gamma1| the point counts as the cusp: the derivatives there
// (of the order of |gamma1|^(-1/3) and |gamma1|^(-4/3), 1e33 and 1e133 at
// the floor) would leave the range of doubles not far below it, and no
// minimization settles so close to 0. The value keeps its closed form,
// Q = c1·log(1 + c2·t/b²) to within 1e-66 relative of the full one.
constexpr double CUSP_FLOOR = 1e-100;

}  // namespace

PenaltyTerms penalty_terms(double gamma1) {
  PenaltyTerms q;
  const double g = std::fabs(gamma1);
  const double r = std::cbrt(g / HALF_FOUR_MINUS_PI);
  const double t = r * r;
  if (g < CUSP_FLOOR) {
    q.value = PENALTY_C1 * std::log1p(PENALTY_C2 * (t / B2));
    q.cusp = true;
    return q;
  }
  const double d = B2 - (1.0 - B2) * t;
  if (!(d > 0.0)) {
    q.value = std::numeric_limits<double>::infinity();
    q.first = q.second = std::numeric_limits<double>::quiet_NaN();
    return q;
  }
  const double a = t / d;
  const double a_t = B2 / (d * d);
  const double a_tt = 2.0 * B2 * (1.0 - B2) / (d * d * d);
  const double w = 1.0 + PENALTY_C2 * a;
  const double q_a = PENALTY_C1 * PENALTY_C2 / w;
  const double q_aa = -PENALTY_C1 * PENALTY_C2 * PENALTY_C2 / (w * w);
  const double q_t = q_a * a_t;
  const double q_tt = q_aa * a_t * a_t + q_a * a_tt;
  const double t_g = (2.0 / 3.0) * t / gamma1;
  const double t_gg = -(2.0 / 9.0) * t / (gamma1 * gamma1);
  q.value = PENALTY_C1 * std::log1p(PENALTY_C2 * a);
  q.first = q_t * t_g;
  q.second = q_tt * t_g * t_g + q_t * t_gg;
  return q;
}

double penalty(double gamma1) { return penalty_terms(gamma1).value; }

}  // namespace fit
