// The half-normal limit: the one-signed least-squares solution against a
// brute-force search over active sets, the p = 1 closed form, degenerate
// data (ties, counts, outliers, records on the bound beyond p) against the
// optimality conditions with multipliers found in the test, dependent
// columns, invalid designs, the centred parameters, the skew-normal deviance
// approaching the limit from below, and the half-normal quantile residuals.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "half_normal.hpp"
#include "quor.hpp"

namespace {

using Vec = std::vector<double>;

// A design with a constant column and p - 1 uniform columns, responses from a
// linear model with skewed (exponential) or symmetric errors.
struct Problem {
  std::size_t n;
  std::size_t p;
  Vec x;  // column-major
  Vec y;
  quor::ColumnMajor view() const { return {x, n, p}; }
};

Problem make_problem(std::size_t n, std::size_t p, unsigned seed, bool skewed) {
  std::mt19937_64 generator(seed);
  std::uniform_real_distribution<double> uniform(-2.0, 3.0);
  std::exponential_distribution<double> exponential(1.0);
  std::normal_distribution<double> gauss;
  Problem t{n, p, Vec(n * p, 1.0), Vec(n)};
  for (std::size_t j = 1; j < p; ++j) {
    for (std::size_t i = 0; i < n; ++i) t.x[j * n + i] = uniform(generator);
  }
  for (std::size_t i = 0; i < n; ++i) {
    double mean = 0.5;
    for (std::size_t j = 1; j < p; ++j)
      mean += (0.3 * static_cast<double>(j) - 0.4) * t.x[j * n + i];
    t.y[i] = mean + (skewed ? exponential(generator) : gauss(generator));
  }
  return t;
}

// Solves the dense system a v = r (row-major k-by-k) by Gaussian elimination
// with partial pivoting; false when singular.
bool gauss_solve(Vec a, Vec& r, std::size_t k) {
  for (std::size_t col = 0; col < k; ++col) {
    std::size_t pivot = col;
    for (std::size_t i = col + 1; i < k; ++i) {
      if (std::abs(a[i * k + col]) > std::abs(a[pivot * k + col])) pivot = i;
    }
    if (std::abs(a[pivot * k + col]) < 1e-12) return false;
    for (std::size_t j = 0; j < k; ++j) std::swap(a[col * k + j], a[pivot * k + j]);
    std::swap(r[col], r[pivot]);
    for (std::size_t i = col + 1; i < k; ++i) {
      const double f = a[i * k + col] / a[col * k + col];
      for (std::size_t j = col; j < k; ++j) a[i * k + j] -= f * a[col * k + j];
      r[i] -= f * r[col];
    }
  }
  for (std::size_t i = k; i-- > 0;) {
    for (std::size_t j = i + 1; j < k; ++j) r[i] -= a[i * k + j] * r[j];
    r[i] /= a[i * k + i];
  }
  return true;
}

// The best feasible solution over every active set of 1..p records: least
// squares with those residuals held at zero (the full KKT system solved
// directly), kept when every residual has the required sign. The optimum has
// at least one and at most p active records, so it is among them.
struct Brute {
  double m = std::numeric_limits<double>::infinity();
  Vec b;
};

Brute brute_force(const Problem& t, int side) {
  const std::size_t n = t.n;
  const std::size_t p = t.p;
  Brute best;
  std::vector<std::size_t> subset;
  const std::function<void(std::size_t)> visit = [&](std::size_t start) {
    if (!subset.empty()) {
      const std::size_t k = subset.size();
      const std::size_t size = p + k;
      Vec a(size * size, 0.0);
      Vec r(size, 0.0);
      for (std::size_t j = 0; j < p; ++j) {
        for (std::size_t l = 0; l < p; ++l) {
          double sum = 0.0;
          for (std::size_t i = 0; i < n; ++i) sum += t.x[j * n + i] * t.x[l * n + i];
          a[j * size + l] = sum;
        }
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) sum += t.x[j * n + i] * t.y[i];
        r[j] = sum;
      }
      for (std::size_t q = 0; q < k; ++q) {
        for (std::size_t j = 0; j < p; ++j) {
          a[(p + q) * size + j] = t.x[j * n + subset[q]];
          a[j * size + p + q] = t.x[j * n + subset[q]];
        }
        r[p + q] = t.y[subset[q]];
      }
      if (gauss_solve(a, r, size)) {
        double sum_sq = 0.0;
        bool feasible = true;
        for (std::size_t i = 0; i < n; ++i) {
          double e = t.y[i];
          for (std::size_t j = 0; j < p; ++j) e -= t.x[j * n + i] * r[j];
          if (side * e < -1e-12) feasible = false;
          sum_sq += e * e;
        }
        if (feasible && sum_sq / static_cast<double>(n) < best.m) {
          best.m = sum_sq / static_cast<double>(n);
          best.b.assign(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(p));
        }
      }
    }
    if (subset.size() == p) return;
    for (std::size_t i = start; i < n; ++i) {
      subset.push_back(i);
      visit(i + 1);
      subset.pop_back();
    }
  };
  visit(0);
  return best;
}

// n (log 2 - log(2 pi)/2 - 1/2) - (n/2) log m, written out.
double half_normal_log_likelihood(std::size_t n, double m) {
  const double dn = static_cast<double>(n);
  return dn * (std::log(2.0) - 0.5 * std::log(2.0 * std::numbers::pi) - 0.5) -
         0.5 * dn * std::log(m);
}

struct BruteCase {
  std::string name;
  std::size_t n;
  std::size_t p;
  unsigned seed;
  bool skewed;
  int side;
};

class AgainstBruteForce : public ::testing::TestWithParam<BruteCase> {};

TEST_P(AgainstBruteForce, SameSolutionAndMeanSquare) {
  const BruteCase& c = GetParam();
  const Problem t = make_problem(c.n, c.p, c.seed, c.skewed);
  const half_normal::Limit got = half_normal::limit(t.view(), t.y, c.side);
  ASSERT_TRUE(got.ok) << got.problem.message;
  const Brute want = brute_force(t, c.side);
  ASSERT_TRUE(std::isfinite(want.m));
  EXPECT_NEAR(got.m, want.m, 1e-12 * want.m);
  ASSERT_EQ(got.b.size(), c.p);
  for (std::size_t j = 0; j < c.p; ++j)
    EXPECT_NEAR(got.b[j], want.b[j], 1e-9) << "b(" << j + 1 << ")";
  EXPECT_NEAR(got.log_likelihood, half_normal_log_likelihood(c.n, want.m), 1e-10 * c.n);
  EXPECT_GE(got.active, 1);
  EXPECT_LE(got.active, static_cast<std::int32_t>(c.p));
  EXPECT_LE(got.max_violation, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Cases, AgainstBruteForce,
                         ::testing::Values(BruteCase{"p1_upper", 30, 1, 1, true, 1},
                                           BruteCase{"p1_lower", 30, 1, 2, false, -1},
                                           BruteCase{"p2_upper_skewed", 40, 2, 3, true, 1},
                                           BruteCase{"p2_lower_skewed", 40, 2, 4, true, -1},
                                           BruteCase{"p2_upper_normal", 40, 2, 5, false, 1},
                                           BruteCase{"p3_upper", 22, 3, 6, true, 1},
                                           BruteCase{"p3_lower", 22, 3, 7, false, -1},
                                           BruteCase{"p4_lower", 16, 4, 8, true, -1}),
                         [](const auto& info) { return info.param.name; });

TEST(HalfNormalLimit, OneColumnIsTheSmallestResponse) {
  const Vec y = {3.0, 1.25, 7.5, 1.25, 2.0};
  const Vec x(y.size(), 1.0);
  for (const int side : {1, -1}) {
    const half_normal::Limit got = half_normal::limit({x, y.size(), 1}, y, side);
    ASSERT_TRUE(got.ok) << got.problem.message;
    const double b = side > 0 ? 1.25 : 7.5;
    EXPECT_EQ(got.b[0], b);
    double sum_sq = 0.0;
    for (const double v : y) sum_sq += (v - b) * (v - b);
    EXPECT_DOUBLE_EQ(got.m, sum_sq / 5.0);
  }
}

// Every record twice, and many records on one line: ties in the ratio test
// and dependent candidate constraints.
TEST(HalfNormalLimit, TiedAndDuplicatedRecords) {
  const Problem base = make_problem(15, 3, 11, true);
  Problem doubled{30, 3, Vec(90), Vec(30)};
  for (std::size_t j = 0; j < 3; ++j) {
    for (std::size_t i = 0; i < 15; ++i) {
      doubled.x[j * 30 + i] = base.x[j * 15 + i];
      doubled.x[j * 30 + 15 + i] = base.x[j * 15 + i];
    }
  }
  for (std::size_t i = 0; i < 15; ++i) doubled.y[i] = doubled.y[15 + i] = base.y[i];
  const half_normal::Limit once = half_normal::limit(base.view(), base.y, 1);
  const half_normal::Limit twice = half_normal::limit(doubled.view(), doubled.y, 1);
  ASSERT_TRUE(once.ok && twice.ok) << twice.problem.message;
  EXPECT_NEAR(twice.m, once.m, 1e-12 * once.m);
  for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(twice.b[j], once.b[j], 1e-10);

  // Half the records exactly on the plane y = 1 + x2 - x3, the rest above it.
  Problem lined = make_problem(40, 3, 12, true);
  for (std::size_t i = 0; i < 40; ++i) {
    const double plane = 1.0 + lined.x[40 + i] - lined.x[80 + i];
    lined.y[i] = i % 2 == 0 ? plane : plane + 0.5 + 0.01 * static_cast<double>(i);
  }
  const half_normal::Limit got = half_normal::limit(lined.view(), lined.y, 1);
  ASSERT_TRUE(got.ok) << got.problem.message;
  const Brute want = brute_force(lined, 1);
  EXPECT_NEAR(got.m, want.m, 1e-12 * want.m);
}

TEST(HalfNormalLimit, InvalidDesignsAreReported) {
  const Problem t = make_problem(10, 2, 13, true);
  // Two equal columns are no failure: the second is left out.
  Vec same(30);
  for (std::size_t i = 0; i < 10; ++i) {
    same[i] = 1.0;
    same[10 + i] = same[20 + i] = t.x[10 + i];
  }
  const half_normal::Limit deficient = half_normal::limit({same, 10, 3}, t.y, 1);
  const half_normal::Limit full = half_normal::limit(t.view(), t.y, 1);
  ASSERT_TRUE(deficient.ok && full.ok) << deficient.problem.message;
  EXPECT_EQ(deficient.dropped, (std::vector<bool>{false, false, true}));
  EXPECT_NEAR(deficient.m, full.m, 1e-13 * full.m);
  // Fewer records than coefficients.
  const Problem small = make_problem(2, 3, 14, true);
  EXPECT_EQ(half_normal::limit(small.view(), small.y, 1).problem.status,
            skewreg::Status::invalid_data);
  // The first column not all ones, a bad side, a non-finite response.
  Vec shifted = t.x;
  shifted[3] = 2.0;
  EXPECT_FALSE(half_normal::limit({shifted, 10, 2}, t.y, 1).ok);
  EXPECT_FALSE(half_normal::limit(t.view(), t.y, 0).ok);
  Vec bad_y = t.y;
  bad_y[4] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(half_normal::limit(t.view(), bad_y, 1).ok);
  // An exact fit: every residual zero.
  Vec line(10);
  for (std::size_t i = 0; i < 10; ++i) line[i] = 2.0 + 3.0 * t.x[10 + i];
  EXPECT_EQ(half_normal::limit(t.view(), line, -1).problem.status, skewreg::Status::exact_fit);
}

TEST(HalfNormalLimit, CentredParameters) {
  const Problem t = make_problem(50, 2, 15, true);
  for (const int side : {1, -1}) {
    const half_normal::Limit got = half_normal::limit(t.view(), t.y, side);
    ASSERT_TRUE(got.ok);
    const Vec cp = half_normal::centred(got);
    ASSERT_EQ(cp.size(), 4u);
    const double omega = std::sqrt(got.m);
    EXPECT_NEAR(cp[0], got.b[0] + side * omega * std::sqrt(2.0 / std::numbers::pi),
                1e-15 * (1 + std::abs(cp[0])));
    EXPECT_EQ(cp[1], got.b[1]);
    EXPECT_NEAR(cp[2], omega * std::sqrt(1.0 - 2.0 / std::numbers::pi), 1e-15);
    const double skewness =
        std::sqrt(2.0) * (4.0 - std::numbers::pi) / std::pow(std::numbers::pi - 2.0, 1.5);
    EXPECT_NEAR(cp[3], side * skewness, 1e-15);
  }
  EXPECT_TRUE(half_normal::centred(half_normal::Limit{}).empty());
}

// Centred parameters of the direct ones (location, omega, lambda), with the
// skewness written out from delta.
Vec centred_from_direct(Vec location, double omega, double lambda) {
  const double delta = lambda / std::sqrt(1.0 + lambda * lambda);
  const double mean = std::sqrt(2.0 / std::numbers::pi) * delta;
  const double sd = std::sqrt(1.0 - mean * mean);
  location[0] += omega * mean;
  location.push_back(omega * sd);
  location.push_back(0.5 * (4.0 - std::numbers::pi) * mean * mean * mean / (sd * sd * sd));
  return location;
}

// The skew-normal log-likelihood stays below the limit and approaches it: at
// the limit's direct coefficients, shifted by omega log(lambda)/lambda so that
// the active records' factor Phi(lambda e/omega) tends to 1, and at the
// limit's centred beta and sigma with the skewness just inside the bound.
TEST(HalfNormalLimit, SkewNormalLikelihoodApproachesTheLimitFromBelow) {
  for (const int side : {1, -1}) {
    const Problem t = make_problem(40, 3, 16 + side, true);
    const half_normal::Limit lim = half_normal::limit(t.view(), t.y, side);
    ASSERT_TRUE(lim.ok);
    const double omega = std::sqrt(lim.m);
    double previous_gap = std::numeric_limits<double>::infinity();
    for (const double lambda : {10.0, 100.0, 1000.0, 10000.0}) {
      Vec location = lim.b;
      location[0] -= side * omega * std::log(lambda) / lambda;
      const Vec cp = centred_from_direct(location, omega, side * lambda);
      const double log_likelihood = -0.5 * quor::quor_dev(cp, t.view(), t.y);
      const double gap = lim.log_likelihood - log_likelihood;
      EXPECT_GT(gap, 0.0) << "lambda = " << lambda;
      EXPECT_LT(gap, previous_gap) << "lambda = " << lambda;
      previous_gap = gap;
    }
    EXPECT_LT(previous_gap, 0.05);

    Vec cp = half_normal::centred(lim);
    for (const double below : {1e-3, 1e-5, 1e-7}) {
      cp.back() = side * (half_normal::HALF_NORMAL_SKEWNESS - below);
      const double log_likelihood = -0.5 * quor::quor_dev(cp, t.view(), t.y);
      EXPECT_LT(log_likelihood, lim.log_likelihood) << "gamma1 " << cp.back();
    }
  }
}

// A larger problem, beyond brute force: the optimality conditions checked
// directly. With A the records at residual 0, X'e = side A' mu must hold with
// mu >= 0 (stationarity and dual feasibility); mu is found by least squares
// on the active rows, and its residual must vanish.
TEST(HalfNormalLimit, LargeProblemSatisfiesTheOptimalityConditions) {
  for (const int side : {1, -1}) {
    const Problem t = make_problem(5000, 6, 30 + side, side > 0);
    const half_normal::Limit got = half_normal::limit(t.view(), t.y, side);
    ASSERT_TRUE(got.ok) << got.problem.message;
    const std::size_t n = t.n;
    const std::size_t p = t.p;
    Vec e(n);
    std::vector<std::size_t> active;
    double y_max = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      e[i] = t.y[i];
      for (std::size_t j = 0; j < p; ++j) e[i] -= t.x[j * n + i] * got.b[j];
      EXPECT_GE(side * e[i], -1e-12) << "record " << i;
      if (std::abs(e[i]) <= 1e-12) active.push_back(i);
      y_max = std::max(y_max, std::abs(t.y[i]));
    }
    ASSERT_EQ(static_cast<std::int32_t>(active.size()), got.active);
    // Normal equations of min |side A' mu - X'e| over mu.
    const std::size_t k = active.size();
    Vec xte(p, 0.0);
    for (std::size_t j = 0; j < p; ++j) {
      for (std::size_t i = 0; i < n; ++i) xte[j] += t.x[j * n + i] * e[i];
    }
    Vec a(k * k, 0.0);
    Vec mu(k, 0.0);
    for (std::size_t q = 0; q < k; ++q) {
      for (std::size_t r = 0; r < k; ++r) {
        for (std::size_t j = 0; j < p; ++j)
          a[q * k + r] += t.x[j * n + active[q]] * t.x[j * n + active[r]];
      }
      for (std::size_t j = 0; j < p; ++j) mu[q] += side * t.x[j * n + active[q]] * xte[j];
    }
    ASSERT_TRUE(gauss_solve(a, mu, k));
    double scale = 0.0;
    for (const double v : e) scale += std::abs(v);
    for (std::size_t q = 0; q < k; ++q) EXPECT_GT(mu[q], 0.0) << "multiplier " << q;
    for (std::size_t j = 0; j < p; ++j) {
      double fitted = 0.0;
      for (std::size_t q = 0; q < k; ++q) fitted += side * t.x[j * n + active[q]] * mu[q];
      EXPECT_NEAR(fitted, xte[j], 1e-10 * scale) << "column " << j + 1;
    }
    EXPECT_NEAR(
        got.m,
        [&] {
          double sum = 0.0;
          for (const double v : e) sum += v * v;
          return sum / static_cast<double>(n);
        }(),
        1e-14 * got.m);
  }
}

// ---- Degenerate data: ties, counts, outliers, records on the bound beyond p

// A design given by its rows and responses (the constant added in front).
struct Degenerate {
  std::string name;
  Problem t;
};

Problem from_rows(const std::vector<Vec>& rows, const Vec& y) {
  const std::size_t n = rows.size();
  const std::size_t p = rows.front().size() + 1;
  Problem t{n, p, Vec(n * p, 1.0), y};
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 1; j < p; ++j) t.x[j * n + i] = rows[i][j - 1];
  }
  return t;
}

// The optimality conditions of the limit at b, checked with multipliers
// found here: residuals of the required sign (primal feasibility);
// multipliers mu >= 0 only on records on the bound (dual feasibility and
// complementary slackness) with X'(y - X b) = side X_B' mu (stationarity),
// mu found by projected coordinate descent on the normal equations of that
// system over the distinct rows on the bound; and m the mean square of the
// residuals. Residuals in long double.
void expect_optimal(const Problem& t, int side, const half_normal::Limit& got,
                    const std::string& what) {
  ASSERT_TRUE(got.ok) << what << ": " << got.problem.message;
  const std::size_t n = t.n;
  const std::size_t p = t.p;
  ASSERT_EQ(got.b.size(), p) << what;
  std::vector<long double> e(n);
  std::vector<Vec> bound_rows;
  long double sum_sq = 0.0L;
  for (std::size_t i = 0; i < n; ++i) {
    long double r = t.y[i];
    long double size = std::fabs(static_cast<long double>(t.y[i]));
    for (std::size_t j = 0; j < p; ++j) {
      const long double term = static_cast<long double>(t.x[j * n + i]) * got.b[j];
      r -= term;
      size += std::fabs(term);
    }
    e[i] = r;
    sum_sq += r * r;
    EXPECT_GE(static_cast<double>(side * r), -1e-12 * static_cast<double>(size))
        << what << ": record " << i << " on the wrong side";
    if (side * r <= 1e-11L * size) {
      Vec row(p);
      for (std::size_t j = 0; j < p; ++j) row[j] = t.x[j * n + i];
      if (std::find(bound_rows.begin(), bound_rows.end(), row) == bound_rows.end())
        bound_rows.push_back(row);
    }
  }
  ASSERT_FALSE(bound_rows.empty()) << what << ": no record on the bound";
  // g = X'e and its scale sum_i |x_i| |e_i|.
  Vec g(p, 0.0);
  double scale = 0.0;
  for (std::size_t j = 0; j < p; ++j) {
    long double sum = 0.0L;
    for (std::size_t i = 0; i < n; ++i) {
      sum += static_cast<long double>(t.x[j * n + i]) * e[i];
      scale = std::max(scale, std::abs(t.x[j * n + i] * static_cast<double>(e[i])));
    }
    g[j] = static_cast<double>(sum);
  }
  double abs_sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    double row_max = 0.0;
    for (std::size_t j = 0; j < p; ++j) row_max = std::max(row_max, std::abs(t.x[j * n + i]));
    abs_sum += row_max * std::abs(static_cast<double>(e[i]));
  }
  // min |side A' mu - g|^2 over mu >= 0 by coordinate descent, A the rows on the bound.
  const std::size_t k = bound_rows.size();
  Vec mu(k, 0.0);
  Vec fit(p, 0.0);  // side A' mu
  for (int sweep = 0; sweep < 200000; ++sweep) {
    double change = 0.0;
    for (std::size_t a = 0; a < k; ++a) {
      double num = 0.0;
      double den = 0.0;
      for (std::size_t j = 0; j < p; ++j) {
        num += side * bound_rows[a][j] * (g[j] - fit[j]);
        den += bound_rows[a][j] * bound_rows[a][j];
      }
      const double updated = std::max(0.0, mu[a] + num / den);
      const double delta = updated - mu[a];
      if (delta != 0.0) {
        for (std::size_t j = 0; j < p; ++j) fit[j] += side * bound_rows[a][j] * delta;
        mu[a] = updated;
        change = std::max(change, std::abs(delta) * std::sqrt(den));
      }
    }
    if (change <= 1e-15 * abs_sum) break;
  }
  for (std::size_t j = 0; j < p; ++j) {
    EXPECT_NEAR(fit[j], g[j], 1e-10 * abs_sum) << what << ": stationarity in column " << j + 1;
  }
  for (const double v : mu) EXPECT_GE(v, 0.0) << what;
  const long double m = sum_sq / static_cast<long double>(n);
  const double omega = static_cast<double>(std::sqrt(m));
  if (m < std::numeric_limits<double>::max()) {
    EXPECT_NEAR(got.m, static_cast<double>(m), 1e-13 * static_cast<double>(m)) << what;
  }
  EXPECT_NEAR(got.omega, omega, 1e-13 * omega) << what;
  const double dn = static_cast<double>(n);
  const double log_likelihood =
      dn * (std::log(2.0) - 0.5 * std::log(2.0 * std::numbers::pi) - 0.5) -
      0.5 * dn * static_cast<double>(std::log(m));
  EXPECT_NEAR(got.log_likelihood, log_likelihood, 1e-12 * std::abs(log_likelihood)) << what;
  EXPECT_LE(got.max_violation, 1e-11 * omega) << what;
}

std::vector<Degenerate> degenerate_cases() {
  std::vector<Degenerate> cases;
  // Ties at the minimum of one group of a binary covariate.
  cases.push_back({"ties_in_one_group",
                   from_rows({{0}, {0}, {0}, {0}, {0}, {0}, {1}, {1}, {1}, {1}, {1}, {1}},
                             {0.5, 0.5, 0.5, 1.0, 2.0, 3.0, 1.0, 1.7, 2.2, 3.0, 4.0, 6.0})});
  // Ties at the minimum (and maximum) of every group of a four-level covariate.
  {
    std::vector<Vec> rows;
    Vec y;
    for (int level = 0; level < 4; ++level) {
      for (const double v : {0.0, 0.0, 0.0, 1.0, 2.0, 2.0, 5.0}) {
        rows.push_back({static_cast<double>(level)});
        y.push_back(v + (level == 2 ? 1.0 : 0.0));
      }
    }
    cases.push_back({"ties_in_several_groups", from_rows(rows, y)});
  }
  // Ten records: x in {0, 1} and two zeros of y in each group (twice).
  cases.push_back({"ten_records_two_zeros_per_group",
                   from_rows({{0}, {0}, {0}, {0}, {0}, {1}, {1}, {1}, {1}, {1}},
                             {0.0, 0.0, 1.0, 2.0, 5.0, 0.0, 0.0, 2.0, 3.0, 4.0})});
  cases.push_back({"ten_records_two_zeros_per_group_again",
                   from_rows({{0}, {0}, {0}, {0}, {0}, {1}, {1}, {1}, {1}, {1}},
                             {0.0, 0.0, 1.5, 2.0, 3.2, 0.0, 0.0, 2.1, 4.0, 5.0})});
  // A binary and a continuous covariate, responses rounded to one decimal.
  {
    std::mt19937_64 generator(41);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::exponential_distribution<double> exponential(1.0);
    std::vector<Vec> rows;
    Vec y;
    for (int i = 0; i < 60; ++i) {
      const double group = i % 2;
      const double u = std::round(10.0 * uniform(generator)) / 10.0;
      rows.push_back({group, u});
      y.push_back(std::round(10.0 * (1.0 + group + 0.5 * u + exponential(generator))) / 10.0);
    }
    cases.push_back({"binary_and_rounded_covariate", from_rows(rows, y)});
  }
  // Counts with many zeros against a discrete covariate, and against that
  // and a binary one.
  for (const bool two : {false, true}) {
    std::mt19937_64 generator(two ? 43 : 42);
    std::geometric_distribution<int> counts(0.55);
    std::vector<Vec> rows;
    Vec y;
    for (int i = 0; i < 400; ++i) {
      const double level = i % 5;
      const double flag = (i / 5) % 2;
      rows.push_back(two ? Vec{level, flag} : Vec{level});
      y.push_back(static_cast<double>(counts(generator)) + (level > 2 ? 1.0 : 0.0));
    }
    cases.push_back(
        {two ? "counts_two_covariates" : "counts_discrete_covariate", from_rows(rows, y)});
  }
  // n = p + 2 with ties.
  cases.push_back({"n_is_p_plus_2_with_ties",
                   from_rows({{0, 1}, {0, 1}, {1, 0}, {1, 2}, {2, 1}}, {1.0, 1.0, 1.0, 3.0, 1.0})});
  // Six records on one line and six above it: more on the bound than
  // coefficients, every row in the span of two of them.
  {
    std::vector<Vec> rows;
    Vec y;
    for (int i = 0; i < 12; ++i) {
      rows.push_back({static_cast<double>(i % 6)});
      y.push_back(1.0 + 2.0 * (i % 6) + (i < 6 ? 0.0 : 0.25 * (i - 5)));
    }
    cases.push_back({"six_on_one_line", from_rows(rows, y)});
  }
  // Every record three times.
  {
    const Problem base = make_problem(20, 3, 44, true);
    std::vector<Vec> rows;
    Vec y;
    for (int copy = 0; copy < 3; ++copy) {
      for (std::size_t i = 0; i < 20; ++i) {
        rows.push_back({base.x[20 + i], base.x[40 + i]});
        y.push_back(base.y[i]);
      }
    }
    cases.push_back({"every_record_three_times", from_rows(rows, y)});
  }
  // One outlier of 1e10 to 1e200, of either sign, among ordinary records.
  for (const double size : {1e10, 1e15, 1e18, 1e50, 1e100, 1e200}) {
    for (const double sign : {1.0, -1.0}) {
      Problem t = make_problem(30, 2, 45, true);
      t.y[7] = sign * size;
      cases.push_back({std::string(sign > 0 ? "outlier_plus_1e" : "outlier_minus_1e") +
                           std::to_string(static_cast<int>(std::lround(std::log10(size)))),
                       t});
    }
  }
  // An outlier in one group of a binary covariate with ties.
  {
    Problem t = from_rows({{0}, {0}, {0}, {0}, {0}, {1}, {1}, {1}, {1}, {1}},
                          {0.0, 0.0, 1.5, 2.0, 1e150, 0.0, 0.0, 2.1, 4.0, 5.0});
    cases.push_back({"outlier_in_a_tied_group", t});
  }
  return cases;
}

TEST(HalfNormalLimit, DegenerateDataMeetTheOptimalityConditions) {
  for (const Degenerate& c : degenerate_cases()) {
    for (const int side : {1, -1}) {
      const std::string what = c.name + (side > 0 ? " (side +1)" : " (side -1)");
      const half_normal::Limit got = half_normal::limit(c.t.view(), c.t.y, side);
      expect_optimal(c.t, side, got, what);
      EXPECT_LE(got.binding, static_cast<std::int32_t>(c.t.p)) << what;
      EXPECT_GE(got.active, got.binding) << what;
      // Small problems of ordinary scale: the same solution as the search
      // over every set of at most p records on the bound.
      double y_max = 0.0;
      for (const double v : c.t.y) y_max = std::max(y_max, std::abs(v));
      if (c.t.n <= 30 && y_max < 1e3) {
        const Brute want = brute_force(c.t, side);
        ASSERT_TRUE(std::isfinite(want.m)) << what;
        EXPECT_NEAR(got.m, want.m, 1e-12 * want.m) << what;
        double b_max = 1.0;
        for (const double v : want.b) b_max = std::max(b_max, std::abs(v));
        for (std::size_t j = 0; j < c.t.p; ++j)
          EXPECT_NEAR(got.b[j], want.b[j], 1e-9 * b_max) << what;
      }
    }
  }
}

// Wide designs, a few more records than columns (about half the records end
// on the bound, more than the residual degrees of freedom): the optimality
// conditions checked from scratch, on continuous covariates, on rounded ones
// (ties among the rows' entries) and with a record repeated, in a few
// steps.
TEST(HalfNormalLimit, WideDesignsMeetTheOptimalityConditions) {
  struct Wide {
    std::string name;
    std::size_t n, p;
    unsigned seed;
    bool skewed, rounded, repeated;
  };
  const std::vector<Wide> cases = {
      {"70_by_60", 70, 60, 11, true, false, false},
      {"48_by_40_symmetric", 48, 40, 12, false, false, false},
      {"90_by_80_rounded", 90, 80, 13, true, true, false},
      {"70_by_60_repeated_record", 70, 60, 14, true, false, true},
  };
  for (const Wide& c : cases) {
    Problem t = make_problem(c.n, c.p, c.seed, c.skewed);
    if (c.rounded) {
      for (std::size_t i = c.n; i < c.n * c.p; ++i) t.x[i] = std::round(2.0 * t.x[i]) / 2.0;
    }
    if (c.repeated) {
      for (std::size_t j = 0; j < c.p; ++j) t.x[j * c.n + c.n - 1] = t.x[j * c.n];
      t.y[c.n - 1] = t.y[0];
    }
    for (const int side : {1, -1}) {
      const std::string what = c.name + (side > 0 ? " (side +1)" : " (side -1)");
      const half_normal::Limit got = half_normal::limit(t.view(), t.y, side);
      expect_optimal(t, side, got, what);
      EXPECT_GT(got.active, static_cast<std::int32_t>(c.n - c.p)) << what;
      EXPECT_LE(got.iterations, 20) << what;
    }
  }
}

// The counts case at the scale of real data: many records tied at zero,
// all found in a round or two of candidates.
TEST(HalfNormalLimit, ManyTiedRecordsInFewRounds) {
  std::mt19937_64 generator(46);
  std::geometric_distribution<int> counts(0.4);
  std::vector<Vec> rows;
  Vec y;
  for (int i = 0; i < 20000; ++i) {
    const double level = i % 4;
    rows.push_back({level});
    y.push_back(static_cast<double>(counts(generator)));
  }
  const Problem t = from_rows(rows, y);
  for (const int side : {1, -1}) {
    const half_normal::Limit got = half_normal::limit(t.view(), t.y, side);
    expect_optimal(t, side, got, side > 0 ? "side +1" : "side -1");
    if (side > 0) {
      EXPECT_GT(got.active, 1000);  // the zeros
    }
    EXPECT_LE(got.rounds, 3);
  }
}

// Dependent columns are left out as the fit leaves out aliased covariates
// (a later column that is a combination of earlier ones): the residuals,
// m and the log-likelihood are those of the kept columns.
TEST(HalfNormalLimit, DependentColumnsAreLeftOut) {
  const Problem kept = make_problem(40, 3, 47, true);
  Problem wider{40, 5, Vec(200), kept.y};
  for (std::size_t i = 0; i < 40; ++i) {
    wider.x[i] = 1.0;
    wider.x[40 + i] = kept.x[40 + i];
    wider.x[80 + i] = 2.0 * kept.x[40 + i] - 1.0;  // dependent on the first two
    wider.x[120 + i] = kept.x[80 + i];
    wider.x[160 + i] = kept.x[40 + i] + kept.x[80 + i];  // dependent on earlier ones
  }
  for (const int side : {1, -1}) {
    const half_normal::Limit narrow = half_normal::limit(kept.view(), kept.y, side);
    const half_normal::Limit got = half_normal::limit(wider.view(), wider.y, side);
    ASSERT_TRUE(narrow.ok && got.ok) << got.problem.message;
    EXPECT_EQ(got.dropped, (std::vector<bool>{false, false, true, false, true}));
    EXPECT_EQ(got.b[2], 0.0);
    EXPECT_EQ(got.b[4], 0.0);
    EXPECT_NEAR(got.b[0], narrow.b[0], 1e-10 * std::abs(narrow.b[0]));
    EXPECT_NEAR(got.b[1], narrow.b[1], 1e-10 * std::abs(narrow.b[1]));
    EXPECT_NEAR(got.b[3], narrow.b[2], 1e-10 * std::abs(narrow.b[2]));
    EXPECT_NEAR(got.m, narrow.m, 1e-12 * narrow.m);
    expect_optimal(wider, side, got, "wider");
  }
}

// The half-normal quantile residual Phi^-1(F(e)), F(e) = 2 Phi(e/omega) - 1
// on side +1 (F(e) = 2 Phi(e/omega) on side -1), checked through Phi
// written with erfc: Phi(Q) against F in the lower tail and 1 - Phi(Q)
// against 1 - F = erfc(z/sqrt 2) in the upper one.
TEST(HalfNormalLimit, QuantileResidualsOfTheHalfNormalLaw) {
  const double omega = 1.7;
  const auto phi = [](double q) { return 0.5 * std::erfc(-q / std::sqrt(2.0)); };
  for (const double z :
       {1e-300, 1e-12, 1e-3, 0.1, 0.5, 0.6744, 0.6746, 1.0, 2.5, 8.0, 20.0, 37.0}) {
    for (const int side : {1, -1}) {
      const double e = side * z * omega;
      const double got = half_normal::quantile_residual(e, std::abs(e), omega, side);
      ASSERT_TRUE(std::isfinite(got)) << z;
      // Side -1 mirrors side +1.
      const double q = side * got;
      const double lower = std::erf(z / std::sqrt(2.0));
      if (lower <= 0.5) {
        EXPECT_NEAR(phi(q), lower, 1e-13 * lower) << "z = " << z;
      } else {
        const double upper = std::erfc(z / std::sqrt(2.0));
        EXPECT_NEAR(phi(-q), upper, 1e-12 * upper) << "z = " << z;
      }
    }
  }
  // Far in the upper tail the residual still grows like z.
  const double far = half_normal::quantile_residual(60.0 * omega, 60.0 * omega, omega, 1);
  EXPECT_GT(far, 59.0);
  EXPECT_LT(far, 60.0);
  // Records on the bound, to rounding, and beyond it.
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(half_normal::quantile_residual(0.0, 3.0, omega, 1), -inf);
  EXPECT_EQ(half_normal::quantile_residual(1e-15, 3.0, omega, 1), -inf);
  EXPECT_EQ(half_normal::quantile_residual(-1e-3, 3.0, omega, 1), -inf);
  EXPECT_EQ(half_normal::quantile_residual(0.0, 3.0, omega, -1), inf);
  EXPECT_EQ(half_normal::quantile_residual(1e-15, 3.0, omega, -1), inf);
  EXPECT_TRUE(std::isnan(half_normal::quantile_residual(1.0, 1.0, 0.0, 1)));
  EXPECT_TRUE(std::isnan(half_normal::quantile_residual(1.0, 1.0, omega, 0)));
}

}  // namespace
