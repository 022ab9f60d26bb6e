// Floors for the benchmarks: the least work each stage of a fit can do.
//
// - Reading: a bare std::from_chars loop over the bytes of a data file held in
//   memory (no lines, no checks, no storage).
// - Evaluation: the per-observation arithmetic of the deviance and of the
//   gradient/information pass for one covariate, written inline as one loop
//   (AS 66, log(2 Phi) and phi/Phi inline; no trace, no checks, no arrays, no
//   calls across modules), with every sum formed in the same order as the
//   likelihood forms it.
#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <string_view>

namespace floors {

// Sum of every number in `text` (numbers separated by blanks, tabs, commas
// and line ends), and their count.
struct Parsed {
  double sum = 0.0;
  std::size_t count = 0;
};
inline Parsed parse_all(std::string_view text) {
  Parsed out;
  const char* p = text.data();
  const char* const end = p + text.size();
  for (;;) {
    while (p < end && (*p == ' ' || *p == '\n' || *p == '\t' || *p == '\r' || *p == ',')) ++p;
    if (p == end) break;
    double v = 0.0;
    const auto r = std::from_chars(p, end, v);
    if (r.ptr == p) break;  // not a number: the floor stops
    p = r.ptr;
    out.sum += v;
    ++out.count;
  }
  return out;
}

// Phi(x); `e` is exp(-(x*x/2)) when the caller has it, else null.
inline double tail_area_lower(double x, const double* e) {
  bool up = false;
  double z = x;
  if (z < 0.0) {
    up = true;
    z = -z;
  }
  double result;
  if (z <= 7.0 || (up && z <= 18.66)) {
    const double y = 0.5 * z * z;
    if (z <= 1.28) {
      result =
          0.5 - z * (0.398942280444 - 0.39990348504 * y /
                                          (y + 5.75885480458 +
                                           -29.8213557807 / (y + 2.62433121679 +
                                                             48.6959930692 / (y + 5.92885724438))));
    } else {
      result =
          0.398942280385 * (e != nullptr ? *e : std::exp(-y)) /
          (z + -3.8052E-8 +
           1.00000615302 /
               (z + 3.98064794E-4 +
                1.98615381364 /
                    (z + -0.151679116635 +
                     5.29330324926 / (z + 4.8385912808 +
                                      -15.1508972451 / (z + 0.742380924027 +
                                                        30.789933034 / (z + 3.99019417011))))));
    }
  } else {
    result = 0.0;
  }
  if (!up) result = 1.0 - result;
  return result;
}

inline double psi0(double x) {
  if (x > -35.0) {
    const double cdf = tail_area_lower(x, nullptr);
    if (cdf > 0.0) return std::log(2.0 * cdf);
  }
  return ((-(x * 0.5 * x) + -0.9189385175704956) - std::log(-x)) + std::log(2.0);
}

inline double psi1(double x) {
  if (x > -35.0) {
    const double e = std::exp(-(x * 0.5 * x));
    const double cdf = tail_area_lower(x, &e);
    if (cdf > 0.0) return e / 2.506628274631 / cdf;
  }
  return -x * (1.0 + 1.0 / (x * x));
}

// One covariate: the constant column is 1.0, `x2` the covariate, `y` the
// response, n observations each.
struct Data {
  const double* x2;
  const double* y;
  std::size_t n;
};

// Direct parameters (location of the constant and of the covariate, scale,
// shape) of one covariate.
struct Direct {
  double location1, location2, scale, lambda;
};

// The deviance at the direct parameters `dp`.
inline double deviance(const Data& d, const Direct& dp) {
  double sum_z2 = 0.0;
  double sum_psi0 = 0.0;
  for (std::size_t i = 0; i < d.n; ++i) {
    const double location = (0.0 + 1.0 * dp.location1) + d.x2[i] * dp.location2;
    const double z = (d.y[i] - location) / dp.scale;
    sum_z2 += z * z;
    sum_psi0 += psi0(dp.lambda * z);
  }
  return 2.0 *
         (static_cast<double>(d.n) * std::log(2.506628274631 * dp.scale) + 0.5 * sum_z2 - sum_psi0);
}

// All sums of the gradient and information for one covariate.
struct Sums {
  double score_beta[2] = {0, 0}, sigma_beta[2] = {0, 0}, lambda_beta[2] = {0, 0};
  double beta_beta[4] = {0, 0, 0, 0};
  double d_resid = 0, z_dz = 0, p1_u = 0, d_vtmp_d = 0, lambda_sigma = 0, ddz_z_dz2 = 0, p2_u2 = 0,
         p1_ddz_dz = 0;
};

// The sums of the gradient/information pass at the centred parameters
// (b1, b2, sigma) and the shape `lambda` belonging to their gamma1.
inline Sums derivative_sums(const Data& d, double b1, double b2, double sigma, double lambda) {
  const double lambda2 = lambda * lambda;
  const double e_z = std::sqrt(2.0 / ((lambda2 + 1.0) * 3.14159265358979)) * lambda;
  const double s_z = std::sqrt(1.0 - e_z * e_z);
  const double omega = sigma / s_z;
  const double de_z = std::sqrt(0.636619772367582) / std::pow(lambda2 + 1.0, 1.5);
  const double ds_z = -(e_z / s_z) * de_z;
  const double dde_z = -3.0 * e_z / ((lambda2 + 1.0) * (lambda2 + 1.0));
  const double dds_z = -((de_z * s_z - e_z * ds_z) * de_z / (s_z * s_z) + e_z * dde_z / s_z);
  Sums s;
  for (std::size_t i = 0; i < d.n; ++i) {
    const double xi[2] = {1.0, d.x2[i]};
    const double mu = (0.0 + 1.0 * b1) + d.x2[i] * b2;
    const double dd = d.y[i] - mu;
    const double r = dd / sigma;
    const double z = r * s_z + e_z;
    const double t = lambda * z;
    const double p1 = psi1(t);
    const double p2 = -p1 * (p1 + t);
    const double w = lambda * p1 - e_z;
    const double vtmp = 1.0 - lambda2 * p2;
    const double dv = dd * vtmp;
    const double dz = r * ds_z + de_z;
    const double ddz = r * dds_z + dde_z;
    const double u = z + lambda * dz;
    const double lp2u = lambda * p2 * u;
    const double tb = dd - omega * w;
    const double ts = dv / omega + z - lambda * p1;
    const double tl = s_z * (p1 + lp2u - de_z) + w * ds_z - 2.0 * ds_z * dd / omega;
    for (int j = 0; j < 2; ++j) {
      s.score_beta[j] += xi[j] * tb;
      s.sigma_beta[j] += xi[j] * ts;
      s.lambda_beta[j] += xi[j] * tl;
      for (int k = 0; k < 2; ++k) s.beta_beta[j * 2 + k] += xi[j] * (xi[k] * vtmp);
    }
    s.d_resid += dd * (z - lambda * p1);
    s.d_vtmp_d += dv * dd;
    s.z_dz += z * dz;
    s.p1_u += p1 * u;
    s.lambda_sigma += dd * (s_z * (dz - p1 - lp2u) + ds_z * (z - lambda * p1));
    s.ddz_z_dz2 += ddz * z + dz * dz;
    s.p2_u2 += p2 * (u * u);
    s.p1_ddz_dz += p1 * (lambda * ddz + 2.0 * dz);
  }
  return s;
}

}  // namespace floors
