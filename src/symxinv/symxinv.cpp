#include "symxinv.hpp"

#include <cmath>
#include <cstdint>
#include <vector>

#include "one_based.hpp"

namespace symxinv {

namespace {

// Relative size under which a pivot counts as zero, and its square.
constexpr double ETA = 1e-14;
constexpr double ETA2 = ETA * ETA;
constexpr double ZERO = 0.0;
constexpr double ONE = 1.0;

}  // namespace

// Factorizes the selected submatrix column by column. Off-diagonal elements
// in the column of a zero pivot must themselves be negligible, else the matrix
// is not positive semi-definite. When `u` shares storage with `a`, each
// element of `a` is read before its position is overwritten, so the factor
// may replace the matrix in place.
void subchl(std::span<const double> a_s, std::span<const std::int32_t> b_s, std::int32_t n,
            std::span<double> u_s, std::int32_t& nullty, std::int32_t& ifault, double* det) {
  const ConstRVec a(a_s);
  const ConstIVec b(b_s);
  const RVec u(u_s);

  ifault = 1;
  if (n <= 0) return;
  ifault = 2;
  nullty = 0;
  if (det != nullptr) *det = ONE;
  std::int64_t j = 1;  // start of the current row of u
  std::int64_t k = 0;  // running position in u
  for (std::int32_t icol = 1; icol <= n; ++icol) {
    const std::int64_t bc = b(icol);
    const std::int64_t ij = bc * (bc - 1) / 2;  // offset of full row b(icol)
    const std::int64_t ii = ij + bc;            // its diagonal
    const double x = ETA2 * a(ii);
    std::int64_t l = 0;
    std::int64_t kk = 0;
    double w = ZERO;
    for (std::int32_t irow = 1; irow <= icol; ++irow) {
      const std::int64_t br = b(irow);
      kk = br * (br + 1) / 2;
      ++k;
      w = a(ij + br);
      std::int64_t m = j;
      for (std::int32_t i = 1; i <= irow; ++i) {
        ++l;
        if (i == irow) break;
        w = w - u(l) * u(m);
        ++m;
      }
      if (irow == icol) break;
      if (u(l) != ZERO) {
        u(k) = w / u(l);
      } else {
        if (std::fabs(a(kk) * x) < w * w) return;
        u(k) = ZERO;
      }
    }
    if (std::fabs(w) <= std::fabs(ETA * a(kk))) {
      u(k) = ZERO;
      ++nullty;
    } else {
      if (w < ZERO) return;
      u(k) = std::sqrt(w);
    }
    j = j + icol;
    if (det != nullptr) *det = u(k) * *det * u(k);
  }
  ifault = 0;
}

// Checks the index list, factorizes the selection with subchl and inverts the
// factor in place, last row first, giving (L·Lᵀ)⁻¹. Rows and columns of zero
// pivots are set to zero, which makes the result a generalized inverse.
void subinv(std::span<const double> a, std::int32_t nm, std::span<const std::int32_t> b_s,
            std::int32_t n, std::span<double> c_s, std::int32_t& nullty, std::int32_t& ifault,
            double* det) {
  const ConstIVec b(b_s);
  const RVec c(c_s);

  ifault = 3;
  if (n > nm) return;
  if (b(1) < 1) return;
  if (b(1) > nm - n + 1) return;
  for (std::int32_t i = 2; i <= n; ++i) {
    if (b(i) <= b(i - 1)) return;
    if (b(i) > nm - n + i) return;
  }
  ifault = 1;
  if (n <= 0) return;

  ifault = 0;
  subchl(a, b_s, n, c_s, nullty, ifault, det);
  if (ifault != 0) return;

  std::vector<double> w_store(static_cast<std::size_t>(n));
  const RVec w(w_store.data(), w_store.size());
  const std::int64_t nn = static_cast<std::int64_t>(n) * (n + 1) / 2;
  std::int32_t irow = n;
  std::int64_t ndiag = nn;  // position of the diagonal element of row irow
  do {
    std::int64_t l = ndiag;
    if (c(ndiag) == ZERO) {
      for (std::int32_t jj = irow; jj <= n; ++jj) {
        c(l) = ZERO;
        l = l + jj;
      }
    } else {
      for (std::int32_t i = irow; i <= n; ++i) {
        w(i) = c(l);
        l = l + i;
      }
      std::int32_t icol = n;
      std::int64_t jcol = nn;
      std::int64_t mdiag = nn;
      for (;;) {
        l = jcol;
        double x = ZERO;
        if (icol == irow) x = ONE / w(irow);
        std::int32_t k = n;
        while (k != irow) {
          x = x - w(k) * c(l);
          k = k - 1;
          l = l - 1;
          if (l > mdiag) l = l - k + 1;
        }
        c(l) = x / w(irow);
        if (icol == irow) break;
        mdiag = mdiag - icol;
        icol = icol - 1;
        jcol = jcol - 1;
      }
    }
    ndiag = ndiag - irow;
    irow = irow - 1;
  } while (irow > 0);
}

}  // namespace symxinv
