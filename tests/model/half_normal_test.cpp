// The half-normal limit: the one-signed least-squares solution against a
// brute-force search over active sets, the p = 1 closed form, degenerate and
// invalid designs, the centred parameters, and the skew-normal deviance
// approaching the limit from below.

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
    for (std::size_t j = 1; j < p; ++j) mean += (0.3 * static_cast<double>(j) - 0.4) * t.x[j * n + i];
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
  return dn * (std::log(2.0) - 0.5 * std::log(2.0 * std::numbers::pi) - 0.5) - 0.5 * dn * std::log(m);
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
  for (std::size_t j = 0; j < c.p; ++j) EXPECT_NEAR(got.b[j], want.b[j], 1e-9) << "b(" << j + 1 << ")";
  EXPECT_NEAR(got.log_likelihood, half_normal_log_likelihood(c.n, want.m), 1e-10 * c.n);
  EXPECT_GE(got.active, 1);
  EXPECT_LE(got.active, static_cast<std::int32_t>(c.p));
  EXPECT_LE(got.max_violation, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AgainstBruteForce,
    ::testing::Values(BruteCase{"p1_upper", 30, 1, 1, true, 1}, BruteCase{"p1_lower", 30, 1, 2, false, -1},
                      BruteCase{"p2_upper_skewed", 40, 2, 3, true, 1},
                      BruteCase{"p2_lower_skewed", 40, 2, 4, true, -1},
                      BruteCase{"p2_upper_normal", 40, 2, 5, false, 1},
                      BruteCase{"p3_upper", 22, 3, 6, true, 1}, BruteCase{"p3_lower", 22, 3, 7, false, -1},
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
  // Two equal columns.
  Vec same(30);
  for (std::size_t i = 0; i < 10; ++i) {
    same[i] = 1.0;
    same[10 + i] = same[20 + i] = t.x[10 + i];
  }
  const half_normal::Limit deficient = half_normal::limit({same, 10, 3}, t.y, 1);
  EXPECT_FALSE(deficient.ok);
  EXPECT_EQ(deficient.problem.status, skewreg::Status::invalid_data);
  EXPECT_NE(deficient.problem.message.find("rank deficient"), std::string::npos);
  // Fewer records than coefficients.
  const Problem small = make_problem(2, 3, 14, true);
  EXPECT_EQ(half_normal::limit(small.view(), small.y, 1).problem.status, skewreg::Status::invalid_data);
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
    EXPECT_NEAR(cp[0], got.b[0] + side * omega * std::sqrt(2.0 / std::numbers::pi), 1e-15 * (1 + std::abs(cp[0])));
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
        for (std::size_t j = 0; j < p; ++j) a[q * k + r] += t.x[j * n + active[q]] * t.x[j * n + active[r]];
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
    EXPECT_NEAR(got.m, [&] {
      double sum = 0.0;
      for (const double v : e) sum += v * v;
      return sum / static_cast<double>(n);
    }(), 1e-14 * got.m);
  }
}

}  // namespace
