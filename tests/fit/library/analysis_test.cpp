// The analysis and the guarantees of the library's interface: the caller's
// data are never written (bit for bit, a throwing callback included), one
// validation of the options for every entry point, one naming rule, misuse
// as a status, the verdict's tolerance at its edges, the Wald intervals and
// the quantile residuals against computations written here, and the
// unchecked path through the check's test seam.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "simulated.hpp"
#include "skewreg/check.hpp"
#include "skewreg/skewreg.hpp"

namespace {

using batch_test::Data;
using batch_test::simulated;

// The packed design of `x` (k columns) and `y`, with column `scale_column`
// (1-based among the covariates, the response k + 1; 0 none) multiplied by
// `scale`, and with a last covariate 3·x1 − 2 appended when `alias`.
struct Design {
  std::vector<double> xy;
  std::int64_t n = 0;
  std::int32_t k = 0;
};

Design design(const Data& d, std::size_t k, std::size_t scale_column, double scale, bool alias) {
  const std::size_t n = d.y.size();
  std::vector<double> x(d.x);
  if (alias) {
    for (std::size_t i = 0; i < n; ++i) x.push_back(3.0 * d.x[i] - 2.0);
  }
  std::vector<double> y(d.y);
  const std::size_t kk = k + (alias ? 1 : 0);
  if (scale_column >= 1 && scale_column <= k) {
    for (std::size_t i = 0; i < n; ++i) x[(scale_column - 1) * n + i] *= scale;
  } else if (scale_column == k + 1) {
    for (double& v : y) v *= scale;
  }
  return {skewreg::pack(x, y), static_cast<std::int64_t>(n), static_cast<std::int32_t>(kk)};
}

bool same_bits(std::span<const double> a, std::span<const double> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size_bytes()) == 0;
}

struct Thrown : std::runtime_error {
  Thrown() : std::runtime_error("the host's callback failed") {}
};

// The caller's span holds its values bit for bit after every kind of call:
// designs fitted as they are, rescaled (a covariate of 1e6, a response of
// 1e-7), with an aliased covariate, both; an on_start that throws; the
// whole analysis with its check.
TEST(CallersData, AreNeverWritten) {
  const Data d = simulated(400, 2, 4.0, 77);
  struct Case {
    const char* name;
    std::size_t scale_column;
    double scale;
    bool alias;
  };
  const Case cases[] = {
      {"ordinary", 0, 1.0, false},
      {"covariate 1e6", 1, 1e6, false},
      {"response 1e-7", 3, 1e-7, false},
      {"aliased", 0, 1.0, true},
      {"aliased and rescaled", 2, 1e6, true},
  };
  for (const Case& c : cases) {
    const Design de = design(d, 2, c.scale_column, c.scale, c.alias);
    const std::vector<double> before = de.xy;
    const std::span<const double> xy(de.xy);

    const skewreg::Result r = skewreg::fit_design(xy, de.n, de.k);
    ASSERT_EQ(r.status, skewreg::Status::ok) << c.name << ": " << r.message;
    EXPECT_EQ(r.rescaled.empty(), c.scale == 1.0) << c.name;
    EXPECT_EQ(r.aliased.empty(), !c.alias) << c.name;
    EXPECT_TRUE(same_bits(xy, before)) << c.name << ": the fit";

    bool seen = false;
    EXPECT_THROW(
        {
          (void)skewreg::fit_design(xy, de.n, de.k, {}, [&](const skewreg::Start&) {
            seen = true;
            throw Thrown();
          });
        },
        Thrown)
        << c.name;
    EXPECT_TRUE(seen) << c.name;
    EXPECT_TRUE(same_bits(xy, before)) << c.name << ": a throwing on_start";

    EXPECT_THROW(
        {
          (void)skewreg::analyze(xy, de.n, de.k, {}, [](const skewreg::Start&) { throw Thrown(); });
        },
        Thrown)
        << c.name;
    EXPECT_TRUE(same_bits(xy, before)) << c.name << ": a throwing on_start of an analysis";

    const skewreg::Analysis a = skewreg::analyze(xy, de.n, de.k);
    ASSERT_EQ(a.status, skewreg::Status::ok) << c.name << ": " << a.message;
    EXPECT_EQ(a.check_state(), skewreg::CheckState::made) << c.name;
    EXPECT_TRUE(same_bits(xy, before)) << c.name << ": the analysis";
    // The residuals of the rescaled fit are those of the data's units.
    const skewreg::Residuals res = skewreg::residuals(a, xy);
    ASSERT_EQ(res.status, skewreg::Status::ok) << c.name << res.message;
    const std::size_t n = static_cast<std::size_t>(de.n);
    const std::size_t p = static_cast<std::size_t>(de.k) + 1;
    double largest = 0.0, off = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      largest = std::max(largest, std::fabs(xy[p * n + i]));
      off = std::max(off, std::fabs(res.fitted[i] + res.residuals[i] - xy[p * n + i]));
    }
    EXPECT_LE(off, 1e-12 * largest) << c.name;
  }
}

// One validation: every entry point refuses the same options with the
// same message, validate's.
TEST(Options, OneValidationForEveryEntryPoint) {
  const Data d = simulated(60, 1, 2.0, 5);
  const std::vector<double> xy = skewreg::pack(d.x, d.y);
  struct Case {
    std::int32_t evaluations, iterations, threads;
    double progress_step;
    const char* words;
  };
  const Case cases[] = {
      {0, 150, 1, 0.01, "max_evaluations must be 1 or more, not 0"},
      {200, 0, 1, 0.01, "max_iterations must be 1 or more, not 0"},
      {200, -4, 1, 0.01, "max_iterations must be 1 or more, not -4"},
      {200, 150, 0, 0.01, "threads must be 1 or more, not 0"},
      {200, 150, 1, 0.0, "progress_step must lie in (0, 1], not 0"},
      {200, 150, 1, 1.5, "progress_step must lie in (0, 1], not 1.5"},
  };
  const skewreg::Result good = skewreg::fit(d.x, d.y);
  ASSERT_EQ(good.status, skewreg::Status::ok) << good.message;
  for (const Case& c : cases) {
    skewreg::Options o;
    o.max_evaluations = c.evaluations;
    o.max_iterations = c.iterations;
    o.threads = c.threads;
    o.progress_step = c.progress_step;
    const skewreg::Problem p = skewreg::validate(o);
    ASSERT_EQ(p.status, skewreg::Status::invalid_data) << c.words;
    EXPECT_EQ(p.message, c.words);
    skewreg::AnalysisOptions ao;
    ao.fit = o;
    const std::vector<std::pair<const char*, skewreg::Problem>> calls = {
        {"fit", {skewreg::fit(d.x, d.y, o).status, skewreg::fit(d.x, d.y, o).message}},
        {"fit_design",
         {skewreg::fit_design(xy, 60, 1, o).status, skewreg::fit_design(xy, 60, 1, o).message}},
        {"fit_from",
         {skewreg::fit_from(xy, 60, 1, skewreg::least_squares_start(xy, 60, 1), o).status,
          skewreg::fit_from(xy, 60, 1, skewreg::least_squares_start(xy, 60, 1), o).message}},
        {"analyze",
         {skewreg::analyze(xy, 60, 1, ao).status, skewreg::analyze(xy, 60, 1, ao).message}},
        {"check_skewness",
         {skewreg::check_skewness(xy, 60, 1, good, o).status,
          skewreg::check_skewness(xy, 60, 1, good, o).message}},
        {"validate(AnalysisOptions)", skewreg::validate(ao)},
    };
    for (const auto& [name, q] : calls) {
      EXPECT_EQ(q.status, skewreg::Status::invalid_data) << name << ": " << c.words;
      EXPECT_EQ(q.message, c.words) << name;
    }
  }
  // A level outside (0, 1) is refused by the summary and the analysis alike.
  for (const double level : {0.0, 1.0, 1.5, -0.5, std::numeric_limits<double>::quiet_NaN()}) {
    const skewreg::Summary s = skewreg::summarize(good, {}, level);
    EXPECT_EQ(s.status, skewreg::Status::invalid_data) << level;
    skewreg::AnalysisOptions ao;
    ao.level = level;
    const skewreg::Analysis a = skewreg::analyze(xy, 60, 1, ao);
    EXPECT_EQ(a.status, skewreg::Status::invalid_data) << level;
    EXPECT_EQ(a.message, s.message) << level;
    EXPECT_NE(a.message.find("between 0 and 1"), std::string::npos) << a.message;
  }
}

// One naming rule: an empty covariate name is "x<j>" in the parameter
// names, the JSON and the summary alike; an empty response is "y".
TEST(Names, OneRuleForEveryReport) {
  const Data d = simulated(80, 2, 3.0, 8);
  skewreg::AnalysisOptions o;
  o.names = {{"", "dose"}, ""};
  o.check = skewreg::CheckMode::none;
  const skewreg::Analysis a = skewreg::analyze(d.x, d.y, o);
  ASSERT_EQ(a.status, skewreg::Status::ok) << a.message;
  EXPECT_EQ(skewreg::parameter_names(o.names, 2),
            (std::vector<std::string>{"(Intercept)", "x1", "dose", "sigma", "gamma1"}));
  const std::string json = skewreg::to_json(a);
  EXPECT_NE(
      json.find("\"parameter_names\": [\"(Intercept)\", \"x1\", \"dose\", \"sigma\", \"gamma1\"]"),
      std::string::npos)
      << json;
  EXPECT_NE(json.find("\n      \"x1\": "), std::string::npos) << json;
  EXPECT_EQ(json.find("\"\": "), std::string::npos) << json;
  EXPECT_NE(json.find("\"response\": \"y\""), std::string::npos);
  EXPECT_EQ(skewreg::to_json(a.reported(), o.names).find("\"\": "), std::string::npos);
  const std::string text = skewreg::summary_text(a);
  EXPECT_NE(text.find("Covariates: x1, dose\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Response:   y\n"), std::string::npos) << text;
}

// The accessors read the estimates and the matrices of the vectors.
TEST(Result, AccessorsReadTheVectors) {
  const Data d = simulated(120, 2, 3.0, 9);
  const skewreg::Result r = skewreg::fit(d.x, d.y);
  ASSERT_EQ(r.status, skewreg::Status::ok) << r.message;
  const auto np = static_cast<std::size_t>(r.parameters);
  EXPECT_EQ(r.sigma(), r.estimates[np - 2]);
  EXPECT_EQ(r.gamma1(), r.estimates[np - 1]);
  ASSERT_EQ(r.coefficients().size(), np - 2);
  EXPECT_EQ(r.coefficients().data(), r.estimates.data());
  for (std::size_t i = 0; i < np; ++i) {
    for (std::size_t j = 0; j < np; ++j) {
      EXPECT_EQ(r.covariance_matrix()(i, j), r.covariance[i * np + j]);
      EXPECT_EQ(r.information_matrix()(i, j), r.information[i * np + j]);
    }
  }
  EXPECT_EQ(skewreg::GAMMA1_LIMIT, 0.995271746431);
}

// Misuse comes back as a status: residuals of data of another size,
// predictions from covariates of another length, a result that failed.
TEST(Misuse, IsAStatusNotAnEmptyVector) {
  const Data d = simulated(50, 2, 3.0, 10);
  const std::vector<double> xy = skewreg::pack(d.x, d.y);
  const skewreg::Result r = skewreg::fit(d.x, d.y);
  ASSERT_EQ(r.status, skewreg::Status::ok) << r.message;
  const std::span<const double> short_xy(xy.data(), xy.size() - 1);
  const skewreg::Residuals bad = skewreg::residuals(r, short_xy);
  EXPECT_EQ(bad.status, skewreg::Status::invalid_data);
  EXPECT_NE(bad.message.find("the data hold 199 values"), std::string::npos) << bad.message;
  const skewreg::Prediction wrong = skewreg::predict(r, std::vector<double>(5, 1.0), 3);
  EXPECT_EQ(wrong.status, skewreg::Status::invalid_data);
  EXPECT_NE(wrong.message.find("hold 5 values, not 3 records of the fit's 2 covariates"),
            std::string::npos)
      << wrong.message;
  EXPECT_EQ(skewreg::predict(r, {}, -1).status, skewreg::Status::invalid_data);
  skewreg::AnalysisOptions no_check;
  no_check.check = skewreg::CheckMode::none;
  const skewreg::Analysis a = skewreg::analyze(xy, 50, 2, no_check);
  std::string svg = "left over";
  const skewreg::Problem plot = skewreg::plot_svg(a, short_xy, svg);
  EXPECT_EQ(plot.status, skewreg::Status::invalid_data);
  EXPECT_TRUE(svg.empty());
  EXPECT_EQ(skewreg::residuals(a, short_xy).status, skewreg::Status::invalid_data);
  skewreg::Result none;
  none.status = skewreg::Status::exact_fit;
  EXPECT_EQ(skewreg::residuals(none, xy).status, skewreg::Status::invalid_data);
  EXPECT_EQ(skewreg::predict(none, {}, 0).status, skewreg::Status::invalid_data);
  // The right sizes: x·beta by hand.
  const std::vector<double> x = {1.0, -2.0, 0.5, 3.0};  // two records, two covariates
  const skewreg::Prediction good = skewreg::predict(r, x, 2);
  ASSERT_EQ(good.status, skewreg::Status::ok) << good.message;
  const std::span<const double> b = r.coefficients();
  EXPECT_DOUBLE_EQ(good.mean[0], b[0] + 1.0 * b[1] + 0.5 * b[2]);
  EXPECT_DOUBLE_EQ(good.mean[1], b[0] - 2.0 * b[1] + 3.0 * b[2]);
}

// The verdict's comparison at the edges of its tolerance, 1e-6 + 1e-9
// max(|a|, |b|), computed here: just inside is no rise, just outside is,
// and a rise is never mutual.
TEST(Exceeds, TheToleranceAtItsEdges) {
  for (const double b : {0.0, -3.5, 250.0, -1e3, 1e3, -1e6, 1e9, -1e12}) {
    const auto tolerance = [&](double a) {
      return 1e-6 + 1e-9 * std::max(std::fabs(a), std::fabs(b));
    };
    for (const double fraction : {0.5, 0.999, 1.001, 2.0}) {
      double a = b + fraction * tolerance(b);
      // The tolerance at a itself (max(|a|, |b|) may be |a|).
      a = b + fraction * tolerance(a);
      const bool beyond = a - b > tolerance(a);
      EXPECT_EQ(beyond, fraction > 1.0) << b << " " << fraction;
      EXPECT_EQ(skewreg::exceeds(a, b), beyond) << b << " " << fraction;
      EXPECT_FALSE(skewreg::exceeds(b, a)) << b << " " << fraction;
    }
    EXPECT_FALSE(skewreg::exceeds(b, b));
  }
}

// Φ(x) and its inverse written here: the complementary error function, and
// bisection on it to the last bit.
double Phi(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }
double Phi_inverse(double p) {
  double lo = -40.0, hi = 40.0;
  for (int i = 0; i < 200 && lo < hi; ++i) {
    const double mid = 0.5 * (lo + hi);
    if (mid == lo || mid == hi) break;
    (Phi(mid) < p ? lo : hi) = mid;
  }
  return 0.5 * (lo + hi);
}

// The Wald statistics of the summary: estimate ∓ Φ⁻¹((1 + level)/2)·se
// for the coefficients, on the scales log sigma and atanh(gamma1/L) for
// the others (the standard errors carried over by the derivatives 1/sigma
// and 1/(L(1 − (gamma1/L)²))), z = estimate/se and p = 2Φ(−|z|), for
// three levels.
TEST(Summary, WaldIntervalsAndPValuesAgreeWithTheNormalDistribution) {
  const Data d = simulated(300, 2, 4.0, 11);
  const skewreg::Result r = skewreg::fit(d.x, d.y);
  ASSERT_EQ(r.status, skewreg::Status::ok) << r.message;
  for (const double level : {0.8, 0.95, 0.999}) {
    const skewreg::Summary s = skewreg::summarize(r, {}, level);
    ASSERT_EQ(s.status, skewreg::Status::ok) << s.message;
    const double q = Phi_inverse((1.0 + level) / 2.0);
    for (std::size_t i = 0; i < r.estimates.size(); ++i) {
      const double se = r.standard_errors[i];
      ASSERT_TRUE(std::isfinite(se) && se > 0.0) << i;
      double lo = r.estimates[i] - q * se, hi = r.estimates[i] + q * se;
      const std::size_t last = r.estimates.size() - 2;
      if (i == last) {
        lo = r.estimates[i] * std::exp(-q * se / r.estimates[i]);
        hi = r.estimates[i] * std::exp(q * se / r.estimates[i]);
        EXPECT_GT(s.lower[i], 0.0);
      } else if (i == last + 1) {
        const double L = 0.995271746431, g = r.estimates[i] / L;
        const double t = 0.5 * std::log((1.0 + g) / (1.0 - g)), h = q * se / (L * (1.0 - g * g));
        lo = L * std::tanh(t - h);
        hi = L * std::tanh(t + h);
        EXPECT_GT(s.lower[i], -L);
        EXPECT_LT(s.upper[i], L);
      }
      EXPECT_NEAR(s.lower[i], lo, 1e-13 * (std::fabs(lo) + q * se)) << level << " " << i;
      EXPECT_NEAR(s.upper[i], hi, 1e-13 * (std::fabs(hi) + q * se)) << level << " " << i;
      const double z = r.estimates[i] / se;
      EXPECT_NEAR(s.z[i], z, 1e-15 * std::fabs(z)) << i;
      const double p = std::erfc(std::fabs(z) / std::sqrt(2.0));
      EXPECT_NEAR(s.p_values[i], p, 1e-12 * p + 1e-300) << i;
    }
  }
}

// The skew-normal distribution function of shape `lambda` at z, by
// Simpson's rule on its density 2φ(t)Φ(λt) from -12 (where the mass left
// out is below 1e-32).
double skew_normal_cdf(double z, double lambda) {
  const double a = -12.0;
  if (z <= a) return 0.0;
  const int m = 20000;  // even
  const double h = (z - a) / m;
  const auto f = [&](double t) {
    return 2.0 * std::exp(-0.5 * t * t) / std::sqrt(2.0 * M_PI) * Phi(lambda * t);
  };
  double sum = f(a) + f(z);
  for (int i = 1; i < m; ++i) sum += (i % 2 == 1 ? 4.0 : 2.0) * f(a + i * h);
  return sum * h / 3.0;
}

// The quantile residuals Φ⁻¹(F(e)) of a fit, with F the fitted skew-normal
// distribution of the errors in its direct parameters, computed here.
TEST(Residuals, QuantileResidualsAgreeWithTheSkewNormalDistribution) {
  const Data d = simulated(200, 1, 5.0, 12);
  const std::vector<double> xy = skewreg::pack(d.x, d.y);
  const skewreg::Result r = skewreg::fit(d.x, d.y);
  ASSERT_EQ(r.status, skewreg::Status::ok) << r.message;
  const skewreg::Residuals res = skewreg::residuals(r, xy);
  ASSERT_EQ(res.status, skewreg::Status::ok) << res.message;
  const double location = r.direct[0], slope = r.direct[1];
  const double omega = r.direct[2], lambda = r.direct[3];
  ASSERT_TRUE(std::isfinite(lambda) && omega > 0.0);
  std::size_t compared = 0;
  for (std::size_t i = 0; i < d.y.size(); i += 7) {
    const double z = (d.y[i] - location - slope * d.x[i]) / omega;
    const double F = skew_normal_cdf(z, lambda);
    if (!(F > 1e-10 && F < 1.0 - 1e-6)) continue;
    const double want = Phi_inverse(F);
    EXPECT_NEAR(res.quantile[i], want, 1e-8 * (1.0 + std::fabs(want))) << i << " z " << z;
    EXPECT_NEAR(res.standardized[i], res.residuals[i] / r.sigma(),
                1e-15 * std::fabs(res.residuals[i]));
    ++compared;
  }
  EXPECT_GE(compared, 25u);
}

// A check that cannot be made (forced through the test seam) never hides
// the fit: the analysis is ok, unchecked, its reason a sentence; the
// reported point is the fit's own, and every report still shows it.
TEST(Unchecked, EveryReportShowsTheFit) {
  const Data d = simulated(150, 2, 4.0, 13);
  const std::vector<double> xy = skewreg::pack(d.x, d.y);
  skewreg::AnalysisOptions none;
  none.check = skewreg::CheckMode::none;
  const skewreg::Analysis plain = skewreg::analyze(xy, 150, 2, none);
  ASSERT_EQ(plain.status, skewreg::Status::ok) << plain.message;

  ASSERT_EQ(setenv("SKEWREG_TEST_CHECK_FAILURE", "a failure made for the test", 1), 0);
  for (const skewreg::CheckMode mode : {skewreg::CheckMode::full, skewreg::CheckMode::profile}) {
    skewreg::AnalysisOptions o;
    o.check = mode;
    const skewreg::Analysis a = skewreg::analyze(xy, 150, 2, o);
    ASSERT_EQ(a.status, skewreg::Status::ok) << a.message;
    EXPECT_EQ(a.check_state(), skewreg::CheckState::unchecked);
    EXPECT_EQ(a.made_check(), nullptr);
    ASSERT_TRUE(a.check.has_value());
    EXPECT_EQ(a.check->verdict, skewreg::Verdict::unchecked);
    EXPECT_EQ(skewreg::verdict_name(a.check->verdict), "unchecked");
    const std::string reason(a.unchecked_reason());
    EXPECT_EQ(reason.rfind("the skewness check could not be made (a failure made for the test)", 0),
              0u)
        << reason;
    EXPECT_EQ(reason.back(), '.');
    EXPECT_EQ(a.reported().estimates, plain.reported().estimates);
    EXPECT_EQ(&a.minimization(), &a.fit);
    EXPECT_EQ(a.summary.aic, plain.summary.aic);

    std::string json = skewreg::to_json(a);
    const std::string entry =
        ",\n  \"skewness_check\": {\n    \"verdict\": \"unchecked\",\n    \"reason\": \"" + reason +
        "\"\n  }";
    const std::size_t at = json.find(entry);
    ASSERT_NE(at, std::string::npos) << json;
    json.erase(at, entry.size());
    EXPECT_EQ(json, skewreg::to_json(plain));
    const std::string text = skewreg::summary_text(a);
    EXPECT_NE(text.find("Skewness:   unchecked: " + reason + "\n"), std::string::npos) << text;
    std::string svg;
    EXPECT_FALSE(skewreg::plot_svg(a, xy, svg));
    EXPECT_NE(svg.find("no profile computed"), std::string::npos);
    const skewreg::Residuals res = skewreg::residuals(a, xy);
    const skewreg::Residuals want = skewreg::residuals(plain, xy);
    EXPECT_EQ(res.status, skewreg::Status::ok);
    EXPECT_EQ(res.quantile, want.quantile);
  }
  // The check on its own reports the same.
  const skewreg::SkewnessCheck c = skewreg::check_skewness(xy, 150, 2, plain.fit);
  EXPECT_EQ(c.verdict, skewreg::Verdict::unchecked);
  EXPECT_FALSE(c.reason.empty());
  ASSERT_EQ(unsetenv("SKEWREG_TEST_CHECK_FAILURE"), 0);
  EXPECT_EQ(skewreg::check_skewness(xy, 150, 2, plain.fit).status, skewreg::Status::ok);
}

}  // namespace
