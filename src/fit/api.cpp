// The library interface: the data packed as the fit holds them, the
// least-squares start, and one fit in storage sized to the model, computed
// by the same fitting sequence as the dialogue's.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "design.hpp"
#include "fit_internal.hpp"
#include "pool.hpp"
#include "quor.hpp"
#include "skewreg/skewreg.hpp"
#include "symxinv.hpp"
#include "toms611.hpp"

namespace skewreg {

namespace {

using fit::LIV;
using fit::lv_for;

// Bound on the magnitude of the skewness start (0.99 rounded to single
// precision, compared as a double) and the clipped values.
constexpr double GAMMA1_BOUND = 0.9900000095367432;
constexpr double GAMMA1_CLIP = 0.99;

constexpr std::int64_t INT32_LIMIT = std::numeric_limits<std::int32_t>::max();

std::string parameter_name(std::int32_t k, std::int32_t p) {
  if (k <= p) return "beta(" + std::to_string(k) + ")";
  return k == p + 1 ? "sigma" : "gamma1";
}

// Why `records` records of `covariates` covariates in `values` packed
// values cannot be fitted, or empty. The minimizer counts its storage in
// 32-bit integers, the largest of its counts being npar·(npar + 21)/2 and
// the length of V, which bounds the number of parameters.
std::string size_problem(std::size_t values, std::int64_t records, std::int64_t covariates,
                         bool constant = true) {
  if (records < 1) return "a fit needs at least 1 record";
  if (covariates < 0) return "the number of covariates cannot be negative";
  if (!constant && covariates < 1) return "a model without an intercept needs a covariate";
  const std::int64_t width = covariates + (constant ? 2 : 1);
  const std::int64_t npar = width + 1;
  if (npar * (npar + 21) > INT32_LIMIT || lv_for(npar) > INT32_LIMIT) {
    return "a model with " + std::to_string(covariates) +
           " covariates is too large for the minimizer's storage";
  }
  if (static_cast<std::uint64_t>(records) * static_cast<std::uint64_t>(width) != values) {
    return "the data hold " + std::to_string(values) + " values, not " + std::to_string(records) +
           " records of " + std::to_string(width) +
           (constant ? " (constant, covariates, response)" : " (covariates, response)");
  }
  return {};
}

// Why `param` cannot start a fit of p coefficients, or empty: every value
// finite, sigma positive, |gamma1| within the likelihood's limit.
std::string start_problem(std::span<const double> param, std::int32_t p) {
  for (std::size_t k = 0; k < param.size(); ++k) {
    if (!std::isfinite(param[k])) {
      return "the starting value of " + parameter_name(static_cast<std::int32_t>(k) + 1, p) +
             " is not finite";
    }
  }
  const auto pp = static_cast<std::size_t>(p);
  if (!(param[pp] > 0.0)) return "the starting value of sigma is not positive";
  if (std::fabs(param[pp + 1]) > quor::MAX_GAMMA1) {
    return "the starting value of gamma1 lies beyond the likelihood's limit 0.995271746431";
  }
  return {};
}

Result failed(Status status, std::string message) {
  Result r;
  r.status = status;
  r.message = std::move(message);
  return r;
}

}  // namespace

static_assert(GAMMA1_LIMIT == quor::MAX_GAMMA1, "the public limit is the likelihood's");

std::string_view method_name(Method method) { return method == Method::mple ? "mple" : "ml"; }

Problem validate(const Options& options) {
  if (options.method != Method::ml && options.method != Method::mple) {
    return {Status::invalid_data,
            "method must be ml or mple, not " + std::to_string(static_cast<int>(options.method))};
  }
  if (options.max_evaluations < 1) {
    return {Status::invalid_data,
            "max_evaluations must be 1 or more, not " + std::to_string(options.max_evaluations)};
  }
  if (options.max_iterations < 1) {
    return {Status::invalid_data,
            "max_iterations must be 1 or more, not " + std::to_string(options.max_iterations)};
  }
  if (options.threads < 1) {
    return {Status::invalid_data,
            "threads must be 1 or more, not " + std::to_string(options.threads)};
  }
  if (!(options.progress_step > 0.0 && options.progress_step <= 1.0)) {
    char shown[32];
    const auto end = std::to_chars(shown, shown + sizeof shown, options.progress_step);
    return {Status::invalid_data,
            "progress_step must lie in (0, 1], not " + std::string(shown, end.ptr)};
  }
  if (options.cancel != nullptr && options.cancel->load()) {
    return {Status::cancelled, fit::CANCELLED_MESSAGE};
  }
  return {};
}

Problem validate_weights(std::span<const double> weights, Count records) {
  if (weights.empty()) return {};
  if (static_cast<Count>(weights.size()) != records) {
    return {Status::invalid_data, "weights: " + std::to_string(weights.size()) +
                                      " values, not one for each of the " +
                                      std::to_string(records) + " records"};
  }
  bool positive = false;
  double sum = 0.0;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    const double v = weights[i];
    if (!std::isfinite(v) || v < 0.0) {
      char shown[32];
      const auto end = std::to_chars(shown, shown + sizeof shown, v);
      return {Status::invalid_data, "weights: the weight of record " + std::to_string(i + 1) +
                                        " is " + std::string(shown, end.ptr) +
                                        (std::isfinite(v) ? ", below 0" : ", not a finite number")};
    }
    positive = positive || v > 0.0;
    sum += v;
  }
  if (!positive) return {Status::invalid_data, "weights: every weight is 0"};
  if (!std::isfinite(sum)) {
    return {Status::invalid_data, "weights: their sum is beyond the range of a double"};
  }
  return {};
}

Outcome outcome_of_code(std::int32_t code) {
  namespace c = toms611::code;
  switch (code) {
    case c::X_CONVERGENCE:
      return Outcome::x_convergence;
    case c::RELATIVE_FUNCTION_CONVERGENCE:
      return Outcome::relative_function_convergence;
    case c::X_AND_RELATIVE_FUNCTION_CONVERGENCE:
      return Outcome::x_and_relative_function_convergence;
    case c::ABSOLUTE_FUNCTION_CONVERGENCE:
      return Outcome::absolute_function_convergence;
    case c::SINGULAR_CONVERGENCE:
      return Outcome::singular_convergence;
    case c::FALSE_CONVERGENCE:
      return Outcome::false_convergence;
    case c::EVALUATION_LIMIT:
      return Outcome::evaluation_limit;
    case c::ITERATION_LIMIT:
      return Outcome::iteration_limit;
    case c::START_NOT_COMPUTABLE:
    case c::DERIVATIVES_NOT_COMPUTABLE:
      return Outcome::evaluation_failed;
    default:
      return Outcome::not_started;
  }
}

std::string_view outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::x_convergence:
      return "X-convergence";
    case Outcome::relative_function_convergence:
      return "relative function convergence";
    case Outcome::x_and_relative_function_convergence:
      return "X- and relative function convergence";
    case Outcome::absolute_function_convergence:
      return "absolute function convergence";
    case Outcome::singular_convergence:
      return "singular convergence";
    case Outcome::false_convergence:
      return "false convergence";
    case Outcome::evaluation_limit:
      return "function evaluation limit reached";
    case Outcome::iteration_limit:
      return "iteration limit reached";
    case Outcome::evaluation_failed:
      return "the deviance or its derivatives could not be computed";
    case Outcome::not_started:
      return "the minimizer did not start";
  }
  return "unknown outcome";
}

bool converged(Outcome outcome) {
  return outcome == Outcome::x_convergence || outcome == Outcome::relative_function_convergence ||
         outcome == Outcome::x_and_relative_function_convergence ||
         outcome == Outcome::absolute_function_convergence;
}

std::string_view convergence_text(Outcome outcome) {
  if (converged(outcome)) return "Convergence reached.";
  if (outcome == Outcome::singular_convergence || outcome == Outcome::false_convergence) {
    return "Singular or false convergence.";
  }
  return "No convergence.";
}

std::string_view code_meaning(std::int32_t code) {
  namespace c = toms611::code;
  switch (code) {
    case c::X_CONVERGENCE:
      return "X-convergence";
    case c::RELATIVE_FUNCTION_CONVERGENCE:
      return "relative function convergence";
    case c::X_AND_RELATIVE_FUNCTION_CONVERGENCE:
      return "X- and relative function convergence";
    case c::ABSOLUTE_FUNCTION_CONVERGENCE:
      return "absolute function convergence";
    case c::SINGULAR_CONVERGENCE:
      return "singular convergence";
    case c::FALSE_CONVERGENCE:
      return "false convergence";
    case c::EVALUATION_LIMIT:
      return "function evaluation limit reached";
    case c::ITERATION_LIMIT:
      return "iteration limit reached";
    case c::STOP_REQUEST:
      return "stop request";
    case c::LIV_TOO_SMALL:
      return "integer control array too small";
    case c::LV_TOO_SMALL:
      return "real control array too small";
    case c::N_CHANGED:
      return "number of variables differs from the set-up";
    case c::SCALE_NOT_POSITIVE:
      return "a scale factor is not positive";
    case c::WRONG_PARAMETER_COUNT:
      return "wrong default-set indicator";
    case c::START_NOT_COMPUTABLE:
      return "the function cannot be computed at the start point";
    case c::BAD_ASSESSMENT:
      return "invalid state of the step assessment";
    case c::DERIVATIVES_NOT_COMPUTABLE:
      return "the gradient and Hessian cannot be computed";
    case c::HESSIAN_STORAGE_TOO_SHORT:
      return "Hessian storage too short";
    case c::BAD_ALG:
      return "unknown algorithm";
    case c::BAD_STATUS:
      return "invalid request code on entry";
    case c::N_NOT_POSITIVE:
      return "fewer than 1 variable";
    case c::ALG_CHANGED:
      return "control arrays set up for another algorithm";
    default:
      break;
  }
  // Codes 19 to 43 name the V subscript of the tunable parameter out of range.
  if (code >= toms611::EPSLON && code <= toms611::BIAS)
    return "a tuning parameter is outside its range";
  return "unknown code";
}

std::vector<double> pack(std::span<const double> x, std::span<const double> y, bool constant) {
  std::vector<double> xy;
  xy.reserve((constant ? y.size() : 0) + x.size() + y.size());
  xy.assign(constant ? y.size() : 0, 1.0);
  xy.insert(xy.end(), x.begin(), x.end());
  xy.insert(xy.end(), y.begin(), y.end());
  return xy;
}

// The arithmetic of the dialogue's starting values, in the same order: xᵀx
// and xᵀy in one pass over the records, the packed xᵀx inverted in place,
// the coefficients as the inverse times xᵀy, then the residuals' sums of
// squares and cubes in a second pass. Each sum runs over its index in order
// from zero.
namespace {

// The least-squares fit on the covariates centred at their means and the
// response centred at its mean: what the library's start judges its data
// by, and its values wherever the columns' offsets or their near-collinearity
// would leave the plain normal equations short of precision.
struct Centred {
  std::vector<double> param;  // beta(1:p) in the data's coordinates
  std::vector<bool> aliased;  // per coefficient
  double residual_sum_of_squares = 0.0;
  double residual_sum_of_cubes = 0.0;
  double largest_centred_response = 0.0;  // s = max |y - mean(y)|
  double det = 0.0;                       // of xᵀx: n times that of the centred columns
  std::int32_t nullty = 0;
  bool offset = false;  // a column's mean exceeds OFFSET_RATIO times its spread
};

// A column's mean beyond fit::OFFSET_RATIO times its root-mean-square
// deviation: such data take the centred values.
using fit::OFFSET_RATIO;
// A pivot of the scaled centred cross-products below this is recomputed from
// the records themselves: a squared residual norm that small is not known
// from the cross-products to better than their rounding, n·ε at worst.
constexpr double PIVOT_RECHECK = 1e-6;
// A covariate is a linear combination of earlier columns when the norm of its
// residual on them (centred columns, each scaled to norm 1) is at most
// ALIAS_FACTOR·ε·(q_j + Σ |a_k|·q_k): the rounding that the stored values
// themselves carry, q = ‖x‖/‖x − mean‖ ≥ 1 the factor by which a column's
// offset magnifies it, a_k the coefficients of the residual. Only columns
// collinear to rounding are dropped: x2 = x1 + 1e-7·z is kept (its residual
// norm is of the order of 1e-7).
constexpr double ALIAS_FACTOR = 16.0;
// The exact-fit rule: residuals whose root mean square is below
// EXACT_FACTOR·ε·s, s the largest centred response, are the rounding of a
// response the covariates reproduce exactly.
constexpr double EXACT_FACTOR = 16.0;

// A record's term times its case weight, or the term itself without weights.
double times_weight(double term, const double* w, std::size_t i) {
  return w != nullptr ? term * w[i] : term;
}

// With case weights `w` (nullptr: none) of sum `count` (n without them),
// every sum and mean below is weighted.
Centred centred_fit(std::span<const double> xy, std::size_t n, std::size_t p, bool constant,
                    const double* w = nullptr, double count = 0.0, std::int32_t threads = 1) {
  constexpr double EPS = std::numeric_limits<double>::epsilon();
  // Without the constant nothing can absorb a mean: every column is taken
  // about 0, and the covariates start at column 0.
  const std::size_t first = constant ? 1 : 0;
  const std::size_t k = p - first;                                       // covariates
  const auto col = [&](std::size_t j) { return xy.subspan(j * n, n); };  // 0-based, p = response
  const double dn = w != nullptr ? count : static_cast<double>(n);
  std::vector<double> mean(p + 1, 0.0);
  for (std::size_t j = 1; j <= p && constant; ++j) {
    double sum = 0.0;
    if (w != nullptr) {
      for (std::size_t i = 0; i < n; ++i) sum += xy[j * n + i] * w[i];
    } else {
      for (const double v : col(j)) sum += v;
    }
    mean[j] = sum / dn;
  }
  // Cross-products of the centred covariates (lower triangle, row by row),
  // with the centred response, and the columns' norms.
  std::vector<double> g(k * k, 0.0), gy(k, 0.0), norm(k, 0.0);
  Centred c;
  for (std::size_t i = 0; i < n; ++i) {
    if (w != nullptr && !(w[i] > 0.0)) continue;
    const double yc = xy[p * n + i] - mean[p];
    c.largest_centred_response = std::max(c.largest_centred_response, std::fabs(yc));
  }
  // Rows [a0, a1) of the cross-products, each sum in record order.
  const auto rows = [&](std::size_t a0, std::size_t a1) {
    std::vector<double> zi(a1);
    for (std::size_t i = 0; i < n; ++i) {
      if (w != nullptr && !(w[i] > 0.0)) continue;
      const double yc = xy[p * n + i] - mean[p];
      // Each record's products once, weighted by the square root of its
      // weight on both sides.
      const double root = w != nullptr ? std::sqrt(w[i]) : 1.0;
      const double ycw = w != nullptr ? yc * root : yc;
      for (std::size_t a = 0; a < a1; ++a) {
        zi[a] = xy[(a + first) * n + i] - mean[a + first];
        if (w != nullptr) zi[a] *= root;
      }
      for (std::size_t a = a0; a < a1; ++a) {
        norm[a] += times_weight(xy[(a + first) * n + i] * xy[(a + first) * n + i], w, i);
        for (std::size_t b = 0; b <= a; ++b) g[a * k + b] += zi[a] * zi[b];
        gy[a] += zi[a] * ycw;
      }
    }
  };
  fit::by_triangle_rows(k, n, threads, rows);
  {
    double ss = 0.0;
    for (std::size_t i = 0; i < n; ++i)
      ss += times_weight((xy[p * n + i] - mean[p]) * (xy[p * n + i] - mean[p]), w, i);
    c.offset = constant && std::fabs(mean[p]) > OFFSET_RATIO * std::sqrt(ss / dn);
  }
  // Scaled to unit diagonal; the Cholesky factor of the kept columns.
  std::vector<double> scale(k, 0.0), q(k, 1.0);
  for (std::size_t a = 0; a < k; ++a) {
    scale[a] = std::sqrt(g[a * k + a]);
    if (scale[a] > 0.0) q[a] = std::sqrt(norm[a]) / scale[a];
    c.offset = c.offset ||
               (constant && std::fabs(mean[a + first]) > OFFSET_RATIO * scale[a] / std::sqrt(dn));
  }
  std::vector<double> l(k * k, 0.0);  // lower, row by row; row a of an aliased column unused
  std::vector<bool> kept(k, false);
  std::vector<double> coef(k, 0.0);
  c.aliased.assign(p, false);
  c.det = constant ? dn : 1.0;
  for (std::size_t a = 0; a < k; ++a) {
    if (!(scale[a] > 0.0) || !std::isfinite(scale[a])) {
      c.aliased[a + first] = true;
      continue;
    }
    double pivot = 1.0;
    for (std::size_t b = 0; b < a; ++b) {
      if (!kept[b]) continue;
      double sum = g[a * k + b] / (scale[a] * scale[b]);
      for (std::size_t e = 0; e < b; ++e) {
        if (kept[e]) sum -= l[a * k + e] * l[b * k + e];
      }
      l[a * k + b] = sum / l[b * k + b];
      pivot -= l[a * k + b] * l[a * k + b];
    }
    if (pivot < PIVOT_RECHECK) {
      // The coefficients of the column's projection on the kept earlier
      // ones (scaled), L·Lᵀ·coef = the scaled cross-products, then the
      // residual's norm from the records themselves.
      for (std::size_t b = a; b-- > 0;) {
        coef[b] = 0.0;
        if (!kept[b]) continue;
        double sum = l[a * k + b];
        for (std::size_t e = b + 1; e < a; ++e) {
          if (kept[e]) sum -= l[e * k + b] * coef[e];
        }
        coef[b] = sum / l[b * k + b];
      }
      double rounding = q[a];
      for (std::size_t b = 0; b < a; ++b) {
        if (kept[b]) rounding += std::fabs(coef[b]) * q[b];
      }
      double r2 = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        double r = (xy[(a + first) * n + i] - mean[a + first]) / scale[a];
        for (std::size_t b = 0; b < a; ++b) {
          if (kept[b]) r -= coef[b] * ((xy[(b + first) * n + i] - mean[b + first]) / scale[b]);
        }
        r2 += times_weight(r * r, w, i);
      }
      const double bound = ALIAS_FACTOR * EPS * rounding;
      if (!(std::sqrt(r2) > bound)) {
        c.aliased[a + first] = true;
        continue;
      }
      pivot = r2;
    }
    kept[a] = true;
    l[a * k + a] = std::sqrt(pivot);
    c.det *= pivot * (scale[a] * scale[a]);
  }
  for (std::size_t a = 0; a < k; ++a) c.nullty += c.aliased[a + first] ? 1 : 0;
  // The scaled coefficients: L·Lᵀ·t = the scaled cross-products with y.
  std::vector<double> t(k, 0.0);
  for (std::size_t a = 0; a < k; ++a) {
    if (!kept[a]) continue;
    double sum = gy[a] / scale[a];
    for (std::size_t b = 0; b < a; ++b) {
      if (kept[b]) sum -= l[a * k + b] * t[b];
    }
    t[a] = sum / l[a * k + a];
  }
  for (std::size_t a = k; a-- > 0;) {
    if (!kept[a]) continue;
    double sum = t[a];
    for (std::size_t b = a + 1; b < k; ++b) {
      if (kept[b]) sum -= l[b * k + a] * t[b];
    }
    t[a] = sum / l[a * k + a];
  }
  c.param.assign(p, 0.0);
  for (std::size_t a = 0; a < k; ++a) c.param[a + first] = kept[a] ? t[a] / scale[a] : 0.0;
  // The constant: the mean of the centred residuals, then the residuals
  // about it.
  const auto residual = [&](std::size_t i) {
    double r = xy[p * n + i] - mean[p];
    for (std::size_t a = 0; a < k; ++a) {
      if (kept[a]) r -= c.param[a + first] * (xy[(a + first) * n + i] - mean[a + first]);
    }
    return r;
  };
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += times_weight(residual(i), w, i);
  const double shift = constant ? sum / dn : 0.0;
  double ss = 0.0, sc = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double r = residual(i) - shift;
    ss += times_weight(r * r, w, i);
    sc += times_weight((r * r) * r, w, i);
  }
  c.residual_sum_of_squares = ss;
  c.residual_sum_of_cubes = sc;
  double offset = mean[p] + shift;
  for (std::size_t a = 0; a < k; ++a) offset -= c.param[a + first] * mean[a + first];
  if (constant) c.param[0] = offset;
  return c;
}

// How the start judges its data: as the dialogue does (an exact fit is a
// residual sum of squares of exactly zero), or as the library does (also
// one below the rounding of the response, and fewer records than
// parameters refused before any storage of the model's size is made).
enum class Rules { dialogue, library };

Start start_from(std::span<const double> xy, std::int32_t records, std::int32_t covariates,
                 Rules rules, bool constant = true, std::span<const double> weights = {},
                 std::int32_t threads = 1) {
  Start s;
  if (std::string problem = size_problem(xy.size(), records, covariates, constant);
      !problem.empty()) {
    s.status = Status::invalid_data;
    s.message = std::move(problem);
    return s;
  }
  if (Problem p = validate_weights(weights, records); p) {
    s.status = p.status;
    s.message = std::move(p.message);
    return s;
  }
  // With case weights the records that count are those of positive weight,
  // and every sum below is weighted (the count n becomes the weights' sum).
  const double* const w = weights.empty() ? nullptr : weights.data();
  std::int64_t counted = records;
  double weight_sum = 0.0;
  if (w != nullptr) {
    counted = 0;
    for (const double v : weights) {
      counted += v > 0.0 ? 1 : 0;
      weight_sum += v;
    }
  }
  const std::int32_t p = covariates + (constant ? 1 : 0);
  if (rules == Rules::library && counted < p + 2) {
    s.status = Status::invalid_data;
    s.message = "the data hold " + std::to_string(counted) +
                (w != nullptr
                     ? (counted == 1 ? " record of positive weight" : " records of positive weight")
                     : (counted == 1 ? " record" : " records")) +
                ", fewer than the " + std::to_string(p + 2) + " parameters of the model (" +
                (constant ? "constant, " : "") + "covariates, sigma, gamma1)";
    return s;
  }
  const auto n = static_cast<std::size_t>(records);
  const std::int32_t npar = p + 2;
  const auto pp = static_cast<std::size_t>(p);
  const auto x = [&](std::size_t i, std::size_t j) { return xy[(j - 1) * n + (i - 1)]; };
  const auto y = [&](std::size_t i) { return xy[pp * n + (i - 1)]; };

  // Row by row, so that the sums of one row lie side by side.
  std::vector<double> mat(pp * pp, 0.0);
  const auto m = [&](std::size_t i, std::size_t j) -> double& {
    return mat[(i - 1) * pp + (j - 1)];
  };
  std::vector<double> xty(pp, 0.0);
  if (w != nullptr) {
    // xᵀWx and xᵀWy: each record's row weighted on one side.
    for (std::size_t k = 1; k <= n; ++k) {
      const double wk = w[k - 1];
      const double yk = y(k);
      for (std::size_t i = 1; i <= pp; ++i) {
        const double xki = x(k, i) * wk;
        for (std::size_t j = 1; j <= i; ++j) m(i, j) = m(i, j) + xki * x(k, j);
        xty[i - 1] = xty[i - 1] + xki * yk;
      }
    }
  } else {
    // In finite data a zero covariate adds only zeros to its row: skipping
    // it leaves every sum as it is, and the cross-products of indicator
    // columns cost their non-zeros.
    const bool finite =
        std::all_of(xy.begin(), xy.begin() + static_cast<std::ptrdiff_t>(n * (pp + 1)),
                    [](double v) { return std::isfinite(v); });
    // Rows [i0, i1) of the sums, each in record order.
    const auto rows = [&](std::size_t i0, std::size_t i1) {
      for (std::size_t k = 1; k <= n; ++k) {
        const double yk = y(k);
        for (std::size_t i = i0; i < i1; ++i) {
          const double xki = x(k, i);
          if (xki == 0.0 && finite) continue;
          double* const row = &m(i, 1);
          for (std::size_t j = 1; j <= i; ++j) row[j - 1] = row[j - 1] + xki * x(k, j);
          xty[i - 1] = xty[i - 1] + xki * yk;
        }
      }
    };
    fit::by_triangle_rows(pp, n, threads,
                          [&](std::size_t first, std::size_t last) { rows(1 + first, 1 + last); });
  }

  const std::int32_t ntri = npar * (npar + 1) / 2;
  std::vector<double> packed(static_cast<std::size_t>(ntri), 0.0);
  for (std::size_t i = 1; i <= pp; ++i) {
    for (std::size_t j = 1; j <= i; ++j) packed[i * (i - 1) / 2 + j - 1] = m(i, j);
  }
  std::vector<std::int32_t> b(static_cast<std::size_t>(npar));
  for (std::int32_t k = 1; k <= npar; ++k) b[static_cast<std::size_t>(k) - 1] = k;
  symxinv::subinv(packed, ntri, b, p, packed, s.inversion.nullty, s.inversion.ifault,
                  &s.inversion.det);
  // A pivot found negligible leaves its row and column of the inverse zero:
  // that coefficient's column is a linear combination of earlier ones.
  s.aliased.assign(pp, false);
  if (s.inversion.nullty > 0) {
    for (std::size_t i = 1; i <= pp; ++i) s.aliased[i - 1] = packed[i * (i + 1) / 2 - 1] == 0.0;
  }
  for (std::size_t i = 1; i <= pp; ++i) {
    for (std::size_t j = 1; j <= i; ++j) {
      m(i, j) = packed[i * (i - 1) / 2 + j - 1];
      m(j, i) = m(i, j);
    }
  }

  s.param.assign(static_cast<std::size_t>(npar), 0.0);
  for (std::size_t i = 1; i <= pp; ++i) {
    double sum = 0.0;
    for (std::size_t j = 1; j <= pp; ++j) sum = sum + m(i, j) * xty[j - 1];
    s.param[i - 1] = sum;
  }

  double ss = 0.0;
  double sc = 0.0;
  for (std::size_t k = 1; k <= n; ++k) {
    double fitted = 0.0;
    for (std::size_t j = 1; j <= pp; ++j) fitted = fitted + x(k, j) * s.param[j - 1];
    const double r = y(k) - fitted;
    ss = ss + times_weight(r * r, w, k - 1);
    sc = sc + times_weight((r * r) * r, w, k - 1);
  }
  const double dn = w != nullptr ? weight_sum : static_cast<double>(records);
  if (rules == Rules::library) {
    // The library judges the data by the centred fit: aliasing, and an
    // exact fit when the residual sum of squares lies below
    // n·(EXACT_FACTOR·ε·s)², s the largest centred response (the rounding
    // of the residuals of a response the covariates reproduce exactly is of
    // the order of ε·s, whatever the number of records or the offset). Its
    // values replace the plain ones where those are short of precision.
    const Centred cen = centred_fit(xy, n, pp, constant, w, weight_sum, threads);
    const double bound =
        EXACT_FACTOR * std::numeric_limits<double>::epsilon() * cen.largest_centred_response;
    if (cen.residual_sum_of_squares < dn * (bound * bound) || cen.residual_sum_of_squares == 0.0) {
      s.status = Status::exact_fit;
      s.message =
          cen.residual_sum_of_squares == 0.0 && ss == 0.0
              ? "The least-squares fit is exact (every residual is zero): there is no error "
                "distribution to fit"
              : "The least-squares fit is exact up to rounding (the residuals are below the "
                "precision of the response): there is no error distribution to fit";
      return s;
    }
    // The plain values stand where no offset is large and the plain
    // inversion drops the same columns as the centred judgement.
    bool same_aliasing = s.inversion.ifault == 0 && s.inversion.nullty == cen.nullty;
    for (std::size_t i = 0; i < pp && same_aliasing; ++i) {
      same_aliasing = s.aliased[i] == cen.aliased[i];
    }
    if (cen.offset || !same_aliasing) {
      for (std::size_t i = 0; i < pp; ++i) s.param[i] = cen.param[i];
      s.aliased = cen.aliased;
      s.inversion = Inversion{cen.nullty, 0, cen.det};
      ss = cen.residual_sum_of_squares;
      sc = cen.residual_sum_of_cubes;
    }
  }
  const double sigma = std::sqrt(ss / dn);
  s.param[pp] = sigma;
  s.residual_sum_of_squares = ss;
  if (ss == 0.0) {
    s.status = Status::exact_fit;
    s.message =
        "The least-squares fit is exact (every residual is zero): there is no error "
        "distribution to fit";
    return s;
  }
  double gamma1 = sc / (dn * ((sigma * sigma) * sigma));
  if (std::fabs(gamma1) > GAMMA1_BOUND) gamma1 = gamma1 >= 0.0 ? GAMMA1_CLIP : -GAMMA1_CLIP;
  s.param[pp + 1] = gamma1;

  for (std::int32_t k = 1; k <= npar; ++k) {
    if (!std::isfinite(s.param[static_cast<std::size_t>(k) - 1])) {
      s.status = Status::start_not_finite;
      s.message = "The least-squares starting value of " + parameter_name(k, p) +
                  " is not finite: the model cannot be fitted from it";
      return s;
    }
  }
  return s;
}

Result minimize_from(std::span<const double> xy, std::int32_t records, std::int32_t covariates,
                     const Start& start, const Options& options) {
  if (std::string problem = size_problem(xy.size(), records, covariates, options.intercept);
      !problem.empty()) {
    return failed(Status::invalid_data, std::move(problem));
  }
  if (start.status != Status::ok) return failed(start.status, start.message);
  const std::int32_t p = covariates + (options.intercept ? 1 : 0);
  const std::int32_t npar = p + 2;
  const auto np = static_cast<std::size_t>(npar);
  if (start.param.size() != np) {
    return failed(Status::invalid_data, "the starting point holds " +
                                            std::to_string(start.param.size()) + " values, not " +
                                            std::to_string(npar));
  }
  if (std::string problem = start_problem(start.param, p); !problem.empty()) {
    return failed(Status::bad_start, std::move(problem));
  }
  if (Problem p = validate(options); p) return failed(p.status, std::move(p.message));
  const auto lv = static_cast<std::int32_t>(lv_for(npar));

  std::vector<double> param(start.param);
  std::vector<double> step(np, 1.0);
  std::vector<double> vect1(np, 0.0);
  std::vector<double> vect2(np * (np + 1) / 2, 0.0);
  std::vector<std::int32_t> b(np);
  for (std::int32_t k = 1; k <= npar; ++k) b[static_cast<std::size_t>(k) - 1] = k;
  std::vector<double> se(np, 0.0);
  std::vector<std::int32_t> iv(static_cast<std::size_t>(LIV), 0);
  std::vector<double> v(static_cast<std::size_t>(lv), 0.0);
  std::int32_t inputs[3] = {records, p, options.trace ? 1 : 0};
  const std::span<const double> data = xy;

  // The records are summed in blocks, on as many threads as asked for and
  // as there are blocks to share, when the data are large enough to pay.
  const fit::Blocking& blocking = fit::current_blocking();
  const std::size_t block_size = std::max<std::size_t>(blocking.block_size, 1);
  const auto n = static_cast<std::size_t>(records);
  std::vector<double> block_sums(
      quor::blocked_sums_size(n, static_cast<std::size_t>(p), block_size));
  fit::Pool pool(fit::threads_for(n, static_cast<std::size_t>(p), options.threads, blocking),
                 options.cancel);
  if (Problem p = validate_weights(options.weights, records); p) {
    return failed(p.status, std::move(p.message));
  }
  quor::Blocked blocked{block_size, &pool, block_sums, quor::Kernels::accurate};
  blocked.constant = options.intercept;
  const fit::CaseWeights cw = fit::case_weights(options.weights, records);
  blocked.weights = options.weights;
  blocked.weight_sum = cw.sum;

  Result r = fit::compute_fit(
      fit::FitStorage{param, step, inputs, data, vect1, vect2, b, se, iv, v}, options, &blocked);
  if (!options.intercept) fit::without_constant(r);
  r.weighted = cw.weighted;
  r.weight_sum = cw.sum;
  r.positive_records = cw.positive;
  r.start = start.param;
  r.start_inversion = start.inversion;
  r.start_residual_sum_of_squares = start.residual_sum_of_squares;
  return r;
}

}  // namespace

Start least_squares_start(std::span<const double> xy, Count records, std::int32_t covariates,
                          bool intercept, std::span<const double> weights) {
  return fit::least_squares_start(xy, records, covariates, intercept, weights, 1);
}

}  // namespace skewreg

namespace fit {

std::size_t triangle_part(std::size_t rows, std::size_t parts, std::size_t t) {
  if (t >= parts) return rows;
  // Rows before r hold r(r + 1)/2 elements: part t starts where t/parts of
  // them lie before it.
  const double r =
      static_cast<double>(rows) * std::sqrt(static_cast<double>(t) / static_cast<double>(parts));
  return std::min(rows, static_cast<std::size_t>(r));
}

std::size_t triangle_parts(double work, std::int32_t threads) {
  if (threads <= 1 || !(work >= 2.0 * TRIANGLE_PART_WORK)) return 1;
  return static_cast<std::size_t>(std::min<double>(threads, std::floor(work / TRIANGLE_PART_WORK)));
}

void by_triangle_rows(std::size_t rows, std::size_t records, std::int32_t threads,
                      const std::function<void(std::size_t first, std::size_t last)>& rows_of) {
  const std::size_t parts = triangle_parts(
      static_cast<double>(records) * static_cast<double>(rows) * static_cast<double>(rows) / 2.0,
      threads);
  if (parts <= 1) {
    rows_of(0, rows);
    return;
  }
  side_by_side(parts, [&](std::size_t t) {
    rows_of(triangle_part(rows, parts, t), triangle_part(rows, parts, t + 1));
  });
}

skewreg::Start least_squares_start(std::span<const double> xy, skewreg::Count records,
                                   std::int32_t covariates, bool intercept,
                                   std::span<const double> weights, std::int32_t threads) {
  using namespace skewreg;
  if (records > INT32_LIMIT) {
    Start s;
    s.status = Status::invalid_data;
    s.message = "the data hold " + std::to_string(records) + " records, more than a fit takes (" +
                std::to_string(INT32_LIMIT) + ")";
    return s;
  }
  try {
    return start_from(xy, static_cast<std::int32_t>(std::max<Count>(records, 0)), covariates,
                      Rules::library, intercept, weights, threads);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  Start s;
  s.status = Status::no_storage;
  s.message =
      "Cannot obtain storage for a model with " + std::to_string(covariates) + " covariates";
  return s;
}

skewreg::Start dialogue_start(std::span<const double> xy, std::int32_t records,
                              std::int32_t covariates) {
  return skewreg::start_from(xy, records, covariates, skewreg::Rules::dialogue);
}

}  // namespace fit

namespace skewreg {

Result fit_from(std::span<const double> xy, Count records, std::int32_t covariates,
                const Start& start, const Options& options) {
  if (records < 1 || records > INT32_LIMIT) {
    return failed(Status::invalid_data, records < 1 ? "a fit needs at least 1 record"
                                                    : "the data hold " + std::to_string(records) +
                                                          " records, more than a fit takes (" +
                                                          std::to_string(INT32_LIMIT) + ")");
  }
  try {
    return minimize_from(xy, static_cast<std::int32_t>(records), covariates, start, options);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return failed(Status::no_storage, "Cannot obtain storage for the fit");
}

Result fit(std::span<const double> x, std::span<const double> y, const Options& options) {
  if (y.empty()) return failed(Status::invalid_data, "a fit needs at least 1 record");
  if (y.size() > static_cast<std::size_t>(INT32_LIMIT)) {
    return failed(Status::invalid_data, "more records than a 32-bit count holds");
  }
  if (x.size() % y.size() != 0 || x.size() / y.size() > static_cast<std::size_t>(INT32_LIMIT)) {
    return failed(Status::invalid_data, "the covariates hold " + std::to_string(x.size()) +
                                            " values, not a whole number of columns of " +
                                            std::to_string(y.size()));
  }
  const auto n = static_cast<Count>(y.size());
  const auto k = static_cast<std::int32_t>(x.size() / y.size());
  std::vector<double> xy;
  try {
    xy = pack(x, y, options.intercept);
  } catch (const std::bad_alloc&) {
    return failed(Status::no_storage, "Cannot obtain storage for the data");
  } catch (const std::length_error&) {
    return failed(Status::no_storage, "Cannot obtain storage for the data");
  }
  return fit_design(xy, n, k, options);
}

}  // namespace skewreg
