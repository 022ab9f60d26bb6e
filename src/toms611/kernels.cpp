// Vector kernels of the minimizer: a dot product and a Euclidean norm guarded
// against underflow and overflow, the scaled relative distance of the
// convergence tests, the elementary vector loops, and the hook for an outside
// request to stop.
#include <algorithm>
#include <cmath>
#include <utility>

#include "routines.hpp"

namespace toms611 {

namespace {

// The square root of the smallest normalized number, below which a factor's
// square would underflow; computed once, on first use.
double sqteta() {
  static const double SQTETA = RMDCON(2);
  return SQTETA;
}

}  // namespace

// The sum of X(I)*Y(I) for I = 1..P, leaving out every term whose product of
// two factors below 1 in magnitude would fall below the smallest normalized
// number; a term with a factor of magnitude 1 or more is always added.
double DOTPRD(std::int32_t P, ConstRVec X, ConstRVec Y) {
  double result = 0.0;
  if (P <= 0) return result;
  const double SQTETA = sqteta();
  for (std::int32_t I = 1; I <= P; ++I) {
    double T = std::max(std::fabs(X(I)), std::fabs(Y(I)));
    if (T >= 1.0) {
      result += X(I) * Y(I);
      continue;
    }
    if (T < SQTETA) continue;
    T = (X(I) / SQTETA) * Y(I);
    if (std::fabs(T) < SQTETA) continue;
    result += X(I) * Y(I);
  }
  return result;
}

// The Euclidean norm of X(1..P), accumulated as SCALE * sqrt(T) with SCALE
// the largest magnitude seen so far, so that no square overflows and no
// negligible square underflows.
double V2NORM(std::int32_t P, ConstRVec X) {
  if (P <= 0) return 0.0;
  std::int32_t I = 1;
  while (I <= P && X(I) == 0.0) ++I;
  if (I > P) return 0.0;

  double SCALE = std::fabs(X(I));
  if (I >= P) return SCALE;
  double T = 1.0;
  const double SQTETA = sqteta();
  for (std::int32_t J = I + 1; J <= P; ++J) {
    const double XI = std::fabs(X(J));
    if (XI > SCALE) {
      double R = SCALE / XI;
      if (R <= SQTETA) R = 0.0;
      T = 1.0 + (T * R) * R;
      SCALE = XI;
    } else {
      const double R = XI / SCALE;
      if (R > SQTETA) T = T + R * R;
    }
  }
  return SCALE * std::sqrt(T);
}

// The relative distance between X and X0 in the scaled variables D*x: the
// largest scaled component of the difference over the largest scaled sum of
// magnitudes, 0 when that sum is 0.
double RELDST(std::int32_t P, ConstRVec D, ConstRVec X, ConstRVec X0) {
  double EMAX = 0.0;
  double XMAX = 0.0;
  for (std::int32_t I = 1; I <= P; ++I) {
    double T = std::fabs(D(I) * (X(I) - X0(I)));
    if (EMAX < T) EMAX = T;
    T = D(I) * (std::fabs(X(I)) + std::fabs(X0(I)));
    if (XMAX < T) XMAX = T;
  }
  if (XMAX > 0.0) return EMAX / XMAX;
  return 0.0;
}

// W := A*X + Y elementwise; W may be the same array as X or Y.
void VAXPY(std::int32_t P, RVec W, double A, ConstRVec X, ConstRVec Y) {
  for (std::int32_t I = 1; I <= P; ++I) W(I) = A * X(I) + Y(I);
}

// Y := X (destination first).
void VCOPY(std::int32_t P, RVec Y, ConstRVec X) {
  for (std::int32_t I = 1; I <= P; ++I) Y(I) = X(I);
}

// Y(I) := S for every I (destination first).
void VSCOPY(std::int32_t P, RVec Y, double S) {
  for (std::int32_t I = 1; I <= P; ++I) Y(I) = S;
}

// Whether the minimization is to stop at an outside request: one made to
// PROBLEM since the last time it was asked (the request is taken).
bool STOPX(Problem& PROBLEM) { return PROBLEM.take_stop_request(); }

}  // namespace toms611
