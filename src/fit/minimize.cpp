// The fitting sequence: one minimization of the deviance, then the final
// evaluations, the information matrix, its inverse and the standard errors.
//
// The minimizer runs with its defaults (and the caller's limits) and all of
// its own printing off; the only progress output is the likelihood's trace
// events, handed to the caller's sink. The result is computed at whatever point the
// minimizer returned, whatever its final code: the log-likelihood, the sum
// of squares of the gradient, the estimates, the observed information and
// the standard errors. Nothing is printed here, so the same computation
// serves the dialogue, the batch command and the library interface.

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <new>
#include <stdexcept>
#include <utility>

#include "fit_internal.hpp"
#include "penalty.hpp"
#include "pool.hpp"
#include "quor.hpp"
#include "symxinv.hpp"
#include "toms611.hpp"

namespace fit {
namespace {

constexpr double TWO = 2.0;
constexpr std::int32_t ALG = toms611::ALG_GENERAL;

using quor::MAX_GAMMA1;
// The final evaluations are numbered as the first point.
constexpr std::int32_t FINAL_NF = 1;

// True when the minimizer got past its set-up and its counts mean something:
// the codes of a run that evaluated the function (convergence, limits, stop
// request, failed evaluations, invalid assessment).
bool minimizer_ran(std::int32_t code) {
  namespace c = toms611::code;
  return (code >= c::X_CONVERGENCE && code <= c::STOP_REQUEST) ||
         (code >= c::START_NOT_COMPUTABLE && code <= c::DERIVATIVES_NOT_COMPUTABLE);
}

skewreg::Result stopped(skewreg::Result r, const skewreg::Problem& problem) {
  r.status = problem.status;
  r.message = problem.message;
  return r;
}

}  // namespace

skewreg::Problem guarded(const std::function<void()>& work) {
  try {
    work();
  } catch (const quor::Stop& stop) {
    return {skewreg::Status::likelihood_stop, stop.what()};
  } catch (const Abort& abort) {
    return abort.problem;
  } catch (const Cancelled&) {
    return {skewreg::Status::cancelled, CANCELLED_MESSAGE};
  } catch (const std::bad_alloc&) {
    return {skewreg::Status::no_storage, "Cannot obtain storage for the fit"};
  } catch (const std::length_error&) {
    return {skewreg::Status::no_storage, "Cannot obtain storage for the fit"};
  }
  return {};
}

skewreg::Result compute_fit(const FitStorage& s, const skewreg::Options& options,
                            const quor::Blocked* blocked, Source* source) {
  const auto npar = static_cast<std::int32_t>(s.param.size());
  const auto np = static_cast<std::size_t>(npar);
  const auto liv = static_cast<std::int32_t>(s.iv.size());
  const auto lv = static_cast<std::int32_t>(s.v.size());
  const std::size_t packed = np * (np + 1) / 2;

  skewreg::Result r;
  r.records = s.inputs[0];
  r.covariates = s.inputs[1] - 1;
  r.parameters = npar;

  toms611::DEFLT(ALG, s.iv, liv, lv, s.v);
  s.iv[toms611::OUTLEV - 1] = 0;
  s.iv[toms611::PRUNIT - 1] = 0;
  // DEFLT writes the limits only when the arrays are long enough.
  if (s.iv[0] == toms611::code::DEFAULTS_INSTALLED) {
    s.iv[toms611::MXFCAL - 1] = options.max_evaluations;
    s.iv[toms611::MXITER - 1] = options.max_iterations;
  }
  // The best admitted point is kept in the gradient's storage, which the
  // final evaluations overwrite only after it has served.
  const bool penalized = options.method == skewreg::Method::mple;
  Deviance deviance(
      s.inputs, s.xy,
      Evaluation{&options.trace, s.vect1.first(np), 0.0, false, blocked, source, penalized});
  if (const skewreg::Problem p =
          guarded([&] { toms611::HUMSL(npar, s.step, s.param, deviance, s.iv, liv, lv, s.v); })) {
    return stopped(std::move(r), p);
  }
  const Evaluation& evaluation = deviance.evaluation();
  // A minimization that ends outside the admitted region (one unit in the
  // last place beyond the likelihood's limit, at an evaluation limit) is
  // reported at the best point inside it that it evaluated, never at the
  // penalty.
  if (!admitted(s.param) && evaluation.have_best) {
    std::copy(evaluation.best.begin(), evaluation.best.end(), s.param.begin());
  }
  r.code = s.iv[0];
  if (minimizer_ran(r.code)) {
    r.iterations = s.iv[toms611::NITER - 1];
    r.function_evaluations = s.iv[toms611::NFCALL - 1];
    r.gradient_evaluations = s.iv[toms611::NGCALL - 1];
  }

  // The final evaluations make no trace: the log-likelihood itself, and
  // the derivatives of the objective minimized.
  std::int32_t nf = FINAL_NF;
  double dev = 0.0;
  Deviance final_evaluation(s.inputs, s.xy, Evaluation{nullptr, {}, 0.0, false, blocked, source});
  Deviance final_derivatives(s.inputs, s.xy,
                             Evaluation{nullptr, {}, 0.0, false, blocked, source, penalized});
  if (const skewreg::Problem p = guarded([&] {
        final_evaluation.objective(npar, s.param, nf, dev);
        final_derivatives.derivatives(npar, s.param, nf, s.vect1, s.vect2);
      })) {
    return stopped(std::move(r), p);
  }
  r.log_likelihood = -(dev / TWO);
  r.method = options.method;
  if (penalized && admitted(s.param)) r.penalty = penalty(s.param[np - 1]);
  double norm = 0.0;
  for (const double g : s.vect1.first(np)) norm = norm + g * g;
  r.gradient_sum_of_squares = norm;
  r.estimates.assign(s.param.begin(), s.param.end());
  r.gradient.assign(s.vect1.begin(), s.vect1.begin() + npar);

  // The information matrix is the Hessian of the deviance halved.
  r.information.assign(np * np, 0.0);
  for (std::size_t i = 1; i <= np; ++i) {
    for (std::size_t j = 1; j <= i; ++j) {
      const double value = s.vect2[i * (i - 1) / 2 + j - 1] / TWO;
      r.information[(i - 1) * np + (j - 1)] = value;
      r.information[(j - 1) * np + (i - 1)] = value;
    }
  }

  symxinv::subinv(s.vect2.first(packed), static_cast<std::int32_t>(packed), s.b, npar,
                  s.vect2.first(packed), r.inversion.nullty, r.inversion.ifault, &r.inversion.det);

  // The covariance is the inverse of the information, twice the inverse of
  // the deviance's Hessian.
  r.covariance.assign(np * np, 0.0);
  for (std::size_t i = 1; i <= np; ++i) {
    for (std::size_t j = 1; j <= i; ++j) {
      const double value = s.vect2[i * (i - 1) / 2 + j - 1] * TWO;
      r.covariance[(i - 1) * np + (j - 1)] = value;
      r.covariance[(j - 1) * np + (i - 1)] = value;
    }
  }

  // A variance that is negative or not finite has no standard error.
  for (std::int32_t i = 1; i <= npar; ++i) {
    const auto k = static_cast<std::size_t>(i) * static_cast<std::size_t>(i + 1) / 2;
    const double variance = s.vect2[k - 1] * TWO;
    s.se[static_cast<std::size_t>(i) - 1] = (std::isfinite(variance) && variance >= 0.0)
                                                ? std::sqrt(variance)
                                                : std::numeric_limits<double>::quiet_NaN();
  }
  r.standard_errors.assign(s.se.begin(), s.se.begin() + npar);

  // The direct parameters, where they exist: the minimizer keeps to the
  // admitted region, so its final point always lies there.
  const double sigma = r.estimates[np - 2];
  const double gamma1 = r.estimates[np - 1];
  if (sigma > 0.0 && std::fabs(gamma1) <= MAX_GAMMA1) {
    r.direct = quor::cp_to_dp(r.estimates);
  } else {
    r.direct.assign(np, std::numeric_limits<double>::quiet_NaN());
  }
  return r;
}

void without_constant(skewreg::Result& r) {
  r.intercept = false;
  r.covariates = r.parameters - 2;
  if (r.status != skewreg::Status::ok || r.estimates.size() != r.direct.size() ||
      r.direct.empty()) {
    return;
  }
  if (std::isfinite(r.direct[r.direct.size() - 2])) {
    r.location_shift = quor::location_shift(r.estimates);
    r.direct[0] = r.estimates[0];
  } else {
    r.location_shift = std::numeric_limits<double>::quiet_NaN();
  }
}

}  // namespace fit
