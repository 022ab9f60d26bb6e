// skewreg as a library: maximum-likelihood fit of a linear regression with
// skew-normal errors, in the centred parametrization (beta(1:p), sigma,
// gamma1), from least-squares starting values, by a trust-region Newton
// minimizer given the analytic gradient and Hessian of the deviance (minus
// twice the log-likelihood).
//
//   std::vector<double> x = {1, 2, 3, 4, 5, 6, 7, 8};                  // n·k covariates, column by column
//   std::vector<double> y = {0.1, 2.9, 1.4, 5.2, 4.1, 7.7, 6.2, 9.5};  // n responses
//   const skewreg::Result r = skewreg::fit(x, y);
//   if (r.status == skewreg::Status::ok && skewreg::converged(r.outcome())) {
//     std::cout << "slope " << r.coefficients()[1] << " (se "
//               << std::sqrt(r.covariance_matrix()(1, 1)) << "), sigma " << r.sigma()
//               << ", gamma1 " << r.gamma1() << '\n';
//   }
//
// or, with the skewness check, the summary quantities and every report in
// one value:
//
//   const skewreg::Analysis a = skewreg::analyze(x, y);
//   if (a.status == skewreg::Status::ok) std::cout << skewreg::summary_text(a);
//
// (tests/fit/library/examples_test.cpp compiles and runs these lines as
// they stand, and the README's example too.)
//
// The same computation serves the program's dialogue and its batch command,
// so a Result holds everything either of them reports. Vectors of parameters
// run beta(1), ..., beta(p), sigma, gamma1, with p = k + 1 and beta(1) the
// constant term; or, for a model without an intercept (Options::intercept
// false), p = k and beta(j) the coefficient of covariate j.
//
// A fit keeps nothing for the next one and shares nothing with fits running
// at the same time in other threads: concurrent fits give exactly the
// results they give one after the other. The library never ends, blocks or
// writes for its caller: data that cannot be fitted, a stop of the
// likelihood's own checks, a trace that cannot be written and storage that
// cannot be obtained all come back as a status with a message
// (skewreg/status.hpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "skewreg/status.hpp"
#include "skewreg/version.hpp"

namespace skewreg {

// Counts of records everywhere in this interface. A fit takes at most
// 2^31 - 1 records (the minimizer counts in 32-bit integers); more are
// refused with Status::invalid_data.
using Count = std::int64_t;

// The largest magnitude of gamma1 the skew-normal admits in the centred
// parametrization: the half-normal limit, where the shape is infinite.
inline constexpr double GAMMA1_LIMIT = 0.995271746431;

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

// Receives the stage a run is in ("fit", "check", "residuals", "plot") and
// the fraction of that stage done, in [0, 1]: 0 when the stage begins and 1
// when it ends, calls between them at least `Options::progress_step` apart.
// Called on the calling thread; the library never writes progress itself.
using ProgressSink = std::function<void(std::string_view stage, double fraction)>;

// The objective a fit maximizes.
enum class Method {
  ml,  // the log-likelihood: the maximum-likelihood estimate
  // The log-likelihood minus the penalty Q(alpha) = 0.875913·log(1 +
  // 0.856250·alpha²) on the shape alpha (lambda): the maximum penalized
  // likelihood estimate, which always lies inside the region (Q grows
  // without bound at the half-normal limit). Q has a cusp at gamma1 = 0,
  // so the normal fit (least-squares coefficients, sigma = √(RSS/n),
  // gamma1 = 0) is a candidate of its own, compared with the penalized
  // minimization by the penalized log-likelihood.
  mple,
};
// "ml" or "mple".
[[nodiscard]] std::string_view method_name(Method method);

struct Options {
  // The objective the fit maximizes (see Method). Default ml.
  Method method = Method::ml;
  // Told where a run stands (see ProgressSink). Default: none.
  ProgressSink progress;
  // The least change of a stage's fraction reported between its start and
  // end, in (0, 1]. Default 0.01: at most about a hundred calls a stage.
  double progress_step = 0.01;
  // One record per likelihood evaluation during the minimization (the
  // deviance at each trial point, the gradient at each accepted one), handed
  // to this function. Default: none, no trace is made.
  TraceSink trace;
  // The minimization stops with Outcome::evaluation_limit after this many
  // evaluations of the deviance (1 or more). Default 200, the minimizer's
  // own default.
  std::int32_t max_evaluations = 200;
  // The minimization stops with Outcome::iteration_limit after this many
  // iterations (1 or more: a fit makes at least one step). Default 150,
  // the minimizer's own default.
  std::int32_t max_iterations = 150;
  // Threads that evaluate the likelihood, the calling one included (1 or
  // more). The records are summed in fixed blocks whatever the number, so
  // every number gives the same bits. Data of fewer than 50 000 records
  // are fitted on the calling thread alone. Default 1: programs that run
  // several fits at once do not multiply threads.
  std::int32_t threads = 1;
  // A flag the caller may raise from any thread (a signal handler
  // included: the flag is lock-free) to stop the work: read between blocks
  // of records in every pass over the data (the minimization, the check,
  // the residuals, the plot), so that the call returns Status::cancelled
  // within one block's work (2^14 records) once it is raised. It must
  // outlive every call given these options. Default: none.
  const std::atomic<bool>* cancel = nullptr;
  // Whether the model has an intercept. true: the packed design's first
  // column is the constant (n ones), p = k + 1. false: the design holds the
  // k covariates and the response alone (see `pack`), p = k (k of 1 or
  // more). The errors have mean 0 either way, so that without the constant
  // the direct parameters carry a location shift -omega·delta·sqrt(2/pi)
  // that no coefficient expresses (Result::location_shift), and the
  // skewness check is not made: its half-normal limit ties sigma to the
  // coefficients there (verdict unchecked, reason "no intercept").
  // Default true.
  bool intercept = true;
  // Case weights, one per record of the data fitted: each finite and at
  // least 0, not all 0. The log-likelihood, its derivatives, the
  // least-squares start (weighted least squares), the half-normal limit,
  // the skewness check and the inference are weighted sums, so integer
  // weights give the fit of the data with each record repeated that many
  // times (to rounding); a record of weight 0 takes no part in the fit. The
  // values are only read and must outlive every call given these options.
  // Default: empty, every record counts once.
  std::span<const double> weights;
};

// Why `weights` cannot weight `records` records (the wrong number of them,
// a value that is negative or not finite, all of them 0, a sum beyond the
// range of a double: status invalid_data with a message naming the first
// record at fault, 1-based), or nothing. Empty weights are always right.
[[nodiscard]] Problem validate_weights(std::span<const double> weights, Count records);

// Why `options` cannot serve a fit (status invalid_data and a message that
// names the field and the value; status cancelled when the cancellation
// flag is already raised), or nothing. Every entry point of the
// library calls it, and the front ends report its message.
[[nodiscard]] Problem validate(const Options& options);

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
[[nodiscard]] Outcome outcome_of_code(std::int32_t code);
// "relative function convergence", ...
[[nodiscard]] std::string_view outcome_name(Outcome outcome);
// The convergence test: true for the four convergence outcomes (the
// minimizer's codes 3 to 6), false for singular and false convergence, the
// limits and the failures.
[[nodiscard]] bool converged(Outcome outcome);
// "Convergence reached.", "Singular or false convergence." or "No convergence.".
[[nodiscard]] std::string_view convergence_text(Outcome outcome);
// What a final code of the minimizer means, e.g. "relative function convergence".
[[nodiscard]] std::string_view code_meaning(std::int32_t code);

// What an inversion of a packed symmetric matrix reported: the number of
// pivots found negligible, the fault code (0 none, 2 not positive
// semi-definite) and the determinant of the factorized part.
struct Inversion {
  std::int32_t nullty = 0;
  std::int32_t ifault = 0;
  double det = 0.0;
};

// A read-only view of a square matrix stored row by row (both triangles
// filled): m(i, j), 0-based, for i, j < size.
struct MatrixView {
  std::span<const double> values;
  std::size_t size = 0;
  [[nodiscard]] double operator()(std::size_t i, std::size_t j) const {
    return values[i * size + j];
  }
};

// The least-squares starting point.
struct [[nodiscard]] Start {
  Status status = Status::ok;
  std::string message;        // why there is no usable start (status not ok)
  std::vector<double> param;  // coefficients, sigma (divisor n), gamma1 (clipped to ±0.99)
  Inversion inversion;        // of xᵀx (rank deficiency, not positive semi-definite)
  double residual_sum_of_squares = 0.0;  // of the least-squares fit
  // For each coefficient, whether its column is a linear combination of
  // earlier columns to rounding (judged on centred, scaled columns).
  std::vector<bool> aliased;
};

// Where a result's covariance and standard errors come from.
enum class InformationType {
  observed,  // the inverse of the observed information
  // The inverse of the expected (Fisher) information, because |gamma1| lies
  // below observed_information_threshold(records): there the observed
  // information of gamma1 holds a term in |gamma1|^(-2/3) whose sign and size
  // follow the sample's fourth moment, not the precision of gamma1.
  expected_near_zero,
  // The same, because the observed information is not positive definite.
  expected_not_positive_definite,
};

// "observed" or "expected".
[[nodiscard]] std::string_view information_type_name(InformationType type);

// The threshold of |gamma1| below which standard errors come from the
// expected information: 2.6282·n^(-3/4) for n records (0.049 at n = 200),
// where the standard deviation of the observed information's |gamma1|^(-2/3)
// term exceeds a quarter of the expected information of gamma1, n/6. At
// gamma1 = 0 the expected information gives SE(gamma1) = sqrt(6/n).
[[nodiscard]] double observed_information_threshold(Count records);

struct [[nodiscard]] Result {
  Status status = Status::ok;
  std::string message;  // why no fit was made (status not ok)

  Count records = 0;  // n
  // With case weights (Options::weights): their sum, and the records of
  // positive weight, the n of AIC, BIC and the degrees of freedom. Without
  // them, weighted is false, weight_sum is n and positive_records n.
  bool weighted = false;
  double weight_sum = 0.0;
  Count positive_records = 0;
  std::int32_t covariates = 0;  // k, the constant not counted
  std::int32_t parameters = 0;  // k + 3 (k + 2 without an intercept)
  bool intercept = true;        // whether beta(1) is the constant term

  std::vector<double> start;                   // the least-squares starting point
  Inversion start_inversion;                   // of xᵀx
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
  // filled: the estimates' asymptotic covariance matrix. In the library's
  // fits (fit_design, analyze) the inverse of the expected information where
  // information_type says so; fit_from always inverts the observed one.
  std::vector<double> covariance;
  // Square roots of the diagonal of the covariance; NaN where that diagonal
  // element is negative or not finite.
  std::vector<double> standard_errors;
  InformationType information_type = InformationType::observed;
  // Direct parameters: location(1:p), scale omega, shape lambda; NaN when the
  // estimates lie outside the region where the skew-normal exists. With an
  // intercept location(1) holds the shift of the direct location from the
  // mean; without one the locations equal the coefficients and the shift is
  // location_shift.
  std::vector<double> direct;
  // Without an intercept: -omega·delta·sqrt(2/pi) = -sigma·E(Z)/sd(Z), the
  // direct parameters' location shift that the coefficients cannot
  // express (NaN where the direct parameters are); 0 with an intercept.
  double location_shift = 0.0;

  // The objective the estimates maximize. Under Method::mple the gradient,
  // information and covariance are the penalized objective's (the Hessian
  // of minus the log-likelihood plus the penalty's), except at the normal
  // fit, where the penalty's cusp leaves them undefined: there the
  // information and covariance are the expected information's at gamma1 =
  // 0 and its inverse (information_type expected_near_zero).
  Method method = Method::ml;
  // Q(alpha) at the estimates (0 under ml); log_likelihood is always the
  // log-likelihood itself.
  double penalty = 0.0;
  // Under mple: the estimates are the normal fit, computed in closed form
  // from the least-squares start (no minimizer run ends there), because its
  // penalized log-likelihood is the highest found. The minimizer's code and
  // counts are those of the penalized minimization it was compared with.
  bool normal_fit = false;
  // The log-likelihood minus the penalty: the objective of Method::mple.
  [[nodiscard]] double penalized_log_likelihood() const { return log_likelihood - penalty; }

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
  [[nodiscard]] Outcome outcome() const { return outcome_of_code(code); }
  // The number of parameters estimated: parameters less the aliased ones.
  [[nodiscard]] std::int32_t estimated_parameters() const;
  // The estimates by role (a result of status ok): the p coefficients
  // beta(1:p), sigma and gamma1.
  [[nodiscard]] std::span<const double> coefficients() const {
    return std::span<const double>(estimates).first(estimates.size() - 2);
  }
  [[nodiscard]] double sigma() const { return estimates[estimates.size() - 2]; }
  [[nodiscard]] double gamma1() const { return estimates[estimates.size() - 1]; }
  // The covariance and information matrices as views (size parameters).
  [[nodiscard]] MatrixView covariance_matrix() const {
    return {covariance, static_cast<std::size_t>(parameters)};
  }
  [[nodiscard]] MatrixView information_matrix() const {
    return {information, static_cast<std::size_t>(parameters)};
  }
};

// The data as the fit holds them, n·(k+2) values: the design matrix column
// by column (its first column all 1.0, then the k covariates), then the
// response. `x` holds n·k covariates column by column, `y` the n responses.
// Without `constant` (a model without an intercept, Options::intercept
// false) the n·(k+1) values of the covariates and the response alone.
[[nodiscard]] std::vector<double> pack(std::span<const double> x, std::span<const double> y,
                                       bool constant = true);

// Least-squares starting values for `records` records of `covariates`
// covariates packed as by `pack`. The data are judged on the covariates
// centred at their means and scaled to norm 1: a covariate is aliased when
// its residual on the earlier columns is no larger than the rounding its
// stored values carry (16·ε, magnified by the columns' offsets), and the
// fit is exact (Status::exact_fit) when the residual sum of squares is
// below n·(16·ε·s)², s the largest absolute centred response. The values
// are the plain normal equations' (the dialogue's arithmetic) unless a
// column's mean exceeds 16 times its root-mean-square deviation or the
// plain inversion drops other columns; then they are the centred fit's.
// Without `intercept` (a design packed without the constant) nothing can
// be centred: the columns are judged scaled to norm 1 about 0, the exact
// fit on the largest absolute response, and the values are the plain
// normal equations' unless those drop other columns. With case weights
// (one per record, as Options::weights), weighted least squares: every
// sum and mean weighted, n replaced by the weights' sum.
[[nodiscard]] Start least_squares_start(std::span<const double> xy, Count records,
                                        std::int32_t covariates, bool intercept = true,
                                        std::span<const double> weights = {});

// One minimization of the deviance (under Method::mple of the penalized
// deviance, the deviance plus 2·Q; the normal fit's comparison is
// fit_design's) from `start` (from least_squares_start,
// or any point with finite values, sigma > 0 and |gamma1| at most
// GAMMA1_LIMIT), then the final evaluations, the information matrix and its
// inverse. `xy` is only read; it holds the constant unless
// options.intercept is false.
[[nodiscard]] Result fit_from(std::span<const double> xy, Count records, std::int32_t covariates,
                              const Start& start, const Options& options = {});

// The whole fit of a design packed as by `pack` (without the constant when
// options.intercept is false): a covariate or response whose mean exceeds
// 16 times its root-mean-square deviation is centred at its mean for the
// fit (with an intercept only, which absorbs the means); a column whose scale (its largest magnitude after
// that, rounded to a power of two) lies outside [2^-10, 2^10] is divided by
// that power of two, exactly; nearly collinear covariates (a squared pivot
// of their correlations' Cholesky factor below 1e-8) are fitted on
// orthogonalized columns; and every result is transformed back (estimates,
// start, gradient, information, covariance, standard errors, determinants,
// the log-likelihood). A covariate collinear with earlier columns to
// rounding (see least_squares_start) is left out, its entries NaN and
// flagged in Result::aliased. The standard errors come from the expected
// information near gamma1 = 0 and where the observed one is not positive
// definite (Result::information_type). Under Method::mple the penalized
// minimization is restarted once from its end point when it converged, and
// the normal fit replaces it unless its penalized log-likelihood is higher
// (Result::normal_fit). Data of ordinary scale and offset
// with no aliased or nearly collinear covariate are fitted exactly as
// fit_from fits them, on `xy` itself. `xy` is only read, on every path (a
// callback that throws included): the transformed or reduced design is the
// library's own copy, at most the size of the data (twice it while nearly
// collinear columns are orthogonalized) and made only when needed.
// `on_start`, when given, sees the least-squares start of the whole design,
// in the data's units, before the minimization begins.
[[nodiscard]] Result fit_design(std::span<const double> xy, Count records, std::int32_t covariates,
                                const Options& options = {},
                                const std::function<void(const Start&)>& on_start = {});

// The whole fit: pack (with the constant when options.intercept), then
// fit_design. The number of covariates is x.size() / y.size().
[[nodiscard]] Result fit(std::span<const double> x, std::span<const double> y,
                         const Options& options = {});

// Names that label a result: the covariates in order and the response.
// Empty names stand for "x1", "x2", ... and "y".
struct Names {
  std::vector<std::string> covariates;
  std::string response;
};
// The name of the constant term's coefficient.
inline constexpr std::string_view CONSTANT_NAME = "(Intercept)";

// The one naming rule of every report (JSON, summary, plot, Python): the
// name of covariate j (1-based) is names.covariates[j - 1], or "x<j>" when
// that is empty or missing; the response's is names.response, or "y".
[[nodiscard]] std::string covariate_name(const Names& names, std::int32_t j);
[[nodiscard]] std::string response_name(const Names& names);
// The parameter names of a result of `covariates` covariates: "(Intercept)"
// (with `intercept`), the covariates' names, "sigma", "gamma1".
[[nodiscard]] std::vector<std::string> parameter_names(const Names& names, std::int32_t covariates,
                                                       bool intercept = true);

// A test statistic with its degrees of freedom and p-value.
struct Test {
  double statistic = 0.0;
  std::int32_t df = 0;
  double p_value = 0.0;
};

// Which covariance matrix the standard errors, z, p-values, intervals and
// the Wald test of an analysis follow.
enum class CovarianceType {
  observed,    // the inverse of the observed information
  robust,      // the sandwich H⁻¹(Σ sᵢsᵢᵀ)H⁻¹ of the per-record scores sᵢ (HC0)
  robust_hc1,  // the sandwich times n/(n − q), q the parameters estimated (HC1)
  cluster,     // scores summed within clusters, times G/(G − 1)·(n − 1)/(n − q)
};
// "observed", "robust", "robust-hc1", "cluster".
[[nodiscard]] std::string_view covariance_type_name(CovarianceType type);

// How the confidence intervals are formed.
enum class IntervalMethod {
  // Wald intervals: the coefficients' estimate ∓ z·se; sigma's on the log
  // scale and gamma1's on atanh(gamma1/GAMMA1_LIMIT), each transformed
  // back, so that no interval leaves the parameter space.
  wald,
  // Profile-likelihood intervals of every parameter: each end a root of
  // the signed root of the likelihood ratio against the reported point,
  // from maximizations with the parameter held fixed. In a boundary
  // verdict an end whose maximization reaches the half-normal limit is
  // not available (NaN).
  profile,
};
// "wald" or "profile".
[[nodiscard]] std::string_view interval_method_name(IntervalMethod method);

struct SkewnessCheck;  // below

// The inference an analyst reads first, computed from a fitted result.
// Vectors run over the parameters (beta(1:p), sigma, gamma1); a value that
// cannot be computed (a standard error that is not available, say) is NaN.
struct [[nodiscard]] Summary {
  Status status = Status::ok;
  std::string message;             // why there is no summary (status not ok)
  double level = 0.95;             // of the confidence intervals
  std::vector<std::string> names;  // parameter_names()
  std::vector<double> estimates;
  std::vector<double> standard_errors;
  // Where the standard errors (and everything computed from the
  // covariance) come from: the result's information_type.
  InformationType information_type = InformationType::observed;
  std::vector<double> z;         // estimate / standard error
  std::vector<double> p_values;  // two-sided, standard normal: 2·Φ(−|z|)
  // Wald intervals at `level` (IntervalMethod::wald): estimate ∓
  // Φ⁻¹((1 + level)/2)·standard error for the coefficients; for sigma
  // exp(log sigma ∓ z·se/sigma); for gamma1, with L = GAMMA1_LIMIT,
  // L·tanh(atanh(gamma1/L) ∓ z·se/(L·(1 − (gamma1/L)²))).
  std::vector<double> lower, upper;
  // The direct parameters (location(1:p), scale omega, shape lambda) and
  // their standard errors by the delta method, J·covariance·Jᵀ with J the
  // Jacobian of the centred-to-direct conversion at the estimates. NaN at
  // gamma1 = 0, where the shape's derivative is infinite.
  std::vector<double> direct;
  std::vector<double> direct_standard_errors;
  // Whether the model has an intercept; without one, the direct
  // parameters' location shift -omega·delta·sqrt(2/pi) (Result's
  // location_shift) and its standard error by the delta method. NaN with
  // an intercept, where location(1) holds the shift.
  bool intercept = true;
  double location_shift = std::numeric_limits<double>::quiet_NaN();
  double location_shift_standard_error = std::numeric_limits<double>::quiet_NaN();
  Count records = 0;                      // with case weights: the records of positive weight
  std::int32_t estimated_parameters = 0;  // p + 2
  Count degrees_of_freedom = 0;           // records − p − 2, of the residual standard error
  double log_likelihood = 0.0;            // at the reported point
  // The method of the reported point, Q(alpha) there and the penalized
  // log-likelihood, log_likelihood − penalty (the same under ml).
  Method method = Method::ml;
  double penalty = 0.0;
  double penalized_log_likelihood = 0.0;
  // The supremum of the likelihood over the region that AIC, BIC and the
  // likelihood-ratio test use: the skewness check's, else log_likelihood
  // (under mple always log_likelihood: the check's supremum is the
  // penalized objective's).
  double supremum_log_likelihood = 0.0;
  double aic = 0.0;  // −2·log-likelihood + 2·(p + 2)
  double bic = 0.0;  // −2·log-likelihood + log(n)·(p + 2)
  // The normal linear model fitted by least squares:
  // −n/2·(log(2π·RSS/n) + 1) (with case weights, n the weights' sum and
  // RSS the weighted one).
  double normal_log_likelihood = 0.0;
  // gamma1 = 0 against the fit: 2·(log-likelihood − normal log-likelihood),
  // chi-squared with one degree of freedom; and the Wald test, (gamma1/se)².
  Test lr_test;
  Test wald_gamma1;
  // The covariance matrix the standard errors come from (parameters ×
  // parameters, row by row), its kind, and for clusters their number.
  std::vector<double> covariance;
  CovarianceType covariance_type = CovarianceType::observed;
  Count clusters = 0;
  IntervalMethod interval_method = IntervalMethod::wald;
  // Profile intervals: per parameter, whether its lower (2i) or upper
  // (2i + 1) end is not available because its maximization reached the
  // half-normal limit.
  std::vector<bool> interval_end_at_limit;
};

// Why `level` cannot be a confidence level (it must lie in (0, 1)), or nothing.
[[nodiscard]] Problem validate_level(double level);

// The summary of a result (status ok) at confidence level `level` (in (0, 1);
// another level gives status invalid_data). With a skewness check that was
// made, AIC, BIC and the likelihood-ratio test use the supremum of the
// likelihood it found.
[[nodiscard]] Summary summarize(const Result& result, const Names& names = {}, double level = 0.95,
                                const SkewnessCheck* check = nullptr);

// Fitted means x·beta, residuals y − x·beta, standardized residuals
// (residual / sigma) and quantile residuals Φ⁻¹(F(y)) under the fitted
// skew-normal distribution (standard normal when the model is right).
struct [[nodiscard]] Residuals {
  Status status = Status::ok;
  std::string message;  // why there are none (status not ok)
  std::vector<double> fitted;
  std::vector<double> residuals;
  std::vector<double> standardized;
  std::vector<double> quantile;
};

// The residuals of `result` on the data it was fitted to, packed as by `pack`.
// From 50 000 records on, `threads` threads (the calling one included, at
// most one per 2^14 records) form them, each a range of records, with the
// same values as one thread. Data that do not match the result (another
// number of values than records·(k+2)) give status invalid_data. A raised
// `cancel` flag (as Options::cancel) gives status cancelled.
[[nodiscard]] Residuals residuals(const Result& result, std::span<const double> xy,
                                  std::int32_t threads = 1,
                                  const std::atomic<bool>* cancel = nullptr);

// Fitted means of new records, and quantiles of their responses'
// predictive distributions when asked for (predict_quantiles).
struct [[nodiscard]] Prediction {
  Status status = Status::ok;
  std::string message;  // why there are none (status not ok)
  std::vector<double> mean;
  // The probabilities asked for, and for each of them (in that order) a
  // column of one quantile per new record.
  std::vector<double> probabilities;
  std::vector<std::vector<double>> quantiles;
};

// The fitted means x·beta for `records` new records: `x` holds their
// records·k covariates column by column (k the result's covariates);
// another length, or a result without estimates, gives status invalid_data.
[[nodiscard]] Prediction predict(const Result& result, std::span<const double> x, Count records);

// The quantiles at `probabilities` (each in (0, 1)) of the fitted error
// distribution of `result`: the skew-normal of the estimates (location
// minus the mean, so the errors have mean 0), or at the half-normal limit
// (infinite shape) the half-normal one. The predictive quantile of a new
// record is its mean x·beta plus these: plug-in, the estimation error of
// the parameters ignored. NaN where the estimates are not in the region.
[[nodiscard]] std::vector<double> error_quantiles(const Result& result,
                                                  std::span<const double> probabilities);

// A sandwich covariance matrix: parameters × parameters, both triangles
// filled, row by row, NaN in the rows of aliased parameters.
struct [[nodiscard]] RobustCovariance {
  Status status = Status::ok;
  std::string message;  // why there is none (status not ok)
  std::vector<double> covariance;
  Count clusters = 0;  // G, for CovarianceType::cluster
};

// The sandwich B·M·B of `result` on the data it was fitted to (packed as
// by `pack`, only read): M the sum of the outer products of the per-record
// scores at the estimates (of the cluster sums for `cluster`, with one
// label per record in `clusters`, at least two distinct), B the `bread`
// (parameters × parameters, row by row; empty: the result's covariance,
// the inverse observed information), with the factor of `type`. The scores
// are summed in the fit's fixed blocks on `threads` threads, with the same
// bits for every number. `observed` gives the bread itself. A raised
// `cancel` flag (as Options::cancel) stops the blocked sums with status
// cancelled. With case weights (as Options::weights, those of the fit) M
// is Σ wᵢsᵢsᵢᵀ (the cluster sums Σ wᵢsᵢ), so integer weights give the
// meat of the data with each record repeated; records of weight 0 belong
// to no cluster, and n in the factors is the records of positive weight.
[[nodiscard]] RobustCovariance robust_covariance(const Result& result, std::span<const double> xy,
                                                 CovarianceType type,
                                                 std::span<const std::int64_t> clusters = {},
                                                 std::int32_t threads = 1,
                                                 std::span<const double> bread = {},
                                                 const std::atomic<bool>* cancel = nullptr,
                                                 std::span<const double> weights = {});

// ---- The analysis: one value for every report ----------------------------

// Where the supremum of the likelihood lies (the skewness check,
// skewreg/check.hpp, says how it is found).
enum class Verdict {
  interior,   // the supremum is attained at an interior maximum
  boundary,   // the likelihood rises towards an end of the region above every interior maximum
  unchecked,  // the check could not be made: the fit stands as the minimizer left it
};

// The check of a fit's skewness (skewreg/check.hpp).
struct [[nodiscard]] SkewnessCheck {
  Status status = Status::ok;
  std::string message;  // why there is no check (status not ok)
  // Status not ok: one sentence for people saying that the check could not
  // be made, why, and what the reported fit then is; empty otherwise.
  std::string reason;

  Verdict verdict = Verdict::interior;  // unchecked when status is not ok
  // The objective checked: under Method::mple the profile, the supremum
  // and the interval are the penalized log-likelihood's (the profile
  // log-likelihood minus Q(gamma1), minus infinity at the two limits), so
  // the verdict is interior.
  Method method = Method::ml;
  // The supremum of the log-likelihood over the region and where it lies
  // (gamma1 = ±GAMMA1_LIMIT when on the boundary).
  double supremum_log_likelihood = 0.0;
  double supremum_gamma1 = 0.0;
  // A higher interior maximum than the fit's was found and refitted.
  bool refitted = false;

  // The profile by increasing gamma1, the points where it was maximized:
  // the grid, the refined local maxima inserted, the ends at ±GAMMA1_LIMIT
  // with the half-normal limits; where bounds stood for the grid (see
  // skewreg/check.hpp), the limits, the fit and the points maximized beside
  // it alone.
  std::vector<double> profile_gamma1, profile_log_likelihood;

  // The profile-likelihood interval of gamma1 at the level asked for: the
  // hull of the pieces where 2 (supremum - profile) is at most the
  // chi-squared(1) quantile; an end on the boundary is ±GAMMA1_LIMIT.
  double level = 0.95;
  double interval_lower = 0.0, interval_upper = 0.0;
  std::vector<std::pair<double, double>> interval_pieces;

  // The reported point is the half-normal limit (no information, no
  // standard errors).
  bool at_limit = false;
  // The point the check chose: the refitted maximum, the highest interior
  // maximum (the fit itself when it is that maximum), or the limit
  // (estimates and log-likelihood; gradient, information and standard
  // errors NaN; direct parameters b(1:p), omega and ±infinity).
  Result reported;
};

// "interior", "boundary" or "unchecked".
[[nodiscard]] std::string_view verdict_name(Verdict verdict);

// What follows the fit: nothing, the profile likelihood of gamma1 alone
// (for the summary and the plot), or the whole skewness check (profile,
// refit from a higher maximum, verdict); see skewreg/check.hpp.
enum class CheckMode { none, profile, full };

// How an analysis is made and what its reports name.
struct AnalysisOptions {
  Options fit;                        // the minimizer's limits, threads, trace
  CheckMode check = CheckMode::full;  // default: the whole check
  double level = 0.95;                // of every interval, in (0, 1)
  Names names;                        // of the covariates and the response
  std::string source;                 // the data's name in the summary and plot; empty: not named
  Count records_dropped = 0;          // records the reader dropped for missing values
  // Of those, the records the reader dropped for a weight of 0.
  Count records_zero_weight = 0;
  std::string missing;  // the reader's missing-value policy; empty: not said
  // The covariance that the inference follows (default: the inverse
  // observed information), and for `cluster` one label per record fitted.
  CovarianceType covariance = CovarianceType::observed;
  std::vector<std::int64_t> clusters;
  IntervalMethod intervals = IntervalMethod::wald;  // of every confidence interval
  // The model formula as given and its expanded terms in the design's
  // order (JSON "formula" and "terms" beside "parameter_names"; empty: not
  // written), and the offset's name (JSON "offset"; empty: none).
  std::string formula;
  std::vector<std::string> terms;
  std::string offset;
  // What the case weights of fit.weights are named (the column, JSON
  // "weights" and a line of the summary); empty with weights: "weights".
  std::string weights;
};

// Why `options` cannot serve an analysis (validate(options.fit), the level,
// a negative count of records dropped), or nothing.
[[nodiscard]] Problem validate(const AnalysisOptions& options);

// The name of an analysis's case weights: options.weights, or "weights"
// when that is empty.
[[nodiscard]] std::string weights_name(const AnalysisOptions& options);

// Where the skewness check stands in an analysis.
enum class CheckState {
  not_asked,  // CheckMode::none
  made,       // the check (or the profile) was made: Analysis::check holds it
  unchecked,  // it was asked for and could not be made: the fit is reported as it stands
};

// A fit with everything its reports need: the settings, the main
// minimization, the skewness check (or why it could not be made) and the
// summary quantities of the reported point, in the data's units.
struct [[nodiscard]] Analysis {
  Status status = Status::ok;
  std::string message;  // why there is no fit (status not ok)

  AnalysisOptions settings;
  // The main minimization, from the least-squares start.
  Result fit;
  // The check, when one was asked for: made (status ok), or not made
  // (status not ok, verdict unchecked, its reason a sentence).
  std::optional<SkewnessCheck> check;
  // The inference of the reported point.
  Summary summary;

  [[nodiscard]] CheckState check_state() const;
  // The check when it was made, else null.
  [[nodiscard]] const SkewnessCheck* made_check() const;
  // The point every report shows: the check's choice (the refitted
  // maximum, the highest interior maximum or the half-normal limit) after
  // the whole check, else the fit's.
  [[nodiscard]] const Result& reported() const;
  // The minimization whose end point is reported (what the dialogue's text
  // report prints): the refit when there was one, the main one when the
  // reported point is the half-normal limit.
  [[nodiscard]] const Result& minimization() const;
  // Whether the reported point ends a minimization that converged, or is
  // the half-normal limit or the penalized method's normal fit (computed
  // exactly, not by the minimizer).
  [[nodiscard]] bool reported_converged() const;
  // Why the check could not be made, one sentence; empty unless unchecked.
  [[nodiscard]] std::string_view unchecked_reason() const;
};

// The analysis of a design packed as by `pack` (only read): fit_design,
// then the check that options.check asks for, on the same rescaled and
// reduced design, then the summary of the reported point. A fit that
// fails gives status not ok; a check that fails never hides the fit (the
// analysis is ok, CheckState::unchecked). `on_start` as for fit_design.
[[nodiscard]] Analysis analyze(std::span<const double> xy, Count records, std::int32_t covariates,
                               const AnalysisOptions& options = {},
                               const std::function<void(const Start&)>& on_start = {});
// The analysis of covariates `x` (n·k, column by column) and responses `y`.
[[nodiscard]] Analysis analyze(std::span<const double> x, std::span<const double> y,
                               const AnalysisOptions& options = {});

// The summary as a table for people, in the layout of R's summary():
// the call, the minimizer's outcome, the coefficients with standard errors,
// z values, p-values and confidence intervals, the direct parameters, the
// residual standard error, the log-likelihood, AIC and BIC, and the tests
// of gamma1 = 0. Numbers with significant digits, aligned in columns; a
// value that is not finite shows as NA with a note saying why.
// With a skewness check, its verdict in one sentence (or why it could not
// be made) and the profile interval of gamma1 beside the Wald interval.
// An analysis that failed gives its message.
[[nodiscard]] std::string summary_text(const Analysis& analysis);

// The one-page diagnostic plot of an analysis on the data it was made of
// (packed as by `pack`), as SVG text in `svg`: the residuals' histogram with
// the fitted skew-normal and the least-squares normal densities, a normal
// Q–Q plot of the quantile residuals, the profile log-likelihood of gamma1
// (when the check or the profile was made), and the residuals against the
// fitted values. Titles name the response and the source. The residuals
// are formed on the analysis's threads as by `residuals`; the quantile
// residuals only for the points the Q–Q plot draws (they are nondecreasing
// in the residual), except at the half-normal limit.
[[nodiscard]] Problem plot_svg(const Analysis& analysis, std::span<const double> xy,
                               std::string& svg);
// The same page from the residuals of the reported point already formed
// (`residuals(analysis, xy)`), which are not formed again; other residuals
// (another number of records) give status invalid_data.
[[nodiscard]] Problem plot_svg(const Analysis& analysis, std::span<const double> xy,
                               const Residuals& formed, std::string& svg);

// The residuals and predictions of the reported point.
[[nodiscard]] Residuals residuals(const Analysis& analysis, std::span<const double> xy);
[[nodiscard]] Prediction predict(const Analysis& analysis, std::span<const double> x,
                                 Count records);
// The same with, for each of `probabilities` (each in (0, 1)), the quantile
// of each new record's predictive distribution: its mean plus the
// error_quantiles of the reported point (plug-in: these intervals ignore
// the estimation error of the parameters).
[[nodiscard]] Prediction predict(const Analysis& analysis, std::span<const double> x, Count records,
                                 std::span<const double> probabilities);

// The profile-likelihood intervals at `level` of every parameter of the
// reported point of `analysis`, on the data it was made of (packed as by
// `pack`), as IntervalMethod::profile forms them; NaN where an end is not
// available.
[[nodiscard]] Problem profile_intervals(const Analysis& analysis, std::span<const double> xy,
                                        double level, std::vector<double>& lower,
                                        std::vector<double>& upper);

// An analysis (status ok) as one JSON object: the reported point, its
// inference, the skewness check ("skewness_check": verdict interior,
// boundary or unchecked with its reason) and the settings. Doubles are
// written in their shortest form that reads back exactly; values that are
// not finite are null.
[[nodiscard]] std::string to_json(const Analysis& analysis);
// A fitted result (status ok) alone as one JSON object: sizes, outcome,
// estimates, matrices, start and counts, labelled by `names`.
[[nodiscard]] std::string to_json(const Result& result, const Names& names = {});

}  // namespace skewreg
