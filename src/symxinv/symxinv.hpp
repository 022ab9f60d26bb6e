// Cholesky factorization and inversion of a symmetric positive semi-definite
// matrix held as a packed lower triangle (row by row, element (i, j), i >= j,
// at i(i-1)/2 + j), on a chosen submatrix given by an index list, with the
// rank deficiency (`nullty`) and faults (`ifault`) reported to the caller.
// The output may share storage with the input.
#pragma once

#include <cstdint>
#include <span>

namespace symxinv {

// Upper-triangular Cholesky factor u of the submatrix of `a` selected by
// b(1..n); `det` receives the determinant when not null.
void subchl(std::span<const double> a, std::span<const std::int32_t> b, std::int32_t n,
            std::span<double> u, std::int32_t& nullty, std::int32_t& ifault, double* det);

// Inverse (generalized where singular) of the submatrix of the order-nm
// packed matrix `a` selected by b(1..n), into c (n(n+1)/2 elements).
void subinv(std::span<const double> a, std::int32_t nm, std::span<const std::int32_t> b,
            std::int32_t n, std::span<double> c, std::int32_t& nullty, std::int32_t& ifault,
            double* det);

}  // namespace symxinv
