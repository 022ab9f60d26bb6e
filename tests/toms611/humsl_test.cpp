// The protocol between the minimizer and its callbacks: which requests come
// in which order, what the callbacks receive, and the final codes of the
// limits, the failures and the storage-only call.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "console_printer.hpp"
#include "routines.hpp"

namespace toms611 {
namespace {

constexpr std::int32_t LIV_FULL = 60;
constexpr std::int32_t LV_FULL = 150;
constexpr std::int32_t N2 = 2;
constexpr double SOLUTION_TOL = 1.0e-8;

// What the callbacks saw; reset by each test.
struct Recorder {
  std::int32_t f_calls = 0;
  std::int32_t gh_calls = 0;
  bool fail_f = false;                                 // report every point as not computable
  bool fail_gh = false;                                // report the derivatives as not computable
  std::map<std::int32_t, std::vector<double>> points;  // X of each function request, by NF
  bool protocol_ok = true;  // NF numbering and derivative points as promised
  const std::int32_t* uiparm = nullptr;
  const double* urparm = nullptr;
  const double* ufparm = nullptr;
  bool arguments_ok = true;  // user arguments passed through untouched
  double* g = nullptr;
  double* h = nullptr;
  std::size_t g_size = 0;
  std::size_t h_size = 0;
  std::int32_t stop_at_gh = 0;     // the derivatives request that asks for a stop
  std::vector<double> stop_point;  // its point
};
Recorder rec;

void check_user_arguments(std::span<std::int32_t> uiparm, std::span<double> urparm,
                          double& ufparm) {
  if (uiparm.data() != rec.uiparm || urparm.data() != rec.urparm || &ufparm != rec.ufparm ||
      uiparm.size() != 2 || urparm.size() != 3 || uiparm[0] != 7 || urparm[2] != 0.25 ||
      ufparm != 1.5) {
    rec.arguments_ok = false;
  }
}

// f(x) = (x1 - 1)^2 + 10 (x2 + 2)^2 for any number of variables (the further
// ones enter as x_i^2).
void quad_f(std::int32_t n, std::span<const double> x, std::int32_t& nf, double& f,
            std::span<std::int32_t> uiparm, std::span<double> urparm, double& ufparm) {
  ++rec.f_calls;
  check_user_arguments(uiparm, urparm, ufparm);
  if (nf != rec.f_calls || static_cast<std::int32_t>(x.size()) != n) rec.protocol_ok = false;
  rec.points[nf] = std::vector<double>(x.begin(), x.end());
  f = (x[0] - 1.0) * (x[0] - 1.0) + 10.0 * ((x[1] + 2.0) * (x[1] + 2.0));
  for (std::int32_t i = 2; i < n; ++i) f = f + x[i] * x[i];
  if (rec.fail_f) nf = 0;
}

void quad_gh(std::int32_t n, std::span<const double> x, std::int32_t& nf, std::span<double> g,
             std::span<double> h, std::span<std::int32_t> uiparm, std::span<double> urparm,
             double& ufparm) {
  ++rec.gh_calls;
  check_user_arguments(uiparm, urparm, ufparm);
  // The derivatives are wanted at a point the objective has been evaluated at.
  const auto point = rec.points.find(nf);
  if (point == rec.points.end() || point->second != std::vector<double>(x.begin(), x.end())) {
    rec.protocol_ok = false;
  }
  rec.g = g.data();
  rec.h = h.data();
  rec.g_size = g.size();
  rec.h_size = h.size();
  for (double& e : h) e = 0.0;
  g[0] = 2.0 * (x[0] - 1.0);
  g[1] = 20.0 * (x[1] + 2.0);
  h[0] = 2.0;
  h[2] = 20.0;
  for (std::int32_t i = 2; i < n; ++i) {
    g[static_cast<std::size_t>(i)] = 2.0 * x[static_cast<std::size_t>(i)];
    h[static_cast<std::size_t>((i + 1) * (i + 2) / 2 - 1)] = 2.0;
  }
  if (rec.fail_gh) nf = 0;
}

// The same callbacks as the member functions of a problem, which asks for a
// stop at the derivatives request rec.stop_at_gh.
class QuadProblem final : public Problem {
 public:
  QuadProblem(std::span<std::int32_t> uiparm, std::span<double> urparm, double& ufparm)
      : uiparm_(uiparm), urparm_(urparm), ufparm_(ufparm) {}
  void objective(std::int32_t n, std::span<const double> x, std::int32_t& nf, double& f) override {
    quad_f(n, x, nf, f, uiparm_, urparm_, ufparm_);
  }
  void derivatives(std::int32_t n, std::span<const double> x, std::int32_t& nf, std::span<double> g,
                   std::span<double> h) override {
    quad_gh(n, x, nf, g, h, uiparm_, urparm_, ufparm_);
    if (rec.gh_calls == rec.stop_at_gh) {
      rec.stop_point.assign(x.begin(), x.end());
      request_stop();
    }
  }

 private:
  std::span<std::int32_t> uiparm_;
  std::span<double> urparm_;
  double& ufparm_;
};

struct Minimization {
  std::vector<std::int32_t> iv = std::vector<std::int32_t>(LIV_FULL, 0);
  std::vector<double> v = std::vector<double>(LV_FULL, 0.0);
  std::vector<double> d = std::vector<double>(5, 1.0);
  std::vector<double> x = {3.0, 1.0, 0.5, -0.5, 0.25};
  std::vector<std::int32_t> uiparm = {7, 8};
  std::vector<double> urparm = {0.0, 0.5, 0.25};
  double ufparm = 1.5;
  IVec IV{iv};
  RVec V{v};
  test_support::ConsolePrinter printer;
  QuadProblem problem{uiparm, urparm, ufparm};

  // Defaults in place and all printing off.
  Minimization() {
    rec = Recorder{};
    rec.uiparm = uiparm.data();
    rec.urparm = urparm.data();
    rec.ufparm = &ufparm;
    DEFLT(2, iv, LIV_FULL, LV_FULL, v);
    IV(OUTLEV) = 0;
    IV(PRUNIT) = 0;
  }
  void humsl(std::int32_t n = N2, std::int32_t lv = LV_FULL) {
    HUMSL(n, d, x, quad_f, quad_gh, iv, LIV_FULL, lv, v, uiparm, urparm, ufparm, &printer);
  }
  // The same run through the problem.
  void humsl_problem() { HUMSL(N2, d, x, problem, iv, LIV_FULL, LV_FULL, v); }
};

// A stop asked for by the derivatives callback ends the run at the point of
// those derivatives, before another trial step; a request withdrawn stops
// nothing.
TEST(Humsl, StopRequestedByACallbackEndsAtItsPoint) {
  for (const std::int32_t at : {1, 2}) {
    SCOPED_TRACE(at);
    Minimization r;
    rec.stop_at_gh = at;
    r.humsl_problem();
    EXPECT_EQ(r.IV(1), code::STOP_REQUEST);
    EXPECT_EQ(rec.gh_calls, at);
    EXPECT_EQ(rec.f_calls, r.IV(NFGCAL));  // no trial step after the request
    EXPECT_EQ(std::vector<double>(r.x.begin(), r.x.begin() + N2), rec.stop_point);
    EXPECT_TRUE(rec.protocol_ok);
  }
  Minimization r;
  r.problem.request_stop();
  r.problem.withdraw_stop_request();
  r.humsl_problem();
  EXPECT_GE(r.IV(1), code::X_CONVERGENCE);
  EXPECT_LE(r.IV(1), code::ABSOLUTE_FUNCTION_CONVERGENCE);
  EXPECT_NEAR(r.x[0], 1.0, SOLUTION_TOL);
  EXPECT_NEAR(r.x[1], -2.0, SOLUTION_TOL);
}

TEST(Humsl, StartPointNotComputable) {
  Minimization r;
  rec.fail_f = true;
  r.humsl();
  EXPECT_EQ(r.IV(1), 63);
  EXPECT_EQ(rec.f_calls, 1);
  EXPECT_EQ(rec.gh_calls, 0);
}

TEST(Humsl, NoIterationsAllowed) {
  Minimization r;
  r.IV(MXITER) = 0;
  r.humsl();
  EXPECT_EQ(r.IV(1), 10);
  EXPECT_EQ(rec.f_calls, 1);
  EXPECT_EQ(rec.gh_calls, 1);
}

TEST(Humsl, OneFunctionEvaluationAllowed) {
  Minimization r;
  r.IV(MXFCAL) = 1;
  r.humsl();
  EXPECT_EQ(r.IV(1), 9);
  EXPECT_EQ(rec.f_calls, 1);
  EXPECT_EQ(rec.gh_calls, 1);
}

TEST(Humsl, DerivativesNotComputable) {
  Minimization r;
  rec.fail_gh = true;
  r.humsl();
  EXPECT_EQ(r.IV(1), 65);
  EXPECT_EQ(rec.f_calls, 1);
  EXPECT_EQ(rec.gh_calls, 1);
}

TEST(Humsl, FiveVariablesDoNotFitIn150) {
  Minimization r;
  r.humsl(5, LV_FULL);
  EXPECT_EQ(r.IV(1), 16);
  EXPECT_EQ(rec.f_calls + rec.gh_calls, 0);
}

TEST(Humsl, FourVariablesFitIn142) {
  Minimization r;
  r.humsl(4, 142);
  EXPECT_GE(r.IV(1), 3);
  EXPECT_LE(r.IV(1), 6);
  EXPECT_EQ(r.IV(NEXTV), 79 + 4 * 5 + 11 * 4);
  EXPECT_EQ(r.IV(LASTV), 142);
}

TEST(Humsl, StorageOnlyThenStart) {
  Minimization r;
  r.IV(1) = 13;
  r.humsl();
  EXPECT_EQ(r.IV(1), 14);
  EXPECT_EQ(rec.f_calls + rec.gh_calls, 0);
  // The fixed 71 entries, factor 3, tolerances 4, X0, step, last step and scaled
  // gradient 2 each, workspace 15; then G and H.
  EXPECT_EQ(r.IV(G), 72 + 3 + 4 + 4 * 2 + 15);
  EXPECT_EQ(r.IV(H), r.IV(G) + 2);
  EXPECT_EQ(r.IV(NEXTV), 79 + 2 * 3 + 11 * 2);
  r.humsl();
  EXPECT_GE(r.IV(1), 3);
  EXPECT_LE(r.IV(1), 6);
  EXPECT_NEAR(r.x[0], 1.0, SOLUTION_TOL);
  EXPECT_NEAR(r.x[1], -2.0, SOLUTION_TOL);
}

TEST(Humsl, CallbacksSeeTheContract) {
  Minimization r;
  r.humsl();
  EXPECT_GE(r.IV(1), 3);
  EXPECT_LE(r.IV(1), 6);
  EXPECT_NEAR(r.x[0], 1.0, SOLUTION_TOL);
  EXPECT_NEAR(r.x[1], -2.0, SOLUTION_TOL);
  EXPECT_TRUE(rec.protocol_ok);
  EXPECT_TRUE(rec.arguments_ok);
  // G and H are delivered straight into their regions of V.
  EXPECT_EQ(rec.g, &r.V(r.IV(G)));
  EXPECT_EQ(rec.h, &r.V(r.IV(H)));
  EXPECT_EQ(rec.g_size, 2u);
  EXPECT_EQ(rec.h_size, 3u);
  // The counters are the numbers of requests served.
  EXPECT_EQ(r.IV(NFCALL), rec.f_calls);
  EXPECT_EQ(r.IV(NGCALL), rec.gh_calls);
}

// The program installs the defaults itself and turns the printout off: a
// path it never runs (label unused-path).
TEST(Humsl, DefaultsInstalledWhenStatusIsZero) {
  Minimization reference;
  reference.humsl();
  const std::vector<double> x_reference = reference.x;
  const std::int32_t code = reference.IV(1);
  const std::int32_t calls = rec.f_calls;

  Minimization r;
  r.iv.assign(LIV_FULL, 0);  // IV(1) = 0: the defaults come from HUMSL, printing on
  testing::internal::CaptureStdout();
  r.humsl();
  EXPECT_FALSE(testing::internal::GetCapturedStdout().empty());
  EXPECT_EQ(r.IV(1), code);
  EXPECT_EQ(r.x, x_reference);
  EXPECT_EQ(rec.f_calls, calls);
}

TEST(Humsl, ContinuationAfterIterationLimitFollowsTheSamePath) {
  Minimization reference;
  reference.humsl();
  ASSERT_GE(reference.IV(NITER), 2);

  Minimization r;
  r.IV(MXITER) = 1;
  r.humsl();
  EXPECT_EQ(r.IV(1), 10);
  r.IV(MXITER) = 150;
  r.humsl();  // IV(1) = 10: continue
  EXPECT_EQ(r.IV(1), reference.IV(1));
  EXPECT_EQ(r.x, reference.x);
  EXPECT_EQ(r.IV(NITER), reference.IV(NITER));
  EXPECT_EQ(r.IV(NFCALL), reference.IV(NFCALL));
  EXPECT_EQ(r.IV(NGCALL), reference.IV(NGCALL));
}

TEST(Humit, HessianRegionTooShort) {
  Minimization r;
  r.IV(1) = 13;
  r.humsl();  // storage only
  ASSERT_EQ(r.IV(1), 14);
  const RVec V = r.V;
  HUMIT(RVec(r.d), 0.0, V.from(r.IV(G)), V.from(r.IV(H)), r.IV, 2, LIV_FULL, LV_FULL, N2, V,
        RVec(r.x), r.problem);
  EXPECT_EQ(r.IV(1), 66);
}

// The named codes keep the numbers callers and printed reports know them by.
TEST(Codes, NamesKeepTheirNumbers) {
  const std::vector<std::pair<std::int32_t, std::int32_t>> table = {
      {code::START, 0},
      {code::FUNCTION_WANTED, 1},
      {code::DERIVATIVES_WANTED, 2},
      {code::X_CONVERGENCE, 3},
      {code::RELATIVE_FUNCTION_CONVERGENCE, 4},
      {code::X_AND_RELATIVE_FUNCTION_CONVERGENCE, 5},
      {code::ABSOLUTE_FUNCTION_CONVERGENCE, 6},
      {code::SINGULAR_CONVERGENCE, 7},
      {code::FALSE_CONVERGENCE, 8},
      {code::EVALUATION_LIMIT, 9},
      {code::ITERATION_LIMIT, 10},
      {code::STOP_REQUEST, 11},
      {code::DEFAULTS_INSTALLED, 12},
      {code::STORAGE_ONLY, 13},
      {code::STORAGE_ALLOCATED, 14},
      {code::LIV_TOO_SMALL, 15},
      {code::LV_TOO_SMALL, 16},
      {code::N_CHANGED, 17},
      {code::SCALE_NOT_POSITIVE, 18},
      {code::V_OUT_OF_RANGE_BASE + 1, 19},
      {code::WRONG_PARAMETER_COUNT, 51},
      {code::START_NOT_COMPUTABLE, 63},
      {code::BAD_ASSESSMENT, 64},
      {code::DERIVATIVES_NOT_COMPUTABLE, 65},
      {code::HESSIAN_STORAGE_TOO_SHORT, 66},
      {code::BAD_ALG, 67},
      {code::BAD_STATUS, 80},
      {code::N_NOT_POSITIVE, 81},
      {code::ALG_CHANGED, 82},
      {verdict::X_CONVERGENCE, 7},
      {verdict::FALSE_CONVERGENCE, 12},
      {verdict::INVALID_ENTRY, 13},
  };
  for (const auto& [name, number] : table) EXPECT_EQ(name, number);
  for (std::int32_t c = 0; c <= 82; ++c) {
    EXPECT_EQ(code::is_convergence(c), c >= 3 && c <= 7) << c;
  }
}

}  // namespace
}  // namespace toms611
