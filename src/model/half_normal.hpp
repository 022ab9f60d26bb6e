// The half-normal limit of the skew-normal regression likelihood. As the
// shape lambda tends to +inf (skewness gamma1 to +0.99527...) the supremum of
// the likelihood is that of the half-normal model y = X b + e with every
// residual e >= 0 (for lambda to -inf, every e <= 0): with m the least mean
// square of such one-signed residuals, the maximized log-likelihood is
//   n (log 2 - log(2 pi)/2 - 1/2) - (n/2) log m.
// `limit` finds b and m as a least-squares problem under the n sign
// constraints. The optimal residual vector is unique on any data; ties, many
// records on the bound at once, rows that depend on other records' rows and
// more records on the bound than coefficients are ordinary cases, not
// failures. The method: a least-distance (dual) solution through
// non-negative least squares (Lawson and Hanson) gives the start and its
// binding records; a primal active-set method then holds a working set of
// independent records on the bound, steps to the minimum on their flat (a
// vertex solved exactly from the records' own rows), and at each such
// minimum projects the gradient on the cone of every record on the bound
// (again non-negative least squares, which stays well posed however many
// records share the bound and however dependent their rows): zero is the
// optimum, otherwise the projection's step drops the records it leaves and
// keeps those with positive multipliers.
//
// How many records travel: the steps run on a candidate set, first the
// 20 (p + 1) most extreme least-squares residuals, then after each round up
// to 20 (p + 1) 2^(round - 1) of the most violated records of a full pass
// over the data, until a pass finds none violated (one to three rounds on
// ordinary data, a few more where many records tie on the bound with
// different rows). Each step works on the candidates on the bound (any
// number, ties included); at most p of them, with linearly independent rows,
// carry positive multipliers, and records tied with those (the same row and
// response, or rows in their span) keep multiplier zero. No storage of
// length n is made: the passes run over blocks of records.
//
// Wide designs (at least 32 kept columns, the records exceeding them by at
// most a quarter of their number), where nearly half the records end on the
// bound and the steps above would change the working set one record at a
// time, are solved in the n - k dimensions of the null space of X' instead:
// the residual vector is the positive part of a vector of that space
// (Householder QR of X, n k^2 operations), found by Newton steps on the
// convex dual, then b from the QR; that solution is kept when every residual
// has its sign to 1e-10 of their root mean square, else the steps above run.
//
// Dependent columns of X (a column that is a linear combination of earlier
// ones to working precision, the rule the fit uses for aliased covariates)
// are left out: the limit is solved on the kept columns, the left-out ones'
// coefficients are 0 (the residual vector, m and the log-likelihood do not
// depend on that choice), and `dropped` marks them.
//
// Accuracy: the responses are scaled by a power of two (exactly) to a
// largest magnitude in [1, 2), so any finite responses work (columns of X
// of extreme scale are the caller's to rescale, as the fit does). The
// residuals are formed record by record at the solution, so m and the
// log-likelihood are within a few rounding units of the solution's; b is
// the minimum on the flat of the binding records to the conditioning of
// X'X (formed once, equilibrated), exact at a vertex. Where one response
// exceeds the others by more than about 1e16 times, the gradient's rounding
// (of the far record's scale) hides the other records' pull: b then solves
// the problem to that rounding, every residual keeps its sign (the constant
// is moved where rounding left one on the wrong side), and m, omega and the
// log-likelihood, which the far record fixes, keep their accuracy.
// Failures are values (a status and a message); nothing is written.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quor.hpp"
#include "skewreg/status.hpp"

namespace half_normal {

// The skewness of the half-normal distribution, sqrt(2) (4 - pi) / (pi - 2)^(3/2)
// = 0.995271746431156042..., the supremum of |gamma1| of a skew-normal law.
constexpr double HALF_NORMAL_SKEWNESS = 0.99527174643115604;

// A residual e of a record counts as on the bound when side e is at most
// this many rounding units of its size |y| + sum_j |x_j b_j| + sum_j |b_j|
// max_i |x_ij| (the bound on the rounding error of forming it, and of b
// itself: a record with y and x'b both near 0 is on the bound to the
// rounding of the coefficients).
constexpr double BOUND_ROUNDING_UNITS = 64.0;

struct Limit {
  bool ok = false;
  skewreg::Problem problem;     // status and message when not ok
  int side = 0;                 // +1: residuals >= 0 (lambda -> +inf); -1: residuals <= 0
  std::vector<double> b;        // direct location coefficients b(1:p)
  double m = 0.0;               // least mean square of the one-signed residuals (inf on overflow)
  double omega = 0.0;           // sqrt(m), the half-normal scale, also where m overflows
  double log_likelihood = 0.0;  // the half-normal maximized log-likelihood
  std::int32_t active = 0;      // records on the bound (residual 0 to rounding)
  std::int32_t binding = 0;     // records with a positive multiplier (independent rows)
  std::int32_t iterations = 0;  // steps taken, over all rounds
  std::int32_t rounds = 0;      // candidate sets solved (full passes after the first)
  double max_violation = 0.0;   // largest residual of the wrong sign (rounding level)
  std::vector<bool> dropped;    // per column: left out as dependent on earlier ones
};

// The limit for an n-by-p design `x` (first column all ones, n >= p) and
// responses y(1:n), on side +1 (y >= X b) or -1 (y <= X b).
// Statuses: invalid_data (sizes, side, non-finite values, a first column not
// all ones, a step limit reached, which no data are known to cause),
// exact_fit (all residuals zero: the likelihood is unbounded), no_storage.
Limit limit(quor::ColumnMajor x, std::span<const double> y, int side);
// The same with case weights w(1:n) (finite, >= 0; empty: none): the least
// weighted mean square sum w_i e_i^2 / sum w_i under the sign constraints
// of the records of positive weight, and the log-likelihood with n replaced
// by sum w_i. Solved as the unweighted problem of the rows of positive
// weight scaled by sqrt(w_i), on a copy of them (n (p + 1) values).
Limit limit(quor::ColumnMajor x, std::span<const double> y, int side,
            std::span<const double> weights);

// The centred parameters at the limit, (beta(1:p), sigma, gamma1): omega =
// sqrt(m), E(Z) = side sqrt(2/pi), beta(1) = b(1) + omega E(Z), beta(2:p) =
// b(2:p), sigma = omega sqrt(1 - 2/pi), gamma1 = side HALF_NORMAL_SKEWNESS.
// Empty when `limit` is not ok. (gamma1 here is the supremum itself, just
// beyond what the likelihood accepts as an argument.)
std::vector<double> centred(const Limit& limit);

// Whether a record with residual `residual` = y - x'b, of size `size` (as
// BOUND_ROUNDING_UNITS says), lies on the bound of side `side` (residuals
// of the wrong sign count as on it).
bool on_bound(double residual, double size, int side);

// The quantile residual Phi^-1(F(e)) of a residual e = y - x'b under the
// half-normal law of scale omega on side `side`: for side +1, F(e) =
// 2 Phi(e/omega) - 1 (e >= 0); for side -1, F(e) = 2 Phi(e/omega) (e <= 0).
// Records on the bound (`on_bound`) give -inf (side +1) or +inf (side -1);
// the others a finite value from whichever tail is the smaller (log scale
// where it underflows), within a few rounding units of max(1, |value|).
// NaN for omega not positive, a side other than +-1, or NaN arguments.
double quantile_residual(double residual, double size, double omega, int side);

}  // namespace half_normal
