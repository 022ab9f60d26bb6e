// Stage 6 of the run: the minimizer's set-up, one minimization of the
// deviance from the least-squares start, the final evaluations and the
// report; and the two callbacks that serve the minimizer the deviance and its
// derivatives from the packed data array.
#pragma once

#include <cstdint>
#include <span>

#include "skewreg/skewreg.hpp"

namespace driver {

// Deviance at `param`, or a penalty of the order of 1e21 outside the
// admitted region (sigma <= 0, |gamma1| beyond the likelihood's limit).
void obj_f(std::int32_t npar, std::span<const double> param, std::int32_t& nf, double& dev,
           std::span<std::int32_t> inputs, std::span<double> xy, double& ufparm);

// Gradient of the deviance and its Hessian (twice the observed information,
// packed lower triangle by rows); zero outside the admitted region.
void obj_gh(std::int32_t npar, std::span<const double> param, std::int32_t& nf,
            std::span<double> dev_g, std::span<double> dev_h, std::span<std::int32_t> inputs,
            std::span<double> xy, double& ufparm);

// The driver's storage that stage 6 works on (all owned by the main routine).
struct FitStorage {
  std::span<double> param;           // npar: start point in, final point out
  std::span<double> step;            // npar: scale vector, all 1.0
  std::span<std::int32_t> inputs;    // (n, p, trace answer)
  std::span<double> xy;              // packed data
  std::span<double> vect1;           // npar: gradient at the solution
  std::span<double> vect2;           // npar(npar+1)/2: Hessian, then its inverse
  std::span<const std::int32_t> b;   // npar: 1, 2, ..., npar
  std::span<double> se;              // npar: standard errors
  std::span<std::int32_t> iv;        // LIV entries
  std::span<double> v;               // LV entries
};

// The fitting sequence on the caller's storage: the minimizer's defaults
// with its printing off, one minimization from the point in `param` (LIV and
// LV are the lengths of `iv` and `v`), then, with the trace off, the deviance
// and its derivatives at the final point, the information matrix, its
// inverse and the standard errors. Prints nothing: every final evaluation is
// made inside the admitted region or gets the penalty, so none can stop the
// run. Afterwards `param` holds the final point, `vect1` the gradient,
// `vect2` the inverse of the deviance's Hessian and `se` the standard
// errors; the result holds all of it together with the final code and the
// minimizer's counts (records, covariates and parameters filled in; the
// starting point left to the caller).
skewreg::Result compute_fit(const FitStorage& s);

// The report of a fit on the console: an empty line, the convergence text,
// the log-likelihood, the gradient's sum of squares, the estimates, the
// lower triangle of the information matrix, the inversion's diagnostic line
// when it found a fault or a rank deficiency, and the standard errors.
void print_report(const skewreg::Result& r);

// The start's diagnostic line, written when the inversion of xᵀx found a
// fault or a rank deficiency.
void print_start_diagnostic(const skewreg::Inversion& inv);

// Runs the minimizer once and prints the convergence text and the report.
void fit_and_report(const FitStorage& s);

}  // namespace driver
