// Stage 6 of the run: the minimizer's set-up, one minimization of the
// deviance from the least-squares start, the final evaluations and the
// report; and the two callbacks that serve the minimizer the deviance and its
// derivatives from the packed data array.
#pragma once

#include <cstdint>
#include <span>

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

// Runs the minimizer once and prints the convergence text and the report.
void fit_and_report(const FitStorage& s);

}  // namespace driver
