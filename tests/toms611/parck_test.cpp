// Control-array checking: the codes of each finding, and the layout of the
// messages when printing is on.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "console_printer.hpp"
#include "routines.hpp"

namespace toms611 {
namespace {

// One more than the 59 entries the check demands, so the length passed can be cut to 58 while the
// array itself stays large enough.
constexpr std::int32_t LIV_FULL = 60;
constexpr std::int32_t LV_FULL = 150;
// For two variables vneed gives 5 + 23 + 7 = 35 entries. Both quotients in it are exact, because n
// and n + 3 differ in parity, as do n and n + 21.
constexpr std::int32_t N_VARS = 2;
// V entries the minimizer of N variables requests beyond the fixed part.
constexpr std::int32_t vneed(std::int32_t n) { return n * (n + 3) / 2 + n * (n + 21) / 2 + 7; }

// IV and V are one-based views of iv and v, so they are declared after them: members are
// initialized in declaration order. A test may change the state through either the view or the
// vector.
struct Arrays {
  std::vector<std::int32_t> iv = std::vector<std::int32_t>(LIV_FULL, 0);
  std::vector<double> v = std::vector<double>(LV_FULL, 0.0);
  std::vector<double> d = std::vector<double>(5, 1.0);  // room for up to 5 variables
  IVec IV{iv};
  RVec V{v};
  test_support::ConsolePrinter printer;

  // Defaults in place, printing off, storage requested for N_VARS variables.
  Arrays() {
    DEFLT(2, iv, LIV_FULL, LV_FULL, v);
    // Set after DEFLT, which fills the control arrays. The message tests turn printing on again
    // themselves.
    IV(PRUNIT) = 0;
    IV(VNEED) = vneed(N_VARS);
  }
  // The defaults describe a call that passes, so a case need only alter the argument it is about.
  void parck(std::int32_t alg = 2, std::int32_t liv = LIV_FULL, std::int32_t lv = LV_FULL,
             std::int32_t n = N_VARS) {
    PARCK(alg, ConstRVec(d), IV, liv, lv, n, V, &printer);
  }
  // A fresh start that passes, then the status word of a continuation.
  void continuation(std::int32_t code) {
    // The first check records the number of variables and saves the parameters. Changes made after
    // this call are therefore seen as changes since set-up.
    parck();
    IV(1) = code;
  }
};

// The prepare step runs before the check, and alg, liv, lv and n are then passed to PARCK as
// given. The lengths may be smaller than the real arrays but not larger.
struct CodeCase {
  std::string name;
  std::function<void(Arrays&)> prepare;  // changes made before the check
  std::int32_t alg, liv, lv, n;
  std::int32_t expected;  // IV(1) after the check
};

const std::vector<CodeCase>& code_cases() {
  const auto none = [](Arrays&) {};
  // A passing fresh start ends with 12, while the storage and continuation codes come back
  // unchanged. A parameter out of range is reported by its own V index, such as 35 for LMAX0. When
  // both arrays are too short, the finding for IV wins: 15 and not 16.
  static const std::vector<CodeCase> table = {
      {"FreshStartPasses", none, 2, LIV_FULL, LV_FULL, N_VARS, 12},
      {"StorageCallPasses", [](Arrays& a) { a.IV(1) = 13; }, 2, LIV_FULL, LV_FULL, N_VARS, 13},
      {"StartAfterStoragePasses", [](Arrays& a) { a.IV(1) = 14; }, 2, LIV_FULL, LV_FULL, N_VARS,
       14},
      {"ContinuationPasses", [](Arrays& a) { a.continuation(4); }, 2, LIV_FULL, LV_FULL, N_VARS, 4},
      {"FailedDefaultsReturnTheirCode", [](Arrays& a) { a.IV(1) = 0; }, 2, 58, LV_FULL, N_VARS, 15},
      {"IvShorterThanMinimum", none, 2, 58, LV_FULL, N_VARS, 15},
      {"IvShortAndVShortStaysFifteen", none, 2, 58, 100, N_VARS, 15},
      {"VShorterThanNeeded", none, 2, LIV_FULL, 100, N_VARS, 16},
      {"FiveVariablesNeedMoreThan150", [](Arrays& a) { a.IV(VNEED) = vneed(5); }, 2, LIV_FULL,
       LV_FULL, 5, 16},
      {"BadAlg", none, 3, LIV_FULL, LV_FULL, N_VARS, 67},
      {"AlgDiffersFromSetUp", [](Arrays& a) { a.IV(ALGSAV) = 1; }, 2, LIV_FULL, LV_FULL, N_VARS,
       82},
      {"NoVariables", none, 2, LIV_FULL, LV_FULL, 0, 81},
      {"NChangedSinceSetUp", [](Arrays& a) { a.continuation(4); }, 2, LIV_FULL, LV_FULL, 1, 17},
      {"StatusWordOutOfRange", [](Arrays& a) { a.continuation(-1); }, 2, LIV_FULL, LV_FULL, N_VARS,
       80},
      {"WrongParameterCount", [](Arrays& a) { a.IV(NVDFLT) = 24; }, 2, LIV_FULL, LV_FULL, N_VARS,
       51},
      {"ScaleNotPositive", [](Arrays& a) { a.d[1] = 0.0; }, 2, LIV_FULL, LV_FULL, N_VARS, 18},
      {"ScaleReplacedByDinitIsNotChecked",
       [](Arrays& a) {
         // With DINIT positive a fresh start replaces the scale, so the negative entry must not be
         // reported.
         a.d[1] = -1.0;
         a.V(DINIT) = 1.0;
       },
       2, LIV_FULL, LV_FULL, N_VARS, 12},
      {"ScaleCheckedAtContinuationEvenWithDinit",
       [](Arrays& a) {
         // DINIT is set before the passing first check and the scale is spoiled after it. At a
         // continuation the scale is in use as it stands, so it is checked in spite of DINIT.
         a.V(DINIT) = 1.0;
         a.continuation(4);
         a.d[0] = -1.0;
       },
       2, LIV_FULL, LV_FULL, N_VARS, 18},
      {"Lmax0BelowTiny", [](Arrays& a) { a.V(LMAX0) = 0.0; }, 2, LIV_FULL, LV_FULL, N_VARS, 35},
      {"LastOfTwoParametersOutOfRange",
       [](Arrays& a) {
         // Both values are out of range, and the code left in IV(1) is that of RDFCMX.
         a.V(PHMNFC) = 0.5;
         a.V(RDFCMX) = 1.0;
       },
       2, LIV_FULL, LV_FULL, N_VARS, RDFCMX},
      {"BadScaleOutranksBadParameter",
       [](Arrays& a) {
         // Two findings at once: the scale's code 18 must be the one that remains.
         a.V(RDFCMX) = 1.0;
         a.d[0] = 0.0;
       },
       2, LIV_FULL, LV_FULL, N_VARS, 18},
      {"NotANumberIsOutOfRange",
       [](Arrays& a) { a.V(BIAS) = std::numeric_limits<double>::quiet_NaN(); }, 2, LIV_FULL,
       LV_FULL, N_VARS, BIAS},
      {"BoundsAreInclusive",
       [](Arrays& a) {
         // These values are accepted, so the range test must not reject a value that equals its
         // bound.
         a.V(EPSLON) = 0.9;
         a.V(PHMNFC) = -0.99;
         a.V(TUNER5) = 2.220446049250313e-16;
       },
       2, LIV_FULL, LV_FULL, N_VARS, 12},
  };
  return table;
}

class ParckCode : public testing::TestWithParam<CodeCase> {};

TEST_P(ParckCode, ReportsTheFinding) {
  const CodeCase& c = GetParam();
  Arrays a;
  c.prepare(a);
  a.parck(c.alg, c.liv, c.lv, c.n);
  EXPECT_EQ(a.IV(1), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, ParckCode, testing::ValuesIn(code_cases()),
                         [](const testing::TestParamInfo<CodeCase>& info) {
                           return info.param.name;
                         });

// IV(1) = 0 asks PARCK to set the defaults itself, which a length of 58 does not allow. The fill
// value -5 makes a stray write visible: just the status word may change, to 15. Printing is off,
// in keeping with the null printer.
TEST(Parck, FailedDefaultsWriteNothingButTheCode) {
  std::vector<std::int32_t> iv(LIV_FULL, -5);
  std::vector<double> v(LV_FULL, -5.0);
  const std::vector<double> d(N_VARS, 1.0);
  iv[0] = 0;
  iv[PRUNIT - 1] = 0;
  PARCK(2, ConstRVec(d), IVec(iv), 58, LV_FULL, N_VARS, RVec(v), nullptr);
  std::vector<std::int32_t> iv_expected(LIV_FULL, -5);
  iv_expected[0] = 15;
  iv_expected[PRUNIT - 1] = 0;
  EXPECT_EQ(iv, iv_expected);
  EXPECT_EQ(v, std::vector<double>(LV_FULL, -5.0));
}

// The storage requests are consumed and reset to 0. The fixed part of V ends at 71, so the 35
// requested entries begin at 72 and the last one needed is 35 + 72 - 1 = 106.
TEST(Parck, FreshStartBookkeeping) {
  Arrays a;
  a.parck();
  const IVec IV = a.IV;
  const RVec V = a.V;
  EXPECT_EQ(IV(IVNEED), 0);
  EXPECT_EQ(IV(VNEED), 0);
  EXPECT_EQ(IV(LASTIV), 59);
  EXPECT_EQ(IV(LASTV), vneed(N_VARS) + 72 - 1);
  EXPECT_EQ(IV(NEXTIV), 60);
  EXPECT_EQ(IV(NEXTV), 72);
  EXPECT_EQ(IV(OLDN), N_VARS);
  EXPECT_EQ(IV(DTYPE0), 0);
  // The saved region holds the defaults (here equal to the current values).
  for (std::int32_t i = 0; i < 25; ++i) EXPECT_EQ(V(IV(PARSAV) + i), V(EPSLON + i));
}

// Four variables request 14 + 50 + 7 = 71 entries, which makes the last index 71 + 72 - 1 = 142.
// One entry less must give code 16.
TEST(Parck, FullNeedFourVariablesFitIn142) {
  for (const std::int32_t lv : {141, 142}) {
    Arrays a;
    a.IV(VNEED) = vneed(4);
    a.parck(2, LIV_FULL, lv, 4);
    EXPECT_EQ(a.IV(1), lv == 142 ? 12 : 16) << "LV = " << lv;
  }
}

// Message layouts: a path the program never runs, its printout being off
// (label unused-path). The console writes one line break before each record (the
// record's blank line control), and an empty record ends with one of its own.
struct MessageCase {
  // The algorithm number and the length of V are the same for all message cases, so just liv and n
  // are stored here.
  std::string name;
  std::function<void(Arrays&)> prepare;
  std::int32_t liv, n;
  std::int32_t expected_code;
  std::string expected_text;
};

const std::vector<MessageCase>& message_cases() {
  // A parameter that differs from its default is listed but is no error, so the code stays 12 or
  // 4. The other cases print one finding and return its code.
  static const std::vector<MessageCase> table = {
      {"NondefaultParameterListedAtStart", [](Arrays& a) { a.V(AFCTOL) = 1.0e-19; }, LIV_FULL,
       N_VARS, 12,
       "\n"
       "\nnondefault values...."
       "\n"
       "\nafctol.. v(31) =      0.0000000"},
      {"ChangedParameterListedAtContinuation",
       [](Arrays& a) {
         // The first check saves the default of INCFAC. The new value then counts as a change
         // since that check, which selects the changed-values heading.
         a.continuation(4);
         a.V(INCFAC) = 3.0;
       },
       LIV_FULL, N_VARS, 4,
       "\n"
       "\n---changed values...."
       "\n"
       "\nincfac.. v(23) =      3.0000000"},
      {"Lmax0OutOfRange", [](Arrays& a) { a.V(LMAX0) = 0.0; }, LIV_FULL, N_VARS, 35,
       "\n"
       "\n///  lmax0... v(35) =      0.000 should be between      0.000 AND***********"},
      {"IvTooShort", [](Arrays&) {}, 58, N_VARS, 15,
       "\n"
       "\n/// liv =   58 must be at least   59"},
      {"NoVariables", [](Arrays&) {}, LIV_FULL, 0, 81,
       "\n"
       "\n/// badn =    0"},
      {"ScaleNotPositive", [](Arrays& a) { a.d[1] = -0.5; }, LIV_FULL, N_VARS, 18,
       "\n"
       "\n///  d(  2) =     -0.500 should be positive"},
  };
  return table;
}

class ParckMessage : public testing::TestWithParam<MessageCase> {};

TEST_P(ParckMessage, Layout) {
  const MessageCase& c = GetParam();
  Arrays a;
  c.prepare(a);
  // Turned on after prepare, so the extra check made inside continuation() runs silently and the
  // captured text comes from the call below alone.
  a.IV(PRUNIT) = 6;
  testing::internal::CaptureStdout();
  a.parck(2, c.liv, LV_FULL, c.n);
  const std::string text = testing::internal::GetCapturedStdout();
  EXPECT_EQ(a.IV(1), c.expected_code);
  EXPECT_EQ(text, c.expected_text);
}

INSTANTIATE_TEST_SUITE_P(Table, ParckMessage, testing::ValuesIn(message_cases()),
                         [](const testing::TestParamInfo<MessageCase>& info) {
                           return info.param.name;
                         });

// The two settings would trigger both kinds of output, a nondefault listing and a range message.
// With printing off neither appears, yet the finding still reaches IV(1).
TEST(Parck, NothingPrintedWithPrintingOff) {
  Arrays a;
  a.V(AFCTOL) = 1.0e-19;
  a.V(LMAX0) = 0.0;
  testing::internal::CaptureStdout();
  a.parck();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(a.IV(1), LMAX0);
}

}  // namespace
}  // namespace toms611
