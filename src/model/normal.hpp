// The standard normal density and distribution function. `dnorm` and `pnorm`
// work elementwise and return a new array; `alnorm` is the scalar tail area
// behind `pnorm` (the normal integral of algorithm AS 66, constants in double
// precision). No state, no errors.
//
// The scalar forms `dnorm_at` and `pnorm_at` are the single-value kernels the
// array forms are built from, so code that walks its own data (the likelihood)
// gets exactly the same bits without creating arrays.
#pragma once

#include <span>
#include <vector>

namespace normal {

// Divisor of the density: sqrt(2 pi) to 13 significant digits.
inline constexpr double ROOT2PI = 2.506628274631;

// phi(x(i)) for each element.
std::vector<double> dnorm(std::span<const double> x);
// Phi(x(i)) = P(Z <= x(i)) for each element, one alnorm call each, in order.
std::vector<double> pnorm(std::span<const double> x);
// P(Z > x) when `upper`, else P(Z <= x).
double alnorm(double x, bool upper);

// phi(x): the element of `dnorm` belonging to x.
double dnorm_at(double x);
// Phi(x) = alnorm(x, false): the element of `pnorm` belonging to x.
double pnorm_at(double x);
// Phi(x), and phi(x) in `density`; bit for bit the values of `pnorm_at` and
// `dnorm_at`. The exponential exp(-x*x/2) is evaluated once and serves both
// where the tail formula needs it.
double pnorm_at(double x, double& density);

}  // namespace normal
