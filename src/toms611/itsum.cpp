// Iteration summary and final report of the minimizer.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string_view>

#include "routines.hpp"

namespace toms611 {

namespace {

// The line layouts, handed to the printer with their values. The summary lines of
// the constant set ALG = 1 carry the names of the models used; one layout
// serves its short and long lines, since the write stops at the first field
// that has no value left.
struct ItsumFormats {
  std::string_view SHEAD2 =
      ("(/,'    it   nf','       f','        reldf','    preldf','    reldx','   stppar')");
  std::string_view LHEAD2 =
      ("(/,'    it   nf','       f','        reldf','    preldf','    reldx','   stppar',"
       "'   d*step','   npreldf')");
  std::string_view ZERO2 = ("(/,'     0 1',f11.3)");
  std::string_view SLINE2 = ("(i6,i5,f11.3,f10.2,f10.2,f9.1,f9.1)");
  std::string_view LLINE2 = ("(i6,i5,f11.3,f10.2,f10.2,f9.1,f9.1,f9.1,f10.2)");
  std::string_view SHEAD1 =
      ("(/,'   it   nf','      f','       reldf','   preldf','   reldx','  model  stppar')");
  std::string_view LHEAD1 =
      ("(/,'   it   nf','      f','       reldf','   preldf','   reldx','  model  stppar',"
       "'  d*step','  npreldf')");
  std::string_view ZERO1 = ("(/,'     0 1',f10.3)");
  std::string_view LINE1 = ("(i6,i5,f10.3,f9.2,f9.2,f8.1,a3,a4,f8.1,f8.1,f9.2)");
  std::string_view X0HEAD = ("(/,'     i     initial x(i)','        d(i)',/)");
  std::string_view X0LINE = ("(' ',i5,f17.6,f14.3)");
  std::string_view STATS =
      ("(/,' FUNCTION',f17.6,'   reldx',f17.3,/,' func. evals',i8,'          grad. evals',i8,/,"
       "' preldf',f16.3,'      npreldf',f15.3)");
  std::string_view FCOV = ("(/,' ',i4,' extra func. evals for covariance and diagnostics.')");
  std::string_view GCOV = ("(' ',i4,' extra grad. evals for covariance and diagnostics.')");
  std::string_view SOLHEAD = ("(/,'     i      final x(i)','        d(i)','          g(i)',/)");
  std::string_view SOLLINE = ("(' ',i5,f16.6,f14.3,f14.3)");
  std::string_view BADCODE = ("(/,' ***** iv(1) =',i5,' *****')");
  // Termination messages, by slot (see `slot` below).
  std::string_view MESSAGE[16] = {std::string_view(),
                                  std::string_view(),
                                  std::string_view(),
                                  ("(/,' ***** x-convergence *****')"),
                                  ("(/,' ***** relative function convergence *****')"),
                                  ("(/,' ***** x- and relative function convergence *****')"),
                                  ("(/,' ***** absolute function convergence *****')"),
                                  ("(/,' ***** singular convergence *****')"),
                                  ("(/,' ***** false convergence *****')"),
                                  ("(/,' ***** function evaluation limit *****')"),
                                  ("(/,' ***** iteration limit *****')"),
                                  ("(/,' ***** stopx *****')"),
                                  ("(/,' ***** initial f(x) cannot be computed *****')"),
                                  ("(/,' ***** bad parameters to assess *****')"),
                                  ("(/,' ***** gradient could not be computed *****')"),
                                  ("(/,' inconsistent dimensions')")};
};

const ItsumFormats& formats() {
  static constexpr ItsumFormats f;
  return f;
}

// The termination messages are indexed by a slot: IV(1) itself for the
// codes up to 15 (2, the state of an iteration summary, and the final codes
// 3..11), and 12..15 for the failure codes 63..66.
constexpr std::int32_t FIRST_FAILURE_SLOT = code::STOP_REQUEST + 1;
constexpr std::int32_t SLOT_SHIFT = code::START_NOT_COMPUTABLE - FIRST_FAILURE_SLOT;
constexpr std::int32_t slot(std::int32_t c) {
  return c >= code::START_NOT_COMPUTABLE ? c - SLOT_SHIFT : c;
}
constexpr std::int32_t SLOT_START_NOT_COMPUTABLE = slot(code::START_NOT_COMPUTABLE);
constexpr std::int32_t SLOT_BAD_ASSESSMENT = slot(code::BAD_ASSESSMENT);
constexpr std::int32_t SLOT_DERIVATIVES_NOT_COMPUTABLE = slot(code::DERIVATIVES_NOT_COMPUTABLE);
constexpr std::int32_t SLOT_HESSIAN_STORAGE_TOO_SHORT = slot(code::HESSIAN_STORAGE_TOO_SHORT);

// Names of the models of the constant set ALG = 1, by IV(SUSED).
constexpr std::string_view MODEL1[6] = {"    ", "    ", "    ", "    ", "  g ", "  s "};
constexpr std::string_view MODEL2[6] = {" g  ", " s  ", "g-s ", "s-g ", "-s-g", "-g-s"};

}  // namespace

// Prints the minimizer's progress on UNIT when IV(PRUNIT) is not 0 (the
// lines are dropped when there is no UNIT; the bookkeeping below is the
// same): at the start the initial point and the line of iteration 0, then one
// summary line every |IV(OUTLEV)| iterations, and at the end the termination
// message, the final statistics and the solution, each under its own switch.
// At the start of a run it also clears the step entries of V that the
// summary lines show, and it keeps IV(NEEDHD) (a column header is due) and
// IV(PRNTIT) (iterations since the last summary line).
void ITSUM(ConstRVec D, ConstRVec G, IVec IV, std::int32_t P, RVec V, ConstRVec X, Printer* UNIT) {
  constexpr double ZERO = 0.0;

  std::int32_t PU = 0;
  std::int32_t IV1 = 0;
  std::int32_t OL = 0;
  std::int32_t ALG = 0;
  std::int32_t NF = 0;
  std::int32_t NG = 0;
  std::int32_t M = 0;
  std::int32_t I = 0;
  double OLDF = ZERO;
  double RELDF = ZERO;
  double PRELDF = ZERO;
  double NRELDF = ZERO;

  PU = IV(PRUNIT);
  if (PU == 0) return;
  IV1 = slot(IV(1));
  OL = IV(OUTLEV);
  ALG = IV(ALGSAV);
  if (IV1 < code::DERIVATIVES_WANTED || IV1 > SLOT_HESSIAN_STORAGE_TOO_SHORT) {
    PRINT(UNIT, formats().BADCODE, {IV(1)});
    return;
  }
  if (IV1 >= SLOT_START_NOT_COMPUTABLE) goto termination_message;
  if (IV1 == code::DERIVATIVES_WANTED && IV(NITER) == 0) goto start_of_run;

  // Summary line; at the iteration limit and the stop request only when the
  // last iteration has not had one yet.
  if (OL == 0) goto termination_message;
  if (IV1 >= code::ITERATION_LIMIT && IV(PRNTIT) == 0) goto termination_message;
  if (IV1 == code::DERIVATIVES_WANTED) {
    IV(PRNTIT) = IV(PRNTIT) + 1;
    if (IV(PRNTIT) < std::abs(OL)) return;
  }
  NF = IV(NFCALL) - std::abs(IV(NFCOV));
  IV(PRNTIT) = 0;
  RELDF = ZERO;
  PRELDF = ZERO;
  OLDF = std::max(std::fabs(V(F0)), std::fabs(V(F)));
  if (OLDF > ZERO) {
    RELDF = V(FDIF) / OLDF;
    PRELDF = V(PREDUC) / OLDF;
  }
  if (OL < 0) {
    if (IV(NEEDHD) == 1)
      PRINT(UNIT, ALG == ALG_REGRESSION ? formats().SHEAD1 : formats().SHEAD2, {});
    IV(NEEDHD) = 0;
    if (ALG == ALG_REGRESSION) {
      M = IV(SUSED);
      PRINT(
          UNIT, formats().LINE1,
          {IV(NITER), NF, V(F), RELDF, PRELDF, V(RELDX), MODEL1[M - 1], MODEL2[M - 1], V(STPPAR)});
    } else {
      PRINT(UNIT, formats().SLINE2, {IV(NITER), NF, V(F), RELDF, PRELDF, V(RELDX), V(STPPAR)});
    }
  }
  if (OL > 0) {
    if (IV(NEEDHD) == 1)
      PRINT(UNIT, ALG == ALG_REGRESSION ? formats().LHEAD1 : formats().LHEAD2, {});
    IV(NEEDHD) = 0;
    NRELDF = ZERO;
    if (OLDF > ZERO) NRELDF = V(NREDUC) / OLDF;
    if (ALG == ALG_REGRESSION) {
      M = IV(SUSED);
      PRINT(UNIT, formats().LINE1,
            {IV(NITER), NF, V(F), RELDF, PRELDF, V(RELDX), MODEL1[M - 1], MODEL2[M - 1], V(STPPAR),
             V(DSTNRM), NRELDF});
    } else {
      PRINT(UNIT, formats().LLINE2,
            {IV(NITER), NF, V(F), RELDF, PRELDF, V(RELDX), V(STPPAR), V(DSTNRM), NRELDF});
    }
  }

termination_message:
  if (IV(STATPR) < 0) goto statistics;
  switch (IV1) {
    case code::DERIVATIVES_WANTED:
      return;
    case code::X_CONVERGENCE:
    case code::RELATIVE_FUNCTION_CONVERGENCE:
    case code::X_AND_RELATIVE_FUNCTION_CONVERGENCE:
    case code::ABSOLUTE_FUNCTION_CONVERGENCE:
    case code::SINGULAR_CONVERGENCE:
    case code::FALSE_CONVERGENCE:
    case code::EVALUATION_LIMIT:
    case code::ITERATION_LIMIT:
    case code::STOP_REQUEST:
      PRINT(UNIT, formats().MESSAGE[IV1], {});
      goto statistics;
    case SLOT_START_NOT_COMPUTABLE:
      PRINT(UNIT, formats().MESSAGE[IV1], {});
      goto start_of_run;
    case SLOT_BAD_ASSESSMENT:
      PRINT(UNIT, formats().MESSAGE[IV1], {});
      return;
    case SLOT_DERIVATIVES_NOT_COMPUTABLE:
      PRINT(UNIT, formats().MESSAGE[IV1], {});
      if (IV(NITER) > 0) goto solution;
      goto start_of_run;
    default:  // SLOT_HESSIAN_STORAGE_TOO_SHORT
      PRINT(UNIT, formats().MESSAGE[IV1], {});
      return;
  }

statistics:
  IV(NEEDHD) = 1;
  if (IV(STATPR) == 0) goto solution;
  OLDF = std::max(std::fabs(V(F0)), std::fabs(V(F)));
  PRELDF = ZERO;
  NRELDF = ZERO;
  if (OLDF > ZERO) {
    PRELDF = V(PREDUC) / OLDF;
    NRELDF = V(NREDUC) / OLDF;
  }
  NF = IV(NFCALL) - IV(NFCOV);
  NG = IV(NGCALL) - IV(NGCOV);
  PRINT(UNIT, formats().STATS, {V(F), V(RELDX), NF, NG, PRELDF, NRELDF});
  if (IV(NFCOV) > 0) PRINT(UNIT, formats().FCOV, {IV(NFCOV)});
  if (IV(NGCOV) > 0) PRINT(UNIT, formats().GCOV, {IV(NGCOV)});

solution:
  if (IV(SOLPRT) == 0) return;
  IV(NEEDHD) = 1;
  PRINT(UNIT, formats().SOLHEAD, {});
  for (I = 1; I <= P; ++I) {
    PRINT(UNIT, formats().SOLLINE, {I, X(I), D(I), G(I)});
  }
  return;

start_of_run:
  if (IV(X0PRT) != 0) {
    PRINT(UNIT, formats().X0HEAD, {});
    for (I = 1; I <= P; ++I) {
      PRINT(UNIT, formats().X0LINE, {I, X(I), D(I)});
    }
  }
  V(DSTNRM) = ZERO;
  V(FDIF) = ZERO;
  V(NREDUC) = ZERO;
  V(PREDUC) = ZERO;
  V(RELDX) = ZERO;
  if (IV1 >= SLOT_START_NOT_COMPUTABLE) return;
  IV(NEEDHD) = 0;
  IV(PRNTIT) = 0;
  if (OL == 0) return;
  if (OL < 0) PRINT(UNIT, ALG == ALG_REGRESSION ? formats().SHEAD1 : formats().SHEAD2, {});
  if (OL > 0) PRINT(UNIT, ALG == ALG_REGRESSION ? formats().LHEAD1 : formats().LHEAD2, {});
  PRINT(UNIT, ALG == ALG_REGRESSION ? formats().ZERO1 : formats().ZERO2, {V(F)});
}

}  // namespace toms611
