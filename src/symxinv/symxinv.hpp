// Cholesky factorization and inversion of a symmetric positive semi-definite
// matrix held as a packed lower triangle (row by row, element (i, j), i >= j,
// at i(i-1)/2 + j), on a chosen submatrix given by an index list, with the
// rank deficiency (`nullty`) and faults (`ifault`) reported to the caller.
// The output may share storage with the input.
//
// ifault: 0 success (possibly with nullty > 0); 1 n < 1; 2 the selected
// matrix is not positive semi-definite (the output is partial); 3 (subinv
// only) the index list is invalid.
#pragma once

#include <cstdint>
#include <span>

namespace symxinv {

// Lower-triangular Cholesky factor L (L·Lᵀ = S) of the submatrix S of `a`
// selected by b(1..n), packed like `a` with order n into u (n(n+1)/2
// elements); a zero diagonal element marks a pivot found negligible, and
// `nullty` counts them. `det` receives the determinant of S when not null.
void subchl(std::span<const double> a, std::span<const std::int32_t> b, std::int32_t n,
            std::span<double> u, std::int32_t& nullty, std::int32_t& ifault, double* det);

// Inverse (generalized where singular) of the submatrix of the order-nm
// packed matrix `a` selected by b(1..n), into c (n(n+1)/2 elements).
// On codes 1 and 3, nullty, det and c are left untouched.
void subinv(std::span<const double> a, std::int32_t nm, std::span<const std::int32_t> b,
            std::int32_t n, std::span<double> c, std::int32_t& nullty, std::int32_t& ifault,
            double* det);

}  // namespace symxinv
