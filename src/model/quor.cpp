// The skew-normal regression likelihood in the centred parametrization.
//
// The elementwise functions are built on single-value kernels, and the
// deviance and its derivatives walk the observations once with those same
// kernels, accumulating each sum on its own in observation order. The results
// are therefore bit for bit those of the array-at-a-time formulation, without
// any storage proportional to the number of observations. The library's
// blocked sums may take the accurate kernels of normal.hpp instead; each
// pass is compiled once for each kind.

#include "quor.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "normal.hpp"

namespace quor {
namespace {

// pi to 15 significant digits; the constants derived from it are computed
// from this value, not from the exact pi.
constexpr double PI = 3.14159265358979;
constexpr double TWO_OVER_PI = 0.636619772367582;
constexpr double FOUR_MINUS_PI = 0.85840734641021;
constexpr double PI_OVER_TWO = 1.570796326794895;
// 1.5 * (4 - pi): the factor of d(gamma1)/d(lambda).
constexpr double THREE_HALVES_FOUR_MINUS_PI = 1.287611019615315;
constexpr double ONE_THIRD = 0.3333333333333333;
constexpr double TWO = 2.0;
constexpr double ONE = 1.0;
constexpr double HALF = 0.5;

using normal::ROOT2PI;
// Minus log sqrt(2 pi), as the single-precision value widened to double.
constexpr double LOG_ROOT2PI = -0.9189385175704956;
// At and below this argument log(2 Phi) and phi/Phi take their far-tail forms.
constexpr double FAR_TAIL = -35.0;

// The shape lambda belonging to a feasible skewness gamma1, by inverting
// gamma1 = ((4 - pi)/2) E(Z)^3 / (1 - E(Z)^2)^(3/2) with E(Z) = sqrt(2/pi) delta.
double lambda_of(double gamma1) {
  const double root = std::pow(std::abs(gamma1) * TWO / FOUR_MINUS_PI, ONE_THIRD);
  const double a = gamma1 >= 0.0 ? root : -root;
  const double delta = std::sqrt(PI_OVER_TWO) * a / std::sqrt(a * a + ONE);
  return delta / std::sqrt(ONE - delta * delta);
}

// Stops the program when no shape parameter belongs to `gamma1`.
void check_feasible(double gamma1) {
  if (std::abs(gamma1) > MAX_GAMMA1) error("gamma1_to_lambda: gamma1 not feasible");
}

// log(2 Phi(x)). Far in the lower tail, and wherever Phi(x) itself is 0, the
// leading term of the Mills-ratio expansion of log Phi, plus log 2.
double psi0_at(double x) {
  if (x > FAR_TAIL) {
    const double cdf = normal::pnorm_at(x);
    if (cdf > 0.0) return std::log(TWO * cdf);
  }
  return ((-(x * HALF * x) + LOG_ROOT2PI) - std::log(-x)) + std::log(TWO);
}

// phi(x)/Phi(x), the derivative of log(2 Phi(x)). Far in the lower tail, and
// wherever Phi(x) is 0, the leading terms -x - 1/x of its expansion.
double psi1_at(double x) {
  if (x > FAR_TAIL) {
    double density;
    const double cdf = normal::pnorm_at(x, density);
    if (cdf > 0.0) return density / cdf;
  }
  return -x * (ONE + ONE / (x * x));
}

// Second derivative, from the first: psi1' = -psi1 (psi1 + x).
double psi2_from(double x, double p1) { return -p1 * (p1 + x); }

double psi2_at(double x) { return psi2_from(x, psi1_at(x)); }

// Third derivative, the derivative of the second: psi2' = -psi2 (psi1 + x) - psi1 (psi2 + 1).
double psi3_from(double x, double p1, double p2) { return -p2 * (p1 + x) - p1 * (p2 + 1.0); }

double psi3_at(double x) {
  const double p1 = psi1_at(x);
  return psi3_from(x, p1, psi2_from(x, p1));
}

// Fourth derivative, the derivative of the third.
double psi4_at(double x) {
  const double p1 = psi1_at(x);
  const double p2 = psi2_from(x, p1);
  const double p3 = psi3_from(x, p1, p2);
  return -p3 * (TWO * p1 + x) - (TWO * p2) * (p2 + 1.0);
}

// The kernels of the sums over the records, chosen at compile time:
// log(2 Phi(x)), phi(x)/Phi(x), and both from one evaluation of Phi.
// The dialogue's are the functions above (AS 66 with the far-tail forms);
// the accurate ones are normal::log_2cdf and normal::density_over_cdf (a
// few ulps for every x).
struct SpecifiedKernels {
  static double log_2cdf(double x) { return psi0_at(x); }
  static double ratio(double x) { return psi1_at(x); }
  static double both(double x, double& ratio) {
    double p0 = 0.0;
    double p1 = 0.0;
    double cdf = 0.0;
    if (x > FAR_TAIL) {
      double density;
      cdf = normal::pnorm_at(x, density);
      if (cdf > 0.0) {
        p0 = std::log(TWO * cdf);
        p1 = density / cdf;
      }
    }
    if (!(cdf > 0.0)) {
      p0 = ((-(x * HALF * x) + LOG_ROOT2PI) - std::log(-x)) + std::log(TWO);
      p1 = -x * (ONE + ONE / (x * x));
    }
    ratio = p1;
    return p0;
  }
};
struct AccurateKernels {
  static double log_2cdf(double x) { return normal::log_2cdf(x); }
  static double ratio(double x) { return normal::density_over_cdf(x); }
  static double both(double x, double& ratio) { return normal::log_2cdf(x, ratio); }
};

// A record's term times its case weight `w` in the weighted passes; the
// passes without weights are compiled without the product.
template <bool Weighted>
inline double weighted(double term, double w) {
  if constexpr (Weighted) {
    return term * w;
  } else {
    (void)w;
    return term;
  }
}

// The case weight of record i, or 1 (unused) without weights.
template <bool Weighted>
inline double weight_at(const double* cw, std::size_t i) {
  if constexpr (Weighted) {
    return cw[i];
  } else {
    (void)cw;
    (void)i;
    return 1.0;
  }
}

// Layout of the partial sums of the derivatives over a range of records:
// the scalar sums first, then per column of x three sums (x'(score of
// beta), x'(sigma-beta terms), x'(lambda-beta terms) or, at zero,
// x'(r^2 - 1)), then x' diag(vtmp) x, p by p.
enum Scalar : std::size_t {
  D_RESID,       // sum d (z - lambda p1)
  Z_DZ,          // sum z dz
  P1_U,          // sum p1 (z + lambda dz)
  D_VTMP_D,      // sum d vtmp d
  LAMBDA_SIGMA,  // sum d (s_z (dz - p1 - lambda p2 u) + ds_z resid)
  DDZ_Z_DZ2,     // sum (ddz z + dz^2)
  P2_U2,         // sum p2 (z + lambda dz)^2
  P1_DDZ_DZ,     // sum p1 (lambda ddz + 2 dz)
  R3_3R,         // at zero: sum (r^3 - 3 r)
  R3_R,          // at zero: sum (r^3 - r)
  SCALARS
};
// Per column of x: three sums and a row of x' diag(vtmp) x.
constexpr std::size_t derivative_columns(std::size_t p) { return 3 * p + p * p; }
constexpr std::size_t sums_width(std::size_t p) { return SCALARS + derivative_columns(p); }

// The column sums of one range while it is being accumulated, Width(p) of
// them for p columns: with the column count P known at compile time they
// live on the stack and the column loops unroll; P = 0 means "known at run
// time", and models of up to 16 columns keep them on the stack too. Larger
// ones accumulate straight into the range's slot of partial sums (`out`,
// all 0 to start with).
template <std::size_t (*Width)(std::size_t), std::size_t P>
struct ColumnSums {
  explicit ColumnSums(std::size_t, double*) {}
  std::array<double, Width(P)> values{};
  double* data() { return values.data(); }
  void store(double* out) const { std::copy(values.begin(), values.end(), out); }
};
template <std::size_t (*Width)(std::size_t)>
struct ColumnSums<Width, 0> {
  static constexpr std::size_t STACK_COLUMNS = 16;
  ColumnSums(std::size_t p, double* out)
      : size(Width(p)), direct(p > STACK_COLUMNS ? out : nullptr) {}
  std::size_t size;
  double* direct;
  std::array<double, Width(STACK_COLUMNS)> stack{};
  double* data() { return direct != nullptr ? direct : stack.data(); }
  void store(double* out) const {
    if (direct == nullptr)
      std::copy(stack.begin(), stack.begin() + static_cast<std::ptrdiff_t>(size), out);
  }
};

// The coefficients beta of `cp`, copied to the stack when their number P is
// known at compile time (so that the column loops hold them in registers),
// else read where they are.
template <std::size_t P>
struct Beta {
  explicit Beta(std::span<const double> cp) {
    if constexpr (P != 0) {
      std::copy(cp.begin(), cp.begin() + P, fixed.begin());
      data = fixed.data();
    } else {
      data = cp.data();
    }
  }
  std::array<double, P != 0 ? P : 1> fixed{};
  const double* data;
};

// The deviance's two sums over records [begin, end), with the direct
// parameters `dp` already formed: sums[0] = sum z^2, sums[1] = sum psi0.
template <class K, std::size_t P, bool Weighted = false>
void deviance_range(std::span<const double> dp, double shift, ColumnMajor x,
                    std::span<const double> y, std::size_t begin, std::size_t end, double* sums,
                    const double* cw = nullptr) {
  const std::size_t n = y.size();
  const std::size_t m = P != 0 ? P : x.cols;
  const double* const xd = x.data.data();
  const double scale = dp[m];
  const double lambda = dp[m + 1];

  double sum_z2 = 0.0;
  double sum_psi0 = 0.0;
  for (std::size_t i = begin; i < end; ++i) {
    double location = shift;  // 0 where column 1 is the constant
    for (std::size_t j = 0; j < m; ++j) location += xd[j * n + i] * dp[j];
    const double z = (y[i] - location) / scale;
    const double wi = weight_at<Weighted>(cw, i);
    sum_z2 += weighted<Weighted>(z * z, wi);
    sum_psi0 += weighted<Weighted>(K::log_2cdf(lambda * z), wi);
  }
  sums[0] = sum_z2;
  sums[1] = sum_psi0;
}

template <class K>
void deviance_range(std::span<const double> dp, double shift, ColumnMajor x,
                    std::span<const double> y, std::size_t begin, std::size_t end, double* sums,
                    const double* cw) {
  if (cw != nullptr) {
    switch (x.cols) {
      case 1:
        return deviance_range<K, 1, true>(dp, shift, x, y, begin, end, sums, cw);
      case 2:
        return deviance_range<K, 2, true>(dp, shift, x, y, begin, end, sums, cw);
      default:
        return deviance_range<K, 0, true>(dp, shift, x, y, begin, end, sums, cw);
    }
  }
  switch (x.cols) {
    case 1:
      return deviance_range<K, 1>(dp, shift, x, y, begin, end, sums);
    case 2:
      return deviance_range<K, 2>(dp, shift, x, y, begin, end, sums);
    default:
      return deviance_range<K, 0>(dp, shift, x, y, begin, end, sums);
  }
}

// Minus the log-likelihood of `count` records (the sum of their weights
// when weighted) from the deviance's sums.
double minus_log_likelihood(std::span<const double> dp, double count, const double* sums) {
  const double scale = dp[dp.size() - 2];
  return count * std::log(ROOT2PI * scale) + HALF * sums[0] - sums[1];
}

// What the derivatives at one point share over all records.
struct PointTerms {
  double sigma, lambda, lambda2, e_z, s_z, omega, de_z, ds_z, dde_z, dds_z;
};

PointTerms terms_of(std::span<const double> cp, double lambda, std::size_t p) {
  PointTerms t{};
  t.sigma = cp[p];
  t.lambda = lambda;
  t.lambda2 = lambda * lambda;
  t.e_z = std::sqrt(TWO / ((t.lambda2 + ONE) * PI)) * lambda;
  t.s_z = std::sqrt(ONE - t.e_z * t.e_z);
  t.omega = t.sigma / t.s_z;
  t.de_z = std::sqrt(TWO_OVER_PI) / std::pow(t.lambda2 + ONE, 1.5);
  t.ds_z = -(t.e_z / t.s_z) * t.de_z;
  t.dde_z = -3.0 * t.e_z / ((t.lambda2 + ONE) * (t.lambda2 + ONE));
  t.dds_z =
      -((t.de_z * t.s_z - t.e_z * t.ds_z) * t.de_z / (t.s_z * t.s_z) + t.e_z * t.dde_z / t.s_z);
  return t;
}

// The partial sums of the score and the information over records
// [begin, end) into `sums` (sums_width(p) values, all 0 to start with).
// `AtZero` selects the limiting form at gamma1 = 0.
template <class K, std::size_t P, bool AtZero, bool Weighted = false>
void derivative_range(std::span<const double> cp, const PointTerms& t, ColumnMajor x,
                      std::span<const double> y, std::size_t begin, std::size_t end, double* sums,
                      double* weights, const double* cw = nullptr) {
  const std::size_t n = x.rows;
  const std::size_t p = P != 0 ? P : x.cols;
  const double* const xd = x.data.data();
  const double sigma = t.sigma;
  const double lambda = t.lambda;
  const double lambda2 = t.lambda2;
  const double e_z = t.e_z;
  const double s_z = t.s_z;
  const double omega = t.omega;
  const double de_z = t.de_z;
  const double ds_z = t.ds_z;
  const double dde_z = t.dde_z;
  const double dds_z = t.dds_z;

  const Beta<P> fixed_beta(cp);
  const double* const beta = fixed_beta.data;
  ColumnSums<derivative_columns, P> columns(p, sums + SCALARS);
  double* const sum_score_beta = columns.data();
  double* const sum_sigma_beta = sum_score_beta + p;
  double* const sum_lambda_beta = sum_sigma_beta + p;
  double* const sum_beta_beta = sum_lambda_beta + p;

  double sum_d_resid = 0.0;
  double sum_z_dz = 0.0;
  double sum_p1_u = 0.0;
  double sum_d_vtmp_d = 0.0;
  double sum_lambda_sigma = 0.0;
  double sum_ddz_z_dz2 = 0.0;
  double sum_p2_u2 = 0.0;
  double sum_p1_ddz_dz = 0.0;
  double sum_r3_3r = 0.0;
  double sum_r3_r = 0.0;

  for (std::size_t i = begin; i < end; ++i) {
    double mu = 0.0;
    for (std::size_t j = 0; j < p; ++j) mu += xd[j * n + i] * beta[j];
    const double d = y[i] - mu;
    const double r = d / sigma;
    const double z = r * s_z + e_z;
    const double tt = lambda * z;
    const double p1 = K::ratio(tt);
    const double p2 = psi2_from(tt, p1);
    const double w = lambda * p1 - e_z;
    const double resid = z - lambda * p1;
    const double wi = weight_at<Weighted>(cw, i);
    const double vtmp = weighted<Weighted>(ONE - lambda2 * p2, wi);
    const double d_vtmp = d * vtmp;

    const double score_beta_term = weighted<Weighted>(d - omega * w, wi);
    const double sigma_beta_term =
        Weighted ? d_vtmp / omega + (z - lambda * p1) * wi : d_vtmp / omega + z - lambda * p1;
    for (std::size_t j = 0; j < p; ++j) {
      const double xij = xd[j * n + i];
      sum_score_beta[j] += xij * score_beta_term;
      sum_sigma_beta[j] += xij * sigma_beta_term;
      if (weights == nullptr) {
        for (std::size_t k = 0; k < p; ++k)
          sum_beta_beta[j * p + k] += xij * (xd[k * n + i] * vtmp);
      }
    }
    if (weights != nullptr) weights[i] = vtmp;
    sum_d_resid += weighted<Weighted>(d * resid, wi);
    sum_d_vtmp_d += d_vtmp * d;

    if constexpr (AtZero) {
      const double r2 = r * r;
      const double r3 = r2 * r;
      sum_r3_3r += weighted<Weighted>(r3 - 3.0 * r, wi);
      sum_r3_r += weighted<Weighted>(r3 - r, wi);
      const double lambda_beta_term = weighted<Weighted>(r2 - ONE, wi);
      for (std::size_t j = 0; j < p; ++j) sum_lambda_beta[j] += xd[j * n + i] * lambda_beta_term;
    } else {
      const double dz = r * ds_z + de_z;
      const double ddz = r * dds_z + dde_z;
      const double u = z + lambda * dz;
      const double lp2u = lambda * p2 * u;
      sum_z_dz += weighted<Weighted>(z * dz, wi);
      sum_p1_u += weighted<Weighted>(p1 * u, wi);
      const double lambda_beta_term =
          weighted<Weighted>(s_z * (p1 + lp2u - de_z) + w * ds_z - 2.0 * ds_z * d / omega, wi);
      for (std::size_t j = 0; j < p; ++j) sum_lambda_beta[j] += xd[j * n + i] * lambda_beta_term;
      sum_lambda_sigma += weighted<Weighted>(d * (s_z * (dz - p1 - lp2u) + ds_z * resid), wi);
      sum_ddz_z_dz2 += weighted<Weighted>(ddz * z + dz * dz, wi);
      sum_p2_u2 += weighted<Weighted>(p2 * (u * u), wi);
      sum_p1_ddz_dz += weighted<Weighted>(p1 * (lambda * ddz + 2.0 * dz), wi);
    }
  }
  sums[D_RESID] = sum_d_resid;
  sums[Z_DZ] = sum_z_dz;
  sums[P1_U] = sum_p1_u;
  sums[D_VTMP_D] = sum_d_vtmp_d;
  sums[LAMBDA_SIGMA] = sum_lambda_sigma;
  sums[DDZ_Z_DZ2] = sum_ddz_z_dz2;
  sums[P2_U2] = sum_p2_u2;
  sums[P1_DDZ_DZ] = sum_p1_ddz_dz;
  sums[R3_3R] = sum_r3_3r;
  sums[R3_R] = sum_r3_r;
  columns.store(sums + SCALARS);
}

template <class K, bool AtZero>
void derivative_range(std::span<const double> cp, const PointTerms& t, ColumnMajor x,
                      std::span<const double> y, std::size_t begin, std::size_t end, double* sums,
                      double* weights, const double* cw) {
  if (cw != nullptr) {
    switch (weights == nullptr ? x.cols : 0) {
      case 1:
        return derivative_range<K, 1, AtZero, true>(cp, t, x, y, begin, end, sums, nullptr, cw);
      case 2:
        return derivative_range<K, 2, AtZero, true>(cp, t, x, y, begin, end, sums, nullptr, cw);
      default:
        return derivative_range<K, 0, AtZero, true>(cp, t, x, y, begin, end, sums, weights, cw);
    }
  }
  switch (weights == nullptr ? x.cols : 0) {
    case 1:
      return derivative_range<K, 1, AtZero>(cp, t, x, y, begin, end, sums, nullptr);
    case 2:
      return derivative_range<K, 2, AtZero>(cp, t, x, y, begin, end, sums, nullptr);
    default:
      return derivative_range<K, 0, AtZero>(cp, t, x, y, begin, end, sums, weights);
  }
}

template <class K>
void derivative_range(std::span<const double> cp, const PointTerms& t, bool at_zero, ColumnMajor x,
                      std::span<const double> y, std::size_t begin, std::size_t end, double* sums,
                      double* weights, const double* cw) {
  if (at_zero) {
    derivative_range<K, true>(cp, t, x, y, begin, end, sums, weights, cw);
  } else {
    derivative_range<K, false>(cp, t, x, y, begin, end, sums, weights, cw);
  }
}

// With gamma1 fixed: the sums over records [begin, end) of one pass that
// gives the deviance and its derivatives in (beta, sigma) alone. The
// standardized residual z is formed from the centred parameters
// (z = (d / sigma) s_z + E(Z), d = y - X beta), which equals the direct
// (y - X b) / omega, and log(2 Phi) and phi/Phi share one evaluation of
// Phi. Layout: the scalars below, then per column of x the sums
// x'(score of beta) and x'(sigma-beta terms), then the lower triangle of
// x' diag(vtmp) x by rows.
enum FixedScalar : std::size_t { F_Z2, F_PSI0, F_D_RESID, F_D_VTMP_D, F_SCALARS };
// Per column of x: two sums and a row of the triangle.
constexpr std::size_t fixed_columns(std::size_t p) { return 2 * p + p * (p + 1) / 2; }
constexpr std::size_t fixed_width(std::size_t p) { return F_SCALARS + fixed_columns(p); }

template <class K, std::size_t P, bool Weighted = false>
void fixed_gamma1_range(std::span<const double> cp, const PointTerms& t, ColumnMajor x,
                        std::span<const double> y, std::size_t begin, std::size_t end, double* sums,
                        double* weights, const double* cw = nullptr) {
  const std::size_t n = x.rows;
  const std::size_t p = P != 0 ? P : x.cols;
  const double* const xd = x.data.data();
  const double sigma = t.sigma;
  const double lambda = t.lambda;
  const double lambda2 = t.lambda2;
  const double e_z = t.e_z;
  const double s_z = t.s_z;
  const double omega = t.omega;
  // Divisions by sigma and omega taken as products with their reciprocals.
  const double inv_sigma = ONE / sigma;
  const double inv_omega = ONE / omega;

  const Beta<P> fixed_beta(cp);
  const double* const beta = fixed_beta.data;
  ColumnSums<fixed_columns, P> columns(p, sums + F_SCALARS);
  double* const sum_score_beta = columns.data();
  double* const sum_sigma_beta = sum_score_beta + p;
  double* const sum_beta_beta = sum_sigma_beta + p;

  double sum_z2 = 0.0;
  double sum_psi0 = 0.0;
  double sum_d_resid = 0.0;
  double sum_d_vtmp_d = 0.0;
  for (std::size_t i = begin; i < end; ++i) {
    double mu = 0.0;
    for (std::size_t j = 0; j < p; ++j) mu += xd[j * n + i] * beta[j];
    const double d = y[i] - mu;
    const double r = d * inv_sigma;
    const double z = r * s_z + e_z;
    const double tt = lambda * z;
    double p1;
    const double p0 = K::both(tt, p1);
    const double p2 = psi2_from(tt, p1);
    const double w = lambda * p1 - e_z;
    const double resid = z - lambda * p1;
    const double wi = weight_at<Weighted>(cw, i);
    const double vtmp = weighted<Weighted>(ONE - lambda2 * p2, wi);
    const double d_vtmp = d * vtmp;
    const double score_beta_term = weighted<Weighted>(d - omega * w, wi);
    const double sigma_beta_term = d_vtmp * inv_omega + weighted<Weighted>(resid, wi);
    double* row = sum_beta_beta;
    for (std::size_t j = 0; j < p; ++j) {
      const double xij = xd[j * n + i];
      sum_score_beta[j] += xij * score_beta_term;
      sum_sigma_beta[j] += xij * sigma_beta_term;
      if (weights == nullptr) {
        const double xv = xij * vtmp;
        for (std::size_t k = 0; k <= j; ++k) row[k] += xv * xd[k * n + i];
        row += j + 1;
      }
    }
    if (weights != nullptr) weights[i] = vtmp;
    sum_z2 += weighted<Weighted>(z * z, wi);
    sum_psi0 += weighted<Weighted>(p0, wi);
    sum_d_resid += weighted<Weighted>(d * resid, wi);
    sum_d_vtmp_d += d_vtmp * d;
  }
  sums[F_Z2] = sum_z2;
  sums[F_PSI0] = sum_psi0;
  sums[F_D_RESID] = sum_d_resid;
  sums[F_D_VTMP_D] = sum_d_vtmp_d;
  columns.store(sums + F_SCALARS);
}

template <class K>
void fixed_gamma1_range(std::span<const double> cp, const PointTerms& t, ColumnMajor x,
                        std::span<const double> y, std::size_t begin, std::size_t end, double* sums,
                        double* weights, const double* cw) {
  if (cw != nullptr) {
    switch (weights == nullptr ? x.cols : 0) {
      case 1:
        return fixed_gamma1_range<K, 1, true>(cp, t, x, y, begin, end, sums, nullptr, cw);
      case 2:
        return fixed_gamma1_range<K, 2, true>(cp, t, x, y, begin, end, sums, nullptr, cw);
      default:
        return fixed_gamma1_range<K, 0, true>(cp, t, x, y, begin, end, sums, weights, cw);
    }
  }
  switch (weights == nullptr ? x.cols : 0) {
    case 1:
      return fixed_gamma1_range<K, 1>(cp, t, x, y, begin, end, sums, nullptr);
    case 2:
      return fixed_gamma1_range<K, 2>(cp, t, x, y, begin, end, sums, nullptr);
    default:
      return fixed_gamma1_range<K, 0>(cp, t, x, y, begin, end, sums, weights);
  }
}

// Score (gradient of the log-likelihood) and observed information with
// respect to (beta, sigma, lambda), carried over to gamma1 through
// d(gamma1)/d(lambda), from the partial sums of all n records. At gamma1 =
// 0 that derivative is 0 and the gamma1 entries are replaced by their
// limits (the corner by the expected information n/6); `at_zero` selects
// that form. Results go to `score` (np values) and `info` (np by np,
// column-major).
void score_and_information(const PointTerms& t, bool at_zero, std::size_t p, double nn,
                           const double* sums, double* score, double* info) {
  const std::size_t np = p + 2;
  const double sigma = t.sigma;
  const double e_z = t.e_z;
  const double s_z = t.s_z;
  const double omega = t.omega;
  const double de_z = t.de_z;
  const double ds_z = t.ds_z;
  const double dds_z = t.dds_z;
  const double* const sum_score_beta = sums + SCALARS;
  const double* const sum_sigma_beta = sum_score_beta + p;
  const double* const sum_lambda_beta = sum_sigma_beta + p;
  const double* const sum_beta_beta = sum_lambda_beta + p;

  auto at = [info, np](std::size_t row, std::size_t col) -> double& {
    return info[(col - 1) * np + (row - 1)];
  };
  const double sigma2 = sigma * sigma;
  const double inv_omega2 = ONE / (omega * omega);

  for (std::size_t j = 0; j < p; ++j) score[j] = inv_omega2 * sum_score_beta[j];
  score[p] = -nn / sigma + s_z * sums[D_RESID] / sigma2;

  for (std::size_t j = 1; j <= p; ++j)
    for (std::size_t k = 1; k <= p; ++k)
      at(j, k) = inv_omega2 * sum_beta_beta[(j - 1) * p + (k - 1)];
  for (std::size_t j = 1; j <= p; ++j) {
    at(p + 1, j) = s_z / sigma2 * sum_sigma_beta[j - 1];
    at(j, p + 1) = at(p + 1, j);
  }
  at(p + 1, p + 1) = -nn / sigma2 + 2.0 * s_z * sums[D_RESID] / (sigma2 * sigma) +
                     (s_z * s_z) * sums[D_VTMP_D] / (sigma2 * sigma2);

  if (at_zero) {
    score[p + 1] = sums[R3_3R] / 6.0;
    for (std::size_t j = 1; j <= p; ++j) {
      at(p + 2, j) = sum_lambda_beta[j - 1] / (2.0 * sigma);
      at(j, p + 2) = at(p + 2, j);
    }
    at(p + 2, p + 1) = sums[R3_R] / (2.0 * sigma);
    at(p + 1, p + 2) = at(p + 2, p + 1);
    at(p + 2, p + 2) = nn / 6.0;
  } else {
    score[p + 1] = nn * ds_z / s_z - sums[Z_DZ] + sums[P1_U];
    const double s_z2 = s_z * s_z;
    const double dg_dl =
        THREE_HALVES_FOUR_MINUS_PI * (e_z * e_z) * (de_z * s_z - e_z * ds_z) / (s_z2 * s_z2);
    score[p + 1] = score[p + 1] / dg_dl;
    for (std::size_t j = 1; j <= p; ++j) {
      at(p + 2, j) = ONE / sigma * sum_lambda_beta[j - 1];
      at(j, p + 2) = at(p + 2, j);
    }
    at(p + 1, p + 2) = -(ONE / sigma2) * sums[LAMBDA_SIGMA];
    at(p + 2, p + 1) = at(p + 1, p + 2);
    at(p + 2, p + 2) =
        nn * (ds_z * ds_z - dds_z * s_z) / s_z2 + sums[DDZ_Z_DZ2] - sums[P2_U2] - sums[P1_DDZ_DZ];
    for (std::size_t col = 1; col <= np; ++col) at(p + 2, col) = at(p + 2, col) / dg_dl;
    for (std::size_t row = 1; row <= np; ++row) at(row, p + 2) = at(row, p + 2) / dg_dl;
  }
}

// True when the gradient element and the row of the information that belong
// to gamma1 are all finite numbers.
bool gamma1_entries_finite(const double* score, const double* info, std::size_t np) {
  if (!std::isfinite(score[np - 1])) return false;
  for (std::size_t col = 0; col < np; ++col) {
    if (!std::isfinite(info[col * np + (np - 1)])) return false;
  }
  return true;
}

}  // namespace

void error(std::string_view message) { throw Stop(std::string(message)); }

namespace {

// Direct parameters of `param` written into `dp` (same length); the body of
// cp_to_dp, shared with the deviance so that it needs no storage of its own.
void cp_to_dp_into(std::span<const double> param, std::span<double> dp) {
  const double b = std::sqrt(TWO_OVER_PI);
  const std::size_t m = param.size() - 2;
  const double gamma1 = param[m + 1];
  // Beyond the largest skewness a skew-normal distribution has, 1 - delta^2
  // would be zero or negative and no shape exists: such values stop with the
  // same message as those above the single-precision limit 0.9952719.
  if (std::abs(gamma1) > MAX_GAMMA1) error("cp_to_dp: abs(gamma1)>0.9952719");
  const double root = std::pow(std::abs(gamma1 * TWO / FOUR_MINUS_PI), ONE_THIRD);
  const double a = gamma1 >= 0.0 ? root : -root;
  const double delta = a / (b * std::sqrt(ONE + a * a));
  const double lambda = delta / std::sqrt(ONE - delta * delta);
  const double e_z = b * delta;
  const double sd_z = std::sqrt(ONE - e_z * e_z);

  std::copy(param.begin(), param.end(), dp.begin());
  dp[0] = param[0] - param[m] * e_z / sd_z;
  dp[m] = param[m] / sd_z;
  dp[m + 1] = lambda;
}

// Parameter vectors of up to this many entries are converted on the stack.
constexpr std::size_t STACK_PARAMS = 64;

}  // namespace

std::vector<double> cp_to_dp(std::span<const double> param) {
  std::vector<double> dp(param.size());
  cp_to_dp_into(param, dp);
  return dp;
}

double location_shift(std::span<const double> param) {
  const std::size_t m = param.size() - 2;
  const std::array<double, 3> cp{0.0, param[m], param[m + 1]};
  std::array<double, 3> dp{};
  cp_to_dp_into(cp, dp);
  return dp[0];
}

std::vector<double> gamma1_to_lambda(std::span<const double> gamma1) {
  for (const double g : gamma1) check_feasible(g);
  std::vector<double> lambda(gamma1.size());
  for (std::size_t i = 0; i < gamma1.size(); ++i) lambda[i] = lambda_of(gamma1[i]);
  return lambda;
}

std::vector<double> psi(int k, std::span<const double> x) {
  double (*order_k)(double) = nullptr;
  switch (k) {
    case 0:
      order_k = psi0_at;
      break;
    case 1:
      order_k = psi1_at;
      break;
    case 2:
      order_k = psi2_at;
      break;
    case 3:
      order_k = psi3_at;
      break;
    case 4:
      order_k = psi4_at;
      break;
    default:
      error("psi(k,x) called with k not in 0..4");
  }
  std::vector<double> result(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) result[i] = order_k(x[i]);
  return result;
}

namespace {

// Work on a range of records, written into that range's partial sums.
class RangeWork {
 public:
  virtual void operator()(std::size_t begin, std::size_t end, double* sums) const = 0;

 protected:
  ~RangeWork() = default;
};

// One block of a blocked summation: what each task of the runner needs.
struct BlockTask {
  const RangeWork* work;
  std::size_t records;
  std::size_t block_size;
  std::size_t width;
  double* sums;
};

void run_block(const void* context, std::size_t b) {
  const auto& t = *static_cast<const BlockTask*>(context);
  double* const slot = t.sums + b * t.width;
  std::fill(slot, slot + t.width, 0.0);
  const std::size_t begin = b * t.block_size;
  (*t.work)(begin, std::min(t.records, begin + t.block_size), slot);
}

std::size_t block_count(std::size_t records, std::size_t block_size) {
  return records <= block_size ? 1 : (records + block_size - 1) / block_size;
}

// Wide models sum x' diag(w) x in a second stage: the first stage leaves
// each record's weight w(i) in `weights`, and the lower triangle is then
// formed in square tiles of TILE columns, every tile of every block a task
// of its own. Each element is still one sum from zero over the block's
// records in record order, with the same products as the narrow pass, so
// neither the tiles nor the threads change a bit. In both layouts element
// (j, k), k <= j, is the sum of x(i, a) * (x(i, b) w(i)): (a, b) = (j, k)
// in the square layout of the derivatives (the upper triangle is filled
// from the lower once the blocks are added), (a, b) = (k, j) in the packed
// rows of the fixed-gamma1 pass.
constexpr std::size_t TILE = 64;
// The register block of the tile kernel: MICRO by MICRO sums at a time.
constexpr std::size_t MICRO = 4;
// Records taken at a time through a tile, so that its columns' stretch of
// them stays in the cache (2 TILE columns of CHUNK records: 128 KiB); the
// sums go on from where the last stretch left them, in record order.
constexpr std::size_t CHUNK = 128;

enum class GramLayout { square, packed_rows };

struct Gram {
  GramLayout layout;
  std::size_t offset;     // where the triangle starts in a block's slot
  const double* weights;  // w(1:n)
};

std::size_t tiles_of(std::size_t p) { return (p + TILE - 1) / TILE; }

// The lower triangle's element (j, k) of a block's slot.
std::size_t gram_index(GramLayout layout, std::size_t p, std::size_t j, std::size_t k) {
  return layout == GramLayout::square ? j * p + k : j * (j + 1) / 2 + k;
}

// Rows j0 .. j0+rj-1 by columns k0 .. k0+rk-1 (rj, rk <= MICRO) of the
// triangle, the sums of the elements with k <= j carried on in `slot` over
// records [begin, end). With R = C = MICRO the sums sit in registers.
template <std::size_t R, std::size_t C>
void gram_micro(GramLayout layout, const double* xd, std::size_t n, const double* w,
                std::size_t begin, std::size_t end, std::size_t p, std::size_t j0, std::size_t k0,
                std::size_t rj, std::size_t rk, double* slot) {
  const std::size_t rows = R != 0 ? R : rj;
  const std::size_t cols = C != 0 ? C : rk;
  double acc[MICRO][MICRO] = {};
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) {
      if (k0 + c <= j0 + r) acc[r][c] = slot[gram_index(layout, p, j0 + r, k0 + c)];
    }
  }
  const double* xj[MICRO];
  const double* xk[MICRO];
  for (std::size_t r = 0; r < rows; ++r) xj[r] = xd + (j0 + r) * n;
  for (std::size_t c = 0; c < cols; ++c) xk[c] = xd + (k0 + c) * n;
  if constexpr (R == MICRO && C == MICRO) {
    // The full block with its sixteen sums named, so that they stay in
    // registers: acc(r, c) += x(i, j0 + r) * (x(i, k0 + c) w(i)) in the
    // square layout, x(i, k0 + c) * (x(i, j0 + r) w(i)) in the packed one.
    double s00 = acc[0][0], s01 = acc[0][1], s02 = acc[0][2], s03 = acc[0][3];
    double s10 = acc[1][0], s11 = acc[1][1], s12 = acc[1][2], s13 = acc[1][3];
    double s20 = acc[2][0], s21 = acc[2][1], s22 = acc[2][2], s23 = acc[2][3];
    double s30 = acc[3][0], s31 = acc[3][1], s32 = acc[3][2], s33 = acc[3][3];
    const double *x0 = xj[0], *x1 = xj[1], *x2 = xj[2], *x3 = xj[3];
    const double *y0 = xk[0], *y1 = xk[1], *y2 = xk[2], *y3 = xk[3];
    const bool square = layout == GramLayout::square;
    for (std::size_t i = begin; i < end; ++i) {
      const double wi = w[i];
      // a: the plain factors of the rows' sums, b: the columns'.
      double a0 = x0[i], a1 = x1[i], a2 = x2[i], a3 = x3[i];
      double b0 = y0[i], b1 = y1[i], b2 = y2[i], b3 = y3[i];
      if (square) {
        b0 = b0 * wi;
        b1 = b1 * wi;
        b2 = b2 * wi;
        b3 = b3 * wi;
        s00 += a0 * b0;
        s01 += a0 * b1;
        s02 += a0 * b2;
        s03 += a0 * b3;
        s10 += a1 * b0;
        s11 += a1 * b1;
        s12 += a1 * b2;
        s13 += a1 * b3;
        s20 += a2 * b0;
        s21 += a2 * b1;
        s22 += a2 * b2;
        s23 += a2 * b3;
        s30 += a3 * b0;
        s31 += a3 * b1;
        s32 += a3 * b2;
        s33 += a3 * b3;
      } else {
        a0 = a0 * wi;
        a1 = a1 * wi;
        a2 = a2 * wi;
        a3 = a3 * wi;
        s00 += b0 * a0;
        s01 += b1 * a0;
        s02 += b2 * a0;
        s03 += b3 * a0;
        s10 += b0 * a1;
        s11 += b1 * a1;
        s12 += b2 * a1;
        s13 += b3 * a1;
        s20 += b0 * a2;
        s21 += b1 * a2;
        s22 += b2 * a2;
        s23 += b3 * a2;
        s30 += b0 * a3;
        s31 += b1 * a3;
        s32 += b2 * a3;
        s33 += b3 * a3;
      }
    }
    const double sums[MICRO][MICRO] = {
        {s00, s01, s02, s03}, {s10, s11, s12, s13}, {s20, s21, s22, s23}, {s30, s31, s32, s33}};
    for (std::size_t r = 0; r < MICRO; ++r) {
      for (std::size_t c = 0; c < MICRO; ++c) acc[r][c] = sums[r][c];
    }
  } else if (layout == GramLayout::square) {
    for (std::size_t i = begin; i < end; ++i) {
      const double wi = w[i];
      double b[MICRO];
      for (std::size_t c = 0; c < cols; ++c) b[c] = xk[c][i] * wi;
      for (std::size_t r = 0; r < rows; ++r) {
        const double a = xj[r][i];
        for (std::size_t c = 0; c < cols; ++c) acc[r][c] += a * b[c];
      }
    }
  } else {
    for (std::size_t i = begin; i < end; ++i) {
      const double wi = w[i];
      double b[MICRO];
      for (std::size_t c = 0; c < cols; ++c) b[c] = xk[c][i];
      for (std::size_t r = 0; r < rows; ++r) {
        const double a = xj[r][i] * wi;
        for (std::size_t c = 0; c < cols; ++c) acc[r][c] += b[c] * a;
      }
    }
  }
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) {
      if (k0 + c <= j0 + r) slot[gram_index(layout, p, j0 + r, k0 + c)] = acc[r][c];
    }
  }
}

struct GramTask {
  Gram gram;
  const double* xd;
  std::size_t records;
  std::size_t columns;
  std::size_t block_size;
  std::size_t width;
  double* sums;
  // Per stretch of CHUNK records of a block (`chunks` a block) and group of
  // MICRO columns (`groups`, then one for the weights): GROUP_ZERO when
  // every value is zero, GROUP_FINITE when every value is finite.
  unsigned char* flags;
  std::size_t chunks;
  std::size_t groups;
};

constexpr unsigned char GROUP_ZERO = 1;
constexpr unsigned char GROUP_FINITE = 2;

// The flags of `count` values from `v`.
unsigned char flags_of(const double* v, std::size_t count) {
  // Branch-free, so that the scan vectorizes: v − v is 0 exactly when v
  // is finite.
  int nonzero = 0, infinite = 0;
  for (std::size_t i = 0; i < count; ++i) {
    nonzero |= static_cast<int>(v[i] != 0.0);
    infinite |= static_cast<int>(!(v[i] - v[i] == 0.0));
  }
  return static_cast<unsigned char>((nonzero == 0 ? GROUP_ZERO : 0) |
                                    (infinite == 0 ? GROUP_FINITE : 0));
}

// Groups of columns flagged by one task: a tile's.
constexpr std::size_t FLAG_GROUPS = TILE / MICRO;

std::size_t flag_tasks(std::size_t groups) { return groups / FLAG_GROUPS + 1; }

// Task t's flags: groups [FLAG_GROUPS s, FLAG_GROUPS (s + 1)) of block
// t / slices (s = t mod slices), the last slice the weights'.
void run_gram_flags(const void* context, std::size_t t) {
  const auto& g = *static_cast<const GramTask*>(context);
  const std::size_t slices = flag_tasks(g.groups);
  const std::size_t b = t / slices;
  const std::size_t slice = t % slices;
  const std::size_t begin = b * g.block_size;
  const std::size_t end = std::min(g.records, begin + g.block_size);
  const std::size_t first = slice * FLAG_GROUPS;
  const std::size_t last = std::min(g.groups, first + FLAG_GROUPS);
  for (std::size_t c = 0; begin + c * CHUNK < end; ++c) {
    const std::size_t from = begin + c * CHUNK;
    const std::size_t count = std::min(end, from + CHUNK) - from;
    unsigned char* const f = g.flags + (b * g.chunks + c) * (g.groups + 1);
    for (std::size_t group = first; group < last; ++group) {
      unsigned char both = GROUP_ZERO | GROUP_FINITE;
      for (std::size_t col = group * MICRO; col < std::min(g.columns, (group + 1) * MICRO); ++col)
        both &= flags_of(g.xd + col * g.records + from, count);
      f[group] = both;
    }
    if (slice + 1 == slices) f[g.groups] = flags_of(g.gram.weights + from, count);
  }
}

// Task `t`: tile pair t mod pairs (row tile >= column tile, by rows) of
// block t / pairs.
void run_gram_tile(const void* context, std::size_t t) {
  const auto& g = *static_cast<const GramTask*>(context);
  const std::size_t tiles = tiles_of(g.columns);
  const std::size_t pairs = tiles * (tiles + 1) / 2;
  const std::size_t b = t / pairs;
  std::size_t q = t % pairs;
  std::size_t tj = 0;
  while (q > tj) {
    ++tj;
    q -= tj;
  }
  const std::size_t tk = q;
  const std::size_t begin = b * g.block_size;
  const std::size_t end = std::min(g.records, begin + g.block_size);
  double* const slot = g.sums + b * g.width + g.gram.offset;
  const std::size_t p = g.columns;
  const std::size_t j_end = std::min(p, (tj + 1) * TILE);
  const std::size_t k_end = std::min(p, (tk + 1) * TILE);
  for (std::size_t from = begin; from < end; from += CHUNK) {
    const std::size_t to = std::min(end, from + CHUNK);
    // Groups of MICRO columns whose stretch of records is all zero add only
    // zeros (when the other factors are finite), and are skipped: the sums
    // are unchanged, and indicator columns cost about their non-zeros.
    const unsigned char* const f =
        g.flags + (b * g.chunks + (from - begin) / CHUNK) * (g.groups + 1);
    const bool weights_finite = (f[g.groups] & GROUP_FINITE) != 0;
    for (std::size_t j0 = tj * TILE; j0 < j_end; j0 += MICRO) {
      const std::size_t rj = std::min(MICRO, j_end - j0);
      const unsigned char fj = f[j0 / MICRO];
      for (std::size_t k0 = tk * TILE; k0 < k_end && k0 <= j0 + rj - 1; k0 += MICRO) {
        const std::size_t rk = std::min(MICRO, k_end - k0);
        const unsigned char fk = f[k0 / MICRO];
        if (weights_finite && (((fj & GROUP_ZERO) != 0 && (fk & GROUP_FINITE) != 0) ||
                               ((fk & GROUP_ZERO) != 0 && (fj & GROUP_FINITE) != 0)))
          continue;
        if (rj == MICRO && rk == MICRO) {
          gram_micro<MICRO, MICRO>(g.gram.layout, g.xd, g.records, g.gram.weights, from, to, p, j0,
                                   k0, rj, rk, slot);
        } else {
          gram_micro<0, 0>(g.gram.layout, g.xd, g.records, g.gram.weights, from, to, p, j0, k0, rj,
                           rk, slot);
        }
      }
    }
  }
}

// The sums of `width` values over all n records. Plainly, one range in
// record order into `plain`; blocked, each block from zero in record order
// into its own slot (in any order, on any thread), then the slots added in
// block order into the first: the same bits for any runner, and for data of
// one block the plain sums themselves. Returns where the totals are.
const double* sum_records(const Blocked* blocked, std::size_t n, std::size_t width,
                          const RangeWork& work, double* plain, const Gram* gram = nullptr,
                          ColumnMajor x = {}, bool add_slots = true) {
  if (blocked == nullptr) {
    std::fill(plain, plain + width, 0.0);
    work(0, n, plain);
    return plain;
  }
  if (blocked->block_size == 0 ||
      blocked->sums.size() < block_count(n, blocked->block_size) * width) {
    error("Internal error: storage of the blocked sums too small");
  }
  const std::size_t blocks = block_count(n, blocked->block_size);
  const BlockTask task{&work, n, blocked->block_size, width, blocked->sums.data()};
  if (blocked->runner != nullptr) {
    blocked->runner->run(blocks, BlockRunner::Task{run_block, &task});
  } else {
    for (std::size_t b = 0; b < blocks; ++b) run_block(&task, b);
  }
  if (gram != nullptr) {
    const std::size_t tiles = tiles_of(x.cols);
    const std::size_t tasks = blocks * (tiles * (tiles + 1) / 2);
    const std::size_t chunks = (blocked->block_size + CHUNK - 1) / CHUNK;
    const std::size_t groups = (x.cols + MICRO - 1) / MICRO;
    std::vector<unsigned char> flags(blocks * chunks * (groups + 1), 0);
    const GramTask g{*gram,
                     x.data.data(),
                     n,
                     x.cols,
                     blocked->block_size,
                     width,
                     blocked->sums.data(),
                     flags.data(),
                     chunks,
                     groups};
    if (blocked->runner != nullptr) {
      blocked->runner->run(blocks * flag_tasks(groups), BlockRunner::Task{run_gram_flags, &g});
      blocked->runner->run(tasks, BlockRunner::Task{run_gram_tile, &g});
    } else {
      for (std::size_t t = 0; t < blocks * flag_tasks(groups); ++t) run_gram_flags(&g, t);
      for (std::size_t t = 0; t < tasks; ++t) run_gram_tile(&g, t);
    }
  }
  double* const total = blocked->sums.data();
  if (!add_slots) return total;
  for (std::size_t b = 1; b < blocks; ++b) {
    const double* const slot = total + b * width;
    for (std::size_t k = 0; k < width; ++k) total[k] = total[k] + slot[k];
  }
  return total;
}

// The kernels that the sums of `blocked` ask for; plain sums are the
// dialogue's and take its specified functions.
Kernels kernels_of(const Blocked* blocked) {
  return blocked != nullptr ? blocked->kernels : Kernels::specified;
}

class DevianceWork final : public RangeWork {
 public:
  DevianceWork(std::span<const double> dp, double shift, ColumnMajor x, std::span<const double> y,
               Kernels k, const double* cw)
      : dp_(dp), shift_(shift), x_(x), y_(y), k_(k), cw_(cw) {}
  void operator()(std::size_t begin, std::size_t end, double* sums) const override {
    if (k_ == Kernels::accurate) {
      deviance_range<AccurateKernels>(dp_, shift_, x_, y_, begin, end, sums, cw_);
    } else {
      deviance_range<SpecifiedKernels>(dp_, shift_, x_, y_, begin, end, sums, cw_);
    }
  }

 private:
  std::span<const double> dp_;
  double shift_;
  ColumnMajor x_;
  std::span<const double> y_;
  Kernels k_;
  const double* cw_;
};

class DerivativeWork final : public RangeWork {
 public:
  DerivativeWork(std::span<const double> cp, const PointTerms& t, bool at_zero, ColumnMajor x,
                 std::span<const double> y, Kernels k, double* weights, const double* cw)
      : cp_(cp), t_(t), at_zero_(at_zero), x_(x), y_(y), k_(k), weights_(weights), cw_(cw) {}
  void operator()(std::size_t begin, std::size_t end, double* sums) const override {
    if (k_ == Kernels::accurate) {
      derivative_range<AccurateKernels>(cp_, t_, at_zero_, x_, y_, begin, end, sums, weights_, cw_);
    } else {
      derivative_range<SpecifiedKernels>(cp_, t_, at_zero_, x_, y_, begin, end, sums, weights_,
                                         cw_);
    }
  }

 private:
  std::span<const double> cp_;
  const PointTerms& t_;
  bool at_zero_;
  ColumnMajor x_;
  std::span<const double> y_;
  Kernels k_;
  double* weights_;
  const double* cw_;
};

class FixedGamma1Work final : public RangeWork {
 public:
  FixedGamma1Work(std::span<const double> cp, const PointTerms& t, ColumnMajor x,
                  std::span<const double> y, Kernels k, double* weights, const double* cw)
      : cp_(cp), t_(t), x_(x), y_(y), k_(k), weights_(weights), cw_(cw) {}
  void operator()(std::size_t begin, std::size_t end, double* sums) const override {
    if (k_ == Kernels::accurate) {
      fixed_gamma1_range<AccurateKernels>(cp_, t_, x_, y_, begin, end, sums, weights_, cw_);
    } else {
      fixed_gamma1_range<SpecifiedKernels>(cp_, t_, x_, y_, begin, end, sums, weights_, cw_);
    }
  }

 private:
  std::span<const double> cp_;
  const PointTerms& t_;
  ColumnMajor x_;
  std::span<const double> y_;
  Kernels k_;
  double* weights_;
  const double* cw_;
};

// The case weights of a blocked pass (nullptr: none), checked against the
// records, and the count the likelihood takes: their sum, or n.
const double* case_weights_of(const Blocked* blocked, std::size_t n) {
  if (blocked == nullptr || blocked->weights.empty()) return nullptr;
  if (blocked->weights.size() != n) error("Internal error: one case weight per record is needed");
  return blocked->weights.data();
}
double count_of(const Blocked* blocked, std::size_t n) {
  return case_weights_of(blocked, n) != nullptr ? blocked->weight_sum : static_cast<double>(n);
}

// The records' weights of a wide blocked pass: n values past the slots of
// the widest pass; nullptr for the plain sums and for narrow models.
double* weights_of(const Blocked* blocked, std::size_t n, std::size_t p) {
  if (blocked == nullptr || p <= WIDE_COLUMNS || blocked->block_size == 0) return nullptr;
  const std::size_t offset = block_count(n, blocked->block_size) * sums_width(p);
  if (blocked->sums.size() < offset + n)
    error("Internal error: storage of the blocked sums too small");
  return blocked->sums.data() + offset;
}

constexpr std::size_t DEVIANCE_WIDTH = 2;
// Models of up to this many columns keep the plain sums of the derivatives
// on the stack; larger ones take one buffer per call.
constexpr std::size_t STACK_SUM_COLUMNS = 16;

double deviance(std::span<const double> cp, ColumnMajor x, std::span<const double> y,
                const Blocked* blocked) {
  std::array<double, STACK_PARAMS> stack_dp;
  std::vector<double> heap_dp;
  std::span<double> dp(stack_dp.data(), cp.size());
  if (cp.size() > STACK_PARAMS) {
    heap_dp.resize(cp.size());
    dp = heap_dp;
  }
  cp_to_dp_into(cp, dp);
  // Without the constant column the coefficients stay as they are and the
  // shift goes into every location.
  double shift = 0.0;
  if (blocked != nullptr && !blocked->constant && x.cols > 0) {
    shift = location_shift(cp);
    dp[0] = cp[0];
  }
  std::array<double, DEVIANCE_WIDTH> plain;
  const double* const sums = sum_records(
      blocked, y.size(), DEVIANCE_WIDTH,
      DevianceWork(dp, shift, x, y, kernels_of(blocked), case_weights_of(blocked, y.size())),
      plain.data());
  const double nlogl = minus_log_likelihood(dp, count_of(blocked, y.size()), sums);
  return 2.0 * nlogl;
}

void derivatives(std::span<const double> cp, ColumnMajor x, std::span<const double> y,
                 std::span<double> gradient, std::span<double> info, const Blocked* blocked) {
  const std::size_t p = x.cols;
  const std::size_t np = p + 2;
  const std::size_t n = x.rows;
  const double gamma1 = cp[p + 1];
  check_feasible(gamma1);
  const double lambda = lambda_of(gamma1);
  const PointTerms t = terms_of(cp, lambda, p);

  const std::size_t width = sums_width(p);
  std::array<double, sums_width(STACK_SUM_COLUMNS)> stack_sums;
  std::vector<double> heap_sums;
  double* plain = stack_sums.data();
  if (blocked == nullptr && p > STACK_SUM_COLUMNS) {
    heap_sums.resize(width);
    plain = heap_sums.data();
  }
  // The score is formed in `gradient` and scaled to the deviance gradient there.
  double* const score = gradient.data();
  double* const weights = weights_of(blocked, n, p);
  const Gram gram{GramLayout::square, SCALARS + 3 * p, weights};
  const auto at = [&](bool at_zero) {
    double* const sums =
        const_cast<double*>(sum_records(blocked, n, width,
                                        DerivativeWork(cp, t, at_zero, x, y, kernels_of(blocked),
                                                       weights, case_weights_of(blocked, n)),
                                        plain, weights != nullptr ? &gram : nullptr, x));
    if (weights != nullptr) {
      // The upper triangle of x' diag(w) x from the lower.
      double* const square = sums + SCALARS + 3 * p;
      for (std::size_t j = 0; j < p; ++j) {
        for (std::size_t k = 0; k < j; ++k) square[k * p + j] = square[j * p + k];
      }
    }
    score_and_information(t, at_zero, p, count_of(blocked, n), sums, score, info.data());
  };
  if (gamma1 == 0.0) {
    at(true);
  } else {
    at(false);
    // For |gamma1| below about 1e-240 the divisions by d(gamma1)/d(lambda)
    // (of order |gamma1|^(2/3)) overflow, and an infinite or undefined entry
    // must not reach the minimizer. There the gamma1 entries take their
    // limits at gamma1 = 0 instead; everywhere else the quotients stand.
    if (!gamma1_entries_finite(score, info.data(), np)) at(true);
  }
  for (std::size_t j = 0; j < np; ++j) gradient[j] = -2.0 * score[j];
}

}  // namespace

std::size_t blocked_sums_size(std::size_t records, std::size_t columns, std::size_t block_size) {
  if (block_size == 0) return 0;
  const std::size_t weights = columns > WIDE_COLUMNS ? records : 0;
  return block_count(records, block_size) * std::max(DEVIANCE_WIDTH, sums_width(columns)) + weights;
}

double quor_dev(std::span<const double> cp, ColumnMajor x, std::span<const double> y) {
  return deviance(cp, x, y, nullptr);
}

double quor_dev(std::span<const double> cp, ColumnMajor x, std::span<const double> y,
                const Blocked& blocked) {
  return deviance(cp, x, y, &blocked);
}

void quor_dev_gh(std::span<const double> cp, ColumnMajor x, std::span<const double> y,
                 std::span<double> gradient, std::span<double> info) {
  derivatives(cp, x, y, gradient, info, nullptr);
}

void quor_dev_gh(std::span<const double> cp, ColumnMajor x, std::span<const double> y,
                 std::span<double> gradient, std::span<double> info, const Blocked& blocked) {
  derivatives(cp, x, y, gradient, info, &blocked);
}

std::size_t derivative_sums_size(std::size_t columns) { return sums_width(columns); }

void quor_dev_block_sums(std::span<const double> cp, ColumnMajor x, std::span<const double> y,
                         const Blocked& blocked, std::vector<double>& slots) {
  std::array<double, STACK_PARAMS> stack_dp;
  std::vector<double> heap_dp;
  std::span<double> dp(stack_dp.data(), cp.size());
  if (cp.size() > STACK_PARAMS) {
    heap_dp.resize(cp.size());
    dp = heap_dp;
  }
  cp_to_dp_into(cp, dp);
  // As the deviance: without the constant column the shift goes into every
  // location.
  double shift = 0.0;
  if (!blocked.constant && x.cols > 0) {
    shift = location_shift(cp);
    dp[0] = cp[0];
  }
  const std::size_t n = y.size();
  const double* const first =
      sum_records(&blocked, n, DEVIANCE_WIDTH,
                  DevianceWork(dp, shift, x, y, blocked.kernels, case_weights_of(&blocked, n)),
                  nullptr, nullptr, {}, false);
  slots.assign(first, first + block_count(n, blocked.block_size) * DEVIANCE_WIDTH);
}

double quor_dev_of_sums(std::span<const double> cp, std::size_t records,
                        std::span<const double> sums) {
  const std::vector<double> dp = cp_to_dp(cp);
  return 2.0 * minus_log_likelihood(dp, records, sums.data());
}

void quor_dev_gh_block_sums(std::span<const double> cp, ColumnMajor x, std::span<const double> y,
                            bool at_zero, const Blocked& blocked, std::vector<double>& slots) {
  const std::size_t p = x.cols;
  const std::size_t n = x.rows;
  const std::size_t width = sums_width(p);
  check_feasible(cp[p + 1]);
  const PointTerms t = terms_of(cp, lambda_of(cp[p + 1]), p);
  double* const weights = weights_of(&blocked, n, p);
  const Gram gram{GramLayout::square, SCALARS + 3 * p, weights};
  const double* const first = sum_records(
      &blocked, n, width,
      DerivativeWork(cp, t, at_zero, x, y, blocked.kernels, weights, case_weights_of(&blocked, n)),
      nullptr, weights != nullptr ? &gram : nullptr, x, false);
  slots.assign(first, first + block_count(n, blocked.block_size) * width);
}

void add_block_sums(std::span<const double> slots, std::size_t width, std::span<double> total) {
  if (width == 0 || slots.size() < width || total.size() < width) {
    error("Internal error: block sums and sizes disagree");
  }
  std::copy(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(width), total.begin());
  for (std::size_t b = 1; b < slots.size() / width; ++b) {
    const double* const slot = slots.data() + b * width;
    for (std::size_t k = 0; k < width; ++k) total[k] = total[k] + slot[k];
  }
}

bool quor_dev_gh_of_sums(std::span<const double> cp, std::size_t records, bool at_zero,
                         std::span<double> sums, std::span<double> gradient,
                         std::span<double> info) {
  const std::size_t np = cp.size();
  const std::size_t p = np - 2;
  if (sums.size() < sums_width(p) || gradient.size() < np || info.size() < np * np) {
    error("Internal error: derivative sums and sizes disagree");
  }
  check_feasible(cp[p + 1]);
  if (p > WIDE_COLUMNS) {
    // Wide passes sum the lower triangle of x' diag(w) x alone.
    double* const square = sums.data() + SCALARS + 3 * p;
    for (std::size_t j = 0; j < p; ++j) {
      for (std::size_t k = 0; k < j; ++k) square[k * p + j] = square[j * p + k];
    }
  }
  const PointTerms t = terms_of(cp, lambda_of(cp[p + 1]), p);
  double* const score = gradient.data();
  score_and_information(t, at_zero, p, records, sums.data(), score, info.data());
  const bool finite = gamma1_entries_finite(score, info.data(), np);
  for (std::size_t j = 0; j < np; ++j) gradient[j] = -2.0 * score[j];
  return finite;
}

double quor_dev_gh_fixed_gamma1(std::span<const double> cp, ColumnMajor x,
                                std::span<const double> y, std::span<double> gradient,
                                std::span<double> hessian, const Blocked& blocked) {
  const std::size_t p = x.cols;
  const std::size_t n = x.rows;
  if (cp.size() != p + 2 || gradient.size() < p + 1 || hessian.size() < (p + 1) * (p + 2) / 2) {
    error("Internal error: fixed-gamma1 evaluation sizes disagree");
  }
  check_feasible(cp[p + 1]);
  const PointTerms t = terms_of(cp, lambda_of(cp[p + 1]), p);
  double* const weights = weights_of(&blocked, n, p);
  const Gram gram{GramLayout::packed_rows, F_SCALARS + 2 * p, weights};
  const double* const sums = sum_records(
      &blocked, n, fixed_width(p),
      FixedGamma1Work(cp, t, x, y, blocked.kernels, weights, case_weights_of(&blocked, n)), nullptr,
      weights != nullptr ? &gram : nullptr, x);
  const double nn = count_of(&blocked, n);
  const double sigma = t.sigma;
  const double s_z = t.s_z;
  const double sigma2 = sigma * sigma;
  const double inv_omega2 = ONE / (t.omega * t.omega);
  const double* const sum_score_beta = sums + F_SCALARS;
  const double* const sum_sigma_beta = sum_score_beta + p;
  const double* const sum_beta_beta = sum_sigma_beta + p;
  // Deviance = -2 log-likelihood; its gradient -2 score and its Hessian
  // twice the observed information, packed lower triangle by rows.
  for (std::size_t j = 0; j < p; ++j) gradient[j] = -2.0 * (inv_omega2 * sum_score_beta[j]);
  gradient[p] = -2.0 * (-nn / sigma + s_z * sums[F_D_RESID] / sigma2);
  for (std::size_t j = 0, k = 0; j < p; ++j) {
    for (std::size_t l = 0; l <= j; ++l, ++k) hessian[k] = 2.0 * (inv_omega2 * sum_beta_beta[k]);
  }
  double* const last = hessian.data() + p * (p + 1) / 2;
  for (std::size_t j = 0; j < p; ++j) last[j] = 2.0 * (s_z / sigma2 * sum_sigma_beta[j]);
  last[p] = 2.0 * (-nn / sigma2 + 2.0 * s_z * sums[F_D_RESID] / (sigma2 * sigma) +
                   (s_z * s_z) * sums[F_D_VTMP_D] / (sigma2 * sigma2));
  const double nlogl = nn * std::log(ROOT2PI * t.omega) + HALF * sums[F_Z2] - sums[F_PSI0];
  return 2.0 * nlogl;
}

// ---- Per-record scores, for the sandwich covariance ----------------------

namespace {

// The constants of one point's per-record scores.
struct ScoreTerms {
  PointTerms t;
  double dg_dl;  // d(gamma1)/d(lambda), 0 at gamma1 = 0
  bool at_zero;
};

ScoreTerms score_terms(std::span<const double> cp, std::size_t p) {
  const double gamma1 = cp[p + 1];
  check_feasible(gamma1);
  ScoreTerms s{};
  s.t = terms_of(cp, lambda_of(gamma1), p);
  const double e_z = s.t.e_z;
  const double s_z = s.t.s_z;
  const double s_z2 = s_z * s_z;
  s.dg_dl =
      THREE_HALVES_FOUR_MINUS_PI * (e_z * e_z) * (s.t.de_z * s_z - e_z * s.t.ds_z) / (s_z2 * s_z2);
  // The limits at gamma1 = 0 also where the information's gamma1 corner,
  // divided by d(gamma1)/d(lambda) squared, overflows (|gamma1| below about
  // 1e-240), as the derivatives take them there.
  s.at_zero = gamma1 == 0.0 || !std::isfinite(ONE / (s.dg_dl * s.dg_dl));
  return s;
}

// The scores of record i into `out` (np values).
void record_score(const ScoreTerms& st, std::span<const double> cp, ColumnMajor x,
                  std::span<const double> y, std::size_t i, double* out) {
  const PointTerms& t = st.t;
  const std::size_t n = x.rows;
  const std::size_t p = x.cols;
  const double* const xd = x.data.data();
  double mu = 0.0;
  for (std::size_t j = 0; j < p; ++j) mu += xd[j * n + i] * cp[j];
  const double d = y[i] - mu;
  const double r = d / t.sigma;
  const double z = r * t.s_z + t.e_z;
  const double p1 = AccurateKernels::ratio(t.lambda * z);
  const double w = t.lambda * p1 - t.e_z;
  const double resid = z - t.lambda * p1;
  const double beta_term = (d - t.omega * w) / (t.omega * t.omega);
  for (std::size_t j = 0; j < p; ++j) out[j] = xd[j * n + i] * beta_term;
  out[p] = -ONE / t.sigma + t.s_z * (d * resid) / (t.sigma * t.sigma);
  if (st.at_zero) {
    out[p + 1] = (r * r * r - 3.0 * r) / 6.0;
  } else {
    const double dz = r * t.ds_z + t.de_z;
    const double u = z + t.lambda * dz;
    out[p + 1] = (t.ds_z / t.s_z - z * dz + p1 * u) / st.dg_dl;
  }
}

// The scores of records [begin, end) into `scores`; true when every gamma1
// entry is a finite number.
bool record_scores(const ScoreTerms& st, std::span<const double> cp, ColumnMajor x,
                   std::span<const double> y, std::size_t begin, std::size_t end,
                   std::span<double> scores) {
  const std::size_t np = x.cols + 2;
  bool finite = true;
  for (std::size_t i = begin; i < end; ++i) {
    double* const s = &scores[(i - begin) * np];
    record_score(st, cp, x, y, i, s);
    finite = finite && std::isfinite(s[np - 1]);
  }
  return finite;
}

class ScoreOuterWork final : public RangeWork {
 public:
  ScoreOuterWork(std::span<const double> cp, const ScoreTerms& st, ColumnMajor x,
                 std::span<const double> y, const double* cw)
      : cp_(cp), st_(st), x_(x), y_(y), cw_(cw) {}
  void operator()(std::size_t begin, std::size_t end, double* sums) const override {
    const std::size_t np = x_.cols + 2;
    std::array<double, STACK_PARAMS> stack;
    std::vector<double> heap;
    double* s = stack.data();
    if (np > STACK_PARAMS) {
      heap.resize(np);
      s = heap.data();
    }
    for (std::size_t i = begin; i < end; ++i) {
      record_score(st_, cp_, x_, y_, i, s);
      double* row = sums;
      if (cw_ != nullptr) {
        // The weighted sum of outer products, sum w(i) s(i) s(i)'.
        const double wi = cw_[i];
        for (std::size_t j = 0; j < np; ++j) {
          const double ws = wi * s[j];
          for (std::size_t k = 0; k <= j; ++k) row[k] += ws * s[k];
          row += j + 1;
        }
        continue;
      }
      for (std::size_t j = 0; j < np; ++j) {
        for (std::size_t k = 0; k <= j; ++k) row[k] += s[j] * s[k];
        row += j + 1;
      }
    }
  }

 private:
  std::span<const double> cp_;
  const ScoreTerms& st_;
  ColumnMajor x_;
  std::span<const double> y_;
  const double* cw_;
};

}  // namespace

void quor_record_scores(std::span<const double> cp, ColumnMajor x, std::span<const double> y,
                        std::size_t begin, std::size_t end, std::span<double> scores) {
  const std::size_t p = x.cols;
  const std::size_t np = p + 2;
  if (cp.size() != np || end < begin || end > x.rows || scores.size() < (end - begin) * np) {
    error("Internal error: per-record score sizes disagree");
  }
  ScoreTerms st = score_terms(cp, p);
  // As in the derivatives: where the gamma1 quotients overflow (|gamma1|
  // below about 1e-240) their limits at gamma1 = 0 stand instead.
  if (!record_scores(st, cp, x, y, begin, end, scores)) {
    st.at_zero = true;
    record_scores(st, cp, x, y, begin, end, scores);
  }
}

void quor_score_outer(std::span<const double> cp, ColumnMajor x, std::span<const double> y,
                      std::span<double> outer, const Blocked& blocked) {
  const std::size_t p = x.cols;
  const std::size_t np = p + 2;
  if (cp.size() != np || outer.size() < np * np)
    error("Internal error: score outer product sizes disagree");
  ScoreTerms st = score_terms(cp, p);
  const std::size_t width = np * (np + 1) / 2;
  const double* sums =
      sum_records(&blocked, x.rows, width,
                  ScoreOuterWork(cp, st, x, y, case_weights_of(&blocked, x.rows)), nullptr);
  // As in the derivatives: where the gamma1 quotients overflow (|gamma1|
  // below about 1e-240) their limits at gamma1 = 0 stand instead.
  if (!std::all_of(sums, sums + width, [](double v) { return std::isfinite(v); })) {
    st.at_zero = true;
    sums = sum_records(&blocked, x.rows, width,
                       ScoreOuterWork(cp, st, x, y, case_weights_of(&blocked, x.rows)), nullptr);
  }
  for (std::size_t j = 0, k = 0; j < np; ++j) {
    for (std::size_t l = 0; l <= j; ++l, ++k) {
      outer[j * np + l] = sums[k];
      outer[l * np + j] = sums[k];
    }
  }
}

}  // namespace quor
