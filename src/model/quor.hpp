// The skew-normal regression likelihood in the centred parametrization
// (beta(1:p), sigma, gamma1): conversion to direct parameters (location,
// omega, lambda), the derivatives of log(2 Phi), the deviance (minus twice the
// log-likelihood) and its gradient with the observed information. Arrays are
// spans of doubles indexed from 1 in the comments; the design matrix is an
// n-by-p column-major view, so callers pass views into their own storage.
// Both sums over the records come plain (one pass in record order) or
// blocked (fixed blocks of records summed on their own, possibly at once on
// several threads, and added in block order), with the same bits for any
// number of threads; plain sums take the dialogue's specified log(2 Phi)
// and phi/Phi, blocked ones the kernels the blocking names.
#pragma once

#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quor {

// The largest skewness a skew-normal distribution has is about 0.9952717464;
// beyond MAX_GAMMA1 no shape parameter belongs to the skewness. The fit's
// admitted region ends here.
inline constexpr double MAX_GAMMA1 = 0.995271746431;

// A stop of the likelihood's own checks: an argument it cannot handle (an
// infeasible skewness, an order of psi outside 0..4). Thrown by `error`;
// `what()` is the message. The program's front ends report it; the library
// turns it into a status.
class Stop : public std::runtime_error {
 public:
  explicit Stop(const std::string& message) : std::runtime_error(message) {}
};

// An n-by-p matrix stored column by column (element (i, j) at (j-1)*n + i-1).
struct ColumnMajor {
  std::span<const double> data;
  std::size_t rows = 0;
  std::size_t cols = 0;
  // Element (i, j), 1-based.
  double operator()(std::size_t i, std::size_t j) const { return data[(j - 1) * rows + (i - 1)]; }
  std::span<const double> column(std::size_t j) const { return data.subspan((j - 1) * rows, rows); }
};

// Centred to direct parameters: (location(1:m), omega, lambda).
std::vector<double> cp_to_dp(std::span<const double> param);
// The direct location's shift from the centred mean, -omega E(Z) =
// -sigma E(Z)/sd(Z), as cp_to_dp subtracts it from location(1).
double location_shift(std::span<const double> param);
// Shape lambda for each skewness gamma1(i).
std::vector<double> gamma1_to_lambda(std::span<const double> gamma1);
// Stops the computation with `message`: throws Stop.
[[noreturn]] void error(std::string_view message);
// Elementwise log(2 Phi(x)) (k = 0) and its derivatives of order k = 1..4:
// the dialogue's specified functions.
std::vector<double> psi(int k, std::span<const double> x);

// The deviance at `cp`, twice minus the log-likelihood (the log-likelihood
// is exactly minus half of it).
double quor_dev(std::span<const double> cp, ColumnMajor x, std::span<const double> y);
// Gradient of the deviance and observed information (np-by-np, column-major,
// both triangles filled) at `cp`.
// At gamma1 = 0 the gamma1 entries are the limits of their quotients as gamma1
// tends to 0, the corner the expected information n/6.
void quor_dev_gh(std::span<const double> cp, ColumnMajor x, std::span<const double> y,
                 std::span<double> gradient, std::span<double> info);

// Runs the blocks of a blocked evaluation: calls task.run(task.context, b)
// once for every block b in [0, blocks), in any order and on any threads,
// and returns when every call has returned, rethrowing an exception that one
// of them threw. The fit's pool of threads is one.
class BlockRunner {
 public:
  struct Task {
    void (*run)(const void* context, std::size_t block);
    const void* context;
  };
  virtual void run(std::size_t blocks, Task task) = 0;

 protected:
  ~BlockRunner() = default;
};

// The functions that give log(2 Phi) and phi/Phi inside the sums over the
// records. `specified`: the dialogue's, the functions of `psi` (the AS 66
// integral, about 1e-7 from log(2 Phi) near the centre, with far-tail
// forms), to which its reports are pinned; plain sums always take them.
// `accurate`: normal::log_2cdf and normal::density_over_cdf, within a few
// ulps of the exact values for every argument, so the deviance of n
// records is as accurate as its summation (about n ulps of the largest
// partial sum at worst). The two differ by some 1e-7 per record near the
// centre and by more in the far tails, where the dialogue's keep only the
// leading terms.
enum class Kernels { specified, accurate };

// How a blocked evaluation sums: records [b·block_size, (b+1)·block_size)
// form block b, summed from zero in record order into its own slot of
// `sums`; the slots are then added in block order. Data of one block with
// the specified kernels give exactly the plain sums.
struct Blocked {
  std::size_t block_size = 0;           // records per block, more than 0
  BlockRunner* runner = nullptr;        // nullptr: the blocks in turn on the calling thread
  std::span<double> sums;               // blocked_sums_size(n, p, block_size) values at least
  Kernels kernels = Kernels::accurate;  // the library's; the dialogue's sums are plain
  // Whether column 1 of x is the constant, which then carries the direct
  // location's shift -omega E(Z). false: no column is; the shift enters
  // every record's location on its own (the derivatives, formed from the
  // centred parameters, need no such distinction).
  bool constant = true;
  // Case weights w(1:n), each finite and >= 0, and their sum: every
  // record's terms are multiplied by its weight and the record count n of
  // the likelihood becomes the sum, so integer weights give the sums of
  // the data with each record repeated that many times (to rounding).
  // Empty: every record counts once, by passes compiled without weights.
  std::span<const double> weights = {};
  double weight_sum = 0.0;
};

// Models of more columns than this are wide: their blocked passes form
// x' diag(w) x in a second stage, in tiles of the lower triangle that share
// the threads as the blocks do (each element still one sum over a block's
// records in record order, so the bits are those of the narrow form).
inline constexpr std::size_t WIDE_COLUMNS = 16;

// The storage of the block sums that both evaluations of n records and p
// columns need.
std::size_t blocked_sums_size(std::size_t records, std::size_t columns, std::size_t block_size);

// The deviance and the derivatives summed in blocks; nothing is allocated
// per call. Storage of the block sums too small stops through `error`.
double quor_dev(std::span<const double> cp, ColumnMajor x, std::span<const double> y,
                const Blocked& blocked);
void quor_dev_gh(std::span<const double> cp, ColumnMajor x, std::span<const double> y,
                 std::span<double> gradient, std::span<double> info, const Blocked& blocked);

// The same two evaluations from sums formed wherever the records are held:
// the blocked pass of a part's records leaves the sums of each of its
// blocks in `slots` (block by block, each summed from zero in record
// order, exactly as above), add_block_sums adds slots in block order, and
// the totals give the value. Parts that start at multiples of the block
// size and are taken in order have the whole data's blocks, so their
// slots added in order give the blocked value bit for bit. The deviance
// takes DEVIANCE_SUMS sums a block, the derivatives
// derivative_sums_size(p); `at_zero` forms the gamma1 entries' limits at
// gamma1 = 0, which all parts must share.
inline constexpr std::size_t DEVIANCE_SUMS = 2;
std::size_t derivative_sums_size(std::size_t columns);
void quor_dev_block_sums(std::span<const double> cp, ColumnMajor x, std::span<const double> y,
                         const Blocked& blocked, std::vector<double>& slots);
void quor_dev_gh_block_sums(std::span<const double> cp, ColumnMajor x, std::span<const double> y,
                            bool at_zero, const Blocked& blocked, std::vector<double>& slots);
// total = slot 0 + slot 1 + ..., element by element in block order.
void add_block_sums(std::span<const double> slots, std::size_t width, std::span<double> total);
double quor_dev_of_sums(std::span<const double> cp, std::size_t records,
                        std::span<const double> sums);
// The gradient and the information (as quor_dev_gh) of all records from
// their totals (of a wide model the lower triangle of x' diag(w) x is
// copied to the upper in `sums` first); false when the gamma1 entries are
// not all finite (then the totals at_zero serve, as quor_dev_gh takes them).
bool quor_dev_gh_of_sums(std::span<const double> cp, std::size_t records, bool at_zero,
                         std::span<double> sums, std::span<double> gradient,
                         std::span<double> info);

// With gamma1 held at its value in `cp`: the deviance, returned, and its
// gradient (p + 1 entries) and Hessian ((p + 1)(p + 2)/2 entries, the lower
// triangle packed by rows) in (beta, sigma) alone, from one blocked pass
// over the records. The same quantities as quor_dev and the leading block of
// quor_dev_gh (the Hessian being twice the information), but summed in a
// form of its own (residuals from the centred parameters, one evaluation of
// Phi for log(2 Phi) and phi/Phi, one triangle of the beta block), so
// they agree with those to rounding, not bit for bit. For maximizations
// over beta and sigma at fixed skewness.
double quor_dev_gh_fixed_gamma1(std::span<const double> cp, ColumnMajor x,
                                std::span<const double> y, std::span<double> gradient,
                                std::span<double> hessian, const Blocked& blocked);

// Per-record scores (gradients of each record's log-likelihood in beta(1:p),
// sigma, gamma1) at `cp`, with the accurate kernels: the same terms whose sums
// quor_dev_gh forms, record by record. At gamma1 = 0, and where the gamma1
// quotient overflows (|gamma1| below about 1e-240), the gamma1 entry is its
// limit (r^3 - 3r)/6. Records [begin, end) go to `scores` row by row, np values
// each ((end - begin)·np values).
void quor_record_scores(std::span<const double> cp, ColumnMajor x, std::span<const double> y,
                        std::size_t begin, std::size_t end, std::span<double> scores);

// The sum over all records of the outer products s_i s_iᵀ of the per-record
// scores (w_i s_i s_iᵀ with the case weights of `blocked`), np-by-np (both
// triangles filled), into `outer`: each block sums its
// records' lower triangles from zero in record order into its slot of
// blocked.sums, and the slots are added in block order, so any number of
// threads gives the same bits. The storage of blocked_sums_size suffices.
void quor_score_outer(std::span<const double> cp, ColumnMajor x, std::span<const double> y,
                      std::span<double> outer, const Blocked& blocked);

}  // namespace quor
