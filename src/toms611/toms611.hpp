// Unconstrained minimization of a smooth function of N variables, given its
// gradient and Hessian, by a model/trust-region Newton method with a diagonal
// scale vector. All settings, counters and work vectors live in two
// caller-owned control arrays, IV (integers) and V (reals), addressed by the
// named subscripts below (IV(NFCALL), V(RADIUS)). `DEFLT` installs the
// defaults; `HUMSL` runs the minimization, calling the objective and the
// derivative callbacks whenever the iteration asks for them, and leaves its
// final code in IV(1).
#pragma once

#include <cstdint>
#include <span>

namespace toms611 {

// ---------------------------------------------------------------------------
// IV subscripts.
inline constexpr std::int32_t TOOBIG = 2, IVNEED = 3, VNEED = 4, MODEL = 5, NFCALL = 6,
                              NFGCAL = 7, RADINC = 8, RESTOR = 9, STAGE = 10, STGLIM = 11,
                              SWITCH = 12, XIRC = 13, COVPRT = 14, COVREQ = 15, DTYPE = 16,
                              MXFCAL = 17, MXITER = 18, OUTLEV = 19, PARPRT = 20, PRUNIT = 21,
                              SOLPRT = 22, STATPR = 23, X0PRT = 24, INITS = 25, INITH = 25,
                              G = 28, IRC = 29, NGCALL = 30, NITER = 31, MLSTGD = 32,
                              KAGQT = 33, W = 34, MODE = 35, NEEDHD = 36, DG = 37, OLDN = 38,
                              PRNTIT = 39, STEP = 40, STLSTG = 41, LMAT = 42, X0 = 43,
                              LASTIV = 44, LASTV = 45, NEXTIV = 46, NEXTV = 47, PARSAV = 49,
                              NVDFLT = 50, ALGSAV = 51, NFCOV = 52, NGCOV = 53, DTYPE0 = 54,
                              CNVCOD = 55, H = 56, RDREQ = 57, PERM = 58, DTOL = 59,
                              VSAVE = 60, SUSED = 64, HC = 71, IERR = 75, IPIVOT = 76,
                              RMAT = 78, QRTYP = 80;

// V subscripts: state and results.
inline constexpr std::int32_t DGNORM = 1, DSTNRM = 2, DST0 = 3, GTSTEP = 4, STPPAR = 5,
                              NREDUC = 6, PREDUC = 7, RADIUS = 8, RAD0 = 9, F = 10, FDIF = 11,
                              FLSTGD = 12, F0 = 13, GTSLST = 14, PLSTGD = 15, RADFAC = 16,
                              RELDX = 17, DSTSAV = 18;
// V subscripts: tunable parameters (ALG = 2 meaning of 42 and 43: ETA0, BIAS;
// ALG = 1 meaning: DLTFDC, DLTFDJ, followed by 44 to 50).
inline constexpr std::int32_t EPSLON = 19, PHMNFC = 20, PHMXFC = 21, DECFAC = 22, INCFAC = 23,
                              RDFCMN = 24, RDFCMX = 25, TUNER1 = 26, TUNER2 = 27, TUNER3 = 28,
                              TUNER4 = 29, TUNER5 = 30, AFCTOL = 31, RFCTOL = 32, XCTOL = 33,
                              XFTOL = 34, LMAX0 = 35, LMAXS = 36, SCTOL = 37, DINIT = 38,
                              DTINIT = 39, D0INIT = 40, DFAC = 41, ETA0 = 42, BIAS = 43,
                              DLTFDC = 42, DLTFDJ = 43, DELTA0 = 44, FUZZ = 45, RLIMIT = 46,
                              COSMIN = 47, HUBERC = 48, RSPTOL = 49, SIGMIN = 50;

// ---------------------------------------------------------------------------
// Callbacks. Both receive UIPARM, URPARM and UFPARM exactly as given to HUMSL.
//
// Objective: set F to the function value at X. NF is the number of the point;
// set NF to 0 or below when the function cannot be computed at X.
using EvalF = void (*)(std::int32_t N, std::span<const double> X, std::int32_t& NF, double& F,
                       std::span<std::int32_t> UIPARM, std::span<double> URPARM, double& UFPARM);
// Derivatives: set G (N entries) to the gradient and H (N(N+1)/2 entries, the
// lower triangle packed by rows) to the Hessian at X. NF is IV(NFGCAL); set it
// to 0 when the derivatives cannot be computed.
using EvalGH = void (*)(std::int32_t N, std::span<const double> X, std::int32_t& NF,
                        std::span<double> G, std::span<double> H, std::span<std::int32_t> UIPARM,
                        std::span<double> URPARM, double& UFPARM);

// Installs the defaults of constant set ALG (2: general unconstrained
// minimization) into IV and V; IV(1) = 12 on success, 15/16 for short arrays,
// 67 for a bad ALG.
void DEFLT(std::int32_t ALG, std::span<std::int32_t> IV, std::int32_t LIV, std::int32_t LV,
           std::span<double> V);

// Minimizes from the start point X with scale vector D; X receives the best
// point found and IV(1) the final code (3..8 convergence, 9/10 limits, ...).
void HUMSL(std::int32_t N, std::span<double> D, std::span<double> X, EvalF EVALF, EvalGH EVALGH,
           std::span<std::int32_t> IV, std::int32_t LIV, std::int32_t LV, std::span<double> V,
           std::span<std::int32_t> UIPARM, std::span<double> URPARM, double& UFPARM);

}  // namespace toms611
