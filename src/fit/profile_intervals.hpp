// Profile-likelihood intervals of every parameter of a fitted result.
#pragma once

#include <span>
#include <vector>

#include "skewreg/skewreg.hpp"

namespace fit {

// For each parameter of `r` (fitted to `xy`, only read), the ends of its
// profile-likelihood interval at `level`: the values where the signed root
// sign(v − estimate)·√(2(ℓ(estimate) − ℓ_p(v))) equals ∓Φ⁻¹((1 + level)/2),
// ℓ_p the maximum with that parameter held at v (on the blocks and threads
// of `options`, within its limits). An end where the profile never
// reaches the level is the end of the parameter's range (gamma1's ±limit);
// an end whose maximization reaches the half-normal limit is NaN, flagged
// in at_limit[2j] (lower) or at_limit[2j + 1] (upper). Aliased parameters
// and the half-normal limit give NaN throughout.
[[nodiscard]] skewreg::Problem profile_intervals(const skewreg::Result& r,
                                                 std::span<const double> xy,
                                                 const skewreg::Options& options, double level,
                                                 std::vector<double>& lower,
                                                 std::vector<double>& upper,
                                                 std::vector<bool>& at_limit);

}  // namespace fit
