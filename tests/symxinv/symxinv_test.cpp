// Factorization and inversion of packed symmetric matrices: determinants,
// inverses, generalized inverses of singular matrices, every status code, and
// the output sharing storage with the input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "symxinv.hpp"

namespace {

// Results are exact up to a few rounding errors of matrices of order 3.
constexpr double kTol = 1e-14;
// Contents that a call must leave untouched.
constexpr double kSentinel = -777.0;
constexpr std::int32_t kIntSentinel = -77;

using Vec = std::vector<double>;
using IVecT = std::vector<std::int32_t>;

// Element (i, j) of a packed symmetric matrix, 1-based, either triangle.
double packed(const Vec& m, int i, int j) {
  if (i < j) std::swap(i, j);
  return m[static_cast<std::size_t>(i * (i - 1) / 2 + j - 1)];
}

// The 3×3 positive definite example and the singular one.
const Vec kRegular = {4, 2, 5, 0.6, 1, 3};
const Vec kSingular = {1, 2, 4, 3, 6, 10};

struct InverseCase {
  std::string name;
  Vec a;
  std::int32_t nm;
  IVecT b;
  std::int32_t n;
  std::int32_t want_ifault;
  std::int32_t want_nullty;
  double want_det;
  Vec want_c;  // empty: not compared
};

class SubinvTable : public ::testing::TestWithParam<InverseCase> {};

TEST_P(SubinvTable, StatusDeterminantAndInverse) {
  const InverseCase& t = GetParam();
  const std::size_t len = t.n > 0 ? static_cast<std::size_t>(t.n * (t.n + 1) / 2) : 1;
  Vec c(len, kSentinel);
  std::int32_t nullty = kIntSentinel;
  std::int32_t ifault = kIntSentinel;
  double det = kSentinel;
  symxinv::subinv(t.a, t.nm, t.b, t.n, c, nullty, ifault, &det);
  EXPECT_EQ(ifault, t.want_ifault);
  EXPECT_EQ(nullty, t.want_nullty);
  EXPECT_NEAR(det, t.want_det, kTol * std::max(1.0, std::abs(t.want_det)));
  if (!t.want_c.empty()) {
    ASSERT_EQ(c.size(), t.want_c.size());
    for (std::size_t i = 0; i < c.size(); ++i)
      EXPECT_NEAR(c[i], t.want_c[i], kTol) << "c(" << i + 1 << ")";
  }
  if (t.want_ifault == 1 || t.want_ifault == 3) {
    for (double v : c) EXPECT_EQ(v, kSentinel);
  }
}

const double kDet13 = 4.0 * 3.0 - 0.6 * 0.6;  // 11.64

INSTANTIATE_TEST_SUITE_P(
    Cases, SubinvTable,
    ::testing::Values(
        InverseCase{"submatrix_1_3",
                    kRegular,
                    3,
                    {1, 3},
                    2,
                    0,
                    0,
                    kDet13,
                    {3.0 / kDet13, -0.6 / kDet13, 4.0 / kDet13}},
        InverseCase{"singular_generalized_inverse",
                    kSingular,
                    3,
                    {1, 2, 3},
                    3,
                    0,
                    1,
                    0.0,
                    {10, 0, 0, -3, 0, 1}},
        InverseCase{"indefinite", {1, 2, 1}, 2, {1, 2}, 2, 2, 0, 1.0, {}},
        InverseCase{"repeated_index", kRegular, 3, {2, 2}, 2, 3, kIntSentinel, kSentinel, {}},
        InverseCase{"index_below_one", kRegular, 3, {0, 1}, 2, 3, kIntSentinel, kSentinel, {}},
        InverseCase{"order_above_nm", kRegular, 3, {1, 2, 3, 4}, 4, 3, kIntSentinel, kSentinel, {}},
        InverseCase{
            "first_index_too_large", kRegular, 3, {3, 4}, 2, 3, kIntSentinel, kSentinel, {}},
        InverseCase{"last_index_too_large", kRegular, 3, {1, 4}, 2, 3, kIntSentinel, kSentinel, {}},
        InverseCase{"empty_selection", kRegular, 3, {1}, 0, 1, kIntSentinel, kSentinel, {}}),
    [](const ::testing::TestParamInfo<InverseCase>& info) { return info.param.name; });

// The full 3×3 example: determinant 44.6 and c·S = I.
TEST(Subinv, RegularInverseTimesMatrixIsIdentity) {
  Vec c(6, kSentinel);
  std::int32_t nullty = kIntSentinel;
  std::int32_t ifault = kIntSentinel;
  double det = 0.0;
  symxinv::subinv(kRegular, 3, IVecT{1, 2, 3}, 3, c, nullty, ifault, &det);
  EXPECT_EQ(ifault, 0);
  EXPECT_EQ(nullty, 0);
  EXPECT_NEAR(det, 44.6, kTol * 44.6);
  for (int i = 1; i <= 3; ++i) {
    for (int j = 1; j <= 3; ++j) {
      double s = 0.0;
      for (int k = 1; k <= 3; ++k) s = s + packed(c, i, k) * packed(kRegular, k, j);
      EXPECT_NEAR(s, i == j ? 1.0 : 0.0, kTol) << "(" << i << ", " << j << ")";
    }
  }
}

// One array as both input and output gives bit for bit what separate arrays
// give, and the determinant may be left out.
TEST(Subinv, SharedStorageMatchesSeparateArrays) {
  for (const Vec& a : {kRegular, kSingular}) {
    Vec separate(6);
    std::int32_t nullty1 = 0, ifault1 = 0, nullty2 = 0, ifault2 = 0;
    double det1 = 0.0;
    symxinv::subinv(a, 3, IVecT{1, 2, 3}, 3, separate, nullty1, ifault1, &det1);
    Vec shared = a;
    symxinv::subinv(shared, 3, IVecT{1, 2, 3}, 3, shared, nullty2, ifault2, nullptr);
    EXPECT_EQ(ifault2, ifault1);
    EXPECT_EQ(nullty2, nullty1);
    EXPECT_EQ(shared, separate);
  }
}

// The factor L of the 3×3 example satisfies L·Lᵀ = S, and is the same when
// it replaces the matrix in place.
TEST(Subchl, LowerFactorReproducesMatrix) {
  Vec u(6, kSentinel);
  std::int32_t nullty = kIntSentinel;
  std::int32_t ifault = kIntSentinel;
  symxinv::subchl(kRegular, IVecT{1, 2, 3}, 3, u, nullty, ifault, nullptr);
  EXPECT_EQ(ifault, 0);
  EXPECT_EQ(nullty, 0);
  EXPECT_EQ(u[0], 2.0);  // sqrt(4)
  for (int i = 1; i <= 3; ++i) {
    for (int j = 1; j <= i; ++j) {
      double s = 0.0;
      for (int k = 1; k <= j; ++k) s = s + packed(u, i, k) * packed(u, j, k);
      EXPECT_NEAR(s, packed(kRegular, i, j), kTol * 5.0) << "(" << i << ", " << j << ")";
    }
  }
  Vec in_place = kRegular;
  symxinv::subchl(in_place, IVecT{1, 2, 3}, 3, in_place, nullty, ifault, nullptr);
  EXPECT_EQ(in_place, u);
}

TEST(Subchl, EmptySelectionIsCodeOne) {
  Vec u(1, kSentinel);
  std::int32_t nullty = kIntSentinel;
  std::int32_t ifault = kIntSentinel;
  double det = kSentinel;
  symxinv::subchl(kRegular, IVecT{1}, 0, u, nullty, ifault, &det);
  EXPECT_EQ(ifault, 1);
  EXPECT_EQ(nullty, kIntSentinel);
  EXPECT_EQ(det, kSentinel);
}

}  // namespace
