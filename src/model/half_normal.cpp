// The half-normal limit: least squares under one-signed residuals by a primal
// active-set method, and the centred parameters at the limit.
//
// The problem: minimize |y - X b|^2 subject to s (y_i - x_i'b) >= 0 for every
// record i, s = side. With G = X'X, c = X'y and a working set W of records
// held at residual 0, the equality-constrained problem has the solution
//   b* = b_ls - sum_{i in W} nu_i G^-1 x_i,   (A G^-1 A') nu = A b_ls - y_W,
// with b_ls = G^-1 c and A the rows of W; the multiplier of constraint i is
// s nu_i (it must be >= 0 at the optimum). Each step moves from the feasible
// b toward b* as far as the first blocking record (ratio test over the
// records considered) and adds it, or, on reaching b*, drops a constraint of negative
// multiplier; the loop ends at the KKT point (Nocedal and Wright, Numerical
// Optimization, 2nd ed., Algorithm 16.3). A blocking record's row is never in
// the span of the working rows (its product with the step is positive, theirs
// zero), so A G^-1 A' stays positive definite.
//
// The method runs on a restricted set of records at a time (constraint
// generation): first the 20 (p + 1) most extreme least-squares residuals,
// then, after each restricted solution, the most violated records of a full
// pass, until none is violated. A restricted KKT point feasible for every
// record is the KKT point of the whole problem. So the work over all n
// records is forming X'X and X'y plus one residual pass per round (typically
// one or two), and the storage of length n is the residual vector alone
// (the restricted set holds a few batches of indices).

#include "half_normal.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <new>
#include <numbers>
#include <utility>

namespace half_normal {
namespace {

using skewreg::Problem;
using skewreg::Status;

// log 2 - log(2 pi)/2 - 1/2, the per-record constant of the maximized
// half-normal log-likelihood.
constexpr double LOG_LIKELIHOOD_CONSTANT =
    std::numbers::ln2 - 0.9189385332046727 - 0.5;
// sqrt(2/pi) and sqrt(1 - 2/pi): mean and standard deviation of |N(0,1)|.
constexpr double HALF_NORMAL_MEAN = 0.7978845608028654;
constexpr double HALF_NORMAL_SD = 0.6028102749890869;

// A pivot of the Cholesky factor of the equilibrated X'X (unit diagonal)
// below this square means the columns are dependent to working precision
// (condition number of X beyond about 1e7).
constexpr double RANK_TOLERANCE = 1e-14;
// A product x_i'd (d = b* - b) within this many rounding units of the bound
// sum_j |x_ij| (|b_j| + |b*_j|) on the rounding errors of its two ends is
// taken as zero in the ratio test: records tied with a working record, or
// whose row depends on the working rows, are not added.
constexpr double ROUNDING_UNITS = 64.0;
// Multipliers above -MULTIPLIER_TOLERANCE times their scale sum_i |e_i| max|x|
// (least-squares residuals) count as non-negative.
constexpr double MULTIPLIER_TOLERANCE = 1e-11;
// Residuals of root mean square within this many rounding units of the
// largest response are an exact fit.
constexpr double EXACT_FIT_UNITS = 64.0;
// Records per column (plus one) in the first restricted problem, and added
// per round of constraint generation.
constexpr std::size_t SUBSET_PER_COLUMN = 20;
// The step limit of each restricted problem: ITERATIONS_PER_COLUMN (p + 1) active-set steps.
constexpr std::int32_t ITERATIONS_PER_COLUMN = 100;
// After this many steps of length 0 in a row, constraints are dropped by the
// smallest record index (Bland's rule) instead of the most negative multiplier.
constexpr std::int32_t DEGENERATE_STEPS_BEFORE_BLAND = 8;

// Dense symmetric positive definite k-by-k matrix (row-major, full) and its
// lower Cholesky factor in place; false when a pivot falls below
// `tolerance` times the original diagonal element.
bool cholesky(std::vector<double>& a, std::size_t k, double tolerance) {
  for (std::size_t j = 0; j < k; ++j) {
    const double original = a[j * k + j];
    double d = original;
    for (std::size_t l = 0; l < j; ++l) d -= a[j * k + l] * a[j * k + l];
    if (!(d > tolerance * original) || !(d > 0.0)) return false;
    const double root = std::sqrt(d);
    a[j * k + j] = root;
    for (std::size_t i = j + 1; i < k; ++i) {
      double s = a[i * k + j];
      for (std::size_t l = 0; l < j; ++l) s -= a[i * k + l] * a[j * k + l];
      a[i * k + j] = s / root;
    }
  }
  return true;
}

// Solves L L' v = r in place, L the factor from `cholesky`.
void cholesky_solve(const std::vector<double>& l, std::size_t k, std::span<double> v) {
  for (std::size_t i = 0; i < k; ++i) {
    double s = v[i];
    for (std::size_t j = 0; j < i; ++j) s -= l[i * k + j] * v[j];
    v[i] = s / l[i * k + i];
  }
  for (std::size_t i = k; i-- > 0;) {
    double s = v[i];
    for (std::size_t j = i + 1; j < k; ++j) s -= l[j * k + i] * v[j];
    v[i] = s / l[i * k + i];
  }
}

// The normal equations of X, equilibrated: G = D Gs D with D = diag(scale).
struct NormalEquations {
  std::size_t p = 0;
  std::vector<double> factor;  // Cholesky factor of Gs = D^-1 G D^-1 (unit diagonal)
  std::vector<double> scale;   // 1/sqrt(G_jj)

  // v <- G^-1 v.
  void solve(std::span<double> v) const {
    for (std::size_t j = 0; j < p; ++j) v[j] *= scale[j];
    cholesky_solve(factor, p, v);
    for (std::size_t j = 0; j < p; ++j) v[j] *= scale[j];
  }
};

// Row i of X (0-based) into `row`.
void row_of(quor::ColumnMajor x, std::size_t i, std::span<double> row) {
  for (std::size_t j = 0; j < x.cols; ++j) row[j] = x.data[j * x.rows + i];
}

// e = y - X b, and sum |e_i|.
double residuals(quor::ColumnMajor x, std::span<const double> y, std::span<const double> b,
                 std::vector<double>& e) {
  const std::size_t n = x.rows;
  for (std::size_t i = 0; i < n; ++i) e[i] = y[i];
  for (std::size_t j = 0; j < x.cols; ++j) {
    const double bj = b[j];
    const double* column = x.data.data() + j * n;
    for (std::size_t i = 0; i < n; ++i) e[i] -= column[i] * bj;
  }
  double total = 0.0;
  for (std::size_t i = 0; i < n; ++i) total += std::abs(e[i]);
  return total;
}

Limit failure(Status status, std::string message) {
  Limit result;
  result.ok = false;
  result.problem = Problem(status, std::move(message));
  return result;
}

// The active-set method on the constraints of the records in `subset`
// (increasing indices), the objective over all records. Returns a failure
// problem, or leaves the KKT point of the restricted problem in `b` and its
// working set in `working`.
Problem solve_on_subset(quor::ColumnMajor x, std::span<const double> y, double s,
                        const NormalEquations& ne, std::span<const double> b_ls,
                        std::span<const std::size_t> subset, double multiplier_scale, std::vector<double>& b,
                        std::vector<std::size_t>& working, std::int32_t& iterations) {
  const std::size_t n = x.rows;
  const std::size_t p = x.cols;
  const std::size_t count = subset.size();
  // Residual of record i at b.
  const auto residual = [&](std::size_t i, std::span<const double> at) {
    double e = y[i];
    for (std::size_t j = 0; j < p; ++j) e -= x.data[j * n + i] * at[j];
    return e;
  };
  // Feasible start: least squares, the constant shifted to the extreme
  // residual among the subset.
  b.assign(b_ls.begin(), b_ls.end());
  std::size_t extreme = subset[0];
  double extreme_e = residual(extreme, b);
  for (std::size_t q = 1; q < count; ++q) {
    const double e = residual(subset[q], b);
    if (s * e < s * extreme_e) {
      extreme = subset[q];
      extreme_e = e;
    }
  }
  b[0] += extreme_e;
  working.assign(1, extreme);

  std::vector<double> rows;        // working rows, k-by-p
  std::vector<double> g_inv_rows;  // G^-1 x_i for each working row, k-by-p
  std::vector<double> m;           // A G^-1 A'
  std::vector<double> nu;
  std::vector<double> target(p);
  std::vector<double> d(p);
  const std::int32_t max_iterations = ITERATIONS_PER_COLUMN * static_cast<std::int32_t>(p + 1);
  std::int32_t degenerate_run = 0;

  for (std::int32_t iteration = 1;; ++iteration) {
    ++iterations;
    if (iteration > max_iterations) {
      return Problem(Status::invalid_data,
                     "the half-normal limit: active-set step limit reached (degenerate constraints)");
    }
    // The equality-constrained solution b* on the working set.
    const std::size_t k = working.size();
    rows.assign(k * p, 0.0);
    g_inv_rows.assign(k * p, 0.0);
    for (std::size_t a = 0; a < k; ++a) {
      row_of(x, working[a], std::span<double>(rows.data() + a * p, p));
      std::copy(rows.begin() + static_cast<std::ptrdiff_t>(a * p),
                rows.begin() + static_cast<std::ptrdiff_t>((a + 1) * p),
                g_inv_rows.begin() + static_cast<std::ptrdiff_t>(a * p));
      ne.solve(std::span<double>(g_inv_rows.data() + a * p, p));
    }
    m.assign(k * k, 0.0);
    nu.assign(k, 0.0);
    for (std::size_t a = 0; a < k; ++a) {
      for (std::size_t q = 0; q < k; ++q) {
        double sum = 0.0;
        for (std::size_t j = 0; j < p; ++j) sum += rows[a * p + j] * g_inv_rows[q * p + j];
        m[a * k + q] = sum;
      }
      double sum = 0.0;
      for (std::size_t j = 0; j < p; ++j) sum += rows[a * p + j] * b_ls[j];
      nu[a] = sum - y[working[a]];
    }
    // Symmetrize against rounding before factoring.
    for (std::size_t a = 0; a < k; ++a) {
      for (std::size_t q = 0; q < a; ++q) {
        const double mean = 0.5 * (m[a * k + q] + m[q * k + a]);
        m[a * k + q] = mean;
        m[q * k + a] = mean;
      }
    }
    if (!cholesky(m, k, RANK_TOLERANCE)) {
      return Problem(Status::invalid_data,
                     "the half-normal limit: dependent active constraints (degenerate records)");
    }
    cholesky_solve(m, k, nu);
    target.assign(b_ls.begin(), b_ls.end());
    for (std::size_t a = 0; a < k; ++a) {
      for (std::size_t j = 0; j < p; ++j) target[j] -= nu[a] * g_inv_rows[a * p + j];
    }
    for (std::size_t j = 0; j < p; ++j) d[j] = target[j] - b[j];

    // Ratio test: the first record of the subset whose residual would change sign.
    double alpha = 1.0;
    std::size_t blocking = n;
    for (const std::size_t i : subset) {
      double xd = 0.0;
      double bound = 0.0;
      double e = y[i];
      for (std::size_t j = 0; j < p; ++j) {
        const double xij = x.data[j * n + i];
        xd += xij * d[j];
        e -= xij * b[j];
        bound += std::abs(xij) * (std::abs(b[j]) + std::abs(target[j]));
      }
      const double rate = s * xd;  // decrease of the slack s e_i per unit step
      if (!(rate > ROUNDING_UNITS * std::numeric_limits<double>::epsilon() * bound)) continue;
      const double ratio = std::max(0.0, s * e) / rate;
      if (ratio < alpha && std::find(working.begin(), working.end(), i) == working.end()) {
        alpha = ratio;
        blocking = i;
      }
    }
    if (blocking < n) {
      if (alpha > 0.0) {
        for (std::size_t j = 0; j < p; ++j) b[j] += alpha * d[j];
        degenerate_run = 0;
      } else {
        ++degenerate_run;
      }
      working.push_back(blocking);
      continue;
    }
    b = target;
    // At b*: drop a constraint of negative multiplier s nu_i, or stop.
    const double tolerance = MULTIPLIER_TOLERANCE * multiplier_scale;
    std::size_t drop = k;
    const bool bland = degenerate_run >= DEGENERATE_STEPS_BEFORE_BLAND;
    for (std::size_t a = 0; a < k; ++a) {
      const double multiplier = s * nu[a];
      if (!(multiplier < -tolerance)) continue;
      if (drop == k) {  // NOLINT(bugprone-branch-clone): the first candidate, then better ones
        drop = a;
      } else if (bland ? working[a] < working[drop] : multiplier < s * nu[drop]) {
        drop = a;
      }
    }
    if (drop == k) return Problem();
    working.erase(working.begin() + static_cast<std::ptrdiff_t>(drop));
  }
}

// Adds to `subset` (kept increasing) up to `count` records outside it with
// the smallest values of s e_i below `threshold` (s e_i < threshold means
// violated, or, for the first choice, merely extreme). Returns the number added.
std::size_t add_extremes(std::span<const double> e, double s, double threshold, std::size_t count,
                         std::vector<std::size_t>& subset) {
  // A max-heap of (s e_i, i) holding the `count` smallest seen so far.
  std::vector<std::pair<double, std::size_t>> heap;
  heap.reserve(count);
  std::size_t next = 0;  // position in the sorted subset, to skip its members
  for (std::size_t i = 0; i < e.size(); ++i) {
    while (next < subset.size() && subset[next] < i) ++next;
    if (next < subset.size() && subset[next] == i) continue;
    const double v = s * e[i];
    if (!(v < threshold)) continue;
    if (heap.size() < count) {
      heap.emplace_back(v, i);
      std::push_heap(heap.begin(), heap.end());
    } else if (v < heap.front().first) {
      std::pop_heap(heap.begin(), heap.end());
      heap.back() = {v, i};
      std::push_heap(heap.begin(), heap.end());
    }
  }
  for (const auto& entry : heap) subset.push_back(entry.second);
  std::sort(subset.begin(), subset.end());
  return heap.size();
}

Limit solve(quor::ColumnMajor x, std::span<const double> y, int side) {
  const std::size_t n = x.rows;
  const std::size_t p = x.cols;
  if (side != 1 && side != -1) return failure(Status::invalid_data, "side must be +1 or -1");
  if (p == 0) return failure(Status::invalid_data, "the design has no columns");
  if (x.data.size() < n * p || y.size() != n) {
    return failure(Status::invalid_data, "the design and the responses differ in size");
  }
  if (n < p) return failure(Status::invalid_data, "fewer records than coefficients");
  double x_max = 0.0;
  for (std::size_t i = 0; i < n * p; ++i) {
    if (!std::isfinite(x.data[i])) return failure(Status::invalid_data, "a design value is not finite");
    x_max = std::max(x_max, std::abs(x.data[i]));
  }
  double y_max = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(y[i])) return failure(Status::invalid_data, "a response is not finite");
    y_max = std::max(y_max, std::abs(y[i]));
    if (x.data[i] != 1.0) return failure(Status::invalid_data, "the first design column is not all ones");
  }
  const double s = side;

  // G = X'X and c = X'y, one pass per pair of columns.
  std::vector<double> g(p * p);
  std::vector<double> c(p);
  for (std::size_t j = 0; j < p; ++j) {
    const double* cj = x.data.data() + j * n;
    for (std::size_t k = 0; k <= j; ++k) {
      const double* ck = x.data.data() + k * n;
      double sum = 0.0;
      for (std::size_t i = 0; i < n; ++i) sum += cj[i] * ck[i];
      g[j * p + k] = sum;
      g[k * p + j] = sum;
    }
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += cj[i] * y[i];
    c[j] = sum;
  }
  NormalEquations ne;
  ne.p = p;
  ne.scale.resize(p);
  for (std::size_t j = 0; j < p; ++j) {
    if (!(g[j * p + j] > 0.0)) return failure(Status::invalid_data, "the design is rank deficient (a zero column)");
    ne.scale[j] = 1.0 / std::sqrt(g[j * p + j]);
  }
  ne.factor = g;
  for (std::size_t j = 0; j < p; ++j) {
    for (std::size_t k = 0; k < p; ++k) ne.factor[j * p + k] *= ne.scale[j] * ne.scale[k];
  }
  if (!cholesky(ne.factor, p, RANK_TOLERANCE)) {
    return failure(Status::invalid_data, "the design is rank deficient");
  }
  std::vector<double> b_ls = c;
  ne.solve(b_ls);

  // Constraint generation: solve on the records most likely to be active
  // (the most extreme least-squares residuals), then add the most violated
  // records until the restricted solution is feasible for all. The
  // restricted KKT point, feasible for every record, is the KKT point of the
  // whole problem (the other records' multipliers are 0).
  std::vector<double> e(n);
  // The multipliers' scale, sum |e_i| max |x| (they balance X'e).
  const double multiplier_scale = residuals(x, y, b_ls, e) * x_max;
  const std::size_t batch = std::min(n, SUBSET_PER_COLUMN * (p + 1));
  std::vector<std::size_t> subset;
  add_extremes(e, s, std::numeric_limits<double>::infinity(), batch, subset);
  std::vector<double> b;
  std::vector<std::size_t> working;
  std::int32_t iterations = 0;
  for (;;) {
    if (Problem problem = solve_on_subset(x, y, s, ne, b_ls, subset, multiplier_scale, b, working, iterations)) {
      Limit result;
      result.problem = std::move(problem);
      return result;
    }
    residuals(x, y, b, e);
    double b_abs = 0.0;
    for (const double v : b) b_abs += std::abs(v);
    const double feasibility = -ROUNDING_UNITS * std::numeric_limits<double>::epsilon() * (y_max + x_max * b_abs);
    if (add_extremes(e, s, feasibility, batch, subset) == 0) break;
  }

  Limit result;
  result.ok = true;
  result.side = side;
  result.active = static_cast<std::int32_t>(working.size());
  result.iterations = iterations;
  double sum_sq = 0.0;
  double violation = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    sum_sq += e[i] * e[i];
    violation = std::max(violation, -s * e[i]);
  }
  result.m = sum_sq / static_cast<double>(n);
  result.max_violation = violation;
  result.b = b;
  if (!(std::sqrt(result.m) > EXACT_FIT_UNITS * std::numeric_limits<double>::epsilon() * y_max)) {
    return failure(Status::exact_fit, "the one-signed residuals are all zero: the likelihood is unbounded");
  }
  const double dn = static_cast<double>(n);
  result.log_likelihood = dn * LOG_LIKELIHOOD_CONSTANT - 0.5 * dn * std::log(result.m);
  return result;
}

}  // namespace

Limit limit(quor::ColumnMajor x, std::span<const double> y, int side) {
  try {
    return solve(x, y, side);
  } catch (const std::bad_alloc&) {
    return failure(Status::no_storage, "no storage for the half-normal limit");
  }
}

std::vector<double> centred(const Limit& limit) {
  if (!limit.ok) return {};
  const double omega = std::sqrt(limit.m);
  const double side = limit.side;
  std::vector<double> cp(limit.b);
  cp[0] = limit.b[0] + omega * side * HALF_NORMAL_MEAN;
  cp.push_back(omega * HALF_NORMAL_SD);
  cp.push_back(side * HALF_NORMAL_SKEWNESS);
  return cp;
}

}  // namespace half_normal
