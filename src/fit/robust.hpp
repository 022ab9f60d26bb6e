// How an analysis takes up a covariance other than the inverse observed
// information: the sandwich of its reported point, and the summary redone
// on it.
#pragma once

#include <cstddef>
#include <span>

#include "skewreg/skewreg.hpp"

namespace fit {

// factor·B·M·B over the parameters `kept` (B the bread, M the meat, both
// np × np row by row) into `out`, whose other entries are left alone;
// exactly symmetric.
void sandwich_product(std::span<const double> bread, std::span<const double> meat, std::size_t np,
                      std::span<const std::size_t> kept, double factor, std::span<double> out);

// Replaces the summary of `a` (status ok) by the summary of its reported
// point with the covariance of a.settings.covariance, formed on the data
// `xy` it was fitted to, with the inverse observed information as the
// bread. A covariance that cannot be formed is returned as a problem.
[[nodiscard]] skewreg::Problem follow_covariance(skewreg::Analysis& a, std::span<const double> xy);

}  // namespace fit
