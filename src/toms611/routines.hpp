// The minimizer's internal routines, shared by its source files only. Arrays
// are 1-based views; a region of V is passed as a view into V.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "machine_constants.hpp"
#include "one_based.hpp"
#include "toms611.hpp"

namespace toms611 {

// ---------------------------------------------------------------------------
// The step assessment's verdicts in IV(IRC). On entry to ASSST, IV(IRC) holds
// the verdict that produced the step now assessed (the iteration sets
// ACCEPTED before the first trial step of an iteration).
//
//   value  name                                 meaning (what the iteration does next)
//   -----  -----------------------------------  ------------------------------------------
//     1    REJECTED                             too little reduction: recompute the step
//                                               from X0, with the next model if any
//     2    MARGINAL                             accepted, though another model might do
//                                               better: new derivatives
//     3    GOOD                                 accepted with the radius kept: new
//                                               derivatives, then the gradient tests
//     4    ACCEPTED                             accepted, radius times V(RADFAC): new
//                                               derivatives
//     5    RECOMPUTE                            recompute the step from X0 with radius
//                                               V(RADFAC) times the last (shorter after a
//                                               rejection or a point that cannot be
//                                               evaluated, longer when it promises more)
//     6    SINGULAR_TEST_STEP                   compute the step of radius V(LMAXS) for the
//                                               singular-convergence test (no evaluation)
//   7..12  X_CONVERGENCE ... FALSE_CONVERGENCE  convergence: the final codes 3..8 plus
//                                               CONVERGENCE_OFFSET
//    13    INVALID_ENTRY                        IV(IRC) on entry was none of 1..12
//    14    DERIVATIVES_CURRENT                  (IV(XIRC) only, and handed back by a
//                                               re-assessment) the derivatives at the
//                                               converged point have been fetched; going on,
//                                               the iteration proceeds from that point
namespace verdict {
inline constexpr std::int32_t REJECTED = 1;
inline constexpr std::int32_t MARGINAL = 2;
inline constexpr std::int32_t GOOD = 3;
inline constexpr std::int32_t ACCEPTED = 4;
inline constexpr std::int32_t RECOMPUTE = 5;
inline constexpr std::int32_t SINGULAR_TEST_STEP = 6;
inline constexpr std::int32_t CONVERGENCE_OFFSET = 4;
inline constexpr std::int32_t X_CONVERGENCE = code::X_CONVERGENCE + CONVERGENCE_OFFSET;
inline constexpr std::int32_t RELATIVE_FUNCTION_CONVERGENCE =
    code::RELATIVE_FUNCTION_CONVERGENCE + CONVERGENCE_OFFSET;
inline constexpr std::int32_t X_AND_RELATIVE_FUNCTION_CONVERGENCE =
    code::X_AND_RELATIVE_FUNCTION_CONVERGENCE + CONVERGENCE_OFFSET;
inline constexpr std::int32_t ABSOLUTE_FUNCTION_CONVERGENCE =
    code::ABSOLUTE_FUNCTION_CONVERGENCE + CONVERGENCE_OFFSET;
inline constexpr std::int32_t SINGULAR_CONVERGENCE =
    code::SINGULAR_CONVERGENCE + CONVERGENCE_OFFSET;
inline constexpr std::int32_t FALSE_CONVERGENCE = code::FALSE_CONVERGENCE + CONVERGENCE_OFFSET;
inline constexpr std::int32_t INVALID_ENTRY = 13;
inline constexpr std::int32_t DERIVATIVES_CURRENT = 14;
}  // namespace verdict

// IV(RESTOR): what the iteration restores after the assessment.
inline constexpr std::int32_t RESTORE_NOTHING = 0;
inline constexpr std::int32_t RESTORE_X0 = 1;         // X := X0, the start of the iteration
inline constexpr std::int32_t RESTORE_SAVE_STEP = 2;  // the step becomes the last good step
inline constexpr std::int32_t RESTORE_LAST_GOOD = 3;  // step := last good step, X := X0 + step

// IV(MODE): before the derivatives at the start point, and after them.
inline constexpr std::int32_t MODE_START = -1;
inline constexpr std::int32_t MODE_ITERATING = 0;

// IV(KAGQT) before the first step for a new Hessian (GQTST's KA < 0).
inline constexpr std::int32_t KAGQT_NEW_HESSIAN = -1;

// IV(DTYPE): how the scale vector D is chosen. 0: as given by the caller
// (the default of ALG = 2); 1: updated from the Hessian diagonal at every
// iteration (the default of ALG = 1); any other positive value: updated from
// the first Hessian only.
inline constexpr std::int32_t DTYPE_GIVEN = 0;
inline constexpr std::int32_t DTYPE_EVERY_ITERATION = 1;

// Number of tunable parameters in V (the value of IV(NVDFLT)), by constant
// set (index ALG - 1).
inline constexpr std::array<std::int32_t, 2> NVDFLT_OF = {32, 25};

// Defaults of the tunable parameters, written into V from its first element.
void VDFLT(std::int32_t ALG, RVec V);

// The iteration: returns with a request (code::FUNCTION_WANTED,
// code::DERIVATIVES_WANTED, code::STORAGE_ALLOCATED) or a final code in IV(1).
// PROBLEM is asked for stop requests and gives the printer; HUMIT never
// calls its callbacks.
void HUMIT(RVec D, double FX, RVec G, RVec H, IVec IV, std::int32_t LH, std::int32_t LIV,
           std::int32_t LV, std::int32_t N, RVec V, RVec X, Problem& PROBLEM);

// Step assessment and convergence tests; verdict in IV(IRC).
void ASSST(IVec IV, RVec V);

// Trust-region step for scaled gradient DIG and scaled Hessian DIHDI.
// PROBLEM, when given, lends its threads to the factorizations.
void GQTST(ConstRVec D, ConstRVec DIG, RVec DIHDI, std::int32_t& KA, RVec L, std::int32_t P,
           RVec STEP, RVec V, RVec W, Problem* PROBLEM = nullptr);

// Checks IV, V and D before a minimization; prints on UNIT (none: the lines
// are dropped) when IV(PRUNIT) != 0.
void PARCK(std::int32_t ALG, ConstRVec D, IVec IV, std::int32_t LIV, std::int32_t LV,
           std::int32_t N, RVec V, Printer* UNIT);

// Iteration summary and final report, on UNIT as for PARCK.
void ITSUM(ConstRVec D, ConstRVec G, IVec IV, std::int32_t P, RVec V, ConstRVec X, Printer* UNIT);

// Writes one line of the printout on UNIT, if there is one.
inline void PRINT(Printer* UNIT, std::string_view LAYOUT, std::initializer_list<PrintItem> ITEMS) {
  if (UNIT != nullptr) UNIT->print(LAYOUT, std::span<const PrintItem>(ITEMS.begin(), ITEMS.size()));
}

// Packed-triangle linear algebra.
// PROBLEM, when given, lends its threads (Problem::run_parts).
void LSQRT(std::int32_t N1, std::int32_t N, RVec L, ConstRVec A, std::int32_t& IRC,
           Problem* PROBLEM = nullptr);
void LIVMUL(std::int32_t N, RVec X, ConstRVec L, ConstRVec Y);  // X = L^-1 Y (X may be Y)
void LITVMU(std::int32_t N, RVec X, ConstRVec L, ConstRVec Y);  // X = L^-T Y (X may be Y)
void SLVMUL(std::int32_t P, RVec Y, ConstRVec S, ConstRVec X);  // Y = S X
double LSVMIN(std::int32_t P, ConstRVec L, RVec X, RVec Y);
void DUPDU(RVec D, ConstRVec HDIAG, IVec IV, std::int32_t N, RVec V);

// Vector kernels.
double DOTPRD(std::int32_t P, ConstRVec X, ConstRVec Y);
double V2NORM(std::int32_t P, ConstRVec X);
double RELDST(std::int32_t P, ConstRVec D, ConstRVec X, ConstRVec X0);
void VAXPY(std::int32_t P, RVec W, double A, ConstRVec X, ConstRVec Y);
void VCOPY(std::int32_t P, RVec Y, ConstRVec X);
void VSCOPY(std::int32_t P, RVec Y, double S);
// Whether the minimization is to stop at an outside request: one PROBLEM
// received since the last time it was asked (the request is taken).
bool STOPX(Problem& PROBLEM);

}  // namespace toms611
