// The fit of a whole design and the check after it, for the library's own
// entry points (fit_design and analyze): one run on the rescaled and reduced
// design, its results in the data's units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "skewreg/check.hpp"
#include "skewreg/skewreg.hpp"

namespace fit {

// A column (a covariate or the response) whose mean exceeds this multiple of
// its root-mean-square deviation about the mean is fitted centred: such an
// offset would cost the cross-products of the plain normal equations and
// the information more than a factor (2·16)² ≈ 1e3 in their condition.
inline constexpr double OFFSET_RATIO = 16.0;

// The rules by which the fit of a whole design transforms its columns, for
// fits that decide them from sums (the fit of records held in parts): a
// column is centred when its mean and root-mean-square deviation make the
// offset large; its scale exponent b (largest magnitude, about the mean
// taken off, in [2^b, 2^(b+1)); 0 for none) is applied to every column when
// one lies outside [-SCALE_EXPONENT_LIMIT, SCALE_EXPONENT_LIMIT].
inline constexpr int SCALE_EXPONENT_LIMIT = 10;
[[nodiscard]] bool large_offset(double mean, double rms);
[[nodiscard]] int exponent_of_largest(double largest);

// A fit of centred and rescaled columns (`mean[c]` taken off column c and
// the difference times 2^-exponent[c], for the constant, the covariates
// and the response in turn) turned into the data's units as the fit of a
// whole design turns its own: `count` the records, or with case weights
// their sum. With `kept` (the columns of the coefficients fitted, in order)
// the fit is of those columns only and is spread over the whole design's
// parameters, the others aliased, its start then `whole`, the whole
// design's least-squares start in the transformed columns' units.
void columns_to_data_units(skewreg::Result& r, std::span<const double> mean,
                           std::span<const int> exponent, bool centre, bool rescale, bool constant,
                           double count, std::span<const std::size_t> kept = {},
                           const skewreg::Start* whole = nullptr);

// The fit of a design and the check asked for (none when the fit failed or
// none was asked), both in the data's units and over the whole design's
// parameters.
struct DesignFit {
  skewreg::Result fit;
  std::optional<skewreg::SkewnessCheck> check;
};

// Why `values` packed values cannot hold `records` records of `covariates`
// covariates (the constant, the covariates and the response each; without
// `constant` the covariates and the response, and at least one covariate),
// or nothing: at least 1 record, at most INT32_MAX, and no negative count.
[[nodiscard]] skewreg::Problem design_problem(std::size_t values, skewreg::Count records,
                                              std::int32_t covariates, bool constant = true);

// fit_design with the check of `mode` at `level` made on the same design.
[[nodiscard]] DesignFit design_fit(std::span<const double> xy, skewreg::Count records,
                                   std::int32_t covariates, const skewreg::Options& options,
                                   const std::function<void(const skewreg::Start&)>& on_start,
                                   skewreg::CheckMode mode, double level);

}  // namespace fit
