// The library's numbers at the edges of its data: standard errors near
// gamma1 = 0 against the expected information computed here by another
// route, the exact-fit rule on both sides, offsets against their centred
// twins, and a nearly collinear design against a well-conditioned one of
// the same column space.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "expected.hpp"
#include "simulated.hpp"
#include "skewreg/check.hpp"
#include "skewreg/skewreg.hpp"

namespace {

using skewreg::Status;

constexpr double PI = std::numbers::pi;

// log f0(z; gamma1), the standardized centred skew-normal density, written
// from its definition: X ~ SN(0, 1, lambda) with E X = b·delta and
// gamma1 = (4 − π)/2 · (E X)³ / Var(X)^(3/2), z = (X − E X)/sd(X).
double log_f0(double z, double g) {
  const double b = std::sqrt(2.0 / PI);
  const double r = std::cbrt(std::fabs(g) / ((4.0 - PI) / 2.0));
  const double mu = (g < 0.0 ? -1.0 : 1.0) * r / std::sqrt(1.0 + r * r);
  const double delta = mu / b;
  const double lambda = delta / std::sqrt(1.0 - delta * delta);
  const double s = std::sqrt(1.0 - mu * mu);
  const double x = mu + s * z;
  return std::log(s) + std::log(2.0) - 0.5 * x * x - 0.5 * std::log(2.0 * PI) +
         std::log(0.5 * std::erfc(-lambda * x / std::numbers::sqrt2));
}

// The six expectations of fit::UnitInformation by another route: scores by
// central differences of log f0 in z and in gamma1, integrated by
// Simpson's rule in z over [-14, 14].
fit::UnitInformation independent_unit(double g) {
  const double hz = 1e-5;
  const double hg = 1e-5;
  const int intervals = 28000;
  const double a = -14.0, w = 28.0 / intervals;
  fit::UnitInformation u;
  for (int i = 0; i <= intervals; ++i) {
    const double z = a + w * i;
    const double weight = (i == 0 || i == intervals) ? 1.0 : (i % 2 == 1 ? 4.0 : 2.0);
    const double f = std::exp(log_f0(z, g));
    if (!(f > 0.0)) continue;
    const double dz = (log_f0(z + hz, g) - log_f0(z - hz, g)) / (2.0 * hz);
    const double dg = (log_f0(z, g + hg) - log_f0(z, g - hg)) / (2.0 * hg);
    const double t = 1.0 + z * dz;
    const double c = weight * f * w / 3.0;
    u.e_zz += c * dz * dz;
    u.e_zt += c * dz * t;
    u.e_zg += c * dz * dg;
    u.e_tt += c * t * t;
    u.e_tg += c * t * dg;
    u.e_gg += c * dg * dg;
  }
  return u;
}

TEST(ExpectedInformation, PerRecordAgainstDifferencedScores) {
  for (const double g : {-0.8, -0.45, 0.2, 0.6, 0.95}) {
    const fit::UnitInformation e = fit::unit_information(g);
    const fit::UnitInformation d = independent_unit(g);
    ASSERT_TRUE(e.ok) << g;
    const double tol = 2e-6;
    EXPECT_NEAR(e.e_zz, d.e_zz, tol * std::fabs(d.e_zz) + 1e-8) << g;
    EXPECT_NEAR(e.e_zt, d.e_zt, tol * std::fabs(d.e_zt) + 1e-8) << g;
    EXPECT_NEAR(e.e_zg, d.e_zg, tol * std::fabs(d.e_zg) + 1e-8) << g;
    EXPECT_NEAR(e.e_tt, d.e_tt, tol * std::fabs(d.e_tt) + 1e-8) << g;
    EXPECT_NEAR(e.e_tg, d.e_tg, tol * std::fabs(d.e_tg) + 1e-8) << g;
    EXPECT_NEAR(e.e_gg, d.e_gg, tol * std::fabs(d.e_gg) + 1e-8) << g;
  }
}

// At gamma1 = 0 the model is the normal one: E[h_z²] = 1, E[t²] = 2,
// E[h_g²] = E[(He3/6)²] = 1/6, the cross terms 0; near it the series and
// the exact form of the score in gamma1 meet.
TEST(ExpectedInformation, AtAndNearZero) {
  for (const double g : {0.0, 1e-15, -1e-9, 1e-6, -1e-3}) {
    const fit::UnitInformation e = fit::unit_information(g);
    ASSERT_TRUE(e.ok);
    const double tol = 1e-6 + 2.0 * std::pow(std::fabs(g), 1.0 / 3.0);
    EXPECT_NEAR(e.e_zz, 1.0, tol) << g;
    EXPECT_NEAR(e.e_tt, 2.0, tol) << g;
    EXPECT_NEAR(e.e_gg, 1.0 / 6.0, tol) << g;
    EXPECT_NEAR(e.e_zt, 0.0, tol) << g;
    EXPECT_NEAR(e.e_zg, 0.0, tol) << g;
    EXPECT_NEAR(e.e_tg, 0.0, tol) << g;
  }
  const fit::UnitInformation at = fit::unit_information(0.0);
  EXPECT_NEAR(at.e_gg, 1.0 / 6.0, 1e-10);
  EXPECT_NEAR(at.e_tt, 2.0, 1e-10);
  // The series below |delta| = 1e-4 and the exact form above it agree.
  const double g_switch = (4.0 - PI) / 2.0 * std::pow(std::sqrt(2.0 / PI) * 1e-4, 3.0);
  const fit::UnitInformation below = fit::unit_information(0.999 * g_switch);
  const fit::UnitInformation above = fit::unit_information(1.001 * g_switch);
  EXPECT_NEAR(below.e_gg, above.e_gg, 1e-7);
  EXPECT_NEAR(below.e_tg, above.e_tg, 1e-7);
}

TEST(ExpectedInformation, TheThreshold) {
  EXPECT_NEAR(skewreg::observed_information_threshold(200),
              2.6282330296095755 * std::pow(200.0, -0.75), 1e-15);
  EXPECT_NEAR(skewreg::observed_information_threshold(200), 0.0494, 1e-4);
}

// n records of mirrored normal errors about 5 (no covariate): least-squares
// residuals exactly symmetric, the fit stops at or next to gamma1 = 0.
std::vector<double> mirrored(std::size_t half, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> z(0.0, 1.0);
  std::vector<double> y(2 * half);
  for (std::size_t i = 0; i < half; ++i) {
    const double e = z(gen);
    y[i] = 5.0 + e;
    y[half + i] = 5.0 - e;
  }
  return y;
}

TEST(ExpectedInformation, SymmetricSamplesGetRootSixOverN) {
  for (const std::uint64_t seed : {0u, 1u, 2u, 7u}) {
    const std::vector<double> y = mirrored(100, seed);
    const skewreg::Analysis a = skewreg::analyze(std::vector<double>{}, y);
    ASSERT_EQ(a.status, Status::ok) << a.message;
    const skewreg::Result& r = a.reported();
    const double n = 200.0;
    ASSERT_LT(std::fabs(r.gamma1()), skewreg::observed_information_threshold(200)) << seed;
    EXPECT_EQ(r.information_type, skewreg::InformationType::expected_near_zero);
    // The expected information of the normal model to O(|gamma1|^(2/3)):
    // var(beta) = sigma²/n, var(sigma) = sigma²/(2n), var(gamma1) = 6/n.
    const double tol = 1e-6 + std::pow(std::fabs(r.gamma1()), 2.0 / 3.0);
    const double sigma = r.sigma();
    EXPECT_NEAR(r.standard_errors[2], std::sqrt(6.0 / n), tol * std::sqrt(6.0 / n)) << seed;
    EXPECT_NEAR(r.standard_errors[0], sigma / std::sqrt(n), tol * sigma) << seed;
    EXPECT_NEAR(r.standard_errors[1], sigma / std::sqrt(2.0 * n), tol * sigma) << seed;
    EXPECT_EQ(a.summary.information_type, skewreg::InformationType::expected_near_zero);
    EXPECT_NE(skewreg::summary_text(a).find("Standard errors from the expected information"),
              std::string::npos);
    EXPECT_NE(skewreg::to_json(a).find("\"information_type\": \"expected\""), std::string::npos);
    // No interval contradicts the profile: Wald and profile intervals of
    // gamma1 of about the same width.
    const skewreg::SkewnessCheck* c = a.made_check();
    ASSERT_NE(c, nullptr);
    const double profile_width = c->interval_upper - c->interval_lower;
    const double wald_width = a.summary.upper[2] - a.summary.lower[2];
    EXPECT_NEAR(wald_width / profile_width, 1.0, 0.25) << seed;
    for (const double ll : c->profile_log_likelihood) EXPECT_TRUE(std::isfinite(ll)) << seed;
  }
}

// The inverse of a small symmetric positive definite matrix by Gauss-Jordan.
std::vector<double> inverse(std::vector<double> a, std::size_t m) {
  std::vector<double> inv(m * m, 0.0);
  for (std::size_t i = 0; i < m; ++i) inv[i * m + i] = 1.0;
  for (std::size_t c = 0; c < m; ++c) {
    const double pivot = a[c * m + c];
    for (std::size_t j = 0; j < m; ++j) {
      a[c * m + j] /= pivot;
      inv[c * m + j] /= pivot;
    }
    for (std::size_t r = 0; r < m; ++r) {
      if (r == c) continue;
      const double f = a[r * m + c];
      for (std::size_t j = 0; j < m; ++j) {
        a[r * m + j] -= f * a[c * m + j];
        inv[r * m + j] -= f * inv[c * m + j];
      }
    }
  }
  return inv;
}

// A covariate and mirrored errors: each x twice, once with +e and once with
// −e, so the least-squares residuals are symmetric and the fit stops next
// to gamma1 = 0. Its standard errors are those of the expected information
// assembled here from the per-record expectations by differenced scores:
// with s the scores (−x·h_z/σ, −t/σ, h_g), E[s·sᵀ] summed over the records.
TEST(ExpectedInformation, RegressionAgainstAnIndependentAssembly) {
  std::mt19937_64 gen(41);
  std::normal_distribution<double> z(0.0, 1.0);
  const std::size_t half = 150, n = 2 * half;
  std::vector<double> x(n), y(n);
  for (std::size_t i = 0; i < half; ++i) {
    const double xi = 3.0 * z(gen), e = z(gen);
    x[i] = x[half + i] = xi;
    y[i] = 1.0 + 0.5 * xi + e;
    y[half + i] = 1.0 + 0.5 * xi - e;
  }
  const skewreg::Result r = skewreg::fit(x, y);
  ASSERT_EQ(r.status, Status::ok) << r.message;
  ASSERT_EQ(r.information_type, skewreg::InformationType::expected_near_zero);
  const fit::UnitInformation u = independent_unit(r.gamma1());
  const double sigma = r.sigma();
  double sx = 0.0, sxx = 0.0;
  for (const double v : x) {
    sx += v;
    sxx += v * v;
  }
  const double dn = static_cast<double>(n);
  const std::vector<double> info = {dn * u.e_zz / (sigma * sigma), sx * u.e_zz / (sigma * sigma),
                                    dn * u.e_zt / (sigma * sigma), -dn * u.e_zg / sigma,
                                    sx * u.e_zz / (sigma * sigma), sxx * u.e_zz / (sigma * sigma),
                                    sx * u.e_zt / (sigma * sigma), -sx * u.e_zg / sigma,
                                    dn * u.e_zt / (sigma * sigma), sx * u.e_zt / (sigma * sigma),
                                    dn * u.e_tt / (sigma * sigma), -dn * u.e_tg / sigma,
                                    -dn * u.e_zg / sigma,          -sx * u.e_zg / sigma,
                                    -dn * u.e_tg / sigma,          dn * u.e_gg};
  const std::vector<double> cov = inverse(info, 4);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NEAR(r.standard_errors[i], std::sqrt(cov[i * 4 + i]), 1e-6 * std::sqrt(cov[i * 4 + i]))
        << i;
  }
  EXPECT_NEAR(r.covariance[0 * 4 + 1], cov[0 * 4 + 1], 1e-6 * std::fabs(cov[0 * 4 + 1]));
}

// Normal errors, n = 200: no fit reports SE(gamma1) far below its typical
// value √(6/n) = 0.173 (the observed information near gamma1 = 0 gave
// 5 in 400 below 0.05).
TEST(ExpectedInformation, NormalErrorsNoTinyStandardError) {
  double smallest = 1.0;
  int expected = 0;
  for (std::uint64_t seed = 1; seed <= 200; ++seed) {
    const batch_test::Data d = batch_test::simulated(200, 1, 0.0, seed);
    const skewreg::Result r = skewreg::fit(d.x, d.y);
    ASSERT_EQ(r.status, Status::ok) << seed;
    smallest = std::min(smallest, r.standard_errors[3]);
    expected += r.information_type != skewreg::InformationType::observed ? 1 : 0;
  }
  EXPECT_GT(smallest, 0.1);
  EXPECT_GT(expected, 0);
}

// ---- The exact-fit rule --------------------------------------------------

struct ExactCase {
  std::string name;
  std::vector<double> x;  // one covariate, or none
  std::vector<double> y;
  bool exact;
};

std::vector<ExactCase> exact_cases() {
  std::vector<ExactCase> cases;
  cases.push_back({"300 copies of 0.1 + 0.2", {}, std::vector<double>(300, 0.1 + 0.2), true});
  cases.push_back({"y = 2x + 1 on five points", {1, 2, 3, 4, 5}, {3, 5, 7, 9, 11}, true});
  {
    std::mt19937_64 gen(11);
    std::normal_distribution<double> z(0.0, 0.95);
    ExactCase big{"1e10 + noise, 10^6 records", {}, std::vector<double>(1000000), false};
    for (double& v : big.y) v = 1e10 + z(gen);
    ExactCase first{"1e10 + noise, its first 10^5 records",
                    {},
                    std::vector<double>(big.y.begin(), big.y.begin() + 100000),
                    false};
    cases.push_back(std::move(big));
    cases.push_back(std::move(first));
  }
  {
    const batch_test::Data d = batch_test::simulated(200, 1, 3.0, 5);
    ExactCase off{"y + 1e15, 200 records", d.x, d.y, false};
    for (double& v : off.y) v += 1e15;
    cases.push_back(std::move(off));
  }
  return cases;
}

TEST(ExactFit, OnBothSidesOfTheRule) {
  for (const ExactCase& c : exact_cases()) {
    const std::vector<double> xy = skewreg::pack(c.x, c.y);
    const auto n = static_cast<skewreg::Count>(c.y.size());
    const skewreg::Start s = skewreg::least_squares_start(xy, n, c.x.empty() ? 0 : 1);
    EXPECT_EQ(s.status, c.exact ? Status::exact_fit : Status::ok) << c.name << ": " << s.message;
  }
  // And the offset response is fitted.
  const ExactCase off = exact_cases().back();
  const skewreg::Result r = skewreg::fit(off.x, off.y);
  EXPECT_EQ(r.status, Status::ok) << r.message;
  EXPECT_TRUE(skewreg::converged(r.outcome()));
}

// ---- Offsets and collinearity --------------------------------------------

struct Twin {
  std::string name;
  double offset;
  double spread;  // of the covariate
};

// A covariate with an offset against the same covariate without it: the
// same slope, sigma, gamma1, log-likelihood and standard errors to 1e-8
// relative, the constant transformed (beta(1) − slope·offset).
TEST(Offsets, FitAsTheirCentredTwins) {
  for (const Twin& t : {Twin{"x + 3e7, x in [0, 10]", 3e7, 10.0},
                        Twin{"Unix time, a minute of seconds", 1.7e9, 60.0}}) {
    batch_test::Data d = batch_test::simulated(200, 1, 4.0, 23);
    for (double& v : d.x) v = t.spread * (0.5 + 0.25 * v);  // mostly in [0, spread]
    std::vector<double> shifted = d.x;
    for (double& v : shifted) v += t.offset;
    // The twin holds the offset covariate's values less the offset, exactly
    // as they are stored.
    std::vector<double> twin = shifted;
    for (double& v : twin) v -= t.offset;
    const skewreg::Result a = skewreg::fit(shifted, d.y);
    const skewreg::Result b = skewreg::fit(twin, d.y);
    ASSERT_EQ(a.status, Status::ok) << t.name << ": " << a.message;
    ASSERT_EQ(b.status, Status::ok) << t.name << ": " << b.message;
    EXPECT_TRUE(a.aliased.empty()) << t.name;
    const auto rel = [](double u, double v) { return std::fabs(u - v) / std::fabs(v); };
    for (std::size_t i = 1; i < 4; ++i) {
      EXPECT_LT(rel(a.estimates[i], b.estimates[i]), 1e-8) << t.name << " parameter " << i;
      EXPECT_LT(rel(a.standard_errors[i], b.standard_errors[i]), 1e-8) << t.name << " se " << i;
    }
    EXPECT_LT(rel(a.log_likelihood, b.log_likelihood), 1e-8) << t.name;
    const double constant = a.estimates[0] + a.estimates[1] * t.offset;
    EXPECT_LT(std::fabs(constant - b.estimates[0]), 1e-8 * std::fabs(a.estimates[1] * t.offset))
        << t.name;
  }
}

// x2 = x1 + 1e-7·z is a valid design: not aliased, and its log-likelihood
// is that of the well-conditioned design (x1, z) of the same column space.
// A covariate that is a combination of earlier columns to rounding is.
TEST(Collinearity, OnlyToRoundingIsAliased) {
  for (const double centre : {0.0, 5.0}) {
    SCOPED_TRACE(centre);
    batch_test::Data d = batch_test::simulated(300, 2, 3.0, 31);
    const std::size_t n = 300;
    std::vector<double> x1(d.x.begin(), d.x.begin() + n), z(d.x.begin() + n, d.x.end());
    for (double& v : x1) v += centre;
    std::vector<double> near(2 * n), plain(2 * n), exact(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
      d.y[i] += 3.0 * z[i];
      near[i] = plain[i] = exact[i] = x1[i];
      near[n + i] = x1[i] + 1e-7 * z[i];
      plain[n + i] = z[i];
      exact[n + i] = 2.0 * x1[i] + 3.0;
    }
    const skewreg::Result a = skewreg::fit(near, d.y);
    const skewreg::Result b = skewreg::fit(plain, d.y);
    const skewreg::Result c = skewreg::fit(exact, d.y);
    ASSERT_EQ(a.status, Status::ok) << a.message;
    ASSERT_EQ(b.status, Status::ok) << b.message;
    ASSERT_EQ(c.status, Status::ok) << c.message;
    EXPECT_TRUE(a.aliased.empty());
    EXPECT_NEAR(a.log_likelihood, b.log_likelihood, 1e-6);
    EXPECT_NEAR(a.sigma(), b.sigma(), 1e-6 * b.sigma());
    EXPECT_NEAR(a.gamma1(), b.gamma1(), 1e-6);
    // The standard errors of the same column space: x1's and x2's follow
    // from (x1, z)'s through x2 = x1 + 1e-7·z.
    EXPECT_NEAR(a.standard_errors[2] * 1e-7, b.standard_errors[2], 1e-5 * b.standard_errors[2]);
    EXPECT_NEAR(a.standard_errors[4], b.standard_errors[4], 1e-5 * b.standard_errors[4]);
    ASSERT_EQ(c.aliased.size(), 5u);
    EXPECT_TRUE(c.aliased[2]);
  }
}

}  // namespace
