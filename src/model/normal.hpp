// The standard normal density and distribution function. `dnorm` and `pnorm`
// work elementwise and return a new array; `alnorm` is the scalar tail area
// behind `pnorm` (the normal integral of algorithm AS 66, constants in double
// precision). No state, no errors.
#pragma once

#include <span>
#include <vector>

namespace normal {

// phi(x(i)) for each element.
std::vector<double> dnorm(std::span<const double> x);
// Phi(x(i)) = P(Z <= x(i)) for each element, one alnorm call each, in order.
std::vector<double> pnorm(std::span<const double> x);
// P(Z > x) when `upper`, else P(Z <= x).
double alnorm(double x, bool upper);

}  // namespace normal
