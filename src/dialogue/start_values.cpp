// Least-squares starting point for the fit: coefficients from the inverse of
// xᵀx, the residuals' standard deviation with divisor n, and their sample
// skewness clipped into the range where the skew-normal likelihood exists.
// The arithmetic is the library's; the dialogue adds what it prints.
#include <cstddef>
#include <new>
#include <string>

#include "console.hpp"
#include "dialogue_internal.hpp"
#include "report.hpp"
#include "skewreg/skewreg.hpp"

namespace dialogue {

// A rank-deficient or indefinite xᵀx only prints a diagnostic line; an exact
// fit or a start that is not finite leaves the minimizer nothing to start
// from and ends the run.
void start_values(RunData& d) {
  const auto npar = static_cast<std::size_t>(d.npar);
  skewreg::Start start;
  try {
    // The packed triangle grows with the square of the number of covariates:
    // it is created only now that the file has shown the data.
    d.vect2.assign(npar * (npar + 1) / 2, 0.0);
    start = fit::dialogue_start(d.xy, d.n, d.p0);
  } catch (const std::bad_alloc&) {
    console::error_report("Cannot obtain storage for a model with " + std::to_string(d.p0) +
                          " covariates");
  }
  d.nullty = start.inversion.nullty;
  d.ifault = start.inversion.ifault;
  d.det = start.inversion.det;
  report::print_start_diagnostic(start.inversion);
  if (start.status != skewreg::Status::ok) console::error_report(start.message);
  for (std::size_t k = 0; k < start.param.size(); ++k) d.param[k] = start.param[k];
}

}  // namespace dialogue
