// Scales of the panels: round-number ticks, histogram bins by the
// Freedman–Diaconis rule, and the ranks kept when a panel thins its points.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

#include "plot.hpp"

namespace plot {

namespace {

// Half-width of the range used around a single value lo == hi, relative to
// the value (absolute when the value is 0).
constexpr double DEGENERATE_HALF_WIDTH = 0.1;
// A tick within this fraction of a step outside [lo, hi] still counts as
// inside (the ends are often round numbers computed with rounding error).
constexpr double TICK_SLACK = 1e-9;
// Width of the one bin drawn when all values are equal, relative to
// max(|value|, 1).
constexpr double SINGLE_BIN_WIDTH = 0.1;

// The round number 1, 2, 5 or 10 × 10^k nearest to x > 0 (Heckbert,
// "Nice numbers for graph labels", Graphics Gems, 1990: rounding thresholds
// 1.5, 3 and 7).
double nice_step(double x) {
  const double exponent = std::floor(std::log10(x));
  const double power = std::pow(10.0, exponent);
  const double fraction = x / power;
  double nice = 10.0;
  if (fraction < 1.5) nice = 1.0;
  else if (fraction < 3.0) nice = 2.0;
  else if (fraction < 7.0) nice = 5.0;
  return nice * power;
}

// The p-quantile of sorted values by linear interpolation between order
// statistics (Hyndman and Fan's type 7).
double quantile(std::span<const double> sorted, double p) {
  const double h = p * static_cast<double>(sorted.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(h));
  const std::size_t hi = std::min(lo + 1, sorted.size() - 1);
  return sorted[lo] + (h - static_cast<double>(lo)) * (sorted[hi] - sorted[lo]);
}

}  // namespace

std::vector<double> nice_ticks(double lo, double hi, int target) {
  if (!std::isfinite(lo) || !std::isfinite(hi) || lo > hi) return {};
  if (lo == hi) {
    const double half = lo == 0.0 ? DEGENERATE_HALF_WIDTH : std::abs(lo) * DEGENERATE_HALF_WIDTH;
    lo -= half;
    hi += half;
  }
  const double range = hi - lo;
  if (!std::isfinite(range) || range <= 0.0) return {};
  const double step = nice_step(range / static_cast<double>(std::max(target, 1)));
  if (!(step > 0.0) || !std::isfinite(step)) return {};
  const double first = std::ceil(lo / step - TICK_SLACK);
  const double last = std::floor(hi / step + TICK_SLACK);
  std::vector<double> ticks;
  for (double k = first; k <= last; k += 1.0) ticks.push_back(k * step);
  return ticks;
}

// The Freedman–Diaconis width 2·IQR·n^(−1/3) (D. Freedman and P. Diaconis,
// "On the histogram as a density estimator: L2 theory", Z. Wahrscheinlich-
// keitstheorie verw. Gebiete 57, 1981, 453–476), and Sturges' count
// ceil(log2 n) + 1 (H. A. Sturges, JASA 21, 1926, 65–66) when the IQR is 0.
namespace {

// The value at 0-based place j of `sorted` with each value repeated its
// weight times: the first whose cumulative weight passes j (the last when
// none does).
double repeated_value(std::span<const double> sorted, std::span<const double> weights, double j) {
  double cumulative = 0.0;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    cumulative += weights[i];
    if (cumulative > j) return sorted[i];
  }
  return sorted.back();
}

// quantile() of the repeated values, n their total weight.
double weighted_quantile(std::span<const double> sorted, std::span<const double> weights, double n,
                         double p) {
  const double h = p * std::max(n - 1.0, 0.0);
  const double lo = std::floor(h);
  const double hi = std::min(lo + 1.0, std::max(n - 1.0, 0.0));
  const double a = repeated_value(sorted, weights, lo);
  return a + (h - lo) * (repeated_value(sorted, weights, hi) - a);
}

}  // namespace

namespace {

// The bins of `sorted`, of total weight n, with `iqr_of()` its
// interquartile range (asked for only when the values spread).
template <class Iqr>
Bins bins_of(std::span<const double> sorted, double n, Iqr iqr_of) {
  Bins bins;
  if (sorted.empty()) {
    bins.width = SINGLE_BIN_WIDTH;
    bins.start = -bins.width / 2.0;
    return bins;
  }
  const double lo = sorted.front();
  const double hi = sorted.back();
  const double range = hi - lo;
  if (!(range > 0.0) || !std::isfinite(range)) {
    bins.width = std::max(std::abs(lo), 1.0) * SINGLE_BIN_WIDTH;
    bins.start = lo - bins.width / 2.0;
    return bins;
  }
  const double iqr = iqr_of();
  double count = 0.0;
  if (iqr > 0.0) {
    const double width = 2.0 * iqr * std::cbrt(1.0 / n);
    count = std::ceil(range / width);
  } else {
    count = std::ceil(std::log2(n)) + 1.0;
  }
  // A total weight below 1 can ask for no bins or a non-number of them.
  if (std::isnan(count)) count = 1.0;
  count = std::clamp(count, 1.0, static_cast<double>(MAX_BINS));
  bins.count = static_cast<std::size_t>(count);
  bins.start = lo;
  bins.width = range / count;
  return bins;
}

}  // namespace

Bins histogram_bins(std::span<const double> sorted, std::span<const double> weights) {
  if (weights.empty()) return histogram_bins(sorted);
  double n = 0.0;
  for (const double w : weights) n += w;
  return bins_of(sorted, n, [&] {
    return weighted_quantile(sorted, weights, n, 0.75) -
           weighted_quantile(sorted, weights, n, 0.25);
  });
}

Bins histogram_bins(std::span<const double> sorted) {
  return bins_of(sorted, static_cast<double>(sorted.size()),
                 [&] { return quantile(sorted, 0.75) - quantile(sorted, 0.25); });
}

std::vector<std::size_t> thinned_ranks(std::size_t n) {
  std::vector<std::size_t> ranks;
  if (n <= THIN_ALL_UP_TO) {
    ranks.resize(n);
    for (std::size_t i = 0; i < n; ++i) ranks[i] = i;
    return ranks;
  }
  ranks.reserve(2 * THIN_TAIL + THIN_MIDDLE);
  for (std::size_t i = 0; i < THIN_TAIL; ++i) ranks.push_back(i);
  // THIN_MIDDLE ranks at the centres of equal shares of the middle ranks
  // THIN_TAIL .. n − THIN_TAIL − 1.
  const std::size_t middle = n - 2 * THIN_TAIL;
  for (std::size_t k = 0; k < THIN_MIDDLE; ++k) {
    const double position = (static_cast<double>(k) + 0.5) * static_cast<double>(middle) /
                            static_cast<double>(THIN_MIDDLE);
    const std::size_t rank = THIN_TAIL + std::min(static_cast<std::size_t>(position), middle - 1);
    if (rank > ranks.back()) ranks.push_back(rank);
  }
  for (std::size_t i = n - THIN_TAIL; i < n; ++i) ranks.push_back(i);
  return ranks;
}

}  // namespace plot
