// Least-squares starting point for the fit: coefficients from the inverse of
// xᵀx, the residuals' standard deviation with divisor n, and their sample
// skewness clipped into the range where the skew-normal likelihood exists.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "console.hpp"
#include "driver_internal.hpp"
#include "symxinv.hpp"

namespace driver {

namespace {

// Bound on the magnitude of the skewness start (0.99 rounded to single
// precision, compared as a double) and the clipped values.
constexpr double GAMMA1_BOUND = 0.9900000095367432;
constexpr double GAMMA1_CLIP = 0.99;

std::string parameter_name(const RunData& d, std::int32_t k) {
  if (k <= d.p) return "beta(" + std::to_string(k) + ")";
  return k == d.p + 1 ? "sigma" : "gamma1";
}

}  // namespace

// Each sum runs over the records in order from zero. xᵀx and xᵀy are
// accumulated in one pass over the data, the residuals with their sums of
// squares and cubes in a second one. A rank-deficient or indefinite xᵀx only
// prints a diagnostic line; an exact fit or a start that is not finite leaves
// the minimizer nothing to start from and ends the run.
void start_values(RunData& d) {
  const auto n = static_cast<std::size_t>(d.n);
  const auto p = static_cast<std::size_t>(d.p);
  const auto npar = static_cast<std::size_t>(d.npar);
  // xᵀx and the packed triangle grow with the square of the number of
  // covariates; they are created only now that the file has shown the data.
  try {
    d.mat.assign(p * p, 0.0);
    d.vect2.assign(npar * (npar + 1) / 2, 0.0);
  } catch (const std::bad_alloc&) {
    console::error_report("Cannot obtain storage for a model with " + std::to_string(d.p0) +
                          " covariates");
  }
  std::vector<double> xty(p, 0.0);

  // mat := xᵀx (lower triangle accumulated, then mirrored) and xᵀy.
  for (std::size_t i = 1; i <= p; ++i) {
    for (std::size_t j = 1; j <= p; ++j) d.mat_at(i, j) = 0.0;
  }
  for (std::size_t k = 1; k <= n; ++k) {
    const double yk = d.y(k);
    for (std::size_t i = 1; i <= p; ++i) {
      const double xki = d.x(k, i);
      for (std::size_t j = 1; j <= i; ++j) d.mat_at(i, j) = d.mat_at(i, j) + xki * d.x(k, j);
      xty[i - 1] = xty[i - 1] + xki * yk;
    }
  }
  for (std::size_t i = 1; i <= p; ++i) {
    for (std::size_t j = 1; j < i; ++j) d.mat_at(j, i) = d.mat_at(i, j);
  }

  // The packed lower triangle of xᵀx, inverted in place.
  for (std::size_t i = 1; i <= p; ++i) {
    for (std::size_t j = 1; j <= i; ++j) d.vect2[i * (i - 1) / 2 + j - 1] = d.mat_at(i, j);
  }
  symxinv::subinv(d.vect2, d.npar * (d.npar + 1) / 2, d.b, d.p, d.vect2, d.nullty, d.ifault,
                  &d.det);
  if (d.ifault + d.nullty > 0) {
    console::write_list({std::string_view("nullty, ifault, det: "), d.nullty, d.ifault, d.det});
  }
  for (std::size_t i = 1; i <= p; ++i) {
    for (std::size_t j = 1; j <= i; ++j) {
      d.mat_at(i, j) = d.vect2[i * (i - 1) / 2 + j - 1];
      d.mat_at(j, i) = d.mat_at(i, j);
    }
  }

  // Coefficients: mat · (xᵀy).
  for (std::size_t i = 1; i <= p; ++i) {
    double s = 0.0;
    for (std::size_t j = 1; j <= p; ++j) s = s + d.mat_at(i, j) * xty[j - 1];
    d.param[i - 1] = s;
  }

  // Residuals, with the sums of their squares and cubes. Nothing reads a
  // residual again, so none is kept: the data stay the only storage that
  // grows with the number of records.
  double ss = 0.0;
  double sc = 0.0;
  for (std::size_t k = 1; k <= n; ++k) {
    double fit = 0.0;
    for (std::size_t j = 1; j <= p; ++j) fit = fit + d.x(k, j) * d.param[j - 1];
    const double r = d.y(k) - fit;
    ss = ss + r * r;
    sc = sc + (r * r) * r;
  }

  const double dn = static_cast<double>(d.n);
  const double sigma = std::sqrt(ss / dn);
  d.param[p] = sigma;
  if (ss == 0.0) {
    console::error_report(
        "The least-squares fit is exact (every residual is zero): there is no error "
        "distribution to fit");
  }
  double gamma1 = sc / (dn * ((sigma * sigma) * sigma));
  if (std::fabs(gamma1) > GAMMA1_BOUND) gamma1 = gamma1 >= 0.0 ? GAMMA1_CLIP : -GAMMA1_CLIP;
  d.param[p + 1] = gamma1;

  for (std::int32_t k = 1; k <= d.npar; ++k) {
    if (!std::isfinite(d.param[k - 1])) {
      console::error_report("The least-squares starting value of " + parameter_name(d, k) +
                            " is not finite: the model cannot be fitted from it");
    }
  }
}

}  // namespace driver
