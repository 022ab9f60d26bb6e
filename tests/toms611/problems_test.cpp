// Whole minimizations with analytic gradient and Hessian: each problem must
// end with an acceptable convergence code at its known minimum, within the
// default limits on evaluations and iterations; and the arrays the header
// sizes (LIV_NEEDED, lv_needed(N)) serve as well as longer ones; the
// callbacks as a problem's member functions and the classic plain functions
// run the same minimization, and where the printout goes changes nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <iostream>
#include <vector>

#include "console_printer.hpp"
#include "problems.hpp"
#include "routines.hpp"

namespace toms611 {
namespace {

using test_problems::Outcome;
using test_problems::Problem;

constexpr std::int32_t LIV_FULL = 60;
constexpr std::int32_t LV_FULL = 150;

class Minimization : public testing::TestWithParam<Problem> {};

TEST_P(Minimization, ReachesTheMinimum) {
  const Problem& p = GetParam();
  const std::int32_t n = static_cast<std::int32_t>(p.start.size());
  Outcome r = test_problems::minimize(p, LIV_FULL, LV_FULL);
  const IVec IV(r.iv);
  const std::vector<double>& x = r.x;

  EXPECT_TRUE(p.codes.count(IV(1)) == 1) << "final code " << IV(1);
  for (std::size_t i = 0; i < x.size(); ++i) {
    EXPECT_NEAR(x[i], p.solution[i], p.tolerance) << "x(" << i + 1 << ")";
  }
  double fx = 0.0;
  std::int32_t nf = 1;
  double ufparm = 0.0;
  p.f(n, x, nf, fx, {}, {}, ufparm);
  EXPECT_NEAR(fx, p.minimum, test_problems::VALUE_TOL);
  EXPECT_EQ(RVec(r.v)(F), fx);
  EXPECT_LE(IV(NFCALL), IV(MXFCAL));
  EXPECT_LE(IV(NITER), IV(MXITER));
  EXPECT_LE(IV(NITER), p.max_iterations);
  EXPECT_LE(IV(NGCALL), IV(NFCALL));
  EXPECT_EQ(r.undefined_points > 0, p.meets_undefined_points) << r.undefined_points;
  std::cout << "[ info     ] code " << IV(1) << ", " << IV(NITER) << " iterations, " << IV(NFCALL)
            << " function and " << IV(NGCALL) << " derivative evaluations\n";
}

// With IV and V exactly as long as the header says, the run is the same,
// bit for bit, as in longer arrays, and IV(LASTIV), IV(LASTV) are those
// lengths.
TEST_P(Minimization, NeededLengthsSuffice) {
  const Problem& p = GetParam();
  const std::int32_t n = static_cast<std::int32_t>(p.start.size());
  const auto lv = static_cast<std::int32_t>(lv_needed(n));
  const Outcome exact = test_problems::minimize(p, LIV_NEEDED, lv);
  const Outcome roomy = test_problems::minimize(p, LIV_FULL, LV_FULL);
  EXPECT_EQ(exact.iv[LASTIV - 1], LIV_NEEDED);
  EXPECT_EQ(exact.iv[LASTV - 1], lv);
  EXPECT_EQ(exact.x, roomy.x);
  EXPECT_EQ(exact.iv, std::vector<std::int32_t>(roomy.iv.begin(), roomy.iv.begin() + LIV_NEEDED));
  EXPECT_EQ(exact.v, std::vector<double>(roomy.v.begin(), roomy.v.begin() + lv));
}

// A test problem's plain callbacks as the member functions of a problem,
// its user array counting the undefined points.
class AsProblem final : public toms611::Problem {
 public:
  explicit AsProblem(const test_problems::Problem& p) : p_(p) {}
  void objective(std::int32_t n, std::span<const double> x, std::int32_t& nf, double& f) override {
    p_.f(n, x, nf, f, uiparm, {}, ufparm);
  }
  void derivatives(std::int32_t n, std::span<const double> x, std::int32_t& nf, std::span<double> g,
                   std::span<double> h) override {
    p_.gh(n, x, nf, g, h, uiparm, {}, ufparm);
  }
  std::vector<std::int32_t> uiparm = {0};
  double ufparm = 0.0;

 private:
  const test_problems::Problem& p_;
};

// Outcomes bit for bit: NaNs and signed zeros included.
void expect_same_bits(const Outcome& a, const Outcome& b) {
  EXPECT_EQ(a.iv, b.iv);
  ASSERT_EQ(a.v.size(), b.v.size());
  EXPECT_EQ(0, std::memcmp(a.v.data(), b.v.data(), a.v.size() * sizeof(double)));
  ASSERT_EQ(a.x.size(), b.x.size());
  EXPECT_EQ(0, std::memcmp(a.x.data(), b.x.data(), a.x.size() * sizeof(double)));
  EXPECT_EQ(a.undefined_points, b.undefined_points);
}

TEST_P(Minimization, ProblemFormIsTheClassicRun) {
  const Problem& p = GetParam();
  const auto n = static_cast<std::int32_t>(p.start.size());
  const Outcome classic = test_problems::minimize(p, LIV_FULL, LV_FULL);
  Outcome r;
  r.iv.assign(LIV_FULL, 0);
  r.v.assign(LV_FULL, 0.0);
  r.x = p.start;
  std::vector<double> d(p.start.size(), 1.0);
  DEFLT(ALG_GENERAL, r.iv, LIV_FULL, LV_FULL, r.v);
  r.iv[OUTLEV - 1] = 0;
  r.iv[PRUNIT - 1] = 0;
  AsProblem problem(p);
  HUMSL(n, d, r.x, problem, r.iv, LIV_FULL, LV_FULL, r.v);
  r.undefined_points = problem.uiparm[0];
  expect_same_bits(r, classic);
}

// With the printout asked for (a path the program never runs: label
// unused-path), a run on a printer and a run on none leave the same arrays;
// only the first writes.
TEST_P(Minimization, ThePrinterChangesNothing) {
  const Problem& p = GetParam();
  const auto n = static_cast<std::int32_t>(p.start.size());
  const auto run = [&](Printer* printer) {
    Outcome r;
    r.iv.assign(LIV_FULL, 0);
    r.v.assign(LV_FULL, 0.0);
    r.x = p.start;
    std::vector<double> d(p.start.size(), 1.0);
    DEFLT(ALG_GENERAL, r.iv, LIV_FULL, LV_FULL, r.v);  // the printout on, every iteration
    AsProblem problem(p);
    problem.printer = printer;
    HUMSL(n, d, r.x, problem, r.iv, LIV_FULL, LV_FULL, r.v);
    r.undefined_points = problem.uiparm[0];
    return r;
  };
  test_support::ConsolePrinter printer;
  testing::internal::CaptureStdout();
  const Outcome printed = run(&printer);
  const std::string text = testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  const Outcome dropped = run(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_NE(text.find("it   nf"), std::string::npos) << text;
  expect_same_bits(printed, dropped);
}

INSTANTIATE_TEST_SUITE_P(Table, Minimization, testing::ValuesIn(test_problems::problems()),
                         [](const testing::TestParamInfo<Problem>& info) {
                           return info.param.name;
                         });

// One entry short of either length is refused before any evaluation.
TEST(NeededLengths, OneShortIsRefused) {
  const Problem& p = test_problems::problems().front();
  const std::int32_t n = static_cast<std::int32_t>(p.start.size());
  const auto lv = static_cast<std::int32_t>(lv_needed(n));
  EXPECT_EQ(test_problems::minimize(p, LIV_NEEDED - 1, lv).iv[0], code::LIV_TOO_SMALL);
  EXPECT_EQ(test_problems::minimize(p, LIV_NEEDED, lv - 1).iv[0], code::LV_TOO_SMALL);
}

// The formula N^2 + 12 N + 78 for a few sizes, the largest past the range of
// 32-bit products.
TEST(NeededLengths, LvFormula) {
  for (const std::int64_t n : {1, 2, 4, 7, 50, 100000}) {
    EXPECT_EQ(lv_needed(n), n * n + 12 * n + 78) << n;
  }
  EXPECT_EQ(LIV_NEEDED, 59);
}

}  // namespace
}  // namespace toms611
