// The diagnostic page of a fit: one SVG 1.1 document of four panels (the
// residuals' histogram with the fitted skew-normal and the least-squares
// normal densities, a normal Q–Q plot of the quantile residuals with a
// pointwise 95% band, the profile log-likelihood of gamma1, and the residuals
// against the fitted values with a running median), made from plain data
// that the caller has computed. The room draws only: it fits nothing, opens
// no file and writes nothing; the text comes back to the caller, and a
// failure comes back as a skewreg::Problem. The building blocks the page
// uses (tick positions, tick labels, histogram bins, point thinning, XML
// text) are offered too.
//
//   plot::FitPicture picture{...};
//   std::string svg;
//   if (skewreg::Problem p = plot::diagnostic_svg(picture, svg)) report(p.message);
//   else write_file("fit.svg", svg);
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "skewreg/status.hpp"

namespace plot {

// The largest |gamma1| of a skew-normal distribution, reached in the
// half-normal limit |lambda| -> infinity.
inline constexpr double HALF_NORMAL_GAMMA1 = 0.995271746431;

// The profile log-likelihood of gamma1 (the log-likelihood maximized over
// the other parameters with gamma1 held fixed).
struct Profile {
  // Grid points in increasing gamma1 and the profile's value at each; the
  // two have the same length (possibly 0). Points where either is not
  // finite are skipped.
  std::vector<double> gamma1, log_likelihood;
  // The profile's limits as gamma1 -> -HALF_NORMAL_GAMMA1 and
  // +HALF_NORMAL_GAMMA1 (the half-normal limits), drawn as markers on the
  // boundary lines; NaN (or any value not finite) when unknown.
  double lower_limit = std::numeric_limits<double>::quiet_NaN();
  double upper_limit = std::numeric_limits<double>::quiet_NaN();
  // The log-likelihood value of the profile interval's level (the supremum
  // minus half the chi-squared(1) quantile of `level`), drawn as a
  // horizontal line; NaN when there is none.
  double level_line = std::numeric_limits<double>::quiet_NaN();
  // The interval's confidence level (e.g. 0.95), used only in the line's
  // label; NaN leaves the label without a percentage.
  double level = std::numeric_limits<double>::quiet_NaN();
  // The verdict "boundary" (the profile rises to an end of the admitted
  // range): `note` is then written on the panel.
  bool boundary = false;
  std::string note;
  // Written on the panel when there is no profile to draw; empty: "no
  // profile computed".
  std::string missing_note;
  // The profile is of the penalized log-likelihood (the log-likelihood less
  // the shape penalty): so titled and labelled, the fitted point drawn at
  // `fitted_value`, its value on that objective.
  bool penalized = false;
  double fitted_value = std::numeric_limits<double>::quiet_NaN();
};

// Everything the page shows. The spans are only read, during the call.
struct FitPicture {
  // For the titles: the response's name and where the data came from (e.g.
  // the data file's name). UTF-8; anything XML cannot hold is replaced.
  std::string response_name, data_source;
  // x·beta and y − x·beta at the estimates (centred beta), n each.
  std::span<const double> fitted, residuals;
  // Φ⁻¹(F(y)) under the fitted model, n values (standard normal when the
  // model holds).
  std::span<const double> quantile_residuals;
  // Instead of quantile_residuals (then left empty): the quantile residual
  // as a nondecreasing function of the residual. The Q–Q panel then takes
  // the quantile residuals of the residuals' order statistics at the ranks
  // it draws, a few thousand values where the span holds n; records whose
  // residual is not finite have none. When it gives a value that is not
  // finite at the smallest or the largest residual, it is taken at every
  // residual. Not for the half-normal limit (limit_side != 0), where a
  // record's place on the bound depends on more than its residual.
  std::function<double(double)> quantile_of_residual;
  // Case weights, n values each finite and at least 0; empty: every record
  // counts once. With them the histogram's bars are summed weights over
  // (sum of weights x bin width), the Q-Q panel's plotting positions are
  // (cumulative weight - w/2) / sum of weights in the order of the quantile
  // residuals, records of weight 0 are not drawn, and the page says it is
  // weighted. The residuals and their weights are then sorted whole.
  std::span<const double> weights;
  // Threads the page may use to order the residuals (at least 1); the page
  // is the same for every count.
  std::size_t threads = 1;
  // At the half-normal limit: +1 when the records on the bound have
  // quantile residual -inf, -1 when +inf (drawn at the panel's edge and
  // counted); 0 otherwise (every non-finite value is skipped).
  int limit_side = 0;
  // The fitted centred scale and skewness (shown in the legend).
  double sigma = std::numeric_limits<double>::quiet_NaN();
  double gamma1 = std::numeric_limits<double>::quiet_NaN();
  // The direct scale omega and shape lambda of the error distribution, and
  // the location xi of the residuals' skew-normal density: a residual e has
  // density (2/ω)φ(z)Φ(λz) with z = (e − ξ)/ω. lambda may be ±infinity
  // (the half-normal limit). The curve is left out when omega is not a
  // positive finite number, or xi or lambda is NaN.
  double omega = std::numeric_limits<double>::quiet_NaN();
  double lambda = std::numeric_limits<double>::quiet_NaN();
  double xi = std::numeric_limits<double>::quiet_NaN();
  // The least-squares residual standard deviation: the dashed normal curve
  // (mean 0); left out when not a positive finite number.
  double ls_sigma = std::numeric_limits<double>::quiet_NaN();
  // The point of the fit marked on the profile panel; left out when not
  // finite.
  double fitted_gamma1 = std::numeric_limits<double>::quiet_NaN();
  double fitted_log_likelihood = std::numeric_limits<double>::quiet_NaN();
  Profile profile;
};

// The page as SVG 1.1 text (UTF-8, about 1000×800 px) in `svg`, which is
// replaced. Non-finite values are skipped and counted in a note on their
// panel (a record counts for the histogram and the residual panel only when
// both its fitted value and its residual are finite). Above THIN_ALL_UP_TO
// records the Q–Q panel draws the order statistics of thinned_ranks, and
// the residual panel the records holding those ranks of the residuals, its
// tails in a marker of their own; the running median of the residual panel
// uses a window of 15% of a systematic sample of at most 20000 records
// sorted by fitted value. Only the order statistics drawn are put in their
// places, not the whole order. Fails with Status::invalid_data when the
// data spans (the quantile residuals' unless their function is given), or
// the profile's two vectors, differ in length, and with Status::no_storage
// when storage runs out; `svg` is then empty. Uses one working copy of n
// doubles (two when a quantile function is given that is not finite at an
// end).
skewreg::Problem diagnostic_svg(const FitPicture& picture, std::string& svg);

// ---- Building blocks ----------------------------------------------------

// Tick positions at round numbers (1, 2 or 5 × 10^k steps, about `target`
// intervals) inside [lo, hi], increasing. Empty when lo or hi is not finite
// or lo > hi; for lo == hi a range around the value is used.
std::vector<double> nice_ticks(double lo, double hi, int target = 5);

// Labels of an axis's ticks, in one notation: each value rounded to 12
// significant digits in its shortest plain ("0.3", "250", "-0.0005") or
// scientific ("1e6", "-2.5e-5") text; scientific for all when that makes
// the longest label at least 2 characters shorter. "0" for zero of either
// sign; "nan", "inf", "-inf" for values not finite.
std::vector<std::string> tick_labels(std::span<const double> values);
// The label of one value by the same rule ("0.001", "1e-4", "1e6").
std::string tick_label(double value);

// A coordinate for SVG: fixed notation with one decimal, a trailing ".0"
// dropped ("12.5", "300", "-0.4"); values beyond ±1e6 are clamped to it,
// values not finite written as 0, so the text is always a number.
std::string coordinate(double value);

// Histogram bins: `count` bins of width `width` from `start`, covering the
// data exactly.
struct Bins {
  double start = 0.0;
  double width = 1.0;
  std::size_t count = 1;
};
inline constexpr std::size_t MAX_BINS = 200;
// Bins for finite values sorted in increasing order: the Freedman–Diaconis
// width 2·IQR·n^(−1/3) (quartiles by linear interpolation between order
// statistics), turned into a whole number of bins between 1 and MAX_BINS
// spanning [min, max]. When the IQR is 0 but the range is not, Sturges'
// ceil(log2 n) + 1 bins; when all values are equal (or there are none), one
// bin of width max(|v|, 1)/10 centred on the value v (0 for no values).
Bins histogram_bins(std::span<const double> sorted);
// The same for sorted values with case weights (one each, at least 0;
// empty: as above): n is the weights' sum and the quartiles those of the
// values each repeated its weight times (between repeats, linearly), so
// integer weights give the bins of the repeated values.
Bins histogram_bins(std::span<const double> sorted, std::span<const double> weights);

// Point thinning for n points ordered by a key: all ranks 0..n−1 when
// n ≤ THIN_ALL_UP_TO; otherwise the THIN_TAIL smallest and largest ranks and
// THIN_MIDDLE ranks evenly spaced between them (a quantile-spaced sample of
// the middle). Increasing, no repeats.
inline constexpr std::size_t THIN_ALL_UP_TO = 5000;
inline constexpr std::size_t THIN_TAIL = 500;
inline constexpr std::size_t THIN_MIDDLE = 4000;
std::vector<std::size_t> thinned_ranks(std::size_t n);

// `utf8` as XML 1.0 character data, safe in text and in quoted attributes:
// &, <, >, " and ' escaped; tab, LF and CR written as character references;
// every byte that does not start a valid UTF-8 sequence (overlong forms,
// surrogates and code points above U+10FFFF included), every other control
// character (C0, DEL and C1) and U+FFFE/U+FFFF replaced by U+FFFD. When the
// text holds more than `max_characters` characters it is cut to
// max_characters − 1 of them and "…" is appended.
std::string xml_text(std::string_view utf8,
                     std::size_t max_characters = std::numeric_limits<std::size_t>::max());

// The number of characters xml_text writes for `utf8` before any cut (code
// points, each replaced byte counting one).
std::size_t text_length(std::string_view utf8);

}  // namespace plot
