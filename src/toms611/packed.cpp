// Linear algebra on packed lower triangles (row by row, element (i, j) with
// j <= i at position i(i-1)/2 + j): Cholesky factorization, the two
// triangular solves, the symmetric matrix-vector product, an estimate of the
// smallest singular value of a triangular factor, and the update of the scale
// vector from the Hessian diagonal.
#include <algorithm>
#include <cmath>

#include "routines.hpp"

namespace toms611 {

namespace {

// Rows of L formed side by side in LSQRT: their dot products with one
// finished row J are independent sums, so they overlap instead of waiting
// on each other's additions; each sum still runs over K in order.
constexpr std::int32_t PANEL_ROWS = 8;

// Columns JFIRST..JLAST of rows I..I+PANEL_ROWS-1 of L, every row before
// JLAST + 1 being final; TD(R) gathers the squares of row I+R's multipliers.
// Each element is formed exactly as the row-by-row loop forms it.
void LSQRT_PANEL(std::int32_t I, std::int32_t JFIRST, std::int32_t JLAST, RVec L, ConstRVec A,
                 double* TD) {
  std::int32_t ROW0[PANEL_ROWS];
  for (std::int32_t R = 0; R < PANEL_ROWS; ++R) ROW0[R] = (I + R) * (I + R - 1) / 2;
  // Row I+R of L from column 1 on, as a view of its own.
  const RVec L0 = L.from(ROW0[0] + 1), L1 = L.from(ROW0[1] + 1), L2 = L.from(ROW0[2] + 1),
             L3 = L.from(ROW0[3] + 1), L4 = L.from(ROW0[4] + 1), L5 = L.from(ROW0[5] + 1),
             L6 = L.from(ROW0[6] + 1), L7 = L.from(ROW0[7] + 1);
  std::int32_t J0 = JFIRST * (JFIRST - 1) / 2;
  for (std::int32_t J = JFIRST; J <= JLAST; ++J) {
    double T0 = 0.0, T1 = 0.0, T2 = 0.0, T3 = 0.0, T4 = 0.0, T5 = 0.0, T6 = 0.0, T7 = 0.0;
    for (std::int32_t K = 1; K <= J - 1; ++K) {
      const double LJK = L(J0 + K);
      T0 += L0(K) * LJK;
      T1 += L1(K) * LJK;
      T2 += L2(K) * LJK;
      T3 += L3(K) * LJK;
      T4 += L4(K) * LJK;
      T5 += L5(K) * LJK;
      T6 += L6(K) * LJK;
      T7 += L7(K) * LJK;
    }
    J0 += J;
    const double LJJ = L(J0);
    const double T[PANEL_ROWS] = {T0, T1, T2, T3, T4, T5, T6, T7};
    for (std::int32_t R = 0; R < PANEL_ROWS; ++R) {
      const double TR = (A(ROW0[R] + J) - T[R]) / LJJ;
      L(ROW0[R] + J) = TR;
      TD[R] += TR * TR;
    }
  }
}

// Panels of rows taken together: the columns before them are formed for
// all of them at once (on the problem's threads); then, panel by panel, its
// own triangle and pivots, and its columns in all later panels of the group
// at once.
constexpr std::int32_t GROUP_PANELS = 16;

// One wave of a group: columns JFIRST..JLAST of panels FIRST, FIRST+1, ...
// of the group that starts at row I.
struct PanelWave {
  std::int32_t I;
  std::int32_t FIRST;
  std::int32_t JFIRST;
  std::int32_t JLAST;
  RVec L;
  ConstRVec A;
  double (*TD)[PANEL_ROWS];
};

void wave_panel(const void* CONTEXT, std::size_t T) {
  const auto& WAVE = *static_cast<const PanelWave*>(CONTEXT);
  const std::int32_t G = WAVE.FIRST + static_cast<std::int32_t>(T);
  LSQRT_PANEL(WAVE.I + G * PANEL_ROWS, WAVE.JFIRST, WAVE.JLAST, WAVE.L, WAVE.A, WAVE.TD[G]);
}

// Multiply-adds below which a wave runs in turn on the calling thread: some
// 400 microseconds of one thread, well above the cost of waking others even
// on a busy machine.
constexpr double PARALLEL_WAVE_WORK = 1048576.0;

// Runs the wave's COUNT panels on PROBLEM's threads, or in turn.
void run_wave(const PanelWave& WAVE, std::int32_t COUNT, Problem* PROBLEM) {
  if (COUNT <= 0 || WAVE.JFIRST > WAVE.JLAST) return;
  const auto TASKS = static_cast<std::size_t>(COUNT);
  const double WORK = static_cast<double>(COUNT) * PANEL_ROWS * (WAVE.JLAST - WAVE.JFIRST + 1) *
                      (0.5 * (WAVE.JFIRST + WAVE.JLAST));
  if (PROBLEM != nullptr && COUNT > 1 && WORK >= PARALLEL_WAVE_WORK) {
    PROBLEM->run_parts(TASKS, wave_panel, &WAVE);
  } else {
    for (std::size_t T = 0; T < TASKS; ++T) wave_panel(&WAVE, T);
  }
}

// Columns JFIRST..I-1 of row I of L (those before JFIRST formed already,
// TD the sum of their squares) and its pivot; false when the pivot is not
// positive, which is then left on the diagonal.
bool LSQRT_ROW(std::int32_t I, std::int32_t JFIRST, RVec L, ConstRVec A, double TD) {
  const std::int32_t I0 = I * (I - 1) / 2;
  std::int32_t J0 = JFIRST * (JFIRST - 1) / 2;
  for (std::int32_t J = JFIRST; J <= I - 1; ++J) {
    double T = 0.0;
    for (std::int32_t K = 1; K <= J - 1; ++K) T += L(I0 + K) * L(J0 + K);
    const std::int32_t IJ = I0 + J;
    J0 += J;
    T = (A(IJ) - T) / L(J0);
    L(IJ) = T;
    TD += T * T;
  }
  const std::int32_t II = I0 + I;
  const double T = A(II) - TD;
  if (T <= 0.0) {
    L(II) = T;
    return false;
  }
  L(II) = std::sqrt(T);
  return true;
}

}  // namespace

// Rows N1..N of the Cholesky factor L of the packed symmetric A (rows before
// N1 are taken as already computed). IRC = 0 on success; otherwise IRC is the
// first row whose pivot is not positive, and that row of L holds its
// multipliers and, on the diagonal, the non-positive pivot itself, which the
// trust-region step uses to bound the shift that makes A positive definite
// (rows after IRC are left undefined). Rows are formed in panels of
// PANEL_ROWS, groups of panels sharing PROBLEM's threads over the columns
// before them; every element comes from the same sums in the same order as
// one row at a time, so neither the panels nor the threads change a bit.
void LSQRT(std::int32_t N1, std::int32_t N, RVec L, ConstRVec A, std::int32_t& IRC,
           Problem* PROBLEM) {
  std::int32_t I = N1;
  while (I <= N) {
    const std::int32_t PANELS = std::min(GROUP_PANELS, (N - I + 1) / PANEL_ROWS);
    if (PANELS == 0) {
      if (!LSQRT_ROW(I, 1, L, A, 0.0)) {
        IRC = I;
        return;
      }
      I += 1;
      continue;
    }
    double TD[GROUP_PANELS][PANEL_ROWS] = {};
    run_wave(PanelWave{I, 0, 1, I - 1, L, A, TD}, PANELS, PROBLEM);
    for (std::int32_t G = 0; G < PANELS; ++G) {
      const std::int32_t IG = I + G * PANEL_ROWS;
      for (std::int32_t R = 0; R < PANEL_ROWS; ++R) {
        if (!LSQRT_ROW(IG + R, IG, L, A, TD[G][R])) {
          IRC = IG + R;
          return;
        }
      }
      run_wave(PanelWave{I, G + 1, IG, IG + PANEL_ROWS - 1, L, A, TD}, PANELS - G - 1, PROBLEM);
    }
    I += PANELS * PANEL_ROWS;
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
