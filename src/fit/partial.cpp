// The sums a part of the records contributes to each pass of the fit, and
// the analysis that a host holding the parts drives from their totals.
#include "skewreg/partial.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "design.hpp"
#include "expected.hpp"
#include "fit_internal.hpp"
#include "pool.hpp"
#include "quor.hpp"
#include "robust.hpp"
#include "symxinv.hpp"

namespace skewreg {

// A part's blocks are counted from its own first record. Parts cut at multiples of this constant
// therefore have the same block boundaries as the whole data, so the two values may only change
// together.
static_assert(static_cast<std::size_t>(PART_BLOCK_RECORDS) == fit::Blocking{}.block_size,
              "parts keep the in-memory fit's blocks");

namespace {

// Fills the covariance and standard errors that sandwich cannot form, so that they are never
// mistaken for computed zeros.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double EPS = std::numeric_limits<double>::epsilon();
// As the in-memory start: the clipped skewness start, the exact-fit rule.
constexpr double GAMMA1_BOUND = 0.9900000095367432;
// Slightly inside GAMMA1_BOUND. A starting gamma1 of 1.3 becomes 0.99 and one of -1.3 becomes
// -0.99, while 0.990000005 lies between the two constants and is left as it is.
constexpr double GAMMA1_CLIP = 0.99;
// Multiplies EPS and a bound on the response's magnitude. With a bound of 1, residuals whose root
// mean square is below about 3.6e-15 count as rounding, and the fit as exact.
constexpr double EXACT_FACTOR = 16.0;
// As the in-memory fit of a whole design: the centred covariates'
// correlations need squared Cholesky pivots of at least COLLINEAR_PIVOT to
// be fitted without orthogonalizing.
constexpr double COLLINEAR_PIVOT = 1e-8;
// Record counts are passed to the minimizer as 32-bit integers, so run refuses larger ones before
// minimize casts them.
constexpr std::int64_t INT32_LIMIT = std::numeric_limits<std::int32_t>::max();
// Records whose scores are formed at once before they join their clusters'
// sums in record order.
constexpr std::size_t CLUSTER_CHUNK = std::size_t{1} << 16;

// The coefficients of a design of `covariates` covariates, with or without
// the constant.
std::size_t coefficients(std::int32_t covariates, bool constant) {
  // A negative count is taken as 0 so that the size functions are defined for it; the passes
  // themselves refuse it in size_problem. Three covariates give 4 coefficients with the constant
  // and 3 without it.
  return static_cast<std::size_t>(std::max(covariates, 0)) + (constant ? 1 : 0);
}

// Tests the signs before anything is cast to unsigned, then compares the length with records times
// width, the width being the coefficients plus the response. Ten records of 2 covariates with the
// constant need 10 * 4 = 40 values. A part of no records and no values passes, so each pass must
// cope with n = 0.
Problem size_problem(std::size_t values, Count records, std::int32_t covariates, bool constant) {
  if (records < 0) return {Status::invalid_data, "a part cannot hold a negative count of records"};
  if (covariates < 0) return {Status::invalid_data, "the number of covariates cannot be negative"};
  const auto width = static_cast<std::uint64_t>(coefficients(covariates, constant)) + 1;
  if (static_cast<std::uint64_t>(records) * width != values) {
    return {Status::invalid_data,
            "the part holds " + std::to_string(values) + " values, not " + std::to_string(records) +
                " records of " + std::to_string(width) +
                (constant ? " (constant, covariates, response)" : " (covariates, response)")};
  }
  return {};
}

// A point holds the coefficients in column order, then sigma, then gamma1, hence the 2 added. The
// passes index it without further checks.
Problem point_problem(std::span<const double> cp, std::int32_t covariates, bool constant) {
  const std::size_t np = coefficients(covariates, constant) + 2;
  if (cp.size() != np) {
    return {Status::invalid_data,
            "the point holds " + std::to_string(cp.size()) + " values, not " + std::to_string(np)};
  }
  return {};
}

// A part's blocked pass: the in-memory fit's blocks, kernels and threads.
template <class Pass>
Problem blocked_pass(std::size_t n, std::size_t p, std::int32_t threads, bool constant,
                     const Pass& pass) {
  if (threads < 1) {
    return {Status::invalid_data, "threads must be 1 or more, not " + std::to_string(threads)};
  }
  // The buffer and the pool are made inside the guarded call, so a throw while obtaining them is
  // treated like one from the pass itself. `blocked` only refers to both, so a pass must not keep
  // it after returning.
  return fit::guarded([&] {
    const fit::Blocking& blocking = fit::current_blocking();
    const std::size_t block_size = std::max<std::size_t>(blocking.block_size, 1);
    // Sized for at least one record even when n is 0, and for a block size of at least 1, so
    // neither argument can be zero.
    std::vector<double> block_sums(
        quor::blocked_sums_size(std::max<std::size_t>(n, 1), p, block_size));
    fit::Pool pool(fit::threads_for(n, p, threads, blocking));
    quor::Blocked blocked{block_size, &pool, block_sums, quor::Kernels::accurate};
    blocked.constant = constant;
    pass(static_cast<const quor::Blocked&>(blocked));
  });
}

}  // namespace

// The layout is the record count, p + 1 column sums, the packed lower triangle of xᵀx, p values of
// xᵀy, yᵀy, and p + 1 largest magnitudes. For p = 2 that is 1 + 3 + 3 + 2 + 1 + 3 = 13. The
// pointers in moment_sums, the split in combine_moment_sums and the reads in read_moments all
// depend on this order.
std::size_t moment_sums_size(std::int32_t covariates, bool constant) {
  const std::size_t p = coefficients(covariates, constant);
  return 1 + (p + 1) + p * (p + 1) / 2 + p + 1 + (p + 1);
}

// Continues the sums it is given. Passing the parts through one vector in record order performs
// the same additions, in the same order, as a single pass over all the records, whereas
// combine_moment_sums adds subtotals and may round differently.
Problem moment_sums(std::span<const double> xy, Count records, std::int32_t covariates,
                    std::vector<double>& sums, bool constant) {
  if (Problem pr = size_problem(xy.size(), records, covariates, constant)) return pr;
  const auto n = static_cast<std::size_t>(records);
  const std::size_t p = coefficients(covariates, constant);
  const std::size_t width = moment_sums_size(covariates, constant);
  // Only a vector of the wrong size is reset. One of the right size is carried on from, so a
  // caller starting a new total must clear it first.
  if (sums.size() != width) sums.assign(width, 0.0);
  double* const column_sums = sums.data() + 1;
  double* const xtx = column_sums + (p + 1);
  double* const xty = xtx + p * (p + 1) / 2;
  double* const yty = xty + p;
  double* const largest = yty + 1;
  sums[0] = sums[0] + static_cast<double>(n);
  const auto col = [&](std::size_t j) { return xy.data() + j * n; };  // 0-based, p the response
  for (std::size_t j = 0; j <= p; ++j) {
    double s = column_sums[j];
    double m = largest[j];
    for (std::size_t i = 0; i < n; ++i) {
      const double v = col(j)[i];
      s += v;
      // A NaN or infinity still enters the column sum and shows there, but it is kept out of the
      // largest magnitude, from which the scale exponents are later taken.
      if (std::isfinite(v)) m = std::max(m, std::fabs(v));
    }
    column_sums[j] = s;
    largest[j] = m;
  }
  // xᵀx and xᵀy record by record, as the in-memory start sums them.
  for (std::size_t k = 0; k < n; ++k) {
    const double yk = col(p)[k];
    for (std::size_t i = 1; i <= p; ++i) {
      const double xki = col(i - 1)[k];
      for (std::size_t j = 1; j <= i; ++j) {
        // Rows of the lower triangle one after another, with i and j counted from 1: the element
        // (3, 2) is at 3 * 2 / 2 + 2 - 1 = 4. The record loop is outermost, so each element
        // receives its terms in record order.
        double& e = xtx[i * (i - 1) / 2 + j - 1];
        e = e + xki * col(j - 1)[k];
      }
      xty[i - 1] = xty[i - 1] + xki * yk;
    }
  }
  double s = *yty;
  for (std::size_t i = 0; i < n; ++i) s += col(p)[i] * col(p)[i];
  *yty = s;
  return {};
}

// Everything is added except the trailing p + 1 magnitudes, of which the larger is kept: for p =
// 2, the first 10 of 13 values are added and the last 3 compared. The boundary is counted back
// from the shorter span, so both spans must have the full size.
void combine_moment_sums(std::int32_t covariates, std::span<double> into,
                         std::span<const double> from, bool constant) {
  const std::size_t count = std::min(into.size(), from.size());
  const std::size_t magnitudes = coefficients(covariates, constant) + 1;
  const std::size_t added = count >= magnitudes ? count - magnitudes : 0;
  for (std::size_t i = 0; i < added; ++i) into[i] = into[i] + from[i];
  for (std::size_t i = added; i < count; ++i) into[i] = std::max(into[i], from[i]);
}

// The sums of squared deviations of all columns come first, then their largest absolute deviations
// in the same column order, the response last in each half.
std::size_t column_spread_sums_size(std::int32_t covariates, bool constant) {
  return 2 * (coefficients(covariates, constant) + 1);
}

// Needs the means of the whole data, not of the part, since squares about different means cannot
// be added across parts. Like moment_sums, it carries on from a vector of the right size and
// resets any other.
Problem column_spread_sums(std::span<const double> xy, Count records, std::int32_t covariates,
                           std::span<const double> means, std::vector<double>& sums,
                           bool constant) {
  if (Problem pr = size_problem(xy.size(), records, covariates, constant)) return pr;
  const auto n = static_cast<std::size_t>(records);
  const std::size_t cols = coefficients(covariates, constant) + 1;
  if (means.size() != cols) {
    return {Status::invalid_data, "the means hold " + std::to_string(means.size()) +
                                      " values, not " + std::to_string(cols)};
  }
  if (sums.size() != 2 * cols) sums.assign(2 * cols, 0.0);
  for (std::size_t c = 0; c < cols; ++c) {
    const double* const v = xy.data() + c * n;
    const double m = means[c];
    // As the in-memory fit sums a column's squared deviations.
    double ss = sums[c];
    double largest = sums[cols + c];
    for (std::size_t i = 0; i < n; ++i) {
      ss += (v[i] - m) * (v[i] - m);
      if (std::isfinite(v[i])) largest = std::max(largest, std::fabs(v[i] - m));
    }
    sums[c] = ss;
    sums[cols + c] = largest;
  }
  return {};
}

// The first half of the layout is added and the second takes the larger value. Capping the count
// at 2 * cols leaves whatever follows in a longer span untouched.
void combine_column_spread_sums(std::int32_t covariates, std::span<double> into,
                                std::span<const double> from, bool constant) {
  const std::size_t cols = coefficients(covariates, constant) + 1;
  const std::size_t count = std::min({into.size(), from.size(), 2 * cols});
  for (std::size_t i = 0; i < count; ++i) {
    into[i] = i < cols ? into[i] + from[i] : std::max(into[i], from[i]);
  }
}

// Overwrites the records with (v - mean) * 2^-exponent, the response's column included. With mean
// 1000 and exponent 3, the value 1024 becomes 24 and then 3. Applying it twice would shift and
// scale again, so each part must go through it exactly once, and sums taken earlier no longer
// describe the part.
Problem transform_part(std::span<double> xy, Count records, std::int32_t covariates,
                       std::span<const double> means, std::span<const int> exponents,
                       bool constant) {
  if (Problem pr = size_problem(xy.size(), records, covariates, constant)) return pr;
  const auto n = static_cast<std::size_t>(records);
  const std::size_t cols = coefficients(covariates, constant) + 1;
  if (means.size() != cols || exponents.size() != cols) {
    return {Status::invalid_data, "the transformation holds " + std::to_string(means.size()) +
                                      " means and " + std::to_string(exponents.size()) +
                                      " exponents, not " + std::to_string(cols) + " of each"};
  }
  for (std::size_t c = 0; c < cols; ++c) {
    double* const v = xy.data() + c * n;
    const double m = means[c];
    // The exponent is divided out, hence the sign. Scaling by a power of two changes no digits of
    // the mantissa unless the result leaves the normal range, and an exponent of 0 leaves the
    // centred value as it is.
    const int b = -exponents[c];
    // As the in-memory fit copies a centred and rescaled column.
    for (std::size_t i = 0; i < n; ++i) v[i] = std::ldexp(v[i] - m, b);
  }
  return {};
}

// The sums of squared and cubed residuals about `beta`, from which start_of takes sigma and
// gamma1. They are continued from a vector of the right size, so parts may be chained in record
// order.
Problem residual_power_sums(std::span<const double> xy, Count records, std::int32_t covariates,
                            std::span<const double> beta, std::vector<double>& sums,
                            bool constant) {
  if (Problem pr = size_problem(xy.size(), records, covariates, constant)) return pr;
  const auto n = static_cast<std::size_t>(records);
  const std::size_t p = coefficients(covariates, constant);
  if (beta.size() != p) {
    return {Status::invalid_data, "the coefficients hold " + std::to_string(beta.size()) +
                                      " values, not " + std::to_string(p)};
  }
  if (sums.size() != RESIDUAL_POWER_SUMS) sums.assign(RESIDUAL_POWER_SUMS, 0.0);
  double ss = sums[0];
  double sc = sums[1];
  for (std::size_t k = 0; k < n; ++k) {
    double fitted = 0.0;
    for (std::size_t j = 0; j < p; ++j) fitted = fitted + xy[j * n + k] * beta[j];
    const double r = xy[p * n + k] - fitted;
    ss = ss + r * r;
    // The cube keeps the residual's sign: a residual of -2 adds 4 to the first sum and -8 to the
    // second.
    sc = sc + (r * r) * r;
  }
  sums = {ss, sc};
  return {};
}

// With `per_block` the result is one slot of DEVIANCE_SUMS values for each block, which a host can
// join in record order and pass to fold_sums; otherwise the slots are folded here. Unlike
// moment_sums, this starts afresh on each call.
Problem deviance_sums(std::span<const double> xy, Count records, std::int32_t covariates,
                      std::span<const double> cp, std::vector<double>& sums, std::int32_t threads,
                      bool per_block, bool constant) {
  if (Problem pr = size_problem(xy.size(), records, covariates, constant)) return pr;
  if (Problem pr = point_problem(cp, covariates, constant)) return pr;
  const auto n = static_cast<std::size_t>(records);
  const std::size_t p = coefficients(covariates, constant);
  if (n == 0) {
    // An empty part has no blocks, so it yields no slots at all, or a total of zeros when folded.
    // The blocked pass is never started for it.
    sums.assign(per_block ? 0 : DEVIANCE_SUMS, 0.0);
    return {};
  }
  return blocked_pass(n, p, threads, constant, [&](const quor::Blocked& blocked) {
    quor::quor_dev_block_sums(cp, quor::ColumnMajor{xy.first(n * p), n, p}, xy.subspan(n * p, n),
                              blocked, sums);
    // The slots are copied first because fold_sums clears its output before reading its input.
    // Passing `sums` as both would add up zeros.
    if (!per_block) fold_sums(std::vector<double>(sums), DEVIANCE_SUMS, sums);
  });
}

std::size_t derivative_sums_size(std::int32_t covariates, bool constant) {
  return quor::derivative_sums_size(coefficients(covariates, constant));
}

// `at_zero` asks for the sums that belong to gamma1 = 0, so all parts of one evaluation must be
// given the same value, the one with which the totals are later turned into derivatives. Slots and
// folding work as in deviance_sums.
Problem derivative_sums(std::span<const double> xy, Count records, std::int32_t covariates,
                        std::span<const double> cp, bool at_zero, std::vector<double>& sums,
                        std::int32_t threads, bool per_block, bool constant) {
  if (Problem pr = size_problem(xy.size(), records, covariates, constant)) return pr;
  if (Problem pr = point_problem(cp, covariates, constant)) return pr;
  const auto n = static_cast<std::size_t>(records);
  const std::size_t p = coefficients(covariates, constant);
  const std::size_t width = derivative_sums_size(covariates, constant);
  if (n == 0) {
    sums.assign(per_block ? 0 : width, 0.0);
    return {};
  }
  return blocked_pass(n, p, threads, constant, [&](const quor::Blocked& blocked) {
    quor::quor_dev_gh_block_sums(cp, quor::ColumnMajor{xy.first(n * p), n, p}, xy.subspan(n * p, n),
                                 at_zero, blocked, sums);
    if (!per_block) fold_sums(std::vector<double>(sums), width, sums);
  });
}

// Adds consecutive slots of `width` values into one. The total is cleared before the slots are
// read, so the two must not share storage. Fewer values than one slot leave a total of zeros.
void fold_sums(std::span<const double> slots, std::size_t width, std::vector<double>& total) {
  total.assign(width, 0.0);
  if (width == 0 || slots.size() < width) return;
  quor::add_block_sums(slots, width, total);
}

// Fills a full np by np matrix, both triangles, for this part alone. It is zeroed on each call, so
// a host adds the parts' matrices with add_sums.
Problem score_outer_sums(std::span<const double> xy, Count records, std::int32_t covariates,
                         std::span<const double> cp, std::vector<double>& sums,
                         std::int32_t threads, bool constant) {
  if (Problem pr = size_problem(xy.size(), records, covariates, constant)) return pr;
  if (Problem pr = point_problem(cp, covariates, constant)) return pr;
  const auto n = static_cast<std::size_t>(records);
  const std::size_t p = coefficients(covariates, constant);
  sums.assign(cp.size() * cp.size(), 0.0);
  if (n == 0) return {};
  return blocked_pass(n, p, threads, constant, [&](const quor::Blocked& blocked) {
    quor::quor_score_outer(cp, quor::ColumnMajor{xy.first(n * p), n, p}, xy.subspan(n * p, n), sums,
                           blocked);
  });
}

// Row g of `sums` holds the np summed scores of the cluster labels[g]. A cluster with records in
// several parts appears in each part's result, and the host must add those rows by label before
// returning them: sandwich squares whole cluster sums, and summed scores of 1 and 2 contribute 9,
// not 1 + 4.
Problem cluster_score_sums(std::span<const double> xy, Count records, std::int32_t covariates,
                           std::span<const double> cp, std::span<const std::int64_t> clusters,
                           std::vector<std::int64_t>& labels, std::vector<double>& sums,
                           bool constant) {
  if (Problem pr = size_problem(xy.size(), records, covariates, constant)) return pr;
  if (Problem pr = point_problem(cp, covariates, constant)) return pr;
  const auto n = static_cast<std::size_t>(records);
  if (clusters.size() != n) {
    return {Status::invalid_data, "the clusters hold " + std::to_string(clusters.size()) +
                                      " labels, not one for each of the " + std::to_string(n) +
                                      " records"};
  }
  const std::size_t p = coefficients(covariates, constant);
  const std::size_t np = p + 2;
  labels.clear();
  sums.clear();
  return fit::guarded([&] {
    std::unordered_map<std::int64_t, std::size_t> index;
    // Bounds the memory for single records' scores at one chunk, however large the part is. With
    // 70000 records the first chunk takes 65536 and the second the remaining 4464.
    std::vector<double> scores(std::min(n, CLUSTER_CHUNK) * np);
    const quor::ColumnMajor x{xy.first(n * p), n, p};
    const std::span<const double> y = xy.subspan(n * p, n);
    for (std::size_t begin = 0; begin < n; begin += CLUSTER_CHUNK) {
      const std::size_t end = std::min(n, begin + CLUSTER_CHUNK);
      quor::quor_record_scores(cp, x, y, begin, end,
                               std::span<double>(scores).first((end - begin) * np));
      for (std::size_t i = begin; i < end; ++i) {
        // A new label gets the next free row, which is labels.size() before the push below. Labels
        // 7, 3, 7 thus go to rows 0, 1, 0. `labels` and `sums` must grow together, or the rows
        // would no longer match their labels.
        const auto [at, added] = index.try_emplace(clusters[i], labels.size());
        if (added) {
          labels.push_back(clusters[i]);
          sums.resize(sums.size() + np, 0.0);
        }
        // Taken only after the resize above, which may move the storage and would leave an earlier
        // pointer dangling.
        double* const s = sums.data() + at->second * np;
        const double* const r = scores.data() + (i - begin) * np;
        for (std::size_t j = 0; j < np; ++j) s[j] += r[j];
      }
    }
  });
}

// For totals in which every value is a sum, such as the score products or the residual powers.
// Moment and spread sums also hold maxima and need their own combine functions.
void add_sums(std::span<double> into, std::span<const double> from) {
  const std::size_t count = std::min(into.size(), from.size());
  for (std::size_t i = 0; i < count; ++i) into[i] = into[i] + from[i];
}

namespace {

// The minimizer's evaluations from the host's totals; a host that fails
// stops the minimization with its problem.
class HostSource final : public fit::Source {
 public:
  // Keeps a reference to the host, which must outlive the minimization. `records` is the count
  // over all parts, because the host's sums are already totals.
  HostSource(PartialEvaluator& host, std::size_t records, std::size_t p)
      : host_(host), records_(records), p_(p) {}

  double deviance(std::span<const double> cp) override {
    take(host_.deviance(cp, sums_), DEVIANCE_SUMS);
    return quor::quor_dev_of_sums(cp, records_, sums_);
  }

  void derivatives(std::span<const double> cp, std::span<double> gradient,
                   std::span<double> info) override {
    const std::size_t width = quor::derivative_sums_size(p_);
    // Exact comparison: only a gamma1 of precisely 0 goes straight to the limiting form. Very
    // small values try the ordinary sums first.
    const bool zero = cp[p_ + 1] == 0.0;
    take(host_.derivatives(cp, zero, sums_), width);
    // A false return at a nonzero gamma1 means that the ordinary sums gave no usable derivatives,
    // and costs a second round over the parts. When `zero` already held there is no other form to
    // try, so the result stands.
    if (quor::quor_dev_gh_of_sums(cp, records_, zero, sums_, gradient, info) || zero) return;
    // Where the quotients of gamma1 overflow, their limits at gamma1 = 0.
    take(host_.derivatives(cp, true, sums_), width);
    static_cast<void>(quor::quor_dev_gh_of_sums(cp, records_, true, sums_, gradient, info));
  }

 private:
  // The host has filled sums_ by the time this body runs, since the call is its argument. A
  // problem or a wrong count is thrown because the interface of the minimizer's source has no
  // status to return; unchecked, a short vector would be read past its end.
  void take(Problem p, std::size_t width) const {
    if (p) throw fit::Abort{std::move(p)};
    if (sums_.size() != width) {
      throw fit::Abort{Problem(Status::invalid_data, "the host returned " +
                                                         std::to_string(sums_.size()) +
                                                         " sums, not " + std::to_string(width))};
    }
  }

  PartialEvaluator& host_;
  std::size_t records_;
  std::size_t p_;
  // One buffer serves all evaluations and still holds the previous totals when it is passed to the
  // host, which must replace them.
  std::vector<double> sums_;
};

// Marks the analysis in place and keeps what it already holds, such as the settings or a fit that
// did not converge, so the caller still receives them along with the message.
Analysis& failed(Analysis& a, Status status, std::string message) {
  a.status = status;
  a.message = std::move(message);
  return a;
}

std::string refusal(const std::string& what) {
  return "the partitioned fit takes designs whose columns the fit uses as they are; " + what +
         ", which it does not do yet: fit in memory";
}

// What the moments say of the design, judged as the in-memory fit judges
// its columns.
struct Moments {
  // p counts the constant when there is one, and drops when aliased columns are removed, so later
  // steps take it from here and not from the number of covariates.
  std::size_t n = 0, p = 0;
  bool constant = true;             // column 0 the constant
  std::vector<double> column_sums;  // p + 1
  std::vector<double> packed_xtx;   // p(p+1)/2, rows
  std::vector<double> xty;          // p
  double yty = 0.0;
  std::vector<double> largest;  // p + 1
};

Problem read_moments(const std::vector<double>& s, std::size_t n, std::size_t p, bool constant,
                     Moments& m) {
  // moment_sums_size takes covariates, so the constant is taken off p again. The size is tested
  // before s[0] or anything else is read.
  const std::size_t width =
      moment_sums_size(static_cast<std::int32_t>(p) - (constant ? 1 : 0), constant);
  if (s.size() != width) {
    return {Status::invalid_data, "the host returned " + std::to_string(s.size()) +
                                      " moment sums, not " + std::to_string(width)};
  }
  m.constant = constant;
  // Compared exactly, since counts up to the 32-bit limit are exact in a double. A difference
  // means that a part was missed or counted twice.
  if (s[0] != static_cast<double>(n)) {
    return {Status::invalid_data,
            "the parts hold " + std::to_string(s[0]) + " records, not " + std::to_string(n)};
  }
  m.n = n;
  m.p = p;
  auto at = s.begin() + 1;
  // Copies the next `count` values and moves on, so the calls below must follow the layout of
  // moment_sums_size in order.
  const auto take = [&](std::vector<double>& v, std::size_t count) {
    v.assign(at, at + static_cast<std::ptrdiff_t>(count));
    at += static_cast<std::ptrdiff_t>(count);
  };
  take(m.column_sums, p + 1);
  take(m.packed_xtx, p * (p + 1) / 2);
  take(m.xty, p);
  m.yty = *at++;
  take(m.largest, p + 1);
  return {};
}

// Why the columns (centred and rescaled as the fit asked) cannot be fitted
// as they are, or empty.
std::string design_refusal(const Moments& m) {
  const double dn = static_cast<double>(m.n);
  const std::size_t p = m.p;
  const auto xtx = [&](std::size_t i, std::size_t j) {  // 0-based, j <= i
    return m.packed_xtx[(i + 1) * i / 2 + j];
  };
  // The covariates' correlations, about their means with the constant and
  // about 0 without it, as the in-memory fit's test of near-collinearity
  // takes them.
  const std::size_t first = m.constant ? 1 : 0;
  const std::size_t k = p - first;
  std::vector<double> mean(k, 0.0);
  for (std::size_t a = 0; a < k && m.constant; ++a) mean[a] = m.column_sums[a + first] / dn;
  // With fewer than two covariates there is no pair to be collinear, and neither test below is
  // made.
  if (k >= 2) {
    std::vector<double> g(k * k), l(k * k, 0.0);
    for (std::size_t a = 0; a < k; ++a) {
      for (std::size_t b = 0; b <= a; ++b) {
        // The sum of products about the means, from raw sums: x = 1, 2, 3 gives 14 - 3 * 2 * 2 =
        // 2. Without the constant the means stay 0 and the raw sum remains.
        g[a * k + b] = xtx(a + first, b + first) - dn * mean[a] * mean[b];
      }
    }
    for (std::size_t a = 0; a < k; ++a) {
      const double sa = std::sqrt(g[a * k + a]);
      // Written as a negation so that a NaN, as from the root of a negative rounding remnant, is
      // refused too. It also keeps the divisions below off zero, because b never exceeds a and row
      // b has already passed.
      if (!(sa > 0.0)) return refusal("a covariate is constant and would be left out");
      for (std::size_t b = 0; b <= a; ++b) {
        // Cholesky factorization of the correlation matrix, row by row. On the diagonal, the sum
        // left is the share of the covariate's variation that earlier ones do not explain: a
        // correlation of 0.9 between two leaves 1 - 0.81 = 0.19 and passes, while 1 - 1e-9 leaves
        // about 2e-9 and is refused.
        double sum = g[a * k + b] / (sa * std::sqrt(g[b * k + b]));
        for (std::size_t e = 0; e < b; ++e) sum -= l[a * k + e] * l[b * k + e];
        if (a == b) {
          if (!(sum >= COLLINEAR_PIVOT)) {
            return refusal(
                "covariates are (nearly) collinear and would be left out or "
                "orthogonalized");
          }
          l[a * k + a] = std::sqrt(sum);
        } else {
          l[a * k + b] = sum / l[b * k + b];
        }
      }
    }
  }
  return {};
}

// How the fit's columns relate to the data's (as the in-memory fit of a
// whole design decides it): per column, the constant's to the response's,
// the mean taken off and the scale exponent divided out.
struct Plan {
  std::vector<double> mean;
  std::vector<int> exponent;
  bool centre = false;
  bool rescale = false;
};

// The plan from the moments and the columns' spreads about their means, by
// the in-memory rules: a column of large offset centred (the constant
// never), and the scales, about the means taken off, applied when one lies
// outside the ordinary range.
Problem plan_of(PartialEvaluator& host, const Moments& m, Plan& plan) {
  const std::size_t cols = m.p + 1;
  const double dn = static_cast<double>(m.n);
  plan.mean.assign(cols, 0.0);
  plan.exponent.assign(cols, 0);
  // Without the constant no mean is taken off (no coefficient would absorb
  // it), and the spreads are not needed.
  const std::size_t first = m.constant ? 1 : 0;
  std::vector<double> means(cols, 0.0);
  // Zeros of the right size, so that a host that carries on from the vector with
  // column_spread_sums starts from nothing.
  std::vector<double> spreads(2 * cols, 0.0);
  if (m.constant) {
    for (std::size_t c = 1; c < cols; ++c) means[c] = m.column_sums[c] / dn;
    if (Problem pr = host.column_spreads(means, spreads)) return pr;
    if (spreads.size() != 2 * cols) {
      return {Status::invalid_data, "the host returned " + std::to_string(spreads.size()) +
                                        " spread sums, not " + std::to_string(2 * cols)};
    }
  }
  for (std::size_t c = first; c < cols; ++c) {
    const bool large = m.constant && fit::large_offset(means[c], std::sqrt(spreads[c] / dn));
    if (large) plan.mean[c] = means[c];
    plan.centre = plan.centre || large;
    // The exponent must describe the column as transform_part will leave it: from the largest
    // deviation if the mean is taken off, otherwise from the largest raw magnitude.
    plan.exponent[c] = fit::exponent_of_largest(large ? spreads[cols + c] : m.largest[c]);
    plan.rescale = plan.rescale || plan.exponent[c] < -fit::SCALE_EXPONENT_LIMIT ||
                   plan.exponent[c] > fit::SCALE_EXPONENT_LIMIT;
  }
  // Scaling is all or nothing. One column out of range applies every column's exponent; if none
  // is, the exponents are cleared so that a transformation for centring alone does not also scale.
  if (!plan.rescale) std::fill(plan.exponent.begin(), plan.exponent.end(), 0);
  return {};
}

// The least-squares start from the moments and the residual powers: the
// in-memory start's arithmetic on the plain normal equations.
Problem start_of(PartialEvaluator& host, const Moments& m, Start& s) {
  const std::size_t p = m.p;
  const std::size_t np = p + 2;
  const auto npar = static_cast<std::int32_t>(np);
  // Room for the triangle of all np parameters, although the start fills only that of the p
  // coefficients: with p = 2 it holds 10 values, of which xᵀx takes the first 3.
  const std::int32_t ntri = npar * (npar + 1) / 2;
  std::vector<double> packed(static_cast<std::size_t>(ntri), 0.0);
  std::copy(m.packed_xtx.begin(), m.packed_xtx.end(), packed.begin());
  std::vector<std::int32_t> b(np);
  for (std::size_t k = 0; k < np; ++k) b[k] = static_cast<std::int32_t>(k) + 1;
  symxinv::subinv(packed, ntri, b, static_cast<std::int32_t>(p), packed, s.inversion.nullty,
                  s.inversion.ifault, &s.inversion.det);
  if (s.inversion.ifault != 0) {
    return {Status::invalid_data,
            "the least-squares equations of the covariates cannot be solved (fault " +
                std::to_string(s.inversion.ifault) + ")"};
  }
  // As in memory: a pivot found negligible leaves its row and column of the
  // inverse zero, that coefficient's column a combination of earlier ones.
  s.aliased.assign(p, false);
  if (s.inversion.nullty > 0) {
    // packed[i * (i + 1) / 2 - 1] is the i-th diagonal element, for instance index 5 for i = 3.
    for (std::size_t i = 1; i <= p; ++i) s.aliased[i - 1] = packed[i * (i + 1) / 2 - 1] == 0.0;
  }
  std::vector<double> inv(p * p);
  for (std::size_t i = 1; i <= p; ++i) {
    for (std::size_t j = 1; j <= i; ++j) {
      inv[(j - 1) * p + (i - 1)] = packed[i * (i - 1) / 2 + j - 1];
      inv[(i - 1) * p + (j - 1)] = inv[(j - 1) * p + (i - 1)];
    }
  }
  s.param.assign(np, 0.0);
  for (std::size_t i = 0; i < p; ++i) {
    double sum = 0.0;
    // The inverse times xᵀy. An aliased column has a zero row here, so its coefficient comes out
    // as 0.
    for (std::size_t j = 0; j < p; ++j) sum = sum + inv[j * p + i] * m.xty[j];
    s.param[i] = sum;
  }
  std::vector<double> powers;
  // The residuals depend on the coefficients just found, so they need a further pass over the
  // parts; the moments alone do not give the cubes.
  if (Problem pr = host.residual_powers(std::span<const double>(s.param).first(p), powers)) {
    return pr;
  }
  if (powers.size() != RESIDUAL_POWER_SUMS) {
    return {Status::invalid_data, "the host returned " + std::to_string(powers.size()) +
                                      " residual sums, not " + std::to_string(RESIDUAL_POWER_SUMS)};
  }
  const double ss = powers[0];
  const double sc = powers[1];
  const double dn = static_cast<double>(m.n);
  // The exact-fit rule, with the response's largest magnitude about its mean
  // bounded by its largest magnitude and that of its mean.
  const double s_bound = m.largest[p] + std::fabs(m.column_sums[p] / dn);
  const double bound = EXACT_FACTOR * EPS * s_bound;
  // The second test covers a response that is zero throughout: the bound is then 0, and a zero sum
  // of squares is not less than it. Stopping here also keeps sigma from being 0 in the division
  // below.
  if (ss < dn * (bound * bound) || ss == 0.0) {
    return {Status::exact_fit,
            "The least-squares fit is exact up to rounding (the residuals are below the "
            "precision of the response): there is no error distribution to fit"};
  }
  const double sigma = std::sqrt(ss / dn);
  s.param[p] = sigma;
  s.residual_sum_of_squares = ss;
  // The mean cubed residual over sigma cubed, both with divisor n. Residuals -1, -1, 2 give ss =
  // 6, sigma = 1.414, sc = 6 and gamma1 = 6 / (3 * 2.828) = 0.707. A NaN fails the clipping test
  // and is caught by the finiteness loop.
  double gamma1 = sc / (dn * ((sigma * sigma) * sigma));
  if (std::fabs(gamma1) > GAMMA1_BOUND) gamma1 = gamma1 >= 0.0 ? GAMMA1_CLIP : -GAMMA1_CLIP;
  s.param[p + 1] = gamma1;
  for (const double v : s.param) {
    if (!std::isfinite(v)) {
      return {Status::start_not_finite,
              "A least-squares starting value is not finite: the model cannot be fitted from it"};
    }
  }
  return {};
}

// Runs the same minimizer as an in-memory fit, but with an empty span for the records: all values
// and derivatives come through HostSource. The vectors are working storage that compute_fit sees
// only as views, so they must live until it returns.
Result minimize(PartialEvaluator& host, const Moments& m, const Start& start,
                const Options& options) {
  const std::size_t p = m.p;
  const std::size_t np = p + 2;
  const auto npar = static_cast<std::int32_t>(np);
  std::vector<double> param(start.param);
  std::vector<double> step(np, 1.0);
  std::vector<double> vect1(np, 0.0);
  std::vector<double> vect2(np * (np + 1) / 2, 0.0);
  std::vector<std::int32_t> b(np);
  for (std::size_t k = 0; k < np; ++k) b[k] = static_cast<std::int32_t>(k) + 1;
  std::vector<double> se(np, 0.0);
  std::vector<std::int32_t> iv(static_cast<std::size_t>(fit::LIV), 0);
  std::vector<double> v(static_cast<std::size_t>(fit::lv_for(npar)), 0.0);
  std::int32_t inputs[3] = {static_cast<std::int32_t>(m.n), static_cast<std::int32_t>(p),
                            options.trace ? 1 : 0};
  HostSource source(host, m.n, p);
  Result r = fit::compute_fit(fit::FitStorage{param, step, inputs, {}, vect1, vect2, b, se, iv, v},
                              options, nullptr, &source);
  if (!options.intercept) fit::without_constant(r);
  r.start = start.param;
  r.start_inversion = start.inversion;
  r.start_residual_sum_of_squares = start.residual_sum_of_squares;
  return r;
}

// The sandwich of `r` (the fit in the units of the host's parts) with the
// meat of the host's score outer products, turned into the data's units by
// `to_data_units`.
template <class ToData>
Problem sandwich(PartialEvaluator& host, Analysis& a, const Result& r,
                 const ToData& to_data_units) {
  const auto np = static_cast<std::size_t>(r.parameters);
  const CovarianceType type = a.settings.covariance;
  // `r` is only read, since its covariance is the bread of the product; the copy receives the new
  // covariance and standard errors.
  Result adjusted = r;
  Count clusters = 0;
  // The scores need a positive sigma and a gamma1 within its limit, and the bread must be finite.
  // Otherwise the host is not asked, and the summary is made with NaN for the covariance and
  // standard errors.
  bool usable = r.estimates[np - 2] > 0.0 && std::fabs(r.estimates[np - 1]) <= GAMMA1_LIMIT;
  for (std::size_t i = 0; i < np * np && usable; ++i) usable = std::isfinite(r.covariance[i]);
  adjusted.covariance.assign(np * np, NaN);
  if (usable) {
    std::vector<double> meat;
    const double nn = static_cast<double>(r.records);
    const double q = static_cast<double>(r.estimated_parameters());
    // The HC1 factor makes up for the estimated parameters: 100 records and 5 parameters give 100
    // / 95 = 1.053. The cluster branch replaces it.
    double factor = type == CovarianceType::robust_hc1 ? nn / (nn - q) : 1.0;
    if (type == CovarianceType::cluster) {
      std::vector<double> sums;
      if (Problem pr = host.cluster_scores(r.estimates, sums)) return pr;
      if (sums.size() % np != 0) {
        return {Status::invalid_data, "the host returned " + std::to_string(sums.size()) +
                                          " cluster sums, not a multiple of " + std::to_string(np)};
      }
      const std::size_t groups = sums.size() / np;
      // With a single cluster, the factor below would divide by gg - 1 = 0.
      if (groups < 2) {
        return {Status::invalid_data, "cluster-robust standard errors need at least 2 clusters"};
      }
      clusters = static_cast<Count>(groups);
      meat.assign(np * np, 0.0);
      for (std::size_t g = 0; g < groups; ++g) {
        const double* const sg = &sums[g * np];
        for (std::size_t j = 0; j < np; ++j) {
          // Each cluster adds the outer product of its summed scores, so the correlation of
          // records within a cluster is kept.
          for (std::size_t k = 0; k < np; ++k) meat[j * np + k] += sg[j] * sg[k];
        }
      }
      const double gg = static_cast<double>(groups);
      // With 10 clusters, 101 records and 5 parameters this is 10 / 9 * (100 / 96) = 1.157.
      factor = gg / (gg - 1.0) * ((nn - 1.0) / (nn - q));
    } else {
      if (Problem pr = host.score_outer(r.estimates, meat)) return pr;
    }
    if (meat.size() != np * np) {
      return {Status::invalid_data, "the host returned " + std::to_string(meat.size()) +
                                        " score sums, not " + std::to_string(np * np)};
    }
    std::vector<std::size_t> all(np);
    for (std::size_t i = 0; i < np; ++i) all[i] = i;
    fit::sandwich_product(r.covariance, meat, np, all, factor, adjusted.covariance);
  }
  adjusted.standard_errors.assign(np, NaN);
  for (std::size_t i = 0; i < np; ++i) {
    const double d = adjusted.covariance[i * np + i];
    if (std::isfinite(d) && d >= 0.0) adjusted.standard_errors[i] = std::sqrt(d);
  }
  // The bread and the scores are both in the parts' units, so the product is converted only once
  // it is complete.
  to_data_units(adjusted);
  Summary s = summarize(adjusted, a.settings.names, a.settings.level, nullptr);
  if (s.status != Status::ok) return {s.status, s.message};
  s.covariance_type = type;
  s.clusters = clusters;
  a.summary = std::move(s);
  return {};
}

// All checks that need only the arguments come first, so that a request that cannot be met costs
// no pass over the data. After that the order is fixed: moments, transformation, start, removal of
// aliased columns, collinearity test, minimization, and last the conversion to the data's units,
// because each step uses the columns as the previous one left them.
Analysis run(PartialEvaluator& host, Count records, std::int32_t covariates,
             const AnalysisOptions& options) {
  Analysis a;
  a.settings = options;
  AnalysisOptions checked = options;
  // Only the copy given to validate is changed; a.settings keeps the options as the caller gave
  // them.
  if (checked.covariance == CovarianceType::cluster && checked.clusters.empty()) {
    checked.clusters.push_back(0);  // the host holds the labels
  }
  if (Problem pr = validate(checked)) return failed(a, pr.status, pr.message);
  if (records < 1) return failed(a, Status::invalid_data, "a fit needs at least 1 record");
  if (records > INT32_LIMIT) {
    return failed(a, Status::invalid_data,
                  "the data hold " + std::to_string(records) + " records, more than a fit takes (" +
                      std::to_string(INT32_LIMIT) + ")");
  }
  if (covariates < 0) {
    return failed(a, Status::invalid_data, "the number of covariates cannot be negative");
  }
  // The covariates, sigma, gamma1 and, if asked for, the constant: 4 covariates with an intercept
  // make 7 parameters and need at least 7 records.
  const std::int32_t parameters = covariates + (options.fit.intercept ? 3 : 2);
  if (records < static_cast<Count>(parameters)) {
    return failed(a, Status::invalid_data,
                  "the data hold " + std::to_string(records) + " records, fewer than the " +
                      std::to_string(parameters) + " parameters of the model (" +
                      (options.fit.intercept ? "constant, " : "") + "covariates, sigma, gamma1)");
  }
  if (!options.fit.weights.empty()) {
    return failed(a, Status::invalid_data,
                  "the partitioned fit does not take case weights yet: fit in memory");
  }
  const bool constant = options.fit.intercept;
  if (!constant && covariates < 1) {
    return failed(a, Status::invalid_data, "a model without an intercept needs a covariate");
  }
  if (options.intervals == IntervalMethod::profile) {
    return failed(a, Status::invalid_data,
                  "the partitioned fit does not form profile intervals yet");
  }
  if (options.fit.method != Method::ml) {
    return failed(a, Status::invalid_data,
                  "the partitioned fit does not make the penalized fit (method mple) yet: fit in "
                  "memory");
  }
  const auto n = static_cast<std::size_t>(records);
  const std::size_t p = coefficients(covariates, constant);
  std::vector<double> sums;
  if (Problem pr = host.moments(sums)) return failed(a, pr.status, pr.message);
  Moments m;
  if (Problem pr = read_moments(sums, n, p, constant, m)) return failed(a, pr.status, pr.message);
  Plan plan;
  if (Problem pr = plan_of(host, m, plan)) return failed(a, pr.status, pr.message);
  if (plan.centre || plan.rescale) {
    if (Problem pr = host.transform(plan.mean, plan.exponent)) {
      return failed(a, pr.status, pr.message);
    }
    // The transformation changed the records, so the first moments are void. `sums` still holds
    // them at the right size, and moment_sums would carry on from it, so a host must start its
    // totals anew on each call.
    if (Problem pr = host.moments(sums)) return failed(a, pr.status, pr.message);
    if (Problem pr = read_moments(sums, n, p, constant, m)) return failed(a, pr.status, pr.message);
  }
  Start start;
  if (Problem pr = start_of(host, m, start)) return failed(a, pr.status, pr.message);
  // Covariates that are combinations of earlier columns left out: the parts
  // keep the others, and the start is made again on them.
  std::vector<std::size_t> kept;
  Start whole;
  if (std::find(start.aliased.begin(), start.aliased.end(), true) != start.aliased.end()) {
    for (std::size_t c = 0; c < p; ++c) {
      // The constant is kept whatever its flag says; only covariates can be dropped.
      if ((c == 0 && constant) || !start.aliased[c]) kept.push_back(c);
    }
    if (kept.empty()) {
      return failed(a, Status::invalid_data,
                    "every covariate of the model without an intercept is zero or a linear "
                    "combination of earlier ones: there is no coefficient to fit");
    }
    // Indices count from 0 in the columns the parts hold now. With p = 4 and column 2 aliased, the
    // host is told to keep 0, 1, 3 and the response, 4.
    std::vector<std::size_t> columns(kept);
    columns.push_back(p);  // the response
    if (Problem pr = host.keep_columns(columns)) return failed(a, pr.status, pr.message);
    if (Problem pr = host.moments(sums)) return failed(a, pr.status, pr.message);
    // Read with the reduced number of columns, which also sets m.p for the rest of the run.
    if (Problem pr = read_moments(sums, n, kept.size(), constant, m)) {
      return failed(a, pr.status, pr.message);
    }
    // The start on all columns is saved because the conversion to the data's units needs it
    // together with `kept` to account for the columns left out.
    whole = std::move(start);
    start = Start{};
    if (Problem pr = start_of(host, m, start)) return failed(a, pr.status, pr.message);
  }
  // Comes after the removal above, so exact combinations have been dropped by now and only nearly
  // collinear columns are left to be refused.
  if (std::string why = design_refusal(m); !why.empty()) {
    return failed(a, Status::invalid_data, std::move(why));
  }
  // Used for the fit and again for the sandwich, so both go through the same conversion. It does
  // nothing when the parts still hold the data's own columns.
  const auto to_data_units = [&](Result& r) {
    if (plan.centre || plan.rescale || !kept.empty()) {
      fit::columns_to_data_units(r, plan.mean, plan.exponent, plan.centre, plan.rescale, constant,
                                 static_cast<double>(n), kept, &whole);
    }
  };
  a.fit = minimize(host, m, start, options.fit);
  if (a.fit.status != Status::ok) return failed(a, a.fit.status, a.fit.message);
  // The expected information from xᵀx (both triangles) and the column sums.
  const std::size_t fp = m.p;
  std::vector<double> xtx(fp * fp);
  for (std::size_t i = 0; i < fp; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      xtx[i * fp + j] = xtx[j * fp + i] = m.packed_xtx[(i + 1) * i / 2 + j];
    }
  }
  // Must come before the conversion, since xtx and the column sums are in the units of the
  // transformed columns, as a.fit still is.
  fit::apply_information_rule_of_sums(xtx, std::span<const double>(m.column_sums).first(fp), n, fp,
                                      a.fit);
  // The sandwich asks the host for scores at these estimates, and they must match the columns the
  // parts hold; the converted ones in a.fit would not.
  const Result fitted = a.fit;  // in the transformed columns' units
  to_data_units(a.fit);
  if (options.check != CheckMode::none) {
    SkewnessCheck c;
    c.status = Status::invalid_data;
    // As in memory, a model without an intercept is not checked.
    c.message =
        constant ? "the partitioned fit does not make the skewness check yet" : "no intercept";
    c.verdict = Verdict::unchecked;
    c.reason = "the skewness check could not be made (" + c.message +
               "): the fit is reported as the minimizer left it, unchecked, and may be a lower "
               "maximum of the likelihood than its supremum.";
    a.check = std::move(c);
  }
  // Made from the observed covariance first; sandwich replaces it when another type is asked for.
  a.summary = summarize(a.fit, options.names, options.level, nullptr);
  if (a.summary.status != Status::ok) return failed(a, a.summary.status, a.summary.message);
  if (options.covariance != CovarianceType::observed) {
    if (Problem pr = sandwich(host, a, fitted, to_data_units)) {
      return failed(a, pr.status, pr.message);
    }
  }
  return a;
}

}  // namespace

// Running out of memory, or asking for a vector longer than the library allows, is reported as
// no_storage in a fresh Analysis, without the partial results. Other exceptions that leave run,
// including a host's own, pass through to the caller.
Analysis analyze_partitioned(PartialEvaluator& host, Count records, std::int32_t covariates,
                             const AnalysisOptions& options) {
  try {
    return run(host, records, covariates, options);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  Analysis none;
  none.status = Status::no_storage;
  none.message = "Cannot obtain storage for the analysis";
  return none;
}

}  // namespace skewreg
