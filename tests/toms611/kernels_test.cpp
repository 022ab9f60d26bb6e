// Vector kernels: guarded dot product and norm, relative distance, loops.
#include <gtest/gtest.h>

#include "case_names.hpp"

#include <cmath>
#include <cstdint>
#include <vector>

#include "routines.hpp"

namespace toms611 {
namespace {

// Relative tolerance for results that are rounded a few times.
constexpr double FEW_ULPS = 4.0e-16;

// The factors x and y must have the same length, because the element count is taken from x alone.
struct DotCase {
  std::vector<double> x, y;
  double expected;
};

class Dotprd : public ::testing::TestWithParam<DotCase> {};

// The comparison is exact, so a dropped term has to count as 0 and not as something tiny. In the
// last row 1e-150 * 1e-160 is dropped, 0.5 * 0.25 gives 0.125, and 1e-200 * 3 is far too small to
// change that sum, so exactly 0.125 comes back.
TEST_P(Dotprd, GuardedSum) {
  const DotCase& c = GetParam();
  const std::int32_t p = static_cast<std::int32_t>(c.x.size());
  EXPECT_EQ(DOTPRD(p, ConstRVec(c.x), ConstRVec(c.y)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Dotprd,
    ::testing::Values(DotCase{{}, {}, 0.0},
                      DotCase{{1e-200}, {1e-200}, 0.0},  // both factors below the threshold
                      DotCase{{1e-100}, {1e-100}, 1e-100 * 1e-100},
                      DotCase{{1e-150}, {1e-160}, 0.0},  // the product would be subnormal
                      DotCase{{1.0}, {1e-170}, 1e-170},  // a factor of 1 takes the direct path
                      DotCase{{1e-170}, {-1.0}, -1e-170},
                      DotCase{{1.0, 2.0, 3.0}, {4.0, -5.0, 6.0}, 12.0},
                      DotCase{{1e-150, 0.5, 1e-200}, {1e-160, 0.25, 3.0}, 0.125}),
    [](const testing::TestParamInfo<DotCase>& i) {
      return case_names::sanitized(case_names::numbers(i.param.x), i.index);
    });

// A negative count must behave like an empty vector. Using the one element that is there would
// give 1.
TEST(Dotprd, NegativeCountIsZero) {
  const std::vector<double> x = {1.0};
  EXPECT_EQ(DOTPRD(-1, ConstRVec(x), ConstRVec(x)), 0.0);
}

struct NormCase {
  std::vector<double> x;
  double expected;
};

class V2norm : public ::testing::TestWithParam<NormCase> {};

// Squaring 1e200 directly would overflow and squaring 1e-200 would underflow to 0, so these rows
// need a norm that scales its elements before squaring them.
TEST_P(V2norm, ScaledNorm) {
  const NormCase& c = GetParam();
  const std::int32_t p = static_cast<std::int32_t>(c.x.size());
  const double got = V2NORM(p, ConstRVec(c.x));
  // The tolerance is relative to the expected value. Where that is 0 no error is allowed, so an
  // empty or all-zero vector must give exactly 0.
  EXPECT_NEAR(got, c.expected, FEW_ULPS * std::fabs(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Table, V2norm,
                         ::testing::Values(NormCase{{}, 0.0}, NormCase{{0.0, 0.0, 0.0}, 0.0},
                                           NormCase{{0.0, 0.0, 3.0, 4.0}, 5.0},
                                           NormCase{{1e200, 1e200}, std::sqrt(2.0) * 1e200},
                                           NormCase{{-1e-200, 1e-200}, std::sqrt(2.0) * 1e-200},
                                           NormCase{{3.0, 0.0, -4.0, 0.0}, 5.0},
                                           NormCase{{1e-300, 1e300}, 1e300}),
                         [](const testing::TestParamInfo<NormCase>& i) {
                           return case_names::sanitized(case_names::numbers(i.param.x), i.index);
                         });

TEST(V2norm, ExactCases) {
  const std::vector<double> single = {0.0, 0.0, -7.0};  // returned as |x|, no square root
  EXPECT_EQ(V2NORM(3, ConstRVec(single)), 7.0);
  const std::vector<double> tiny_second = {1.0, 1e-170};  // the tiny ratio adds nothing
  EXPECT_EQ(V2NORM(2, ConstRVec(tiny_second)), 1.0);
  const std::vector<double> tiny_first = {1e-170, 1.0};  // the tiny scale is dropped
  EXPECT_EQ(V2NORM(2, ConstRVec(tiny_first)), 1.0);
  // This is the smallest positive double. Its plain square is 0, so the element must survive
  // without being squared unscaled.
  const std::vector<double> subnormal = {5e-324};
  EXPECT_EQ(V2NORM(1, ConstRVec(subnormal)), 5e-324);
}

struct DistCase {
  std::vector<double> d, x, x0;
  double expected;
};

class Reldst : public ::testing::TestWithParam<DistCase> {};

// The result is the largest d(i) * |x(i) - x0(i)| divided by the largest d(i) * (|x(i)| +
// |x0(i)|). The two maxima may come from different components, as in the 1/8 row. Two zero points
// must give 0 rather than 0/0, since a NaN would fail the comparison.
TEST_P(Reldst, RelativeDistance) {
  const DistCase& c = GetParam();
  const std::int32_t p = static_cast<std::int32_t>(c.x.size());
  EXPECT_EQ(RELDST(p, ConstRVec(c.d), ConstRVec(c.x), ConstRVec(c.x0)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Reldst,
    ::testing::Values(DistCase{{1.0, 2.0}, {3.0, -1.0}, {3.0, -1.0}, 0.0},
                      DistCase{{1.0, 1.0}, {0.0, 0.0}, {0.0, 0.0}, 0.0},
                      DistCase{{1.0, 1.0}, {1.0, 0.0}, {0.0, 0.0}, 1.0},
                      // largest scaled difference 2*0.5 = 1, largest scaled sum 1*(4 + 4) = 8
                      DistCase{{1.0, 2.0}, {4.0, 1.0}, {4.0, 0.5}, 1.0 / 8.0},
                      DistCase{{}, {}, {}, 0.0}),
    [](const testing::TestParamInfo<DistCase>& i) {
      return case_names::sanitized(case_names::numbers(i.param.x), i.index);
    });

// VAXPY forms W = a*X + Y, so the first element here is 2 * 1 + 10 = 12. The integers involved are
// exact in double, which allows plain equality.
TEST(VectorLoops, AxpyCopyFill) {
  const std::vector<double> x = {1.0, -2.0, 3.0};
  std::vector<double> y = {10.0, 20.0, 30.0};
  std::vector<double> w(3, 0.0);
  VAXPY(3, RVec(w), 2.0, ConstRVec(x), ConstRVec(y));
  EXPECT_EQ(w, (std::vector<double>{12.0, 16.0, 36.0}));

  VAXPY(3, RVec(y), -1.0, ConstRVec(x), ConstRVec(y));  // output shares storage with Y
  EXPECT_EQ(y, (std::vector<double>{9.0, 22.0, 27.0}));
  std::vector<double> z = x;
  // Z is both input and output: 3 * 1 + 12 = 15, 3 * (-2) + 16 = 10, 3 * 3 + 36 = 45. This holds
  // as long as an element is read before it is overwritten.
  VAXPY(3, RVec(z), 3.0, ConstRVec(z), ConstRVec(w));  // output shares storage with X
  EXPECT_EQ(z, (std::vector<double>{15.0, 10.0, 45.0}));

  // The destination is longer than the count, so the trailing 7 shows that nothing is written past
  // the requested elements.
  std::vector<double> dest = {7.0, 7.0, 7.0, 7.0};
  VCOPY(3, RVec(dest), ConstRVec(x));
  EXPECT_EQ(dest, (std::vector<double>{1.0, -2.0, 3.0, 7.0}));
  VSCOPY(2, RVec(dest), -0.5);
  EXPECT_EQ(dest, (std::vector<double>{-0.5, -0.5, 3.0, 7.0}));

  // Zero and negative counts must leave the destination as the calls above left it.
  VAXPY(0, RVec(dest), 2.0, ConstRVec(x), ConstRVec(y));
  VCOPY(-1, RVec(dest), ConstRVec(x));
  VSCOPY(0, RVec(dest), 9.0);
  EXPECT_EQ(dest, (std::vector<double>{-0.5, -0.5, 3.0, 7.0}));
}

// A problem whose callbacks are never called.
class Idle final : public Problem {
 public:
  void objective(std::int32_t, std::span<const double>, std::int32_t&, double&) override {}
  void derivatives(std::int32_t, std::span<const double>, std::int32_t&, std::span<double>,
                   std::span<double>) override {}
};

// STOPX answers the problem's own request once; a request withdrawn, or
// one made to another problem, stops nothing.
TEST(Stopx, TakesTheProblemsRequest) {
  Idle problem;
  Idle other;
  // Polling without a request must keep answering false.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(STOPX(problem));
  problem.request_stop();
  // The other problem is polled while the request is still pending, which shows both that it sees
  // no request and that asking it does not use up this one.
  EXPECT_FALSE(STOPX(other));
  EXPECT_TRUE(STOPX(problem));
  // The answer just given consumed the request, so the next poll is false again.
  EXPECT_FALSE(STOPX(problem));
  problem.request_stop();
  problem.withdraw_stop_request();
  EXPECT_FALSE(STOPX(problem));
}

}  // namespace
}  // namespace toms611
