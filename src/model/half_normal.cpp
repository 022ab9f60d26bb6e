// The half-normal limit: least squares under one-signed residuals by a
// primal active-set method started from the least-distance dual, its drops
// made by cone projections (non-negative least squares), on candidate sets
// grown from full passes; the centred parameters and the quantile residuals
// at the limit.
//
// The problem: minimize f(b) = |y - X b|^2 / 2 subject to s (y_i - x_i'b) >= 0
// for every record i, s = side. With G = X'X = R'R (R from the Cholesky
// factor of the equilibrated G) and g = X'e the gradient's negative at b,
// a step d changes f by -g'd + d'G d/2 = |v - q|^2/2 - |q|^2/2 with v = R d,
// q = R^-T g. A record i with residual e_i reads c_i'v <= s e_i, c_i =
// s R^-T x_i.
//
// The start (on the candidates): with u = R (b_ls - b) the problem is the
// least-distance program min |u| subject to c_i'u >= -s e_ls_i, solved as
// non-negative least squares on the columns (c_i, h_i) (C. L. Lawson and
// R. J. Hanson, Solving Least Squares Problems, 1974, ch. 23, whose
// algorithm NNLS also serves below). It is exact to rounding unless the
// least-squares residuals differ greatly in size (one response far from the
// others leaves the least-squares coefficients of its size, while the
// limit's may be of the ordinary records' scale); the steps then start from
// the constant at the candidates' extreme response, the other coefficients
// 0, and later rounds from the previous round's point.
//
// The steps: a working set W of records with independent rows held at
// residual 0. (1) The step to the minimum of f on their flat, v = Q (R1^-T
// s e_W, t2) with C_W' = Q [R1; 0], Q'q = (t1, t2) (with |W| = p the vertex
// itself, solved from the records' rows and responses by Gaussian
// elimination), as far as the first candidate it makes infeasible, which
// joins W. (2) At the minimum on the flat, the projection of q on the cone
// {v : c_i'v <= 0, i on the bound} is v = q - C'lambda, lambda the
// non-negative least-squares solution of min |C'lambda - q| (Moreau's
// decomposition). Zero: the KKT point (X'e = s sum_i lambda_i x_i, lambda >=
// 0 on the bound only). Otherwise a step of strict descent: W becomes the
// records with positive lambda (the rest leave the bound along it) and the
// step is taken to the first blocking candidate, which joins W. Tied
// records (equal rows) and rows in the span of W neither join W nor make a
// system singular: NNLS admits a record only with a column independent of
// those already positive. The final point is the minimum on the flat of
// the binding records, checked again by the cone projection.
//
// A ratio test resolves the crossing from whichever end of its step is the
// smaller in scale (after a step of the scale of a far response, back from
// the end, where records of ordinary scale are resolved).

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
constexpr double LOG_LIKELIHOOD_CONSTANT = std::numbers::ln2 - 0.9189385332046727 - 0.5;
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
// The least-distance (dual) solution starts the steps only when no candidate
// is infeasible beyond this fraction of its size.
constexpr double DUAL_FEASIBILITY = 1e-9;
// ... and only when the candidates' least-squares residuals are within this
// factor of their median in size.
constexpr double DUAL_RANGE = 1e6;
// Refinement steps on the records with positive multipliers.
constexpr int POLISH_STEPS = 2;
// Residuals of root mean square within this many rounding units of the
// largest response are an exact fit.
constexpr double EXACT_FIT_UNITS = 64.0;
// Records per column (plus one) in the first candidate set, and added per
// round.
constexpr std::size_t SUBSET_PER_COLUMN = 20;
// Rounds after which the records added per round stop doubling.
constexpr std::int32_t MAX_BATCH_DOUBLINGS = 6;
// Step limit of a round: STEPS_PER_COLUMN (p + 1) plus STEPS_PER_CANDIDATE
// per candidate (every blocked step puts one more record on the bound).
constexpr std::size_t STEPS_PER_COLUMN = 50;
constexpr std::size_t STEPS_PER_CANDIDATE = 4;
// Outer iterations of one non-negative least-squares solve, per column of
// the problem (Lawson and Hanson's 3 n), plus a few.
constexpr std::size_t NNLS_ITERATIONS_PER_COLUMN = 3;
// Records per block of a pass over the data.
constexpr std::size_t BLOCK = 256;
// Wide designs: the limit is solved in the null space of X' (n - k
// unknowns) when at least WIDE_MIN_COLUMNS columns are kept and the records
// exceed them by at most 1/WIDE_RATIO of their number.
constexpr std::size_t WIDE_MIN_COLUMNS = 32;
constexpr std::size_t WIDE_RATIO = 4;
// Its Newton steps: at most this many; optimal when the dual's gradient is
// within WIDE_GRADIENT_TOLERANCE of |N'y| (or WIDE_LOOSE_GRADIENT_TOLERANCE
// where the line search finds no decrease beyond rounding); the ridge
// (relative to the Hessian's mean diagonal) and the line search's constants.
constexpr std::int32_t WIDE_NEWTON_STEPS = 100;
constexpr double WIDE_GRADIENT_TOLERANCE = 1e-14;
constexpr double WIDE_LOOSE_GRADIENT_TOLERANCE = 1e-10;
constexpr double WIDE_RIDGE = 1e-14;
constexpr double WIDE_ARMIJO = 1e-4;
constexpr int WIDE_HALVINGS = 60;
// Its solution stands when no residual has the wrong sign by more than this
// fraction of the residuals' root mean square (rounding in b, of the order
// of the condition number of X times the rounding unit).
constexpr double WIDE_SIGN_TOLERANCE = 1e-10;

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

// The Householder QR of a matrix of k rows whose columns are rows of
// `crow` (k values each) chosen by index and joined one at a time: the
// leading columns already factored are kept, so a column that joins is
// reduced by the reflectors before it alone (k c steps, not a
// factorization). Column l at qr[l k]: R on and above the diagonal, the
// reflector's vector (1, w) below it, H = I - beta w w', the vector's
// tail divided by its first entry (H_c ... H_1 a = [R; 0]).
struct GrowingQr {
  std::size_t k = 0;
  std::vector<double> qr, beta;
  std::vector<std::size_t> ids;  // the indices of the columns factored

  void clear() { ids.clear(); }
  // Factors the columns `wanted`, keeping the leading ones that match.
  void factor(const std::vector<double>& crow, std::size_t rows,
              const std::vector<std::size_t>& wanted) {
    if (rows != k) ids.clear();
    k = rows;
    const std::size_t c = wanted.size();
    std::size_t keep = 0;
    while (keep < ids.size() && keep < c && ids[keep] == wanted[keep]) ++keep;
    ids.resize(keep);
    if (qr.size() < k * c) qr.resize(k * c);
    beta.resize(c);
    for (std::size_t l = keep; l < c; ++l) {
      double* col = qr.data() + l * k;
      for (std::size_t j = 0; j < k; ++j) col[j] = crow[wanted[l] * k + j];
      for (std::size_t r = 0; r < l; ++r) reflect(r, col);
      beta[l] = 0.0;
      double sigma = 0.0;
      for (std::size_t i = l; i < k; ++i) sigma += col[i] * col[i];
      const double alpha = std::sqrt(sigma);
      if (alpha != 0.0) {
        const double x0 = col[l];
        const double r = x0 >= 0.0 ? -alpha : alpha;  // the new diagonal
        const double u0 = x0 - r;
        col[l] = r;
        for (std::size_t i = l + 1; i < k; ++i) col[i] /= u0;
        beta[l] = -1.0 / (r * u0) * u0 * u0;
      }
      ids.push_back(wanted[l]);
    }
  }
  // R's entry (row, column), row <= column < ids.size().
  double r(std::size_t row, std::size_t column) const { return qr[column * k + row]; }
  // t <- H_c ... H_1 t, or with `reverse` H_1 ... H_c t (Q t).
  void apply(std::span<double> t, bool reverse) const {
    const std::size_t c = ids.size();
    for (std::size_t step = 0; step < c; ++step) reflect(reverse ? c - 1 - step : step, t.data());
  }

 private:
  void reflect(std::size_t r, double* t) const {
    if (beta[r] == 0.0) return;
    const double* w = qr.data() + r * k;
    double s = t[r];
    for (std::size_t i = r + 1; i < k; ++i) s += w[i] * t[i];
    s *= beta[r];
    t[r] -= s;
    for (std::size_t i = r + 1; i < k; ++i) t[i] -= s * w[i];
  }
};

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
  double y_scale_ = 1.0;        // the responses' power of two: max |y| y_scale_ in [1, 2)
  // Rows scaled by the square roots of case weights: the first column holds
  // each record's root weight instead of 1, so a shift of the constant
  // moves record i's residual by that much times the shift.
  bool scaled_rows_ = false;
  std::vector<double> col_max_;  // max_i |x_ij| of the kept columns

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
  // sum_j |b_j| max_i |x_ij|: a bound on every record's fitted terms, whose
  // rounding units every residual's rounding error bound includes (a
  // record can be on the bound with y_i and x_i'b both near 0, its
  // residual then the rounding of b itself).
  double spread(std::span<const double> b) const {
    double sum = 0.0;
    for (std::size_t j = 0; j < k_; ++j) sum += std::abs(b[j]) * col_max_[j];
    return sum;
  }
  // The residual of record i at b, and its size |y_i| + sum_j |x_ij b_j|.
  double residual(std::size_t i, std::span<const double> b, double& size) const {
    double e = y_[i] * y_scale_;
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
  std::vector<double> norms, z, t;
  std::vector<bool> in_positive, rejected;

  GrowingQr qr;  // of C_P', the columns joining as records enter the set

  // z on the positive set: the least-squares solution of C_P' z = q; false
  // when the last column of the set is dependent on the others.
  bool solve_positive(const std::vector<double>& crow, std::size_t k, std::span<const double> q) {
    const std::size_t c = positive.size();
    qr.factor(crow, k, positive);
    for (std::size_t l = 0; l < c; ++l) {
      if (!(std::abs(qr.r(l, l)) > DEPENDENT_UNITS * EPS * norms[positive[l]])) return false;
    }
    t.assign(q.begin(), q.end());
    qr.apply(t, false);
    z.assign(c, 0.0);
    for (std::size_t l = c; l-- > 0;) {
      double s = t[l];
      for (std::size_t r = l + 1; r < c; ++r) s -= qr.r(l, r) * z[r];
      z[l] = s / qr.r(l, l);
    }
    return true;
  }

  void run(const std::vector<double>& crow, std::size_t m, std::size_t k,
           std::span<const double> q) {
    lambda.assign(m, 0.0);
    positive.clear();
    qr.clear();
    v.assign(q.begin(), q.end());
    norms.resize(m);
    for (std::size_t i = 0; i < m; ++i)
      norms[i] = norm(std::span<const double>(crow.data() + i * k, k));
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
  double max_violation = 0.0;    // largest -s e_i
  double beyond_rounding = 0.0;  // largest -s e_i of the records violated beyond their rounding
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
  const double spread = pr.spread(b);
  double e[BLOCK];
  std::size_t next = 0;  // position in the sorted subset
  for (std::size_t start = 0; start < n; start += BLOCK) {
    const std::size_t len = std::min(BLOCK, n - start);
    const double* y = pr.y_.data() + start;
    for (std::size_t i = 0; i < len; ++i) e[i] = y[i] * pr.y_scale_;
    for (std::size_t j = 0; j < k; ++j) {
      const double bj = b[j];
      const double* column = pr.x_.data.data() + pr.cols_[j] * n + start;
      for (std::size_t i = 0; i < len; ++i) e[i] -= column[i] * bj;
    }
    for (std::size_t i = 0; i < len; ++i) {
      const double se = pr.s_ * e[i];
      out.sum_of_squares += e[i] * e[i];
      out.max_violation = std::max(out.max_violation, -se);
      const std::size_t record = start + i;
      if (all) extremes.offer(se, record);
      // The record's size |y| + sum_j |x_j b_j| is at most |y| + spread:
      // formed only for records that may be within rounding of the bound.
      if (!(se <= BOUND_ROUNDING_UNITS * EPS * (std::abs(y[i] * pr.y_scale_) + 2.0 * spread))) {
        continue;
      }
      double size = 0.0;
      pr.residual(record, b, size);
      const double rounding = BOUND_ROUNDING_UNITS * EPS * (size + spread);
      if (se <= rounding) ++out.on_bound;
      if (!(se < -rounding)) continue;
      out.beyond_rounding = std::max(out.beyond_rounding, -se);
      if (all) continue;
      while (next < subset.size() && subset[next] < record) ++next;
      if (next < subset.size() && subset[next] == record) continue;
      extremes.offer(se, record);
    }
  }
  return out;
}

// Wide designs (few more records than kept columns): the residual vector
// lies in y + span(X), that is N'e = N'y for N an orthonormal basis of the
// null space of X' (n - k columns). The problem min |e|^2/2 subject to
// N'e = N'y, s e >= 0 has the optimum s e = (N mu)_+ (componentwise positive
// part; the multipliers of the records on the bound are (N mu)_-), mu the
// minimizer of the convex dual phi(mu) = |(N mu)_+|^2/2 - mu'N's y in
// n - k unknowns. Its gradient N'(N mu)_+ - N's y and generalized Hessian
// N_F'N_F (F the records with (N mu)_i > 0) give Newton steps with a
// backtracking line search; the positive set settles in a few steps and the
// last step solves the problem on it exactly. This replaces the active-set
// steps over thousands of records on the bound (each of which changes the
// working set by one record) with a few solves of order n - k.
// Returns false (nothing changed) when the steps do not settle.
bool wide_limit(const Design& pr, std::vector<double>& b, std::int32_t& iterations,
                std::size_t& binding) {
  const std::size_t n = pr.n_;
  const std::size_t k = pr.k_;
  const std::size_t r = n - k;
  const double s = pr.s_;
  // Householder QR of the kept columns, column-major (n-by-k): R above the
  // diagonal, the reflectors' vectors v (v_j = 1 implied) below it.
  std::vector<double> a(n * k);
  for (std::size_t j = 0; j < k; ++j) {
    const double* column = pr.x_.data.data() + pr.cols_[j] * n;
    std::copy(column, column + n, a.begin() + static_cast<std::ptrdiff_t>(j * n));
  }
  std::vector<double> tau(k, 0.0), diagonal(k, 0.0);
  for (std::size_t j = 0; j < k; ++j) {
    double* cj = a.data() + j * n;
    double tail = 0.0;
    for (std::size_t i = j + 1; i < n; ++i) tail += cj[i] * cj[i];
    const double alpha = cj[j];
    const double length = std::sqrt(alpha * alpha + tail);
    if (!(length > 0.0)) return false;
    const double beta = alpha > 0.0 ? -length : length;
    const double v0 = alpha - beta;
    for (std::size_t i = j + 1; i < n; ++i) cj[i] /= v0;
    tau[j] = (beta - alpha) / beta;
    diagonal[j] = beta;
    cj[j] = 1.0;
    for (std::size_t l = j + 1; l < k; ++l) {
      double* cl = a.data() + l * n;
      double sum = 0.0;
      for (std::size_t i = j; i < n; ++i) sum += cj[i] * cl[i];
      sum *= tau[j];
      for (std::size_t i = j; i < n; ++i) cl[i] -= sum * cj[i];
    }
  }
  // t <- Q't (H_k ... H_1 t) or Q t (H_1 ... H_k t).
  const auto apply = [&](std::vector<double>& t, bool transpose) {
    for (std::size_t step = 0; step < k; ++step) {
      const std::size_t j = transpose ? step : k - 1 - step;
      const double* cj = a.data() + j * n;
      double sum = 0.0;
      for (std::size_t i = j; i < n; ++i) sum += cj[i] * t[i];
      sum *= tau[j];
      for (std::size_t i = j; i < n; ++i) t[i] -= sum * cj[i];
    }
  };
  // N (row-major, n-by-r): the last r columns of Q. target = N's y.
  std::vector<double> basis(n * r), unit(n);
  for (std::size_t c = 0; c < r; ++c) {
    std::fill(unit.begin(), unit.end(), 0.0);
    unit[k + c] = 1.0;
    apply(unit, false);
    for (std::size_t i = 0; i < n; ++i) basis[i * r + c] = unit[i];
  }
  std::vector<double> sy(n);
  for (std::size_t i = 0; i < n; ++i) sy[i] = s * pr.y_[i] * pr.y_scale_;
  std::vector<double> target(r, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t c = 0; c < r; ++c) target[c] += basis[i * r + c] * sy[i];
  }
  const double target_norm = norm(target);
  if (!(target_norm > 0.0)) return false;

  // The dual's value, its gradient and the Hessian at mu.
  std::vector<double> mu(target), u(n), gradient(r), hessian(r * r), step(r), trial(r);
  const auto evaluate = [&](std::span<const double> at, bool with_hessian) {
    double value = 0.0;
    std::fill(gradient.begin(), gradient.end(), 0.0);
    if (with_hessian) std::fill(hessian.begin(), hessian.end(), 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      const double* row = basis.data() + i * r;
      const double ui = dot(row, at.data(), r);
      u[i] = ui;
      if (!(ui > 0.0)) continue;
      value += ui * ui / 2.0;
      for (std::size_t c = 0; c < r; ++c) gradient[c] += row[c] * ui;
      if (with_hessian) {
        for (std::size_t c = 0; c < r; ++c) {
          for (std::size_t l = 0; l <= c; ++l) hessian[c * r + l] += row[c] * row[l];
        }
      }
    }
    for (std::size_t c = 0; c < r; ++c) {
      value -= at[c] * target[c];
      gradient[c] -= target[c];
    }
    return value;
  };
  bool settled = false;
  double value = evaluate(mu, true);
  for (std::int32_t iteration = 0; iteration < WIDE_NEWTON_STEPS; ++iteration) {
    ++iterations;
    if (norm(gradient) <= WIDE_GRADIENT_TOLERANCE * target_norm) {
      settled = true;
      break;
    }
    // Cholesky of the Hessian, a tiny ridge keeping it definite where fewer
    // than r records are free.
    double trace = 0.0;
    for (std::size_t c = 0; c < r; ++c) trace += hessian[c * r + c];
    const double ridge = WIDE_RIDGE * std::max(trace, 1.0) / static_cast<double>(r);
    for (std::size_t c = 0; c < r; ++c) {
      for (std::size_t l = 0; l <= c; ++l) {
        double sum = hessian[c * r + l] + (c == l ? ridge : 0.0);
        for (std::size_t m = 0; m < l; ++m) sum -= hessian[c * r + m] * hessian[l * r + m];
        if (c == l) {
          if (!(sum > 0.0)) return false;
          hessian[c * r + c] = std::sqrt(sum);
        } else {
          hessian[c * r + l] = sum / hessian[l * r + l];
        }
      }
    }
    for (std::size_t c = 0; c < r; ++c) {
      double sum = -gradient[c];
      for (std::size_t l = 0; l < c; ++l) sum -= hessian[c * r + l] * step[l];
      step[c] = sum / hessian[c * r + c];
    }
    for (std::size_t c = r; c-- > 0;) {
      double sum = step[c];
      for (std::size_t l = c + 1; l < r; ++l) sum -= hessian[l * r + c] * step[l];
      step[c] = sum / hessian[c * r + c];
    }
    // Backtracking (Armijo) on phi.
    const double slope = dot(gradient.data(), step.data(), r);
    double length = 1.0;
    bool accepted = false;
    for (int halving = 0; halving < WIDE_HALVINGS; ++halving, length /= 2.0) {
      for (std::size_t c = 0; c < r; ++c) trial[c] = mu[c] + length * step[c];
      if (evaluate(trial, false) <= value + WIDE_ARMIJO * length * slope) {
        accepted = true;
        break;
      }
    }
    if (!accepted) {
      // No decrease beyond rounding: the point is optimal to working precision.
      evaluate(mu, false);
      settled = norm(gradient) <= WIDE_LOOSE_GRADIENT_TOLERANCE * target_norm;
      break;
    }
    mu = trial;
    value = evaluate(mu, true);
  }
  if (!settled) return false;
  // s e = (N mu)_+; then b solves X b = y - e (R b = Q1'(y - e)).
  std::vector<double> fitted(n);
  std::size_t positive_multipliers = 0;  // (N mu)_i < 0
  for (std::size_t i = 0; i < n; ++i) {
    const double se = u[i] > 0.0 ? u[i] : 0.0;
    if (u[i] < 0.0) ++positive_multipliers;
    fitted[i] = pr.y_[i] * pr.y_scale_ - s * se;
  }
  apply(fitted, true);
  std::vector<double> coefficients(k);
  for (std::size_t j = k; j-- > 0;) {
    double sum = fitted[j];
    for (std::size_t l = j + 1; l < k; ++l) sum -= a[l * n + j] * coefficients[l];
    coefficients[j] = sum / diagonal[j];
  }
  for (const double value_j : coefficients) {
    if (!std::isfinite(value_j)) return false;
  }
  b = std::move(coefficients);
  binding = std::min(positive_multipliers, k);
  return true;
}

// The solver's state over the rounds.
class Solver {
 public:
  explicit Solver(const Design& pr) : pr_(pr) {}

  // Minimizes f over the constraints of the records in `subset`, from b
  // (made feasible for them by a shift of the constant). `scale_perp` is
  // |y - X b_ls|, the part of |e| no step changes; steps with |X d| below
  // `floor` count as none. False at the step limit.
  bool solve(const std::vector<std::size_t>& subset, std::span<const double> b_ls,
             double scale_perp, double floor, std::vector<double>& b, std::int32_t& iterations,
             std::size_t& binding) {
    const std::size_t k = pr_.k_;
    const double s = pr_.s_;
    const std::size_t count = subset.size();
    subset_ = &subset;
    e_.resize(count);
    size_.resize(count);
    crow_all_.assign(count * k, 0.0);
    std::vector<double> row(k);
    for (std::size_t r = 0; r < count; ++r) {
      for (std::size_t j = 0; j < k; ++j) row[j] = s * pr_.x(subset[r], j);
      pr_.forward(row);
      std::copy(row.begin(), row.end(), crow_all_.begin() + static_cast<std::ptrdiff_t>(r * k));
    }
    working_.clear();
    dual_start(subset, b_ls, b);
    // Feasible start: the constant moved so that the most violated candidate
    // is on the bound.
    double lowest = 0.0;
    for (std::size_t r = 0; r < count; ++r) {
      double sz = 0.0;
      if (pr_.scaled_rows_) {
        lowest = std::min(lowest, s * pr_.residual(subset[r], b, sz) / pr_.x_.data[subset[r]]);
      } else {
        lowest = std::min(lowest, s * pr_.residual(subset[r], b, sz));
      }
    }
    b[0] += s * lowest;

    const std::size_t step_limit = STEPS_PER_COLUMN * (k + 1) + STEPS_PER_CANDIDATE * count;
    int loose_run = 0;
    int polished = 0;
    bool at_minimum = false;  // b minimizes f on the flat of the working set
    std::vector<double> q(k), d(k);
    for (std::size_t step = 0; step < step_limit; ++step) {
      ++iterations;
      // Residuals of the candidates, the ones on the bound; q = R^-T X'e.
      on_bound_.clear();
      const double spread = pr_.spread(b);
      for (std::size_t r = 0; r < count; ++r) {
        e_[r] = pr_.residual(subset[r], b, size_[r]);
        if (s * e_[r] <= BOUND_ROUNDING_UNITS * EPS * (size_[r] + spread)) on_bound_.push_back(r);
      }
      for (std::size_t j = 0; j < k; ++j) {
        double sum = pr_.c_[j];
        for (std::size_t l = 0; l < k; ++l) sum -= pr_.g_[j * k + l] * b[l];
        q[j] = sum;
      }
      pr_.forward(q);
      const double e_norm = std::hypot(scale_perp, norm(q));
      const double small = std::max(STOP_TOLERANCE * e_norm, floor);

      if (!at_minimum) {
        // The step to the minimum on the flat of the working set (its
        // records held at residual 0), to the first candidate it blocks on;
        // a step that is not blocked lands on the minimum (with as many
        // working records as coefficients, the point they determine,
        // exactly as solved).
        const bool vertex = flat_step(subset, q, b, d);
        const double d_norm = norm(d);
        pr_.back(d);
        const std::size_t blocking = ratio_test(d, working_, b, k, vertex ? &vertex_ : nullptr);
        if (blocking == count) {
          at_minimum = true;
        } else if (!join(blocking)) {
          at_minimum = true;  // dependent on the working rows: the cone decides
        }
        if (d_norm > 0.0) continue;  // the residuals again at the new point
      }

      // At the minimum on the flat: the projection of q on the cone of the
      // records on the bound. Zero: the KKT point (after the final exact
      // solves on the records with positive multipliers). Otherwise its
      // step, the records with positive multipliers kept as the working set.
      const std::size_t m = on_bound_.size();
      crow_.assign(m * k, 0.0);
      for (std::size_t r = 0; r < m; ++r) {
        std::copy(crow_all_.begin() + static_cast<std::ptrdiff_t>(on_bound_[r] * k),
                  crow_all_.begin() + static_cast<std::ptrdiff_t>((on_bound_[r] + 1) * k),
                  crow_.begin() + static_cast<std::ptrdiff_t>(r * k));
      }
      nnls_.run(crow_, m, k, q);
      const double v_norm = norm(nnls_.v);
      loose_run = v_norm <= LOOSE_STOP_TOLERANCE * e_norm ? loose_run + 1 : 0;
      working_.clear();
      for (const std::size_t l : nnls_.positive) working_.push_back(on_bound_[l]);
      at_minimum = false;
      if (v_norm <= small || loose_run >= LOOSE_STOPS_IN_A_ROW) {
        if (polished >= POLISH_STEPS) {
          binding = working_.size();
          return true;
        }
        ++polished;
        continue;
      }
      d = nnls_.v;
      pr_.back(d);
      factor_working();
      const std::size_t blocking = ratio_test(d, on_bound_, b, k, nullptr);
      if (blocking != count) join(blocking);
    }
    return false;
  }

 private:
  // The least-distance form of the candidates' problem, solved through
  // non-negative least squares (Lawson and Hanson, ch. 23): with u = R (b_ls
  // - b), f = |e_ls|^2/2 + |u|^2/2 and the constraints read c_i'u >= h_i =
  // -s e_ls_i. With E the columns (c_i, h_i) and f = (0, ..., 0, 1), the
  // residual r = E lambda - f of min |E lambda - f|, lambda >= 0, gives u =
  // -r(1:k)/r(k+1). The records with positive lambda, linearly independent,
  // start the working set. Leaves b and the working set as they are when the
  // candidates' least-squares residuals differ in size by more than
  // DUAL_RANGE, when r(k+1) is not negative (degenerate to rounding), or when
  // the solution is not feasible (and its binding records on the bound) to
  // DUAL_FEASIBILITY: the steps then start from b.
  void dual_start(const std::vector<std::size_t>& subset, std::span<const double> b_ls,
                  std::vector<double>& b) {
    const std::size_t k = pr_.k_;
    const std::size_t count = subset.size();
    const std::size_t k1 = k + 1;
    std::vector<double> h(count);
    double h_max = 0.0;
    for (std::size_t r = 0; r < count; ++r) {
      double sz = 0.0;
      h[r] = -pr_.s_ * pr_.residual(subset[r], b_ls, sz);
      h_max = std::max(h_max, std::abs(h[r]));
    }
    if (!(h_max > 0.0)) return;
    // Least-squares residuals of very different sizes (one response far
    // from the others): the centre's rounding would swamp the small ones.
    {
      std::vector<double> magnitudes(count);
      for (std::size_t r = 0; r < count; ++r) magnitudes[r] = std::abs(h[r]);
      std::nth_element(magnitudes.begin(),
                       magnitudes.begin() + static_cast<std::ptrdiff_t>(count / 2),
                       magnitudes.end());
      if (!(magnitudes[count / 2] * DUAL_RANGE > h_max)) return;
    }
    // h scaled (by a power of two) so that the solution u gamma is near 1 in
    // norm: |u| = |X (b_ls - b)| is about sqrt(n) times the constraints'
    // scale.
    int exponent = 0;
    std::frexp(h_max * std::sqrt(static_cast<double>(pr_.n_)), &exponent);
    const double gamma = std::ldexp(1.0, -exponent);
    crow_.assign(count * k1, 0.0);
    for (std::size_t r = 0; r < count; ++r) {
      std::copy(crow_all_.begin() + static_cast<std::ptrdiff_t>(r * k),
                crow_all_.begin() + static_cast<std::ptrdiff_t>((r + 1) * k),
                crow_.begin() + static_cast<std::ptrdiff_t>(r * k1));
      crow_[r * k1 + k] = gamma * h[r];
    }
    std::vector<double> f(k1, 0.0);
    f[k] = 1.0;
    nnls_.run(crow_, count, k1, f);
    // v = f - E lambda = -r.
    const double tail = nnls_.v[k];
    if (!(tail > 0.0) || nnls_.positive.size() > k) return;
    std::vector<double> u(k);
    for (std::size_t j = 0; j < k; ++j) u[j] = -nnls_.v[j] / tail / gamma;
    std::vector<double> q_ls(pr_.c_);
    pr_.forward(q_ls);
    for (std::size_t j = 0; j < k; ++j) u[j] = q_ls[j] - u[j];  // R b
    pr_.back(u);
    for (std::size_t j = 0; j < k; ++j) {
      if (!std::isfinite(u[j])) return;
    }
    // Kept only when feasible for the candidates to DUAL_FEASIBILITY of
    // their sizes: on data of very different scales (one response far from
    // the others) the least-squares centre carries rounding of that size.
    // The records with positive multipliers must be on the bound to the
    // same fraction.
    const double spread = pr_.spread(u);
    std::vector<bool> binding_record(count, false);
    for (const std::size_t l : nnls_.positive) binding_record[l] = true;
    for (std::size_t r = 0; r < count; ++r) {
      double sz = 0.0;
      const double se = pr_.s_ * pr_.residual(subset[r], u, sz);
      const double tolerance = DUAL_FEASIBILITY * (sz + spread);
      if (!(se >= -tolerance) || (binding_record[r] && !(se <= tolerance))) return;
    }
    b = std::move(u);
    for (const std::size_t l : nnls_.positive) working_.push_back(l);
  }

  // The step d (as v = R d) from b to the minimum of f on the flat where the
  // working records have residual 0: with C_W' = Q [R1; 0] and Q'q =
  // (t1, t2), v = Q (R1^-T s e_W, t2). With as many working records as
  // coefficients the flat is a point, solved for directly from their
  // responses (no rounding of b carried along). Working records whose rows
  // turn out dependent on earlier ones are let go.
  bool flat_step(const std::vector<std::size_t>& subset, std::span<const double> q,
                 std::span<const double> b, std::vector<double>& v) {
    const std::size_t k = pr_.k_;
    for (;;) {
      factor_working();
      const std::size_t c = working_.size();
      std::size_t dependent = c;
      for (std::size_t l = 0; l < c && dependent == c; ++l) {
        if (!(std::abs(flat_.r(l, l)) > DEPENDENT_UNITS * EPS * row_norm(working_[l])))
          dependent = l;
      }
      if (dependent == c) break;
      working_.erase(working_.begin() + static_cast<std::ptrdiff_t>(dependent));
    }
    const std::size_t c = working_.size();
    if (c == k) {
      // The flat is a point: v = R (b_vertex - b), R = L' D^-1.
      solve_vertex(subset);
      v.assign(k, 0.0);
      for (std::size_t i = 0; i < k; ++i) {
        double sum = 0.0;
        for (std::size_t j = i; j < k; ++j)
          sum += pr_.factor_[j * k + i] * ((vertex_[j] - b[j]) / pr_.scale_[j]);
        v[i] = sum;
      }
      return true;
    }
    v.assign(q.begin(), q.end());
    flat_.apply(v, false);
    for (std::size_t l = 0; l < c; ++l) {
      double sum = pr_.s_ * e_[working_[l]];
      for (std::size_t t = 0; t < l; ++t) sum -= flat_.r(t, l) * v[t];
      v[l] = sum / flat_.r(l, l);
    }
    flat_.apply(v, true);
    return false;
  }

  // vertex_ = the point where the k working records have residual 0: their
  // rows of X against their responses, by Gaussian elimination with
  // partial pivoting (exact where the rows are, e.g. a single constant).
  void solve_vertex(const std::vector<std::size_t>& subset) {
    const std::size_t k = pr_.k_;
    std::vector<double>& a = vertex_a_;
    a.assign(k * k, 0.0);
    vertex_.assign(k, 0.0);
    for (std::size_t l = 0; l < k; ++l) {
      const std::size_t i = subset[working_[l]];
      for (std::size_t j = 0; j < k; ++j) a[l * k + j] = pr_.x(i, j);
      vertex_[l] = pr_.y_[i] * pr_.y_scale_;
    }
    for (std::size_t col = 0; col < k; ++col) {
      std::size_t pivot = col;
      for (std::size_t r = col + 1; r < k; ++r) {
        if (std::abs(a[r * k + col]) > std::abs(a[pivot * k + col])) pivot = r;
      }
      if (pivot != col) {
        for (std::size_t j = 0; j < k; ++j) std::swap(a[col * k + j], a[pivot * k + j]);
        std::swap(vertex_[col], vertex_[pivot]);
      }
      const double diagonal = a[col * k + col];
      if (diagonal == 0.0) continue;
      for (std::size_t r = col + 1; r < k; ++r) {
        const double factor = a[r * k + col] / diagonal;
        if (factor == 0.0) continue;
        for (std::size_t j = col; j < k; ++j) a[r * k + j] -= factor * a[col * k + j];
        vertex_[r] -= factor * vertex_[col];
      }
    }
    for (std::size_t r = k; r-- > 0;) {
      double sum = vertex_[r];
      for (std::size_t j = r + 1; j < k; ++j) sum -= a[r * k + j] * vertex_[j];
      vertex_[r] = a[r * k + r] != 0.0 ? sum / a[r * k + r] : 0.0;
    }
  }

  // Householder QR of C_W' (k-by-|W|) into flat_.
  void factor_working() { flat_.factor(crow_all_, pr_.k_, working_); }

  double row_norm(std::size_t r) const {
    return norm(std::span<const double>(crow_all_.data() + r * pr_.k_, pr_.k_));
  }

  // Moves b along d as far as the first candidate outside `held` that the
  // step would make infeasible; returns it, or the number of candidates
  // when the whole step is taken (to `destination` when given, the exact
  // end of the step). The crossing is found from the end of the step that
  // is the smaller in scale (sum_j |b_j| max|x_j|): after a step of the
  // scale of a far response the records of ordinary scale are resolved at
  // the other end, as s e_r(end) + t rate_r = 0 back from it.
  std::size_t ratio_test(std::span<const double> d, const std::vector<std::size_t>& held,
                         std::vector<double>& b, std::size_t k,
                         const std::vector<double>* destination) {
    const double s = pr_.s_;
    const std::size_t count = e_.size();
    end_.assign(b.begin(), b.end());
    if (destination != nullptr) {
      end_ = *destination;
    } else {
      for (std::size_t j = 0; j < k; ++j) end_[j] += d[j];
    }
    const bool backward = pr_.spread(end_) < pr_.spread(b);
    held_flag_.assign(count, false);
    for (const std::size_t r : held) held_flag_[r] = true;
    double alpha = 1.0;  // forward: the step taken
    double back = 0.0;   // backward: the step back from the end
    std::size_t blocking = count;
    for (std::size_t r = 0; r < count; ++r) {
      if (held_flag_[r]) continue;
      double xd = 0.0;
      double bound = 0.0;
      for (std::size_t j = 0; j < k; ++j) {
        const double t = pr_.x((*subset_)[r], j) * d[j];
        xd += t;
        bound += std::abs(t);
      }
      const double rate = s * xd;  // decrease of s e per unit step
      if (!(rate > BOUND_ROUNDING_UNITS * EPS * bound)) continue;
      if (backward) {
        double sz = 0.0;
        const double se_end = s * pr_.residual((*subset_)[r], end_, sz);
        if (!(se_end < 0.0)) continue;
        const double t = std::min(1.0, -se_end / rate);
        if (t > back) {
          back = t;
          blocking = r;
        }
      } else {
        const double ratio = std::max(0.0, s * e_[r]) / rate;
        if (ratio < alpha) {
          alpha = ratio;
          blocking = r;
        }
      }
    }
    if (backward) {
      for (std::size_t j = 0; j < k; ++j) b[j] = end_[j] - back * d[j];
    } else if (blocking == count) {
      b = end_;
    } else {
      for (std::size_t j = 0; j < k; ++j) b[j] += alpha * d[j];
    }
    return blocking;
  }

  // Adds candidate r to the working set unless its row depends on the
  // working rows; false then.
  bool join(std::size_t r) {
    if (std::find(working_.begin(), working_.end(), r) != working_.end()) return false;
    if (working_.size() >= pr_.k_) return false;
    working_.push_back(r);
    factor_working();
    const std::size_t c = working_.size();
    if (!(std::abs(flat_.r(c - 1, c - 1)) > DEPENDENT_UNITS * EPS * row_norm(r))) {
      working_.pop_back();
      return false;
    }
    return true;
  }

  const Design& pr_;
  const std::vector<std::size_t>* subset_ = nullptr;  // the candidates of the current solve
  Nnls nnls_;
  std::vector<double> e_, size_, crow_, crow_all_, vertex_, vertex_a_, end_;
  GrowingQr flat_;  // of C_W', the working records' columns
  std::vector<std::size_t> on_bound_, working_;
  std::vector<bool> held_flag_;
};

// `count`: the records' count in the log-likelihood (their weights' sum
// with case weights, whose square roots then scale the rows of x and y:
// `scaled_rows`, the first column holding the root weights, all positive).
Limit solve(quor::ColumnMajor x, std::span<const double> y, int side, double count = -1.0,
            bool scaled_rows = false) {
  const std::size_t n = x.rows;
  const std::size_t p = x.cols;
  if (side != 1 && side != -1) return failure(Status::invalid_data, "side must be +1 or -1");
  if (p == 0) return failure(Status::invalid_data, "the design has no columns");
  if (x.data.size() < n * p || y.size() != n) {
    return failure(Status::invalid_data, "the design and the responses differ in size");
  }
  if (n < p) return failure(Status::invalid_data, "fewer records than coefficients");
  for (std::size_t i = 0; i < n * p; ++i) {
    if (!std::isfinite(x.data[i]))
      return failure(Status::invalid_data, "a design value is not finite");
  }
  double y_max = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(y[i])) return failure(Status::invalid_data, "a response is not finite");
    y_max = std::max(y_max, std::abs(y[i]));
    if (!scaled_rows && x.data[i] != 1.0)
      return failure(Status::invalid_data, "the first design column is not all ones");
  }

  // The responses scaled by a power of two (exactly) to a largest magnitude
  // in [1, 2), so that no sum of squares overflows; b and omega are scaled
  // back at the end.
  Design pr(x, y, side);
  pr.n_ = n;
  pr.scaled_rows_ = scaled_rows;
  int y_exponent = 0;
  if (y_max > 0.0) {
    std::frexp(y_max, &y_exponent);
    y_exponent -= 1;
  }
  pr.y_scale_ = std::ldexp(1.0, -y_exponent);
  const double y_max_scaled = y_max * pr.y_scale_;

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
      for (std::size_t i = 0; i < len; ++i) sum += cj[i] * (y[start + i] * pr.y_scale_);
      c_full[j] += sum;
    }
  }

  // The Cholesky factor of the equilibrated X'X column by column, leaving
  // out columns dependent on the kept earlier ones.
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
  pr.col_max_.assign(k, 0.0);
  for (std::size_t a = 0; a < k; ++a) {
    const double* column = x.data.data() + pr.cols_[a] * n;
    for (std::size_t i = 0; i < n; ++i)
      pr.col_max_[a] = std::max(pr.col_max_[a], std::abs(column[i]));
  }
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
  // |y - X b_ls|, the part of |e| no step changes, and the rounding level
  // of the responses, below which no change of the fitted values counts.
  const double scale_perp = std::sqrt(ls.sum_of_squares);
  const double rounding_floor =
      EXACT_FIT_UNITS * EPS * y_max_scaled * std::sqrt(static_cast<double>(n));

  // The first point where the least-distance start does not apply: the
  // constant at the extreme response of the candidates, the other
  // coefficients 0 (feasible for them, and of the scale of the answer
  // whatever the scale of the least-squares solution).
  std::vector<double> b(k, 0.0);
  {
    // (With scaled rows the responses in the units of the constant.)
    const auto level = [&](std::size_t i) { return scaled_rows ? y[i] / x.data[i] : y[i]; };
    double extreme = level(subset[0]);
    for (const std::size_t i : subset)
      extreme = side > 0 ? std::min(extreme, level(i)) : std::max(extreme, level(i));
    b[0] = extreme * pr.y_scale_;
  }

  Solver solver(pr);
  Limit result;
  std::size_t binding = 0;
  Pass final_pass;
  // Wide designs: the dual in the null space of X', kept when every residual
  // has its sign to a small fraction of the scale (otherwise the steps below
  // solve the problem from the start).
  bool wide = false;
  if (k >= WIDE_MIN_COLUMNS && n > k && (n - k) * WIDE_RATIO <= k) {
    std::vector<double> b_wide(b);
    std::int32_t steps = 0;
    if (wide_limit(pr, b_wide, steps, binding)) {
      Extremes none(0);
      const Pass pass = full_pass(pr, b_wide, false, subset, none);
      const double rms = std::sqrt(pass.sum_of_squares / static_cast<double>(n));
      if (pass.beyond_rounding <= WIDE_SIGN_TOLERANCE * rms) {
        wide = true;
        b = std::move(b_wide);
        final_pass = pass;
        ++result.rounds;
      }
    }
    result.iterations += steps;
  }
  for (; !wide;) {
    ++result.rounds;
    if (!solver.solve(subset, b_ls, scale_perp, rounding_floor, b, result.iterations, binding)) {
      return failure(Status::invalid_data,
                     "the half-normal limit: the constrained least squares reached its step limit");
    }
    // Up to `batch` more violated records per round, twice as many each
    // round (so a configuration needing many candidates, such as many tied
    // records with different rows, takes few passes).
    Extremes violated(
        std::min(n, batch << std::min<std::int32_t>(result.rounds - 1, MAX_BATCH_DOUBLINGS)));
    final_pass = full_pass(pr, b, false, subset, violated);
    if (violated.add_to(subset) == 0) break;
  }
  // Candidates left infeasible beyond rounding (possible only where one
  // response is so far from the others that the gradient's rounding hides
  // their scale): the constant is moved so that every residual has its sign.
  if (final_pass.beyond_rounding > 0.0) {
    if (scaled_rows) {
      double least_root = 1.0;
      for (std::size_t i = 0; i < n; ++i) least_root = std::min(least_root, x.data[i]);
      b[0] -= side * (final_pass.beyond_rounding / least_root);
    } else {
      b[0] -= side * final_pass.beyond_rounding;
    }
    Extremes none(0);
    final_pass = full_pass(pr, b, false, subset, none);
  }

  const double dn = count >= 0.0 ? count : static_cast<double>(n);
  const double m_scaled = final_pass.sum_of_squares / dn;
  if (!(std::sqrt(m_scaled) > EXACT_FIT_UNITS * EPS * y_max_scaled)) {
    return failure(Status::exact_fit,
                   "the one-signed residuals are all zero: the likelihood is unbounded");
  }
  result.ok = true;
  result.side = side;
  result.active = static_cast<std::int32_t>(final_pass.on_bound);
  result.binding = static_cast<std::int32_t>(binding);
  result.omega = std::ldexp(std::sqrt(m_scaled), y_exponent);
  result.m = std::ldexp(m_scaled, 2 * y_exponent);
  result.max_violation = std::ldexp(final_pass.max_violation, y_exponent);
  result.b.assign(p, 0.0);
  for (std::size_t a = 0; a < k; ++a)
    result.b[pr.cols_[a]] = std::ldexp(b[a], y_exponent) + 0.0;  // -0 as +0
  result.dropped = std::move(dropped);
  result.log_likelihood = dn * LOG_LIKELIHOOD_CONSTANT -
                          0.5 * dn * (std::log(m_scaled) + 2.0 * y_exponent * std::numbers::ln2);
  return result;
}

// Phi^-1(F(z)) for F(z) = 2 Phi(z) - 1, z > 0: the lower tail erf(z/sqrt 2)
// while it is at most 1/2 (z up to 0.674...), else the upper tail
// 2 Phi(-z) = erfc(z/sqrt 2), each on the log scale where it underflows.
double positive_side(double z) {
  constexpr double LOWER_UP_TO = 0.6744897501960817;           // Phi^-1(3/4)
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

Limit limit(quor::ColumnMajor x, std::span<const double> y, int side,
            std::span<const double> weights) {
  if (weights.empty()) return limit(x, y, side);
  const std::size_t n = x.rows;
  const std::size_t p = x.cols;
  if (weights.size() != n || y.size() != n || x.data.size() < n * p) {
    return failure(Status::invalid_data,
                   "the design, the responses and the weights differ in size");
  }
  try {
    // min sum w_i e_i^2 subject to side e_i >= 0 is the unweighted problem
    // of the rows scaled by sqrt(w_i) (the signs of the residuals are
    // kept), over the records of positive weight; m divides by sum w_i.
    std::size_t kept = 0;
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!std::isfinite(weights[i]) || weights[i] < 0.0)
        return failure(Status::invalid_data, "a weight is negative or not finite");
      if (weights[i] > 0.0) ++kept;
      sum += weights[i];
    }
    std::vector<double> xs(kept * p), ys(kept);
    for (std::size_t i = 0, r = 0; i < n; ++i) {
      if (!(weights[i] > 0.0)) continue;
      const double root = std::sqrt(weights[i]);
      for (std::size_t j = 0; j < p; ++j) xs[j * kept + r] = x.data[j * n + i] * root;
      ys[r] = y[i] * root;
      if (x.data[i] != 1.0)
        return failure(Status::invalid_data, "the first design column is not all ones");
      ++r;
    }
    return solve(quor::ColumnMajor{xs, kept, p}, ys, side, sum, true);
  } catch (const std::bad_alloc&) {
    return failure(Status::no_storage, "no storage for the half-normal limit");
  }
}

std::vector<double> centred(const Limit& limit) {
  if (!limit.ok) return {};
  const double omega = limit.omega;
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
