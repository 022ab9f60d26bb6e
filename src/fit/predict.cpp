// Predictive quantiles: the quantiles of the fitted error distribution
// (skew-normal, or half-normal at the limit) added to the new records'
// fitted means.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "normal.hpp"
#include "skew_normal.hpp"
#include "skewreg/skewreg.hpp"

namespace skewreg {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// Safeguarded Newton steps on the log of the smaller tail; each either
// halves the bracket or converges quadratically, so 200 always suffice.
constexpr int QUANTILE_STEPS = 200;

// The quantile of the standard skew-normal of shape `lambda` (location 0,
// scale 1) at probability `prob` in (0, 1). The root of log F(z) = log p
// (p < 1/2) or log(1 − F(z)) = log(1 − p) inside the bracket
// [Φ⁻¹(p), Φ⁻¹(1 − (1 − p)/2)] (for lambda ≥ 0 the distribution lies above
// the standard normal and its density is at most 2φ), by Newton steps that
// fall back on bisection; negative shapes by symmetry. Accuracy: the
// bracket shrinks to adjacent doubles, so the quantile is within a few ulps
// of the root of the computed tail (skew_normal.hpp: about 4e-15 relative
// on the log scale).
double skew_normal_quantile(double prob, double lambda) {
  if (!(prob > 0.0 && prob < 1.0) || !std::isfinite(lambda)) return NaN;
  if (lambda < 0.0) return -skew_normal_quantile(1.0 - prob, -lambda);
  const bool lower_tail = prob < 0.5;
  const double target = lower_tail ? std::log(prob) : std::log1p(-prob);
  double lo = normal::qnorm(prob);
  double hi = normal::qnorm(1.0 - (1.0 - prob) / 2.0);
  // g(z) increasing in z, zero at the quantile.
  const auto g = [&](double z) {
    return lower_tail ? skew_normal::log_cdf(z, lambda) - target
                      : target - skew_normal::log_upper(z, lambda);
  };
  double z = 0.5 * (lo + hi);
  for (int step = 0; step < QUANTILE_STEPS && hi - lo > 0.0; ++step) {
    const double v = g(z);
    if (v == 0.0) return z;
    if (v < 0.0) {
      lo = z;
    } else {
      hi = z;
    }
    // d/dz log F = f/F, d/dz (−log(1 − F)) = f/(1 − F).
    const double log_f = skew_normal::log_density(z, lambda);
    const double log_tail =
        lower_tail ? skew_normal::log_cdf(z, lambda) : skew_normal::log_upper(z, lambda);
    const double slope = std::exp(log_f - log_tail);
    double next = z - v / slope;
    if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
    if (next == z || next == lo || next == hi) break;
    z = next;
  }
  return z;
}

}  // namespace

std::vector<double> error_quantiles(const Result& r, std::span<const double> probabilities) {
  std::vector<double> out(probabilities.size(), NaN);
  const auto np = static_cast<std::size_t>(r.parameters);
  if (r.status != Status::ok || np < 3 || r.estimates.size() != np || r.direct.size() != np) {
    return out;
  }
  const std::size_t p = np - 2;
  const double omega = r.direct[p];
  const double lambda = r.direct[p + 1];
  // The errors y − x·beta have mean 0: the direct location lies `shift`
  // from the centred one.
  const double shift = r.intercept ? r.direct[0] - r.estimates[0] : r.location_shift;
  if (!(omega > 0.0) || std::isnan(lambda) || !std::isfinite(shift)) return out;
  for (std::size_t k = 0; k < probabilities.size(); ++k) {
    const double prob = probabilities[k];
    if (!(prob > 0.0 && prob < 1.0)) continue;
    double z = NaN;
    if (std::isinf(lambda)) {
      // Half-normal: omega·|Z0| above the location, or below it.
      z = lambda > 0.0 ? normal::qnorm(0.5 + prob / 2.0) : -normal::qnorm(1.0 - prob / 2.0);
    } else {
      z = skew_normal_quantile(prob, lambda);
    }
    out[k] = shift + omega * z;
  }
  return out;
}

Prediction predict(const Analysis& a, std::span<const double> x, Count records,
                   std::span<const double> probabilities) {
  if (a.status != Status::ok) {
    Prediction out;
    out.status = Status::invalid_data;
    out.message = "there is no fitted result to predict from";
    return out;
  }
  for (const double prob : probabilities) {
    if (!(prob > 0.0 && prob < 1.0)) {
      Prediction out;
      out.status = Status::invalid_data;
      out.message =
          "a quantile's probability must lie strictly between 0 and 1, not " + std::to_string(prob);
      return out;
    }
  }
  Prediction out = predict(a.reported(), x, records);
  if (out.status != Status::ok) return out;
  out.probabilities.assign(probabilities.begin(), probabilities.end());
  const std::vector<double> e = error_quantiles(a.reported(), probabilities);
  out.quantiles.assign(e.size(), std::vector<double>());
  for (std::size_t k = 0; k < e.size(); ++k) {
    out.quantiles[k].resize(out.mean.size());
    for (std::size_t i = 0; i < out.mean.size(); ++i) out.quantiles[k][i] = out.mean[i] + e[k];
  }
  return out;
}

}  // namespace skewreg
