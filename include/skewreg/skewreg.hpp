// skewreg as a library: maximum-likelihood fit of a linear regression with
// skew-normal errors, in the centred parametrization (beta(1:p), sigma,
// gamma1), from least-squares starting values, by a trust-region Newton
// minimizer given the analytic gradient and Hessian of the deviance (minus
// twice the log-likelihood).
//
//   std::vector<double> x = ...;  // n·k covariates, column by column
//   std::vector<double> y = ...;  // n responses
//   skewreg::Result r = skewreg::fit(x, y);
//   if (r.status == skewreg::Status::ok && skewreg::converged(r.code)) use(r.estimates);
//
// The same computation serves the program's dialogue and its batch command,
// so a Result holds everything either of them reports. Vectors of parameters
// run beta(1), ..., beta(p), sigma, gamma1, with p = k + 1 and beta(1) the
// constant term. A fit keeps nothing for the next one; fits are not to run
// concurrently (the minimizer fetches its machine constants once, and the
// trace goes to the program's console). Data that cannot be fitted give a
// status and a message; the program goes on. The likelihood's own checks
// end the program (status 3), but a fit keeps every evaluation inside the
// range they accept. Storage that cannot be obtained throws std::bad_alloc.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace skewreg {

// Length of the minimizer's integer control array; enough for any model.
inline constexpr std::int32_t LIV = 60;

// Length of the minimizer's real array that a model of `npar` parameters
// needs: npar² + 12·npar + 78.
constexpr std::int64_t lv_for(std::int64_t npar) { return npar * npar + 12 * npar + 78; }

// The real array of the dialogue, which holds at most four parameters (the
// constant and one covariate); larger models end at once with code 16.
inline constexpr std::int32_t DIALOGUE_LV = 150;

struct Options {
  // One trace record per likelihood evaluation during the minimization,
  // written to the program's console (standard output).
  bool trace = false;
  // Length of the minimizer's real array; 0 sizes it to the model
  // (lv_for(npar)). A shorter array stops the minimizer before its first
  // evaluation with code 16, and the report is made at the starting point.
  std::int32_t lv = 0;
};

enum class Status {
  ok,                // the fit was made (whatever the minimizer's verdict)
  invalid_data,      // sizes that do not make a model; `message` says which
  exact_fit,         // every least-squares residual is zero: no error distribution
  start_not_finite,  // a least-squares starting value is not finite
};

// What an inversion of a packed symmetric matrix reported: the number of
// pivots found negligible, the fault code (0 none, 2 not positive
// semi-definite) and the determinant of the factorized part.
struct Inversion {
  std::int32_t nullty = 0;
  std::int32_t ifault = 0;
  double det = 0.0;
};

// The least-squares starting point.
struct Start {
  Status status = Status::ok;
  std::string message;        // why there is no usable start (status not ok)
  std::vector<double> param;  // coefficients, sigma (divisor n), gamma1 (clipped to ±0.99)
  Inversion inversion;        // of xᵀx (rank deficiency, not positive semi-definite)
};

struct Result {
  Status status = Status::ok;
  std::string message;  // why no fit was made (status not ok)

  std::int32_t records = 0;     // n
  std::int32_t covariates = 0;  // k, the constant not counted
  std::int32_t parameters = 0;  // k + 3

  std::vector<double> start;  // the least-squares starting point
  Inversion start_inversion;  // of xᵀx

  // The minimizer's final code (3 to 6: convergence; see code_meaning) and
  // its counts; the counts are 0 when it stopped at its set-up.
  std::int32_t code = 0;
  std::int32_t iterations = 0;
  std::int32_t function_evaluations = 0;
  std::int32_t gradient_evaluations = 0;

  // At the final point.
  double log_likelihood = 0.0;
  double gradient_sum_of_squares = 0.0;  // of the deviance's gradient, no square root
  std::vector<double> estimates;         // beta(1:p), sigma, gamma1
  std::vector<double> gradient;          // of the deviance
  // Observed Fisher information (the Hessian of minus the log-likelihood),
  // parameters × parameters, both triangles filled.
  std::vector<double> information;
  Inversion inversion;  // of the deviance's Hessian, twice the information
  // Square roots of the diagonal of the inverse information; NaN where that
  // diagonal element is negative or not finite.
  std::vector<double> standard_errors;
  // Direct parameters: location(1:p), scale omega, shape lambda; NaN when the
  // estimates lie outside the region where the skew-normal exists.
  std::vector<double> direct;
};

// True for the minimizer's convergence codes (3 to 6).
bool converged(std::int32_t code);
// "Convergence reached.", "Singular or false convergence." or "No convergence.".
std::string_view convergence_text(std::int32_t code);
// What a final code of the minimizer means, e.g. "relative function convergence".
std::string_view code_meaning(std::int32_t code);

// The data as the fit holds them, n·(k+2) values: the design matrix column
// by column (its first column all 1.0, then the k covariates), then the
// response. `x` holds n·k covariates column by column, `y` the n responses.
std::vector<double> pack(std::span<const double> x, std::span<const double> y);

// Least-squares starting values for `records` records of `covariates`
// covariates packed as by `pack`.
Start least_squares_start(std::span<const double> xy, std::int32_t records,
                          std::int32_t covariates);

// One minimization of the deviance from `start` (from least_squares_start),
// then the final evaluations, the information matrix and its inverse. `xy`
// is only read.
Result fit_from(std::span<const double> xy, std::int32_t records, std::int32_t covariates,
                const Start& start, const Options& options = {});

// The whole fit: pack, least_squares_start, fit_from. The number of
// covariates is x.size() / y.size().
Result fit(std::span<const double> x, std::span<const double> y, const Options& options = {});

// Names that label a result: the covariates in order and the response.
// Empty names stand for "x1", "x2", ... and "y".
struct Names {
  std::vector<std::string> covariates;
  std::string response;
};
// The name of the constant term's coefficient.
inline constexpr std::string_view CONSTANT_NAME = "(Intercept)";

// A fitted result (status ok) as one JSON object. Doubles are written in
// their shortest form that reads back exactly; values that are not finite
// are null.
std::string to_json(const Result& result, const Names& names = {});

}  // namespace skewreg
