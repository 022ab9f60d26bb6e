// The trust-region step: an approximate minimizer of the quadratic model
// g's + s'Hs/2 over the steps whose scaled length |D s| is at most the trust
// radius, found as a shifted Newton step in the scaled variables, completed
// to the boundary along an approximate eigenvector in the hard case.
#include <algorithm>
#include <cmath>

#include "routines.hpp"

namespace toms611 {

namespace {

constexpr double KAPPA = 2.0;    // enters PSIFAC, the test that may skip the hard-case check
constexpr double EPSFAC = 50.0;  // multiples of the machine epsilon in DGXFAC
constexpr double P001 = 0.001;
constexpr double ZERO = 0.0;
constexpr double HALF = 0.5;
constexpr double ONE = 1.0;
constexpr double TWO = 2.0;
constexpr double THREE = 3.0;
constexpr double FOUR = 4.0;
constexpr double SIX = 6.0;
constexpr double NEGONE = -1.0;

// Position of the diagonal element (I, I) of a packed triangle.
constexpr std::int32_t diagonal(std::int32_t I) { return I * (I + 1) / 2; }

// Position of element (K, I) of a packed symmetric matrix, either side of
// the diagonal.
constexpr std::int32_t element(std::int32_t K, std::int32_t I) {
  return I < K ? K * (K - 1) / 2 + I : I * (I - 1) / 2 + K;
}

}  // namespace

// Computes the step for the scaled gradient DIG and the scaled Hessian
// DIHDI (packed) with radius V(RADIUS): the shift ALPHAK >= 0 is sought for
// which DIHDI + ALPHAK*I is positive definite and the length of the shifted
// Newton step lies within V(PHMNFC) and V(PHMXFC) of the radius; the plain
// Newton step is taken when it is short enough. Bounds on the shift come from
// Gerschgorin estimates of the extreme eigenvalues and from failed
// factorizations; on a repeated call for the same Hessian (KA >= 0), the
// bounds, the factor L and the step left in W by the previous call are
// reused. STEP receives the unscaled step; V receives its scaled length,
// g's, the predicted reduction and the shift. DIHDI is returned unchanged.
void GQTST(ConstRVec D, ConstRVec DIG, RVec DIHDI, std::int32_t& KA, RVec L, std::int32_t P,
           RVec STEP, RVec V, RVec W, Problem* PROBLEM) {
  // Positions in the workspace W.
  const std::int32_t DGGDMX = P + 1;  // largest |DIHDI| entry
  const std::int32_t EMAX = P + 2;    // bound above the largest eigenvalue
  const std::int32_t EMIN = P + 3;    // bound below the smallest eigenvalue
  const std::int32_t LK0 = P + 4;     // lower bound on the shift at exit
  const std::int32_t PHIPIN = P + 5;  // Newton-step derivative factor
  const std::int32_t UK0 = P + 6;     // upper bound on the shift at exit
  const std::int32_t DSTSAV = P + 7;  // scaled length of the returned step
  const std::int32_t DIAG0 = P + 7;   // base of the saved diagonal of DIHDI
  const std::int32_t Q0 = 2 * P + 7;  // base of the step vector p
  const std::int32_t Q = Q0 + 1;
  const std::int32_t X = 3 * P + 8;  // unit vector of the singular value estimate

  double ALPHAK = ZERO, DELTA = ZERO, DST = ZERO, GTSTA = ZERO, LK = ZERO, PHI = ZERO, ROOT = ZERO,
         SI = ZERO, SK = ZERO, SW = ZERO, T = ZERO, T1 = ZERO, T2 = ZERO, TWOPSI = ZERO, UK = ZERO,
         AKI = ZERO, AKK = ZERO;
  std::int32_t IRC = 0, K = 0, K1 = 0, KAMIN = 0;
  // Set when the Newton step is too large to compute: there is then no
  // Newton step to derive a shift bound from.
  bool NEWTON_TOO_LARGE = false;

  // Step 1: set-up.
  const double RAD = V(RADIUS);
  const double RADSQ = RAD * RAD;
  const double PHIMAX = V(PHMXFC) * RAD;
  const double PHIMIN = V(PHMNFC) * RAD;
  const double PSIFAC =
      TWO * V(EPSLON) /
      (((((V(PHMNFC) + ONE) * FOUR) * (KAPPA + ONE) + KAPPA) + TWO) * THREE * (RAD * RAD));
  double OLDPHI = ZERO;
  const double EPS = V(EPSLON);
  bool RESTRT = false;
  std::int32_t KALIM = KA + 50;

  // Step 2.
  if (KA < 0) goto fresh_start;

  // Step 3: the Newton step of the previous call fits the new radius:
  // refactorize and take it again. Should it no longer fit, the shift loop
  // is reached after the bounds are computed, and needs KAMIN as below.
  if (V(DST0) > ZERO && V(DST0) - RAD <= PHIMAX) {
    RESTRT = true;
    KA = KA + 1;
    for (std::int32_t I = 1; I <= P; ++I) DIHDI(diagonal(I)) = W(DIAG0 + I);
    UK = NEGONE;
    KAMIN = KA + 3;
    if (V(DGNORM) == ZERO) KAMIN = 0;
    goto factorize;
  }

  // Step 4.
  KAMIN = KA + 3;
  if (V(DGNORM) == ZERO) KAMIN = 0;
  if (KA == 0) goto newton_step;

  // Step 5: recover the bounds of the previous call.
  DST = W(DSTSAV);
  ALPHAK = std::fabs(V(STPPAR));
  PHI = DST - RAD;
  T = V(DGNORM) / RAD;
  UK = T - W(EMIN);
  if (V(DGNORM) == ZERO) UK = (UK + P001) + P001 * UK;
  if (UK <= ZERO) UK = P001;

  if (V(RAD0) >= RAD) {
    // Step 6: the radius did not grow.
    LK = ZERO;
    if (ALPHAK > ZERO) LK = W(LK0);
    LK = std::max(LK, T - W(EMAX));
    if (V(DST0) > ZERO) LK = std::max(LK, (V(DST0) - RAD) * W(PHIPIN));
    goto shift_update;
  }
  // Step 7: the radius grew.
  if (ALPHAK > ZERO) UK = std::min(UK, W(UK0));
  LK = std::max({ZERO, -V(DST0), T - W(EMAX)});
  if (V(DST0) > ZERO) LK = std::max(LK, (V(DST0) - RAD) * W(PHIPIN));
  goto shift_update;

fresh_start:
  // Step 8.
  UK = NEGONE;
  KA = 0;
  KALIM = 50;
  V(DGNORM) = V2NORM(P, DIG);
  V(NREDUC) = ZERO;
  V(DST0) = ZERO;
  KAMIN = 3;
  if (V(DGNORM) == ZERO) KAMIN = 0;

  // Step 9: save the diagonal; the largest entry in magnitude.
  for (std::int32_t I = 1; I <= P; ++I) W(DIAG0 + I) = DIHDI(diagonal(I));
  T1 = ZERO;
  K1 = P * (P + 1) / 2;
  for (std::int32_t I = 1; I <= K1; ++I) {
    T = std::fabs(DIHDI(I));
    if (T1 < T) T1 = T;
  }
  W(DGGDMX) = T1;

factorize:
  // Step 10: factorization of the unshifted matrix. On failure, the
  // non-positive pivot and the solve with the leading block give a lower
  // bound on the shift.
  LSQRT(1, P, L, DIHDI, IRC, PROBLEM);
  if (IRC != 0) {
    const std::int32_t J = diagonal(IRC);
    T = L(J);
    L(J) = ONE;
    for (std::int32_t I = 1; I <= IRC - 1; ++I) W(I) = ZERO;
    W(IRC) = ONE;
    LITVMU(IRC, W, L, W);
    T1 = V2NORM(IRC, W);
    LK = -(T / T1) / T1;
    V(DST0) = -LK;
    goto bounds;  // on a restart as well: the shift loop needs the bounds
  }

newton_step:
  // Step 11: the Newton step, unless it would be too large to compute.
  LK = ZERO;
  T = LSVMIN(P, L, W.from(Q), W.from(Q));
  if (T < ONE) {
    static const double BIG = RMDCON(6);
    if (V(DGNORM) >= T * T * BIG) {
      NEWTON_TOO_LARGE = true;
      goto bounds;
    }
  }

  // Step 12: p = DIHDI^-1 DIG.
  LIVMUL(P, W.from(Q), L, DIG);
  GTSTA = DOTPRD(P, W.from(Q), W.from(Q));
  V(NREDUC) = HALF * GTSTA;
  LITVMU(P, W.from(Q), L, W.from(Q));
  DST = V2NORM(P, W.from(Q));
  V(DST0) = DST;
  PHI = DST - RAD;

  // Step 13: the Newton step is short enough.
  if (PHI <= PHIMAX) {
    ALPHAK = ZERO;
    goto take_step;
  }

  // Step 14: a restart whose Newton step no longer fits computes the bounds
  // before it enters the shift loop, like a fresh start.
  if (RESTRT) goto bounds;

bounds:
  // Step 15: Gerschgorin radii of the rows, in one pass over the packed
  // off-diagonal elements.
  K = 0;
  for (std::int32_t I = 1; I <= P; ++I) {
    double ROWSUM = ZERO;
    for (std::int32_t J = 1; J <= I - 1; ++J) {
      K = K + 1;
      T = std::fabs(DIHDI(K));
      ROWSUM = ROWSUM + T;
      W(J) = W(J) + T;
    }
    W(I) = ROWSUM;
    K = K + 1;
  }

  // Step 16: lower bound on the smallest eigenvalue.
  K = 1;
  T1 = W(DIAG0 + 1) - W(1);
  for (std::int32_t I = 2; I <= P; ++I) {
    T = W(DIAG0 + I) - W(I);
    if (T < T1) {
      T1 = T;
      K = I;
    }
  }
  SK = W(K);
  AKK = W(DIAG0 + K);
  T = ZERO;
  for (std::int32_t I = 1; I <= P; ++I) {
    if (I == K) continue;
    AKI = std::fabs(DIHDI(element(K, I)));
    SI = W(I);
    T1 = HALF * (AKK - W(DIAG0 + I) + SI - AKI);
    T1 = T1 + std::sqrt(T1 * T1 + SK * AKI);
    T = std::max(T, T1);
  }
  W(EMIN) = AKK - T;

  // Step 17: upper bound on the shift.
  UK = V(DGNORM) / RAD - W(EMIN);
  if (V(DGNORM) == ZERO) UK = (UK + P001) + P001 * UK;
  if (UK <= ZERO) UK = P001;

  // Step 18: upper bound on the largest eigenvalue.
  K = 1;
  T1 = W(DIAG0 + 1) + W(1);
  for (std::int32_t I = 2; I <= P; ++I) {
    T = W(DIAG0 + I) + W(I);
    if (T > T1) {
      T1 = T;
      K = I;
    }
  }
  SK = W(K);
  AKK = W(DIAG0 + K);
  T = ZERO;
  for (std::int32_t I = 1; I <= P; ++I) {
    if (I == K) continue;
    AKI = std::fabs(DIHDI(element(K, I)));
    SI = W(I);
    T1 = HALF * (W(DIAG0 + I) + SI - AKI - AKK);
    T1 = T1 + std::sqrt(T1 * T1 + SK * AKI);
    T = std::max(T, T1);
  }
  W(EMAX) = AKK + T;

  // Step 19: lower bound on the shift.
  LK = std::max(LK, V(DGNORM) / RAD - W(EMAX));

  // Step 20: first guess, the previous shift scaled by the ratio of the radii.
  ALPHAK = V(RAD0) * std::fabs(V(STPPAR)) / RAD;
  if (IRC != 0) goto shift_loop;
  if (NEWTON_TOO_LARGE) goto shift_loop;

  // Step 21: Newton-step derivative factor and the lower bound it gives.
  LIVMUL(P, W, L, W.from(Q));
  T = V2NORM(P, W);
  W(PHIPIN) = (DST / T) / T;
  LK = std::max(LK, W(PHIPIN) * PHI);

shift_loop:
  // Step 22: keep the shift inside its bounds.
  KA = KA + 1;
  if (ALPHAK <= -V(DST0) || ALPHAK < LK || ALPHAK >= UK) {
    ALPHAK = UK * std::max(P001, std::sqrt(LK / UK));
  }

  // Step 23.
  if (ALPHAK <= ZERO) ALPHAK = HALF * UK;
  if (ALPHAK <= ZERO) ALPHAK = UK;

  // Step 24: factorize the shifted matrix; a failure raises the lower bound
  // above this shift.
  for (std::int32_t I = 1; I <= P; ++I) DIHDI(diagonal(I)) = W(DIAG0 + I) + ALPHAK;
  LSQRT(1, P, L, DIHDI, IRC, PROBLEM);
  if (IRC != 0) {
    const std::int32_t J = diagonal(IRC);
    T = L(J);
    L(J) = ONE;
    for (std::int32_t I = 1; I <= IRC - 1; ++I) W(I) = ZERO;
    W(IRC) = ONE;
    LITVMU(IRC, W, L, W);
    T1 = V2NORM(IRC, W);
    LK = ALPHAK - (T / T1) / T1;
    V(DST0) = -LK;
    goto shift_loop;
  }

  // Step 25: p = (DIHDI + ALPHAK I)^-1 DIG.
  LIVMUL(P, W.from(Q), L, DIG);
  GTSTA = DOTPRD(P, W.from(Q), W.from(Q));
  LITVMU(P, W.from(Q), L, W.from(Q));
  DST = V2NORM(P, W.from(Q));
  PHI = DST - RAD;

  // Step 26: the length is acceptable, or no progress is being made.
  if (PHIMIN <= PHI && PHI <= PHIMAX) goto take_step;
  if (PHI == OLDPHI) goto take_step;

  // Step 27.
  OLDPHI = PHI;
  if (PHI >= ZERO) goto shift_update;

  // Step 28: the step is too short.
  DELTA = ALPHAK + std::min(ZERO, V(DST0));
  TWOPSI = ALPHAK * DST * DST + GTSTA;
  if (KA < KAMIN && DELTA >= PSIFAC * TWOPSI) goto short_step;

  // Step 29: an approximate eigenvector z of the smallest eigenvalue.
  T = LSVMIN(P, L, W.from(X), W);
  for (std::int32_t I = 1; I <= P; ++I) W(I) = T * W(I);
  LITVMU(P, W, L, W);
  T2 = ONE / V2NORM(P, W);
  for (std::int32_t I = 1; I <= P; ++I) W(I) = T2 * W(I);
  T = T2 * T;

  // Step 30: distance SI from p to the boundary along z.
  SW = DOTPRD(P, W.from(Q), W);
  T1 = (RAD + DST) * (RAD - DST);
  ROOT = std::sqrt(SW * SW + T1);
  if (SW < ZERO) ROOT = -ROOT;
  SI = T1 / (SW + ROOT);

  // Step 31: the hard case.
  if ((T2 * SI) * (T2 * SI) <= EPS * (DST * DST + ALPHAK * RADSQ)) goto hard_case;

  // Step 32: a better bound on the shift that makes DIHDI positive definite.
  if (V(DST0) <= ZERO) V(DST0) = std::min(V(DST0), T2 * T2 - ALPHAK);
  LK = std::max(LK, -V(DST0));

short_step:
  // Step 33: take the short step once the shift is negligible.
  {
    static const double DGXFAC = EPSFAC * RMDCON(3);
    if (DELTA > DGXFAC * W(DGGDMX)) goto shift_update;
  }
  goto take_step;

hard_case:
  // Step 34: complete the step along z; the returned shift is negative.
  ALPHAK = -ALPHAK;
  V(PREDUC) = HALF * TWOPSI;
  T1 = ZERO;

  // Step 35: go to the boundary if the extra model reduction is worth it.
  T = SI * (ALPHAK * SW - HALF * SI * (ALPHAK + T * DOTPRD(P, W.from(X), W)));
  if (T >= EPS * TWOPSI / SIX) {
    V(PREDUC) = V(PREDUC) + T;
    DST = RAD;
    T1 = -SI;
  }

  // Step 36: the scaled step -(p + SI z), or -p.
  for (std::int32_t I = 1; I <= P; ++I) {
    W(Q0 + I) = T1 * W(I) - W(Q0 + I);
    STEP(I) = W(Q0 + I) / D(I);
  }
  V(GTSTEP) = DOTPRD(P, DIG, W.from(Q));
  goto finish;

shift_update:
  // Step 37: Newton update of the shift for 1/|p(ALPHAK)| = 1/RAD.
  if (KA >= KALIM) goto take_step;
  if (PHI < ZERO) UK = std::min(UK, ALPHAK);
  if (KAMIN == 0) goto shift_loop;
  LIVMUL(P, W, L, W.from(Q));
  T1 = V2NORM(P, W);
  ALPHAK = ALPHAK + (PHI / T1) * (DST / T1) * (DST / RAD);
  LK = std::max(LK, ALPHAK);
  goto shift_loop;

take_step:
  // Step 38: the step -p.
  for (std::int32_t I = 1; I <= P; ++I) STEP(I) = -W(Q0 + I) / D(I);
  V(GTSTEP) = -GTSTA;
  V(PREDUC) = HALF * (std::fabs(ALPHAK) * DST * DST + GTSTA);

finish:
  // Step 39: what the next call for the same Hessian reuses; DIHDI restored.
  V(DSTNRM) = DST;
  V(STPPAR) = ALPHAK;
  W(LK0) = LK;
  W(UK0) = UK;
  V(RAD0) = RAD;
  W(DSTSAV) = DST;
  for (std::int32_t I = 1; I <= P; ++I) DIHDI(diagonal(I)) = W(DIAG0 + I);
}

}  // namespace toms611
