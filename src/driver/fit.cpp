// Stage 6 of the run: one minimization of the deviance and the report.
//
// The minimizer runs with its defaults and all of its own printing off; the
// only progress output is the likelihood's trace, when asked for. The report
// is computed at whatever point the minimizer returned, whatever its final
// code, and reads, after the convergence text: the log-likelihood, the sum
// of squares of the gradient, the estimates, the lower triangle of the
// observed information and the standard errors.

#include <cmath>
#include <limits>

#include "console.hpp"
#include "fit.hpp"
#include "symxinv.hpp"
#include "toms611.hpp"

namespace driver {
namespace {

constexpr double TWO = 2.0;
constexpr std::int32_t ALG = 2;

// The convergence text for a final code of the minimizer.
std::string_view convergence_text(std::int32_t code) {
  if (code >= 3 && code <= 6) return "Convergence reached.";
  if (code == 7 || code == 8) return "Singular or false convergence.";
  return "No convergence.";
}

}  // namespace

void fit_and_report(const FitStorage& s) {
  const auto npar = static_cast<std::int32_t>(s.param.size());
  const auto liv = static_cast<std::int32_t>(s.iv.size());
  const auto lv = static_cast<std::int32_t>(s.v.size());
  const auto packed = static_cast<std::size_t>(npar) * static_cast<std::size_t>(npar + 1) / 2;

  toms611::DEFLT(ALG, s.iv, liv, lv, s.v);
  s.iv[toms611::OUTLEV - 1] = 0;
  s.iv[toms611::PRUNIT - 1] = 0;
  double ufparm = 0.0;
  toms611::HUMSL(npar, s.step, s.param, obj_f, obj_gh, s.iv, liv, lv, s.v, s.inputs, s.xy,
                 ufparm);

  console::write_list({});
  console::write_list({convergence_text(s.iv[0])});

  // The final evaluations run with the trace off.
  s.inputs[2] = 0;
  std::int32_t nf = 1;
  double dev = 0.0;
  obj_f(npar, s.param, nf, dev, s.inputs, s.xy, ufparm);

  static const console::Format line = console::Format::compile("(/,' ',a,g15.8)");
  static const console::Format vector = console::Format::compile("(' ',6g13.6)");
  const std::span<const double> param = s.param;

  console::write_formatted(line, {"max log(likelihood) ", -(dev / TWO)});
  obj_gh(npar, s.param, nf, s.vect1, s.vect2, s.inputs, s.xy, ufparm);
  double norm = 0.0;
  for (const double g : s.vect1.first(static_cast<std::size_t>(npar))) norm = norm + g * g;
  console::write_formatted(line, {"Norm of gradient: ", norm});
  console::write_formatted(line, {"MLEs of 'centred' parameters (beta(1:p),sigma,gamma1): "});
  console::write_formatted(vector, {param});
  console::write_formatted(line, {"Observed Fisher information matrix:"});

  // Row i of the information's lower triangle: the Hessian's row halved. The
  // row is built in the standard-error array, which is not yet in use.
  for (std::int32_t i = 1; i <= npar; ++i) {
    const auto row = static_cast<std::size_t>(i);
    const std::size_t start = row * (row - 1) / 2;
    for (std::size_t j = 0; j < row; ++j) s.se[j] = s.vect2[start + j] / TWO;
    console::write_formatted(vector, {std::span<const double>(s.se.first(row))});
  }

  std::int32_t nullty = 0;
  std::int32_t ifault = 0;
  double det = 0.0;
  symxinv::subinv(s.vect2.first(packed), static_cast<std::int32_t>(packed), s.b, npar,
                  s.vect2.first(packed), nullty, ifault, &det);
  if (ifault + nullty > 0) {
    console::write_list({"nullty, ifault, nf, det: ", nullty, ifault, nf, det});
  }

  // A variance that is negative or not finite has no standard error: it is
  // shown as a field of asterisks.
  for (std::int32_t i = 1; i <= npar; ++i) {
    const auto k = static_cast<std::size_t>(i) * static_cast<std::size_t>(i + 1) / 2;
    const double variance = s.vect2[k - 1] * TWO;
    s.se[static_cast<std::size_t>(i) - 1] = (std::isfinite(variance) && variance >= 0.0)
                                                ? std::sqrt(variance)
                                                : std::numeric_limits<double>::quiet_NaN();
  }
  console::write_formatted(line, {"Standard errors of MLEs:"});
  console::write_formatted(vector, {std::span<const double>(s.se)});
}

}  // namespace driver
