// The maximum penalized likelihood estimate's own candidate, the normal fit
// at the penalty's cusp gamma1 = 0, and the choice between it and the
// penalized minimization. Not installed.
#pragma once

#include <cstddef>
#include <span>

#include "skewreg/skewreg.hpp"

namespace fit {

// The normal fit of the design `xy` (packed as by skewreg::pack, the constant
// column there when like.intercept, n records,
// `covariates` covariates, in the units `like` was fitted in) as a result
// of Method::mple: the least-squares coefficients and sigma = √(RSS/n) of
// like.start with gamma1 = 0, its log-likelihood and gradient summed in the
// library's blocks, the information and covariance the expected
// information's at gamma1 = 0 (the beta and sigma block that of the fit
// with gamma1 held at 0, SE(gamma1) = √(6/n)) and normal_fit set; the
// minimizer's code, counts and start are like's. With case weights (those
// of the fit, as Options::weights) every sum is weighted, like.start being
// the weighted least-squares fit. A stop of the likelihood's checks comes
// back as its status.
[[nodiscard]] skewreg::Result normal_fit(std::span<const double> xy, std::size_t n,
                                         std::size_t covariates, const skewreg::Result& like,
                                         std::span<const double> weights = {});

// Under Method::mple: the penalized minimization `r` (a fit of status ok
// from the least-squares start), when it converged, restarted once from its
// end point with the limits of `options` (kept when it converges higher,
// its counts added to the first run's); then replaced by the normal fit
// unless it ended inside the region, |gamma1| at least CUSP_BAND, at a
// penalized log-likelihood that exceeds the normal fit's (skewreg::exceeds:
// ties go to the normal fit; a run that did not converge and stands higher
// is kept as it is, not converged). Under ml, leaves `r` as it is.
void choose_penalized(std::span<const double> xy, std::size_t n, std::size_t covariates,
                      skewreg::Result& r, const skewreg::Options& options);

}  // namespace fit
