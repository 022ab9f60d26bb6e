// skewreg as a library: maximum-likelihood fit of a linear regression with
// skew-normal errors, in the centred parametrization (beta(1:p), sigma,
// gamma1), from least-squares starting values, by a trust-region Newton
// minimizer given the analytic gradient and Hessian of the deviance (minus
// twice the log-likelihood).
//
//   std::vector<double> x = ...;  // n·k covariates, column by column
//   std::vector<double> y = ...;  // n responses
//   skewreg::Result r = skewreg::fit(x, y);
//   if (r.status == skewreg::Status::ok && skewreg::converged(r.outcome)) use(r.estimates);
//
// The same computation serves the program's dialogue and its batch command,
// so a Result holds everything either of them reports. Vectors of parameters
// run beta(1), ..., beta(p), sigma, gamma1, with p = k + 1 and beta(1) the
// constant term.
//
// A fit keeps nothing for the next one and shares nothing with fits running
// at the same time in other threads: concurrent fits give exactly the
// results they give one after the other. The library never ends, blocks or
// writes for its caller: data that cannot be fitted, a stop of the
// likelihood's own checks, a trace that cannot be written and storage that
// cannot be obtained all come back as a status with a message
// (skewreg/status.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "skewreg/status.hpp"

namespace skewreg {

// One likelihood evaluation of the minimization, as data: the deviance at a
// trial point (reported as its log-likelihood) or the gradient of the
// deviance at an accepted one. The views are valid during the call only.
struct TraceEvent {
  enum class Kind { log_likelihood, gradient };
  Kind kind = Kind::log_likelihood;
  std::span<const double> point;     // (beta(1:p), sigma, gamma1) evaluated
  double log_likelihood = 0.0;       // Kind::log_likelihood: its value at `point`
  std::span<const double> gradient;  // Kind::gradient: the deviance's gradient at `point`
};

// Receives each trace event in the order of the evaluations. Returning false
// stops the fit with Status::output_error.
using TraceSink = std::function<bool(const TraceEvent& event)>;

struct Options {
  // One record per likelihood evaluation during the minimization (the
  // deviance at each trial point, the gradient at each accepted one), handed
  // to this function. Default: none, no trace is made.
  TraceSink trace;
  // The minimization stops with Outcome::evaluation_limit after this many
  // evaluations of the deviance. Default 200, the minimizer's own default.
  std::int32_t max_evaluations = 200;
  // The minimization stops with Outcome::iteration_limit after this many
  // iterations. Default 150, the minimizer's own default.
  std::int32_t max_iterations = 150;
  // Threads that evaluate the likelihood, the calling one included (1 or
  // more). The records are summed in fixed blocks whatever the number, so
  // every number gives the same bits. Data of fewer than 50 000 records
  // are fitted on the calling thread alone. Default 1: programs that run
  // several fits at once do not multiply threads.
  std::int32_t threads = 1;
};

// How the minimization ended.
enum class Outcome {
  x_convergence,                  // the relative step fell below its tolerance
  relative_function_convergence,  // the predicted relative reduction fell below its tolerance
  x_and_relative_function_convergence,
  absolute_function_convergence,  // the deviance fell below its absolute tolerance
  singular_convergence,           // the model Hessian is singular near the point
  false_convergence,              // the steps shrank without meeting a convergence test
  evaluation_limit,               // Options::max_evaluations reached
  iteration_limit,                // Options::max_iterations reached
  evaluation_failed,              // the deviance or its derivatives could not be computed
  not_started,                    // the minimizer's set-up refused the problem
};

// The outcome of the minimizer's final code (its IV(1)).
Outcome outcome_of_code(std::int32_t code);
// "relative function convergence", ...
std::string_view outcome_name(Outcome outcome);
// The convergence test: true for the four convergence outcomes (the
// minimizer's codes 3 to 6), false for singular and false convergence, the
// limits and the failures.
bool converged(Outcome outcome);
// "Convergence reached.", "Singular or false convergence." or "No convergence.".
std::string_view convergence_text(Outcome outcome);
// What a final code of the minimizer means, e.g. "relative function convergence".
std::string_view code_meaning(std::int32_t code);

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
  double residual_sum_of_squares = 0.0;  // of the least-squares fit
  // For each coefficient, whether the inversion found its pivot negligible:
  // its column is a linear combination of earlier columns.
  std::vector<bool> aliased;
};

struct Result {
  Status status = Status::ok;
  std::string message;  // why no fit was made (status not ok)

  std::int32_t records = 0;     // n
  std::int32_t covariates = 0;  // k, the constant not counted
  std::int32_t parameters = 0;  // k + 3

  std::vector<double> start;  // the least-squares starting point
  Inversion start_inversion;  // of xᵀx
  double start_residual_sum_of_squares = 0.0;  // of the least-squares fit

  // The minimizer's final code (see code_meaning and outcome()) and its
  // counts; the counts are 0 when it stopped at its set-up.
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
  // The inverse of the information, parameters × parameters, both triangles
  // filled: the estimates' asymptotic covariance matrix.
  std::vector<double> covariance;
  // Square roots of the diagonal of the inverse information; NaN where that
  // diagonal element is negative or not finite.
  std::vector<double> standard_errors;
  // Direct parameters: location(1:p), scale omega, shape lambda; NaN when the
  // estimates lie outside the region where the skew-normal exists.
  std::vector<double> direct;

  // For each parameter, whether it was left out of the fit because its
  // covariate is a linear combination of earlier columns (fit_design); its
  // estimate, standard error and rows of the matrices are NaN. Empty when
  // none was.
  std::vector<bool> aliased;
  // For each column of the design after the constant (the covariates, then
  // the response), the power of two b by which the fit divided it (2^b), 0
  // where the column was fitted as it is. Empty when none was rescaled.
  std::vector<std::int32_t> rescaled;

  // How the minimization ended.
  Outcome outcome() const { return outcome_of_code(code); }
  // The number of parameters estimated: parameters less the aliased ones.
  std::int32_t estimated_parameters() const;
};

// The data as the fit holds them, n·(k+2) values: the design matrix column
// by column (its first column all 1.0, then the k covariates), then the
// response. `x` holds n·k covariates column by column, `y` the n responses.
std::vector<double> pack(std::span<const double> x, std::span<const double> y);

// Least-squares starting values for `records` records of `covariates`
// covariates packed as by `pack`.
Start least_squares_start(std::span<const double> xy, std::int32_t records,
                          std::int32_t covariates);

// One minimization of the deviance from `start` (from least_squares_start,
// or any point with finite values, sigma > 0 and |gamma1| at most
// 0.995271746431, the likelihood's limit), then the final evaluations, the
// information matrix and its inverse. `xy` is only read.
Result fit_from(std::span<const double> xy, std::int32_t records, std::int32_t covariates,
                const Start& start, const Options& options = {});

struct SkewnessCheck;  // skewreg/check.hpp

// What fit_design checks after the fit: nothing, the profile likelihood of
// gamma1 alone, or the whole check (profile, refit from a higher maximum,
// verdict); see skewreg/check.hpp.
enum class CheckMode { none, profile, full };
struct CheckRequest {
  CheckMode mode = CheckMode::none;
  double level = 0.95;            // of the profile-likelihood interval
  SkewnessCheck* out = nullptr;   // receives the check, in the data's units
};

// The whole fit of a design packed as by `pack`, in storage the caller
// lends: a column whose scale (its largest magnitude, rounded to a power of
// two) lies outside [2^-10, 2^10] is divided by that power of two for the
// fit, exactly, and every result is transformed back (estimates, start,
// gradient, information, covariance, standard errors, determinants, the
// log-likelihood); a covariate that is a linear combination of earlier
// columns is left out, as R leaves it out, its entries NaN and flagged in
// Result::aliased. Data of ordinary scale with no aliased covariate are
// fitted exactly as fit_from fits them. `xy` is rearranged during the call
// and holds its values again, bit for bit, on return. `on_start`, when
// given, sees the least-squares start of the whole design, in the data's
// units, before the minimization begins. `check` asks for the skewness
// check of the fit, made on the same rescaled design.
Result fit_design(std::span<double> xy, std::int32_t records, std::int32_t covariates,
                  const Options& options = {},
                  const std::function<void(const Start&)>& on_start = {},
                  const CheckRequest& check = {});

// The whole fit: pack, then fit_design. The number of covariates is
// x.size() / y.size().
Result fit(std::span<const double> x, std::span<const double> y, const Options& options = {});

// Names that label a result: the covariates in order and the response.
// Empty names stand for "x1", "x2", ... and "y".
struct Names {
  std::vector<std::string> covariates;
  std::string response;
};
// The name of the constant term's coefficient.
inline constexpr std::string_view CONSTANT_NAME = "(Intercept)";

// The parameter names of a result of `covariates` covariates: "(Intercept)",
// the covariates' names, "sigma", "gamma1".
std::vector<std::string> parameter_names(const Names& names, std::int32_t covariates);

// A test statistic with its degrees of freedom and p-value.
struct Test {
  double statistic = 0.0;
  std::int32_t df = 0;
  double p_value = 0.0;
};

// The inference an analyst reads first, computed from a fitted result.
// Vectors run over the parameters (beta(1:p), sigma, gamma1); a value that
// cannot be computed (a standard error that is not available, say) is NaN.
struct Summary {
  double level = 0.95;                    // of the confidence intervals
  std::vector<std::string> names;         // parameter_names()
  std::vector<double> estimates;
  std::vector<double> standard_errors;
  std::vector<double> z;                  // estimate / standard error
  std::vector<double> p_values;           // two-sided, standard normal: 2·Φ(−|z|)
  std::vector<double> lower, upper;       // estimate ∓ Φ⁻¹((1 + level)/2)·standard error
  // The direct parameters (location(1:p), scale omega, shape lambda) and
  // their standard errors by the delta method, J·covariance·Jᵀ with J the
  // Jacobian of the centred-to-direct conversion at the estimates. NaN at
  // gamma1 = 0, where the shape's derivative is infinite.
  std::vector<double> direct;
  std::vector<double> direct_standard_errors;
  std::int64_t records = 0;
  std::int32_t estimated_parameters = 0;  // p + 2
  std::int64_t degrees_of_freedom = 0;    // records − p − 2, of the residual standard error
  double log_likelihood = 0.0;            // at the reported point
  // The supremum of the likelihood over the region that AIC, BIC and the
  // likelihood-ratio test use: the skewness check's, else log_likelihood.
  double supremum_log_likelihood = 0.0;
  double aic = 0.0;                       // −2·log-likelihood + 2·(p + 2)
  double bic = 0.0;                       // −2·log-likelihood + log(n)·(p + 2)
  // The normal linear model fitted by least squares:
  // −n/2·(log(2π·RSS/n) + 1).
  double normal_log_likelihood = 0.0;
  // gamma1 = 0 against the fit: 2·(log-likelihood − normal log-likelihood),
  // chi-squared with one degree of freedom; and the Wald test, (gamma1/se)².
  Test lr_test;
  Test wald_gamma1;
};

// The summary of a result (status ok) at confidence level `level` (in (0, 1)).
// With a skewness check, AIC, BIC and the likelihood-ratio test use the
// supremum of the likelihood it found.
Summary summarize(const Result& result, const Names& names = {}, double level = 0.95,
                  const SkewnessCheck* check = nullptr);

// Fitted means x·beta, residuals y − x·beta, standardized residuals
// (residual / sigma) and quantile residuals Φ⁻¹(F(y)) under the fitted
// skew-normal distribution (standard normal when the model is right).
struct Residuals {
  std::vector<double> fitted;
  std::vector<double> residuals;
  std::vector<double> standardized;
  std::vector<double> quantile;
};

// The residuals of `result` on the data it was fitted to, packed as by `pack`.
// From 50 000 records on, `threads` threads (the calling one included, at
// most one per 2^14 records) form them, each a range of records, with the
// same values as one thread.
Residuals residuals(const Result& result, std::span<const double> xy, std::int32_t threads = 1);

// The fitted means x·beta for `records` new records: `x` holds their
// records·k covariates column by column (k the result's covariates).
std::vector<double> predict(const Result& result, std::span<const double> x,
                            std::size_t records);

// What a summary names besides the fit: the data's source, the response
// and covariates, the records used and dropped.
struct SummaryCall {
  std::string source;  // e.g. "stackloss.csv"; empty: not named
  Names names;
  std::int64_t records_dropped = 0;
};

// The summary as a table for people, in the layout of R's summary():
// the call, the minimizer's outcome, the coefficients with standard errors,
// z values, p-values and confidence intervals, the direct parameters, the
// residual standard error, the log-likelihood, AIC and BIC, and the tests
// of gamma1 = 0. Numbers with significant digits, aligned in columns; a
// value that is not finite shows as NA with a note saying why.
// With a skewness check, its verdict in one sentence and the profile
// interval of gamma1 beside the Wald interval.
std::string summary_text(const Result& result, const Summary& summary, const SummaryCall& call,
                         const SkewnessCheck* check = nullptr);

// The one-page diagnostic plot of a result on the data it was fitted to
// (packed as by `pack`), as SVG text in `svg`: the residuals' histogram with
// the fitted skew-normal and the least-squares normal densities, a normal
// Q–Q plot of the quantile residuals, the profile log-likelihood of gamma1
// (from `check`, when given), and the residuals against the fitted values.
// Titles name the response and `call.source`. The residuals are formed on
// `threads` threads as by `residuals`.
Problem plot_svg(const Result& result, std::span<const double> xy, const SummaryCall& call,
                 const SkewnessCheck* check, std::string& svg, std::int32_t threads = 1);

// What the JSON object holds beyond the result: the summary's inference
// and the settings that shaped the result.
struct JsonExtras {
  const Summary* summary = nullptr;  // adds z, p_values, confidence_intervals, covariance, ...
  std::int64_t records_dropped = -1;  // -1: not written
  std::string missing;                // the missing-value policy; empty: not written
  const Options* options = nullptr;   // the evaluation limits
  const SkewnessCheck* check = nullptr;  // adds "skewness_check"
};

// A fitted result (status ok) as one JSON object. Doubles are written in
// their shortest form that reads back exactly; values that are not finite
// are null.
std::string to_json(const Result& result, const Names& names = {}, const JsonExtras& extras = {});

}  // namespace skewreg
