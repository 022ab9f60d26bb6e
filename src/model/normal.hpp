// The standard normal density and distribution function. `dnorm` and `pnorm`
// work elementwise and return a new array; `alnorm` is the scalar tail area
// behind `pnorm` (the normal integral of algorithm AS 66, constants in double
// precision). No state, no errors.
//
// The scalar forms `dnorm_at` and `pnorm_at` are the single-value kernels the
// array forms are built from, so code that walks its own data (the likelihood)
// gets exactly the same bits without creating arrays.
//
// Beside them, and independent of them, the accurate functions: `cdf`,
// `upper` and `log_cdf` (relative accuracy of a few units in the last place
// in both tails), the likelihood's kernels `log_2cdf` and
// `density_over_cdf` (the same accuracy), the quantile `qnorm` with its upper-tail and log-scale
// forms, and the p-values `chi2_1_upper` and `two_sided_p` for likelihood-
// ratio and Wald statistics. They share no code with AS 66.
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

// Phi(x) = erfc(-x/sqrt(2))/2, the rounding of -x/sqrt(2) corrected to first
// order, so the result is within a few ulps relative of Phi(x) in both tails
// (the ulp count of the library erfc plus about one), down to Phi(x) = 0 at
// x below about -38.5 (where Phi underflows). NaN for NaN.
double cdf(double x);
// 1 - Phi(x) = Phi(-x), the same accuracy.
double upper(double x);
// log Phi(x), a few ulps relative for every x: log1p(-upper(x)) for x > 0,
// log(cdf(x)) down to x = -37, and below it the Mills-ratio asymptotic series
// (Abramowitz and Stegun 26.2.12, nine terms); log_cdf(-inf) = -inf.
double log_cdf(double x);

// log(2 Phi(x)), the skew-normal log-likelihood's kernel, within 3 ulps
// relative for every x: measured at most 2.5 ulps against 40-digit mpmath
// values over 10^6 arguments (uniform on [-60, 40], log-uniform in |x| from
// 1e-300 to 60) and the 64 doubles on either side of every change of form
// (bench/kernel_accuracy.py, with glibc's exp and log). Three forms, each
// where it has no cancellation, built on rational approximations of our
// own (normal.cpp; fitted by bench/kernel_fits.py): from the lower
// quartile x = -0.6745 (where 2 Phi = 1/2) to x = 0.932 (where log(2 Phi)
// = 1/2), x H(x) with H rational, so the zero at x = 0 keeps its relative
// precision; above, log(2 - erfc(x/sqrt 2)) with erfc = exp(-x^2/2)
// erfcx(x/sqrt 2); below, log(erfcx(-x/sqrt 2)) - x^2/2 down to x = -4.25
// and log 2 - log sqrt(2 pi) - x^2/2 - log r(x) beyond, with r = phi/Phi
// as below and the square x^2/2 formed exactly. Each form is
// within that accuracy of the exact value at the ends of its range, so the
// function is continuous to it across them. log 2 for x >= 8.3 (to
// rounding), -inf at -inf and below about -1.3e154 (where x^2 overflows),
// NaN for NaN.
double log_2cdf(double x);
// phi(x)/Phi(x), the derivative of log(2 Phi(x)) (the inverse Mills ratio
// of the lower tail), within 4 ulps relative for every x: measured at most
// 3.1 ulps over the same arguments. Below the lower quartile
// sqrt(2/pi)/erfcx(-x/sqrt 2), erfcx in pieces rational in |x| and, from
// x = -4.25 down, -x/g(2/x^2) with g the sum of the Mills-ratio series as
// a rational function (no exponential, no erfc: accurate to the end,
// -x at -inf); in the centre two rational pieces; above x = 0.932
// 2 phi(x)/(2 - erfc(x/sqrt 2)). The density's exp(-x^2/2) is taken from
// the exact square (x*x split exactly), so it carries no error of order
// x^2 ulps. 0 beyond x = 38.6 (where phi underflows; subnormal just
// before).
double density_over_cdf(double x);
// Both kernels at once, sharing their evaluation: returns log_2cdf(x) and
// writes density_over_cdf(x) to `ratio`, the same bits as the two calls.
double log_2cdf(double x, double& ratio);

// Phi^-1(p), the standard normal quantile: algorithm AS 241 (PPND16), M. J.
// Wichura, Applied Statistics 37 (1988) 477-484, relative accuracy about
// 1e-16 (below p = 1e-294, the end of its design range, refined as in
// `qnorm_log`). qnorm(0) = -inf, qnorm(1) = +inf, NaN for p outside [0, 1]
// or NaN.
double qnorm(double p);
// Phi^-1(1 - q) = -Phi^-1(q) without forming 1 - q, so upper tails far below
// the rounding of 1 keep their precision.
double qnorm_upper(double q);
// Phi^-1(exp(log_p)) for log_p <= 0, also below the double range of p (the
// tail formula of AS 241 takes sqrt(-log p) directly; beyond its range, p
// below about 1e-300, Newton steps on log_cdf refine it to a few ulps).
// qnorm_log(-inf) = -inf, qnorm_log(0) = +inf, NaN for log_p > 0 or NaN.
double qnorm_log(double log_p);

// P(X > x) for X chi-squared with one degree of freedom: erfc(sqrt(x/2)) =
// 2 Phi(-sqrt(x)), the rounding of the square root corrected as in `cdf`
// (a few ulps relative). 1 for x <= 0, NaN for NaN.
double chi2_1_upper(double x);
// 2 Phi(-|z|), the two-sided p-value of a standard normal statistic (a few
// ulps relative). NaN for NaN.
double two_sided_p(double z);

}  // namespace normal
