// The normal fit as the penalized method's candidate at gamma1 = 0, where
// the penalty's cusp keeps any Newton run from converging, and the choice
// between it and the penalized minimization by the penalized value.

#include "mple.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "expected.hpp"
#include "fit_internal.hpp"
#include "penalty.hpp"
#include "quor.hpp"
#include "skewreg/check.hpp"

namespace fit {

skewreg::Result normal_fit(std::span<const double> xy, std::size_t n, std::size_t covariates,
                           const skewreg::Result& like, std::span<const double> weights) {
  constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
  // The columns of the design: the constant (when the model has one) and
  // the covariates.
  const std::size_t p = covariates + (like.intercept ? 1 : 0);
  const std::size_t np = p + 2;
  skewreg::Result r = like;
  r.method = skewreg::Method::mple;
  r.normal_fit = true;
  r.penalty = 0.0;
  r.information_type = skewreg::InformationType::observed;
  if (like.start.size() != np) {
    r.status = skewreg::Status::invalid_data;
    r.message = "the least-squares start does not match the model";
    return r;
  }
  r.estimates.assign(like.start.begin(), like.start.end());
  r.estimates[np - 1] = 0.0;
  const quor::ColumnMajor x{xy.first(n * p), n, p};
  const std::span<const double> y = xy.subspan(n * p, n);
  const std::size_t block = std::max<std::size_t>(current_blocking().block_size, 1);
  std::vector<double> sums(quor::blocked_sums_size(n, p, block));
  quor::Blocked blocked{block, nullptr, sums, quor::Kernels::accurate};
  blocked.constant = like.intercept;
  blocked.weights = weights;
  blocked.weight_sum = case_weights(weights, static_cast<skewreg::Count>(n)).sum;
  std::vector<double> gradient(np, 0.0), info(np * np, 0.0);
  double dev = 0.0;
  if (const skewreg::Problem stop = guarded([&] {
        dev = quor::quor_dev(r.estimates, x, y, blocked);
        quor::quor_dev_gh(r.estimates, x, y, gradient, info, blocked);
      })) {
    r.status = stop.status;
    r.message = stop.message;
    return r;
  }
  r.log_likelihood = -(dev / 2.0);
  r.gradient = std::move(gradient);
  r.gradient_sum_of_squares = 0.0;
  for (const double g : r.gradient) r.gradient_sum_of_squares += g * g;
  // The gamma1 entries of quor_dev_gh at 0 are their limits, the corner the
  // expected n/6: what the information rule finds near 0 replaces them.
  r.information = std::move(info);
  r.inversion = skewreg::Inversion{};
  r.covariance.assign(np * np, NaN);
  r.standard_errors.assign(np, NaN);
  apply_information_rule(xy, n, p, r, weights);
  r.direct = quor::cp_to_dp(r.estimates);
  if (!r.intercept) without_constant(r);
  return r;
}

void choose_penalized(std::span<const double> xy, std::size_t n, std::size_t covariates,
                      skewreg::Result& r, const skewreg::Options& options) {
  if (r.status != skewreg::Status::ok || r.method != skewreg::Method::mple) return;
  // A converged minimization is restarted once from its end point, with a
  // fresh trust region: near the half-normal limit, where the centred
  // parametrization flattens, the first run's convergence tests can fire a
  // few 1e-6 below the maximum.
  if (skewreg::converged(r.outcome()) && admitted(r.estimates)) {
    skewreg::Start again;
    again.param = r.estimates;
    skewreg::Options quiet = options;
    quiet.trace = nullptr;
    quiet.progress = nullptr;
    skewreg::Result polished = skewreg::fit_from(
        xy, static_cast<skewreg::Count>(n), static_cast<std::int32_t>(covariates), again, quiet);
    if (polished.status == skewreg::Status::cancelled) {
      r = std::move(polished);
      return;
    }
    if (polished.status == skewreg::Status::ok && skewreg::converged(polished.outcome()) &&
        polished.penalized_log_likelihood() > r.penalized_log_likelihood()) {
      polished.start = r.start;
      polished.start_inversion = r.start_inversion;
      polished.start_residual_sum_of_squares = r.start_residual_sum_of_squares;
      polished.iterations += r.iterations;
      polished.function_evaluations += r.function_evaluations;
      polished.gradient_evaluations += r.gradient_evaluations;
      r = std::move(polished);
    }
  }
  skewreg::Result normal = normal_fit(xy, n, covariates, r, options.weights);
  if (normal.status != skewreg::Status::ok) {
    r = std::move(normal);
    return;
  }
  // A minimization that stands higher is kept, converged or not (a run
  // that did not converge is reported as the minimizer left it).
  const bool interior = r.estimates.size() == r.start.size() && admitted(r.estimates) &&
                        std::fabs(r.estimates.back()) >= CUSP_BAND;
  if (interior &&
      skewreg::exceeds(r.penalized_log_likelihood(), normal.penalized_log_likelihood())) {
    return;
  }
  r = std::move(normal);
}

}  // namespace fit
