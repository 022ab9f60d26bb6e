// The analysis from the sums of parts of the records against the in-memory
// analysis of the same records.
#include "skewreg/partial.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "skewreg/skewreg.hpp"

namespace {

using skewreg::Analysis;
using skewreg::AnalysisOptions;
using skewreg::Count;
using skewreg::Problem;
using skewreg::Status;

// n records of two covariates and skew-normal errors of shape 4, packed.
std::vector<double> skewed_design(std::size_t n, double x_offset = 0.0) {
  // The generator and its seed are local, so calls with the same arguments return the same
  // records. Tests that build the data separately therefore compare like with like.
  std::mt19937_64 rng(20261225);
  std::normal_distribution<double> normal;
  // For shape 4, delta = 4/sqrt(1 + 4²), about 0.970. The weights delta and sqrt(1 - delta²) below
  // keep the scale of e at 1.
  const double delta = 4.0 / std::sqrt(17.0);
  std::vector<double> x(2 * n), y(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = x_offset + normal(rng);
    x[n + i] = 0.5 * normal(rng);
    const double e = delta * std::fabs(normal(rng)) + std::sqrt(1.0 - delta * delta) * normal(rng);
    // The response is formed from the covariate after its offset, so the offset changes the level
    // of y as well and the true coefficients stay 1, 2 and -1. The errors do not have mean zero:
    // 0.7·delta·sqrt(2/pi) is about 0.54, so a centred intercept lies near 1.54 rather than 1.
    y[i] = 1.0 + 2.0 * x[i] - x[n + i] + 0.7 * e;
  }
  // The packed columns stand one after another: the constant, x1, x2, y. Column c of record i is
  // at c·n + i, an index the tests below use directly.
  return skewreg::pack(x, y);
}

// 16384 records. In-turn parts are cut at multiples of this, and the bit-for-bit tests need those
// cuts to fall where the library's own blocks end.
constexpr std::size_t BLOCK = std::size_t{1} << 14;

// A host of the records of `xy` cut into `parts` parts, each packed on its
// own. Side by side: parts of about equal size, every pass's sums formed
// from zero and added in the parts' order. In turn: parts that start at
// multiples of the block size, the start's passes continuing the sums of
// the parts before, the evaluations' block sums folded in order.
class Parts final : public skewreg::PartialEvaluator {
 public:
  // Copies the records into the parts, so that a host can later transform or drop columns without
  // touching the caller's data. `constant` must say whether `xy` holds the column of ones, since
  // the widths and the library calls depend on it.
  Parts(std::span<const double> xy, std::size_t n, std::int32_t k, std::size_t parts,
        bool in_turn = false, bool constant = true)
      : k_(k), in_turn_(in_turn), constant_(constant) {
    // The covariates and the response, plus the constant if there is one: 4 columns for k = 2, or
    // 3 without the constant.
    const std::size_t width = static_cast<std::size_t>(k) + (constant ? 2 : 1);
    const std::size_t blocks = (n + BLOCK - 1) / BLOCK;
    for (std::size_t q = 0; q < parts; ++q) {
      // A part ends where the next begins, so no record is lost or taken twice. Side by side,
      // 100000 records in 7 parts are cut at 14285, 28571 and so on. In turn, their 7 blocks in 3
      // parts start at blocks 0, 2 and 4, that is at records 0, 32768 and 65536, and the minimum
      // trims the short last block to n.
      const std::size_t begin = in_turn ? std::min(n, blocks * q / parts * BLOCK) : n * q / parts;
      const std::size_t end =
          in_turn ? std::min(n, blocks * (q + 1) / parts * BLOCK) : n * (q + 1) / parts;
      std::vector<double> part;
      for (std::size_t c = 0; c < width; ++c) {
        // Takes the same range of records out of each column, so a part is packed like the whole,
        // with its own record count as the column length.
        part.insert(part.end(), xy.begin() + static_cast<std::ptrdiff_t>(c * n + begin),
                    xy.begin() + static_cast<std::ptrdiff_t>(c * n + end));
      }
      parts_.push_back(std::move(part));
      sizes_.push_back(static_cast<Count>(end - begin));
    }
  }

  // In turn, each call continues the running sums it is handed. Side by side, the parts' results
  // need the moments rule, because the largest magnitudes at the end of the sums must not be
  // added.
  Problem moments(std::vector<double>& sums) override {
    if (in_turn_) {
      return turn(sums, [&](std::size_t q, std::vector<double>& s) {
        return skewreg::moment_sums(parts_[q], sizes_[q], k_, s, constant_);
      });
    }
    return each(
        sums,
        [&](std::size_t q, std::vector<double>& s) {
          return skewreg::moment_sums(parts_[q], sizes_[q], k_, s, constant_);
        },
        Combine::moments);
  }
  Problem residual_powers(std::span<const double> beta, std::vector<double>& sums) override {
    const auto part = [&](std::size_t q, std::vector<double>& s) {
      return skewreg::residual_power_sums(parts_[q], sizes_[q], k_, beta, s, constant_);
    };
    return in_turn_ ? turn(sums, part) : each(sums, part);
  }
  Problem deviance(std::span<const double> cp, std::vector<double>& sums) override {
    // Counted before the pass runs, so the failure test in the helpers already sees the current
    // call.
    ++deviance_calls;
    return blocks(sums, skewreg::DEVIANCE_SUMS, [&](std::size_t q, std::vector<double>& s) {
      // The in_turn_ argument asks for the sums of the single blocks instead of one total, which
      // is the form `blocks` concatenates and folds.
      return skewreg::deviance_sums(parts_[q], sizes_[q], k_, cp, s, 1, in_turn_, constant_);
    });
  }
  Problem derivatives(std::span<const double> cp, bool at_zero,
                      std::vector<double>& sums) override {
    // The width is worked out at each call because keep_columns may have lowered k_ since the last
    // one.
    return blocks(sums, skewreg::derivative_sums_size(k_, constant_),
                  [&](std::size_t q, std::vector<double>& s) {
                    return skewreg::derivative_sums(parts_[q], sizes_[q], k_, cp, at_zero, s, 1,
                                                    in_turn_, constant_);
                  });
  }
  Problem score_outer(std::span<const double> cp, std::vector<double>& sums) override {
    // Formed side by side even by an in-turn host, so the parts' totals are added rather than
    // their blocks folded. The tests that compare bits over several parts ask for the observed
    // covariance.
    return each(sums, [&](std::size_t q, std::vector<double>& s) {
      return skewreg::score_outer_sums(parts_[q], sizes_[q], k_, cp, s, 1, constant_);
    });
  }

  Problem column_spreads(std::span<const double> means, std::vector<double>& sums) override {
    const auto part = [&](std::size_t q, std::vector<double>& s) {
      return skewreg::column_spread_sums(parts_[q], sizes_[q], k_, means, s, constant_);
    };
    return in_turn_ ? turn(sums, part) : each(sums, part, Combine::spreads);
  }
  // The indices count packed columns, the constant and the response among them. Each part is
  // rebuilt in the order of `columns`; the number of records stays as it was.
  Problem keep_columns(std::span<const std::size_t> columns) override {
    for (std::size_t q = 0; q < parts_.size(); ++q) {
      const auto n = static_cast<std::size_t>(sizes_[q]);
      std::vector<double> kept;
      for (const std::size_t c : columns) {
        kept.insert(kept.end(), parts_[q].begin() + static_cast<std::ptrdiff_t>(c * n),
                    parts_[q].begin() + static_cast<std::ptrdiff_t>((c + 1) * n));
      }
      parts_[q] = std::move(kept);
    }
    // Later passes read the parts with this k_, so it must change together with the columns.
    // Keeping 4 of 5 packed columns with a constant takes k_ from 3 to 2.
    k_ = static_cast<std::int32_t>(columns.size()) - (constant_ ? 2 : 1);
    return {};
  }
  Problem transform(std::span<const double> means, std::span<const int> exponents) override {
    ++transforms;
    // Changes the parts in place, with the same means and exponents for each. A host is thus
    // altered by an analysis, and the tests build a new one for each run.
    for (std::size_t q = 0; q < parts_.size(); ++q) {
      if (Problem p =
              skewreg::transform_part(parts_[q], sizes_[q], k_, means, exponents, constant_))
        return p;
    }
    return {};
  }

  // The clusters' score sums: each part's, merged by label in the parts'
  // order, the clusters in the order first seen.
  Problem cluster_scores(std::span<const double> cp, std::vector<double>& sums) override {
    // One score sum per parameter: the intercept, the k slopes, sigma and gamma1, so 5 for k = 2.
    const std::size_t np = static_cast<std::size_t>(k_) + 3;
    std::vector<std::int64_t> order;
    std::vector<std::vector<double>> by_cluster;
    // The labels are kept uncut in record order, so `at` tracks where the current part's records
    // begin among them.
    std::size_t at = 0;
    for (std::size_t q = 0; q < parts_.size(); ++q) {
      const auto n = static_cast<std::size_t>(sizes_[q]);
      std::vector<std::int64_t> labels;
      std::vector<double> s;
      if (Problem p = skewreg::cluster_score_sums(
              parts_[q], sizes_[q], k_, cp, std::span<const std::int64_t>(clusters).subspan(at, n),
              labels, s, constant_)) {
        return p;
      }
      at += n;
      // Row g of `s` holds the sums of the cluster labels[g] within this part. A label met in an
      // earlier part adds to that part's row instead of opening a second one, as a cluster split
      // between parts must still count once.
      for (std::size_t g = 0; g < labels.size(); ++g) {
        const auto found = std::find(order.begin(), order.end(), labels[g]);
        if (found == order.end()) {
          order.push_back(labels[g]);
          by_cluster.emplace_back(np, 0.0);
        }
        // Searched again because push_back above may have invalidated `found`, and because a new
        // label now has a position.
        std::vector<double>& total = by_cluster[static_cast<std::size_t>(
            std::find(order.begin(), order.end(), labels[g]) - order.begin())];
        skewreg::add_sums(total, std::span<const double>(s).subspan(g * np, np));
      }
    }
    sums.clear();
    for (const auto& c : by_cluster) sums.insert(sums.end(), c.begin(), c.end());
    return {};
  }

  std::vector<std::int64_t> clusters;  // one label per record, all parts
  int deviance_calls = 0;
  int transforms = 0;
  int fail_after = -1;  // the deviance call that fails, -1 none

 private:
  // How a part's sums join the total: entry by entry, or by the library's own rule for moments or
  // column spreads, whose sums cannot simply be added.
  enum class Combine { added, moments, spreads };

  // Runs a pass on every part separately and merges the results in the parts' order. The order is
  // fixed because floating-point sums depend on it. The first problem ends the pass.
  template <class F>
  Problem each(std::vector<double>& total, const F& sums_of, Combine combine = Combine::added) {
    // With fail_after = 3 the first three deviance calls go through and the fourth returns the
    // problem.
    if (fail_after >= 0 && deviance_calls > fail_after) {
      return {Status::output_error, "worker lost"};
    }
    std::vector<double> s;
    for (std::size_t q = 0; q < parts_.size(); ++q) {
      // The library's passes continue whatever sums they are given, so without this a part would
      // count the earlier ones again.
      s.clear();  // each part from zero
      if (Problem p = sums_of(q, s)) return p;
      if (q == 0) {
        // The first result is taken as it is, with no arithmetic, so a host of one part returns
        // exactly the bits of the library's pass.
        total = s;
      } else if (combine == Combine::moments) {
        skewreg::combine_moment_sums(k_, total, s, constant_);
      } else if (combine == Combine::spreads) {
        skewreg::combine_column_spread_sums(k_, total, s, constant_);
      } else {
        skewreg::add_sums(total, s);
      }
    }
    return {};
  }

  // Each part continues the sums of the parts before it.
  template <class F>
  Problem turn(std::vector<double>& total, const F& sums_of) {
    // Cleared once and not between parts: the records are then added in the same order as in one
    // pass over all of them, which gives the same rounding.
    total.clear();
    for (std::size_t q = 0; q < parts_.size(); ++q) {
      if (Problem p = sums_of(q, total)) return p;
    }
    return {};
  }

  // In turn: the parts' blocks, concatenated, folded in order.
  template <class F>
  Problem blocks(std::vector<double>& total, std::size_t width, const F& sums_of) {
    if (!in_turn_) return each(total, sums_of);
    if (fail_after >= 0 && deviance_calls > fail_after) {
      return {Status::output_error, "worker lost"};
    }
    std::vector<double> all, s;
    for (std::size_t q = 0; q < parts_.size(); ++q) {
      if (Problem p = sums_of(q, s)) return p;
      all.insert(all.end(), s.begin(), s.end());
    }
    // Folding the single blocks repeats the additions of an undivided run. Adding the parts'
    // totals would group them differently, (a + b) + (c + d) against ((a + b) + c) + d, and could
    // change the last bits.
    skewreg::fold_sums(all, width, total);
    return {};
  }

  // The number of covariates the parts hold now, which keep_columns lowers when some are left out.
  std::int32_t k_;
  bool in_turn_;
  bool constant_;
  std::vector<std::vector<double>> parts_;
  std::vector<Count> sizes_;
};

// Seven blocks, the last with only 1696 records. In 64 parts a part holds 1562 or 1563 records,
// far less than one block.
constexpr std::size_t N = 100000;
constexpr std::int32_t K = 2;

AnalysisOptions unchecked_options(skewreg::CovarianceType covariance) {
  AnalysisOptions o;
  // The comparisons below concern the fit and its covariance, so the skewness check is not asked
  // for unless a test sets it again.
  o.check = skewreg::CheckMode::none;
  o.covariance = covariance;
  return o;
}

// |a - b| <= 1e-10 max(|b|, SE) for every estimate and standard error, and
// for the log-likelihood against its own magnitude.
void expect_agreement(const Analysis& a, const Analysis& b) {
  // A failed ASSERT leaves only this function; the calling test goes on with its next statement.
  ASSERT_EQ(a.status, Status::ok) << a.message;
  ASSERT_EQ(b.status, Status::ok) << b.message;
  const auto& ra = a.fit;
  const auto& rb = b.fit;
  ASSERT_EQ(ra.estimates.size(), rb.estimates.size());
  EXPECT_EQ(ra.aliased, rb.aliased);
  for (std::size_t i = 0; i < rb.estimates.size(); ++i) {
    // `aliased` may be empty when no column was left out, hence the test of its size. An aliased
    // estimate is NaN, which no tolerance would accept, so it is only required to be NaN on both
    // sides.
    if (i < rb.aliased.size() && rb.aliased[i]) {
      EXPECT_TRUE(std::isnan(ra.estimates[i])) << "parameter " << i;
      continue;
    }
    const double se = b.summary.standard_errors[i];
    // The standard error keeps the tolerance meaningful for estimates near zero. With a standard
    // error of 0.002, an estimate of 2 may differ by 2e-10 and an estimate of 0 by 2e-13.
    const double tol = 1e-10 * std::max(std::fabs(rb.estimates[i]), se);
    EXPECT_NEAR(ra.estimates[i], rb.estimates[i], tol) << "parameter " << i;
    EXPECT_NEAR(a.summary.standard_errors[i], se, 1e-10 * se) << "parameter " << i;
  }
  EXPECT_NEAR(ra.log_likelihood, rb.log_likelihood, 1e-10 * std::fabs(rb.log_likelihood));
  EXPECT_EQ(ra.information_type, rb.information_type);
  EXPECT_EQ(ra.code, rb.code);
}

TEST(Partial, AgreesWithTheInMemoryAnalysisForEveryDivision) {
  const std::vector<double> xy = skewed_design(N);
  for (const auto cov : {skewreg::CovarianceType::observed, skewreg::CovarianceType::robust_hc1}) {
    // One in-memory analysis per covariance type is the reference for all three divisions.
    const Analysis memory = skewreg::analyze(xy, N, K, unchecked_options(cov));
    for (const std::size_t parts : {1, 7, 64}) {
      SCOPED_TRACE("parts " + std::to_string(parts));
      Parts host(xy, N, K, parts);
      const Analysis a = skewreg::analyze_partitioned(host, N, K, unchecked_options(cov));
      expect_agreement(a, memory);
      EXPECT_EQ(a.summary.covariance_type, cov);
    }
  }
}

TEST(Partial, ClusterRobustCovarianceAgreesWithTheInMemoryOne) {
  const std::vector<double> xy = skewed_design(N);
  AnalysisOptions o = unchecked_options(skewreg::CovarianceType::cluster);
  // Clusters of 37 consecutive records, so that many span two parts, and
  // every tenth record in cluster 5 as well.
  for (std::size_t i = 0; i < N; ++i) {
    // In 7 parts the first cut is at record 14285, inside cluster 386 (records 14282 to 14318), so
    // its sums must be joined across two parts. Cluster 5 has records in every part.
    o.clusters.push_back(i % 10 == 0 ? 5 : static_cast<std::int64_t>(i / 37));
  }
  const Analysis memory = skewreg::analyze(xy, N, K, o);
  for (const std::size_t parts : {1, 7}) {
    SCOPED_TRACE("parts " + std::to_string(parts));
    Parts host(xy, N, K, parts);
    host.clusters = o.clusters;
    AnalysisOptions asked = o;
    // The partitioned analysis gets the labels' sums through cluster_scores, so the options ask
    // for the covariance type without carrying labels.
    asked.clusters.clear();  // the host holds them
    const Analysis a = skewreg::analyze_partitioned(host, N, K, asked);
    expect_agreement(a, memory);
    EXPECT_EQ(a.summary.clusters, memory.summary.clusters);
    EXPECT_EQ(a.summary.covariance_type, skewreg::CovarianceType::cluster);
  }
}

TEST(Partial, OnePartGivesTheInMemoryBits) {
  const std::vector<double> xy = skewed_design(N);
  const Analysis memory =
      skewreg::analyze(xy, N, K, unchecked_options(skewreg::CovarianceType::observed));
  Parts host(xy, N, K, 1);
  const Analysis a = skewreg::analyze_partitioned(
      host, N, K, unchecked_options(skewreg::CovarianceType::observed));
  ASSERT_EQ(a.status, Status::ok) << a.message;
  // These comparisons are exact, with no tolerance. An equal start shows that the moment and
  // residual passes agree before the minimization adds anything.
  EXPECT_EQ(a.fit.start, memory.fit.start);
  EXPECT_EQ(a.fit.estimates, memory.fit.estimates);
  EXPECT_EQ(a.fit.log_likelihood, memory.fit.log_likelihood);
  EXPECT_EQ(a.fit.covariance, memory.fit.covariance);
  EXPECT_EQ(skewreg::to_json(a.fit), skewreg::to_json(memory.fit));
}

TEST(Partial, PartsOfWholeBlocksTakenInTurnGiveTheInMemoryBits) {
  const std::vector<double> xy = skewed_design(N);
  const auto o = unchecked_options(skewreg::CovarianceType::observed);
  const Analysis memory = skewreg::analyze(xy, N, K, o);
  // The records fill 7 blocks, so 7 is the largest number of in-turn parts that leaves none empty;
  // with 8, the first would run from block 0 to block 0.
  for (const std::size_t parts : {2, 3, 7}) {
    SCOPED_TRACE("parts " + std::to_string(parts));
    Parts host(xy, N, K, parts, true);
    const Analysis a = skewreg::analyze_partitioned(host, N, K, o);
    ASSERT_EQ(a.status, Status::ok) << a.message;
    EXPECT_EQ(a.fit.start, memory.fit.start);
    EXPECT_EQ(a.fit.estimates, memory.fit.estimates);
    EXPECT_EQ(a.fit.log_likelihood, memory.fit.log_likelihood);
    EXPECT_EQ(a.fit.covariance, memory.fit.covariance);
  }
}

TEST(Partial, TheSameDivisionGivesTheSameBits) {
  const std::vector<double> xy = skewed_design(N);
  // Two hosts, because an analysis may transform the columns of the one it is given.
  Parts first(xy, N, K, 7);
  Parts second(xy, N, K, 7);
  const auto o = unchecked_options(skewreg::CovarianceType::observed);
  const Analysis a = skewreg::analyze_partitioned(first, N, K, o);
  const Analysis b = skewreg::analyze_partitioned(second, N, K, o);
  ASSERT_EQ(a.status, Status::ok) << a.message;
  EXPECT_EQ(a.fit.estimates, b.fit.estimates);
  EXPECT_EQ(a.fit.covariance, b.fit.covariance);
}

TEST(Partial, AskedCheckIsReportedUnchecked) {
  const std::vector<double> xy = skewed_design(20000);
  Parts host(xy, 20000, K, 3);
  // The default options ask for the check. Being unable to make it does not fail the analysis: the
  // status stays ok and the reason is reported, both by the accessor and in the summary text.
  const Analysis a = skewreg::analyze_partitioned(host, 20000, K, AnalysisOptions{});
  ASSERT_EQ(a.status, Status::ok) << a.message;
  EXPECT_EQ(a.check_state(), skewreg::CheckState::unchecked);
  EXPECT_NE(a.unchecked_reason().find("partitioned"), std::string_view::npos);
  EXPECT_NE(skewreg::summary_text(a).find("partitioned"), std::string::npos);
}

TEST(Partial, RefusesWhatItDoesNotDo) {
  struct Case {
    const char* name;
    std::vector<double> xy;
    std::size_t n;
    AnalysisOptions options;
    const char* says;
  };
  const std::size_t n = 5000;
  // Each case departs from the same accepted options in one setting, so the refusal can only come
  // from that setting. Unlike an unmade check, these end with invalid_data.
  AnalysisOptions profile = unchecked_options(skewreg::CovarianceType::observed);
  profile.intervals = skewreg::IntervalMethod::profile;
  AnalysisOptions penalized = unchecked_options(skewreg::CovarianceType::observed);
  penalized.fit.method = skewreg::Method::mple;
  const std::vector<Case> cases = {
      {"profile intervals", skewed_design(n), n, profile, "profile intervals"},
      {"penalized fit", skewed_design(n), n, penalized, "method mple"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parts host(c.xy, c.n, K, 4);
    const Analysis a = skewreg::analyze_partitioned(host, static_cast<Count>(c.n), K, c.options);
    EXPECT_EQ(a.status, Status::invalid_data);
    EXPECT_NE(a.message.find(c.says), std::string::npos) << a.message;
  }
}

// Columns the in-memory fit centres or rescales (a year-like offset, a
// response in large units, a covariate of tiny scale): the same plan and the
// same results, bit for bit with parts of whole blocks taken in turn.
TEST(Partial, CentredAndRescaledColumnsAgreeWithTheInMemoryFit) {
  struct Case {
    const char* name;
    double x_offset, x_scale, y_offset, y_scale;
  };
  const std::vector<Case> cases = {
      {"year-like covariate", 2005.0, 1.0, 0.0, 1.0},
      {"response in large units", 0.0, 1.0, 0.0, 4.0e5},
      {"tiny covariate and offset response", 0.0, 1.0e-5, 3.0e4, 1.0},
      {"both", 1.7e9, 60.0, 5.0e6, 1.0e3},
  };
  const auto o = unchecked_options(skewreg::CovarianceType::observed);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> xy = skewed_design(N);
    for (std::size_t i = 0; i < N; ++i) {
      // Column 1 is x1 and column 3 is y; x2 is left as it was. y was formed from the old x1, so
      // the model still holds with other coefficients: a response scaled by 4e5 turns the slope 2
      // into 8e5.
      xy[N + i] = c.x_offset + c.x_scale * xy[N + i];
      xy[3 * N + i] = c.y_offset + c.y_scale * xy[3 * N + i];
    }
    const Analysis memory = skewreg::analyze(xy, N, K, o);
    ASSERT_EQ(memory.status, Status::ok) << memory.message;
    for (const std::size_t parts : {1, 7, 64}) {
      SCOPED_TRACE("parts " + std::to_string(parts));
      Parts host(xy, N, K, parts);
      const Analysis a = skewreg::analyze_partitioned(host, N, K, o);
      expect_agreement(a, memory);
      EXPECT_EQ(a.fit.rescaled, memory.fit.rescaled);
      // Every case calls for a change of columns, and the host must be told to make it once: a
      // second transform would act on columns already changed.
      EXPECT_EQ(host.transforms, 1);
    }
    Parts whole_blocks(xy, N, K, 3, true);
    const Analysis a = skewreg::analyze_partitioned(whole_blocks, N, K, o);
    ASSERT_EQ(a.status, Status::ok) << a.message;
    EXPECT_EQ(a.fit.estimates, memory.fit.estimates);
    EXPECT_EQ(a.fit.covariance, memory.fit.covariance);
    EXPECT_EQ(a.fit.log_likelihood, memory.fit.log_likelihood);
    // The sandwich: the in-memory one is formed on the data's own columns,
    // whose offset costs it digits (a covariate of offset 1.7e9 loses them
    // all), so it serves as the reference where no covariate is offset.
    const auto robust = unchecked_options(skewreg::CovarianceType::robust);
    Parts sandwich_host(xy, N, K, 7);
    const Analysis sandwich = skewreg::analyze_partitioned(sandwich_host, N, K, robust);
    if (c.x_offset == 0.0) {
      expect_agreement(sandwich, skewreg::analyze(xy, N, K, robust));
    } else {
      // An offset of a covariate moves no slope: the slopes' robust errors
      // are those of the in-memory fit of the covariate without it.
      std::vector<double> plain = xy;
      // Only the offset goes; the scale stays, so the slope is the same. The values are close
      // enough to the offset for the subtraction to be exact, so `plain` holds the covariate just
      // as `xy` rounded it.
      for (std::size_t i = 0; i < N; ++i) plain[N + i] = xy[N + i] - c.x_offset;
      const Analysis reference = skewreg::analyze(plain, N, K, robust);
      ASSERT_EQ(sandwich.status, Status::ok) << sandwich.message;
      // Starts after the intercept, whose standard error does depend on the offset. Parameters 1
      // to 4 are the two slopes, sigma and gamma1.
      for (std::size_t i = 1; i < 5; ++i) {
        EXPECT_NEAR(sandwich.summary.standard_errors[i], reference.summary.standard_errors[i],
                    1e-6 * reference.summary.standard_errors[i])
            << "parameter " << i;
      }
    }
  }
}

// Covariates left out as in memory: a constant covariate (centred to
// zeros), a zero one, and one twice an earlier one, each beside the two
// ordinary covariates.
TEST(Partial, AliasedCovariatesAreLeftOutAsInMemory) {
  struct Case {
    const char* name;
    double constant_value;  // the third covariate: this value, or 2·x2 when NaN
    std::size_t column;     // where it stands among the covariates (0-based)
  };
  const std::vector<Case> cases = {
      {"constant", 3.0, 1},
      {"zero", 0.0, 2},
      {"twice an earlier one", std::numeric_limits<double>::quiet_NaN(), 2},
  };
  constexpr std::int32_t K3 = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The offset makes x1 a column to be centred, so leaving out a covariate is tested together
    // with the transformation.
    const std::vector<double> base = skewed_design(N, 2005.0);
    // The constant, the covariates with the third put in at `column`, y.
    std::vector<std::vector<double>> cols;
    for (std::size_t j = 0; j < 4; ++j)
      cols.emplace_back(base.begin() + j * N, base.begin() + (j + 1) * N);
    std::vector<double> third(N);
    for (std::size_t i = 0; i < N; ++i) {
      // Index 2 is x2 here, because the third column has not been inserted yet.
      third[i] = std::isnan(c.constant_value) ? 2.0 * cols[2][i] : c.constant_value;
    }
    // The added 1 steps over the constant. Column 1 gives the order constant, x1, third, x2, y,
    // and column 2 puts the third after x2, so that the doubled covariate follows the one it
    // repeats.
    cols.insert(cols.begin() + static_cast<std::ptrdiff_t>(c.column) + 1, third);
    std::vector<double> xy;
    for (const auto& col : cols) xy.insert(xy.end(), col.begin(), col.end());
    const auto o = unchecked_options(skewreg::CovarianceType::observed);
    const Analysis memory = skewreg::analyze(xy, N, K3, o);
    ASSERT_EQ(memory.status, Status::ok) << memory.message;
    // Of the 6 parameters, the intercept, two slopes, sigma and gamma1 are estimated; this
    // confirms that the reference itself left one covariate out.
    ASSERT_EQ(memory.fit.estimated_parameters(), 5);
    for (const std::size_t parts : {1, 7, 64}) {
      SCOPED_TRACE("parts " + std::to_string(parts));
      Parts host(xy, N, K3, parts);
      const Analysis a = skewreg::analyze_partitioned(host, N, K3, o);
      expect_agreement(a, memory);
      EXPECT_EQ(a.fit.start.size(), memory.fit.start.size());
    }
    Parts whole_blocks(xy, N, K3, 3, true);
    const Analysis a = skewreg::analyze_partitioned(whole_blocks, N, K3, o);
    ASSERT_EQ(a.status, Status::ok) << a.message;
    // Compared as text because the aliased estimate is NaN, which is unequal to itself, so
    // EXPECT_EQ on the estimates would fail even for identical fits.
    EXPECT_EQ(skewreg::to_json(a.fit), skewreg::to_json(memory.fit));
  }
}

// Models without an intercept: the parts packed without the constant, the
// check unchecked for want of an intercept as in memory.
TEST(Partial, AModelWithoutAnInterceptAgreesWithTheInMemoryFit) {
  const std::vector<double> with = skewed_design(N);
  for (const double x_offset : {0.0, 3.0e4}) {  // the second rescaled
    SCOPED_TRACE("offset " + std::to_string(x_offset));
    // The covariates (the first offset) and the response, no constant.
    std::vector<double> xy(with.begin() + N, with.end());
    // Without the constant, x1 is the first column. The offset is added after y was formed, and no
    // intercept can absorb it, so the two passes of this loop fit different models and each needs
    // its own reference.
    for (std::size_t i = 0; i < N; ++i) xy[i] += x_offset;
    AnalysisOptions o = unchecked_options(skewreg::CovarianceType::observed);
    o.fit.intercept = false;
    // Asks for the check again so that both analyses have to explain why it was not made, and the
    // reasons can be compared.
    o.check = skewreg::CheckMode::full;
    const Analysis memory = skewreg::analyze(xy, N, K, o);
    ASSERT_EQ(memory.status, Status::ok) << memory.message;
    for (const std::size_t parts : {1, 7, 64}) {
      SCOPED_TRACE("parts " + std::to_string(parts));
      Parts host(xy, N, K, parts, false, false);
      const Analysis a = skewreg::analyze_partitioned(host, N, K, o);
      expect_agreement(a, memory);
      EXPECT_FALSE(a.fit.intercept);
      EXPECT_EQ(a.fit.rescaled, memory.fit.rescaled);
      EXPECT_EQ(a.check_state(), skewreg::CheckState::unchecked);
      EXPECT_EQ(a.unchecked_reason(), memory.unchecked_reason());
    }
    Parts whole_blocks(xy, N, K, 3, true, false);
    const Analysis a = skewreg::analyze_partitioned(whole_blocks, N, K, o);
    ASSERT_EQ(a.status, Status::ok) << a.message;
    EXPECT_EQ(skewreg::to_json(a.fit), skewreg::to_json(memory.fit));
  }
}

TEST(Partial, AHostThatFailsEndsTheAnalysisWithItsProblem) {
  const std::vector<double> xy = skewed_design(20000);
  Parts host(xy, 20000, K, 3);
  // The failure comes in the middle of the fit, at the fourth deviance call, once the starting
  // passes have succeeded. The host's status and message must come back unchanged.
  host.fail_after = 3;
  const Analysis a = skewreg::analyze_partitioned(
      host, 20000, K, unchecked_options(skewreg::CovarianceType::observed));
  EXPECT_EQ(a.status, Status::output_error);
  EXPECT_EQ(a.message, "worker lost");
}

TEST(Partial, MomentsAddAndTakeTheLargestMagnitudes) {
  // Two parts of one record each: y = 2 then -5, x = 1 then 3 (k = 1).
  std::vector<double> first, second;
  // A Problem tests true when something went wrong, so ASSERT_FALSE requires success. Each call
  // starts from empty sums, as a side-by-side host's does.
  ASSERT_FALSE(skewreg::moment_sums(std::vector<double>{1.0, 1.0, 2.0}, 1, 1, first));
  ASSERT_FALSE(skewreg::moment_sums(std::vector<double>{1.0, 3.0, -5.0}, 1, 1, second));
  skewreg::combine_moment_sums(1, first, second);
  // n, Σ1, Σx, Σy, xᵀx (1, Σx, Σx²), xᵀy (Σy, Σxy), Σy², max |1|, |x|, |y|
  const std::vector<double> expected = {2, 2, 4, -3, 2, 4, 10, -3, -13, 29, 1, 3, 5};
  // Small integers are exact in doubles, so equality is safe to ask. Σxy is 1·2 + 3·(-5) = -13 and
  // Σy² is 4 + 25 = 29, while the last entry is the larger of 2 and 5, not their sum 7.
  EXPECT_EQ(first, expected);
  EXPECT_EQ(first.size(), skewreg::moment_sums_size(1));
}

}  // namespace
