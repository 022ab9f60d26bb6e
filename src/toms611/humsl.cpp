// The minimizer's driver and its reverse-communication iteration.

#include <cstdint>
#include <span>

#include "routines.hpp"

namespace toms611 {

// One pass of the model/trust-region Newton iteration with diagonal scaling.
// It never evaluates the objective itself: it returns with IV(1) =
// code::FUNCTION_WANTED when it wants the function value at X (delivered in
// FX on the next call), with code::DERIVATIVES_WANTED when it wants the
// gradient G and the Hessian H at X, and with code::STORAGE_ALLOCATED after a
// storage-only call. Any other value is final. G and
// H are the regions of V where the derivatives are delivered; H (at least
// N(N+1)/2 entries, LH available) is scaled in place to D^-1 H D^-1 on
// arrival. The control flow follows the sections of the iteration, so the
// branches are written as jumps between labelled sections.
void HUMIT(RVec D, double FX, RVec G, RVec H, IVec IV, std::int32_t LH, std::int32_t LIV,
           std::int32_t LV, std::int32_t N, RVec V, RVec X, Problem& PROBLEM) {
  constexpr double ONE = 1.0;
  constexpr double ONEP2 = 1.2;
  constexpr double ZERO = 0.0;

  std::int32_t I = 0;
  std::int32_t J = 0;
  std::int32_t K = 0;
  std::int32_t L = 0;
  std::int32_t DG1 = 0;
  std::int32_t X01 = 0;
  std::int32_t STEP1 = 0;
  std::int32_t W1 = 0;
  std::int32_t TEMP1 = 0;
  std::int32_t LSTGST = 0;
  std::int32_t NN1O2 = 0;
  double T = ZERO;

  I = IV(1);
  if (I == code::FUNCTION_WANTED) goto function_value_delivered;
  if (I == code::DERIVATIVES_WANTED) goto derivatives_delivered;

  // A fresh start, a continuation or a storage request: check the set-up.
  if (IV(1) == code::START) DEFLT(ALG_GENERAL, IV.span(), LIV, LV, V.span());
  if (IV(1) == code::DEFAULTS_INSTALLED || IV(1) == code::STORAGE_ONLY) {
    IV(VNEED) = IV(VNEED) + N * (N + 21) / 2 + 7;
  }
  PARCK(ALG_GENERAL, D, IV, LIV, LV, N, V, PROBLEM.printer);
  // PARCK's findings (codes above STORAGE_ALLOCATED) end the call.
  if (IV(1) > code::STORAGE_ALLOCATED) return;
  NN1O2 = N * (N + 1) / 2;
  if (LH < NN1O2) {
    IV(1) = code::HESSIAN_STORAGE_TOO_SHORT;
    goto final_report;
  }
  switch (IV(1)) {
    case code::X_CONVERGENCE:
    case code::RELATIVE_FUNCTION_CONVERGENCE:
    case code::X_AND_RELATIVE_FUNCTION_CONVERGENCE:
    case code::ABSOLUTE_FUNCTION_CONVERGENCE:
    case code::SINGULAR_CONVERGENCE:
    case code::FALSE_CONVERGENCE:
      goto assess_step;
    case code::EVALUATION_LIMIT:
    case code::STOP_REQUEST:
      goto restart_after_limit;
    case code::ITERATION_LIMIT:
      goto iteration_limit_test;
    case code::DEFAULTS_INSTALLED:
    case code::STORAGE_ONLY:
      goto storage_allocation;
    default:  // STORAGE_ALLOCATED
      goto initialization;
  }

// Regions of V behind the fixed part: factor L (already placed at IV(LMAT)),
// scale-update tolerances and floors, X0, step, last good step, scaled
// gradient and the step routine's workspace.
storage_allocation:
  IV(DTOL) = IV(LMAT) + NN1O2;
  IV(X0) = IV(DTOL) + 2 * N;
  IV(STEP) = IV(X0) + N;
  IV(STLSTG) = IV(STEP) + N;
  IV(DG) = IV(STLSTG) + N;
  IV(W) = IV(DG) + N;
  IV(NEXTV) = IV(W) + 4 * N + 7;
  if (IV(1) == code::STORAGE_ONLY) {
    IV(1) = code::STORAGE_ALLOCATED;
    return;
  }

initialization:
  IV(NITER) = 0;
  IV(NFCALL) = 1;
  IV(NGCALL) = 1;
  IV(NFGCAL) = 1;
  IV(MODE) = MODE_START;
  IV(MODEL) = 1;
  IV(STGLIM) = 1;
  IV(TOOBIG) = 0;
  IV(CNVCOD) = 0;
  IV(RADINC) = 0;
  V(RAD0) = ZERO;
  V(STPPAR) = ZERO;
  if (V(DINIT) >= ZERO) VSCOPY(N, D, V(DINIT));
  if (V(DTINIT) > ZERO) VSCOPY(N, V.from(IV(DTOL)), V(DTINIT));
  if (V(D0INIT) > ZERO) VSCOPY(N, V.from(IV(DTOL) + N), V(D0INIT));
  IV(1) = code::FUNCTION_WANTED;  // at the start point
  return;

function_value_delivered:
  V(F) = FX;
  if (IV(MODE) >= MODE_ITERATING) goto assess_step;
  // The start point: its derivatives are wanted, unless it cannot be
  // evaluated at all.
  IV(1) = code::DERIVATIVES_WANTED;
  if (IV(TOOBIG) == 0) return;
  IV(1) = code::START_NOT_COMPUTABLE;
  goto final_report;

derivatives_delivered:
  if (IV(NFGCAL) == 0) {
    IV(1) = code::DERIVATIVES_NOT_COMPUTABLE;
    goto final_report;
  }
  DG1 = IV(DG);
  if (IV(DTYPE) > DTYPE_GIVEN) {
    // Update D from the Hessian diagonal, passed through the DG region.
    K = DG1;
    J = 0;
    for (I = 1; I <= N; ++I) {
      J = J + I;
      V(K) = H(J);
      K = K + 1;
    }
    DUPDU(D, V.from(DG1), IV, N, V);
  }

  // Scaled gradient D^-1 G and its norm.
  K = DG1;
  for (I = 1; I <= N; ++I) {
    V(K) = G(I) / D(I);
    K = K + 1;
  }
  V(DGNORM) = V2NORM(N, V.from(DG1));

  // Scaled Hessian D^-1 H D^-1, in place, row by row.
  K = 1;
  for (I = 1; I <= N; ++I) {
    T = ONE / D(I);
    for (J = 1; J <= I; ++J) {
      H(K) = H(K) * T / D(J);
      K = K + 1;
    }
  }

  if (IV(CNVCOD) != 0) goto report_convergence;
  if (IV(MODE) == MODE_ITERATING) goto gradient_tests;
  // First derivatives of the run.
  V(RADIUS) = V(LMAX0);
  IV(MODE) = MODE_ITERATING;

iteration_start:
  ITSUM(D, G, IV, N, V, X, PROBLEM.printer);

iteration_limit_test:
  K = IV(NITER);
  if (K >= IV(MXITER)) {
    IV(1) = code::ITERATION_LIMIT;
    goto final_report;
  }

new_iteration:
  IV(NITER) = K + 1;
  DG1 = IV(DG);  // NOLINT(clang-analyzer-deadcode.DeadStores): the routine's statement as it stands
  X01 = IV(X0);
  V(F0) = V(F);
  IV(IRC) = verdict::ACCEPTED;  // the entry state of a first trial step
  IV(KAGQT) = KAGQT_NEW_HESSIAN;
  VCOPY(N, V.from(X01), X);
  if (K > 0) {
    // The radius of this iteration: the scaled length of the last step times
    // the factor the assessment chose.
    STEP1 = IV(STEP);
    for (I = 1; I <= N; ++I) {
      V(STEP1 + I - 1) = D(I) * V(STEP1 + I - 1);
    }
    V(RADIUS) = V(RADFAC) * V2NORM(N, V.from(STEP1));
  }

stop_and_limit_tests:
  if (STOPX(PROBLEM)) {
    IV(1) = code::STOP_REQUEST;
    goto limit_reached;
  }

evaluation_limit_test:
  if (IV(NFCALL) < IV(MXFCAL)) goto compute_step;
  IV(1) = code::EVALUATION_LIMIT;

limit_reached:
  if (V(F0) <= V(F)) goto final_report;
  // The last iteration improved the function: obtain the derivatives at the
  // improved point before the code is reported.
  IV(CNVCOD) = IV(1);
  goto request_derivatives;

// Entry codes EVALUATION_LIMIT and STOP_REQUEST: continue the run if the
// function had improved.
restart_after_limit:
  if (V(F) >= V(F0)) goto evaluation_limit_test;
  V(RADFAC) = ONE;
  K = IV(NITER);
  goto new_iteration;

compute_step:
  STEP1 = IV(STEP);
  DG1 = IV(DG);
  L = IV(LMAT);
  W1 = IV(W);
  GQTST(D, V.from(DG1), H, IV(KAGQT), V.from(L), N, V.from(STEP1), V, V.from(W1), &PROBLEM);
  // Only the step for the singular-convergence test was wanted.
  if (IV(IRC) == verdict::SINGULAR_TEST_STEP) goto assess_step;
  if (V(DSTNRM) <= ZERO) goto assess_step;
  // A recomputed, longer step that does not promise enough is not worth an
  // evaluation.
  if (IV(IRC) == verdict::RECOMPUTE && V(RADFAC) > ONE && V(PREDUC) <= ONEP2 * V(FDIF)) {
    goto assess_step;
  }
  // Trial point X0 + step.
  X01 = IV(X0);
  VAXPY(N, X, ONE, V.from(STEP1), V.from(X01));
  IV(NFCALL) = IV(NFCALL) + 1;
  IV(1) = code::FUNCTION_WANTED;
  IV(TOOBIG) = 0;
  return;

assess_step:
  X01 = IV(X0);
  V(RELDX) = RELDST(N, D, X, V.from(X01));
  ASSST(IV, V);
  STEP1 = IV(STEP);
  LSTGST = IV(STLSTG);
  if (IV(RESTOR) == RESTORE_X0) {
    // Back to the start of the iteration.
    VCOPY(N, X, V.from(X01));
  } else if (IV(RESTOR) == RESTORE_SAVE_STEP) {
    // The step becomes the last good step.
    VCOPY(N, V.from(LSTGST), V.from(STEP1));
  } else if (IV(RESTOR) == RESTORE_LAST_GOOD) {
    // Bring back the last good step.
    VCOPY(N, V.from(STEP1), V.from(LSTGST));
    VAXPY(N, X, ONE, V.from(STEP1), V.from(X01));
    V(RELDX) = RELDST(N, D, X, V.from(X01));
  }

  K = IV(IRC);
  switch (K) {
    case verdict::REJECTED:
    case verdict::RECOMPUTE:
      // Try again from X0 with another radius.
      V(RADIUS) = V(RADFAC) * V(DSTNRM);
      goto stop_and_limit_tests;
    case verdict::MARGINAL:
    case verdict::GOOD:
    case verdict::ACCEPTED:
      // Step accepted.
      if (IV(IRC) == verdict::GOOD) {
        // Prepare the gradient tests: the gradient the quadratic model
        // predicts at the new point, G + H step, in the last-good-step
        // region (the X0 region serves as scratch for D step).
        TEMP1 = LSTGST;
        for (I = 1; I <= N; ++I) {
          V(X01 + I - 1) = D(I) * V(STEP1 + I - 1);
        }
        SLVMUL(N, V.from(TEMP1), H, V.from(X01));
        for (I = 1; I <= N; ++I) {
          V(TEMP1 + I - 1) = V(TEMP1 + I - 1) * D(I) + G(I);
        }
      }
      goto request_derivatives;
    case verdict::SINGULAR_TEST_STEP:
      // The step of radius LMAXS for the singular-convergence test.
      V(RADIUS) = V(LMAXS);
      goto compute_step;
    case verdict::X_CONVERGENCE:
    case verdict::RELATIVE_FUNCTION_CONVERGENCE:
    case verdict::X_AND_RELATIVE_FUNCTION_CONVERGENCE:
    case verdict::ABSOLUTE_FUNCTION_CONVERGENCE:
    case verdict::SINGULAR_CONVERGENCE:
    case verdict::FALSE_CONVERGENCE:
      IV(CNVCOD) = K - verdict::CONVERGENCE_OFFSET;
      if (V(F) >= V(F0) || IV(XIRC) == verdict::DERIVATIVES_CURRENT) goto report_convergence;
      // Obtain the derivatives at the new best point first; the code is
      // reported when they arrive.
      IV(XIRC) = verdict::DERIVATIVES_CURRENT;
      goto request_derivatives;
    case verdict::INVALID_ENTRY:
      IV(1) = code::BAD_ASSESSMENT;
      goto final_report;
    case verdict::DERIVATIVES_CURRENT:
      goto gradient_tests;
    default:
      goto request_derivatives;
  }

request_derivatives:
  IV(NGCALL) = IV(NGCALL) + 1;
  IV(1) = code::DERIVATIVES_WANTED;
  return;

// After a step accepted with an unchanged radius: enlarge the radius when the
// quadratic model predicted the new gradient well, or when the directional
// derivative along the step is still clearly negative.
gradient_tests:
  IV(1) = code::DERIVATIVES_WANTED;  // the state of an ordinary iteration summary
  if (IV(IRC) != verdict::GOOD) goto iteration_start;
  TEMP1 = IV(STLSTG);
  STEP1 = IV(STEP);
  // Scaled difference between the predicted and the new gradient.
  for (I = 1; I <= N; ++I) {
    V(TEMP1 + I - 1) = (V(TEMP1 + I - 1) - G(I)) / D(I);
  }
  if (V2NORM(N, V.from(TEMP1)) <= V(TUNER4) * V(DGNORM)) goto increase_radius;
  if (DOTPRD(N, G, V.from(STEP1)) >= V(GTSTEP) * V(TUNER5)) goto iteration_start;

increase_radius:
  V(RADFAC) = V(INCFAC);
  goto iteration_start;

report_convergence:
  IV(1) = IV(CNVCOD);
  IV(CNVCOD) = 0;

final_report:
  ITSUM(D, G, IV, N, V, X, PROBLEM.printer);
}

// Minimizes PROBLEM's objective from the start point X. It runs the
// iteration and answers its requests: function values, derivatives
// (delivered straight into the regions G and H of V) and the allocation of
// those two regions.
void HUMSL(std::int32_t N, std::span<double> D_, std::span<double> X_, Problem& PROBLEM,
           std::span<std::int32_t> IV_, std::int32_t LIV, std::int32_t LV, std::span<double> V_) {
  const RVec D(D_);
  const RVec X(X_);
  const IVec IV(IV_);
  const RVec V(V_);

  const std::int32_t LH = N * (N + 1) / 2;
  if (IV(1) == code::START) DEFLT(ALG_GENERAL, IV_, LIV, LV, V_);
  if (IV(1) == code::DEFAULTS_INSTALLED || IV(1) == code::STORAGE_ONLY) {
    IV(VNEED) = IV(VNEED) + N * (N + 3) / 2;
  }

  // Until G and H have their regions, position 1 stands for both.
  const std::int32_t IV1 = IV(1);
  std::int32_t G1 = 1;
  std::int32_t H1 = 1;
  // A start after the storage call, or a continuation (codes 3..11).
  if (IV1 == code::STORAGE_ALLOCATED ||
      (IV1 > code::DERIVATIVES_WANTED && IV1 < code::DEFAULTS_INSTALLED)) {
    G1 = IV(G);
    H1 = IV(H);
  } else if (IV1 == code::DEFAULTS_INSTALLED) {
    // A fresh start: the storage is laid out first.
    IV(1) = code::STORAGE_ONLY;
  }

  std::int32_t NF = 0;
  double F = 0.0;
  for (;;) {
    HUMIT(D, F, V.from(G1), V.from(H1), IV, LH, LIV, LV, N, V, X, PROBLEM);
    if (IV(1) < code::DERIVATIVES_WANTED) {  // FUNCTION_WANTED
      NF = IV(NFCALL);
      PROBLEM.objective(N, std::span<const double>(X.data(), static_cast<std::size_t>(N)), NF, F);
      if (NF <= 0) IV(TOOBIG) = 1;
      continue;
    }
    if (IV(1) == code::DERIVATIVES_WANTED) {
      PROBLEM.derivatives(N, std::span<const double>(X.data(), static_cast<std::size_t>(N)),
                          IV(NFGCAL), V.part(G1, static_cast<std::size_t>(N)).span(),
                          V.part(H1, static_cast<std::size_t>(LH)).span());
      continue;
    }
    if (IV(1) != code::STORAGE_ALLOCATED) return;
    // Storage allocated: give G and H their regions after the iteration's.
    IV(G) = IV(NEXTV);
    IV(H) = IV(G) + N;
    IV(NEXTV) = IV(H) + N * (N + 1) / 2;
    if (IV1 == code::STORAGE_ONLY) return;
    G1 = IV(G);
    H1 = IV(H);
  }
}

namespace {

// The classic callbacks with their user arrays, as a Problem.
class ClassicProblem final : public Problem {
 public:
  ClassicProblem(EvalF evalf, EvalGH evalgh, std::span<std::int32_t> uiparm,
                 std::span<double> urparm, double& ufparm)
      : evalf_(evalf), evalgh_(evalgh), uiparm_(uiparm), urparm_(urparm), ufparm_(ufparm) {}
  void objective(std::int32_t N, std::span<const double> X, std::int32_t& NF, double& F) override {
    evalf_(N, X, NF, F, uiparm_, urparm_, ufparm_);
  }
  void derivatives(std::int32_t N, std::span<const double> X, std::int32_t& NF, std::span<double> G,
                   std::span<double> H) override {
    evalgh_(N, X, NF, G, H, uiparm_, urparm_, ufparm_);
  }

 private:
  EvalF evalf_;
  EvalGH evalgh_;
  std::span<std::int32_t> uiparm_;
  std::span<double> urparm_;
  double& ufparm_;
};

}  // namespace

void HUMSL(std::int32_t N, std::span<double> D, std::span<double> X, EvalF EVALF, EvalGH EVALGH,
           std::span<std::int32_t> IV, std::int32_t LIV, std::int32_t LV, std::span<double> V,
           std::span<std::int32_t> UIPARM, std::span<double> URPARM, double& UFPARM,
           Printer* PRINTER) {
  ClassicProblem problem(EVALF, EVALGH, UIPARM, URPARM, UFPARM);
  problem.printer = PRINTER;
  HUMSL(N, D, X, problem, IV, LIV, LV, V);
}

}  // namespace toms611
