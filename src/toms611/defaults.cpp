// Default settings of the minimizer: the integer controls in IV and the
// tunable real parameters in V, for the constant sets ALG = 1 and ALG = 2
// (general unconstrained minimization, the one this program uses).
#include <algorithm>
#include <array>
#include <cmath>

#include "routines.hpp"

namespace toms611 {

namespace {

// AFCTOL's default, and the floor of the relative function tolerance.
constexpr double AFCTOL_DEFAULT = 1.0e-20;
constexpr double RFCTOL_FLOOR = 1.0e-10;
// Above this machine epsilon the absolute function tolerance becomes its square.
constexpr double MACHEP_LIMIT = 1.0e-10;

}  // namespace

// Checks ALG and the lengths of IV and V, then installs every default: the
// tunable parameters through VDFLT, the limits, print switches and the fixed
// layout of IV and V. IV(1) = code::DEFAULTS_INSTALLED on success;
// code::BAD_ALG, code::LIV_TOO_SMALL or code::LV_TOO_SMALL otherwise, in
// which cases only IV(1) is written.
void DEFLT(std::int32_t ALG, std::span<std::int32_t> IVS, std::int32_t LIV, std::int32_t LV,
           std::span<double> VS) {
  const IVec IV(IVS);
  const RVec V(VS);

  if (ALG < ALG_REGRESSION || ALG > ALG_GENERAL) {
    IV(1) = code::BAD_ALG;
    return;
  }
  const std::int32_t MIV = MINIV[static_cast<std::size_t>(ALG - 1)];
  if (LIV < MIV) {
    IV(1) = code::LIV_TOO_SMALL;
    return;
  }
  const std::int32_t MV = MINV[static_cast<std::size_t>(ALG - 1)];
  if (LV < MV) {
    IV(1) = code::LV_TOO_SMALL;
    return;
  }

  VDFLT(ALG, V);

  IV(1) = code::DEFAULTS_INSTALLED;
  IV(ALGSAV) = ALG;
  IV(IVNEED) = 0;
  IV(LASTIV) = MIV;
  IV(LASTV) = MV;
  IV(LMAT) = MV + 1;
  IV(MXFCAL) = 200;
  IV(MXITER) = 150;
  IV(OUTLEV) = 1;
  IV(PARPRT) = 1;
  IV(PERM) = MIV + 1;
  IV(PRUNIT) = IMDCON(1);
  IV(SOLPRT) = 1;
  IV(STATPR) = 1;
  IV(VNEED) = 0;
  IV(X0PRT) = 1;

  if (ALG == ALG_REGRESSION) {
    IV(COVPRT) = 3;
    IV(COVREQ) = 1;
    IV(DTYPE) = DTYPE_EVERY_ITERATION;
    IV(HC) = 0;
    IV(IERR) = 0;
    IV(INITS) = 0;
    IV(IPIVOT) = 0;
    IV(NVDFLT) = NVDFLT_OF[ALG_REGRESSION - 1];
    IV(PARSAV) = 67;
    IV(QRTYP) = 1;
    IV(RDREQ) = 3;
    IV(RMAT) = 0;
    IV(VSAVE) = 58;
  }
  if (ALG == ALG_GENERAL) {
    IV(DTYPE) = DTYPE_GIVEN;
    IV(INITH) = 1;
    IV(NFCOV) = 0;
    IV(NGCOV) = 0;
    IV(NVDFLT) = NVDFLT_OF[ALG_GENERAL - 1];
    IV(PARSAV) = 47;
  }
}

// Writes the default tunable parameters (and DELTA0) into V, addressed from
// V's own first element, so that a trailing part of an array can receive
// them as well. The tolerances follow from the machine epsilon.
void VDFLT(std::int32_t ALG, RVec V) {
  const double MACHEP = RMDCON(3);
  V(AFCTOL) = AFCTOL_DEFAULT;
  if (MACHEP > MACHEP_LIMIT) V(AFCTOL) = MACHEP * MACHEP;
  V(DECFAC) = 0.5;
  const double SQTEPS = RMDCON(4);
  V(DFAC) = 0.6;
  V(DELTA0) = SQTEPS;
  V(DTINIT) = 1.0e-6;
  const double MEPCRT = std::pow(MACHEP, 1.0 / 3.0);
  V(D0INIT) = 1.0;
  V(EPSLON) = 0.1;
  V(INCFAC) = 2.0;
  V(LMAX0) = 1.0;
  V(LMAXS) = 1.0;
  V(PHMNFC) = -0.1;
  V(PHMXFC) = 0.1;
  V(RDFCMN) = 0.1;
  V(RDFCMX) = 4.0;
  V(RFCTOL) = std::max(RFCTOL_FLOOR, MEPCRT * MEPCRT);
  V(SCTOL) = V(RFCTOL);
  V(TUNER1) = 0.1;
  V(TUNER2) = 1.0e-4;
  V(TUNER3) = 0.75;
  V(TUNER4) = 0.5;
  V(TUNER5) = 0.75;
  V(XCTOL) = SQTEPS;
  V(XFTOL) = 100.0 * MACHEP;

  if (ALG >= ALG_GENERAL) {
    V(BIAS) = 0.8;
    V(DINIT) = -1.0;
    V(ETA0) = 1000.0 * MACHEP;
    return;
  }

  V(COSMIN) = std::max(1.0e-6, 100.0 * MACHEP);
  V(DINIT) = 0.0;
  V(DLTFDC) = MEPCRT;
  V(DLTFDJ) = SQTEPS;
  V(FUZZ) = 1.5;
  V(HUBERC) = 0.7;
  V(RLIMIT) = RMDCON(5);
  V(RSPTOL) = 1.0e-3;
  V(SIGMIN) = 1.0e-4;
}

}  // namespace toms611
