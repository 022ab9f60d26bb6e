// A random sweep of the packed inversion: orders 1 to 50, positive definite
// and rank-deficient matrices, as random principal submatrices of a larger one.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "symxinv.hpp"

namespace {

using Vec = std::vector<double>;

struct SweepCase {
  int size;  // order of the selected submatrix
  int rank;  // number of distinct source columns; == size: B'B + ridge, positive definite
  unsigned seed;
};

// Full-rank matrices: max |A G - I| within this many rounding units times the
// 1-norm condition number (observed: at most half a unit).
constexpr double kInverseUnits = 8.0;
// Rank-deficient matrices: max |A G A - A| within this times max |A| times
// the order (observed: below 2e-15).
constexpr double kGeneralizedTolerance = 1e-13;
// The ridge added to B'B for the full-rank matrices, relative to the order.
constexpr double kRidge = 1e-3;
// The index list selects from a matrix this much larger.
constexpr int kExtraOrder = 2;

std::vector<SweepCase> sweep_table() {
  std::vector<SweepCase> table;
  for (int size = 1; size <= 50; ++size) {
    table.push_back({size, size, 1000u + static_cast<unsigned>(size)});
    if (size >= 2) {
      table.push_back({size, size - 1, 2000u + static_cast<unsigned>(size)});
      table.push_back({size, std::max(1, size / 2), 3000u + static_cast<unsigned>(size)});
      table.push_back({size, 1, 4000u + static_cast<unsigned>(size)});
    }
  }
  return table;
}

// Element (i, j), 0-based, of a packed lower triangle (either triangle).
double packed(const Vec& m, int i, int j) {
  if (i < j) std::swap(i, j);
  return m[static_cast<std::size_t>(i * (i + 1) / 2 + j)];
}

TEST(SubinvSweep, InversesAndGeneralizedInversesOfRandomMatrices) {
  for (const SweepCase& c : sweep_table()) {
    SCOPED_TRACE(::testing::Message()
                 << "size " << c.size << " rank " << c.rank << " seed " << c.seed);
    std::mt19937_64 generator(c.seed);
    std::normal_distribution<double> gauss;
    const int nm = c.size + kExtraOrder;
    const bool full = c.rank == c.size;
    // A = B'B. Full rank: B is nm-by-nm Gaussian and the ridge makes A
    // definite. Deficient: `rank` Gaussian source columns (with rank + 3 rows,
    // so that they are well conditioned) and every further column an exact
    // copy of a random source, so that A has bitwise duplicated rows and
    // columns and the deficiency of a selection is the number of its repeated
    // sources, unambiguous at any rounding level.
    const int sources = full ? nm : c.rank;
    const int rows = full ? nm : c.rank + 3;
    Vec src(static_cast<std::size_t>(rows * sources));
    for (double& v : src) v = gauss(generator);
    std::vector<int> source_of(static_cast<std::size_t>(nm));
    std::uniform_int_distribution<int> pick(0, sources - 1);
    for (int col = 0; col < nm; ++col)
      source_of[static_cast<std::size_t>(col)] = col < sources ? col : pick(generator);
    std::shuffle(source_of.begin(), source_of.end(), generator);
    Vec a(static_cast<std::size_t>(nm * (nm + 1) / 2));
    for (int i = 0; i < nm; ++i) {
      for (int j = 0; j <= i; ++j) {
        const int si = source_of[static_cast<std::size_t>(i)];
        const int sj = source_of[static_cast<std::size_t>(j)];
        double s = 0.0;
        for (int r = 0; r < rows; ++r)
          s += src[static_cast<std::size_t>(r * sources + si)] *
               src[static_cast<std::size_t>(r * sources + sj)];
        if (full && i == j) s += kRidge * c.size;
        a[static_cast<std::size_t>(i * (i + 1) / 2 + j)] = s;
      }
    }
    // A random selection of `size` distinct indices (1-based), increasing as
    // the index list must be.
    std::vector<std::int32_t> all(static_cast<std::size_t>(nm));
    std::iota(all.begin(), all.end(), 1);
    std::shuffle(all.begin(), all.end(), generator);
    std::vector<std::int32_t> index(all.begin(), all.begin() + c.size);
    std::sort(index.begin(), index.end());
    // The selected matrix S, dense, 0-based.
    std::vector<int> distinct;
    for (const std::int32_t k : index)
      distinct.push_back(source_of[static_cast<std::size_t>(k - 1)]);
    std::sort(distinct.begin(), distinct.end());
    const int deficiency =
        static_cast<int>(distinct.end() - std::unique(distinct.begin(), distinct.end()));
    const auto s_at = [&](int i, int j) {
      return packed(a, index[static_cast<std::size_t>(i)] - 1,
                    index[static_cast<std::size_t>(j)] - 1);
    };

    Vec g(static_cast<std::size_t>(c.size * (c.size + 1) / 2), -777.0);
    std::int32_t nullty = -1;
    std::int32_t ifault = -1;
    double det = 0.0;
    symxinv::subinv(a, nm, index, c.size, g, nullty, ifault, &det);
    ASSERT_EQ(ifault, 0);
    const int n = c.size;
    // S G, dense.
    Vec sg(static_cast<std::size_t>(n * n), 0.0);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        double sum = 0.0;
        for (int k = 0; k < n; ++k) sum += s_at(i, k) * packed(g, k, j);
        sg[static_cast<std::size_t>(i * n + j)] = sum;
      }
    }
    if (full) {
      EXPECT_EQ(nullty, 0);
      EXPECT_GT(det, 0.0);
      // 1-norm condition number of S from S and the computed inverse.
      double norm_s = 0.0;
      double norm_g = 0.0;
      for (int j = 0; j < n; ++j) {
        double col_s = 0.0;
        double col_g = 0.0;
        for (int i = 0; i < n; ++i) {
          col_s += std::abs(s_at(i, j));
          col_g += std::abs(packed(g, i, j));
        }
        norm_s = std::max(norm_s, col_s);
        norm_g = std::max(norm_g, col_g);
      }
      const double tolerance =
          kInverseUnits * std::numeric_limits<double>::epsilon() * norm_s * norm_g;
      double worst = 0.0;
      for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
          worst = std::max(
              worst, std::abs(sg[static_cast<std::size_t>(i * n + j)] - (i == j ? 1.0 : 0.0)));
        }
      }
      EXPECT_LE(worst, tolerance) << "condition " << norm_s * norm_g;
    } else {
      EXPECT_EQ(nullty, deficiency);
      if (deficiency > 0) {
        EXPECT_EQ(det, 0.0);
      }
      // S G S = S.
      double s_max = 0.0;
      double worst = 0.0;
      for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
          double sum = 0.0;
          for (int k = 0; k < n; ++k) sum += sg[static_cast<std::size_t>(i * n + k)] * s_at(k, j);
          worst = std::max(worst, std::abs(sum - s_at(i, j)));
          s_max = std::max(s_max, std::abs(s_at(i, j)));
        }
      }
      EXPECT_LE(worst, kGeneralizedTolerance * s_max * n);
    }
  }
}

}  // namespace
