// The fit of records held in parts elsewhere (partitions on the workers of
// a cluster, files on other machines): the sums a part contributes to each
// pass of the fit, and the analysis driven by a host that forms and adds
// them. Only the sums cross from the parts to the fit.
//
//   Each part (packed as by skewreg::pack, its own n and the design's k):
//     skewreg::deviance_sums(xy, n, k, cp, sums);   // on the part's machine
//   The host adds the parts' sums in the parts' order (add_sums) and hands
//   the totals to the analysis through a PartialEvaluator.
//
// Every pass sums a part's records as the in-memory fit does, in fixed
// blocks of 2^14 records added in block order, with the same kernels: data
// held as one part give the in-memory sums bit for bit, and a given
// division into parts always gives the same bits. Other divisions differ
// from the in-memory sums by the rounding of the additions (a few ulps of
// the totals).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "skewreg/skewreg.hpp"
#include "skewreg/status.hpp"

namespace skewreg {

// The records of a block: parts that start at multiples of it keep the
// in-memory fit's blocks.
inline constexpr Count PART_BLOCK_RECORDS = Count{1} << 14;

// ---- The sums of one part ---------------------------------------------------
//
// Each function takes a part of `records` records of `covariates`
// covariates packed as by `pack` (only read) and writes its sums to `sums`
// (resized); with `constant` false, of a model without an intercept,
// packed without the constant's column (the covariates, then the
// response), its p the covariates, its point (beta(1:p), sigma, gamma1). Sizes that disagree give status invalid_data; a point the
// likelihood cannot take gives status likelihood_stop.

// The moments of the least-squares start and of the expected information,
// p = covariates + 1 coefficient columns (the constant first):
//   [0]                     the records, n
//   [1, p + 1]              the columns' sums, the constant's to the response's
//   [p + 2, ...)            xᵀx, lower triangle packed by rows (p(p+1)/2)
//   then                    xᵀy (p), Σ y²
//   then                    the columns' largest magnitudes, the constant's to
//                           the response's (p + 1), values that are not
//                           finite skipped
// When `sums` holds moment_sums_size values already, the part's records
// continue them: the parts taken in turn, each from the sums of those
// before it, give the in-memory start's sums bit for bit, whatever the
// division. Sums formed side by side from zero are combined with
// combine_moment_sums (sums added, magnitudes their largest), at the price
// of the rounding of the additions.
[[nodiscard]] std::size_t moment_sums_size(std::int32_t covariates, bool constant = true);
[[nodiscard]] Problem moment_sums(std::span<const double> xy, Count records,
                                  std::int32_t covariates, std::vector<double>& sums,
                                  bool constant = true);
void combine_moment_sums(std::int32_t covariates, std::span<double> into,
                         std::span<const double> from, bool constant = true);

// The columns' spreads about `means` (one value for each of the p + 1
// columns, the constant's to the response's): Σ (v - mean)² for each
// column, then the largest |v - mean| of each (values that are not finite
// skipped); continued from `sums` as the moments are when it holds
// column_spread_sums_size values (the parts in turn then give the sums of
// the whole columns bit for bit). Spreads formed side by side are combined
// with combine_column_spread_sums.
[[nodiscard]] std::size_t column_spread_sums_size(std::int32_t covariates, bool constant = true);
[[nodiscard]] Problem column_spread_sums(std::span<const double> xy, Count records,
                                         std::int32_t covariates, std::span<const double> means,
                                         std::vector<double>& sums, bool constant = true);
void combine_column_spread_sums(std::int32_t covariates, std::span<double> into,
                                std::span<const double> from, bool constant = true);

// A part's columns transformed in place as the fit transforms them: each
// value v of column c (the constant's to the response's) becomes
// (v - means[c])·2^-exponents[c]. The fit asks for it once, when the
// spreads call for centring or rescaling.
[[nodiscard]] Problem transform_part(std::span<double> xy, Count records, std::int32_t covariates,
                                     std::span<const double> means, std::span<const int> exponents,
                                     bool constant = true);

// The residuals r = y - x·beta of the least-squares coefficients `beta`
// (p values): Σ r², Σ r³; continued from `sums` as the moments are when it
// holds RESIDUAL_POWER_SUMS values.
inline constexpr std::size_t RESIDUAL_POWER_SUMS = 2;
[[nodiscard]] Problem residual_power_sums(std::span<const double> xy, Count records,
                                          std::int32_t covariates, std::span<const double> beta,
                                          std::vector<double>& sums, bool constant = true);

// The deviance's sums at `cp` (beta(1:p), sigma, gamma1): DEVIANCE_SUMS values
// for the part; with `per_block`, DEVIANCE_SUMS values for each of the
// part's blocks of 2^14 records in turn (the first block starting at the
// part's first record), which fold_sums adds as the in-memory fit adds its
// blocks. Parts whose first records are the whole data's records number
// 0, 2^14, 2·2^14, ... (every part but the last a whole number of blocks)
// thus give the in-memory sums bit for bit, their blocks folded in order.
inline constexpr std::size_t DEVIANCE_SUMS = 2;
[[nodiscard]] Problem deviance_sums(std::span<const double> xy, Count records,
                                    std::int32_t covariates, std::span<const double> cp,
                                    std::vector<double>& sums, std::int32_t threads = 1,
                                    bool per_block = false, bool constant = true);

// The sums of the deviance's gradient and of the observed information at
// `cp` (derivative_sums_size values, or as many for each block with
// `per_block`); with `at_zero` the form whose gamma1 entries are their
// limits at gamma1 = 0 (the fit asks for it at gamma1 = 0 and where the
// quotients of the other form overflow).
[[nodiscard]] std::size_t derivative_sums_size(std::int32_t covariates, bool constant = true);
[[nodiscard]] Problem derivative_sums(std::span<const double> xy, Count records,
                                      std::int32_t covariates, std::span<const double> cp,
                                      bool at_zero, std::vector<double>& sums,
                                      std::int32_t threads = 1, bool per_block = false,
                                      bool constant = true);

// The blocks' sums (`width` values each, in block order) added in block
// order into `total`: total = block 0 + block 1 + ..., element by element.
void fold_sums(std::span<const double> slots, std::size_t width, std::vector<double>& total);

// The sum of the outer products of the per-record scores at `cp`, np × np
// row by row (np = covariates + 3): the meat of the robust covariances.
[[nodiscard]] Problem score_outer_sums(std::span<const double> xy, Count records,
                                       std::int32_t covariates, std::span<const double> cp,
                                       std::vector<double>& sums, std::int32_t threads = 1,
                                       bool constant = true);

// The per-cluster sums of the per-record scores at `cp`, for the
// cluster-robust covariance: `clusters` holds one label per record; for
// each distinct label in the order first seen, `labels` gets the label and
// `sums` its np score sums (np = covariates + 3), the records added in
// record order. A cluster may span parts: the host adds the sums of the
// same label over the parts in the parts' order.
[[nodiscard]] Problem cluster_score_sums(std::span<const double> xy, Count records,
                                         std::int32_t covariates, std::span<const double> cp,
                                         std::span<const std::int64_t> clusters,
                                         std::vector<std::int64_t>& labels,
                                         std::vector<double>& sums, bool constant = true);

// into[i] = into[i] + from[i], in order (sizes must agree).
void add_sums(std::span<double> into, std::span<const double> from);

// ---- The analysis from the parts' sums ------------------------------------

// The host that holds the parts: each call forms the named sums of every
// part at the point given and returns their combination over all parts,
// added in the parts' order. The two passes of the start (moments and
// residual powers) are best taken in turn, each part continuing the sums
// of the parts before it: then the start is the in-memory one bit for bit
// and the minimization takes the in-memory path (sums added side by side,
// by combine_moment_sums and add_sums, shift the start by the rounding of
// the additions, and the minimizer may then stop an iteration earlier or
// later, within its own convergence tolerance). A call that fails returns
// its problem, which ends the analysis with it.
class PartialEvaluator {
 public:
  virtual ~PartialEvaluator() = default;
  virtual Problem moments(std::vector<double>& sums) = 0;
  virtual Problem residual_powers(std::span<const double> beta, std::vector<double>& sums) = 0;
  virtual Problem deviance(std::span<const double> cp, std::vector<double>& sums) = 0;
  virtual Problem derivatives(std::span<const double> cp, bool at_zero,
                              std::vector<double>& sums) = 0;
  virtual Problem score_outer(std::span<const double> cp, std::vector<double>& sums) = 0;
  // The clusters' score sums over all parts (cluster_score_sums), a
  // cluster's parts added in the parts' order, the clusters in the order
  // first seen; np sums a cluster. Hosts without cluster labels keep this
  // refusal.
  // The columns' spreads about `means` over all parts
  // (column_spread_sums), best taken in turn as the moments are; and every
  // part's columns transformed in place (transform_part), after which every
  // pass reads the transformed parts. Hosts that keep these refusals fit
  // only designs whose columns need neither centring nor rescaling.
  virtual Problem column_spreads(std::span<const double> means, std::vector<double>& sums) {
    static_cast<void>(means);
    sums.clear();
    return {Status::invalid_data, "the host does not form the columns' spreads"};
  }
  virtual Problem transform(std::span<const double> means, std::span<const int> exponents) {
    static_cast<void>(means);
    static_cast<void>(exponents);
    return {Status::invalid_data, "the host does not transform its parts"};
  }
  // Every part keeps only the columns named (0-based among the constant,
  // the covariates and the response, in order; the response last), its
  // covariates then columns.size() - 2: the fit asks for it once, when
  // covariates are linear combinations of earlier columns.
  virtual Problem keep_columns(std::span<const std::size_t> columns) {
    static_cast<void>(columns);
    return {Status::invalid_data, "the host does not leave out columns"};
  }
  virtual Problem cluster_scores(std::span<const double> cp, std::vector<double>& sums) {
    static_cast<void>(cp);
    sums.clear();
    return {Status::invalid_data, "the host holds no cluster labels"};
  }
};

// The analysis of `records` records of `covariates` covariates held by
// `host`: the least-squares start from the moments and the residual powers,
// the minimization with every evaluation the host's, the final
// evaluations, the rule of the information (the expected one from the
// moments near gamma1 = 0), the summary, and the robust covariances
// (observed, robust, robust-hc1) from the scores' outer products, and the
// cluster-robust one from the clusters' score sums.
//
// Columns the in-memory fit would centre (a mean beyond 16 times the
// root-mean-square deviation) or rescale (a scale outside 2^-10 to 2^11)
// are decided from the moments and the spreads by the in-memory rules,
// transformed on the parts by the host, and the results turned back by the
// in-memory fit's own transformation.
//
// Covariates that are linear combinations of earlier columns (constant
// ones among them, once centred) are left out as in memory: the host keeps
// the other columns, and the result spreads the fit over the whole
// design's parameters, those left out NaN and flagged in Result::aliased.
//
// Limits, each refused with status invalid_data and a message that says
// so: designs that the in-memory fit would orthogonalize (nearly collinear
// covariates); case weights; profile intervals; the penalized method
// (Options::method mple). The
// skewness check is not made: an analysis that asks for it reports it
// unchecked with the reason.
[[nodiscard]] Analysis analyze_partitioned(PartialEvaluator& host, Count records,
                                           std::int32_t covariates,
                                           const AnalysisOptions& options = {});

}  // namespace skewreg
