// The skew-normal distribution of a standardized variable z with shape
// lambda: its density 2 phi(z) Phi(lambda z), its distribution function and
// upper tail (each computed directly, without cancellation, and on the log
// scale where it underflows), Owen's T function behind them, and the quantile
// residual Phi^-1(F((y - location)/omega; lambda)) that maps a skew-normal
// observation to a standard normal one, accurate in both far tails. Scalar
// functions with no state; invalid arguments give NaN.
//
// Accuracy: the tails are one-dimensional integrals of positive functions
// evaluated by double-exponential quadrature (H. Takahasi and M. Mori, Publ.
// RIMS Kyoto Univ. 9 (1974) 721-741) on tabulated nodes with step halving.
// Against 30-digit references for z in [-40, 40] and |lambda| up to 1000:
// logs of the tails within about 4e-15 (1 + |log|), the residuals within
// about 3e-15 max(1, |r|), the tails themselves within about 6e-15 (1 + z^2
// (1 + lambda^2)/2) relative (the last factor is the conditioning of their
// exponential factor, e.g. Phi(-h) ~ exp(-h^2/2)). The tails and their logs
// need |z| max(1, |lambda|) below about 1e150 (beyond it the exponent
// overflows and the far tail's log is -inf); the residual has no such limit.
#pragma once

namespace skew_normal {

// Owen's T function T(h, a) = (1/2 pi) int_0^a exp(-h^2 (1 + x^2)/2) / (1 + x^2)
// dx, for all real h and a (even in h, odd in a; T(h, +-inf) = +-Phi(-|h|)/2).
// |a| <= 1 by tanh-sinh quadrature of the definition; |a| > 1 by the identity
// T(h, a) = (Q(h) + Q(ah))/2 - Q(h) Q(ah) - T(ah, 1/a), Q = 1 - Phi, h >= 0.
// About 1e-15 relative (7e-16 observed against quadrature of the definition).
double owens_t(double h, double a);

// The density 2 phi(z) Phi(lambda z) and its logarithm.
double density(double z, double lambda);
double log_density(double z, double lambda);

// F(z; lambda) = Phi(z) - 2 T(z, lambda) = P(Z <= z).
double cdf(double z, double lambda);
// 1 - F(z; lambda) = F(-z; -lambda) = P(Z > z).
double upper(double z, double lambda);
// log F(z; lambda) and log(1 - F(z; lambda)), finite wherever the tail is
// positive (also far below the double range).
double log_cdf(double z, double lambda);
double log_upper(double z, double lambda);

// Phi^-1(F((y - location)/omega; lambda)) for `y_minus_location` = y -
// location and omega > 0, from whichever tail is the smaller with the
// matching quantile (log scale when the tail underflows): finite for every
// finite argument, +-inf for y = +-inf, NaN for omega <= 0 or a non-finite
// lambda. About 3e-15 max(1, |residual|).
double quantile_residual(double y_minus_location, double omega, double lambda);

}  // namespace skew_normal
