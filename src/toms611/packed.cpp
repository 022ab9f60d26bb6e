// Linear algebra on packed lower triangles (row by row, element (i, j) with
// j <= i at position i(i-1)/2 + j): Cholesky factorization, the two
// triangular solves, the symmetric matrix-vector product, an estimate of the
// smallest singular value of a triangular factor, and the update of the scale
// vector from the Hessian diagonal.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// ---- Large orders: by blocks of columns --------------------------------------
//
// From LARGE_ORDER rows on, the factor is formed a block of BLOCK_COLUMNS
// columns at a time over all rows below: first the block's own triangle (in
// turn), then the block's columns of every later row (rows side by side on
// PROBLEM's threads), then, in every later row, the block's share of the
// sums of its later columns (rows side by side again). Until its column is
// reached, an element of L holds the sum gathered so far, which every block
// continues where the last one left it, K in order: each element is still
// the one sum from zero over K = 1..J-1 of the row-by-row loop, and its
// square enters TD in the order of J, so neither the blocks nor the threads
// change a bit. The work of a row's later columns then shares all the
// threads, where the groups of panels above share them among the panels of
// a group only.
constexpr std::int32_t LARGE_ORDER = 256;
constexpr std::int32_t BLOCK_COLUMNS = 128;
// Rows of one task of the two row-parallel stages.
constexpr std::int32_t BLOCK_TASK_ROWS = 8;

struct ColumnBlock {
  std::int32_t C0;     // the block's first column
  std::int32_t C1;     // its last
  std::int32_t FIRST;  // the first row of the stage
  std::int32_t N;
  RVec L;
  ConstRVec A;
  double* TD;     // TD[I - 1]: the squares of row I's multipliers so far
  double* PANEL;  // the block's columns of the later rows (block_update_row)
};

// Columns C0..C1 of row I, each continuing the sum held in its place.
void block_row(const ColumnBlock& B, std::int32_t I) {
  const std::int32_t I0 = I * (I - 1) / 2;
  std::int32_t J0 = B.C0 * (B.C0 - 1) / 2;
  double TD = B.TD[I - 1];
  for (std::int32_t J = B.C0; J <= B.C1; ++J) {
    double T = B.L(I0 + J);
    for (std::int32_t K = B.C0; K <= J - 1; ++K) T += B.L(I0 + K) * B.L(J0 + K);
    J0 += J;
    T = (B.A(I0 + J) - T) / B.L(J0);
    B.L(I0 + J) = T;
    TD += T * T;
  }
  B.TD[I - 1] = TD;
}

// Columns C0..C1 of BLOCK_TASK_ROWS rows from I on, side by side.
void block_rows(const ColumnBlock& B, std::int32_t I) {
  constexpr std::int32_t R = BLOCK_TASK_ROWS;
  std::int32_t ROW0[R];
  for (std::int32_t Q = 0; Q < R; ++Q) ROW0[Q] = (I + Q) * (I + Q - 1) / 2;
  const RVec L0 = B.L.from(ROW0[0] + 1), L1 = B.L.from(ROW0[1] + 1), L2 = B.L.from(ROW0[2] + 1),
             L3 = B.L.from(ROW0[3] + 1), L4 = B.L.from(ROW0[4] + 1), L5 = B.L.from(ROW0[5] + 1),
             L6 = B.L.from(ROW0[6] + 1), L7 = B.L.from(ROW0[7] + 1);
  std::int32_t J0 = B.C0 * (B.C0 - 1) / 2;
  for (std::int32_t J = B.C0; J <= B.C1; ++J) {
    double T0 = L0(J), T1 = L1(J), T2 = L2(J), T3 = L3(J), T4 = L4(J), T5 = L5(J), T6 = L6(J),
           T7 = L7(J);
    for (std::int32_t K = B.C0; K <= J - 1; ++K) {
      const double LJK = B.L(J0 + K);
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
    const double LJJ = B.L(J0);
    const double T[R] = {T0, T1, T2, T3, T4, T5, T6, T7};
    for (std::int32_t Q = 0; Q < R; ++Q) {
      const double TQ = (B.A(ROW0[Q] + J) - T[Q]) / LJJ;
      B.L(ROW0[Q] + J) = TQ;
      B.TD[I + Q - 1] += TQ * TQ;
    }
  }
}

// The block's columns of the rows of task T, then their copy in the panel
// (see block_update_row).
void block_columns_task(const void* CONTEXT, std::size_t T) {
  const auto& B = *static_cast<const ColumnBlock*>(CONTEXT);
  const std::int32_t I = B.FIRST + static_cast<std::int32_t>(T) * BLOCK_TASK_ROWS;
  if (I + BLOCK_TASK_ROWS - 1 <= B.N) {
    block_rows(B, I);
  } else {
    for (std::int32_t Q = I; Q <= B.N; ++Q) block_row(B, Q);
  }
  const std::int32_t STRIDE = B.N - B.C1;
  for (std::int32_t J = I; J <= std::min(B.N, I + BLOCK_TASK_ROWS - 1); ++J) {
    const std::int32_t J0 = J * (J - 1) / 2;
    for (std::int32_t K = B.C0; K <= B.C1; ++K)
      B.PANEL[(K - B.C0) * STRIDE + (J - B.C1 - 1)] = B.L(J0 + K);
  }
}

// Columns of the later rows' sums taken side by side in the update of a
// row (in vector registers: each lane is one element's own sum).
constexpr std::int32_t UPDATE_COLUMNS = 16;

// The block's share (K = C0..C1) of the sums of the columns C1+1..I-1 of
// row I. PANEL holds the block's columns of the rows after C1, K by K
// (PANEL[(K - C0) * (N - C1) + J - C1 - 1] = L(J, K)), so that the
// elements J of one K lie side by side.
void block_update_row(const ColumnBlock& B, std::int32_t I) {
  const std::int32_t I0 = I * (I - 1) / 2;
  const ConstRVec LI = B.L.from(I0 + 1);
  const std::int32_t STRIDE = B.N - B.C1;
  std::int32_t J = B.C1 + 1;
  for (; J + UPDATE_COLUMNS - 1 <= I - 1; J += UPDATE_COLUMNS) {
    double* const OUT = B.L.data() + (I0 + J - 1);
    const double* COLUMN = B.PANEL + (J - B.C1 - 1);
#if defined(__SSE2__)
    // Two lanes a register, eight registers: the sums stay in registers.
    __m128d T0 = _mm_loadu_pd(OUT), T1 = _mm_loadu_pd(OUT + 2), T2 = _mm_loadu_pd(OUT + 4),
            T3 = _mm_loadu_pd(OUT + 6), T4 = _mm_loadu_pd(OUT + 8), T5 = _mm_loadu_pd(OUT + 10),
            T6 = _mm_loadu_pd(OUT + 12), T7 = _mm_loadu_pd(OUT + 14);
    for (std::int32_t K = B.C0; K <= B.C1; ++K) {
      const __m128d LIK = _mm_set1_pd(LI(K));
      T0 = _mm_add_pd(T0, _mm_mul_pd(LIK, _mm_loadu_pd(COLUMN)));
      T1 = _mm_add_pd(T1, _mm_mul_pd(LIK, _mm_loadu_pd(COLUMN + 2)));
      T2 = _mm_add_pd(T2, _mm_mul_pd(LIK, _mm_loadu_pd(COLUMN + 4)));
      T3 = _mm_add_pd(T3, _mm_mul_pd(LIK, _mm_loadu_pd(COLUMN + 6)));
      T4 = _mm_add_pd(T4, _mm_mul_pd(LIK, _mm_loadu_pd(COLUMN + 8)));
      T5 = _mm_add_pd(T5, _mm_mul_pd(LIK, _mm_loadu_pd(COLUMN + 10)));
      T6 = _mm_add_pd(T6, _mm_mul_pd(LIK, _mm_loadu_pd(COLUMN + 12)));
      T7 = _mm_add_pd(T7, _mm_mul_pd(LIK, _mm_loadu_pd(COLUMN + 14)));
      COLUMN += STRIDE;
    }
    _mm_storeu_pd(OUT, T0);
    _mm_storeu_pd(OUT + 2, T1);
    _mm_storeu_pd(OUT + 4, T2);
    _mm_storeu_pd(OUT + 6, T3);
    _mm_storeu_pd(OUT + 8, T4);
    _mm_storeu_pd(OUT + 10, T5);
    _mm_storeu_pd(OUT + 12, T6);
    _mm_storeu_pd(OUT + 14, T7);
#else
    double T[UPDATE_COLUMNS];
    for (std::int32_t Q = 0; Q < UPDATE_COLUMNS; ++Q) T[Q] = OUT[Q];
    for (std::int32_t K = B.C0; K <= B.C1; ++K) {
      const double LIK = LI(K);
      for (std::int32_t Q = 0; Q < UPDATE_COLUMNS; ++Q) T[Q] += LIK * COLUMN[Q];
      COLUMN += STRIDE;
    }
    for (std::int32_t Q = 0; Q < UPDATE_COLUMNS; ++Q) OUT[Q] = T[Q];
#endif
  }
  for (; J <= I - 1; ++J) {
    const std::int32_t J0 = J * (J - 1) / 2;
    double T = LI(J);
    for (std::int32_t K = B.C0; K <= B.C1; ++K) T += LI(K) * B.L(J0 + K);
    B.L(I0 + J) = T;
  }
}

void block_update_task(const void* CONTEXT, std::size_t T) {
  const auto& B = *static_cast<const ColumnBlock*>(CONTEXT);
  const std::int32_t I = B.FIRST + static_cast<std::int32_t>(T) * BLOCK_TASK_ROWS;
  for (std::int32_t Q = I; Q <= std::min(B.N, I + BLOCK_TASK_ROWS - 1); ++Q) block_update_row(B, Q);
}

// Multiply-adds from which a stage of a block shares the threads: some 50
// microseconds of one thread, a stage being one wake-up of the threads
// where a group of panels above takes one a panel.
constexpr double PARALLEL_BLOCK_WORK = 131072.0;

// Runs a stage of rows FIRST..N in tasks of BLOCK_TASK_ROWS rows, on
// PROBLEM's threads when it has WORK multiply-adds to share.
void run_block_stage(const ColumnBlock& B, void (*TASK)(const void*, std::size_t), double WORK,
                     Problem* PROBLEM) {
  if (B.FIRST > B.N) return;
  const auto TASKS = static_cast<std::size_t>((B.N - B.FIRST) / BLOCK_TASK_ROWS + 1);
  if (PROBLEM != nullptr && TASKS > 1 && WORK >= PARALLEL_BLOCK_WORK) {
    PROBLEM->run_parts(TASKS, TASK, &B);
  } else {
    for (std::size_t T = 0; T < TASKS; ++T) TASK(&B, T);
  }
}

void LSQRT_BY_BLOCKS(std::int32_t N, RVec L, ConstRVec A, std::int32_t& IRC, Problem* PROBLEM) {
  for (std::int32_t K = 1; K <= N * (N + 1) / 2; ++K) L(K) = 0.0;
  std::vector<double> TD(static_cast<std::size_t>(N), 0.0);
  std::vector<double> PANEL(static_cast<std::size_t>(N) * BLOCK_COLUMNS);
  for (std::int32_t C0 = 1; C0 <= N; C0 += BLOCK_COLUMNS) {
    const std::int32_t C1 = std::min(N, C0 + BLOCK_COLUMNS - 1);
    ColumnBlock B{C0, C1, C0, N, L, A, TD.data(), PANEL.data()};
    // The block's triangle and pivots, BLOCK_TASK_ROWS rows at a time: their
    // columns before the first of them side by side, then their own
    // triangle row by row.
    for (std::int32_t G = C0; G <= C1; G += BLOCK_TASK_ROWS) {
      const std::int32_t GLAST = std::min(C1, G + BLOCK_TASK_ROWS - 1);
      if (G > C0) {
        ColumnBlock BEFORE{C0, G - 1, G, N, L, A, TD.data(), PANEL.data()};
        if (GLAST - G + 1 == BLOCK_TASK_ROWS) {
          block_rows(BEFORE, G);
        } else {
          for (std::int32_t I = G; I <= GLAST; ++I) block_row(BEFORE, I);
        }
      }
      for (std::int32_t I = G; I <= GLAST; ++I) {
        const std::int32_t I0 = I * (I - 1) / 2;
        std::int32_t J0 = G * (G - 1) / 2;
        double TDI = TD[static_cast<std::size_t>(I - 1)];
        for (std::int32_t J = G; J <= I - 1; ++J) {
          double T = L(I0 + J);
          for (std::int32_t K = C0; K <= J - 1; ++K) T += L(I0 + K) * L(J0 + K);
          J0 += J;
          T = (A(I0 + J) - T) / L(J0);
          L(I0 + J) = T;
          TDI += T * T;
        }
        const double T = A(I0 + I) - TDI;
        if (T <= 0.0) {
          L(I0 + I) = T;
          IRC = I;
          return;
        }
        L(I0 + I) = std::sqrt(T);
      }
    }
    if (C1 == N) break;
    const double ROWS = N - C1;
    const double WIDTH = C1 - C0 + 1;
    B.FIRST = C1 + 1;
    run_block_stage(B, block_columns_task, ROWS * WIDTH * WIDTH / 2.0, PROBLEM);
    run_block_stage(B, block_update_task, ROWS * ROWS / 2.0 * WIDTH, PROBLEM);
  }
  IRC = 0;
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
  if (N1 == 1 && N >= LARGE_ORDER) {
    LSQRT_BY_BLOCKS(N, L, A, IRC, PROBLEM);
    return;
  }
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
