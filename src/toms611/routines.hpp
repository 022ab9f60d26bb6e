// The minimizer's internal routines, shared by its source files only. Arrays
// are 1-based views; a region of V is passed as a view into V.
#pragma once

#include <cstdint>

#include "machine_constants.hpp"
#include "one_based.hpp"
#include "toms611.hpp"

namespace toms611 {

// Defaults of the tunable parameters, written into V from its first element.
void VDFLT(std::int32_t ALG, RVec V);

// The iteration: returns with a request (1 function, 2 gradient and Hessian,
// 14 storage allocated) or a final code in IV(1).
void HUMIT(RVec D, double FX, RVec G, RVec H, IVec IV, std::int32_t LH, std::int32_t LIV,
           std::int32_t LV, std::int32_t N, RVec V, RVec X);

// Step assessment and convergence tests; verdict in IV(IRC).
void ASSST(IVec IV, RVec V);

// Trust-region step for scaled gradient DIG and scaled Hessian DIHDI.
void GQTST(ConstRVec D, ConstRVec DIG, RVec DIHDI, std::int32_t& KA, RVec L, std::int32_t P,
           RVec STEP, RVec V, RVec W);

// Checks IV, V and D before a minimization; prints when IV(PRUNIT) != 0.
void PARCK(std::int32_t ALG, ConstRVec D, IVec IV, std::int32_t LIV, std::int32_t LV,
           std::int32_t N, RVec V);

// Iteration summary and final report (printing only when IV(PRUNIT) != 0).
void ITSUM(ConstRVec D, ConstRVec G, IVec IV, std::int32_t P, RVec V, ConstRVec X);

// Packed-triangle linear algebra.
void LSQRT(std::int32_t N1, std::int32_t N, RVec L, ConstRVec A, std::int32_t& IRC);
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
bool STOPX();

}  // namespace toms611
