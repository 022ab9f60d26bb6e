// The robust covariances and the profile intervals of an analysis: the same
// bits on every number of threads (small blocks, so that small data run on
// several), the sandwich's rules (symmetry, the HC1 and cluster factors,
// clusters of one record each equal to HC1), and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fit_internal.hpp"
#include "simulated.hpp"
#include "skewreg/skewreg.hpp"

namespace {

using batch_test::Data;
using batch_test::simulated;

constexpr fit::Blocking SMALL_BLOCKS{64, 0};

// Turns the skewness check off and takes Wald intervals unless told otherwise, so a test varies
// only the covariance, the labels and the threads. It passes the labels on unchecked and asserts
// nothing about the status, which lets Refusals hand it bad labels.
skewreg::Analysis analysis(const Data& d, skewreg::CovarianceType type,
                           std::vector<std::int64_t> clusters, std::int32_t threads,
                           skewreg::IntervalMethod intervals = skewreg::IntervalMethod::wald) {
  skewreg::AnalysisOptions o;
  o.fit.threads = threads;
  o.check = skewreg::CheckMode::none;
  o.covariance = type;
  o.clusters = std::move(clusters);
  o.intervals = intervals;
  return skewreg::analyze(d.x, d.y, o);
}

TEST(Robust, SameBitsOnEveryNumberOfThreads) {
  // Set before the one-thread reference is computed, so that both sides of each comparison run
  // under the same blocking and differ in the thread count alone.
  const fit::BlockingScope scope(SMALL_BLOCKS);
  const Data d = simulated(900, 2, 4.0, 31);
  std::vector<std::int64_t> clusters(900);
  // Labels run from -8 to 8 and interleave: records 0, 17 and 34 share -8. A cluster's records are
  // thus spread over the data, and negative labels and zero are covered.
  for (std::size_t i = 0; i < clusters.size(); ++i)
    clusters[i] = static_cast<std::int64_t>(i % 17) - 8;
  for (const auto type : {skewreg::CovarianceType::robust, skewreg::CovarianceType::cluster}) {
    // Only the cluster covariance is given labels; the robust one gets an empty vector.
    const auto labels =
        type == skewreg::CovarianceType::cluster ? clusters : std::vector<std::int64_t>{};
    const skewreg::Analysis one = analysis(d, type, labels, 1, skewreg::IntervalMethod::profile);
    ASSERT_EQ(one.status, skewreg::Status::ok) << one.message;
    for (const std::int32_t threads : {2, 3, 8}) {
      const skewreg::Analysis many =
          analysis(d, type, labels, threads, skewreg::IntervalMethod::profile);
      ASSERT_EQ(many.status, skewreg::Status::ok) << many.message;
      // Equality without a tolerance: a sum taken in an order that depends on the threads could
      // move a last bit and fail here.
      EXPECT_EQ(many.summary.covariance, one.summary.covariance) << threads;
      EXPECT_EQ(many.summary.lower, one.summary.lower) << threads;
      EXPECT_EQ(many.summary.upper, one.summary.upper) << threads;
    }
  }
}

TEST(Robust, FactorsAndSymmetry) {
  const Data d = simulated(300, 1, -3.0, 5);
  const skewreg::Analysis hc0 = analysis(d, skewreg::CovarianceType::robust, {}, 1);
  const skewreg::Analysis hc1 = analysis(d, skewreg::CovarianceType::robust_hc1, {}, 1);
  std::vector<std::int64_t> own(300);
  // Labels 0, 7, ..., 2093 are distinct but not consecutive, so they must be grouped by value and
  // cannot serve as indices up to 300.
  for (std::size_t i = 0; i < own.size(); ++i) own[i] = static_cast<std::int64_t>(i) * 7;
  const skewreg::Analysis single = analysis(d, skewreg::CovarianceType::cluster, own, 1);
  ASSERT_EQ(single.status, skewreg::Status::ok) << single.message;
  EXPECT_EQ(single.summary.clusters, 300);
  const std::size_t np = 4;
  // q counts intercept, slope, sigma and gamma1, so the HC1 factor is 300/296, about 1.0135.
  const double n = 300.0, q = 4.0;
  for (std::size_t i = 0; i < np; ++i) {
    for (std::size_t j = 0; j < np; ++j) {
      const double v = hc0.summary.covariance[i * np + j];
      EXPECT_EQ(v, hc0.summary.covariance[j * np + i]);
      EXPECT_NEAR(hc1.summary.covariance[i * np + j], v * n / (n - q),
                  1e-14 * std::fabs(v) * n / (n - q));
      // G = n: G/(G − 1)·(n − 1)/(n − q) = n/(n − q).
      EXPECT_NEAR(single.summary.covariance[i * np + j], hc1.summary.covariance[i * np + j],
                  1e-12 * std::fabs(hc1.summary.covariance[i * np + j]));
    }
  }
  EXPECT_EQ(hc0.summary.covariance_type, skewreg::CovarianceType::robust);
  // The covariance type may change the standard errors but must leave the estimates bit for bit
  // alone.
  EXPECT_EQ(hc0.summary.estimates, hc1.summary.estimates);
}

TEST(Robust, Refusals) {
  const Data d = simulated(100, 1, 2.0, 6);
  // Three label sets are refused for 100 records: none at all, one too few, and a single cluster,
  // for which G/(G − 1) would divide by zero.
  EXPECT_EQ(analysis(d, skewreg::CovarianceType::cluster, {}, 1).status,
            skewreg::Status::invalid_data);
  EXPECT_EQ(
      analysis(d, skewreg::CovarianceType::cluster, std::vector<std::int64_t>(99, 1), 1).status,
      skewreg::Status::invalid_data);
  EXPECT_EQ(
      analysis(d, skewreg::CovarianceType::cluster, std::vector<std::int64_t>(100, 1), 1).status,
      skewreg::Status::invalid_data);
  const skewreg::Result r = skewreg::fit(d.x, d.y);
  // Ten values cannot hold the data of a fit of 100 records; the mismatch comes back as a status.
  const skewreg::RobustCovariance wrong =
      skewreg::robust_covariance(r, std::vector<double>(10, 1.0), skewreg::CovarianceType::robust);
  EXPECT_EQ(wrong.status, skewreg::Status::invalid_data);
}

}  // namespace
