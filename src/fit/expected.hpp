// The expected (Fisher) information of the skew-normal regression in the
// centred parametrization, and the rule by which a fit's standard errors
// come from it instead of the observed information. Not installed.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "skewreg/skewreg.hpp"

namespace fit {

// ((32·C/3)·√24)^(3/2), C = (π − 3)/(3·((4 − π)·√2)^(4/3)): the factor of
// n^(−3/4) in the threshold of |gamma1| below which the observed
// information of gamma1 is dominated by its |gamma1|^(−2/3) term
// (expected.cpp derives it).
inline constexpr double THRESHOLD_FACTOR = 2.6282330296095755;

// The expectations, under the standardized centred density f0(z; gamma1)
// (mean 0, variance 1, skewness gamma1), of the products of the scores of
// one record: with h = log f0, h_z = dh/dz, h_g = dh/dgamma1 and
// t = 1 + z·h_z, e_zz = E[h_z²], e_zt = E[h_z·t], e_zg = E[h_z·h_g],
// e_tt = E[t²], e_tg = E[t·h_g], e_gg = E[h_g²]. At gamma1 = 0 they are
// 1, 0, 0, 2, 0 and 1/6.
struct UnitInformation {
  bool ok = false;  // false where the shape is too large for the quadrature
  double e_zz = 0.0, e_zt = 0.0, e_zg = 0.0, e_tt = 0.0, e_tg = 0.0, e_gg = 0.0;
};

// The expectations at `gamma1` (|gamma1| below the limit) by the
// trapezoidal rule in x ~ SN(0, 1, lambda) on [-12, 12], with a step of at
// most 0.01 and 0.02/|lambda| (the rule converges geometrically for these
// smooth, rapidly decaying integrands: 1e-12 relative or better, checked
// against a rule of half the step in the tests). Shapes beyond 1000 are not
// integrated (ok false).
[[nodiscard]] UnitInformation unit_information(double gamma1);

// The expected information of the fit `cp` (beta(1:p), sigma, gamma1) of
// the design `xy` (packed as by skewreg::pack, n records, p columns), row by
// row in `information` (np × np). False where the expectations cannot be
// computed. With case weights (one per record) every sum over the records
// is weighted and n is their sum.
bool expected_information(std::span<const double> xy, std::size_t n, std::size_t p,
                          std::span<const double> cp, std::vector<double>& information,
                          std::span<const double> weights = {});

// The threshold of |gamma1| of the rule below for a fit of `records`
// records: observed_information_threshold of n, or with case weights of
// their sum (as for the data with each record repeated).
double information_threshold(const skewreg::Result& r, skewreg::Count records);

// The same from the design's xᵀx (p × p, row by row, both triangles), its
// column sums and the count of records (or the sum of the weights), summed
// wherever the records are held.
bool expected_information_of_sums(std::span<const double> xtx, std::span<const double> sums,
                                  double records, std::size_t p, std::span<const double> cp,
                                  std::vector<double>& information);

// The rule of a fit's standard errors: from the expected information where
// |gamma1| lies below skewreg::observed_information_threshold(n) or the
// observed information is not positive definite, else from the observed
// one. Where the expected information serves, `r`'s covariance and standard
// errors are its inverse's and r.information_type says so; the observed
// information stays in r.information. `r` is a fit of `xy` in the design's
// own units (no aliased parameters). With case weights the threshold's n
// is their sum.
void apply_information_rule(std::span<const double> xy, std::size_t n, std::size_t p,
                            skewreg::Result& r, std::span<const double> weights = {});
// The same rule (unweighted) with the expected information of xᵀx and the
// column sums.
void apply_information_rule_of_sums(std::span<const double> xtx, std::span<const double> sums,
                                    std::size_t n, std::size_t p, skewreg::Result& r);

}  // namespace fit
