// The point the minimization stage reports on the sample data is a maximum
// of the likelihood: the gradient vanishes, the information is positive
// definite, the deviance rises under small moves of each parameter, and a
// crude search of its own (Nelder-Mead on the deviance, restarted until it
// stalls) arrives at the same estimates to the digits printed. And with the
// trace on, every evaluation that reaches the likelihood writes its record,
// none after the convergence text.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "console.hpp"
#include "fit_support.hpp"
#include "toms611.hpp"

namespace {

constexpr std::int32_t NPAR = 4;
// Sum of squares of the deviance gradient accepted at the maximum.
constexpr double GRADIENT_SS_TOL = 1e-12;
// Relative size of the moves that must raise the deviance.
constexpr double MOVE = 1e-4;
// Nelder-Mead stops restarting when a restart gains less than this.
constexpr double STALL = 1e-13;
constexpr int MAX_RESTARTS = 200;
constexpr int MAX_ITERATIONS = 20000;
// The likelihood's largest |gamma1|.
constexpr double FEASIBLE = 0.995271746431;

class SampleFit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    run_ = new dialogue::RunData(fit_test::sample_run());
    printed_ = new std::string(fit_test::fit(*run_));
  }
  static void TearDownTestSuite() {
    delete run_;
    delete printed_;
  }
  static dialogue::RunData* run_;
  static std::string* printed_;

  static double deviance(std::span<const double> cp) {
    double dev = 0.0;
    std::int32_t nf = 1;
    fit::obj_f(NPAR, cp, nf, dev, run_->inputs, run_->xy);
    return dev;
  }
};
dialogue::RunData* SampleFit::run_ = nullptr;
std::string* SampleFit::printed_ = nullptr;

TEST_F(SampleFit, Converges) {
  EXPECT_NE(printed_->find("\nConvergence reached.\n"), std::string::npos) << *printed_;
  EXPECT_EQ(printed_->find("nullty"), std::string::npos) << *printed_;
}

TEST_F(SampleFit, GradientVanishesAndInformationIsPositiveDefinite) {
  std::array<double, NPAR> g{};
  std::array<double, NPAR*(NPAR + 1) / 2> h{};
  std::int32_t nf = 1;
  fit::obj_gh(NPAR, run_->param, nf, g, h, run_->inputs, run_->xy);
  double ss = 0.0;
  for (const double gi : g) ss = ss + gi * gi;
  EXPECT_LT(ss, GRADIENT_SS_TOL);

  // Cholesky factorization of the information (half the packed Hessian):
  // every pivot positive.
  std::array<std::array<double, NPAR>, NPAR> a{};
  for (int i = 0; i < NPAR; ++i) {
    for (int j = 0; j <= i; ++j) a[i][j] = a[j][i] = h[i * (i + 1) / 2 + j] / 2.0;
  }
  for (int k = 0; k < NPAR; ++k) {
    double pivot = a[k][k];
    for (int m = 0; m < k; ++m) pivot -= a[k][m] * a[k][m];
    ASSERT_GT(pivot, 0.0) << "pivot " << k + 1;
    a[k][k] = std::sqrt(pivot);
    for (int i = k + 1; i < NPAR; ++i) {
      double s = a[i][k];
      for (int m = 0; m < k; ++m) s -= a[i][m] * a[k][m];
      a[i][k] = s / a[k][k];
    }
  }
}

TEST_F(SampleFit, DevianceRisesUnderSmallMoves) {
  const std::vector<double> best = run_->param;
  const double at_best = deviance(best);
  for (std::size_t i = 0; i < best.size(); ++i) {
    for (const double sign : {-1.0, 1.0}) {
      std::vector<double> moved = best;
      moved[i] += sign * MOVE * std::max(std::fabs(best[i]), 0.1);
      EXPECT_GT(deviance(moved), at_best) << "parameter " << i + 1 << " moved by " << sign;
    }
  }
}

// Nelder-Mead on the deviance of the likelihood itself, infinite outside the
// region where it is defined.
double nm_deviance(const dialogue::RunData& d, std::span<const double> cp) {
  if (cp[NPAR - 2] <= 0.0 || std::fabs(cp[NPAR - 1]) > FEASIBLE) {
    return std::numeric_limits<double>::infinity();
  }
  return quor::quor_dev(cp, fit_test::design(d), fit_test::response(d));
}

using Point = std::array<double, NPAR>;

// One Nelder-Mead run from `start` with initial edges `edge`; returns the best
// vertex.
Point nelder_mead(const dialogue::RunData& d, const Point& start, double edge) {
  std::array<Point, NPAR + 1> s{};
  std::array<double, NPAR + 1> f{};
  for (int v = 0; v <= NPAR; ++v) {
    s[v] = start;
    if (v > 0) s[v][v - 1] += edge * std::max(std::fabs(start[v - 1]), 0.1);
    f[v] = nm_deviance(d, s[v]);
  }
  for (int it = 0; it < MAX_ITERATIONS; ++it) {
    std::array<int, NPAR + 1> order{};
    for (int v = 0; v <= NPAR; ++v) order[v] = v;
    std::sort(order.begin(), order.end(), [&](int a, int b) { return f[a] < f[b]; });
    const int lo = order[0];
    const int hi = order[NPAR];
    const int second = order[NPAR - 1];
    if (f[hi] - f[lo] <= 1e-15 * std::fabs(f[lo])) break;
    Point centre{};
    for (int v = 0; v <= NPAR; ++v) {
      if (v == hi) continue;
      for (int k = 0; k < NPAR; ++k) centre[k] += s[v][k] / NPAR;
    }
    auto along = [&](double t) {
      Point q{};
      for (int k = 0; k < NPAR; ++k) q[k] = centre[k] + t * (s[hi][k] - centre[k]);
      return q;
    };
    const Point reflected = along(-1.0);
    const double fr = nm_deviance(d, reflected);
    if (fr < f[lo]) {
      const Point expanded = along(-2.0);
      const double fe = nm_deviance(d, expanded);
      if (fe < fr) {
        s[hi] = expanded;
        f[hi] = fe;
      } else {
        s[hi] = reflected;
        f[hi] = fr;
      }
    } else if (fr < f[second]) {
      s[hi] = reflected;
      f[hi] = fr;
    } else {
      const Point contracted = fr < f[hi] ? along(-0.5) : along(0.5);
      const double fc = nm_deviance(d, contracted);
      if (fc < std::min(fr, f[hi])) {
        s[hi] = contracted;
        f[hi] = fc;
      } else {
        for (int v = 0; v <= NPAR; ++v) {
          if (v == lo) continue;
          for (int k = 0; k < NPAR; ++k) s[v][k] = s[lo][k] + 0.5 * (s[v][k] - s[lo][k]);
          f[v] = nm_deviance(d, s[v]);
        }
      }
    }
  }
  int best = 0;
  for (int v = 1; v <= NPAR; ++v) {
    if (f[v] < f[best]) best = v;
  }
  return s[best];
}

TEST_F(SampleFit, AgreesWithAnIndependentSearchToThePrintedDigits) {
  // Start from the least-squares start, as the program does, but search
  // without derivatives.
  dialogue::RunData fresh = fit_test::sample_run();
  dialogue::start_values(fresh);
  Point x{};
  std::copy(fresh.param.begin(), fresh.param.end(), x.begin());
  double fx = nm_deviance(fresh, x);
  double edge = 0.1;
  for (int r = 0; r < MAX_RESTARTS; ++r) {
    const Point y = nelder_mead(fresh, x, edge);
    const double fy = nm_deviance(fresh, y);
    const double gain = fx - fy;
    x = y;
    fx = fy;
    edge = std::max(edge * 0.5, 1e-6);
    if (gain < STALL * std::fabs(fx) && edge <= 1e-6) break;
  }
  EXPECT_LE(fx - deviance(run_->param), 1e-9) << "the independent search found a lower deviance";

  for (std::size_t i = 0; i < x.size(); ++i) {
    // Half a unit in the sixth significant digit of the reported value.
    const double half_unit =
        0.5 * std::pow(10.0, std::floor(std::log10(std::fabs(run_->param[i]))) - 5.0);
    EXPECT_NEAR(x[i], run_->param[i], half_unit) << "parameter " << i + 1;
  }
  // The estimates line, printed from the search's point, is the program's.
  console::Console text;
  console::write_formatted(text, console::Format::compile("(' ',6g13.6)"),
                           {std::span<const double>(x)});
  const std::string heading = "MLEs of 'centred' parameters (beta(1:p),sigma,gamma1): ";
  const std::size_t at = printed_->find(heading);
  ASSERT_NE(at, std::string::npos);
  const std::size_t line = at + heading.size();
  const std::size_t end = printed_->find('\n', line + 1);
  EXPECT_EQ(printed_->substr(line, end - line), text.text());
}

// The callbacks' calls during a minimization, by kind; filled by wrappers that
// pass every call on.
struct Calls {
  int f_admitted = 0;
  int f_penalized = 0;
  int gh_admitted = 0;
  int gh_penalized = 0;
};
Calls calls;

bool penalized(std::span<const double> x) {
  return x[x.size() - 2] <= 0.0 || std::fabs(x[x.size() - 1]) > FEASIBLE;
}

void counting_f(std::int32_t n, std::span<const double> x, std::int32_t& nf, double& f,
                std::span<std::int32_t> ui, std::span<double> ur, double& /*uf*/) {
  ++(penalized(x) ? calls.f_penalized : calls.f_admitted);
  fit::obj_f(n, x, nf, f, ui, ur);
}

void counting_gh(std::int32_t n, std::span<const double> x, std::int32_t& nf, std::span<double> g,
                 std::span<double> h, std::span<std::int32_t> ui, std::span<double> ur,
                 double& /*uf*/) {
  ++(penalized(x) ? calls.gh_penalized : calls.gh_admitted);
  fit::obj_gh(n, x, nf, g, h, ui, ur);
}

int count_of(const std::string& text, const std::string& what) {
  int count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

// A small skewed sample whose likelihood keeps rising toward the largest
// skewness: the minimizer tries points beyond the limit, which are penalized
// and silent, and stops at its evaluation limit.
TEST(Trace, EveryAdmittedEvaluationWritesItsRecordAndNoneAfterTheConvergenceText) {
  const std::vector<double> y{1.2, 0.3, 2.5, 0.8, 1.9, 4.1, 0.5, 1.1, 3.0, 0.9};

  // The same minimization with counting callbacks and the trace off.
  dialogue::RunData counted = fit_test::make_run({}, y, 0);
  dialogue::start_values(counted);
  toms611::DEFLT(2, counted.iv, dialogue::LIV, dialogue::LV, counted.v);
  counted.iv[toms611::OUTLEV - 1] = 0;
  counted.iv[toms611::PRUNIT - 1] = 0;
  calls = Calls{};
  testing::internal::CaptureStdout();
  toms611::HUMSL(counted.npar, counted.step, counted.param, counting_f, counting_gh, counted.iv,
                 dialogue::LIV, dialogue::LV, counted.v, counted.inputs, counted.xy,
                 counted.ufparm);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(counted.iv[0], 9);  // the evaluation limit
  EXPECT_GT(calls.f_penalized, 0);

  dialogue::RunData traced = fit_test::make_run({}, y, 1);
  const std::string text = fit_test::fit(traced);
  const std::size_t verdict = text.find("\n\nNo convergence.\n");
  ASSERT_NE(verdict, std::string::npos) << text;
  const std::string before = text.substr(0, verdict);
  const std::string after = text.substr(verdict);
  EXPECT_EQ(count_of(before, "\nquor_dev\\(cp,logL): "), calls.f_admitted);
  EXPECT_EQ(count_of(before, "\nquor_dev_gh\\gradient: "), calls.gh_admitted);
  // One line per record (three parameters), nothing else before the verdict.
  EXPECT_EQ(count_of(before, "\n"), calls.f_admitted + calls.gh_admitted);
  EXPECT_EQ(count_of(after, "quor_dev"), 0);
  // The same final point as the untraced run.
  EXPECT_EQ(traced.param, counted.param);
}

}  // namespace
