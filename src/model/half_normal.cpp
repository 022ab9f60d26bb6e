// The half-normal limit: least squares under one-signed residuals by steps
// that project onto the cone of feasible directions (non-negative least
// squares), on candidate sets grown from full passes; the centred
// parameters and the quantile residuals at the limit.
//
// The problem: minimize f(b) = |y - X b|^2 / 2 subject to s (y_i - x_i'b) >= 0
// for every record i, s = side. With G = X'X = R'R (R from the Cholesky
// factor of the equilibrated G) and g = X'e the gradient's negative at b,
// a step d changes f by -g'd + d'G d/2 = |v - q|^2/2 - |q|^2/2 with v = R d,
// q = R^-T g. The records on the bound at b (the set B) stay feasible exactly
// when c_i'v <= 0 for c_i = s R^-T x_i, i in B. So the best step that keeps
// them feasible is the projection of q onto the cone K = {v : c_i'v <= 0}:
// by Moreau's decomposition v = q - C'lambda with lambda the non-negative
// least-squares solution of min |C'lambda - q| (lambda >= 0), which the
// Lawson-Hanson algorithm finds (C. L. Lawson and R. J. Hanson, Solving
// Least Squares Problems, 1974, ch. 23) whatever the number of records in B
// and however dependent their rows: a record enters its positive set only
// when its column is independent of those already there, so tied records
// (equal rows) and rows in the span of others never make a singular system.
// The step goes as far as the first record outside B that it would make
// infeasible (ratio test). A step that is not blocked reaches the minimum
// over the constraints of B, which is the minimum over the candidates; the
// next cone projection is then 0, and lambda are the KKT multipliers
// (X'e = s sum_i lambda_i x_i, lambda >= 0, lambda_i = 0 off the bound).
// Every blocked step lowers f strictly (the blocking record was off the
// bound), so the method does not cycle on degenerate points.
//
// The final point is refined by the exact solution of the equality-
// constrained problem on the records with positive multipliers (one Newton
// step, the problem being quadratic, taken twice against rounding).
//
// The first point is the constant at the extreme response of the
// candidates, the other coefficients 0 (feasible, and of the scale of the
// answer whatever the scale of the least-squares solution: one response of
// 1e200 among ordinary ones leaves the least-squares coefficients of that
// size, and the limit's may be of the ordinary records' scale). Later rounds
// start from the previous round's solution, its constant shifted to
// feasibility.

#include "half_normal.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <new>
#include <numbers>
#include <utility>

#include "normal.hpp"

namespace half_normal {
namespace {

using skewreg::Problem;
using skewreg::Status;

constexpr double EPS = std::numeric_limits<double>::epsilon();
// log 2 - log(2 pi)/2 - 1/2, the per-record constant of the maximized
// half-normal log-likelihood.
constexpr double LOG_LIKELIHOOD_CONSTANT =
    std::numbers::ln2 - 0.9189385332046727 - 0.5;
// sqrt(2/pi) and sqrt(1 - 2/pi): mean and standard deviation of |N(0,1)|.
constexpr double HALF_NORMAL_MEAN = 0.7978845608028654;
constexpr double HALF_NORMAL_SD = 0.6028102749890869;

// A column whose pivot in the Cholesky factor of the equilibrated X'X (unit
// diagonal) falls to this square or below is a linear combination of the
// earlier columns to working precision (condition number of X beyond about
// 1e7), the rule the fit's aliasing check uses.
constexpr double RANK_TOLERANCE = 1e-14;
// Non-negative least squares: a record's gradient c_i'v counts as positive
// above this many rounding units of |c_i| |v|; a record whose column keeps
// no more than DEPENDENT_UNITS rounding units of its norm outside the span of
// the positive set's columns is dependent on them and does not enter.
constexpr double GRADIENT_UNITS = 64.0;
constexpr double DEPENDENT_UNITS = 16.0;
// The cone projection counts as zero (the point as optimal for the
// candidates) when |v| = |X d| is below STOP_TOLERANCE |e|, or below
// LOOSE_STOP_TOLERANCE |e| on LOOSE_STOPS_IN_A_ROW steps in a row (rounding
// in nearly dependent rows on the bound).
constexpr double STOP_TOLERANCE = 1e-13;
constexpr double LOOSE_STOP_TOLERANCE = 1e-9;
constexpr int LOOSE_STOPS_IN_A_ROW = 3;
// Refinement steps on the records with positive multipliers.
constexpr int POLISH_STEPS = 2;
// Residuals of root mean square within this many rounding units of the
// largest response are an exact fit.
constexpr double EXACT_FIT_UNITS = 64.0;
// Records per column (plus one) in the first candidate set, and added per
// round.
constexpr std::size_t SUBSET_PER_COLUMN = 20;
// Step limit of a round: STEPS_PER_COLUMN (p + 1) plus STEPS_PER_CANDIDATE
// per candidate (every blocked step puts one more record on the bound).
constexpr std::size_t STEPS_PER_COLUMN = 50;
constexpr std::size_t STEPS_PER_CANDIDATE = 4;
// Outer iterations of one non-negative least-squares solve, per column of
// the problem (Lawson and Hanson's 3 n), plus a few.
constexpr std::size_t NNLS_ITERATIONS_PER_COLUMN = 3;
// Records per block of a pass over the data.
constexpr std::size_t BLOCK = 256;

Limit failure(Status status, std::string message) {
  Limit result;
  result.ok = false;
  result.problem = Problem(status, std::move(message));
  return result;
}

double dot(const double* a, const double* b, std::size_t k) {
  double sum = 0.0;
  for (std::size_t j = 0; j < k; ++j) sum += a[j] * b[j];
  return sum;
}

double norm(std::span<const double> v) {
  double sum = 0.0;
  for (const double a : v) sum += a * a;
  return std::sqrt(sum);
}

// Householder QR of the k-by-c matrix `a` (row-major, c <= k) in place: on
// return the upper triangle holds R and the columns below it the reflectors'
// vectors, `beta` their factors, so that H_c ... H_1 a = [R; 0].
void householder(std::vector<double>& a, std::size_t k, std::size_t c, std::vector<double>& beta) {
  beta.assign(c, 0.0);
  for (std::size_t j = 0; j < c; ++j) {
    double sigma = 0.0;
    for (std::size_t i = j; i < k; ++i) sigma += a[i * c + j] * a[i * c + j];
    const double alpha = std::sqrt(sigma);
    if (alpha == 0.0) continue;
    const double x0 = a[j * c + j];
    const double r = x0 >= 0.0 ? -alpha : alpha;  // the new diagonal
    const double u0 = x0 - r;
    // v = (u0, a[j+1..k-1][j]), H = I - beta v v', beta = -1/(r u0).
    a[j * c + j] = r;
    const double b = -1.0 / (r * u0);
    for (std::size_t l = j + 1; l < c; ++l) {
      double s = u0 * a[j * c + l];
      for (std::size_t i = j + 1; i < k; ++i) s += a[i * c + j] * a[i * c + l];
      s *= b;
      a[j * c + l] -= s * u0;
      for (std::size_t i = j + 1; i < k; ++i) a[i * c + l] -= s * a[i * c + j];
    }
    // The reflector as w = (1, tail/u0) with H = I - beta w w'.
    for (std::size_t i = j + 1; i < k; ++i) a[i * c + j] /= u0;
    beta[j] = b * u0 * u0;
  }
}

// t <- H_c ... H_1 t (transpose = same, each H symmetric) for the factors of
// `householder`; `reverse` applies H_1 ... H_c instead (that is, Q t).
void apply_q(const std::vector<double>& a, std::size_t k, std::size_t c,
             const std::vector<double>& beta, std::span<double> t, bool reverse) {
  for (std::size_t step = 0; step < c; ++step) {
    const std::size_t j = reverse ? c - 1 - step : step;
    if (beta[j] == 0.0) continue;
    double s = t[j];
    for (std::size_t i = j + 1; i < k; ++i) s += a[i * c + j] * t[i];
    s *= beta[j];
    t[j] -= s;
    for (std::size_t i = j + 1; i < k; ++i) t[i] -= s * a[i * c + j];
  }
}

// The problem on the kept columns: the data, the normal equations, the
// factor and the transforms between steps d and v = R d.
class Design {
 public:
  Design(quor::ColumnMajor x, std::span<const double> y, int side) : x_(x), y_(y), s_(side) {}

  quor::ColumnMajor x_;
  std::span<const double> y_;
  double s_;
  std::size_t n_ = 0;
  std::vector<std::size_t> cols_;  // kept columns
  std::size_t k_ = 0;
  std::vector<double> g_;       // X'X on the kept columns, k-by-k
  std::vector<double> c_;       // X'y on the kept columns
  std::vector<double> factor_;  // lower Cholesky factor L of D X'X D, k-by-k
  std::vector<double> scale_;   // D = diag(1/sqrt(G_jj))

  double x(std::size_t i, std::size_t j) const { return x_.data[cols_[j] * n_ + i]; }

  // u <- L^-1 D u (so R^-T u, R = L' D^-1).
  void forward(std::span<double> u) const {
    for (std::size_t j = 0; j < k_; ++j) u[j] *= scale_[j];
    for (std::size_t i = 0; i < k_; ++i) {
      double s = u[i];
      for (std::size_t j = 0; j < i; ++j) s -= factor_[i * k_ + j] * u[j];
      u[i] = s / factor_[i * k_ + i];
    }
  }
  // v <- D L^-T v (so R^-1 v).
  void back(std::span<double> v) const {
    for (std::size_t i = k_; i-- > 0;) {
      double s = v[i];
      for (std::size_t j = i + 1; j < k_; ++j) s -= factor_[j * k_ + i] * v[j];
      v[i] = s / factor_[i * k_ + i];
    }
    for (std::size_t j = 0; j < k_; ++j) v[j] *= scale_[j];
  }
  // The residual of record i at b, and its size |y_i| + sum_j |x_ij b_j|.
  double residual(std::size_t i, std::span<const double> b, double& size) const {
    double e = y_[i];
    size = std::abs(e);
    for (std::size_t j = 0; j < k_; ++j) {
      const double t = x(i, j) * b[j];
      e -= t;
      size += std::abs(t);
    }
    return e;
  }
};

// Non-negative least squares min |C'lambda - q|, lambda >= 0, for the m
// rows c_i (m-by-k, row-major) of `crow`: Lawson and Hanson's algorithm NNLS.
// Leaves lambda, the positive set (indices into the rows) and
// v = q - C'lambda.
struct Nnls {
  std::vector<double> lambda;
  std::vector<std::size_t> positive;
  std::vector<double> v;
  // work
  std::vector<double> norms, z, a, beta, t;
  std::vector<bool> in_positive, rejected;

  // z on the positive set: the least-squares solution of C_P' z = q; false
  // when the last column of the set is dependent on the others.
  bool solve_positive(const std::vector<double>& crow, std::size_t k, std::span<const double> q) {
    const std::size_t c = positive.size();
    a.assign(k * c, 0.0);
    for (std::size_t l = 0; l < c; ++l) {
      for (std::size_t j = 0; j < k; ++j) a[j * c + l] = crow[positive[l] * k + j];
    }
    householder(a, k, c, beta);
    for (std::size_t l = 0; l < c; ++l) {
      if (!(std::abs(a[l * c + l]) > DEPENDENT_UNITS * EPS * norms[positive[l]])) return false;
    }
    t.assign(q.begin(), q.end());
    apply_q(a, k, c, beta, t, false);
    z.assign(c, 0.0);
    for (std::size_t l = c; l-- > 0;) {
      double s = t[l];
      for (std::size_t r = l + 1; r < c; ++r) s -= a[l * c + r] * z[r];
      z[l] = s / a[l * c + l];
    }
    return true;
  }

  void run(const std::vector<double>& crow, std::size_t m, std::size_t k, std::span<const double> q) {
    lambda.assign(m, 0.0);
    positive.clear();
    v.assign(q.begin(), q.end());
    norms.resize(m);
    for (std::size_t i = 0; i < m; ++i) norms[i] = norm(std::span<const double>(crow.data() + i * k, k));
    in_positive.assign(m, false);
    rejected.assign(m, false);
    const std::size_t limit = NNLS_ITERATIONS_PER_COLUMN * (m + k) + 8;
    for (std::size_t outer = 0; outer < limit && positive.size() < k; ++outer) {
      const double v_norm = norm(v);
      std::size_t best = m;
      double best_w = 0.0;
      for (std::size_t i = 0; i < m; ++i) {
        if (in_positive[i] || rejected[i]) continue;
        const double w = dot(crow.data() + i * k, v.data(), k);
        if (w > GRADIENT_UNITS * EPS * norms[i] * v_norm && w > best_w) {
          best = i;
          best_w = w;
        }
      }
      if (best == m) break;
      positive.push_back(best);
      in_positive[best] = true;
      // The entering record's value must come out positive with its column
      // independent of the others'; otherwise it is set aside for now.
      if (!solve_positive(crow, k, q) || !(z.back() > 0.0)) {
        positive.pop_back();
        in_positive[best] = false;
        rejected[best] = true;
        continue;
      }
      // Inner loop: back inside lambda >= 0 along the segment to z.
      for (;;) {
        bool all_positive = true;
        for (const double value : z) all_positive = all_positive && value > 0.0;
        if (all_positive) break;
        double alpha = 1.0;
        std::size_t leaving = positive.size();
        for (std::size_t l = 0; l < positive.size(); ++l) {
          if (z[l] > 0.0) continue;
          const double current = lambda[positive[l]];
          const double ratio = current / (current - z[l]);
          if (ratio < alpha || leaving == positive.size()) {
            alpha = ratio;
            leaving = l;
          }
        }
        for (std::size_t l = 0; l < positive.size(); ++l) {
          double& value = lambda[positive[l]];
          value += alpha * (z[l] - value);
        }
        lambda[positive[leaving]] = 0.0;
        std::size_t kept = 0;
        for (std::size_t l = 0; l < positive.size(); ++l) {
          const std::size_t i = positive[l];
          if (lambda[i] > 0.0) {
            positive[kept++] = i;
          } else {
            lambda[i] = 0.0;
            in_positive[i] = false;
          }
        }
        positive.resize(kept);
        if (positive.empty()) {
          z.clear();
          break;
        }
        solve_positive(crow, k, q);
      }
      for (std::size_t l = 0; l < positive.size(); ++l) lambda[positive[l]] = z[l];
      v.assign(q.begin(), q.end());
      for (const std::size_t i : positive) {
        for (std::size_t j = 0; j < k; ++j) v[j] -= lambda[i] * crow[i * k + j];
      }
      std::fill(rejected.begin(), rejected.end(), false);
    }
  }
};

// Keeps, in a max-heap of at most `count` entries, the records with the
// smallest values s e_i below a threshold (ties by the smaller index).
class Extremes {
 public:
  explicit Extremes(std::size_t count) : count_(count) { heap_.reserve(count); }
  void offer(double value, std::size_t i) {
    if (count_ == 0) return;
    if (heap_.size() < count_) {
      heap_.emplace_back(value, i);
      std::push_heap(heap_.begin(), heap_.end());
    } else if (std::pair(value, i) < heap_.front()) {
      std::pop_heap(heap_.begin(), heap_.end());
      heap_.back() = {value, i};
      std::push_heap(heap_.begin(), heap_.end());
    }
  }
  // Adds the records kept to `subset` (kept increasing); returns how many.
  std::size_t add_to(std::vector<std::size_t>& subset) const {
    for (const auto& entry : heap_) subset.push_back(entry.second);
    std::sort(subset.begin(), subset.end());
    subset.erase(std::unique(subset.begin(), subset.end()), subset.end());
    return heap_.size();
  }

 private:
  std::size_t count_;
  std::vector<std::pair<double, std::size_t>> heap_;
};

// What a full pass over the records at b finds.
struct Pass {
  double sum_of_squares = 0.0;
  double max_violation = 0.0;  // largest -s e_i
  std::size_t on_bound = 0;
};

// One pass over every record at b, in blocks: the sum of squared residuals,
// the records on the bound, and either (`all`) every record offered to
// `extremes` by s e_i or only those violated beyond rounding, not in
// `subset`.
Pass full_pass(const Design& pr, std::span<const double> b, bool all,
               const std::vector<std::size_t>& subset, Extremes& extremes) {
  const std::size_t n = pr.n_;
  const std::size_t k = pr.k_;
  Pass out;
  double e[BLOCK];
  double size[BLOCK];
  std::size_t next = 0;  // position in the sorted subset
  for (std::size_t start = 0; start < n; start += BLOCK) {
    const std::size_t len = std::min(BLOCK, n - start);
    const double* y = pr.y_.data() + start;
    for (std::size_t i = 0; i < len; ++i) {
      e[i] = y[i];
      size[i] = std::abs(y[i]);
    }
    for (std::size_t j = 0; j < k; ++j) {
      const double bj = b[j];
      const double* column = pr.x_.data.data() + pr.cols_[j] * n + start;
      for (std::size_t i = 0; i < len; ++i) {
        const double t = column[i] * bj;
        e[i] -= t;
        size[i] += std::abs(t);
      }
    }
    for (std::size_t i = 0; i < len; ++i) {
      const double se = pr.s_ * e[i];
      out.sum_of_squares += e[i] * e[i];
      out.max_violation = std::max(out.max_violation, -se);
      const double rounding = BOUND_ROUNDING_UNITS * EPS * size[i];
      if (se <= rounding) ++out.on_bound;
      const std::size_t record = start + i;
      if (all) {
        extremes.offer(se, record);
      } else if (se < -rounding) {
        while (next < subset.size() && subset[next] < record) ++next;
        if (next < subset.size() && subset[next] == record) continue;
        extremes.offer(se, record);
      }
    }
  }
  return out;
}

// The solver's state over the rounds.
class Solver {
 public:
  explicit Solver(const Design& pr) : pr_(pr) {}

  // Minimizes f over the constraints of the records in `subset`, from b
  // (made feasible for them by a shift of the constant). `scale_perp` is
  // |y - X b_ls|, the part of |e| no step changes. False at the step limit.
  bool solve(const std::vector<std::size_t>& subset, double scale_perp, std::vector<double>& b,
             std::int32_t& iterations, std::size_t& binding) {
    const std::size_t k = pr_.k_;
    const double s = pr_.s_;
    const std::size_t count = subset.size();
    e_.resize(count);
    size_.resize(count);
    // Feasible start: the constant moved so that the most violated candidate
    // is on the bound.
    double lowest = 0.0;
    for (std::size_t q = 0; q < count; ++q) {
      double sz = 0.0;
      const double se = s * pr_.residual(subset[q], b, sz);
      lowest = std::min(lowest, se);
    }
    b[0] += s * lowest;

    const std::size_t step_limit = STEPS_PER_COLUMN * (k + 1) + STEPS_PER_CANDIDATE * count;
    int loose_run = 0;
    int polished = 0;
    std::vector<double> q(k), d(k), row(k);
    for (std::size_t step = 0; step < step_limit; ++step) {
      ++iterations;
      // Residuals of the candidates, the ones on the bound.
      on_bound_.clear();
      for (std::size_t r = 0; r < count; ++r) {
        e_[r] = pr_.residual(subset[r], b, size_[r]);
        if (s * e_[r] <= BOUND_ROUNDING_UNITS * EPS * size_[r]) on_bound_.push_back(r);
      }
      // q = R^-T X'e, X'e = X'y - X'X b.
      for (std::size_t j = 0; j < k; ++j) {
        double sum = pr_.c_[j];
        for (std::size_t l = 0; l < k; ++l) sum -= pr_.g_[j * k + l] * b[l];
        q[j] = sum;
      }
      pr_.forward(q);
      const std::size_t m = on_bound_.size();
      crow_.assign(m * k, 0.0);
      for (std::size_t r = 0; r < m; ++r) {
        for (std::size_t j = 0; j < k; ++j) row[j] = s * pr_.x(subset[on_bound_[r]], j);
        pr_.forward(row);
        std::copy(row.begin(), row.end(), crow_.begin() + static_cast<std::ptrdiff_t>(r * k));
      }
      nnls_.run(crow_, m, k, q);
      const double v_norm = norm(nnls_.v);
      const double e_norm = std::hypot(scale_perp, norm(q));
      const bool small = v_norm <= STOP_TOLERANCE * e_norm;
      loose_run = v_norm <= LOOSE_STOP_TOLERANCE * e_norm ? loose_run + 1 : 0;
      if (small || loose_run >= LOOSE_STOPS_IN_A_ROW) {
        if (polished >= POLISH_STEPS) {
          binding = nnls_.positive.size();
          return true;
        }
        polish(q, b);
        ++polished;
        continue;
      }
      // The step and the first candidate off the bound it would make
      // infeasible.
      d = nnls_.v;
      pr_.back(d);
      double alpha = 1.0;
      std::size_t next = 0;
      for (std::size_t r = 0; r < count; ++r) {
        while (next < m && on_bound_[next] < r) ++next;
        if (next < m && on_bound_[next] == r) continue;
        double xd = 0.0;
        double bound = 0.0;
        for (std::size_t j = 0; j < k; ++j) {
          const double t = pr_.x(subset[r], j) * d[j];
          xd += t;
          bound += std::abs(t);
        }
        const double rate = s * xd;  // decrease of s e per unit step
        if (!(rate > BOUND_ROUNDING_UNITS * EPS * bound)) continue;
        const double ratio = s * e_[r] / rate;
        if (ratio < alpha) alpha = ratio;
      }
      for (std::size_t j = 0; j < k; ++j) b[j] += alpha * d[j];
    }
    return false;
  }

 private:
  // The exact minimum on the records with positive multipliers held on the
  // bound: with C_P' = Q [R1; 0] and Q'q = (t1, t2), v = Q (R1^-T s e_P, t2)
  // meets c_i'v = s e_i on P and is the projection of q on that flat.
  void polish(std::span<const double> q, std::vector<double>& b) {
    const std::size_t k = pr_.k_;
    const std::vector<std::size_t>& positive = nnls_.positive;
    const std::size_t c = positive.size();
    std::vector<double>& a = polish_a_;
    a.assign(k * c, 0.0);
    for (std::size_t l = 0; l < c; ++l) {
      for (std::size_t j = 0; j < k; ++j) a[j * c + l] = crow_[positive[l] * k + j];
    }
    householder(a, k, c, polish_beta_);
    std::vector<double> t(q.begin(), q.end());
    apply_q(a, k, c, polish_beta_, t, false);
    // u = R1^-T (s e_P): forward substitution with R1'.
    for (std::size_t l = 0; l < c; ++l) {
      double sum = pr_.s_ * e_[on_bound_[positive[l]]];
      for (std::size_t r = 0; r < l; ++r) sum -= a[r * c + l] * t[r];
      t[l] = a[l * c + l] != 0.0 ? sum / a[l * c + l] : 0.0;
    }
    apply_q(a, k, c, polish_beta_, t, true);
    pr_.back(t);
    for (std::size_t j = 0; j < k; ++j) b[j] += t[j];
  }

  const Design& pr_;
  Nnls nnls_;
  std::vector<double> e_, size_, crow_, polish_a_, polish_beta_;
  std::vector<std::size_t> on_bound_;
};

Limit solve(quor::ColumnMajor x, std::span<const double> y, int side) {
  const std::size_t n = x.rows;
  const std::size_t p = x.cols;
  if (side != 1 && side != -1) return failure(Status::invalid_data, "side must be +1 or -1");
  if (p == 0) return failure(Status::invalid_data, "the design has no columns");
  if (x.data.size() < n * p || y.size() != n) {
    return failure(Status::invalid_data, "the design and the responses differ in size");
  }
  if (n < p) return failure(Status::invalid_data, "fewer records than coefficients");
  for (std::size_t i = 0; i < n * p; ++i) {
    if (!std::isfinite(x.data[i])) return failure(Status::invalid_data, "a design value is not finite");
  }
  double y_max = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(y[i])) return failure(Status::invalid_data, "a response is not finite");
    y_max = std::max(y_max, std::abs(y[i]));
    if (x.data[i] != 1.0) return failure(Status::invalid_data, "the first design column is not all ones");
  }

  // X'X and X'y over the records in blocks (each block's columns stay in
  // cache while every pair is summed).
  std::vector<double> g_full(p * p, 0.0);
  std::vector<double> c_full(p, 0.0);
  for (std::size_t start = 0; start < n; start += BLOCK) {
    const std::size_t len = std::min(BLOCK, n - start);
    for (std::size_t j = 0; j < p; ++j) {
      const double* cj = x.data.data() + j * n + start;
      for (std::size_t l = 0; l <= j; ++l) {
        const double* cl = x.data.data() + l * n + start;
        double sum = 0.0;
        for (std::size_t i = 0; i < len; ++i) sum += cj[i] * cl[i];
        g_full[j * p + l] += sum;
      }
      double sum = 0.0;
      for (std::size_t i = 0; i < len; ++i) sum += cj[i] * y[start + i];
      c_full[j] += sum;
    }
  }

  // The Cholesky factor of the equilibrated X'X column by column, leaving
  // out columns dependent on the kept earlier ones.
  Design pr(x, y, side);
  pr.n_ = n;
  std::vector<double> lower(p * p, 0.0);  // rows of the kept columns, by kept position
  std::vector<double> full_scale(p, 0.0);
  std::vector<bool> dropped(p, false);
  for (std::size_t j = 0; j < p; ++j) {
    const double gjj = g_full[j * p + j];
    if (!(gjj > 0.0)) {
      dropped[j] = true;
      continue;
    }
    full_scale[j] = 1.0 / std::sqrt(gjj);
    const std::size_t kj = pr.cols_.size();
    double* rowj = lower.data() + kj * p;
    for (std::size_t a = 0; a < kj; ++a) {
      const std::size_t l = pr.cols_[a];
      double sum = g_full[j * p + l] * full_scale[j] * full_scale[l];
      for (std::size_t r = 0; r < a; ++r) sum -= rowj[r] * lower[a * p + r];
      rowj[a] = sum / lower[a * p + a];
    }
    double pivot = 1.0;
    for (std::size_t a = 0; a < kj; ++a) pivot -= rowj[a] * rowj[a];
    if (!(pivot > RANK_TOLERANCE)) {
      std::fill(rowj, rowj + kj, 0.0);
      dropped[j] = true;
      continue;
    }
    rowj[kj] = std::sqrt(pivot);
    pr.cols_.push_back(j);
  }
  const std::size_t k = pr.cols_.size();
  pr.k_ = k;
  pr.factor_.assign(k * k, 0.0);
  pr.scale_.resize(k);
  pr.g_.resize(k * k);
  pr.c_.resize(k);
  for (std::size_t a = 0; a < k; ++a) {
    pr.scale_[a] = full_scale[pr.cols_[a]];
    pr.c_[a] = c_full[pr.cols_[a]];
    for (std::size_t r = 0; r <= a; ++r) pr.factor_[a * k + r] = lower[a * p + r];
    for (std::size_t r = 0; r < k; ++r) {
      const std::size_t ja = pr.cols_[a];
      const std::size_t jr = pr.cols_[r];
      pr.g_[a * k + r] = ja >= jr ? g_full[ja * p + jr] : g_full[jr * p + ja];
    }
  }

  // Least squares, for the first candidates and the fixed part of |e|.
  std::vector<double> b_ls = pr.c_;
  pr.forward(b_ls);
  pr.back(b_ls);
  const std::size_t batch = std::min(n, SUBSET_PER_COLUMN * (p + 1));
  std::vector<std::size_t> subset;
  Extremes first(batch);
  const Pass ls = full_pass(pr, b_ls, true, subset, first);
  first.add_to(subset);
  // |y - X b_ls|, the part of |e| no step changes, with a floor at the
  // rounding level of the responses (an exact fit has none).
  const double scale_perp =
      std::max(std::sqrt(ls.sum_of_squares), EPS * y_max * std::sqrt(static_cast<double>(n)));

  // The first point: the constant at the extreme response of the
  // candidates, the other coefficients 0.
  std::vector<double> b(k, 0.0);
  {
    double extreme = y[subset[0]];
    for (const std::size_t i : subset) extreme = side > 0 ? std::min(extreme, y[i]) : std::max(extreme, y[i]);
    b[0] = extreme;
  }

  Solver solver(pr);
  Limit result;
  std::size_t binding = 0;
  Pass final_pass;
  for (;;) {
    ++result.rounds;
    if (!solver.solve(subset, scale_perp, b, result.iterations, binding)) {
      return failure(Status::invalid_data,
                     "the half-normal limit: the constrained least squares reached its step limit");
    }
    Extremes violated(batch);
    final_pass = full_pass(pr, b, false, subset, violated);
    if (violated.add_to(subset) == 0) break;
  }

  result.ok = true;
  result.side = side;
  result.active = static_cast<std::int32_t>(final_pass.on_bound);
  result.binding = static_cast<std::int32_t>(binding);
  result.m = final_pass.sum_of_squares / static_cast<double>(n);
  result.max_violation = final_pass.max_violation;
  result.b.assign(p, 0.0);
  for (std::size_t a = 0; a < k; ++a) result.b[pr.cols_[a]] = b[a];
  result.dropped = std::move(dropped);
  if (!(std::sqrt(result.m) > EXACT_FIT_UNITS * EPS * y_max)) {
    return failure(Status::exact_fit, "the one-signed residuals are all zero: the likelihood is unbounded");
  }
  const double dn = static_cast<double>(n);
  result.log_likelihood = dn * LOG_LIKELIHOOD_CONSTANT - 0.5 * dn * std::log(result.m);
  return result;
}

// Phi^-1(F(z)) for F(z) = 2 Phi(z) - 1, z > 0: the lower tail erf(z/sqrt 2)
// while it is at most 1/2 (z up to 0.674...), else the upper tail
// 2 Phi(-z) = erfc(z/sqrt 2), each on the log scale where it underflows.
double positive_side(double z) {
  constexpr double LOWER_UP_TO = 0.6744897501960817;  // Phi^-1(3/4)
  constexpr double LOG_SQRT_2_OVER_PI = -0.22579135264472744;  // log sqrt(2/pi)
  if (z <= LOWER_UP_TO) {
    const double lower = std::erf(z * std::numbers::sqrt2 / 2.0);
    if (lower >= std::numeric_limits<double>::min()) return normal::qnorm(lower);
    return normal::qnorm_log(std::log(z) + LOG_SQRT_2_OVER_PI);  // erf(t) ~ 2t/sqrt(pi)
  }
  const double upper = 2.0 * normal::upper(z);
  if (upper >= std::numeric_limits<double>::min()) return normal::qnorm_upper(upper);
  return -normal::qnorm_log(std::numbers::ln2 + normal::log_cdf(-z));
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

bool on_bound(double residual, double size, int side) {
  return side * residual <= BOUND_ROUNDING_UNITS * EPS * size;
}

double quantile_residual(double residual, double size, double omega, int side) {
  if ((side != 1 && side != -1) || !(omega > 0.0) || std::isnan(residual) || std::isnan(size)) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  if (on_bound(residual, size, side)) return -side * std::numeric_limits<double>::infinity();
  const double z = side * residual / omega;
  if (std::isinf(z)) return side * z;
  return side * positive_side(z);
}

}  // namespace half_normal
