// Step assessment of the trust-region iteration.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "routines.hpp"

namespace toms611 {

// Decides what becomes of a trial step: compares the actual reduction of the
// objective with the reduction the quadratic model predicted, accepts or
// rejects the step, chooses the factor for the next trust radius, says which
// point or step the iteration must restore, and runs the convergence tests
// (X-, relative function, absolute function, singular and false convergence).
// The verdict is left in IV(IRC), the restore order in IV(RESTOR).
//
// The routine is written for iterations that may switch between several
// models of the objective (model number, stage counter, stage limit); with a
// single model (IV(MODEL) = IV(STGLIM) = 1) some branches are never taken.
// The control flow follows the numbered decision steps of the assessment, so
// the branches are written as jumps between labelled steps.
void ASSST(IVec IV, RVec V) {
  constexpr double HALF = 0.5;
  constexpr double ONE = 1.0;
  constexpr double TWO = 2.0;
  constexpr double ONEP2 = 1.2;
  constexpr double ZERO = 0.0;

  std::int32_t NFC = IV(NFCALL);
  IV(SWITCH) = 0;
  IV(RESTOR) = RESTORE_NOTHING;
  double RFAC1 = ONE;
  bool GOODX = true;
  std::int32_t I = IV(IRC);
  double GTS = ZERO;
  double EMAX = ZERO;
  double EMAXS = ZERO;
  double XMAX = ZERO;

  switch (I) {
    case verdict::REJECTED:
      goto same_model_check;
    case verdict::MARGINAL:
      goto next_stage;
    case verdict::GOOD:
    case verdict::ACCEPTED:
      goto first_trial;
    case verdict::RECOMPUTE:
      goto stage_check;
    case verdict::SINGULAR_TEST_STEP:
      goto after_singular_test_step;
    case verdict::X_CONVERGENCE:
    case verdict::RELATIVE_FUNCTION_CONVERGENCE:
    case verdict::X_AND_RELATIVE_FUNCTION_CONVERGENCE:
    case verdict::ABSOLUTE_FUNCTION_CONVERGENCE:
    case verdict::SINGULAR_CONVERGENCE:
      goto reassess_after_convergence;
    case verdict::FALSE_CONVERGENCE:
      goto false_convergence_test;
    default:
      IV(IRC) = verdict::INVALID_ENTRY;
      return;
  }

// First trial step of an iteration.
first_trial:
  IV(STAGE) = 1;
  IV(RADINC) = 0;
  V(FLSTGD) = V(F0);
  if (IV(TOOBIG) == 0) goto actual_vs_predicted;
  IV(STAGE) = -1;
  IV(XIRC) = I;
  goto shrink_radius;

// A step recomputed after a model switch was proposed.
same_model_check:
  if (IV(MODEL) != IV(MLSTGD)) goto next_stage;
  IV(STAGE) = IV(STGLIM);
  IV(RADINC) = -1;
  goto actual_vs_predicted;

next_stage:
  IV(STAGE) = IV(STAGE) + 1;

// A recomputed step (other model or other radius).
stage_check:
  if (IV(STAGE) > 0) goto evaluation_check;
  if (IV(TOOBIG) != 0) goto shrink_radius;

  // Recovery after failed evaluations has ended: this point could be
  // evaluated, so resume with the verdict saved when the trouble began.
  IV(STAGE) = -IV(STAGE);
  I = IV(XIRC);
  switch (I) {
    case verdict::REJECTED:
      goto same_model_check;
    case verdict::MARGINAL:
      goto next_stage;
    case verdict::GOOD:
    case verdict::ACCEPTED:
      goto actual_vs_predicted;
    default:
      goto compare_with_last_good;
  }

evaluation_check:
  if (IV(TOOBIG) == 0) goto compare_with_last_good;
  if (IV(RADINC) > 0) goto fall_back_to_last_good;
  IV(STAGE) = -IV(STAGE);
  IV(XIRC) = IV(IRC);

// The objective cannot be computed at the trial point: shrink the radius and
// try again from X0.
shrink_radius:
  V(RADFAC) = V(DECFAC);
  IV(RADINC) = IV(RADINC) - 1;
  IV(IRC) = verdict::RECOMPUTE;
  IV(RESTOR) = RESTORE_X0;
  return;

// Compare the trial point with the last good step of this iteration.
compare_with_last_good:
  if (V(F) < V(FLSTGD)) goto actual_vs_predicted;
  if (IV(MODEL) != IV(MLSTGD)) {
    IV(MODEL) = IV(MLSTGD);
    IV(SWITCH) = 1;
  }

fall_back_to_last_good:
  if (V(FLSTGD) >= V(F0)) goto actual_vs_predicted;
  IV(RESTOR) = RESTORE_X0;
  V(F) = V(FLSTGD);
  V(PREDUC) = V(PLSTGD);
  V(GTSTEP) = V(GTSLST);
  if (IV(SWITCH) == 0) RFAC1 = V(DSTNRM) / V(DSTSAV);
  V(DSTNRM) = V(DSTSAV);
  NFC = IV(NFGCAL);
  GOODX = false;

// Actual against predicted reduction.
actual_vs_predicted:
  V(FDIF) = V(F0) - V(F);
  if (V(FDIF) > V(TUNER2) * V(PREDUC)) goto enough_reduction;
  if (IV(RADINC) > 0) goto enough_reduction;

  // Too little reduction.
  if (V(F) < V(F0)) {
    IV(NFGCAL) = NFC;
  } else {
    // No reduction at all: keep X0.
    IV(MLSTGD) = IV(MODEL);
    V(FLSTGD) = V(F);
    V(F) = V(F0);
    IV(RESTOR) = RESTORE_X0;
  }
  IV(IRC) = verdict::REJECTED;
  if (IV(STAGE) >= IV(STGLIM)) {
    IV(IRC) = verdict::RECOMPUTE;
    IV(RADINC) = IV(RADINC) - 1;
  }
  goto radius_decrease;

// Enough reduction to accept the step.
enough_reduction:
  IV(NFGCAL) = NFC;
  RFAC1 = ONE;
  V(DSTSAV) = V(DSTNRM);
  if (V(FDIF) > V(TUNER1) * V(PREDUC)) goto good_step;

  // Marginal step.
  if (IV(STAGE) < IV(STGLIM)) {
    IV(IRC) = verdict::MARGINAL;
  } else {
    IV(IRC) = verdict::ACCEPTED;
  }

// Radius decrease factor: halve, or less when the objective rose.
radius_decrease:
  IV(XIRC) = IV(IRC);
  EMAX = V(GTSTEP) + V(FDIF);
  V(RADFAC) = HALF * RFAC1;
  if (EMAX < V(GTSTEP)) V(RADFAC) = RFAC1 * std::max(V(RDFCMN), HALF * V(GTSTEP) / EMAX);

// False convergence: the step was rejected or marginal and X hardly moved.
false_convergence_test:
  if (V(RELDX) <= V(XFTOL)) goto false_convergence;
  IV(IRC) = IV(XIRC);
  if (V(F) < V(F0)) goto save_last_good;
  goto convergence_tests;

false_convergence:
  IV(IRC) = verdict::FALSE_CONVERGENCE;
  goto convergence_tests_keep_verdict;

// Good step: keep the radius, or enlarge it and perhaps try a longer step.
good_step:
  if (V(FDIF) < -V(TUNER3) * V(GTSTEP) || IV(RADINC) < 0 || IV(RESTOR) == RESTORE_X0) {
    goto keep_radius;
  }

  // Radius increase factor.
  V(RADFAC) = V(RDFCMX);
  GTS = V(GTSTEP);
  if (V(FDIF) < (HALF / V(RADFAC) - ONE) * GTS) {
    V(RADFAC) = std::max(V(INCFAC), HALF * GTS / (GTS + V(FDIF)));
  }
  IV(IRC) = verdict::ACCEPTED;
  if (V(STPPAR) == ZERO) goto convergence_tests;
  if (V(DST0) >= ZERO && (V(DST0) < TWO * V(DSTNRM) || V(NREDUC) < ONEP2 * V(FDIF))) {
    goto convergence_tests;
  }
  // A longer step promises more: recompute it with the larger radius.
  IV(IRC) = verdict::RECOMPUTE;
  IV(RADINC) = IV(RADINC) + 1;

// Save the last good step.
save_last_good:
  V(FLSTGD) = V(F);
  IV(MLSTGD) = IV(MODEL);
  if (IV(RESTOR) != RESTORE_X0) IV(RESTOR) = RESTORE_SAVE_STEP;
  V(DSTSAV) = V(DSTNRM);
  IV(NFGCAL) = NFC;
  V(PLSTGD) = V(PREDUC);
  V(GTSLST) = V(GTSTEP);
  goto convergence_tests;

keep_radius:
  V(RADFAC) = ONE;
  IV(IRC) = verdict::GOOD;
  goto convergence_tests;

// Re-assessment after a convergence return.
reassess_after_convergence:
  IV(IRC) = IV(XIRC);
  if (V(DSTSAV) < ZERO) IV(IRC) = verdict::FALSE_CONVERGENCE;
  goto convergence_tests_keep_verdict;

// Convergence tests.
convergence_tests:
  IV(XIRC) = IV(IRC);

convergence_tests_keep_verdict:
  if (IV(RESTOR) == RESTORE_X0 && V(FLSTGD) < V(F0)) IV(RESTOR) = RESTORE_LAST_GOOD;

  // Absolute function convergence.
  if (std::fabs(V(F)) < V(AFCTOL)) IV(IRC) = verdict::ABSOLUTE_FUNCTION_CONVERGENCE;

  // The actual reduction exceeds twice the predicted one: the model is not
  // trusted enough for the remaining tests.
  if (HALF * V(FDIF) > V(PREDUC)) return;

  EMAX = V(RFCTOL) * std::fabs(V(F0));
  EMAXS = V(SCTOL) * std::fabs(V(F0));

  // Singular convergence: a step longer than LMAXS promises almost nothing.
  if (V(DSTNRM) > V(LMAXS) && V(PREDUC) <= EMAXS) IV(IRC) = verdict::SINGULAR_CONVERGENCE;

  // Relative function and X-convergence, skipped when the Newton step length
  // is negative (the model is not positive definite); an undefined length
  // (NaN) does not skip them.
  // I counts 2 for relative function and 1 for X-convergence, so that
  // X_CONVERGENCE - 1 + I is the verdict (X-, relative function, or both).
  if (V(DST0) < ZERO) goto verdict_check;
  I = 0;
  if ((V(NREDUC) > ZERO && V(NREDUC) <= EMAX) || (V(NREDUC) == ZERO && V(PREDUC) == ZERO)) {
    I = 2;
  }
  if (V(STPPAR) == ZERO && V(RELDX) <= V(XCTOL) && GOODX) I = I + 1;
  if (I > 0) IV(IRC) = I + (verdict::X_CONVERGENCE - 1);

// A convergence verdict (other than false convergence) or the request of
// the singular-test step is final for this call.
verdict_check:
  if (IV(IRC) > verdict::RECOMPUTE && IV(IRC) != verdict::FALSE_CONVERGENCE) return;

  // Should the step of radius LMAXS be computed for the singular-convergence
  // test?
  if (V(DSTNRM) > V(LMAXS)) goto long_step_check;
  if (V(PREDUC) >= EMAXS) return;
  if (V(DST0) <= ZERO) goto request_singular_test_step;
  if (HALF * V(DST0) <= V(LMAXS)) return;
  goto request_singular_test_step;

long_step_check:
  if (HALF * V(DSTNRM) <= V(LMAXS)) return;
  XMAX = V(LMAXS) / V(DSTNRM);
  if (XMAX * (TWO - XMAX) * V(PREDUC) >= EMAXS) return;

request_singular_test_step:
  if (V(NREDUC) < ZERO) goto singular_test;
  // Keep the current step as the last good one while the test step is
  // computed; a negative DSTSAV carries a false-convergence verdict along.
  V(GTSLST) = V(GTSTEP);
  V(DSTSAV) = V(DSTNRM);
  if (IV(IRC) == verdict::FALSE_CONVERGENCE) V(DSTSAV) = -V(DSTSAV);
  V(PLSTGD) = V(PREDUC);
  I = IV(RESTOR);
  IV(RESTOR) = RESTORE_SAVE_STEP;
  if (I == RESTORE_LAST_GOOD) IV(RESTOR) = RESTORE_NOTHING;
  IV(IRC) = verdict::SINGULAR_TEST_STEP;
  return;

// The step of radius LMAXS has been computed (no evaluation was made).
after_singular_test_step:
  V(GTSTEP) = V(GTSLST);
  V(DSTNRM) = std::fabs(V(DSTSAV));
  IV(IRC) = IV(XIRC);
  if (V(DSTSAV) <= ZERO) IV(IRC) = verdict::FALSE_CONVERGENCE;
  V(NREDUC) = -V(PREDUC);  // marks the test step as evaluated
  V(PREDUC) = V(PLSTGD);
  IV(RESTOR) = RESTORE_LAST_GOOD;

// Singular convergence: even the step of radius LMAXS promises almost nothing.
singular_test:
  if (-V(NREDUC) <= V(RFCTOL) * std::fabs(V(F0))) IV(IRC) = verdict::SINGULAR_CONVERGENCE;
}

}  // namespace toms611
