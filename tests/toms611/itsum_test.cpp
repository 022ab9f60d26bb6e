// Iteration summary and final report: what each call prints for a given
// state, and the whole report of a short run with one summary line per
// iteration. The program runs the minimizer with its printout off
// (IV(PRUNIT) = 0): all but PrintingOffChangesNothing test a path it never
// runs (label unused-path).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "console_printer.hpp"
#include "routines.hpp"

namespace toms611 {
namespace {

constexpr std::int32_t LIV_FULL = 60;
constexpr std::int32_t LV_FULL = 150;
constexpr std::int32_t P = 2;

// Lines as the console shows them: each record starts with a line break, and
// its first character (the blank line control) is not shown.
const std::string X0_TABLE =
    "\n"
    "\n    i     initial x(i)        d(i)"
    "\n"
    "\n    1         1.500000         1.000"
    "\n    2        -2.250000         0.500";
const std::string L_HEAD =
    "\n"
    "\n   it   nf       f        reldf    preldf    reldx   stppar   d*step   npreldf";
const std::string S_HEAD =
    "\n"
    "\n   it   nf       f        reldf    preldf    reldx   stppar";
const std::string L_LINE =
    "\n    3    5     12.500      0.04      0.04      0.3      1.2      0.8      0.05";
const std::string S_LINE = "\n    3    5     12.500      0.04      0.04      0.3      1.2";
const std::string STATS =
    "\n"
    "\nFUNCTION        12.500000   reldx            0.260"
    "\nfunc. evals       5          grad. evals       4"
    "\npreldf           0.040      npreldf          0.046";
const std::string SOLUTION =
    "\n"
    "\n    i      final x(i)        d(i)          g(i)"
    "\n"
    "\n    1        1.500000         1.000         0.125"
    "\n    2       -2.250000         0.500        -3.500";

std::string message(const std::string& text) { return "\n\n" + text; }

// A state in the middle of a run: iteration 3, five function and four
// derivative evaluations, defaults for all printing switches.
struct State {
  std::vector<std::int32_t> iv = std::vector<std::int32_t>(LIV_FULL, 0);
  std::vector<double> v = std::vector<double>(LV_FULL, 0.0);
  std::vector<double> d = {1.0, 0.5};
  std::vector<double> g = {0.125, -3.5};
  std::vector<double> x = {1.5, -2.25};
  IVec IV{iv};
  RVec V{v};

  State() {
    DEFLT(2, iv, LIV_FULL, LV_FULL, v);
    IV(1) = 2;
    IV(NITER) = 3;
    IV(NFCALL) = 5;
    IV(NGCALL) = 4;
    IV(NEEDHD) = 0;
    IV(PRNTIT) = 0;
    V(F) = 12.5;
    V(F0) = 13.0;
    V(FDIF) = 0.5;
    V(PREDUC) = 0.52;
    V(NREDUC) = 0.6;
    V(RELDX) = 0.26;
    V(STPPAR) = 1.24;
    V(DSTNRM) = 0.76;
  }
  test_support::ConsolePrinter printer;
  void itsum() { ITSUM(ConstRVec(d), ConstRVec(g), IV, P, V, ConstRVec(x), &printer); }
};

struct ItsumCase {
  std::string name;
  std::function<void(State&)> prepare;
  std::string expected;
};

const std::vector<ItsumCase>& cases() {
  static const std::vector<ItsumCase> table = {
      {"StartOfRunLongLines", [](State& s) { s.IV(NITER) = 0; },
       X0_TABLE + L_HEAD + "\n\n    0 1     12.500"},
      {"StartOfRunShortLinesWithoutInitialPoint",
       [](State& s) {
         s.IV(NITER) = 0;
         s.IV(OUTLEV) = -1;
         s.IV(X0PRT) = 0;
       },
       S_HEAD + "\n\n    0 1     12.500"},
      {"SummaryLine", [](State&) {}, L_LINE},
      {"SummaryLineAfterHeader", [](State& s) { s.IV(NEEDHD) = 1; }, L_HEAD + L_LINE},
      {"ShortSummaryLine", [](State& s) { s.IV(OUTLEV) = -1; }, S_LINE},
      {"EveryThirdIterationNotYetDue", [](State& s) { s.IV(OUTLEV) = 3; }, ""},
      {"EveryThirdIterationDue",
       [](State& s) {
         s.IV(OUTLEV) = 3;
         s.IV(PRNTIT) = 2;
       },
       L_LINE},
      {"NoSummaryLines", [](State& s) { s.IV(OUTLEV) = 0; }, ""},
      {"Convergence", [](State& s) { s.IV(1) = 4; },
       L_LINE + message("***** relative function convergence *****") + STATS + SOLUTION},
      {"IterationLimitRightAfterALine",
       [](State& s) {
         s.IV(1) = 10;
         s.IV(PRNTIT) = 0;
       },
       message("***** iteration limit *****") + STATS + SOLUTION},
      {"IterationLimitWithPendingIteration",
       [](State& s) {
         s.IV(1) = 10;
         s.IV(PRNTIT) = 1;
       },
       L_LINE + message("***** iteration limit *****") + STATS + SOLUTION},
      {"StartPointNotComputable",
       [](State& s) {
         s.IV(1) = 63;
         s.IV(NITER) = 0;
       },
       message("***** initial f(x) cannot be computed *****") + X0_TABLE},
      {"GradientFailedAfterIterations", [](State& s) { s.IV(1) = 65; },
       message("***** gradient could not be computed *****") + SOLUTION},
      {"GradientFailedAtStart",
       [](State& s) {
         s.IV(1) = 65;
         s.IV(NITER) = 0;
       },
       message("***** gradient could not be computed *****") + X0_TABLE},
      {"BadAssessmentState", [](State& s) { s.IV(1) = 64; },
       message("***** bad parameters to assess *****")},
      {"InconsistentDimensions", [](State& s) { s.IV(1) = 66; },
       message("inconsistent dimensions")},
      {"CodeOutsideTheTable", [](State& s) { s.IV(1) = 67; }, "\n\n***** iv(1) =   67 *****"},
      {"StatisticsAtEveryLine", [](State& s) { s.IV(STATPR) = -1; }, L_LINE + STATS + SOLUTION},
      {"CovarianceCountsExcluded",
       [](State& s) {
         s.IV(1) = 4;
         s.IV(NFCALL) = 7;
         s.IV(NFCOV) = 2;
         s.IV(NGCALL) = 5;
         s.IV(NGCOV) = 1;
       },
       L_LINE + message("***** relative function convergence *****") + STATS +
           "\n\n   2 extra func. evals for covariance and diagnostics."
           "\n   1 extra grad. evals for covariance and diagnostics." +
           SOLUTION},
      {"PrintingOff", [](State& s) { s.IV(PRUNIT) = 0; }, ""},
  };
  return table;
}

class ItsumLayout : public testing::TestWithParam<ItsumCase> {};

TEST_P(ItsumLayout, Prints) {
  const ItsumCase& c = GetParam();
  State s;
  c.prepare(s);
  testing::internal::CaptureStdout();
  s.itsum();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, ItsumLayout, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<ItsumCase>& info) {
                           return info.param.name;
                         });

TEST(Itsum, StartOfRunClearsTheStepEntries) {
  State s;
  s.IV(NITER) = 0;
  s.IV(NEEDHD) = 1;
  s.IV(PRNTIT) = 4;
  testing::internal::CaptureStdout();
  s.itsum();
  testing::internal::GetCapturedStdout();
  for (const std::int32_t i : {DSTNRM, FDIF, NREDUC, PREDUC, RELDX}) {
    EXPECT_EQ(s.V(i), 0.0) << "V(" << i << ")";
  }
  EXPECT_EQ(s.IV(NEEDHD), 0);
  EXPECT_EQ(s.IV(PRNTIT), 0);
}

TEST(Itsum, PrintingOffChangesNothing) {
  State s;
  s.IV(NITER) = 0;
  s.IV(PRUNIT) = 0;
  const std::vector<std::int32_t> iv = s.iv;
  const std::vector<double> v = s.v;
  s.itsum();
  EXPECT_EQ(s.iv, iv);
  EXPECT_EQ(s.v, v);
}

// f(x) = (x - 3)^2 from x = 1 with the default first radius 1: the first
// step goes to the trust-region boundary (x = 2, shift 2, predicted and
// actual reduction 3). The Newton step length is computed through the factor
// sqrt(2) and comes out one unit in the last place below 2, twice the step
// length, so no longer step is tried: the step is accepted with the radius
// doubled. The second iteration takes the Newton step to x = 3, where
// |f| < V(AFCTOL): absolute function convergence after three function and
// three derivative evaluations.
void parabola_f(std::int32_t, std::span<const double> x, std::int32_t&, double& f,
                std::span<std::int32_t>, std::span<double>, double&) {
  f = (x[0] - 3.0) * (x[0] - 3.0);
}
void parabola_gh(std::int32_t, std::span<const double> x, std::int32_t&, std::span<double> g,
                 std::span<double> h, std::span<std::int32_t>, std::span<double>, double&) {
  g[0] = 2.0 * (x[0] - 3.0);
  h[0] = 2.0;
}

TEST(Itsum, ReportOfAShortRun) {
  std::vector<std::int32_t> iv(LIV_FULL, 0);
  std::vector<double> v(LV_FULL, 0.0);
  std::vector<double> d = {1.0};
  std::vector<double> x = {1.0};
  DEFLT(2, iv, LIV_FULL, LV_FULL, v);
  double ufparm = 0.0;
  test_support::ConsolePrinter printer;
  testing::internal::CaptureStdout();
  HUMSL(1, d, x, parabola_f, parabola_gh, iv, LIV_FULL, LV_FULL, v, {}, {}, ufparm, &printer);
  const std::string text = testing::internal::GetCapturedStdout();
  EXPECT_EQ(iv[0], 6);
  EXPECT_EQ(text,
            "\n"
            "\n    i     initial x(i)        d(i)"
            "\n"
            "\n    1         1.000000         1.000"
            "\n"
            "\n   it   nf       f        reldf    preldf    reldx   stppar   d*step   npreldf"
            "\n"
            "\n    0 1      4.000"
            "\n    1    2      1.000      0.75      0.75      0.3      2.0      1.0      1.00"
            "\n    2    3      0.000      1.00      1.00      0.2      0.0      1.0      1.00"
            "\n"
            "\n***** absolute function convergence *****"
            "\n"
            "\nFUNCTION         0.000000   reldx            0.200"
            "\nfunc. evals       3          grad. evals       3"
            "\npreldf           1.000      npreldf          1.000"
            "\n"
            "\n    i      final x(i)        d(i)          g(i)"
            "\n"
            "\n    1        3.000000         1.000         0.000");
}

}  // namespace
}  // namespace toms611
