// The inference after a fit: Wald statistics, p-values and intervals, the
// direct parameters' standard errors by the delta method, information
// criteria, the tests of gamma1 = 0, residuals and predictions.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fit_internal.hpp"
#include "half_normal.hpp"
#include "normal.hpp"
#include "pool.hpp"
#include "progress.hpp"
#include "quor.hpp"
#include "skew_normal.hpp"
#include "skewreg/check.hpp"
#include "skewreg/skewreg.hpp"

namespace skewreg {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double LOG_2PI = 1.8378770664093453;  // log(2π)
// The constants of the centred-to-direct conversion, as the likelihood
// computes them (pi to 15 significant digits).
constexpr double TWO_OVER_PI = 0.636619772367582;
constexpr double FOUR_MINUS_PI = 0.85840734641021;

// The Jacobian of the centred-to-direct conversion at `cp` (np × np, row i
// the derivatives of direct parameter i, row by row). With c = 4 − π,
// b = √(2/π): a = sign(g)·(2|g|/c)^(1/3), δ = a/(b·√(1 + a²)),
// E(Z) = b·δ, sd(Z) = √(1 − E(Z)²), λ = δ/√(1 − δ²); location(1) =
// beta(1) − sigma·E(Z)/sd(Z), scale = sigma/sd(Z). The derivatives in g run
// through da/dg = 2/(3·c·a²), infinite at g = 0: there the entries are NaN.
std::vector<double> direct_jacobian(std::span<const double> cp, bool constant) {
  const std::size_t np = cp.size();
  const std::size_t p = np - 2;
  const double sigma = cp[p];
  const double g = cp[p + 1];
  const double b = std::sqrt(TWO_OVER_PI);
  const double root = std::cbrt(std::fabs(g) * 2.0 / FOUR_MINUS_PI);
  const double a = g >= 0.0 ? root : -root;
  const double onea2 = 1.0 + a * a;
  const double delta = a / (b * std::sqrt(onea2));
  const double ez = b * delta;
  const double sdz = std::sqrt(1.0 - ez * ez);
  const double da_dg = a == 0.0 ? NaN : 2.0 / (3.0 * FOUR_MINUS_PI * (a * a));
  const double dez_da = 1.0 / (onea2 * std::sqrt(onea2));
  const double dez_dg = dez_da * da_dg;
  const double ddelta_dg = dez_dg / b;
  const double one_d2 = 1.0 - delta * delta;

  std::vector<double> j(np * np, 0.0);
  const auto at = [&](std::size_t row, std::size_t col) -> double& { return j[row * np + col]; };
  for (std::size_t k = 0; k < p; ++k) at(k, k) = 1.0;
  // Without the constant the locations are the coefficients themselves.
  if (constant) {
    at(0, p) = -ez / sdz;
    at(0, p + 1) = -sigma * dez_dg / (sdz * sdz * sdz);
  }
  at(p, p) = 1.0 / sdz;
  at(p, p + 1) = sigma * ez * dez_dg / (sdz * sdz * sdz);
  at(p + 1, p + 1) = ddelta_dg / (one_d2 * std::sqrt(one_d2));
  return j;
}

bool feasible(std::span<const double> cp) {
  const std::size_t p = cp.size() - 2;
  return cp[p] > 0.0 && std::fabs(cp[p + 1]) <= quor::MAX_GAMMA1;
}

// sigma's and gamma1's Wald intervals on scales where they cannot leave
// the parameter space: log sigma, and atanh(gamma1/L) with L the largest
// skewness, each with the delta-method standard error, transformed back.
void wald_inside_space(std::span<const double> est, std::span<const double> se, double q,
                       std::vector<double>& lower, std::vector<double>& upper) {
  const std::size_t p = est.size() - 2;
  const double sigma = est[p];
  if (se[p] > 0.0 && std::isfinite(se[p]) && sigma > 0.0) {
    const double h = q * se[p] / sigma;
    lower[p] = sigma * std::exp(-h);
    upper[p] = sigma * std::exp(h);
  }
  const double g = est[p + 1] / GAMMA1_LIMIT;
  if (se[p + 1] > 0.0 && std::isfinite(se[p + 1]) && std::fabs(g) < 1.0) {
    const double centre = std::atanh(g);
    const double h = q * se[p + 1] / (GAMMA1_LIMIT * (1.0 - g * g));
    lower[p + 1] = GAMMA1_LIMIT * std::tanh(centre - h);
    upper[p + 1] = GAMMA1_LIMIT * std::tanh(centre + h);
  }
}

}  // namespace

std::string covariate_name(const Names& names, std::int32_t j) {
  const auto k = static_cast<std::size_t>(j) - 1;
  if (j >= 1 && k < names.covariates.size() && !names.covariates[k].empty()) {
    return names.covariates[k];
  }
  return "x" + std::to_string(j);
}

std::string response_name(const Names& names) {
  return names.response.empty() ? std::string("y") : names.response;
}

std::vector<std::string> parameter_names(const Names& names, std::int32_t covariates,
                                         bool intercept) {
  std::vector<std::string> out;
  if (intercept) out.emplace_back(CONSTANT_NAME);
  for (std::int32_t j = 1; j <= covariates; ++j) out.push_back(covariate_name(names, j));
  out.emplace_back("sigma");
  out.emplace_back("gamma1");
  return out;
}

Problem validate_level(double level) {
  if (level > 0.0 && level < 1.0) return {};
  char buf[32];
  const auto end = std::to_chars(buf, buf + sizeof buf, level);
  return {Status::invalid_data, "the confidence level must lie strictly between 0 and 1, not " +
                                    std::string(buf, end.ptr)};
}

Summary summarize(const Result& r, const Names& names, double level, const SkewnessCheck* check) {
  Summary s;
  s.level = level;
  if (Problem p = validate_level(level); p) {
    s.status = p.status;
    s.message = std::move(p.message);
    return s;
  }
  const auto np = static_cast<std::size_t>(r.parameters);
  if (r.status != Status::ok || r.estimates.size() != np || np < 3) {
    s.status = Status::invalid_data;
    s.message = "there is no fitted result to summarize";
    return s;
  }
  s.names = parameter_names(names, r.covariates, r.intercept);
  s.estimates = r.estimates;
  s.standard_errors = r.standard_errors;
  s.standard_errors.resize(np, NaN);
  s.information_type = r.information_type;
  const double q = normal::qnorm((1.0 + level) / 2.0);
  s.z.assign(np, NaN);
  s.p_values.assign(np, NaN);
  s.lower.assign(np, NaN);
  s.upper.assign(np, NaN);
  for (std::size_t i = 0; i < np && i < r.estimates.size(); ++i) {
    const double se = s.standard_errors[i];
    if (!(se > 0.0) || !std::isfinite(se)) continue;
    s.z[i] = r.estimates[i] / se;
    s.p_values[i] = normal::two_sided_p(s.z[i]);
    s.lower[i] = r.estimates[i] - q * se;
    s.upper[i] = r.estimates[i] + q * se;
  }
  wald_inside_space(r.estimates, s.standard_errors, q, s.lower, s.upper);
  s.covariance = r.covariance;

  s.direct = r.direct;
  s.direct_standard_errors.assign(np, NaN);
  const auto aliased = [&](std::size_t i) { return !r.aliased.empty() && r.aliased[i]; };
  if (r.estimates.size() == np && r.covariance.size() == np * np && feasible(r.estimates)) {
    const std::vector<double> j = direct_jacobian(r.estimates, r.intercept);
    const auto is_finite = [](double x) { return std::isfinite(x); };
    // Every row of the Jacobian has few non-zeros; with finite factors the
    // zeros add only zeros, and are skipped (p² work, not p³).
    const bool finite = std::all_of(j.begin(), j.end(), is_finite) &&
                        std::all_of(r.covariance.begin(), r.covariance.end(), is_finite);
    std::vector<std::size_t> nonzero;
    for (std::size_t i = 0; i < np; ++i) {
      if (aliased(i)) continue;
      nonzero.clear();
      for (std::size_t l = 0; l < np; ++l) {
        if (!finite || j[i * np + l] != 0.0) nonzero.push_back(l);
      }
      double v = 0.0;
      for (const std::size_t k : nonzero) {
        if (aliased(k)) continue;
        double row = 0.0;
        for (const std::size_t l : nonzero) {
          if (!aliased(l)) row += r.covariance[k * np + l] * j[i * np + l];
        }
        v += j[i * np + k] * row;
      }
      if (std::isfinite(v) && v >= 0.0) s.direct_standard_errors[i] = std::sqrt(v);
    }
  }
  s.intercept = r.intercept;
  if (!r.intercept) {
    // The shift -sigma·E(Z)/sd(Z) is a function of sigma and gamma1 alone:
    // its gradient is what location(1) takes from them with a constant.
    s.location_shift = r.location_shift;
    const std::size_t p = np - 2;
    if (r.covariance.size() == np * np && feasible(r.estimates)) {
      const std::vector<double> j = direct_jacobian(r.estimates, true);
      const double gs = j[p], gg = j[p + 1];
      const double v = gs * gs * r.covariance[p * np + p] +
                       2.0 * gs * gg * r.covariance[p * np + p + 1] +
                       gg * gg * r.covariance[(p + 1) * np + p + 1];
      if (std::isfinite(v) && v >= 0.0) s.location_shift_standard_error = std::sqrt(v);
    }
  }

  // With case weights n is the records of positive weight, and the
  // normal log-likelihood's count is the weights' sum.
  s.records = r.weighted ? r.positive_records : r.records;
  s.estimated_parameters = r.estimated_parameters();
  s.degrees_of_freedom = s.records - s.estimated_parameters;
  s.log_likelihood = r.log_likelihood;
  s.supremum_log_likelihood = r.log_likelihood;
  s.method = r.method;
  s.penalty = r.penalty;
  s.penalized_log_likelihood = r.penalized_log_likelihood();
  if (check != nullptr && check->status == Status::ok && check->method == Method::ml) {
    s.supremum_log_likelihood = std::max(r.log_likelihood, check->supremum_log_likelihood);
  }
  const double sup = s.supremum_log_likelihood;
  const double k = static_cast<double>(s.estimated_parameters);
  const double n = static_cast<double>(s.records);
  const double count = r.weighted ? r.weight_sum : n;
  s.aic = -2.0 * sup + 2.0 * k;
  s.bic = -2.0 * sup + std::log(n) * k;
  s.normal_log_likelihood =
      -count / 2.0 * (LOG_2PI + std::log(r.start_residual_sum_of_squares / count) + 1.0);
  // The normal fit reported is the test's null point itself.
  const double lr = r.normal_fit ? 0.0 : 2.0 * (sup - s.normal_log_likelihood);
  s.lr_test = Test{lr > 0.0 ? lr : 0.0, 1, normal::chi2_1_upper(lr > 0.0 ? lr : 0.0)};
  const double zg = np >= 1 ? s.z[np - 1] : NaN;
  s.wald_gamma1 = Test{zg * zg, 1, normal::chi2_1_upper(zg * zg)};
  return s;
}

Residuals residuals(const Result& r, std::span<const double> xy, std::int32_t threads,
                    const std::atomic<bool>* cancel) {
  return fit::residuals(r, xy, threads, cancel, true);
}

}  // namespace skewreg

namespace fit {

skewreg::Residuals residuals(const skewreg::Result& r, std::span<const double> xy,
                             std::int32_t threads, const std::atomic<bool>* cancel, bool complete) {
  using namespace skewreg;
  Residuals out;
  if (r.status != Status::ok || r.parameters < 3 ||
      r.estimates.size() != static_cast<std::size_t>(r.parameters) || r.records < 1) {
    out.status = Status::invalid_data;
    out.message = "there is no fitted result to form residuals of";
    return out;
  }
  const auto n = static_cast<std::size_t>(r.records);
  const auto p = static_cast<std::size_t>(r.parameters) - 2;
  if (xy.size() != n * (p + 1)) {
    out.status = Status::invalid_data;
    out.message = "the data hold " + std::to_string(xy.size()) + " values, not the " +
                  std::to_string(r.records) + " records of " + std::to_string(p + 1) +
                  (r.intercept ? " (constant, covariates, response)" : " (covariates, response)") +
                  " the result was fitted to";
    return out;
  }
  const double sigma = r.estimates[p];
  const bool direct = r.direct.size() == p + 2 && std::isfinite(r.direct[p]);
  // The columns' storage is first touched (zeroed) side by side when the
  // records share the threads.
  std::vector<std::vector<double>*> columns = {&out.fitted, &out.residuals};
  if (complete) {
    columns.push_back(&out.standardized);
    columns.push_back(&out.quantile);
  }
  const std::size_t parts = fit::threads_for(n, threads, fit::current_blocking());
  if (parts <= 1) {
    for (std::vector<double>* c : columns) c->resize(n);
  } else {
    fit::side_by_side(columns.size(), [&](std::size_t k) { columns[k]->resize(n); });
  }
  const double* y = xy.data() + p * n;
  // The direct location differs from the centred one in the constant only,
  // or, without one, by the location shift in every record.
  const double shift = !direct       ? NaN
                       : r.intercept ? r.direct[0] - r.estimates[0]
                                     : r.location_shift;
  // At the half-normal limit (an infinite shape) the errors are half-normal
  // about the direct location: the records on the bound have quantile
  // residual -inf (+inf on the lower side).
  const bool at_limit = direct && std::isinf(r.direct[p + 1]);
  const int side = r.direct.size() == p + 2 && r.direct[p + 1] > 0.0 ? 1 : -1;
  // sum_j |b_j| max_i |x_ij|, part of every residual's size (see
  // half_normal::on_bound).
  double spread = 0.0;
  for (std::size_t j = 0; at_limit && j < p; ++j) {
    if (!r.aliased.empty() && r.aliased[j]) continue;
    double largest = 0.0;
    for (std::size_t i = 0; i < n; ++i) largest = std::max(largest, std::fabs(xy[j * n + i]));
    spread += std::fabs(r.direct[j]) * largest;
  }
  const auto limit_quantile = [&](std::size_t i) {
    double e = y[i];
    double size = std::fabs(e) + spread;
    for (std::size_t j = 0; j < p; ++j) {
      if (!r.aliased.empty() && r.aliased[j]) continue;
      const double t = xy[j * n + i] * r.direct[j];
      e -= t;
      size += std::fabs(t);
    }
    return half_normal::quantile_residual(e, size, r.direct[p], side);
  };
  const auto records = [&](std::size_t begin, std::size_t end) {
    // The fitted means of the range, column by column, each a sum from zero
    // in the order of the columns.
    std::fill(out.fitted.begin() + static_cast<std::ptrdiff_t>(begin),
              out.fitted.begin() + static_cast<std::ptrdiff_t>(end), 0.0);
    for (std::size_t j = 0; j < p; ++j) {
      if (!r.aliased.empty() && r.aliased[j]) continue;
      const double b = r.estimates[j];
      const double* col = xy.data() + j * n;
      for (std::size_t i = begin; i < end; ++i) out.fitted[i] += col[i] * b;
    }
    for (std::size_t i = begin; i < end; ++i) {
      out.residuals[i] = y[i] - out.fitted[i];
      if (!complete) continue;
      out.standardized[i] = out.residuals[i] / sigma;
      out.quantile[i] = at_limit ? limit_quantile(i)
                        : direct ? skew_normal::quantile_residual(out.residuals[i] - shift,
                                                                  r.direct[p], r.direct[p + 1])
                                 : NaN;
    }
  };
  // Each record's values are its own, so ranges of records on threads of
  // their own give the same values; as many ranges as a fit of these
  // records would have threads (none below its threshold, at most one a
  // block).
  // With a cancellation flag, each range is formed a block of records at a
  // time, the flag read before each block.
  const std::size_t block = std::max<std::size_t>(fit::current_blocking().block_size, 1);
  const auto range = [&](std::size_t begin, std::size_t end) {
    if (cancel == nullptr) return records(begin, end);
    for (std::size_t b = begin; b < end; b += std::min(block, end - b)) {
      fit::stop_if_cancelled(cancel);
      records(b, b + std::min(block, end - b));
    }
  };
  try {
    if (parts <= 1) {
      range(0, n);
    } else {
      fit::side_by_side(parts, [&](std::size_t k) { range(n * k / parts, n * (k + 1) / parts); });
    }
  } catch (const fit::Cancelled&) {
    Residuals stopped;
    stopped.status = Status::cancelled;
    stopped.message = fit::CANCELLED_MESSAGE;
    return stopped;
  }
  return out;
}

}  // namespace fit

namespace skewreg {

Prediction predict(const Result& r, std::span<const double> x, Count m) {
  Prediction out;
  const auto k = static_cast<std::size_t>(r.covariates);
  const std::size_t first = r.intercept ? 1 : 0;  // the first covariate's coefficient
  if (r.status != Status::ok || r.estimates.size() != k + 2 + first) {
    out.status = Status::invalid_data;
    out.message = "there is no fitted result to predict from";
    return out;
  }
  if (m < 0 || x.size() != static_cast<std::size_t>(m) * k) {
    out.status = Status::invalid_data;
    out.message = "the new covariates hold " + std::to_string(x.size()) + " values, not " +
                  std::to_string(m) + " records of the fit's " + std::to_string(k) + " covariates";
    return out;
  }
  const auto rows = static_cast<std::size_t>(m);
  out.mean.assign(rows, r.intercept ? r.estimates[0] : 0.0);
  for (std::size_t j = 0; j < k; ++j) {
    if (!r.aliased.empty() && r.aliased[j + first]) continue;
    for (std::size_t i = 0; i < rows; ++i) out.mean[i] += x[j * rows + i] * r.estimates[j + first];
  }
  return out;
}

Residuals residuals(const Analysis& a, std::span<const double> xy) {
  if (a.status != Status::ok) {
    Residuals out;
    out.status = Status::invalid_data;
    out.message = "there is no fitted result to form residuals of";
    return out;
  }
  fit::StageProgress stage(a.settings.fit, "residuals");
  stage.begin();
  Residuals out = residuals(a.reported(), xy, a.settings.fit.threads, a.settings.fit.cancel);
  stage.end();
  return out;
}

Prediction predict(const Analysis& a, std::span<const double> x, Count records) {
  return predict(a.reported(), x, records);
}

}  // namespace skewreg
