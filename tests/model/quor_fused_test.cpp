// The one-pass deviance and derivatives give exactly the numbers of the
// step-by-step array formulation: each quantity an explicit array, each sum
// formed on its own from 0 in observation order, log(2 Phi) and its
// derivatives from the array functions.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "normal.hpp"
#include "quor.hpp"
#include "sample_design.hpp"

namespace {

using Vec = std::vector<double>;

// Results are compared bit for bit, so the digits of these two constants matter. Writing either
// with more digits could change the last bits of e_z or of the deviance and make the exact
// comparisons fail.
constexpr double PI = 3.14159265358979;
constexpr double ROOT2PI = 2.506628274631;

// log(2 Phi) and its derivatives on a whole array, built from the array forms
// of the density and the distribution function.
Vec psi_literal(int k, const Vec& x) {
  const std::size_t n = x.size();
  Vec result(n);
  std::vector<bool> ok(n);
  // The comparison is strict, so x = -35 itself takes the tail form.
  for (std::size_t i = 0; i < n; ++i) ok[i] = x[i] > -35.0;
  if (k == 0) {
    const Vec phi = normal::pnorm(x);
    for (std::size_t i = 0; i < n; ++i) {
      // The density and distribution function alone are not enough here: phi can be exactly 0 well
      // above -35, for example at -18.67. Without the second test, order 0 would take log(0) and
      // order 1 would divide by 0.
      if (ok[i] && phi[i] > 0.0) {
        result[i] = std::log(2.0 * phi[i]);
      } else {
        // Leading tail term. At x = -40 it is -800 - 0.9189385 - 3.6888795 + 0.6931472 =
        // -803.9146708. The grouping is part of the expected value, because floating-point
        // addition is not associative.
        result[i] =
            ((-(x[i] * 0.5 * x[i]) + -0.9189385175704956) - std::log(-x[i])) + std::log(2.0);
      }
    }
  } else if (k == 1) {
    const Vec density = normal::dnorm(x);
    const Vec phi = normal::pnorm(x);
    for (std::size_t i = 0; i < n; ++i) {
      // The tail form at x = -40 gives 40 * (1 + 1/1600) = 40.025.
      result[i] =
          (ok[i] && phi[i] > 0.0) ? density[i] / phi[i] : -x[i] * (1.0 + 1.0 / (x[i] * x[i]));
    }
  } else {
    // Orders 2 to 4 follow from order 1 by recurrence, so the choice between direct and tail form
    // is made only there. At x = 0, p1 = 0.79788 gives p2 = -p1 * p1 = -0.63662.
    const Vec p1 = psi_literal(1, x);
    const Vec p2 = [&] {
      Vec v(n);
      for (std::size_t i = 0; i < n; ++i) v[i] = -p1[i] * (p1[i] + x[i]);
      return v;
    }();
    if (k == 2) return p2;
    Vec p3(n);
    for (std::size_t i = 0; i < n; ++i) p3[i] = -p2[i] * (p1[i] + x[i]) - p1[i] * (p2[i] + 1.0);
    if (k == 3) return p3;
    for (std::size_t i = 0; i < n; ++i) {
      result[i] = -p3[i] * (2.0 * p1[i] + x[i]) - (2.0 * p2[i]) * (p2[i] + 1.0);
    }
  }
  return result;
}

// Adds strictly from left to right, starting at 0. Another order, or pairwise summation, could
// round differently.
double sum(const Vec& v) {
  double s = 0.0;
  for (const double e : v) s += e;
  return s;
}

// x times a p-vector, summing over the columns in order.
Vec times(const quor::ColumnMajor& x, const Vec& b) {
  Vec out(x.rows);
  // ColumnMajor is indexed from 1 and the vectors from 0, hence the shifts by one.
  for (std::size_t i = 1; i <= x.rows; ++i) {
    double s = 0.0;
    for (std::size_t j = 1; j <= x.cols; ++j) s += x(i, j) * b[j - 1];
    out[i - 1] = s;
  }
  return out;
}

// x' v.
Vec transposed_times(const quor::ColumnMajor& x, const Vec& v) {
  Vec out(x.cols);
  for (std::size_t j = 1; j <= x.cols; ++j) {
    double s = 0.0;
    for (std::size_t i = 1; i <= x.rows; ++i) s += x(i, j) * v[i - 1];
    out[j - 1] = s;
  }
  return out;
}

// Calls f with 0-based indices in increasing order and stores every value, so each intermediate
// quantity becomes a rounded double before anything sums it.
template <class F>
Vec each(std::size_t n, F f) {
  Vec v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = f(i);
  return v;
}

double deviance_literal(const Vec& cp, const quor::ColumnMajor& x, const Vec& y) {
  const std::size_t n = y.size();
  const std::size_t m = x.cols;
  // dp holds the m coefficients, then the scale at dp[m] and the shape at dp[m + 1].
  const Vec dp = quor::cp_to_dp(cp);
  const Vec location = times(x, Vec(dp.begin(), dp.begin() + static_cast<std::ptrdiff_t>(m)));
  const double scale = dp[m];
  const Vec z = each(n, [&](std::size_t i) { return (y[i] - location[i]) / scale; });
  const Vec lz = each(n, [&](std::size_t i) { return dp[m + 1] * z[i]; });
  const Vec p0 = psi_literal(0, lz);
  // Checked here as well, so that a difference in psi shows up by itself and not only as a wrong
  // deviance.
  EXPECT_EQ(p0, quor::psi(0, lz));
  const Vec z2 = each(n, [&](std::size_t i) { return z[i] * z[i]; });
  // With y = (0, 1, 2), location 1, scale 1 and shape 0, z is (-1, 0, 1) and p0 is all 0. Then
  // nlogl = 3 * 0.9189385 + 1 = 3.7568156, and the deviance is 7.5136312.
  const double nlogl = static_cast<double>(n) * std::log(ROOT2PI * scale) + 0.5 * sum(z2) - sum(p0);
  return 2.0 * nlogl;
}

void derivatives_literal(const Vec& cp, const quor::ColumnMajor& x, const Vec& y, Vec& gradient,
                         Vec& info) {
  const std::size_t p = x.cols;
  const std::size_t n = x.rows;
  const std::size_t np = p + 2;
  const double nn = static_cast<double>(n);
  const Vec beta(cp.begin(), cp.begin() + static_cast<std::ptrdiff_t>(p));
  const double sigma = cp[p];
  const double gamma1 = cp[p + 1];
  // The derivatives are first formed in lambda; the gamma1 entries are converted at the end by the
  // chain rule.
  const double lambda = quor::gamma1_to_lambda(Vec{gamma1})[0];
  const Vec mu = times(x, beta);
  const Vec d = each(n, [&](std::size_t i) { return y[i] - mu[i]; });
  const Vec r = each(n, [&](std::size_t i) { return d[i] / sigma; });
  // Mean and standard deviation of a standard skew-normal variable with shape lambda. The size of
  // e_z stays below sqrt(2 / PI), so s_z cannot reach 0 and the divisions by it hold.
  const double e_z = std::sqrt(2.0 / ((lambda * lambda + 1.0) * PI)) * lambda;
  const double s_z = std::sqrt(1.0 - e_z * e_z);
  const Vec z = each(n, [&](std::size_t i) { return r[i] * s_z + e_z; });
  const Vec lz = each(n, [&](std::size_t i) { return lambda * z[i]; });
  const Vec p1 = quor::psi(1, lz);
  const Vec p2 = quor::psi(2, lz);
  EXPECT_EQ(p1, psi_literal(1, lz));
  EXPECT_EQ(p2, psi_literal(2, lz));
  const double omega = sigma / s_z;
  const Vec w = each(n, [&](std::size_t i) { return lambda * p1[i] - e_z; });
  const double de_z = std::sqrt(0.636619772367582) / std::pow(lambda * lambda + 1.0, 1.5);
  // Follows from s_z * s_z + e_z * e_z = 1. The prefix d marks a first derivative by lambda and dd
  // a second one, with the residual r held fixed.
  const double ds_z = -(e_z / s_z) * de_z;
  const Vec dz = each(n, [&](std::size_t i) { return r[i] * ds_z + de_z; });
  const double dde_z = -3.0 * e_z / ((lambda * lambda + 1.0) * (lambda * lambda + 1.0));
  const double dds_z = -((de_z * s_z - e_z * ds_z) * de_z / (s_z * s_z) + e_z * dde_z / s_z);
  const Vec ddz = each(n, [&](std::size_t i) { return r[i] * dds_z + dde_z; });

  Vec score(np);
  const Vec v17 =
      transposed_times(x, each(n, [&](std::size_t i) { return (y[i] - mu[i]) - omega * w[i]; }));
  for (std::size_t j = 0; j < p; ++j) score[j] = 1.0 / (omega * omega) * v17[j];
  score[p] = -nn / sigma +
             s_z * sum(each(n, [&](std::size_t i) { return d[i] * (z[i] - lambda * p1[i]); })) /
                 (sigma * sigma);

  // Record weights of the information. At lambda = 0 each is 1, and the coefficient block becomes
  // x'x / (omega * omega).
  const Vec vtmp = each(n, [&](std::size_t i) { return 1.0 - lambda * lambda * p2[i]; });
  Vec xtmp(n * p);
  for (std::size_t k = 1; k <= p; ++k)
    for (std::size_t i = 1; i <= n; ++i) xtmp[(k - 1) * n + i - 1] = x(i, k) * vtmp[i - 1];
  info.assign(np * np, 0.0);
  // 1-based, column-major access. With np = 3, at(2, 3) is info[7].
  auto at = [&](std::size_t i, std::size_t j) -> double& { return info[(j - 1) * np + i - 1]; };
  for (std::size_t j = 1; j <= p; ++j)
    for (std::size_t k = 1; k <= p; ++k) {
      // Both triangles are summed on their own, because x(i, j) * (x(i, k) * weight) can round
      // differently once j and k are swapped.
      double s = 0.0;
      for (std::size_t i = 1; i <= n; ++i) s += x(i, j) * xtmp[(k - 1) * n + i - 1];
      at(j, k) = 1.0 / (omega * omega) * s;
    }
  const Vec s24 = transposed_times(
      x, each(n, [&](std::size_t i) { return d[i] * vtmp[i] / omega + z[i] - lambda * p1[i]; }));
  for (std::size_t j = 1; j <= p; ++j) {
    at(p + 1, j) = s_z / (sigma * sigma) * s24[j - 1];
    at(j, p + 1) = at(p + 1, j);
  }
  at(p + 1, p + 1) =
      -nn / (sigma * sigma) +
      2.0 * s_z * sum(each(n, [&](std::size_t i) { return (z[i] - lambda * p1[i]) * d[i]; })) /
          (sigma * sigma * sigma) +
      s_z * s_z * sum(each(n, [&](std::size_t i) { return d[i] * vtmp[i] * d[i]; })) /
          ((sigma * sigma) * (sigma * sigma));

  // At lambda = 0, dg_dl below is 0 and the general formulas would divide by it, so the limits are
  // written out. The test also holds for -0.0.
  if (gamma1 == 0.0) {
    score[p + 1] =
        sum(each(n, [&](std::size_t i) { return r[i] * r[i] * r[i] - 3.0 * r[i]; })) / 6.0;
    const Vec s26 = transposed_times(x, each(n, [&](std::size_t i) { return r[i] * r[i] - 1.0; }));
    for (std::size_t j = 1; j <= p; ++j) {
      at(p + 2, j) = s26[j - 1] / (2.0 * sigma);
      at(j, p + 2) = at(p + 2, j);
    }
    at(p + 2, p + 1) =
        sum(each(n, [&](std::size_t i) { return r[i] * r[i] * r[i] - r[i]; })) / (2.0 * sigma);
    at(p + 1, p + 2) = at(p + 2, p + 1);
    // An expected value that does not depend on the residuals: r^3 - 3r has variance 6 for a
    // standard normal r, and 6 / 36 = 1/6 per record. For 300 records this is 50.
    at(p + 2, p + 2) = nn / 6.0;
  } else {
    score[p + 1] = nn * ds_z / s_z - sum(each(n, [&](std::size_t i) { return z[i] * dz[i]; })) +
                   sum(each(n, [&](std::size_t i) { return p1[i] * (z[i] + lambda * dz[i]); }));
    // The derivative of gamma1 by lambda. It shrinks with e_z * e_z, so it is tiny but nonzero for
    // a small skewness such as 1e-6.
    const double dg_dl =
        1.287611019615315 * (e_z * e_z) * (de_z * s_z - e_z * ds_z) / ((s_z * s_z) * (s_z * s_z));
    score[p + 1] = score[p + 1] / dg_dl;
    const Vec s26 =
        transposed_times(x, each(n, [&](std::size_t i) {
                           return s_z * (p1[i] + lambda * p2[i] * (z[i] + lambda * dz[i]) - de_z) +
                                  w[i] * ds_z - 2.0 * ds_z * d[i] / omega;
                         }));
    for (std::size_t j = 1; j <= p; ++j) {
      at(p + 2, j) = 1.0 / sigma * s26[j - 1];
      at(j, p + 2) = at(p + 2, j);
    }
    at(p + 1, p + 2) = -(1.0 / (sigma * sigma)) * sum(each(n, [&](std::size_t i) {
      return d[i] * (s_z * (dz[i] - p1[i] - lambda * p2[i] * (z[i] + lambda * dz[i])) +
                     ds_z * (z[i] - lambda * p1[i]));
    }));
    at(p + 2, p + 1) = at(p + 1, p + 2);
    at(p + 2, p + 2) =
        nn * (ds_z * ds_z - dds_z * s_z) / (s_z * s_z) +
        sum(each(n, [&](std::size_t i) { return ddz[i] * z[i] + dz[i] * dz[i]; })) -
        sum(each(n,
                 [&](std::size_t i) {
                   // The derivative of lambda * z by lambda, which is the argument of psi.
                   const double u = z[i] + lambda * dz[i];
                   return p2[i] * (u * u);
                 })) -
        sum(each(n, [&](std::size_t i) { return p1[i] * (lambda * ddz[i] + 2.0 * dz[i]); }));
    // The corner lies in both the row and the column, so it is divided twice. With dg_dl = 0.5 the
    // mixed elements double and the corner grows fourfold.
    for (std::size_t c = 1; c <= np; ++c) at(p + 2, c) = at(p + 2, c) / dg_dl;
    for (std::size_t row = 1; row <= np; ++row) at(row, p + 2) = at(row, p + 2) / dg_dl;
  }
  gradient.assign(np, 0.0);
  // The gradient belongs to the deviance, hence the factor -2, while info stays on the scale of
  // the log-likelihood.
  for (std::size_t j = 0; j < np; ++j) gradient[j] = -2.0 * score[j];
}

using model_test::Data;

TEST(QuorFused, EqualsTheStepByStepArrayForm) {
  // Both zeros take the gamma1 = 0 branch, 1e-6 takes the general one close to it, and 0.995 lies
  // just under the feasible limit.
  const std::vector<double> skewness = {0.0, -0.0, 0.3, -0.3, 0.9, -0.9, 0.995, 1e-6};
  for (const std::size_t covariates : {0u, 1u, 2u}) {
    const Data data(300, covariates);
    const std::size_t p = covariates + 1;
    const std::size_t np = p + 2;
    for (const double g : skewness) {
      SCOPED_TRACE(testing::Message() << "covariates " << covariates << ", gamma1 " << g);
      Vec cp(np);
      for (std::size_t j = 0; j < p; ++j) cp[j] = 0.9 + 0.4 * static_cast<double>(j);
      cp[p] = 0.7;
      cp[p + 1] = g;

      EXPECT_EQ(quor::quor_dev(cp, data.x, data.y), deviance_literal(cp, data.x, data.y));

      // The library writes into storage sized by the caller; the reference vectors start empty and
      // are sized by derivatives_literal.
      Vec gradient(np), info(np * np), gradient_ref, info_ref;
      quor::quor_dev_gh(cp, data.x, data.y, gradient, info);
      derivatives_literal(cp, data.x, data.y, gradient_ref, info_ref);
      for (std::size_t j = 0; j < np; ++j) EXPECT_EQ(gradient[j], gradient_ref[j]) << j;
      for (std::size_t j = 0; j < np * np; ++j) EXPECT_EQ(info[j], info_ref[j]) << j;
    }
  }
}

// The data really reach the tails where the far-tail forms are used.
TEST(QuorFused, DataReachTheFarTail) {
  const Data data(300, 1);
  // The same parameters as the one-covariate case with gamma1 = 0.9 in the test above, so what is
  // found here holds for that comparison.
  const Vec dp = quor::cp_to_dp(Vec{0.9, 1.3, 0.7, 0.9});
  bool band = false, beyond = false;
  for (std::size_t i = 1; i <= 300; ++i) {
    // The same argument that deviance_literal passes to psi, lambda times z.
    const double t = dp[3] * (data.y[i - 1] - dp[0] - dp[1] * data.x(i, 2)) / dp[2];
    // In this band only the phi > 0 test selects the tail form; from -35 down the cutoff does.
    band = band || (t > -35.0 && t < -18.66);
    beyond = beyond || t <= -35.0;
  }
  EXPECT_TRUE(band);
  EXPECT_TRUE(beyond);
}

TEST(QuorFused, PsiArrayFormEqualsLiteral) {
  Vec x;
  for (double t = -45.0; t <= 12.0; t += 0.173) x.push_back(t);
  // Points the grid may step over: the cutoff itself, both sides of the place where phi becomes 0,
  // and zeros of either sign.
  for (const double t : {-35.0, -18.66, -18.67, -7.0, -1.28, 0.0, -0.0, 1.28, 7.0, 7.01})
    x.push_back(t);
  for (int k = 0; k <= 4; ++k) EXPECT_EQ(quor::psi(k, x), psi_literal(k, x)) << k;
}

}  // namespace
