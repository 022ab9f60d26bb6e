// The expected information of the skew-normal regression in the centred
// parametrization, its threshold near gamma1 = 0, and the choice between it
// and the observed information for a fit's standard errors.
//
// Why near 0. Write the standardized centred density as f0(z; gamma1) and
// expand its logarithm in delta, the skew-normal's delta = lambda/√(1+λ²):
// with b = √(2/π), gamma1 = (4 − π)·√2·δ³/π^(3/2) + O(δ⁵), and
//   log f0(z) = log φ(z) + gamma1·He3(z)/6 + C·|gamma1|^(4/3)·He4(z) + O(|gamma1|^(5/3)),
//   C = (π − 3) / (3·((4 − π)·√2)^(4/3)) ≈ 0.036445,
// He3, He4 the Hermite polynomials z³ − 3z and z⁴ − 6z² + 3. The δ⁴
// coefficient (π − 3)·He4/(3π²) is even in delta, hence |gamma1|^(4/3). Its
// second derivative in gamma1 adds −(4C/9)·|gamma1|^(−2/3)·Σ He4(z_i) to the
// observed information of gamma1: a term with expectation 0 (E He4 = 0),
// standard deviation (4C/9)·|gamma1|^(−2/3)·√(24 n) (Var He4 = 4! = 24), and
// unbounded as gamma1 -> 0, beside the expected information n/6 (E[(He3/6)²]
// = 1/6). That term's standard deviation exceeds a quarter of n/6 where
//   |gamma1| < THRESHOLD_FACTOR · n^(−3/4),
//   THRESHOLD_FACTOR = ((32·C/3)·√24)^(3/2) ≈ 2.628,
// (0.049 at n = 200, 0.0026 at 10^4 records): there the observed
// information says more about the sample's fourth moment than about the
// precision of gamma1, and the standard errors come from the expected
// information, which gives SE(gamma1) = √(6/n) at gamma1 = 0.

#include "expected.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "quor.hpp"

namespace skewreg {

std::string_view information_type_name(InformationType type) {
  return type == InformationType::observed ? "observed" : "expected";
}

double observed_information_threshold(Count records) {
  if (records < 1) return 0.0;
  return fit::THRESHOLD_FACTOR * std::pow(static_cast<double>(records), -0.75);
}

}  // namespace skewreg

namespace fit {
namespace {

constexpr double PI = std::numbers::pi;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// b = √(2/π) and c = (4 − π)/2: E(X) = b·δ, gamma1 = c·E(X)³/Var(X)^(3/2).
const double B = std::sqrt(2.0 / PI);
constexpr double C_SKEW = (4.0 - PI) / 2.0;
// The coefficient C of |gamma1|^(4/3)·He4 in log f0 (see above).
const double C_HE4 = (PI - 3.0) / (3.0 * std::pow((4.0 - PI) * std::numbers::sqrt2, 4.0 / 3.0));
// The quadrature: x in [-X_RANGE, X_RANGE], step at most X_STEP and
// X_STEP_SHAPE/|lambda|, shapes up to MAX_SHAPE.
constexpr double X_RANGE = 12.0;
constexpr double X_STEP = 0.01;
constexpr double X_STEP_SHAPE = 0.02;
constexpr double MAX_SHAPE = 1000.0;
// Below this |delta| the score in gamma1 is taken from the expansion above
// (its error O(δ²) < 1e-8), where the exact form would lose ε/δ² to
// cancellation.
constexpr double SERIES_DELTA = 1e-4;

// φ(t)/Φ(t), accurate on the whole line: the ratio by erfc where Φ(t) is a
// normal number, else the Mills ratio's expansion (four terms, relative
// error below 1e-9 for t < -30).
double zeta1(double t) {
  if (t > -30.0) {
    const double phi = std::exp(-0.5 * t * t) / std::sqrt(2.0 * PI);
    return phi / (0.5 * std::erfc(-t / std::numbers::sqrt2));
  }
  const double u2 = 1.0 / (t * t);
  return -t / (1.0 - u2 * (1.0 - u2 * (3.0 - 15.0 * u2)));
}

// Cholesky of the symmetric np × np matrix `a` (row by row) into `l`; false
// where it is not positive definite.
bool cholesky(const std::vector<double>& a, std::size_t np, std::vector<double>& l) {
  l.assign(np * np, 0.0);
  for (std::size_t i = 0; i < np; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      double sum = a[i * np + j];
      for (std::size_t k = 0; k < j; ++k) sum -= l[i * np + k] * l[j * np + k];
      if (i == j) {
        if (!(sum > 0.0) || !std::isfinite(sum)) return false;
        l[i * np + i] = std::sqrt(sum);
      } else {
        l[i * np + j] = sum / l[j * np + j];
      }
    }
  }
  return true;
}

// The inverse of a positive definite matrix from its Cholesky factor.
std::vector<double> inverse_of(const std::vector<double>& l, std::size_t np) {
  std::vector<double> inv(np * np, 0.0), col(np);
  for (std::size_t c = 0; c < np; ++c) {
    for (std::size_t i = 0; i < np; ++i) {
      double sum = i == c ? 1.0 : 0.0;
      for (std::size_t k = 0; k < i; ++k) sum -= l[i * np + k] * col[k];
      col[i] = sum / l[i * np + i];
    }
    for (std::size_t i = np; i-- > 0;) {
      double sum = col[i];
      for (std::size_t k = i + 1; k < np; ++k) sum -= l[k * np + i] * col[k];
      col[i] = sum / l[i * np + i];
    }
    for (std::size_t i = 0; i < np; ++i) inv[i * np + c] = col[i];
  }
  return inv;
}

}  // namespace

UnitInformation unit_information(double gamma1) {
  UnitInformation u;
  if (!(std::fabs(gamma1) < quor::MAX_GAMMA1)) return u;
  const double g = std::fabs(gamma1);
  const double sign = gamma1 < 0.0 ? -1.0 : 1.0;
  const double root = std::cbrt(g / C_SKEW);
  const double mu = sign * root / std::sqrt(1.0 + root * root);  // E(X)
  const double delta = mu / B;
  if (!(std::fabs(delta) < 1.0)) return u;
  const double lambda = delta / std::sqrt(1.0 - delta * delta);
  if (!(std::fabs(lambda) <= MAX_SHAPE)) return u;
  const double s = std::sqrt(1.0 - mu * mu);                        // sd(X)
  const double ds = -B * B * delta / s;                             // ds/dδ
  const double dlambda = 1.0 / std::pow(1.0 - delta * delta, 1.5);  // dλ/dδ
  const double dgamma = 3.0 * C_SKEW * B * B * B * delta * delta / std::pow(s, 5.0);
  const bool series = std::fabs(delta) < SERIES_DELTA;
  const double he4_weight = (4.0 / 3.0) * C_HE4 * sign * std::cbrt(g);

  const double step = std::min(X_STEP, X_STEP_SHAPE / std::max(1.0, std::fabs(lambda)));
  const auto points = static_cast<long>(std::ceil(2.0 * X_RANGE / step));
  const double h = 2.0 * X_RANGE / static_cast<double>(points);
  double zz = 0.0, zt = 0.0, zg = 0.0, tt = 0.0, tg = 0.0, gg = 0.0;
  for (long i = 0; i <= points; ++i) {
    const double x = -X_RANGE + h * static_cast<double>(i);
    const double t = lambda * x;
    const double density = 2.0 * std::exp(-0.5 * x * x) / std::sqrt(2.0 * PI) *
                           (0.5 * std::erfc(-t / std::numbers::sqrt2));
    if (!(density > 0.0)) continue;
    const double w = (i == 0 || i == points) ? 0.5 * density : density;
    const double z = (x - mu) / s;
    const double dlogf = -x + lambda * zeta1(t);  // d log f(x)/dx
    const double hz = s * dlogf;
    const double tz = 1.0 + z * hz;
    double hg = 0.0;
    if (series) {
      const double z2 = z * z;
      hg = (z2 * z - 3.0 * z) / 6.0 + he4_weight * (z2 * z2 - 6.0 * z2 + 3.0);
    } else {
      const double dx = B + ds * z;  // dx/dδ at fixed z
      const double hdelta = ds / s + dlogf * dx + zeta1(t) * x * dlambda;
      hg = hdelta / dgamma;
    }
    zz += w * hz * hz;
    zt += w * hz * tz;
    zg += w * hz * hg;
    tt += w * tz * tz;
    tg += w * tz * hg;
    gg += w * hg * hg;
  }
  u.e_zz = zz * h;
  u.e_zt = zt * h;
  u.e_zg = zg * h;
  u.e_tt = tt * h;
  u.e_tg = tg * h;
  u.e_gg = gg * h;
  u.ok = std::isfinite(u.e_zz) && std::isfinite(u.e_gg) && std::isfinite(u.e_zg) &&
         std::isfinite(u.e_tg) && std::isfinite(u.e_tt) && std::isfinite(u.e_zt);
  return u;
}

bool expected_information_of_sums(std::span<const double> xtx, std::span<const double> sums,
                                  double records, std::size_t p, std::span<const double> cp,
                                  std::vector<double>& information) {
  const std::size_t np = p + 2;
  if (cp.size() != np || xtx.size() != p * p || sums.size() != p) return false;
  const double sigma = cp[p];
  if (!(sigma > 0.0)) return false;
  const UnitInformation u = unit_information(cp[p + 1]);
  if (!u.ok) return false;
  const double dn = records;
  const double s2 = sigma * sigma;
  information.assign(np * np, 0.0);
  const auto set = [&](std::size_t i, std::size_t j, double v) {
    information[i * np + j] = v;
    information[j * np + i] = v;
  };
  for (std::size_t a = 0; a < p; ++a) {
    for (std::size_t b = 0; b <= a; ++b) set(a, b, xtx[a * p + b] * u.e_zz / s2);
    set(a, p, sums[a] * u.e_zt / s2);
    set(a, p + 1, -sums[a] * u.e_zg / sigma);
  }
  set(p, p, dn * u.e_tt / s2);
  set(p, p + 1, -dn * u.e_tg / sigma);
  set(p + 1, p + 1, dn * u.e_gg);
  return true;
}

bool expected_information(std::span<const double> xy, std::size_t n, std::size_t p,
                          std::span<const double> cp, std::vector<double>& information,
                          std::span<const double> weights) {
  const std::size_t np = p + 2;
  if (cp.size() != np || xy.size() != n * (p + 1)) return false;
  if (!weights.empty() && weights.size() != n) return false;
  const double* const w = weights.empty() ? nullptr : weights.data();
  const double sigma = cp[p];
  if (!(sigma > 0.0)) return false;
  const UnitInformation u = unit_information(cp[p + 1]);
  if (!u.ok) return false;
  // xᵀx and the column sums of the design.
  std::vector<double> xtx(p * p, 0.0), sums(p, 0.0);
  for (std::size_t a = 0; a < p; ++a) {
    const double* ca = xy.data() + a * n;
    if (w != nullptr) {
      for (std::size_t i = 0; i < n; ++i) sums[a] += ca[i] * w[i];
    } else {
      for (std::size_t i = 0; i < n; ++i) sums[a] += ca[i];
    }
    for (std::size_t b = 0; b <= a; ++b) {
      const double* cb = xy.data() + b * n;
      double sum = 0.0;
      if (w != nullptr) {
        for (std::size_t i = 0; i < n; ++i) sum += (ca[i] * w[i]) * cb[i];
      } else {
        for (std::size_t i = 0; i < n; ++i) sum += ca[i] * cb[i];
      }
      xtx[a * p + b] = sum;
      xtx[b * p + a] = sum;
    }
  }
  double dn = static_cast<double>(n);
  if (w != nullptr) {
    dn = 0.0;
    for (std::size_t i = 0; i < n; ++i) dn += w[i];
  }
  return expected_information_of_sums(xtx, sums, dn, p, cp, information);
}

double information_threshold(const skewreg::Result& r, skewreg::Count records) {
  if (!r.weighted) return skewreg::observed_information_threshold(records);
  return r.weight_sum > 0.0 ? THRESHOLD_FACTOR * std::pow(r.weight_sum, -0.75) : 0.0;
}

namespace {

// The rule, the expected information at the estimates from `expected_of`.
template <class Expected>
void information_rule(std::size_t n, std::size_t p, skewreg::Result& r,
                      const Expected& expected_of) {
  const std::size_t np = p + 2;
  if (r.status != skewreg::Status::ok || r.estimates.size() != np ||
      r.information.size() != np * np) {
    return;
  }
  std::vector<double> l;
  bool observed_ok =
      cholesky(r.information, np, l) && r.inversion.nullty == 0 && r.inversion.ifault == 0;
  for (std::size_t i = 0; i < np && observed_ok; ++i) {
    observed_ok = std::isfinite(r.standard_errors[i]) && r.standard_errors[i] > 0.0;
  }
  const double threshold = information_threshold(r, static_cast<skewreg::Count>(n));
  const bool near_zero = std::fabs(r.estimates[np - 1]) < threshold;
  if (observed_ok && !near_zero) return;
  std::vector<double> expected;
  if (!expected_of(r.estimates, expected) || !cholesky(expected, np, l)) {
    return;
  }
  r.covariance = inverse_of(l, np);
  r.standard_errors.assign(np, NaN);
  for (std::size_t i = 0; i < np; ++i) {
    const double v = r.covariance[i * np + i];
    if (std::isfinite(v) && v >= 0.0) r.standard_errors[i] = std::sqrt(v);
  }
  r.information_type = near_zero ? skewreg::InformationType::expected_near_zero
                                 : skewreg::InformationType::expected_not_positive_definite;
}

}  // namespace

void apply_information_rule(std::span<const double> xy, std::size_t n, std::size_t p,
                            skewreg::Result& r, std::span<const double> weights) {
  information_rule(n, p, r, [&](std::span<const double> cp, std::vector<double>& info) {
    return expected_information(xy, n, p, cp, info, weights);
  });
}

void apply_information_rule_of_sums(std::span<const double> xtx, std::span<const double> sums,
                                    std::size_t n, std::size_t p, skewreg::Result& r) {
  information_rule(n, p, r, [&](std::span<const double> cp, std::vector<double>& info) {
    return expected_information_of_sums(xtx, sums, static_cast<double>(n), p, cp, info);
  });
}

}  // namespace fit
