// Verdicts of the step assessment: each case starts from one iteration state,
// and after the call the control arrays must differ from that state in
// exactly the listed entries.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "routines.hpp"

namespace toms611 {
namespace {

// Runs ASSST once per table case and compares both control arrays afterwards, entry by entry, with
// a prediction made before the call. A State supplies the common arrays, the case's own inputs are
// laid over them, and a copy of the result is edited with the values the case expects. Because the
// prediction starts as a copy, an entry that ASSST changes without the case listing it fails the
// test just as a wrong verdict does. Sentinel values in the output entries show whether a value
// was written or merely left alone.
constexpr std::int32_t LIV_FULL = 60;
constexpr std::int32_t LV_FULL = 150;
constexpr double UNSET = -7.0;  // marks a V entry the assessment may write
// Differs from the RESTOR values 0 to 3 and the XIRC values 3 to 5 in the table, so an entry left
// unwritten cannot pass for a result.
constexpr std::int32_t UNSET_IV = -77;
constexpr double NAN_VALUE = std::numeric_limits<double>::quiet_NaN();

using IvEntries = std::vector<std::pair<std::int32_t, std::int32_t>>;
using VEntries = std::vector<std::pair<std::int32_t, double>>;

// One row of the table. The pairs hold the index as IV(i) or V(i) takes it, counted from 1, and an
// absolute value, not a difference.
struct AssstCase {
  std::string name;
  // Applied after the common state, so an entry here wins: {IRC, 5} replaces the entry code 4.
  IvEntries iv_in;  // entry state beyond the common one
  VEntries v_in;
  std::int32_t verdict;  // IV(IRC) on return
  // UNSET here means the call must leave RADFAC as it found it.
  double radfac;         // V(RADFAC) on return
  std::int32_t restor;   // IV(RESTOR) on return
  // An entry missing from both the lists and the three fields above is expected to keep its entry
  // value, so an empty list is itself a check.
  IvEntries iv_changed;  // every other entry that changes, with its new value
  VEntries v_changed;
};

// The common entry state: defaults of the tunable parameters, the first trial
// step of an iteration (entry code 4) from F0 = 10 with predicted reduction
// 1, g'step = -2, scaled step length 0.5, a positive definite model with
// Newton step length 0.6 and Newton reduction 1, the Newton step taken, and a
// relative step larger than both X tolerances.
struct State {
  std::vector<std::int32_t> iv = std::vector<std::int32_t>(LIV_FULL, 0);
  std::vector<double> v = std::vector<double>(LV_FULL, 0.0);

  // DEFLT runs first so that the assignments below win over whatever it stores in the same
  // entries.
  State() {
    iv[0] = 0;
    DEFLT(2, iv, LIV_FULL, LV_FULL, v);
    // IV and V are views of the member vectors: although declared const, assigning through them
    // changes iv and v, which the test later copies.
    const IVec IV(iv);
    const RVec V(v);
    IV(IRC) = 4;
    IV(STGLIM) = 1;
    IV(MODEL) = 1;
    IV(MLSTGD) = 1;
    IV(TOOBIG) = 0;
    // NFCALL and NFGCAL start apart, so a case that lists {NFGCAL, 5} shows the index moving up to
    // the current call, and one that does not shows it staying at 4.
    IV(NFCALL) = 5;
    IV(NFGCAL) = 4;
    IV(STAGE) = 1;
    IV(RADINC) = 0;
    IV(SWITCH) = 0;
    IV(XIRC) = UNSET_IV;
    IV(RESTOR) = UNSET_IV;
    // F, the new function value, is not set here; every case gives its own.
    V(F0) = 10.0;
    V(PREDUC) = 1.0;
    V(GTSTEP) = -2.0;
    V(DSTNRM) = 0.5;
    V(NREDUC) = 1.0;
    V(DST0) = 0.6;
    V(STPPAR) = 0.0;
    V(RELDX) = 0.01;
    V(RADFAC) = UNSET;
    V(FDIF) = UNSET;
    // A case whose step falls back on saved values must supply them itself, as
    // UncomputableAfterIncreaseFallsBackToLastGood does with FLSTGD, PLSTGD, GTSLST and DSTSAV.
    V(FLSTGD) = UNSET;
    V(DSTSAV) = UNSET;
    V(PLSTGD) = UNSET;
    V(GTSLST) = UNSET;
  }
};

// Built on the first call and kept for the whole run, so the returned reference stays valid.
// Expected reals are written as expressions, such as 10.0 - 9.2 instead of 0.8, because they are
// compared exactly and must carry the same rounding. With F = 8.4 the radius factor is 0.5 * -2 /
// (-2 + 1.6), about 2.5; at F = 8.2 that expression would give about 5, but the expected factor is
// 4. When F rises to 11 it is -1 / -3, about a third.
const std::vector<AssstCase>& cases() {
  static const std::vector<AssstCase> table = {
      {"GoodStepKeepsRadius",
       {},
       {{F, 9.2}},
       3,
       1.0,
       0,
       {{NFGCAL, 5}, {XIRC, 3}},
       {{FLSTGD, 10.0}, {FDIF, 10.0 - 9.2}, {DSTSAV, 0.5}}},
      {"VeryGoodNewtonStepQuadruplesRadius",
       {},
       {{F, 8.2}},
       4,
       4.0,
       0,
       {{NFGCAL, 5}, {XIRC, 4}},
       {{FLSTGD, 10.0}, {FDIF, 10.0 - 8.2}, {DSTSAV, 0.5}}},
      {"VeryGoodStepRadiusFromModelFit",
       {},
       {{F, 8.4}},
       4,
       0.5 * -2.0 / (-2.0 + (10.0 - 8.4)),
       0,
       {{NFGCAL, 5}, {XIRC, 4}},
       {{FLSTGD, 10.0}, {FDIF, 10.0 - 8.4}, {DSTSAV, 0.5}}},
      {"MarginalStepHalvesRadiusAndIsSaved",
       {},
       {{F, 9.95}},
       4,
       0.5,
       2,
       {{NFGCAL, 5}, {XIRC, 4}},
       {{FLSTGD, 9.95}, {FDIF, 10.0 - 9.95}, {DSTSAV, 0.5}, {PLSTGD, 1.0}, {GTSLST, -2.0}}},
      {"ObjectiveRoseRecomputesShorterStep",
       {},
       {{F, 11.0}},
       5,
       0.5 * -2.0 / (-2.0 - 1.0),
       1,
       {{RADINC, -1}, {XIRC, 5}},
       {{F, 10.0}, {FLSTGD, 11.0}, {FDIF, 10.0 - 11.0}}},
      {"UncomputableTrialPointShrinksRadius",
       {{TOOBIG, 1}},
       {{F, 999.0}},
       5,
       0.5,
       1,
       {{STAGE, -1}, {XIRC, 4}, {RADINC, -1}},
       {{FLSTGD, 10.0}}},
      {"UncomputableAfterIncreaseFallsBackToLastGood",
       {{IRC, 5}, {TOOBIG, 1}, {RADINC, 1}},
       {{F, 999.0}, {DSTNRM, 0.8}, {FLSTGD, 9.0}, {PLSTGD, 1.5}, {GTSLST, -2.5}, {DSTSAV, 0.4}},
       3,
       1.0,
       3,
       {{XIRC, 3}},
       {{F, 9.0}, {PREDUC, 1.5}, {GTSTEP, -2.5}, {DSTNRM, 0.4}, {FDIF, 10.0 - 9.0}}},
      {"LongerStepPromisesMore",
       {},
       {{F, 8.2}, {STPPAR, 0.3}, {DST0, 2.0}, {NREDUC, 3.0}},
       5,
       4.0,
       2,
       {{RADINC, 1}, {NFGCAL, 5}, {XIRC, 5}},
       {{FLSTGD, 8.2}, {FDIF, 10.0 - 8.2}, {DSTSAV, 0.5}, {PLSTGD, 1.0}, {GTSLST, -2.0}}},
      {"AbsoluteFunctionConvergence",
       {},
       {{F, 0.0}},
       10,
       4.0,
       0,
       {{NFGCAL, 5}, {XIRC, 4}},
       {{FLSTGD, 10.0}, {FDIF, 10.0}, {DSTSAV, 0.5}}},
      {"RelativeFunctionConvergence",
       {},
       {{F, 9.2}, {NREDUC, 1.0e-9}},
       8,
       1.0,
       0,
       {{NFGCAL, 5}, {XIRC, 3}},
       {{FLSTGD, 10.0}, {FDIF, 10.0 - 9.2}, {DSTSAV, 0.5}}},
      {"XAndRelativeFunctionConvergence",
       {},
       {{F, 9.2}, {NREDUC, 1.0e-9}, {RELDX, 1.0e-9}},
       9,
       1.0,
       0,
       {{NFGCAL, 5}, {XIRC, 3}},
       {{FLSTGD, 10.0}, {FDIF, 10.0 - 9.2}, {DSTSAV, 0.5}}},
      {"XConvergence",
       {},
       {{F, 9.2}, {RELDX, 1.0e-9}},
       7,
       1.0,
       0,
       {{NFGCAL, 5}, {XIRC, 3}},
       {{FLSTGD, 10.0}, {FDIF, 10.0 - 9.2}, {DSTSAV, 0.5}}},
      // Only a negative Newton step length skips the relative function test;
      // an undefined one (NaN) does not.
      {"UndefinedNewtonLengthStillTestsRelativeFunction",
       {},
       {{F, 9.2}, {NREDUC, 1.0e-9}, {DST0, NAN_VALUE}},
       8,
       1.0,
       0,
       {{NFGCAL, 5}, {XIRC, 3}},
       {{FLSTGD, 10.0}, {FDIF, 10.0 - 9.2}, {DSTSAV, 0.5}}},
      {"FalseConvergenceAfterMarginalStep",
       {},
       {{F, 9.95}, {STPPAR, 0.5}, {RELDX, 1.0e-15}},
       12,
       0.5,
       0,
       {{NFGCAL, 5}, {XIRC, 4}},
       {{FLSTGD, 10.0}, {FDIF, 10.0 - 9.95}, {DSTSAV, 0.5}}},
      {"SingularTestStepRequested",
       {},
       {{F, 10.0 - 4.0e-10}, {PREDUC, 5.0e-10}, {GTSTEP, -1.0e-9}, {DST0, -1.0}},
       6,
       1.0,
       2,
       {{NFGCAL, 5}, {XIRC, 3}},
       {{FLSTGD, 10.0},
        {FDIF, 10.0 - (10.0 - 4.0e-10)},
        {DSTSAV, 0.5},
        {PLSTGD, 5.0e-10},
        {GTSLST, -1.0e-9}}},
      {"SingularConvergenceAfterTestStep",
       {{IRC, 6}, {XIRC, 4}},
       {{F, 9.2}, {PREDUC, 5.0e-10}, {PLSTGD, 1.0}, {GTSLST, -2.0}, {DSTSAV, 0.5}},
       11,
       UNSET,
       3,
       {},
       {{NREDUC, -5.0e-10}, {PREDUC, 1.0}}},
      {"ReassessmentCarriesFalseConvergence",
       {{IRC, 7}, {XIRC, 3}},
       {{F, 9.2}, {FDIF, 10.0 - 9.2}, {DSTSAV, -0.5}},
       12,
       UNSET,
       0,
       {},
       {}},
      {"EntryCodeZeroIsInvalid", {{IRC, 0}}, {{F, 9.2}}, 13, UNSET, 0, {}, {}},
      {"EntryCodeThirteenIsInvalid", {{IRC, 13}}, {{F, 9.2}}, 13, UNSET, 0, {}, {}},
      {"EntryCodeFourteenIsInvalid", {{IRC, 14}}, {{F, 9.2}}, 13, UNSET, 0, {}, {}},
  };
  return table;
}

class AssstVerdict : public testing::TestWithParam<AssstCase> {};

TEST_P(AssstVerdict, ChangesExactlyTheListedEntries) {
  const AssstCase& c = GetParam();
  // A fresh state for each case, since ASSST changes the arrays in place.
  State s;
  const IVec IV(s.iv);
  const RVec V(s.v);
  for (const auto& [i, value] : c.iv_in) IV(i) = value;
  for (const auto& [i, value] : c.v_in) V(i) = value;

  // Copied after the case's inputs are in and before the call; taken earlier, the inputs
  // themselves would show up as changes, and taken later, the comparison would prove nothing.
  std::vector<std::int32_t> iv_expected = s.iv;
  std::vector<double> v_expected = s.v;
  const IVec IVX(iv_expected);
  const RVec VX(v_expected);
  // Replaces the entry code, which shares this slot with the verdict: a case entered with 6 may
  // expect 11.
  IVX(IRC) = c.verdict;
  IVX(RESTOR) = c.restor;
  VX(RADFAC) = c.radfac;
  for (const auto& [i, value] : c.iv_changed) IVX(i) = value;
  for (const auto& [i, value] : c.v_changed) VX(i) = value;

  ASSST(IV, V);

  EXPECT_EQ(IV(IRC), c.verdict);
  EXPECT_EQ(V(RADFAC), c.radfac);
  EXPECT_EQ(IV(RESTOR), c.restor);
  // Covers the three entries above again, along with those that should not have moved; the index
  // in the message names the culprit.
  for (std::int32_t i = 1; i <= LIV_FULL; ++i) EXPECT_EQ(IV(i), IVX(i)) << "IV(" << i << ")";
  for (std::int32_t i = 1; i <= LV_FULL; ++i) {
    // NaN never equals itself, so the DST0 of the undefined Newton length case would fail the
    // comparison below. Only a pair of NaNs is skipped; a NaN on one side alone still fails.
    if (std::isnan(V(i)) && std::isnan(VX(i))) continue;  // an untouched NaN entry
    EXPECT_EQ(V(i), VX(i)) << "V(" << i << ")";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, AssstVerdict, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<AssstCase>& info) {
                           // The name becomes part of the test's name, so gtest needs it to be
                           // unique and made of letters, digits or underscores.
                           return info.param.name;
                         });

}  // namespace
}  // namespace toms611
