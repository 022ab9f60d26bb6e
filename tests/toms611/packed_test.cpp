// Packed-triangle linear algebra: factorization, solves, product, smallest
// singular value estimate, scale update.
#include <gtest/gtest.h>

#include "case_names.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <algorithm>
#include <span>
#include <thread>
#include <vector>

#include "routines.hpp"

namespace toms611 {
namespace {

constexpr double UNSET = -777.0;                                       // marks untouched entries
constexpr double NOT_READ = std::numeric_limits<double>::quiet_NaN();  // would spoil any result
constexpr double FEW_ULPS = 8.0e-16;                                   // relative, a few roundings
constexpr double SEVEN_DECIMALS = 5.0e-8;  // absolute, values given to 7 decimals

// First magnitudes of the fixed pseudo-random sequence of the estimator.
constexpr double B1 = 0.844129148701494;
constexpr double B2 = 0.5512383435275243;

// The tolerance is absolute for wanted values up to 1 in magnitude and relative above that, so a
// wanted 0 still permits a rounding error of size rel. A length mismatch returns from this helper
// before any element is read.
void expect_vectors_near(const std::vector<double>& got, const std::vector<double>& want,
                         double rel) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i], want[i], rel * std::max(1.0, std::fabs(want[i]))) << "element " << i + 1;
  }
}

// Triangles are packed by rows: (1,1), (2,1), (2,2), (3,1) and so on. N1 is the first row to
// compute, l_in is the factor's storage before the call and l_out after it, and irc is 0 or the
// row whose pivot was not positive.
struct FactorCase {
  std::int32_t n1;
  std::vector<double> a, l_in, l_out;
  std::int32_t irc;
};

class Lsqrt : public ::testing::TestWithParam<FactorCase> {};

TEST_P(Lsqrt, FactorOrFailureRow) {
  const FactorCase& c = GetParam();
  // Solves n(n+1)/2 = length for n. A length of 6 gives (sqrt(49) - 1) / 2 = 3, and a length of 3
  // gives (sqrt(25) - 1) / 2 = 2.
  const auto order = static_cast<std::int32_t>((std::sqrt(8.0 * c.a.size() + 1.0) - 1.0) / 2.0);
  std::vector<double> l = c.l_in;
  // Starts at a value that no row expects, so success has to be reported by writing 0.
  std::int32_t irc = -1;
  LSQRT(c.n1, order, RVec(l), ConstRVec(c.a), irc);
  EXPECT_EQ(irc, c.irc);
  expect_vectors_near(l, c.l_out, FEW_ULPS);
}

// In the first row l11 = sqrt(4) = 2, l21 = 2 / 2 = 1 and l22 = sqrt(3 - 1). In the last row the
// third pivot is 2 - 1 - 1 = 0. A failed pivot is stored as it is, without a square root.
INSTANTIATE_TEST_SUITE_P(
    Table, Lsqrt,
    ::testing::Values(
        FactorCase{1, {4, 2, 3}, {UNSET, UNSET, UNSET}, {2, 1, std::sqrt(2.0)}, 0},
        // Rows before N1 are taken as computed.
        FactorCase{2, {4, 2, 3}, {2, UNSET, UNSET}, {2, 1, std::sqrt(2.0)}, 0},
        // Failure at row 2: multipliers and the negative pivot 1 - 2*2; row 3 untouched.
        FactorCase{1,
                   {1, 2, 1, 7, 7, 7},
                   std::vector<double>(6, UNSET),
                   {1, 2, -3, UNSET, UNSET, UNSET},
                   2},
        // A zero first pivot stops at once.
        FactorCase{1, {0, 1, 1}, {UNSET, UNSET, UNSET}, {0, UNSET, UNSET}, 1},
        // A pivot of exactly zero in the last row counts as failure.
        FactorCase{1, {4, 2, 5, 2, 3, 2}, std::vector<double>(6, UNSET), {2, 1, 2, 1, 1, 0}, 3}),
    [](const testing::TestParamInfo<FactorCase>& i) {
      return case_names::sanitized(
          "from_row" + std::to_string(i.param.n1) + "_irc" + std::to_string(i.param.irc), i.index);
    });

// L = rows (2), (1, 4), (3, -1, 0.5); x = (1, -2, 3) gives L x = (2, -7, 6.5)
// and L^T x = (9, -11, 1.5), all exact.
const std::vector<double> L3 = {2, 1, 4, 3, -1, 0.5};
const std::vector<double> X3 = {1, -2, 3};

// LIVMUL solves L x = y from the first row down: 2/2 = 1, (-7 - 1)/4 = -2, (6.5 - 3 - 2)/0.5 = 3.
// LITVMU solves with the transpose from the last row up: 1.5/0.5 = 3, (-11 + 3)/4 = -2, (9 + 2 -
// 9)/2 = 1. Both must also work when the solution overwrites the right-hand side.
TEST(TriangularSolves, SeparateAndInPlace) {
  const std::vector<double> lx = {2, -7, 6.5};
  const std::vector<double> ltx = {9, -11, 1.5};

  std::vector<double> x(3, UNSET);
  LIVMUL(3, RVec(x), ConstRVec(L3), ConstRVec(lx));
  EXPECT_EQ(x, X3);
  x = lx;
  LIVMUL(3, RVec(x), ConstRVec(L3), ConstRVec(x));
  EXPECT_EQ(x, X3);

  x.assign(3, UNSET);
  LITVMU(3, RVec(x), ConstRVec(L3), ConstRVec(ltx));
  EXPECT_EQ(x, X3);
  x = ltx;
  LITVMU(3, RVec(x), ConstRVec(L3), ConstRVec(x));
  EXPECT_EQ(x, X3);
}

TEST(TriangularSolves, LeadingZerosSkipTheirRows) {
  // Only the last diagonal entry is a number. The multipliers of row 3 are NaN as well, and 0 *
  // NaN is NaN, so the solve must start its products at the first nonzero component and not merely
  // multiply by zeros.
  const std::vector<double> l = {NOT_READ, NOT_READ, NOT_READ, NOT_READ, NOT_READ, 4.0};
  const std::vector<double> y = {0, 0, 5};
  std::vector<double> x(3, UNSET);
  LIVMUL(3, RVec(x), ConstRVec(l), ConstRVec(y));
  EXPECT_EQ(x, (std::vector<double>{0, 0, 5.0 / 4.0}));

  // With a right-hand side of zeros there is no nonzero component to start from, yet the solution
  // must still be written, replacing the UNSET marks.
  const std::vector<double> zero(3, 0.0);
  x.assign(3, UNSET);
  LIVMUL(3, RVec(x), ConstRVec(L3), ConstRVec(zero));
  EXPECT_EQ(x, zero);
}

// The packed lower triangle stands for the whole symmetric matrix, so an off-diagonal entry
// contributes to two components. For (1), (2, 3) and x = (1, 1) the product is (1 + 2, 2 + 3) =
// (3, 5).
TEST(Slvmul, SymmetricProduct) {
  const std::vector<double> s2 = {1, 2, 3};
  const std::vector<double> x2 = {1, 1};
  std::vector<double> y2(2, UNSET);
  SLVMUL(2, RVec(y2), ConstRVec(s2), ConstRVec(x2));
  EXPECT_EQ(y2, (std::vector<double>{3, 5}));

  // Rows (1, 2, 4), (2, 3, 5), (4, 5, 6).
  const std::vector<double> s3 = {1, 2, 3, 4, 5, 6};
  const std::vector<double> x3 = {1, -1, 2};
  std::vector<double> y3(3, UNSET);
  SLVMUL(3, RVec(y3), ConstRVec(s3), ConstRVec(x3));
  EXPECT_EQ(y3, (std::vector<double>{7, 9, 11}));

  // Order 1 has no off-diagonal entries, so the product is the diagonal term alone.
  const std::vector<double> s1 = {2.5};
  const std::vector<double> x1 = {-2};
  std::vector<double> y1(1, UNSET);
  SLVMUL(1, RVec(y1), ConstRVec(s1), ConstRVec(x1));
  EXPECT_EQ(y1[0], -5.0);
}

// The tolerance belongs to the row because some expected values come from a formula and others are
// given to seven decimals.
struct SvCase {
  std::vector<double> l;
  double expected, tolerance;  // absolute
};

class Lsvmin : public ::testing::TestWithParam<SvCase> {};

// The estimate, and X unit with L Y = X, both with separate arrays and with
// X and Y sharing storage.
TEST_P(Lsvmin, EstimateAndVectors) {
  const SvCase& c = GetParam();
  const auto p = static_cast<std::int32_t>((std::sqrt(8.0 * c.l.size() + 1.0) - 1.0) / 2.0);
  std::vector<double> x(p, UNSET), y(p, UNSET);
  const double sv = LSVMIN(p, ConstRVec(c.l), RVec(x), RVec(y));
  EXPECT_NEAR(sv, c.expected, c.tolerance);
  EXPECT_NEAR(V2NORM(p, ConstRVec(x)), 1.0, FEW_ULPS);
  // X has length 1 and L Y = X, so the estimate equals 1/|Y|. Since |L Y| is at least the smallest
  // singular value times |Y|, such an estimate cannot fall below the true value except by
  // rounding. For diag(1, 2) it is about 1.176 against a true 1.
  EXPECT_NEAR(V2NORM(p, ConstRVec(y)), 1.0 / sv, FEW_ULPS / sv);
  // L Y reproduces X.
  std::int32_t pos = 0;
  // Here pos runs through the packed rows without a break, so the loops must visit the entries in
  // storage order.
  for (std::int32_t i = 0; i < p; ++i) {
    double row = 0.0;
    for (std::int32_t j = 0; j <= i; ++j) row += c.l[static_cast<std::size_t>(pos++)] * y[j];
    EXPECT_NEAR(row, x[i], FEW_ULPS * 4.0);
  }

  // When one array serves for both vectors, Y is what remains in it. The results must match the
  // separate-array call exactly, so sharing may not alter the arithmetic.
  std::vector<double> shared(p, UNSET);
  const double sv_shared = LSVMIN(p, ConstRVec(c.l), RVec(shared), RVec(shared));
  EXPECT_EQ(sv_shared, sv);
  EXPECT_EQ(shared, y);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Lsvmin,
    ::testing::Values(SvCase{{2}, 2.0, FEW_ULPS},
                      // diag(1, 2): x = (B2, B1/2) normalized, y = (x1, x2/2).
                      SvCase{{1, 0, 2},
                             std::sqrt(B2* B2 + (B1 / 2) * (B1 / 2)) /
                                 std::sqrt(B2* B2 + (B1 / 4) * (B1 / 4)),
                             FEW_ULPS},
                      SvCase{{1, 0, 2}, 1.1762144, SEVEN_DECIMALS},
                      SvCase{{2, 1, 1}, 0.8810912, SEVEN_DECIMALS},
                      SvCase{{1, 0.5, 2, 0.25, 0.5, 3}, 1.0105360, SEVEN_DECIMALS}),
    [](const testing::TestParamInfo<SvCase>& i) {
      // Two rows hold the same matrix {1, 0, 2} and yield the same number text. GoogleTest needs
      // unique names, so the index is passed along too.
      return case_names::sanitized(case_names::numbers(i.param.l), i.index);
    });

// Normalizing (B2, B1/2) = (0.55124, 0.42206) by its length 0.69426 gives the two values of X.
// With a zero off-diagonal the solve is one division per component, which is why Y can be compared
// exactly.
TEST(Lsvmin, UnitVectorOfTheDiagonalCase) {
  const std::vector<double> l = {1, 0, 2};
  std::vector<double> x(2), y(2);
  LSVMIN(2, ConstRVec(l), RVec(x), RVec(y));
  EXPECT_NEAR(x[0], 0.79399, 1e-5);
  EXPECT_NEAR(x[1], 0.60793, 1e-5);
  EXPECT_EQ(y[0], x[0]);
  EXPECT_EQ(y[1], x[1] / 2.0);
}

// A zero on the diagonal makes the matrix singular, so the answer is 0 and no vector exists to
// return. With the zero in last place both outputs must stay untouched; for a zero further up just
// Y is checked.
TEST(Lsvmin, ZeroDiagonalGivesZero) {
  std::vector<double> x(2, UNSET), y(2, UNSET);
  const std::vector<double> last_zero = {1, 5, 0};
  EXPECT_EQ(LSVMIN(2, ConstRVec(last_zero), RVec(x), RVec(y)), 0.0);
  EXPECT_EQ(x, (std::vector<double>{UNSET, UNSET}));
  EXPECT_EQ(y, (std::vector<double>{UNSET, UNSET}));

  const std::vector<double> first_zero = {0, 5, 1};
  EXPECT_EQ(LSVMIN(2, ConstRVec(first_zero), RVec(x), RVec(y)), 0.0);
  EXPECT_EQ(y, (std::vector<double>{UNSET, UNSET}));

  const std::vector<double> middle_zero = {1, 1, 0, 1, 1, 3};
  std::vector<double> x3(3, UNSET), y3(3, UNSET);
  EXPECT_EQ(LSVMIN(3, ConstRVec(middle_zero), RVec(x3), RVec(y3)), 0.0);
  EXPECT_EQ(y3, (std::vector<double>(3, UNSET)));
}

// The two control values decide whether the scale is updated at all: type 1 updates at iteration 5
// and type 2 at iteration 0, while type 2 at iteration 1 leaves D as it was.
struct ScaleCase {
  std::int32_t dtype, niter;
  std::vector<double> d_out;
};

class Dupdu : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(Dupdu, ScaleFromHessianDiagonal) {
  const ScaleCase& c = GetParam();
  constexpr std::int32_t TOLERANCES = 45;  // V(45..46) tolerances, V(47..48) floors
  std::vector<std::int32_t> iv(60, 0);
  std::vector<double> v(50, 0.0);
  const IVec IV(iv);
  const RVec V(v);
  IV(DTYPE) = c.dtype;
  IV(NITER) = c.niter;
  // DTOL holds the V index of the first tolerance. The floors follow N entries later, so with two
  // variables they start at 45 + 2 = 47.
  IV(DTOL) = TOLERANCES;
  V(DFAC) = 0.6;
  V(45) = 1.0e-3;
  V(46) = 1.0;
  V(47) = 0.25;
  V(48) = 0.5;
  std::vector<double> d = {1.0, 1.0};
  // The negative entry shows that the magnitude is used: sqrt(|-4|) = 2.
  const std::vector<double> hdiag = {-4.0, 1.0e-20};
  DUPDU(RVec(d), ConstRVec(hdiag), IV, 2, V);
  EXPECT_EQ(d, c.d_out);
}

// D(1) = max(sqrt 4, 0.6); D(2) = max(1e-10, 0.6) is below its tolerance 1,
// so it becomes max(1, 0.5).
INSTANTIATE_TEST_SUITE_P(Table, Dupdu,
                         ::testing::Values(ScaleCase{1, 5, {2.0, 1.0}}, ScaleCase{2, 0, {2.0, 1.0}},
                                           ScaleCase{2, 1, {1.0, 1.0}}),
                         [](const testing::TestParamInfo<ScaleCase>& i) {
                           return case_names::sanitized("dtype" + std::to_string(i.param.dtype) +
                                                            "_niter" +
                                                            std::to_string(i.param.niter),
                                                        i.index);
                         });

// Large orders: the factor formed in panels of rows, on threads or not, is
// the row-by-row factor bit for bit, and a failure inside a panel reports
// the row-by-row failure row and its multipliers.
std::int32_t row_by_row_cholesky(std::int32_t n, std::vector<double>& l,
                                 const std::vector<double>& a) {
  // At the top of the outer loop i0 is the number of packed entries before row i, so l[i0 + k - 1]
  // is element (i, k). In the same way j0 counts the entries before row j.
  std::size_t i0 = 0;
  for (std::int32_t i = 1; i <= n; ++i) {
    double td = 0.0;
    std::size_t j0 = 0;
    for (std::int32_t j = 1; j < i; ++j) {
      double t = 0.0;
      for (std::int32_t k = 1; k < j; ++k) t += l[i0 + k - 1] * l[j0 + k - 1];
      // Moving j0 past row j first makes l[j0 - 1] the diagonal element of that row, which is the
      // divisor below.
      j0 += static_cast<std::size_t>(j);
      t = (a[i0 + j - 1] - t) / l[j0 - 1];
      l[i0 + j - 1] = t;
      td += t * t;
    }
    i0 += static_cast<std::size_t>(i);
    const double t = a[i0 - 1] - td;
    // Follows LSQRT's convention: the unrooted pivot is stored and its row number returned,
    // leaving the later rows as they were. The negated test would differ for NaN, which passes
    // through here.
    if (t <= 0.0) {
      l[i0 - 1] = t;
      return i;
    }
    l[i0 - 1] = std::sqrt(t);
  }
  return 0;
}

// Packed B B^T + shift I for a fixed pseudo-random B of order n.
std::vector<double> gram_matrix(std::int32_t n, double shift) {
  // A product B B^T has no negative eigenvalues, and a positive shift on the diagonal makes the
  // matrix positive definite, so it has a factor. The fixed seed gives the same matrix in each
  // run.
  std::vector<double> b(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
  std::uint64_t state = 88172645463325252ULL;
  for (double& v : b) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // Dropping 11 bits leaves 53, which a double holds exactly. Scaling by 2^-53 gives [0, 1), and
    // the subtraction centres the values on 0.
    v = static_cast<double>(state >> 11) * 0x1.0p-53 - 0.5;
  }
  std::vector<double> a;
  for (std::int32_t i = 0; i < n; ++i) {
    for (std::int32_t j = 0; j <= i; ++j) {
      double t = i == j ? shift : 0.0;
      for (std::int32_t k = 0; k < n; ++k)
        t += b[static_cast<std::size_t>(i * n + k)] * b[static_cast<std::size_t>(j * n + k)];
      a.push_back(t);
    }
  }
  return a;
}

class ThreadedProblem final : public Problem {
 public:
  void objective(std::int32_t, std::span<const double>, std::int32_t&, double&) override {}
  void derivatives(std::int32_t, std::span<const double>, std::int32_t&, std::span<double>,
                   std::span<double>) override {}
  // Thread t takes parts t, t + 3, t + 6 and so on, so a part runs exactly once whatever the
  // count. With 16 parts the threads get 6, 5 and 5.
  void run_parts(std::size_t count, void (*task)(const void*, std::size_t),
                 const void* context) override {
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 3; ++t) {
      threads.emplace_back([=] {
        for (std::size_t i = t; i < count; i += 3) task(context, i);
      });
    }
    // All threads are joined before returning, because the caller's context must outlive them. The
    // counter is raised after that, on the calling thread, and needs no lock.
    for (std::thread& t : threads) t.join();
    ++runs;
  }
  int runs = 0;
};

TEST(LsqrtLarge, PanelsAndThreadsGiveTheRowByRowFactor) {
  constexpr std::int32_t ORDER = 300;  // two groups of 16 panels, one of 5, 4 single rows
  struct Case {
    double shift;
    std::int32_t spoiled_row;  // its diagonal made too small; 0: none
  };
  // The spoiled rows cover the different stretches: 77 lies in the first group of 128 rows, 140
  // and 200 in the second, and 298 among the single rows at the end.
  for (const Case c :
       {Case{1.0, 0}, Case{1.0, 77}, Case{1.0, 140}, Case{1.0, 200}, Case{1.0, 298}}) {
    SCOPED_TRACE(testing::Message() << "spoiled row " << c.spoiled_row);
    std::vector<double> a = gram_matrix(ORDER, c.shift);
    if (c.spoiled_row > 0)
      a[static_cast<std::size_t>(c.spoiled_row * (c.spoiled_row + 1) / 2 - 1)] = 1e-3;
    std::vector<double> want(a.size(), UNSET);
    const std::int32_t want_irc = row_by_row_cholesky(ORDER, want, a);
    // Confirms that the small diagonal really causes the failure at the intended row, so that the
    // comparisons below test what they claim to.
    EXPECT_EQ(want_irc, c.spoiled_row);
    // After a failure just the rows up to and including the failing one are compared: 77 * 78 / 2
    // = 3003 entries for row 77. What lies beyond is left open.
    const std::size_t defined =
        want_irc == 0 ? a.size() : static_cast<std::size_t>(want_irc * (want_irc + 1) / 2);
    ThreadedProblem problem;
    // The same matrix is factored first without a problem object, then with one that supplies
    // threads.
    for (Problem* p : {static_cast<Problem*>(nullptr), static_cast<Problem*>(&problem)}) {
      std::vector<double> l(a.size(), UNSET);
      std::int32_t irc = -1;
      LSQRT(1, ORDER, RVec(l), ConstRVec(a), irc, p);
      EXPECT_EQ(irc, want_irc);
      EXPECT_TRUE(
          std::equal(l.begin(), l.begin() + static_cast<std::ptrdiff_t>(defined), want.begin()));
    }
    // The first group has no columns before it; the threads serve the next.
    if (c.spoiled_row == 0 || c.spoiled_row > 128) {
      EXPECT_GT(problem.runs, 0);
    }
  }
}

}  // namespace
}  // namespace toms611
