// Linear algebra on packed lower triangles (row by row, element (i, j) with
// j <= i at position i(i-1)/2 + j): Cholesky factorization, the two
// triangular solves, the symmetric matrix-vector product, an estimate of the
// smallest singular value of a triangular factor, and the update of the scale
// vector from the Hessian diagonal.
#include <algorithm>
#include <cmath>

#include "routines.hpp"

namespace toms611 {

// Rows N1..N of the Cholesky factor L of the packed symmetric A (rows before
// N1 are taken as already computed). IRC = 0 on success; otherwise IRC is the
// first row whose pivot is not positive, and that row of L holds its
// multipliers and, on the diagonal, the non-positive pivot itself, which the
// trust-region step uses to bound the shift that makes A positive definite.
void LSQRT(std::int32_t N1, std::int32_t N, RVec L, ConstRVec A, std::int32_t& IRC) {
  std::int32_t I0 = N1 * (N1 - 1) / 2;
  for (std::int32_t I = N1; I <= N; ++I) {
    double TD = 0.0;
    if (I > 1) {
      std::int32_t J0 = 0;
      for (std::int32_t J = 1; J <= I - 1; ++J) {
        double T = 0.0;
        for (std::int32_t K = 1; K <= J - 1; ++K) T += L(I0 + K) * L(J0 + K);
        const std::int32_t IJ = I0 + J;
        J0 += J;
        T = (A(IJ) - T) / L(J0);
        L(IJ) = T;
        TD += T * T;
      }
    }
    I0 += I;
    const double T = A(I0) - TD;
    if (T <= 0.0) {
      L(I0) = T;
      IRC = I;
      return;
    }
    L(I0) = std::sqrt(T);
  }
  IRC = 0;
}

// X = L^-1 Y by forward substitution, starting at the first non-zero Y(K) so
// that leading zeros cost nothing. X may be the same array as Y.
void LIVMUL(std::int32_t N, RVec X, ConstRVec L, ConstRVec Y) {
  std::int32_t K = 1;
  for (; K <= N; ++K) {
    if (Y(K) != 0.0) break;
    X(K) = 0.0;
  }
  if (K > N) return;

  std::int32_t J = K * (K + 1) / 2;
  X(K) = Y(K) / L(J);
  if (K >= N) return;
  for (std::int32_t I = K + 1; I <= N; ++I) {
    const double T = DOTPRD(I - 1, L.from(J + 1), X);
    J += I;
    X(I) = (Y(I) - T) / L(J);
  }
}

// X = L^-T Y by back substitution, column by column. X may be the same
// array as Y.
void LITVMU(std::int32_t N, RVec X, ConstRVec L, ConstRVec Y) {
  for (std::int32_t I = 1; I <= N; ++I) X(I) = Y(I);
  std::int32_t I0 = N * (N + 1) / 2;
  for (std::int32_t I = N; I >= 1; --I) {
    const double XI = X(I) / L(I0);
    X(I) = XI;
    if (I <= 1) return;
    I0 -= I;
    if (XI != 0.0) {
      for (std::int32_t J = 1; J <= I - 1; ++J) X(J) = X(J) - XI * L(I0 + J);
    }
  }
}

// Y = S X for the packed symmetric S: the lower part of each row (diagonal
// included) first, then the strict upper part read from the stored columns.
// Y must not share storage with S or X.
void SLVMUL(std::int32_t P, RVec Y, ConstRVec S, ConstRVec X) {
  std::int32_t J = 1;
  for (std::int32_t I = 1; I <= P; ++I) {
    Y(I) = DOTPRD(I, S.from(J), X);
    J += I;
  }
  if (P <= 1) return;
  J = 1;
  for (std::int32_t I = 2; I <= P; ++I) {
    const double XI = X(I);
    J += 1;
    for (std::int32_t K = 1; K <= I - 1; ++K) {
      Y(K) = Y(K) + S(J) * XI;
      J += 1;
    }
  }
}

// An estimate of the smallest singular value of the packed lower-triangular
// L: the right-hand side of L^T x = b takes entries +-B(k), each sign chosen
// so that x grows; x is normalized into X, Y = L^-1 X is solved, and 1/|Y| is
// returned. X and Y then serve as approximate singular vectors; they may
// share storage. 0 is returned, before any division, when L has a zero on its
// diagonal.
double LSVMIN(std::int32_t P, ConstRVec L, RVec X, RVec Y) {
  // The magnitudes B(k) in (0.5, 1) come from a fixed pseudo-random sequence
  // IX := 3432*IX mod 9973, restarted at IX = 2 on every call.
  constexpr std::int32_t IXMULT = 3432;
  constexpr std::int32_t IXDIV = 9973;
  constexpr double R9973 = 9973.0;
  std::int32_t IX = 2;
  const auto next_b = [&IX]() {
    IX = (IXMULT * IX) % IXDIV;
    return ((static_cast<double>(IX) / R9973) + 1.0) * 0.5;
  };

  const std::int32_t PM1 = P - 1;
  std::int32_t J0 = P * PM1 / 2;
  std::int32_t JJ = J0 + P;
  if (L(JJ) == 0.0) return 0.0;

  double B = next_b();
  double XPLUS = B / L(JJ);
  X(P) = XPLUS;

  if (P > 1) {
    std::int32_t II = 0;
    for (std::int32_t I = 1; I <= PM1; ++I) {
      II += I;
      if (L(II) == 0.0) return 0.0;
      X(I) = XPLUS * L(J0 + I);
    }

    for (std::int32_t J = PM1; J >= 1; --J) {
      B = next_b();
      XPLUS = B - X(J);
      double XMINUS = -B - X(J);
      double SPLUS = std::fabs(XPLUS);
      double SMINUS = std::fabs(XMINUS);
      J0 = J * (J - 1) / 2;
      JJ = J0 + J;
      XPLUS = XPLUS / L(JJ);
      XMINUS = XMINUS / L(JJ);
      for (std::int32_t I = 1; I <= J - 1; ++I) {
        SPLUS += std::fabs(X(I) + L(J0 + I) * XPLUS);
        SMINUS += std::fabs(X(I) + L(J0 + I) * XMINUS);
      }
      if (SMINUS > SPLUS) XPLUS = XMINUS;
      X(J) = XPLUS;
      if (J > 1) VAXPY(J - 1, X, XPLUS, L.from(J0 + 1), X);
    }
  }

  const double T = 1.0 / V2NORM(P, X);
  for (std::int32_t I = 1; I <= P; ++I) X(I) = T * X(I);

  for (std::int32_t J = 1; J <= P; ++J) {
    J0 = J * (J - 1) / 2;
    double S = 0.0;
    if (J > 1) S = DOTPRD(J - 1, L.from(J0 + 1), Y);
    Y(J) = (X(J) - S) / L(J0 + J);
  }

  return 1.0 / V2NORM(P, Y);
}

// Updates the scale vector D from the Hessian diagonal HDIAG: each D(I)
// becomes the larger of sqrt|HDIAG(I)| and V(DFAC)*D(I), replaced by the
// larger of its tolerance and its floor when it falls below the tolerance.
// Types other than IV(DTYPE) = 1 update only before the first iteration.
void DUPDU(RVec D, ConstRVec HDIAG, IVec IV, std::int32_t N, RVec V) {
  if (IV(DTYPE) != DTYPE_EVERY_ITERATION && IV(NITER) > 0) return;
  std::int32_t DTOLI = IV(DTOL);
  std::int32_t D0I = N + DTOLI;
  const double VDFAC = V(DFAC);
  for (std::int32_t I = 1; I <= N; ++I) {
    double T = std::max(std::sqrt(std::fabs(HDIAG(I))), VDFAC * D(I));
    if (T < V(DTOLI)) T = std::max(V(DTOLI), V(D0I));
    D(I) = T;
    DTOLI += 1;
    D0I += 1;
  }
}

}  // namespace toms611
