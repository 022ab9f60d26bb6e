// Defaults of the control arrays, their length checks, and the machine constants.
#include <gtest/gtest.h>

#include "case_names.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "console_printer.hpp"
#include "routines.hpp"

namespace toms611 {
namespace {

// No default equals this value or V_SENTINEL, so an entry that still holds its sentinel after a
// call was not written by it.
constexpr std::int32_t IV_SENTINEL = -12345;
constexpr double V_SENTINEL = -9.25e77;
// One more than the 59 entries ALG = 2 needs, so IV(60) exists and must stay untouched.
constexpr std::int32_t LIV_FULL = 60;
constexpr std::int32_t LV_FULL = 150;

// SQTEPS is 2^-26, the exact square root of MACHEP = 2^-52, so tests can compare with EXPECT_EQ
// and need no tolerance.
constexpr double SQTEPS = 1.4901161193847656e-08;
constexpr double MACHEP = 2.220446049250313e-16;

// The tunable parameters of ALG = 2 and DELTA0, by index.
const std::vector<std::pair<std::int32_t, double>>& alg2_defaults() {
  // The 26 indices run without a gap from EPSLON = 19 to DELTA0 = 44: the 25 parameters counted by
  // IV(NVDFLT), then DELTA0. XFTOL is 100 and ETA0 1000 times MACHEP.
  static const std::vector<std::pair<std::int32_t, double>> table = {
      {EPSLON, 0.1},     {PHMNFC, -0.1},    {PHMXFC, 0.1},    {DECFAC, 0.5},
      {INCFAC, 2.0},     {RDFCMN, 0.1},     {RDFCMX, 4.0},    {TUNER1, 0.1},
      {TUNER2, 1.0e-4},  {TUNER3, 0.75},    {TUNER4, 0.5},    {TUNER5, 0.75},
      {AFCTOL, 1.0e-20}, {RFCTOL, 1.0e-10}, {XCTOL, SQTEPS},  {XFTOL, 2.220446049250313e-14},
      {LMAX0, 1.0},      {LMAXS, 1.0},      {SCTOL, 1.0e-10}, {DINIT, -1.0},
      {DTINIT, 1.0e-6},  {D0INIT, 1.0},     {DFAC, 0.6},      {ETA0, 2.220446049250313e-13},
      {BIAS, 0.8},       {DELTA0, SQTEPS}};
  return table;
}

struct Arrays {
  std::vector<std::int32_t> iv = std::vector<std::int32_t>(LIV_FULL, IV_SENTINEL);
  std::vector<double> v = std::vector<double>(LV_FULL, V_SENTINEL);
};

TEST(Deflt, Alg2InstallsEveryDefault) {
  Arrays a;
  DEFLT(2, a.iv, LIV_FULL, LV_FULL, a.v);
  const IVec IV(a.iv);
  const RVec V(a.v);

  const std::vector<std::pair<std::int32_t, std::int32_t>> iv_expected = {
      {1, 12},       {ALGSAV, 2},   {IVNEED, 0},  {LASTIV, 59}, {LASTV, 71}, {LMAT, 72},
      {MXFCAL, 200}, {MXITER, 150}, {OUTLEV, 1},  {PARPRT, 1},  {PERM, 60},  {PRUNIT, 6},
      {SOLPRT, 1},   {STATPR, 1},   {VNEED, 0},   {X0PRT, 1},   {DTYPE, 0},  {INITH, 1},
      {NFCOV, 0},    {NGCOV, 0},    {NVDFLT, 25}, {PARSAV, 47}};
  // Indices count from 1, so the vector has one extra element and element 0 is never used.
  std::vector<bool> iv_written(LIV_FULL + 1, false);
  for (const auto& [index, value] : iv_expected) {
    EXPECT_EQ(IV(index), value) << "IV(" << index << ")";
    iv_written[static_cast<std::size_t>(index)] = true;
  }
  // Entries outside the table must keep the sentinel, so a default added to DEFLT fails here until
  // the table lists it too.
  for (std::int32_t i = 1; i <= LIV_FULL; ++i) {
    if (!iv_written[static_cast<std::size_t>(i)]) {
      EXPECT_EQ(IV(i), IV_SENTINEL) << "IV(" << i << ")";
    }
  }

  std::vector<bool> v_written(LV_FULL + 1, false);
  for (const auto& [index, value] : alg2_defaults()) {
    EXPECT_EQ(V(index), value) << "V(" << index << ")";
    v_written[static_cast<std::size_t>(index)] = true;
  }
  for (std::int32_t i = 1; i <= LV_FULL; ++i) {
    if (!v_written[static_cast<std::size_t>(i)]) {
      EXPECT_EQ(V(i), V_SENTINEL) << "V(" << i << ")";
    }
  }
}

// The constant set ALG = 1: a path the program never runs (label unused-path).
TEST(Deflt, Alg1LayoutAndItsOwnParameters) {
  Arrays a;
  // ALG = 1 needs 80 integer entries, 20 more than Arrays provides. Resizing may move the storage,
  // so it comes before the views IV and V are made.
  a.iv.resize(80, IV_SENTINEL);
  a.v.resize(150, V_SENTINEL);
  DEFLT(1, a.iv, 80, 150, a.v);
  const IVec IV(a.iv);
  const RVec V(a.v);
  EXPECT_EQ(IV(1), 12);
  EXPECT_EQ(IV(LASTIV), 80);
  EXPECT_EQ(IV(LASTV), 98);
  EXPECT_EQ(IV(LMAT), 99);
  EXPECT_EQ(IV(PERM), 81);
  EXPECT_EQ(IV(NVDFLT), 32);
  EXPECT_EQ(IV(PARSAV), 67);
  EXPECT_EQ(IV(DTYPE), 1);
  EXPECT_EQ(V(DINIT), 0.0);
  EXPECT_EQ(V(DLTFDC), 6.055454452393343e-06);  // the cube root of the machine epsilon
  EXPECT_EQ(V(DLTFDJ), SQTEPS);
  EXPECT_EQ(V(COSMIN), 1.0e-6);
  EXPECT_EQ(V(RLIMIT), 1.3407807929942596e+154);
  EXPECT_EQ(V(RFCTOL), 1.0e-10);  // the square of the cube root, 3.67e-11, is below the floor
}

// One refused call: the arguments given to DEFLT and the code expected in IV(1).
struct LengthCase {
  std::int32_t alg, liv, lv, code;
};

class DefltFailure : public ::testing::TestWithParam<LengthCase> {};

// DEFLT learns the lengths only from its arguments; the vectors keep their 60 and 150 entries
// whatever the row says. A row therefore has to be one that DEFLT refuses, since all entries but
// IV(1) must still hold sentinels.
TEST_P(DefltFailure, WritesOnlyTheCode) {
  const LengthCase c = GetParam();
  Arrays a;
  DEFLT(c.alg, a.iv, c.liv, c.lv, a.v);
  EXPECT_EQ(a.iv[0], c.code);
  for (std::size_t i = 1; i < a.iv.size(); ++i)
    EXPECT_EQ(a.iv[i], IV_SENTINEL) << "IV(" << i + 1 << ")";
  for (std::size_t i = 0; i < a.v.size(); ++i)
    EXPECT_EQ(a.v[i], V_SENTINEL) << "V(" << i + 1 << ")";
}

// The limits are tried one short: 58 of 59 and 70 of 71 for ALG = 2, 79 of 80 and 97 of 98 for ALG
// = 1. Row {2, 58, 70} fails both checks and expects 15, so LIV is checked before LV; row {3, 1,
// 1} expects 67, so ALG is checked before either.
INSTANTIATE_TEST_SUITE_P(Table, DefltFailure,
                         ::testing::Values(LengthCase{2, 58, 150, 15}, LengthCase{2, 58, 70, 15},
                                           LengthCase{2, 59, 70, 16}, LengthCase{1, 79, 150, 15},
                                           LengthCase{1, 80, 97, 16}, LengthCase{3, 60, 150, 67},
                                           LengthCase{3, 1, 1, 67}, LengthCase{0, 60, 150, 67}),
                         [](const testing::TestParamInfo<LengthCase>& i) {
                           const auto& c = i.param;
                           return case_names::sanitized("alg" + std::to_string(c.alg) + "_liv" +
                                                            std::to_string(c.liv) + "_lv" +
                                                            std::to_string(c.lv),
                                                        i.index);
                         });

TEST(Vdflt, TrailingPartReceivesTheDefaults) {
  constexpr std::int32_t START = 29;  // so that index EPSLON of the part is entry 47
  std::vector<double> storage(LV_FULL, V_SENTINEL);
  const RVec V(storage);
  // The part's entry 1 is V(29), so its entry i is V(28 + i): EPSLON = 19 lands in V(47) and
  // DELTA0 = 44 in V(72).
  VDFLT(2, V.from(START));

  std::vector<bool> written(LV_FULL + 1, false);
  for (const auto& [index, value] : alg2_defaults()) {
    const std::int32_t at = START - 1 + index;
    EXPECT_EQ(V(at), value) << "V(" << at << ")";
    written[static_cast<std::size_t>(at)] = true;
  }
  EXPECT_EQ(V(72), SQTEPS);  // DELTA0
  for (std::int32_t i = 1; i <= LV_FULL; ++i) {
    if (!written[static_cast<std::size_t>(i)]) {
      EXPECT_EQ(V(i), V_SENTINEL) << "V(" << i << ")";
    }
  }
  // The marks come from the table, so this checks the table itself: a row missing from it would
  // leave a gap between 47 and 72.
  for (std::int32_t i = 47; i <= 72; ++i) EXPECT_TRUE(written[static_cast<std::size_t>(i)]);
}

TEST(MachineConstants, DoublePrecisionValues) {
  // In order of K: the smallest normal double 2^-1022, its root 2^-511, the machine epsilon and
  // its root, then the root of the largest double and that double.
  const std::array<double, 6> expected = {
      2.2250738585072014e-308, 1.4916681462400413e-154, MACHEP, SQTEPS,
      1.3407807929942596e+154, 1.7976931348623157e+308};
  for (std::int32_t k = 1; k <= 6; ++k) {
    EXPECT_EQ(RMDCON(k), expected[static_cast<std::size_t>(k - 1)]) << "K = " << k;
  }
  EXPECT_EQ(IMDCON(1), 6);
}

// No routine asks for an invalid constant: a path the program never runs
// (label unused-path).
TEST(MachineConstants, InvalidArgumentIsReportedAndGivesZero) {
  // 0 and 7 lie just outside the valid range 1 to 6; -3 covers negative arguments.
  for (const std::int32_t k : {0, 7, -3}) {
    test_support::ConsolePrinter printer;
    ::testing::internal::CaptureStdout();
    const double value = RMDCON(k, &printer);
    // The capture ends before the first check, so an ASSERT that leaves the test cannot leave
    // stdout redirected.
    const std::string text = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(value, 0.0);
    const std::string head = "** Illegal argument, k = ";
    const std::string tail = " to FUNCTION rmdcon **";
    const auto at_head = text.find(head);
    const auto at_tail = text.find(tail);
    // These two must stop the test on failure, because the substr below computes with both
    // positions.
    ASSERT_NE(at_head, std::string::npos) << text;
    ASSERT_NE(at_tail, std::string::npos) << text;
    // Only the text between head and tail is searched for the number, which leaves its padding
    // open.
    const std::string middle = text.substr(at_head + head.size(), at_tail - at_head - head.size());
    EXPECT_NE(middle.find(std::to_string(k)), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace toms611
