// Stage 6 of the run: one minimization of the deviance and the report.
//
// The minimizer runs with its defaults and all of its own printing off; the
// only progress output is the likelihood's trace, when asked for. The report
// is computed at whatever point the minimizer returned, whatever its final
// code, and reads, after the convergence text: the log-likelihood, the sum
// of squares of the gradient, the estimates, the lower triangle of the
// observed information and the standard errors. Everything is computed
// first and printed after, so the same computation serves the dialogue, the
// batch command and the library interface; the final evaluations write no
// trace and cannot stop the run, so the console sees the same text as it
// would with the printing interleaved.

#include <cmath>
#include <limits>
#include <vector>

#include "console.hpp"
#include "fit.hpp"
#include "quor.hpp"
#include "symxinv.hpp"
#include "toms611.hpp"

namespace driver {
namespace {

constexpr double TWO = 2.0;
constexpr std::int32_t ALG = 2;

// The likelihood's own limit on |gamma1|: the direct parameters exist only
// within it.
constexpr double MAX_GAMMA1 = 0.995271746431;
// The final evaluations are numbered as the first point.
constexpr std::int32_t FINAL_NF = 1;

// True when the minimizer got past its set-up and its counts mean something:
// the codes of a run that evaluated the function (convergence, limits, stop
// request, failed evaluations, invalid assessment).
bool minimizer_ran(std::int32_t code) {
  return (code >= 3 && code <= 11) || (code >= 63 && code <= 65);
}

const console::Format& line_format() {
  static const console::Format f = console::Format::compile("(/,' ',a,g15.8)");
  return f;
}
const console::Format& vector_format() {
  static const console::Format f = console::Format::compile("(' ',6g13.6)");
  return f;
}

}  // namespace

skewreg::Result compute_fit(const FitStorage& s) {
  const auto npar = static_cast<std::int32_t>(s.param.size());
  const auto np = static_cast<std::size_t>(npar);
  const auto liv = static_cast<std::int32_t>(s.iv.size());
  const auto lv = static_cast<std::int32_t>(s.v.size());
  const std::size_t packed = np * (np + 1) / 2;

  toms611::DEFLT(ALG, s.iv, liv, lv, s.v);
  s.iv[toms611::OUTLEV - 1] = 0;
  s.iv[toms611::PRUNIT - 1] = 0;
  double ufparm = 0.0;
  toms611::HUMSL(npar, s.step, s.param, obj_f, obj_gh, s.iv, liv, lv, s.v, s.inputs, s.xy,
                 ufparm);

  skewreg::Result r;
  r.records = s.inputs[0];
  r.covariates = s.inputs[1] - 1;
  r.parameters = npar;
  r.code = s.iv[0];
  if (minimizer_ran(r.code)) {
    r.iterations = s.iv[toms611::NITER - 1];
    r.function_evaluations = s.iv[toms611::NFCALL - 1];
    r.gradient_evaluations = s.iv[toms611::NGCALL - 1];
  }

  // The final evaluations run with the trace off.
  s.inputs[2] = 0;
  std::int32_t nf = FINAL_NF;
  double dev = 0.0;
  obj_f(npar, s.param, nf, dev, s.inputs, s.xy, ufparm);
  r.log_likelihood = -(dev / TWO);
  obj_gh(npar, s.param, nf, s.vect1, s.vect2, s.inputs, s.xy, ufparm);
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
                  s.vect2.first(packed), r.inversion.nullty, r.inversion.ifault,
                  &r.inversion.det);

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

void print_report(const skewreg::Result& r) {
  const console::Format& line = line_format();
  const console::Format& vector = vector_format();
  const auto np = static_cast<std::size_t>(r.parameters);
  const std::span<const double> info = r.information;

  console::write_list({});
  console::write_list({skewreg::convergence_text(r.code)});
  console::write_formatted(line, {"max log(likelihood) ", r.log_likelihood});
  console::write_formatted(line, {"Norm of gradient: ", r.gradient_sum_of_squares});
  console::write_formatted(line, {"MLEs of 'centred' parameters (beta(1:p),sigma,gamma1): "});
  console::write_formatted(vector, {std::span<const double>(r.estimates)});
  console::write_formatted(line, {"Observed Fisher information matrix:"});
  // Row i of the lower triangle: the first i entries of the i-th row.
  for (std::size_t i = 1; i <= np; ++i) {
    console::write_formatted(vector, {info.subspan((i - 1) * np, i)});
  }
  if (r.inversion.ifault + r.inversion.nullty > 0) {
    console::write_list({"nullty, ifault, nf, det: ", r.inversion.nullty, r.inversion.ifault,
                         FINAL_NF, r.inversion.det});
  }
  console::write_formatted(line, {"Standard errors of MLEs:"});
  console::write_formatted(vector, {std::span<const double>(r.standard_errors)});
}

void print_start_diagnostic(const skewreg::Inversion& inv) {
  if (inv.ifault + inv.nullty > 0) {
    console::write_list({std::string_view("nullty, ifault, det: "), inv.nullty, inv.ifault,
                         inv.det});
  }
}

void fit_and_report(const FitStorage& s) { print_report(compute_fit(s)); }

}  // namespace driver
