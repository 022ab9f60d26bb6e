// Unconstrained minimization of a smooth function of N variables, given its
// gradient and Hessian, by a model/trust-region Newton method with a diagonal
// scale vector. All settings, counters and work vectors live in two
// caller-owned control arrays, IV (integers) and V (reals), addressed by the
// named subscripts below (IV(NFCALL), V(RADIUS)). `DEFLT` installs the
// defaults; `HUMSL` runs the minimization, calling the objective and the
// derivative callbacks whenever the iteration asks for them, and leaves its
// final code in IV(1), one of the names in `code`. The callbacks are member
// functions of the caller's `Problem`, so they reach the caller's state
// through their object. The lengths a caller must give IV and V are
// `LIV_NEEDED` and `lv_needed(N)`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

namespace toms611 {

// ---------------------------------------------------------------------------
// IV subscripts.
inline constexpr std::int32_t TOOBIG = 2, IVNEED = 3, VNEED = 4, MODEL = 5, NFCALL = 6, NFGCAL = 7,
                              RADINC = 8, RESTOR = 9, STAGE = 10, STGLIM = 11, SWITCH = 12,
                              XIRC = 13, COVPRT = 14, COVREQ = 15, DTYPE = 16, MXFCAL = 17,
                              MXITER = 18, OUTLEV = 19, PARPRT = 20, PRUNIT = 21, SOLPRT = 22,
                              STATPR = 23, X0PRT = 24, INITS = 25, INITH = 25, G = 28, IRC = 29,
                              NGCALL = 30, NITER = 31, MLSTGD = 32, KAGQT = 33, W = 34, MODE = 35,
                              NEEDHD = 36, DG = 37, OLDN = 38, PRNTIT = 39, STEP = 40, STLSTG = 41,
                              LMAT = 42, X0 = 43, LASTIV = 44, LASTV = 45, NEXTIV = 46, NEXTV = 47,
                              PARSAV = 49, NVDFLT = 50, ALGSAV = 51, NFCOV = 52, NGCOV = 53,
                              DTYPE0 = 54, CNVCOD = 55, H = 56, RDREQ = 57, PERM = 58, DTOL = 59,
                              VSAVE = 60, SUSED = 64, HC = 71, IERR = 75, IPIVOT = 76, RMAT = 78,
                              QRTYP = 80;

// V subscripts: state and results.
inline constexpr std::int32_t DGNORM = 1, DSTNRM = 2, DST0 = 3, GTSTEP = 4, STPPAR = 5, NREDUC = 6,
                              PREDUC = 7, RADIUS = 8, RAD0 = 9, F = 10, FDIF = 11, FLSTGD = 12,
                              F0 = 13, GTSLST = 14, PLSTGD = 15, RADFAC = 16, RELDX = 17,
                              DSTSAV = 18;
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
// The values of IV(1): what the caller asks for on entry, what the iteration
// asks for on return, and the final codes.
//
//   value   name                                meaning
//   -----   ----------------------------------  ------------------------------------------
//     0     START                               install the defaults, then start
//     1     FUNCTION_WANTED                     (iteration) the function value at X is wanted
//     2     DERIVATIVES_WANTED                  (iteration) gradient and Hessian at X wanted
//     3     X_CONVERGENCE                       a Newton step changed X relatively by at
//                                               most V(XCTOL)
//     4     RELATIVE_FUNCTION_CONVERGENCE       the Newton step promises a reduction of at
//                                               most V(RFCTOL) |f|
//     5     X_AND_RELATIVE_FUNCTION_CONVERGENCE both of the above
//     6     ABSOLUTE_FUNCTION_CONVERGENCE       |f| below V(AFCTOL)
//     7     SINGULAR_CONVERGENCE                steps of scaled length V(LMAXS) promise
//                                               hardly any reduction (V(SCTOL)): the
//                                               Hessian is singular near the minimum
//     8     FALSE_CONVERGENCE                   X hardly moves (V(XFTOL)) without any of the
//                                               convergence tests being met
//     9     EVALUATION_LIMIT                    IV(MXFCAL) function evaluations made
//    10     ITERATION_LIMIT                     IV(MXITER) iterations made
//    11     STOP_REQUEST                        an outside request to stop (STOPX)
//    12     DEFAULTS_INSTALLED                  DEFLT succeeded; on entry: a fresh start
//    13     STORAGE_ONLY                        on entry: lay out the storage, do not start
//    14     STORAGE_ALLOCATED                   storage laid out; on entry: a fresh start
//    15     LIV_TOO_SMALL                       LIV below MINIV or IV(LASTIV)
//    16     LV_TOO_SMALL                        LV below MINV or IV(LASTV)
//    17     N_CHANGED                           N differs from IV(OLDN) at a continuation
//    18     SCALE_NOT_POSITIVE                  some D(I) <= 0
//  19..43   V_OUT_OF_RANGE_BASE + i             the i-th tunable parameter, V(18 + i), out
//                                               of its range (the code is its V subscript;
//                                               ALG = 1 has 32 of them, codes up to 50)
//    51     WRONG_PARAMETER_COUNT               IV(NVDFLT) is not the number of tunable
//                                               parameters of the constant set
//    63     START_NOT_COMPUTABLE                f cannot be computed at the start point
//    64     BAD_ASSESSMENT                      the step assessment met an invalid IV(IRC)
//    65     DERIVATIVES_NOT_COMPUTABLE          gradient/Hessian could not be computed
//    66     HESSIAN_STORAGE_TOO_SHORT           the Hessian region is shorter than N(N+1)/2
//    67     BAD_ALG                             ALG is neither 1 nor 2
//    80     BAD_STATUS                          IV(1) on entry is none of 0..14
//    81     N_NOT_POSITIVE                      N < 1
//    82     ALG_CHANGED                         ALG differs from the one IV was set up for
//
// The code 50 is never reported on its own: for ALG = 1 it is the V subscript
// of the last tunable parameter (SIGMIN) out of range.
namespace code {
inline constexpr std::int32_t START = 0;
inline constexpr std::int32_t FUNCTION_WANTED = 1;
inline constexpr std::int32_t DERIVATIVES_WANTED = 2;
inline constexpr std::int32_t X_CONVERGENCE = 3;
inline constexpr std::int32_t RELATIVE_FUNCTION_CONVERGENCE = 4;
inline constexpr std::int32_t X_AND_RELATIVE_FUNCTION_CONVERGENCE = 5;
inline constexpr std::int32_t ABSOLUTE_FUNCTION_CONVERGENCE = 6;
inline constexpr std::int32_t SINGULAR_CONVERGENCE = 7;
inline constexpr std::int32_t FALSE_CONVERGENCE = 8;
inline constexpr std::int32_t EVALUATION_LIMIT = 9;
inline constexpr std::int32_t ITERATION_LIMIT = 10;
inline constexpr std::int32_t STOP_REQUEST = 11;
inline constexpr std::int32_t DEFAULTS_INSTALLED = 12;
inline constexpr std::int32_t STORAGE_ONLY = 13;
inline constexpr std::int32_t STORAGE_ALLOCATED = 14;
inline constexpr std::int32_t LIV_TOO_SMALL = 15;
inline constexpr std::int32_t LV_TOO_SMALL = 16;
inline constexpr std::int32_t N_CHANGED = 17;
inline constexpr std::int32_t SCALE_NOT_POSITIVE = 18;
inline constexpr std::int32_t V_OUT_OF_RANGE_BASE = EPSLON - 1;
inline constexpr std::int32_t WRONG_PARAMETER_COUNT = 51;
inline constexpr std::int32_t START_NOT_COMPUTABLE = 63;
inline constexpr std::int32_t BAD_ASSESSMENT = 64;
inline constexpr std::int32_t DERIVATIVES_NOT_COMPUTABLE = 65;
inline constexpr std::int32_t HESSIAN_STORAGE_TOO_SHORT = 66;
inline constexpr std::int32_t BAD_ALG = 67;
inline constexpr std::int32_t BAD_STATUS = 80;
inline constexpr std::int32_t N_NOT_POSITIVE = 81;
inline constexpr std::int32_t ALG_CHANGED = 82;

// Whether the code reports convergence: 3 to 7 (false convergence, 8, does
// not count).
constexpr bool is_convergence(std::int32_t c) {
  return c >= X_CONVERGENCE && c <= SINGULAR_CONVERGENCE;
}
}  // namespace code

// ---------------------------------------------------------------------------
// Constant sets (the ALG argument): 1 for regression, 2 for general
// unconstrained minimization (the only one HUMSL uses).
inline constexpr std::int32_t ALG_REGRESSION = 1;
inline constexpr std::int32_t ALG_GENERAL = 2;

// Minimum LIV, and minimum LV before any vector is laid out, by constant set
// (index ALG - 1).
inline constexpr std::array<std::int32_t, 2> MINIV = {80, 59};
inline constexpr std::array<std::int32_t, 2> MINV = {98, 71};

// The length of IV that HUMSL needs: MINIV of ALG = 2 (it lays out no
// integer vectors of its own).
inline constexpr std::int32_t LIV_NEEDED = MINIV[ALG_GENERAL - 1];

// The length of V that HUMSL needs for N variables, N^2 + 12 N + 78:
//   MINV(2) = 71               the fixed part (DEFLT; the first vector starts at 72)
//   + N(N+21)/2 + 7            the iteration's vectors (HUMIT): the factor L,
//                              N(N+1)/2; the scale-update tolerances and floors,
//                              2N; X0, the step, the last good step and the
//                              scaled gradient, N each; the step workspace 4N + 7
//   + N(N+3)/2                 HUMSL's gradient G, N, and Hessian H, N(N+1)/2
// (the two halves add up to N^2 + 12 N exactly, since N(N+21) and N(N+3) are
// even).
constexpr std::int64_t lv_needed(std::int64_t n) {
  return MINV[ALG_GENERAL - 1] + (n * (n + 21) / 2 + 7) + n * (n + 3) / 2;
}

// ---------------------------------------------------------------------------
// The printout. A value a layout edits: an integer, a real or a text.
using PrintItem = std::variant<std::int32_t, double, std::string_view>;

// Where the minimizer's own printout goes when IV(PRUNIT) is not 0: each
// line as data, its layout in Fortran edit descriptors ("(/,' *****
// x-convergence *****')", a leading / being a line break before the record)
// and the values the layout edits, in order. Compiling the layout and
// writing the text are the printer's business; the minimizer's state never
// depends on whether a printer is given. The layout LIST_DIRECTED asks for
// list-directed output of the values.
inline constexpr std::string_view LIST_DIRECTED = "*";
class Printer {
 public:
  virtual void print(std::string_view layout, std::span<const PrintItem> items) = 0;

 protected:
  Printer() = default;
  Printer(const Printer&) = default;
  Printer& operator=(const Printer&) = default;
  ~Printer() = default;
};

// ---------------------------------------------------------------------------
// The caller's side of a minimization: the objective and its derivatives as
// member functions of the caller's own object (its data, its workspace and
// whatever it records are members, so nothing is looked up elsewhere), the
// printer of the printout, and the stop request its callbacks can make.
// HUMSL calls the object it is given and nothing else; one object serves one
// minimization at a time.
class Problem {
 public:
  // Set F to the function value at X (N entries). NF is the number of the
  // point, IV(NFCALL); set NF to 0 or below when the function cannot be
  // computed at X.
  virtual void objective(std::int32_t N, std::span<const double> X, std::int32_t& NF,
                         double& F) = 0;
  // Set G (N entries) to the gradient and H (N(N+1)/2 entries, the lower
  // triangle packed by rows) to the Hessian at X, the point of the last
  // function value or an earlier one. NF is IV(NFGCAL), the number of that
  // point; set it to 0 when the derivatives cannot be computed.
  virtual void derivatives(std::int32_t N, std::span<const double> X, std::int32_t& NF,
                           std::span<double> G, std::span<double> H) = 0;

  // An outside request to stop, made by a callback: the minimization ends at
  // the start of its next iteration (after the derivatives at the new point
  // are delivered, before another step is tried) with code::STOP_REQUEST, X
  // the point reached. A request not taken stays until it is withdrawn or
  // taken (STOPX takes it).
  void request_stop() { stop_requested_ = true; }
  void withdraw_stop_request() { stop_requested_ = false; }
  // Whether a request is pending; taking it withdraws it.
  bool take_stop_request() { return std::exchange(stop_requested_, false); }

  // The printer of the printout; none (the default): the lines are dropped.
  Printer* printer = nullptr;

  // Runs TASK(CONTEXT, I) once for every I in [0, COUNT), in any order and
  // possibly at once on several threads, returning when all have returned.
  // The minimizer hands it pieces of its linear algebra that are fixed
  // beforehand, so how they run changes no result. The default runs them in
  // turn on the calling thread.
  virtual void run_parts(std::size_t COUNT, void (*TASK)(const void* CONTEXT, std::size_t I),
                         const void* CONTEXT) {
    for (std::size_t I = 0; I < COUNT; ++I) TASK(CONTEXT, I);
  }

 protected:
  Problem() = default;
  Problem(const Problem&) = default;
  Problem& operator=(const Problem&) = default;
  ~Problem() = default;

 private:
  bool stop_requested_ = false;
};

// Installs the defaults of constant set ALG (ALG_GENERAL: general
// unconstrained minimization) into IV and V; IV(1) = code::DEFAULTS_INSTALLED
// on success, code::LIV_TOO_SMALL / code::LV_TOO_SMALL for short arrays,
// code::BAD_ALG for a bad ALG.
void DEFLT(std::int32_t ALG, std::span<std::int32_t> IV, std::int32_t LIV, std::int32_t LV,
           std::span<double> V);

// Minimizes PROBLEM's objective from the start point X with scale vector D;
// X receives the best point found and IV(1) the final code (see `code`).
// An exception thrown by a callback leaves HUMSL at once (IV, V and X as
// they stood).
void HUMSL(std::int32_t N, std::span<double> D, std::span<double> X, Problem& PROBLEM,
           std::span<std::int32_t> IV, std::int32_t LIV, std::int32_t LV, std::span<double> V);

// ---------------------------------------------------------------------------
// The classic argument list: callbacks as plain functions, which receive the
// three user arrays UIPARM, URPARM and UFPARM exactly as given to HUMSL (the
// arrays are their context). Runs the same minimization, bit for bit, as
// the form above; the printout, when IV(PRUNIT) asks for one, goes to
// PRINTER (none: dropped), and no stop can be requested.
using EvalF = void (*)(std::int32_t N, std::span<const double> X, std::int32_t& NF, double& F,
                       std::span<std::int32_t> UIPARM, std::span<double> URPARM, double& UFPARM);
using EvalGH = void (*)(std::int32_t N, std::span<const double> X, std::int32_t& NF,
                        std::span<double> G, std::span<double> H, std::span<std::int32_t> UIPARM,
                        std::span<double> URPARM, double& UFPARM);

void HUMSL(std::int32_t N, std::span<double> D, std::span<double> X, EvalF EVALF, EvalGH EVALGH,
           std::span<std::int32_t> IV, std::int32_t LIV, std::int32_t LV, std::span<double> V,
           std::span<std::int32_t> UIPARM, std::span<double> URPARM, double& UFPARM,
           Printer* PRINTER = nullptr);

}  // namespace toms611
