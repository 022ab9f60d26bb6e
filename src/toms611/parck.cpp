// Checking of the control arrays before a minimization starts or continues.

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "routines.hpp"

namespace toms611 {

namespace {

// The message layouts, handed to the printer with their values.
struct ParckFormats {
  std::string_view M1 = ("(/,' the first PARAMETER TO deflt should be',i3,' rather than',i3)");
  std::string_view M2 = ("(/,' /// bad',a1,' =',i5)");
  std::string_view M3 = ("(/,' /// ',a1,' changed from ',i5,' TO ',i5)");
  std::string_view M4 = ("(/,' ///  iv(1) =',i5,' should be between 0 AND 14.')");
  std::string_view M5 =
      ("(/,' ///  ',a6,'.. v(',i2,') =',f11.3,' should',' be between',f11.3,' AND',f11.3)");
  std::string_view M6 = ("(/,' iv(nvdflt) =',i5,' rather than ',i5)");
  std::string_view M7 = ("(/,' ///  d(',i3,') =',f11.3,' should be positive')");
  std::string_view M8 = ("(/,' nondefault values....',/,' init',a1,'..... iv(25) =',i3)");
  std::string_view H = ("(/,' ',a4,a4,a4,'alues....',/)");
  std::string_view M9 = ("(' dtype..... iv(16) =',i3)");
  std::string_view M10 = ("(' ',a6,'.. v(',i2,') =',f15.7)");
  std::string_view M11 = ("(/,' /// liv =',i5,' must be at least',i5)");
  std::string_view M12 = ("(/,' /// lv =',i5,' must be at least',i5)");
  std::string_view M13 = ("(/,' /// alg =',i5,' must be 1 OR 2')");
};

const ParckFormats& formats() {
  static constexpr ParckFormats f;
  return f;
}

// The tunable parameters of both constant sets together.
constexpr std::size_t ALL_PARAMETERS = 34;

// Lower and upper bounds of the tunable parameters, in the order of their
// names in PARCK.
struct Bounds {
  std::array<double, ALL_PARAMETERS> VM;
  std::array<double, ALL_PARAMETERS> VX;
};

// Eighteen of the bounds depend on the machine: the smallest normalized
// number TINY, the machine epsilon MACHEP, the largest number BIG and its
// square root; they are written over the 0.0 that holds their place.
Bounds make_bounds() {
  Bounds b = {{0.001,  -0.99, 0.001, 0.01,  1.2, 0.01, 1.2,   // epslon ... rdfcmx
               0.0,    0.0,   0.001, -1.0,                    // tuner1 ... tuner4
               0.0,    0.0,   0.0,   0.0,   0.0,              // tuner5 ... xftol.
               0.0,    0.0,   0.0,   -10.0, 0.0, 0.0,  0.0,   // lmax0. ... dfac..
               0.0,    0.0,   0.0,   1.01,                    // dltfdc ... fuzz..
               1.0e10, 0.0,   0.0,   0.0,   0.0,              // rlimit ... sigmin
               0.0,    0.0},                                  // eta0.., bias..
              {0.9, -0.001, 10.0, 0.8,    100.0, 0.8, 100.0,  // epslon ... rdfcmx
               0.5, 0.5,    1.0,  1.0,                        // tuner1 ... tuner4
               0.0, 0.0,    0.1,  1.0,    1.0,                // tuner5 ... xftol.
               0.0, 0.0,    1.0,  0.0,    0.0,   0.0, 1.0,    // lmax0. ... dfac..
               1.0, 1.0,    1.0,  1.0e10,                     // dltfdc ... fuzz..
               0.0, 1.0,    0.0,  1.0,    1.0,                // rlimit ... sigmin
               1.0, 1.0}};                                    // eta0.., bias..
  const double TINY = RMDCON(1);
  const double MACHEP = RMDCON(3);
  const double BIG = RMDCON(6);
  const RVec VM(b.VM.data(), b.VM.size());
  const RVec VX(b.VX.data(), b.VX.size());
  VM(12) = MACHEP;
  VX(12) = BIG;
  VX(13) = BIG;
  VM(14) = MACHEP;
  VM(17) = TINY;
  VX(17) = BIG;
  VM(18) = TINY;
  VX(18) = BIG;
  VX(20) = BIG;
  VX(21) = BIG;
  VX(22) = BIG;
  VM(24) = MACHEP;
  VM(25) = MACHEP;
  VM(26) = MACHEP;
  VX(28) = RMDCON(5);
  VM(29) = MACHEP;
  VX(30) = BIG;
  VM(33) = MACHEP;
  return b;
}

// The bounds, computed once (thread-safely) on the first check.
const Bounds& bounds() {
  static const Bounds b = make_bounds();
  return b;
}

}  // namespace

// Checks that a call of the minimizer is consistent with its set-up: completes
// the storage bookkeeping of a fresh start, checks the constant set, the
// problem size and the status word, every tunable parameter of V against its
// allowed range and the scale vector D. Findings go to IV(1); when
// IV(PRUNIT) != 0 they are also printed on UNIT, and with IV(PARPRT) != 0 the tunable
// parameters that differ from their defaults (at a start) or that changed
// since the last check (at a continuation) are listed.
void PARCK(std::int32_t ALG, ConstRVec D, IVec IV, std::int32_t LIV, std::int32_t LV,
           std::int32_t N, RVec V, Printer* UNIT) {
  // Names of the tunable parameters, for both constant sets; the walk over
  // the names and the bounds picks the entries of one set.
  static constexpr std::string_view VN_[ALL_PARAMETERS] = {
      "epslon", "phmnfc", "phmxfc", "decfac", "incfac", "rdfcmn", "rdfcmx", "tuner1", "tuner2",
      "tuner3", "tuner4", "tuner5", "afctol", "rfctol", "xctol.", "xftol.", "lmax0.", "lmaxs.",
      "sctol.", "dinit.", "dtinit", "d0init", "dfac..", "dltfdc", "dltfdj", "delta0", "fuzz..",
      "rlimit", "cosmin", "huberc", "rsptol", "sigmin", "eta0..", "bias.."};
  static constexpr std::string_view VARNM[2] = {"p", "n"};
  static constexpr std::string_view SH[2] = {"s", "h"};
  static constexpr std::string_view DFLT[3] = {"nond", "efau", "lt v"};
  static constexpr std::string_view CNGD[3] = {"---c", "hang", "ed v"};
  static constexpr std::int32_t JLIM[2] = {0, 24};
  static constexpr std::int32_t IJMP = 33;

  const OneBased<const std::string_view> VN(VN_, ALL_PARAMETERS);
  const ConstRVec VM(bounds().VM.data(), bounds().VM.size());
  const ConstRVec VX(bounds().VX.data(), bounds().VX.size());

  std::int32_t PU = 0;
  std::int32_t IV1 = 0;
  std::int32_t MIV1 = 0;
  std::int32_t MIV2 = 0;
  const std::string_view* WHICH = DFLT;
  std::int32_t M = 0;
  std::int32_t I = 0;
  std::int32_t J = 0;
  std::int32_t K = 0;
  std::int32_t L = 0;
  std::int32_t II = 0;
  std::int32_t NDFALT = 0;
  std::int32_t PARSV1 = 0;
  double VK = 0.0;

  if (PRUNIT <= LIV) PU = IV(PRUNIT);
  if (ALG < ALG_REGRESSION || ALG > ALG_GENERAL) goto bad_alg;
  if (IV(1) == code::START) {
    DEFLT(ALG, IV.span(), LIV, LV, V.span());
    // The defaults could not be installed: nothing else can be checked.
    if (IV(1) != code::DEFAULTS_INSTALLED) return;
  }

  IV1 = IV(1);
  if (IV1 == code::DEFAULTS_INSTALLED || IV1 == code::STORAGE_ONLY) {
    // Fresh start: fix the lengths both arrays need.
    MIV1 = MINIV[static_cast<std::size_t>(ALG - 1)];
    if (PERM <= LIV) MIV1 = std::max(MIV1, IV(PERM) - 1);
    MIV2 = MIV1;
    if (IVNEED <= LIV) MIV2 = MIV1 + std::max(IV(IVNEED), 0);
    if (LASTIV <= LIV) IV(LASTIV) = MIV2;
    if (LIV < MIV1) goto liv_too_small;
    IV(IVNEED) = 0;
    IV(LASTV) = std::max(IV(VNEED), 0) + IV(LMAT) - 1;
    IV(VNEED) = 0;
    if (LIV < MIV2) goto liv_too_small;
    if (LV < IV(LASTV)) goto lv_too_small;
  }

  if (ALG != IV(ALGSAV)) {
    if (PU != 0) PRINT(UNIT, formats().M1, {ALG, IV(ALGSAV)});
    IV(1) = code::ALG_CHANGED;
    return;
  }

  if (IV1 == code::DEFAULTS_INSTALLED || IV1 == code::STORAGE_ONLY ||
      IV1 == code::STORAGE_ALLOCATED) {
    if (N < 1) {
      IV(1) = code::N_NOT_POSITIVE;
      if (PU != 0) PRINT(UNIT, formats().M2, {VARNM[ALG - 1], N});
      return;
    }
    if (IV1 != code::STORAGE_ALLOCATED) {
      IV(NEXTIV) = IV(PERM);
      IV(NEXTV) = IV(LMAT);
    }
    if (IV1 == code::STORAGE_ONLY) return;
    // The defaults go into the saved-parameter region, so that the listing
    // below shows the nondefault values.
    K = IV(PARSAV) - EPSLON;
    VDFLT(ALG, V.from(K + 1));
    IV(DTYPE0) = 2 - ALG;  // the default DTYPE of the set (1 for ALG = 1, 0 for ALG = 2)
    IV(OLDN) = N;
    WHICH = DFLT;
  } else {
    // A continuation.
    if (N != IV(OLDN)) {
      IV(1) = code::N_CHANGED;
      if (PU != 0) PRINT(UNIT, formats().M3, {VARNM[ALG - 1], IV(OLDN), N});
      return;
    }
    if (IV1 < code::FUNCTION_WANTED || IV1 > code::STOP_REQUEST) {
      IV(1) = code::BAD_STATUS;
      if (PU != 0) PRINT(UNIT, formats().M4, {IV1});
      return;
    }
    WHICH = CNGD;
  }

  // A start after the storage call is checked like a fresh start.
  if (IV1 == code::STORAGE_ALLOCATED) IV1 = code::DEFAULTS_INSTALLED;

  // Range check of every tunable parameter; M ends as the V subscript of
  // the last one out of range, which is its code (V_OUT_OF_RANGE_BASE + the
  // parameter's number).
  M = 0;
  I = 1;
  J = JLIM[ALG - 1];
  K = EPSLON;
  NDFALT = NVDFLT_OF[static_cast<std::size_t>(ALG - 1)];
  for (II = 1; II <= NDFALT; ++II) {
    VK = V(K);
    if (!(VM(I) <= VK && VK <= VX(I))) {
      M = K;
      if (PU != 0) PRINT(UNIT, formats().M5, {VN(I), K, VK, VM(I), VX(I)});
    }
    K = K + 1;
    I = I + 1;
    if (I == J) I = IJMP;
  }

  if (IV(NVDFLT) != NDFALT) {
    IV(1) = code::WRONG_PARAMETER_COUNT;
    if (PU != 0) PRINT(UNIT, formats().M6, {IV(NVDFLT), NDFALT});
    return;
  }

  // D is not checked at a fresh start that replaces it (by V(DINIT) or by
  // the scale update).
  if (!((IV(DTYPE) > DTYPE_GIVEN || V(DINIT) > 0.0) && IV1 == code::DEFAULTS_INSTALLED)) {
    for (I = 1; I <= N; ++I) {
      if (D(I) <= 0.0) {
        M = code::SCALE_NOT_POSITIVE;
        if (PU != 0) PRINT(UNIT, formats().M7, {I, D(I)});
      }
    }
  }

  if (M != 0) {
    IV(1) = M;
    return;
  }

  if (PU == 0 || IV(PARPRT) == 0) return;

  // Listing of the nondefault or changed settings; M = 1 once a heading has
  // been written.
  if (IV1 == code::DEFAULTS_INSTALLED && IV(INITS) != ALG - 1) {
    M = 1;
    PRINT(UNIT, formats().M8, {SH[ALG - 1], IV(INITS)});
  }
  if (IV(DTYPE) != IV(DTYPE0)) {
    if (M == 0) PRINT(UNIT, formats().H, {WHICH[0], WHICH[1], WHICH[2]});
    M = 1;
    PRINT(UNIT, formats().M9, {IV(DTYPE)});
  }
  I = 1;
  J = JLIM[ALG - 1];
  K = EPSLON;
  L = IV(PARSAV);
  NDFALT = NVDFLT_OF[static_cast<std::size_t>(ALG - 1)];
  for (II = 1; II <= NDFALT; ++II) {
    if (V(K) != V(L)) {
      if (M == 0) PRINT(UNIT, formats().H, {WHICH[0], WHICH[1], WHICH[2]});
      M = 1;
      PRINT(UNIT, formats().M10, {VN(I), K, V(K)});
    }
    K = K + 1;
    L = L + 1;
    I = I + 1;
    if (I == J) I = IJMP;
  }
  // The current settings become the reference of the next check.
  IV(DTYPE0) = IV(DTYPE);
  PARSV1 = IV(PARSAV);
  VCOPY(IV(NVDFLT), V.from(PARSV1), V.from(EPSLON));
  return;

liv_too_small:
  IV(1) = code::LIV_TOO_SMALL;
  if (PU == 0) return;
  PRINT(UNIT, formats().M11, {LIV, MIV2});
  if (LIV < MIV1) return;
  if (LV >= IV(LASTV)) return;
  // Both lengths are short: report the second as well.

lv_too_small:
  IV(1) = code::LV_TOO_SMALL;
  if (PU != 0) PRINT(UNIT, formats().M12, {LV, IV(LASTV)});
  return;

bad_alg:
  IV(1) = code::BAD_ALG;
  if (PU != 0) PRINT(UNIT, formats().M13, {ALG});
}

}  // namespace toms611
