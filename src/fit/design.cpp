// The fit of a whole design: columns of large offset centred, columns of
// extreme scale rescaled by powers of two and aliased covariates left out in
// the library's own copy (the caller's storage only read), and the results
// transformed back.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "design.hpp"
#include "expected.hpp"
#include "fit_internal.hpp"
#include "mple.hpp"
#include "pool.hpp"
#include "progress.hpp"
#include "skewreg/check.hpp"
#include "skewreg/skewreg.hpp"

namespace skewreg {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double LN2 = 0.6931471805599453;
// Columns whose scale (largest magnitude rounded down to a power of two)
// lies within [2^-MAX_EXPONENT, 2^MAX_EXPONENT] are fitted as they are.
constexpr int MAX_EXPONENT = fit::SCALE_EXPONENT_LIMIT;

// The exponent b of a column's scale 2^b: its largest magnitude lies in
// [2^b, 2^(b+1)); 0 for a column of zeros or of values that are not finite.
int scale_exponent(std::span<const double> column) {
  double largest = 0.0;
  for (const double v : column) {
    if (std::isfinite(v)) largest = std::max(largest, std::fabs(v));
  }
  return fit::exponent_of_largest(largest);
}

// Copies column block `from` of `xy` (n values) to `to`, each value times
// 2^b (exact in binary while no value leaves the range of normal numbers).
void copy_scaled(std::span<const double> from, std::span<double> to, int b) {
  if (b == 0) {
    std::copy(from.begin(), from.end(), to.begin());
    return;
  }
  for (std::size_t i = 0; i < from.size(); ++i) to[i] = std::ldexp(from[i], b);
}

// The mean of a column and whether its offset is large: its magnitude
// beyond OFFSET_RATIO times the root-mean-square deviation about it.
struct Offset {
  double mean = 0.0;
  bool large = false;
};

Offset offset_of(std::span<const double> column) {
  Offset o;
  if (column.empty()) return o;
  double sum = 0.0;
  for (const double v : column) sum += v;
  o.mean = sum / static_cast<double>(column.size());
  double ss = 0.0;
  for (const double v : column) ss += (v - o.mean) * (v - o.mean);
  const double rms = std::sqrt(ss / static_cast<double>(column.size()));
  o.large = fit::large_offset(o.mean, rms);
  if (!o.large) o.mean = 0.0;
  return o;
}

// The exponent of a column's scale after its mean `m` is taken off.
int centred_scale_exponent(std::span<const double> column, double m) {
  if (m == 0.0) return scale_exponent(column);
  double largest = 0.0;
  for (const double v : column) {
    if (std::isfinite(v)) largest = std::max(largest, std::fabs(v - m));
  }
  return fit::exponent_of_largest(largest);
}

// Copies column block `from` less `m`, times 2^b, to `to` (the subtraction
// is exact where a value lies within a factor of 2 of the mean, as values of
// a large offset do).
void copy_centred(std::span<const double> from, std::span<double> to, double m, int b) {
  for (std::size_t i = 0; i < from.size(); ++i) to[i] = std::ldexp(from[i] - m, b);
}

// A linear change of the coefficients' coordinates: a fit of parameters
// theta gives beta = A·theta + c (np × np, row by row; sigma and gamma1
// untouched), T = A⁻¹, det A. The covariance becomes A·C·Aᵀ, the
// information Tᵀ·I·T, the gradient of the deviance Tᵀ·g, the direct
// parameters' locations as the coefficients, and the determinants of the
// information and of xᵀx are divided by (det A)².
struct LinearMap {
  std::vector<double> a, t, c;
  double det = 1.0;
};

// x·y (either transposed) of np × np matrices, each element the sum from
// zero over k in order. With finite factors the terms of a zero x(i, k) are
// zeros and are left out: the maps are mostly zeros (the centring map is
// the identity and one row), so a product costs about np² for them.
std::vector<double> product(const std::vector<double>& x, const std::vector<double>& y,
                            std::size_t np, bool x_transposed, bool y_transposed) {
  std::vector<double> out(np * np, 0.0);
  const auto is_finite = [](double v) { return std::isfinite(v); };
  const bool finite =
      std::all_of(x.begin(), x.end(), is_finite) && std::all_of(y.begin(), y.end(), is_finite);
  std::vector<std::size_t> terms;
  for (std::size_t i = 0; i < np; ++i) {
    terms.clear();
    for (std::size_t k = 0; k < np; ++k) {
      const double xv = x_transposed ? x[k * np + i] : x[i * np + k];
      if (!finite || xv != 0.0) terms.push_back(k);
    }
    double* const row = out.data() + i * np;
    if (y_transposed) {
      for (std::size_t j = 0; j < np; ++j) {
        double sum = 0.0;
        for (const std::size_t k : terms) {
          const double xv = x_transposed ? x[k * np + i] : x[i * np + k];
          sum += xv * y[j * np + k];
        }
        row[j] = sum;
      }
    } else {
      // Row i gathers its terms k by k: each element's sum in the order of k.
      for (const std::size_t k : terms) {
        const double xv = x_transposed ? x[k * np + i] : x[i * np + k];
        const double* const yk = y.data() + k * np;
        for (std::size_t j = 0; j < np; ++j) row[j] += xv * yk[j];
      }
    }
  }
  return out;
}

void map_back(Result& r, const LinearMap& m) {
  const std::size_t np = m.c.size();
  if (r.estimates.size() != np) return;
  const auto apply = [&](std::vector<double>& v, bool shift) {
    if (v.size() != np) return;
    std::vector<double> w(np, 0.0);
    for (std::size_t i = 0; i < np; ++i) {
      double sum = shift ? m.c[i] : 0.0;
      for (std::size_t j = 0; j < np; ++j) {
        if (m.a[i * np + j] != 0.0) sum += m.a[i * np + j] * v[j];
      }
      w[i] = sum;
    }
    v = std::move(w);
  };
  apply(r.estimates, true);
  apply(r.start, true);
  if (r.direct.size() == np) {
    // The locations map as the coefficients; omega and lambda stay.
    const double omega = r.direct[np - 2];
    const double lambda = r.direct[np - 1];
    apply(r.direct, true);
    r.direct[np - 2] = omega;
    r.direct[np - 1] = lambda;
  }
  if (r.covariance.size() == np * np) {
    r.covariance = product(product(m.a, r.covariance, np, false, false), m.a, np, false, true);
    r.standard_errors.assign(np, NaN);
    for (std::size_t i = 0; i < np; ++i) {
      const double v = r.covariance[i * np + i];
      if (std::isfinite(v) && v >= 0.0) r.standard_errors[i] = std::sqrt(v);
    }
  }
  if (r.information.size() == np * np) {
    r.information = product(product(m.t, r.information, np, true, false), m.t, np, false, false);
  }
  if (r.gradient.size() == np) {
    std::vector<double> g(np, 0.0);
    double norm = 0.0;
    for (std::size_t i = 0; i < np; ++i) {
      for (std::size_t j = 0; j < np; ++j) g[i] += m.t[j * np + i] * r.gradient[j];
      norm += g[i] * g[i];
    }
    r.gradient = std::move(g);
    r.gradient_sum_of_squares = norm;
  }
  r.inversion.det = r.inversion.det / (m.det * m.det);
  r.start_inversion.det = r.start_inversion.det / (m.det * m.det);
}

// The map of a fit on centred columns back to the data's coordinates, `m[i]`
// the mean taken off the column of coefficient i (0 for the constant, sigma
// and gamma1) and `my` the response's: beta(1) = theta(1) + my −
// Σ m[i]·beta(i), the others unchanged (A's first row holds −m, T's +m).
LinearMap centring_map(const std::vector<double>& m, double my) {
  const std::size_t np = m.size();
  LinearMap map;
  map.a.assign(np * np, 0.0);
  map.t.assign(np * np, 0.0);
  map.c.assign(np, 0.0);
  for (std::size_t i = 0; i < np; ++i) map.a[i * np + i] = map.t[i * np + i] = 1.0;
  for (std::size_t i = 1; i < np; ++i) {
    map.a[i] = -m[i];
    map.t[i] = m[i];
  }
  map.c[0] = my;
  return map;
}

void uncentre(Result& r, const std::vector<double>& m, double my) {
  map_back(r, centring_map(m, my));
}

// Nearly collinear covariates: where the Cholesky factor of the centred
// covariates' correlations has a squared pivot below COLLINEAR_PIVOT (a
// column whose residual on the earlier ones is below 1e-4 of its norm, so
// that the information's condition would pass 1e8), the fit runs on
// orthogonalized columns, and the results are mapped back.
constexpr double COLLINEAR_PIVOT = 1e-8;

bool nearly_collinear(std::span<const double> design, std::size_t n, std::size_t k, bool constant,
                      std::int32_t threads) {
  if (k < 2) return false;
  // Covariate a (0-based) is column a + first; without the constant the
  // columns are taken about 0 (their cosines), as nothing absorbs a mean.
  const std::size_t first = constant ? 1 : 0;
  std::vector<double> mean(k, 0.0);
  for (std::size_t a = 0; a < k && constant; ++a) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += design[(a + first) * n + i];
    mean[a] = sum / static_cast<double>(n);
  }
  std::vector<double> g(k * k, 0.0);
  // Rows [a0, a1); four sums of a row side by side, each in record order.
  const auto rows = [&](std::size_t a0, std::size_t a1) {
    for (std::size_t a = a0; a < a1; ++a) {
      const double* const xa = design.data() + (a + first) * n;
      const double ma = mean[a];
      std::size_t b = 0;
      for (; b + 4 <= a + 1; b += 4) {
        const double* const x0 = design.data() + (b + first) * n;
        const double* const x1 = x0 + n;
        const double* const x2 = x1 + n;
        const double* const x3 = x2 + n;
        const double m0 = mean[b], m1 = mean[b + 1], m2 = mean[b + 2], m3 = mean[b + 3];
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
          const double za = xa[i] - ma;
          s0 += za * (x0[i] - m0);
          s1 += za * (x1[i] - m1);
          s2 += za * (x2[i] - m2);
          s3 += za * (x3[i] - m3);
        }
        g[a * k + b] = s0;
        g[a * k + b + 1] = s1;
        g[a * k + b + 2] = s2;
        g[a * k + b + 3] = s3;
      }
      for (; b <= a; ++b) {
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
          sum += (xa[i] - ma) * (design[(b + first) * n + i] - mean[b]);
        }
        g[a * k + b] = sum;
      }
    }
  };
  fit::by_triangle_rows(k, n, threads, rows);
  std::vector<double> l(k * k, 0.0);
  for (std::size_t a = 0; a < k; ++a) {
    const double sa = std::sqrt(g[a * k + a]);
    if (!(sa > 0.0)) return false;
    for (std::size_t b = 0; b <= a; ++b) {
      double sum = g[a * k + b] / (sa * std::sqrt(g[b * k + b]));
      for (std::size_t e = 0; e < b; ++e) sum -= l[a * k + e] * l[b * k + e];
      if (a == b) {
        if (!(sum >= COLLINEAR_PIVOT)) return true;
        l[a * k + a] = std::sqrt(sum);
      } else {
        l[a * k + b] = sum / l[b * k + b];
      }
    }
  }
  return false;
}

// The orthogonalized design: the constant (with `constant`), the
// covariates centred (about 0 without the constant) and made orthogonal by
// modified Gram–Schmidt with one reorthogonalization (q_j of root mean
// square 1), and the response, into `out`; the map back.
LinearMap orthogonalize(std::span<const double> design, std::size_t n, std::size_t k,
                        std::vector<double>& out, bool constant) {
  const std::size_t first = constant ? 1 : 0;
  const std::size_t np = k + 2 + first;
  // Covariate j (1-based) is column and coefficient j - 1 + first.
  const auto at = [&](std::size_t j) { return j - 1 + first; };
  out.assign(design.begin(), design.end());
  std::vector<double> mean(k + 1, 0.0), r((k + 1) * (k + 1), 0.0);
  const auto col = [&](std::size_t j) { return out.data() + at(j) * n; };
  for (std::size_t j = 1; j <= k && constant; ++j) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += col(j)[i];
    mean[j] = sum / static_cast<double>(n);
    for (std::size_t i = 0; i < n; ++i) col(j)[i] -= mean[j];
  }
  for (std::size_t j = 1; j <= k; ++j) {
    for (int pass = 0; pass < 2; ++pass) {
      for (std::size_t l = 1; l < j; ++l) {
        double dot = 0.0;
        for (std::size_t i = 0; i < n; ++i) dot += col(l)[i] * col(j)[i];
        dot /= static_cast<double>(n);  // q_l has mean square 1
        r[l * (k + 1) + j] += dot;
        for (std::size_t i = 0; i < n; ++i) col(j)[i] -= dot * col(l)[i];
      }
    }
    double ss = 0.0;
    for (std::size_t i = 0; i < n; ++i) ss += col(j)[i] * col(j)[i];
    const double norm = std::sqrt(ss / static_cast<double>(n));
    r[j * (k + 1) + j] = norm;
    for (std::size_t i = 0; i < n; ++i) col(j)[i] /= norm;
  }
  // x_c = Q·R (Q of mean square 1): beta = R⁻¹·theta on the covariates,
  // the constant theta(1) − Σ mean_j·beta(j).
  std::vector<double> w((k + 1) * (k + 1), 0.0);  // R⁻¹, upper
  for (std::size_t c = 1; c <= k; ++c) {
    for (std::size_t i = c + 1; i-- > 1;) {
      double sum = i == c ? 1.0 : 0.0;
      for (std::size_t e = i + 1; e <= c; ++e) sum -= r[i * (k + 1) + e] * w[e * (k + 1) + c];
      w[i * (k + 1) + c] = sum / r[i * (k + 1) + i];
    }
  }
  LinearMap map;
  map.a.assign(np * np, 0.0);
  map.t.assign(np * np, 0.0);
  map.c.assign(np, 0.0);
  if (constant) map.a[0] = map.t[0] = 1.0;
  for (std::size_t i = k + first; i < np; ++i) map.a[i * np + i] = map.t[i * np + i] = 1.0;
  for (std::size_t j = 1; j <= k; ++j) {
    double constant_row = 0.0;
    for (std::size_t l = 1; l <= j; ++l) {
      map.a[at(l) * np + at(j)] = w[l * (k + 1) + j];
      map.t[at(l) * np + at(j)] = r[l * (k + 1) + j];
      constant_row -= mean[l] * w[l * (k + 1) + j];
    }
    if (constant) {
      map.a[at(j)] = constant_row;
      map.t[at(j)] = mean[j];
    }
    map.det *= w[j * (k + 1) + j];
  }
  return map;
}

// How the fitted parameters relate to the data's units: parameter i of the
// data equals 2^shift[i] times parameter i of the fit.
struct Units {
  std::vector<int> shift;  // per parameter of the fit
  int response = 0;        // the response's exponent
  int covariate_sum = 0;   // Σ of the coefficient columns' exponents
};

void to_data_units(std::vector<double>& v, const Units& u) {
  if (v.size() != u.shift.size()) return;
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::ldexp(v[i], u.shift[i]);
}

// The start of the fit in the data's units.
Start start_in_data_units(Start s, const Units& u) {
  to_data_units(s.param, u);
  s.inversion.det = std::ldexp(s.inversion.det, 2 * u.covariate_sum);
  s.residual_sum_of_squares = std::ldexp(s.residual_sum_of_squares, 2 * u.response);
  return s;
}

// `n`: the records, or with case weights their sum.
void result_in_data_units(Result& r, const Units& u, double n) {
  const std::size_t np = u.shift.size();
  to_data_units(r.estimates, u);
  to_data_units(r.start, u);
  to_data_units(r.standard_errors, u);
  to_data_units(r.direct, u);
  if (r.gradient.size() == np) {
    double norm = 0.0;
    for (std::size_t i = 0; i < np; ++i) {
      r.gradient[i] = std::ldexp(r.gradient[i], -u.shift[i]);
      norm = norm + r.gradient[i] * r.gradient[i];
    }
    r.gradient_sum_of_squares = norm;
  }
  if (r.information.size() == np * np && r.covariance.size() == np * np) {
    for (std::size_t i = 0; i < np; ++i) {
      for (std::size_t j = 0; j < np; ++j) {
        const int s = u.shift[i] + u.shift[j];
        r.information[i * np + j] = std::ldexp(r.information[i * np + j], -s);
        r.covariance[i * np + j] = std::ldexp(r.covariance[i * np + j], s);
      }
    }
  }
  int total = 0;
  for (const int s : u.shift) total += s;
  r.inversion.det = std::ldexp(r.inversion.det, -2 * total);
  r.start_inversion.det = std::ldexp(r.start_inversion.det, 2 * u.covariate_sum);
  r.start_residual_sum_of_squares = std::ldexp(r.start_residual_sum_of_squares, 2 * u.response);
  r.location_shift = std::ldexp(r.location_shift, u.response);
  // The density of y is that of y/2^b divided by 2^b, once per record.
  r.log_likelihood = r.log_likelihood - n * u.response * LN2;
}

// Spreads a result over the parameters of the whole design: `kept[i]` is
// the index in the whole design of parameter i of the fit; the others are
// NaN and flagged aliased.
void expand(Result& r, const std::vector<std::size_t>& kept, std::size_t full) {
  const std::size_t np = kept.size();
  const auto spread = [&](std::vector<double>& v) {
    if (v.size() != np) return;
    std::vector<double> w(full, NaN);
    for (std::size_t i = 0; i < np; ++i) w[kept[i]] = v[i];
    v = std::move(w);
  };
  const auto spread_matrix = [&](std::vector<double>& m) {
    if (m.size() != np * np) return;
    std::vector<double> w(full * full, NaN);
    for (std::size_t i = 0; i < np; ++i) {
      for (std::size_t j = 0; j < np; ++j) w[kept[i] * full + kept[j]] = m[i * np + j];
    }
    m = std::move(w);
  };
  spread(r.estimates);
  spread(r.start);
  spread(r.standard_errors);
  spread(r.direct);
  spread(r.gradient);
  spread_matrix(r.information);
  spread_matrix(r.covariance);
  r.aliased.assign(full, true);
  for (const std::size_t k : kept) r.aliased[k] = false;
  r.covariates = static_cast<std::int32_t>(full) - (r.intercept ? 3 : 2);
  r.parameters = static_cast<std::int32_t>(full);
}

Result failed(Status status, std::string message) {
  Result r;
  r.status = status;
  r.message = std::move(message);
  return r;
}

// The check in the data's units: log-likelihoods shifted as the fit's are,
// the reported point transformed and spread as the fit is.
void shift_log_likelihoods(SkewnessCheck& c, const Units& u, double n) {
  const double shift = n * u.response * LN2;
  for (double& ll : c.profile_log_likelihood) ll = ll - shift;
  c.supremum_log_likelihood = c.supremum_log_likelihood - shift;
}

void check_in_data_units(SkewnessCheck& c, const Units& u, double n,
                         const std::vector<std::size_t>* kept, std::size_t full, const Start& whole,
                         const std::vector<double>* means, double my) {
  shift_log_likelihoods(c, u, n);
  result_in_data_units(c.reported, u, n);
  if (means != nullptr) uncentre(c.reported, *means, my);
  if (kept != nullptr) {
    expand(c.reported, *kept, full);
    c.reported.start = whole.param;
    c.reported.start_inversion = whole.inversion;
    c.reported.start_residual_sum_of_squares = whole.residual_sum_of_squares;
  }
}

// The fit of the transformed columns in the data's units: the scales, then
// the means taken off (`means` per coefficient, or none), and the
// exponents recorded.
void back_to_data_units(Result& r, const Units& u, const std::vector<double>* means, double my,
                        bool rescale, const std::vector<int>& exponent, std::size_t first,
                        double count) {
  result_in_data_units(r, u, count);
  if (means != nullptr) uncentre(r, *means, my);
  if (rescale)
    r.rescaled.assign(exponent.begin() + static_cast<std::ptrdiff_t>(first), exponent.end());
}

}  // namespace

}  // namespace skewreg

namespace fit {

using namespace skewreg;

bool large_offset(double mean, double rms) {
  return std::isfinite(mean) && std::fabs(mean) > OFFSET_RATIO * rms;
}

int exponent_of_largest(double largest) {
  if (!(largest > 0.0) || !std::isfinite(largest)) return 0;
  int e = 0;
  std::frexp(largest, &e);  // largest = m·2^e, m in [0.5, 1)
  return e - 1;
}

void columns_to_data_units(Result& r, std::span<const double> mean, std::span<const int> exponent,
                           bool centre, bool rescale, bool constant, double count,
                           std::span<const std::size_t> kept, const Start* whole) {
  const std::size_t cols = mean.size();
  const std::size_t first = constant ? 1 : 0;
  std::vector<std::size_t> all(cols - 1);
  for (std::size_t c = 0; c + 1 < cols; ++c) all[c] = c;
  const auto units_of = [&](std::span<const std::size_t> columns) {
    Units u;
    u.response = exponent[cols - 1];
    for (const std::size_t c : columns) {
      u.shift.push_back(u.response - exponent[c]);
      u.covariate_sum += exponent[c];
    }
    u.shift.push_back(u.response);  // sigma
    u.shift.push_back(0);           // gamma1
    return u;
  };
  const auto means_of = [&](std::span<const std::size_t> columns) {
    std::vector<double> m;
    for (const std::size_t c : columns) m.push_back(c == 0 ? 0.0 : mean[c]);
    m.push_back(0.0);  // sigma
    m.push_back(0.0);  // gamma1
    m[0] = 0.0;
    return m;
  };
  const bool reduced = !kept.empty() && kept.size() + 1 < cols;
  const std::span<const std::size_t> fitted = reduced ? kept : std::span<const std::size_t>(all);
  const std::vector<double> means = means_of(fitted);
  const std::vector<int> exponents(exponent.begin(), exponent.end());
  back_to_data_units(r, units_of(fitted), centre ? &means : nullptr, mean[cols - 1], rescale,
                     exponents, first, count);
  if (reduced) {
    std::vector<std::size_t> at(kept.begin(), kept.end());
    const std::size_t full = cols + 1;
    at.push_back(full - 2);
    at.push_back(full - 1);
    expand(r, at, full);
    if (whole != nullptr) {
      Start w = start_in_data_units(*whole, units_of(all));
      if (centre && w.param.size() == full) {
        Result carrier;
        carrier.estimates = w.param;
        uncentre(carrier, means_of(all), mean[cols - 1]);
        w.param = std::move(carrier.estimates);
      }
      r.start = w.param;
      r.start_inversion = w.inversion;
      r.start_residual_sum_of_squares = w.residual_sum_of_squares;
    }
  }
}

DesignFit fit_whole_design(std::span<const double> xy, std::size_t n, std::size_t k,
                           const Options& options,
                           const std::function<void(const Start&)>& on_start, CheckMode mode,
                           double level) {
  DesignFit out;
  const auto records = static_cast<std::int32_t>(n);
  // Without an intercept there is no constant column, and no mean of a
  // column can be taken off (no coefficient would absorb it).
  const bool constant = options.intercept;
  const std::size_t first = constant ? 1 : 0;  // the first covariate's column
  const std::size_t cols = k + 1 + first;      // ones, covariates, response

  // Scales: the covariates' and the response's exponents, applied only when
  // one of them lies outside the ordinary range.
  // Offsets first: a covariate or the response whose mean is large against
  // its spread is fitted centred, so that the offset decides nothing (the
  // cross-products and the information of a column 1.7e9 + a minute of
  // seconds would lose every digit to it); the scales are then those of the
  // centred columns.
  std::vector<double> mean(cols, 0.0);
  bool centre = false;
  for (std::size_t c = 1; c < cols && constant; ++c) {
    const Offset o = offset_of(xy.subspan(c * n, n));
    mean[c] = o.mean;
    centre = centre || o.large;
  }
  std::vector<int> exponent(cols, 0);
  bool rescale = false;
  for (std::size_t c = first; c < cols; ++c) {
    exponent[c] = centred_scale_exponent(xy.subspan(c * n, n), mean[c]);
    rescale = rescale || exponent[c] < -MAX_EXPONENT || exponent[c] > MAX_EXPONENT;
  }
  if (!rescale) std::fill(exponent.begin(), exponent.end(), 0);

  // The design the fit reads: the caller's own storage, or, when a column
  // is rescaled or left out, the library's copy of the columns fitted (at
  // most the size of the data). The caller's storage is never written.
  std::vector<double> own;
  std::span<const double> design = xy;
  if (rescale || centre) {
    own.resize(cols * n);
    for (std::size_t c = 0; c < cols; ++c) {
      copy_centred(xy.subspan(c * n, n), std::span<double>(own).subspan(c * n, n), mean[c],
                   -exponent[c]);
    }
    design = own;
  }
  // The means taken off, per coefficient of a fit of columns `columns`.
  const auto means_of = [&](const std::vector<std::size_t>& columns) {
    std::vector<double> m;
    m.reserve(columns.size() + 2);
    for (const std::size_t c : columns) m.push_back(mean[c]);
    m.push_back(0.0);  // sigma
    m.push_back(0.0);  // gamma1
    m[0] = 0.0;
    return m;
  };
  const double my = mean[cols - 1];

  const auto units_of = [&](const std::vector<std::size_t>& coefficient_columns) {
    Units u;
    u.response = exponent[cols - 1];
    for (const std::size_t c : coefficient_columns) {
      u.shift.push_back(u.response - exponent[c]);
      u.covariate_sum += exponent[c];
    }
    u.shift.push_back(u.response);  // sigma
    u.shift.push_back(0);           // gamma1
    return u;
  };

  std::vector<std::size_t> all(cols - 1);
  for (std::size_t c = 0; c + 1 < cols; ++c) all[c] = c;
  Start start = least_squares_start(design, records, static_cast<std::int32_t>(k), constant,
                                    options.weights, options.threads);
  Start whole = start_in_data_units(start, units_of(all));
  if (centre && whole.param.size() == k + 3) {
    Result carrier;
    carrier.estimates = whole.param;
    uncentre(carrier, means_of(all), my);
    whole.param = std::move(carrier.estimates);
  }
  if (on_start) on_start(whole);
  if (start.status != Status::ok) {
    out.fit = failed(start.status, start.message);
    return out;
  }

  // Covariates that are linear combinations of earlier columns are left
  // out: the fitted design holds the other columns in order, then the
  // response.
  std::vector<std::size_t> kept_columns;
  if (constant) kept_columns.push_back(0);
  for (std::size_t c = first; c + 1 < cols; ++c) {
    if (!(c < start.aliased.size() && start.aliased[c])) kept_columns.push_back(c);
  }
  const bool reduced = kept_columns.size() + 1 < cols;
  std::size_t fitted_k = k;
  if (reduced) {
    fitted_k = kept_columns.size() - first;
    if (fitted_k == 0 && !constant) {
      out.fit = failed(Status::invalid_data,
                       "every covariate of the model without an intercept is zero or a linear "
                       "combination of earlier ones: there is no coefficient to fit");
      return out;
    }
    std::vector<std::size_t> blocks(kept_columns);
    blocks.push_back(cols - 1);
    if (own.empty()) {
      own.resize(blocks.size() * n);
      for (std::size_t b = 0; b < blocks.size(); ++b) {
        copy_scaled(xy.subspan(blocks[b] * n, n), std::span<double>(own).subspan(b * n, n), 0);
      }
    } else {
      // In place in the library's copy: every block moves down or stays.
      for (std::size_t b = 0; b < blocks.size(); ++b) {
        if (blocks[b] != b) {
          std::copy_n(own.begin() + static_cast<std::ptrdiff_t>(blocks[b] * n),
                      static_cast<std::ptrdiff_t>(n),
                      own.begin() + static_cast<std::ptrdiff_t>(b * n));
        }
      }
      own.resize(blocks.size() * n);
    }
    design = own;
    start = least_squares_start(design, records, static_cast<std::int32_t>(fitted_k), constant,
                                options.weights, options.threads);
    if (start.status != Status::ok) {
      out.fit = failed(start.status, start.message);
      return out;
    }
  }

  // Nearly collinear covariates (kept, so not collinear to rounding): the
  // fit, the check and the inversion of the information run on
  // orthogonalized columns, whose condition no longer depends on how close
  // the columns come; the results are mapped back. (The orthogonalized
  // copy is made beside the design the fit would read: twice the data at
  // most, on this path only.)
  std::optional<LinearMap> rotation;
  if (nearly_collinear(design, n, fitted_k, constant, options.threads)) {
    std::vector<double> rotated;
    rotation = orthogonalize(design, n, fitted_k, rotated, constant);
    own = std::move(rotated);
    design = own;
    start = least_squares_start(design, records, static_cast<std::int32_t>(fitted_k), constant,
                                options.weights, options.threads);
    if (start.status != Status::ok) {
      out.fit = failed(start.status, start.message);
      return out;
    }
  }

  StageProgress fit_stage(options, "fit");
  fit_stage.begin();
  Result r = fit_from(design, records, static_cast<std::int32_t>(fitted_k), start, options);
  fit::choose_penalized(design, n, fitted_k, r, options);
  fit_stage.end();
  if (r.status == Status::ok && mode != CheckMode::none) {
    Options quiet = options;
    quiet.trace = nullptr;
    StageProgress check_stage(options, "check");
    check_stage.begin();
    out.check =
        mode == CheckMode::full
            ? check_skewness(design, records, static_cast<std::int32_t>(fitted_k), r, quiet, level)
            : profile_only(design, records, static_cast<std::int32_t>(fitted_k), r, quiet, level);
    check_stage.end();
  }
  if (r.status != Status::ok) {
    out.fit = std::move(r);
    return out;
  }
  const std::size_t fitted_p = fitted_k + first;
  fit::apply_information_rule(design, n, fitted_p, r, options.weights);
  if (rotation) map_back(r, *rotation);
  const Units u = units_of(kept_columns);
  const double count = fit::case_weights(options.weights, static_cast<Count>(n)).sum;
  const std::vector<double> means = means_of(kept_columns);
  back_to_data_units(r, u, centre ? &means : nullptr, my, rescale, exponent, first, count);
  std::vector<std::size_t> kept(kept_columns);
  const std::size_t full = k + 2 + first;
  kept.push_back(full - 2);
  kept.push_back(full - 1);
  if (reduced) {
    expand(r, kept, full);
    // The start is the whole design's, as its diagnostic line shows it.
    r.start = whole.param;
    r.start_inversion = whole.inversion;
    r.start_residual_sum_of_squares = whole.residual_sum_of_squares;
  }
  if (out.check && out.check->status == Status::ok) {
    SkewnessCheck& c = *out.check;
    if (!c.refitted && !c.at_limit) {
      // The check kept the fit itself: its units are converted once.
      shift_log_likelihoods(c, u, count);
      c.reported = r;
    } else {
      if (c.refitted) fit::apply_information_rule(design, n, fitted_p, c.reported, options.weights);
      if (rotation) map_back(c.reported, *rotation);
      check_in_data_units(c, u, count, reduced ? &kept : nullptr, full, whole,
                          centre ? &means : nullptr, my);
      c.reported.rescaled = r.rescaled;
    }
  }
  out.fit = std::move(r);
  return out;
}

}  // namespace fit

namespace skewreg {

std::int32_t Result::estimated_parameters() const {
  std::int32_t count = parameters;
  for (const bool a : aliased) count -= a ? 1 : 0;
  return count;
}

Result fit_design(std::span<const double> xy, Count records, std::int32_t covariates,
                  const Options& options, const std::function<void(const Start&)>& on_start) {
  return fit::design_fit(xy, records, covariates, options, on_start, CheckMode::none, 0.95).fit;
}

}  // namespace skewreg

namespace fit {

Problem design_problem(std::size_t values, Count records, std::int32_t covariates, bool constant) {
  if (records < 1) return {Status::invalid_data, "a fit needs at least 1 record"};
  if (records > std::numeric_limits<std::int32_t>::max()) {
    return {Status::invalid_data,
            "the data hold " + std::to_string(records) + " records, more than a fit takes (" +
                std::to_string(std::numeric_limits<std::int32_t>::max()) + ")"};
  }
  if (covariates < 0) return {Status::invalid_data, "the number of covariates cannot be negative"};
  if (!constant && covariates < 1) {
    return {Status::invalid_data, "a model without an intercept needs a covariate"};
  }
  const auto n = static_cast<std::uint64_t>(records);
  const auto width = static_cast<std::uint64_t>(covariates) + (constant ? 2 : 1);
  if (values / n != width || values % n != 0) {
    return {Status::invalid_data,
            "the data hold " + std::to_string(values) + " values, not " + std::to_string(records) +
                " records of " + std::to_string(width) +
                (constant ? " (constant, covariates, response)" : " (covariates, response)")};
  }
  return {};
}

DesignFit design_fit(std::span<const double> xy, skewreg::Count records, std::int32_t covariates,
                     const Options& options, const std::function<void(const Start&)>& on_start,
                     CheckMode mode, double level) {
  DesignFit out;
  if (Problem p = design_problem(xy.size(), records, covariates, options.intercept); p) {
    out.fit = failed(p.status, std::move(p.message));
    return out;
  }
  if (Problem p = validate(options); p) {
    out.fit = failed(p.status, std::move(p.message));
    return out;
  }
  if (Problem p = validate_weights(options.weights, records); p) {
    out.fit = failed(p.status, std::move(p.message));
    return out;
  }
  try {
    return fit_whole_design(xy, static_cast<std::size_t>(records),
                            static_cast<std::size_t>(covariates), options, on_start, mode, level);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  out = DesignFit{};
  out.fit = failed(Status::no_storage, "Cannot obtain storage for the fit");
  return out;
}

}  // namespace fit
