// How an analysis takes up a covariance other than the inverse observed
// information: the sandwich of its reported point, and the summary redone
// on it.
#pragma once

#include <span>

#include "skewreg/skewreg.hpp"

namespace fit {

// Replaces the summary of `a` (status ok) by the summary of its reported
// point with the covariance of a.settings.covariance, formed on the data
// `xy` it was fitted to, with the inverse observed information as the
// bread. A covariance that cannot be formed is returned as a problem.
[[nodiscard]] skewreg::Problem follow_covariance(skewreg::Analysis& a, std::span<const double> xy);

}  // namespace fit
