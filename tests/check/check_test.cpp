// The skewness check on simulated intercept-only samples, each against an
// independent maximization of the skew-normal likelihood written here: the
// density's own formula, a fine grid in gamma1 with a damped Newton solve
// for location and scale at each point, the half-normal limits in closed
// form, and bisection for the interval's ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "fit_internal.hpp"
#include "mple.hpp"
#include "profile.hpp"
#include "skewreg/check.hpp"

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double END = 0.995271746431;  // the admitted region's end
// Upper 5% point of chi-squared with one degree of freedom (tables).
constexpr double CHI2_95 = 3.841458820694124;
constexpr int FINE_POINTS = 4001;

// y(i) = 1 + 2 z(i), z skew-normal with shape lambda, by the representation
// z = delta |u0| + sqrt(1 - delta^2) u1.
std::vector<double> sample(int n, double lambda, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> nd;
  const double delta = lambda / std::sqrt(1.0 + lambda * lambda);
  std::vector<double> y(static_cast<std::size_t>(n));
  for (double& v : y) {
    const double u0 = nd(gen);
    const double u1 = nd(gen);
    v = 1.0 + 2.0 * (delta * std::fabs(u0) + std::sqrt(1.0 - delta * delta) * u1);
  }
  return y;
}

// log Phi(x) and phi(x)/Phi(x); below -30 the Mills-ratio series
// Phi(x) ~ phi(x)/(-x) (1 - 1/x^2 + 3/x^4 - 15/x^6).
double log_cdf(double x) {
  if (x > -30.0) return std::log(0.5 * std::erfc(-x / std::sqrt(2.0)));
  const double s = 1.0 - 1.0 / (x * x) + 3.0 / std::pow(x, 4) - 15.0 / std::pow(x, 6);
  return -x * x / 2.0 - std::log(-x) - 0.5 * std::log(2.0 * PI) + std::log(s);
}
double mills(double x) {
  if (x > -30.0)
    return std::exp(-x * x / 2.0) / std::sqrt(2.0 * PI) / (0.5 * std::erfc(-x / std::sqrt(2.0)));
  const double s = 1.0 - 1.0 / (x * x) + 3.0 / std::pow(x, 4) - 15.0 / std::pow(x, 6);
  return -x / s;
}

// The shape of skewness g: bisection for delta in gamma1(delta) = g.
double lambda_of(double g) {
  const double b = std::sqrt(2.0 / PI);
  const auto skew = [&](double d) {
    const double m = b * d;
    return (4.0 - PI) / 2.0 * m * m * m / std::pow(1.0 - m * m, 1.5);
  };
  double lo = 0.0, hi = 1.0;
  for (int i = 0; i < 200; ++i) {
    const double mid = (lo + hi) / 2.0;
    (skew(mid) < std::fabs(g) ? lo : hi) = mid;
  }
  const double d = (lo + hi) / 2.0;
  return std::copysign(d / std::sqrt(1.0 - d * d), g);
}

// The maximum of the log-likelihood over location and scale at shape
// lambda, in the concave parametrization a = 1/omega, c = xi/omega
// (z = a y - c), by Newton steps halved until the likelihood rises.
struct Inner {
  double a, c;
};
double loglik(const std::vector<double>& y, double lambda, double a, double c) {
  double s = 0.0;
  for (const double v : y) {
    const double z = a * v - c;
    s += std::log(2.0 * a) - 0.5 * std::log(2.0 * PI) - z * z / 2.0 + log_cdf(lambda * z);
  }
  return s;
}
double profile(const std::vector<double>& y, double g, Inner& at) {
  const double lambda = lambda_of(g);
  double f = loglik(y, lambda, at.a, at.c);
  for (int it = 0; it < 200; ++it) {
    double ga = 0, gc = 0, haa = 0, hac = 0, hcc = 0;
    for (const double v : y) {
      const double z = at.a * v - at.c;
      const double m1 = mills(lambda * z);
      const double m2 = -m1 * (lambda * z + m1);
      const double d1 = -z + lambda * m1;
      const double d2 = -1.0 + lambda * lambda * m2;
      ga += 1.0 / at.a + d1 * v;
      gc += -d1;
      haa += -1.0 / (at.a * at.a) + d2 * v * v;
      hac += -d2 * v;
      hcc += d2;
    }
    const double det = haa * hcc - hac * hac;
    const double sa = -(hcc * ga - hac * gc) / det;
    const double sc = -(-hac * ga + haa * gc) / det;
    double t = 1.0;
    bool moved = false;
    for (int h = 0; h < 60; ++h, t /= 2.0) {
      const double na = at.a + t * sa;
      if (!(na > 0.0)) continue;
      const double nf = loglik(y, lambda, na, at.c + t * sc);
      if (nf >= f) {
        moved = nf > f;
        at = Inner{na, at.c + t * sc};
        f = nf;
        break;
      }
    }
    if (!moved || std::fabs(sa * ga + sc * gc) < 1e-14) break;
  }
  return f;
}

// The half-normal limit on side s of an intercept-only model in closed form.
double limit(const std::vector<double>& y, int s) {
  const double b =
      s > 0 ? *std::min_element(y.begin(), y.end()) : *std::max_element(y.begin(), y.end());
  double m = 0.0;
  for (const double v : y) m += (v - b) * (v - b);
  m /= static_cast<double>(y.size());
  const double n = static_cast<double>(y.size());
  return n * (std::log(2.0) - 0.5 * std::log(2.0 * PI) - 0.5) - n / 2.0 * std::log(m);
}

struct Reference {
  std::vector<double> g, ll;
  std::vector<Inner> at;
  double lower_limit, upper_limit;
  double best_interior = -INFINITY, best_interior_g = 0.0;
  int interior_maxima = 0;
  double supremum;
  std::vector<std::pair<double, double>> pieces;
};

Reference reference(const std::vector<double>& y) {
  Reference r;
  double mean = 0.0, ss = 0.0;
  for (const double v : y) mean += v;
  mean /= static_cast<double>(y.size());
  for (const double v : y) ss += (v - mean) * (v - mean);
  const double sd = std::sqrt(ss / static_cast<double>(y.size()));
  Inner start{1.0 / sd, mean / sd};
  // Grid t in (-1, 1), gamma1 = END sin(pi t / 2): crowded at the ends.
  r.g.resize(FINE_POINTS);
  r.ll.resize(FINE_POINTS);
  r.at.resize(FINE_POINTS);
  const int mid = FINE_POINTS / 2;
  for (int dir : {1, -1}) {
    Inner at = start;
    for (int i = mid; i >= 1 && i <= FINE_POINTS - 2; i += dir) {
      const double t = static_cast<double>(i - mid) / (mid + 0.5);
      r.g[i] = END * std::sin(PI / 2.0 * t);
      r.ll[i] = profile(y, r.g[i], at);
      r.at[i] = at;
    }
  }
  r.lower_limit = limit(y, -1);
  r.upper_limit = limit(y, 1);
  r.g.front() = -END;
  r.ll.front() = r.lower_limit;
  r.g.back() = END;
  r.ll.back() = r.upper_limit;
  // Interior maxima, refined by golden section between the neighbours.
  for (int i = 1; i + 1 < FINE_POINTS; ++i) {
    if (!(r.ll[i] >= r.ll[i - 1] && r.ll[i] >= r.ll[i + 1])) continue;
    ++r.interior_maxima;
    double a = r.g[i - 1], b = r.g[i + 1];
    const double phi = (std::sqrt(5.0) - 1.0) / 2.0;
    Inner at = r.at[i];
    for (int k = 0; k < 80; ++k) {
      const double x1 = b - phi * (b - a), x2 = a + phi * (b - a);
      Inner a1 = at, a2 = at;
      (profile(y, x1, a1) > profile(y, x2, a2) ? b : a) =
          (profile(y, x1, a1) > profile(y, x2, a2) ? x2 : x1);
    }
    const double gm = (a + b) / 2.0;
    const double lm = profile(y, gm, at);
    if (lm > r.best_interior) {
      r.best_interior = lm;
      r.best_interior_g = gm;
    }
  }
  r.supremum = std::max({r.best_interior, r.lower_limit, r.upper_limit});
  const double level = r.supremum - CHI2_95 / 2.0;
  const auto cross = [&](int in, int out) {
    double a = r.g[in], b = r.g[out];
    Inner at = r.at[in == 0 || in == FINE_POINTS - 1 ? out : in];
    for (int k = 0; k < 100; ++k) {
      const double m = (a + b) / 2.0;
      Inner w = at;
      (profile(y, m, w) >= level ? a : b) = m;
    }
    return (a + b) / 2.0;
  };
  for (int i = 0; i < FINE_POINTS; ++i) {
    if (r.ll[i] < level || (i > 0 && r.ll[i - 1] >= level)) continue;
    int j = i;
    while (j + 1 < FINE_POINTS && r.ll[j + 1] >= level) ++j;
    r.pieces.emplace_back(i == 0 ? -END : cross(i, i - 1),
                          j == FINE_POINTS - 1 ? END : cross(j, j + 1));
  }
  return r;
}

struct Case {
  const char* name;
  int n;
  double lambda;
  std::uint64_t seed;
  skewreg::Verdict verdict;
  bool refitted;
  bool at_limit;
};

const Case CASES[] = {
    // The fit converges at an interior maximum; the limit at +1 is higher.
    {"boundary_above_interior_maximum", 20, 5.0, 2, skewreg::Verdict::boundary, false, false},
    // No interior maximum: the profile rises to the end.
    {"monotone_to_boundary", 20, 5.0, 1, skewreg::Verdict::boundary, false, true},
    // Two interior maxima; the plain fit stops at the lower one.
    {"two_interior_maxima", 50, 5.0, 28, skewreg::Verdict::interior, true, false},
    {"clearly_interior", 50, 2.0, 2, skewreg::Verdict::interior, false, false},
    // Large enough for the profile's bounds to stand for the grid (see
    // BoundedCheck below).
    {"large_sample", 3000, 3.0, 5, skewreg::Verdict::interior, false, false},
};

class SkewnessCheckTest : public testing::TestWithParam<Case> {};

TEST_P(SkewnessCheckTest, AgreesWithAnIndependentMaximization) {
  const Case& k = GetParam();
  const std::vector<double> y = sample(k.n, k.lambda, k.seed);
  const std::vector<double> xy = skewreg::pack({}, y);
  const skewreg::Result fit =
      skewreg::fit_from(xy, k.n, 0, skewreg::least_squares_start(xy, k.n, 0));
  ASSERT_EQ(fit.status, skewreg::Status::ok);
  const skewreg::SkewnessCheck c = skewreg::check_skewness(xy, k.n, 0, fit);
  ASSERT_EQ(c.status, skewreg::Status::ok) << c.message;
  const Reference ref = reference(y);

  EXPECT_EQ(c.verdict, k.verdict);
  EXPECT_EQ(c.refitted, k.refitted);
  EXPECT_EQ(c.at_limit, k.at_limit);
  EXPECT_NEAR(c.supremum_log_likelihood, ref.supremum, 1e-6);
  const bool ref_boundary = ref.interior_maxima == 0 ||
                            std::max(ref.lower_limit, ref.upper_limit) > ref.best_interior + 1e-6;
  EXPECT_EQ(ref_boundary, k.verdict == skewreg::Verdict::boundary);
  if (k.at_limit) {
    EXPECT_EQ(ref.interior_maxima, 0);
    EXPECT_NEAR(c.reported.log_likelihood, ref.supremum, 1e-6);
    EXPECT_NEAR(std::fabs(c.reported.estimates.back()), END, 1e-12);
    EXPECT_TRUE(std::isnan(c.reported.standard_errors[0]));
  } else {
    EXPECT_NEAR(c.reported.log_likelihood, ref.best_interior, 1e-6);
    EXPECT_NEAR(c.reported.estimates.back(), ref.best_interior_g, 1e-4);
  }
  if (k.refitted) {
    EXPECT_GT(c.reported.log_likelihood, fit.log_likelihood + 0.01);
  }
  ASSERT_EQ(c.interval_pieces.size(), ref.pieces.size());
  for (std::size_t i = 0; i < ref.pieces.size(); ++i) {
    EXPECT_NEAR(c.interval_pieces[i].first, ref.pieces[i].first, 1e-6) << "piece " << i;
    EXPECT_NEAR(c.interval_pieces[i].second, ref.pieces[i].second, 1e-6) << "piece " << i;
  }
  EXPECT_EQ(c.interval_lower, c.interval_pieces.front().first);
  EXPECT_EQ(c.interval_upper, c.interval_pieces.back().second);
  // The profile: increasing gamma1, the ends at the limits, every value the
  // independent profile's to the comparison tolerance.
  ASSERT_EQ(c.profile_gamma1.size(), c.profile_log_likelihood.size());
  EXPECT_TRUE(std::is_sorted(c.profile_gamma1.begin(), c.profile_gamma1.end()));
  EXPECT_EQ(c.profile_gamma1.front(), -END);
  EXPECT_EQ(c.profile_gamma1.back(), END);
  EXPECT_NEAR(c.profile_log_likelihood.front(), ref.lower_limit, 1e-9);
  EXPECT_NEAR(c.profile_log_likelihood.back(), ref.upper_limit, 1e-9);
  for (std::size_t i = 1; i + 1 < c.profile_gamma1.size(); ++i) {
    Inner at{1.0, 0.0};
    const auto j =
        std::lower_bound(ref.g.begin(), ref.g.end(), c.profile_gamma1[i]) - ref.g.begin();
    at = ref.at[std::clamp<long>(j, 1, FINE_POINTS - 2)];
    EXPECT_NEAR(c.profile_log_likelihood[i], profile(y, c.profile_gamma1[i], at), 1e-6)
        << "gamma1 " << c.profile_gamma1[i];
  }
}

INSTANTIATE_TEST_SUITE_P(Samples, SkewnessCheckTest, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

TEST(Exceeds, CountsABoundaryGainOfTwoThousandthsAndNotRounding) {
  EXPECT_TRUE(skewreg::exceeds(-1000.0 + 0.0022, -1000.0));
  EXPECT_FALSE(skewreg::exceeds(-1000.0 + 1e-7, -1000.0));
  EXPECT_FALSE(skewreg::exceeds(-1e7 + 1e-3, -1e7));  // within 1e-9 relative
  EXPECT_FALSE(skewreg::exceeds(-1000.0, -1000.0 + 0.0022));
}

TEST(CheckInputs, RefusesAFailedFitAndABadLevel) {
  const std::vector<double> y = sample(20, 2.0, 3);
  const std::vector<double> xy = skewreg::pack({}, y);
  skewreg::Result fit = skewreg::fit_from(xy, 20, 0, skewreg::least_squares_start(xy, 20, 0));
  EXPECT_EQ(skewreg::check_skewness(xy, 20, 0, fit, {}, 1.5).status, skewreg::Status::invalid_data);
  EXPECT_EQ(skewreg::check_skewness(xy, 19, 0, fit).status, skewreg::Status::invalid_data);
  fit.status = skewreg::Status::bad_start;
  EXPECT_EQ(skewreg::check_skewness(xy, 20, 0, fit).status, skewreg::Status::invalid_data);
  EXPECT_EQ(skewreg::verdict_name(skewreg::Verdict::boundary), "boundary");
}

// The summary of a boundary verdict with an interior maximum reported: the
// coefficient table says whose standard errors it holds, and the
// log-likelihood line names both values, AIC and BIC recomputable from the
// supremum printed beside them.
TEST(BoundarySummary, SaysWhatItsNumbersBelongTo) {
  const std::vector<double> y = sample(20, 5.0, 2);
  const skewreg::Analysis a = skewreg::analyze(std::vector<double>{}, y);
  ASSERT_EQ(a.status, skewreg::Status::ok) << a.message;
  ASSERT_NE(a.made_check(), nullptr);
  ASSERT_EQ(a.made_check()->verdict, skewreg::Verdict::boundary);
  ASSERT_FALSE(a.made_check()->at_limit);
  const std::string text = skewreg::summary_text(a);
  EXPECT_NE(
      text.find("Coefficients at the reported interior local maximum (not a maximum-likelihood"),
      std::string::npos)
      << text;
  const std::string head = "Log-likelihood: reported point ";
  const std::size_t at = text.find(head);
  ASSERT_NE(at, std::string::npos) << text;
  const std::string line = text.substr(at, text.find('\n', at) - at);
  double reported = 0.0, supremum = 0.0, aic = 0.0, bic = 0.0;
  int df = 0;
  ASSERT_EQ(std::sscanf(line.c_str(),
                        "Log-likelihood: reported point %lf, supremum %lf (df = %d)   from the "
                        "supremum: AIC: %lf   BIC: %lf",
                        &reported, &supremum, &df, &aic, &bic),
            5)
      << line;
  EXPECT_LT(reported, supremum);
  EXPECT_EQ(df, 3);
  EXPECT_NEAR(aic, -2.0 * supremum + 2.0 * df, 0.01);
  EXPECT_NEAR(bic, -2.0 * supremum + std::log(20.0) * df, 0.01);
}

// Samples large enough for the profile's bounds to stand for the grid:
// the check then maximizes only beside the fit, and its verdict, supremum,
// reported fit and interval are those of the whole grid's check (forced
// through the environment), to the comparison tolerance.
struct Sized {
  int n;
  double lambda;
  std::uint64_t seed;
  int covariates;
};

class BoundedCheck : public testing::TestWithParam<Sized> {};

TEST_P(BoundedCheck, AgreesWithTheWholeGrid) {
  const Sized& k = GetParam();
  std::mt19937_64 gen(k.seed + 100);
  std::normal_distribution<double> nd;
  std::vector<double> y = sample(k.n, k.lambda, k.seed);
  std::vector<double> x(static_cast<std::size_t>(k.n) * static_cast<std::size_t>(k.covariates));
  for (std::size_t i = 0; i < x.size(); ++i) {
    x[i] = nd(gen);
    y[i % y.size()] += 0.5 * x[i];
  }
  const std::vector<double> xy = skewreg::pack(x, y);
  const skewreg::Result fit =
      skewreg::fit_from(xy, k.n, k.covariates, skewreg::least_squares_start(xy, k.n, k.covariates));
  ASSERT_EQ(fit.status, skewreg::Status::ok);
  const skewreg::SkewnessCheck c = skewreg::check_skewness(xy, k.n, k.covariates, fit);
  setenv("SKEWREG_TEST_WHOLE_GRID", "1", 1);
  const skewreg::SkewnessCheck whole = skewreg::check_skewness(xy, k.n, k.covariates, fit);
  unsetenv("SKEWREG_TEST_WHOLE_GRID");
  ASSERT_EQ(c.status, skewreg::Status::ok) << c.message;
  ASSERT_EQ(whole.status, skewreg::Status::ok) << whole.message;
  // The bounds stood for the grid: fewer points than it has.
  EXPECT_LT(c.profile_gamma1.size(), static_cast<std::size_t>(skewreg::PROFILE_POINTS));
  EXPECT_GE(whole.profile_gamma1.size(), static_cast<std::size_t>(skewreg::PROFILE_POINTS));
  EXPECT_EQ(c.verdict, whole.verdict);
  EXPECT_EQ(c.refitted, whole.refitted);
  EXPECT_EQ(c.at_limit, whole.at_limit);
  EXPECT_NEAR(c.supremum_log_likelihood, whole.supremum_log_likelihood, 1e-6);
  EXPECT_NEAR(c.supremum_gamma1, whole.supremum_gamma1, 1e-6);
  EXPECT_NEAR(c.reported.log_likelihood, whole.reported.log_likelihood, 1e-6);
  ASSERT_EQ(c.interval_pieces.size(), whole.interval_pieces.size());
  for (std::size_t i = 0; i < c.interval_pieces.size(); ++i) {
    EXPECT_NEAR(c.interval_pieces[i].first, whole.interval_pieces[i].first, 1e-6);
    EXPECT_NEAR(c.interval_pieces[i].second, whole.interval_pieces[i].second, 1e-6);
  }
  // Every point of the profile it lists lies no higher than the supremum,
  // the ends are the limits, and the level is met at the interval's ends.
  EXPECT_EQ(c.profile_gamma1.front(), -END);
  EXPECT_EQ(c.profile_gamma1.back(), END);
  EXPECT_EQ(c.profile_log_likelihood.front(), whole.profile_log_likelihood.front());
  EXPECT_EQ(c.profile_log_likelihood.back(), whole.profile_log_likelihood.back());
  EXPECT_TRUE(std::is_sorted(c.profile_gamma1.begin(), c.profile_gamma1.end()));
  for (const double ll : c.profile_log_likelihood) {
    EXPECT_FALSE(skewreg::exceeds(ll, c.supremum_log_likelihood));
  }
}

INSTANTIATE_TEST_SUITE_P(Samples, BoundedCheck,
                         testing::Values(Sized{3000, 3.0, 5, 0}, Sized{3000, 1.5, 6, 1},
                                         Sized{20000, 4.0, 7, 1}, Sized{20000, 0.7, 8, 2},
                                         Sized{20000, 10.0, 2, 1}));

// Under the penalized method the bounds are the log-likelihood's less the
// penalty at each grid point and the limits lie infinitely low: the check
// agrees with the whole grid's on the penalized profile, and makes fewer
// points than it on the clearly skewed samples. Samples of little or no
// skewness (a fit near the cusp, or the normal fit at gamma1 = 0, whose
// bounds stand for little or which take the whole grid's path) agree with
// it too.
class PenalizedBoundedCheck : public testing::TestWithParam<Sized> {};

TEST_P(PenalizedBoundedCheck, AgreesWithTheWholeGrid) {
  const Sized& k = GetParam();
  std::mt19937_64 gen(k.seed + 300);
  std::normal_distribution<double> nd;
  std::vector<double> y = sample(k.n, k.lambda, k.seed);
  std::vector<double> x(static_cast<std::size_t>(k.n) * static_cast<std::size_t>(k.covariates));
  for (std::size_t i = 0; i < x.size(); ++i) {
    x[i] = nd(gen);
    y[i % y.size()] += 0.5 * x[i];
  }
  const std::vector<double> xy = skewreg::pack(x, y);
  skewreg::Options options;
  options.method = skewreg::Method::mple;
  // The penalized fit as the library makes it: the minimization, or the
  // normal fit where that stands at least as high.
  skewreg::Result fit = skewreg::fit_from(
      xy, k.n, k.covariates, skewreg::least_squares_start(xy, k.n, k.covariates), options);
  ASSERT_EQ(fit.status, skewreg::Status::ok) << fit.message;
  fit::choose_penalized(xy, static_cast<std::size_t>(k.n), static_cast<std::size_t>(k.covariates),
                        fit, options);
  ASSERT_EQ(fit.status, skewreg::Status::ok) << fit.message;
  const skewreg::SkewnessCheck c = skewreg::check_skewness(xy, k.n, k.covariates, fit, options);
  setenv("SKEWREG_TEST_WHOLE_GRID", "1", 1);
  const skewreg::SkewnessCheck whole = skewreg::check_skewness(xy, k.n, k.covariates, fit, options);
  unsetenv("SKEWREG_TEST_WHOLE_GRID");
  ASSERT_EQ(c.status, skewreg::Status::ok) << c.message;
  ASSERT_EQ(whole.status, skewreg::Status::ok) << whole.message;
  EXPECT_EQ(c.method, skewreg::Method::mple);
  EXPECT_EQ(whole.method, skewreg::Method::mple);
  if (k.lambda >= 0.7) {
    EXPECT_LT(c.profile_gamma1.size(), static_cast<std::size_t>(skewreg::PROFILE_POINTS));
  }
  if (fit.normal_fit) {
    EXPECT_EQ(c.profile_gamma1, whole.profile_gamma1);
    EXPECT_EQ(c.profile_log_likelihood, whole.profile_log_likelihood);
  }
  EXPECT_EQ(c.verdict, whole.verdict);
  EXPECT_EQ(c.refitted, whole.refitted);
  EXPECT_EQ(c.at_limit, whole.at_limit);
  EXPECT_NEAR(c.supremum_log_likelihood, whole.supremum_log_likelihood, 1e-6);
  EXPECT_NEAR(c.supremum_gamma1, whole.supremum_gamma1, 1e-6);
  EXPECT_NEAR(c.reported.log_likelihood, whole.reported.log_likelihood, 1e-6);
  EXPECT_NEAR(c.reported.penalized_log_likelihood(), whole.reported.penalized_log_likelihood(),
              1e-6);
  ASSERT_EQ(c.interval_pieces.size(), whole.interval_pieces.size());
  for (std::size_t i = 0; i < c.interval_pieces.size(); ++i) {
    EXPECT_NEAR(c.interval_pieces[i].first, whole.interval_pieces[i].first, 1e-6);
    EXPECT_NEAR(c.interval_pieces[i].second, whole.interval_pieces[i].second, 1e-6);
  }
  // The ends are the limits, infinitely low on the penalized objective.
  EXPECT_EQ(c.profile_gamma1.front(), -END);
  EXPECT_EQ(c.profile_gamma1.back(), END);
  EXPECT_EQ(c.profile_log_likelihood.front(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(c.profile_log_likelihood.back(), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::is_sorted(c.profile_gamma1.begin(), c.profile_gamma1.end()));
  for (const double ll : c.profile_log_likelihood) {
    EXPECT_FALSE(skewreg::exceeds(ll, c.supremum_log_likelihood));
  }
}

INSTANTIATE_TEST_SUITE_P(Samples, PenalizedBoundedCheck,
                         testing::Values(Sized{3000, 3.0, 5, 0}, Sized{3000, 1.5, 6, 1},
                                         Sized{20000, 4.0, 7, 1}, Sized{20000, 0.7, 8, 2},
                                         Sized{2000, 0.0, 12, 0}, Sized{300, 0.3, 13, 1},
                                         Sized{100, 0.0, 14, 0}, Sized{50, 0.0, 20, 1}));

// The check without the grid gives the same bits on any number of threads:
// within each evaluation (blocks small enough to share), and with the
// sides and the limits side by side on data too small for that.
TEST(BoundedCheck, SameResultsOnEveryNumberOfThreads) {
  const int n = 20000;
  std::vector<double> y = sample(n, 3.0, 9);
  const std::vector<double> xy = skewreg::pack({}, y);
  const skewreg::Result fit = skewreg::fit_from(xy, n, 0, skewreg::least_squares_start(xy, n, 0));
  ASSERT_EQ(fit.status, skewreg::Status::ok);
  const fit::Blocking library;
  fit::Blocking small;
  small.block_size = 1024;
  small.min_records_for_threads = 1000;
  for (const bool within : {false, true}) {
    const fit::BlockingScope scope(within ? small : library);
    const skewreg::SkewnessCheck one = skewreg::check_skewness(xy, n, 0, fit);
    ASSERT_EQ(one.status, skewreg::Status::ok);
    ASSERT_LT(one.profile_gamma1.size(), static_cast<std::size_t>(skewreg::PROFILE_POINTS));
    skewreg::Options options;
    options.threads = 4;
    const skewreg::SkewnessCheck c = skewreg::check_skewness(xy, n, 0, fit, options);
    ASSERT_EQ(c.status, skewreg::Status::ok);
    EXPECT_EQ(c.verdict, one.verdict);
    EXPECT_EQ(c.interval_lower, one.interval_lower);
    EXPECT_EQ(c.interval_upper, one.interval_upper);
    EXPECT_EQ(c.profile_gamma1, one.profile_gamma1);
    EXPECT_EQ(c.profile_log_likelihood, one.profile_log_likelihood);
  }
}

// With case weights the bounds weight every record's terms: the check
// agrees with the whole grid's on weighted data.
TEST(BoundedCheck, WeightedAgreesWithTheWholeGrid) {
  const int n = 20000;
  const std::vector<double> y = sample(n, 2.5, 11);
  std::vector<double> w(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = static_cast<double>(i % 4);  // 0 to 3
  const std::vector<double> xy = skewreg::pack({}, y);
  skewreg::Options options;
  options.weights = w;
  const skewreg::Result fit =
      skewreg::fit_from(xy, n, 0, skewreg::least_squares_start(xy, n, 0, true, w), options);
  ASSERT_EQ(fit.status, skewreg::Status::ok);
  const skewreg::SkewnessCheck c = skewreg::check_skewness(xy, n, 0, fit, options);
  setenv("SKEWREG_TEST_WHOLE_GRID", "1", 1);
  const skewreg::SkewnessCheck whole = skewreg::check_skewness(xy, n, 0, fit, options);
  unsetenv("SKEWREG_TEST_WHOLE_GRID");
  ASSERT_EQ(c.status, skewreg::Status::ok) << c.message;
  ASSERT_EQ(whole.status, skewreg::Status::ok) << whole.message;
  EXPECT_LT(c.profile_gamma1.size(), static_cast<std::size_t>(skewreg::PROFILE_POINTS));
  EXPECT_EQ(c.verdict, whole.verdict);
  EXPECT_NEAR(c.supremum_log_likelihood, whole.supremum_log_likelihood, 1e-6);
  EXPECT_NEAR(c.interval_lower, whole.interval_lower, 1e-6);
  EXPECT_NEAR(c.interval_upper, whole.interval_upper, 1e-6);
  EXPECT_EQ(c.profile_log_likelihood.front(), whole.profile_log_likelihood.front());
  EXPECT_EQ(c.profile_log_likelihood.back(), whole.profile_log_likelihood.back());
}

// The bounds of the profile hold: at every interior grid point the maximum
// over beta and sigma lies between them, on data with and without case
// weights and covariates, and for the penalized profile.
struct BoundCase {
  int n;
  double lambda;
  std::uint64_t seed;
  int covariates;
  bool weighted;
  bool penalized = false;  // the bounds of the penalized profile
};

class ProfileBoundsHold : public testing::TestWithParam<BoundCase> {};

TEST_P(ProfileBoundsHold, AtEveryGridPoint) {
  const BoundCase& k = GetParam();
  std::mt19937_64 gen(k.seed + 200);
  std::normal_distribution<double> nd;
  std::vector<double> y = sample(k.n, k.lambda, k.seed);
  std::vector<double> x(static_cast<std::size_t>(k.n) * static_cast<std::size_t>(k.covariates));
  for (std::size_t i = 0; i < x.size(); ++i) {
    x[i] = nd(gen);
    y[i % y.size()] += 0.3 * x[i];
  }
  std::vector<double> w;
  if (k.weighted) {
    for (int i = 0; i < k.n; ++i) w.push_back(0.5 * static_cast<double>(i % 5));
  }
  const std::vector<double> xy = skewreg::pack(x, y);
  skewreg::Options options;
  options.weights = w;
  if (k.penalized) options.method = skewreg::Method::mple;
  const skewreg::Result fit = skewreg::fit_from(
      xy, k.n, k.covariates, skewreg::least_squares_start(xy, k.n, k.covariates, true, w), options);
  ASSERT_EQ(fit.status, skewreg::Status::ok);
  fit::ProfileMaximizer pm(xy, k.n, k.covariates, options);
  ASSERT_TRUE(pm.bin_residuals(fit.estimates));
  for (int u = -19; u <= 19; ++u) {
    const double g = fit::gamma1_of_u(u / 20.0);
    const fit::ProfileBounds b = pm.bounds(g);
    std::vector<double> param = fit.estimates;
    const double value = pm.maximize(g, param);
    EXPECT_LE(b.lower, value + 1e-6) << "gamma1 " << g;
    EXPECT_LE(value, b.upper + 1e-6) << "gamma1 " << g;
  }
}

INSTANTIATE_TEST_SUITE_P(Samples, ProfileBoundsHold,
                         testing::Values(BoundCase{300, 3.0, 21, 0, false},
                                         BoundCase{5000, 1.0, 22, 2, false},
                                         BoundCase{5000, 6.0, 23, 1, true},
                                         BoundCase{2000, 0.0, 24, 0, true},
                                         BoundCase{3000, 2.0, 25, 1, false, true},
                                         BoundCase{2000, 4.0, 26, 0, true, true}));

}  // namespace
