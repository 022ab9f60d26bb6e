// Case weights: integer weights give the analysis of the data with each
// record repeated that many times (estimates, standard errors of every
// kind, the check and its limits), a weight of 0 leaves its record out,
// the results do not depend on the threads, and weights that cannot
// weight the data are refused with a message that names the record.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "simulated.hpp"
#include "skewreg/skewreg.hpp"

namespace {

using batch_test::Data;
using batch_test::simulated;

// Checks the weighted analysis against runs of skewreg::analyze that have to agree with it.
// Simulated records pass through replicated or without_zeros, which write the weights into the
// data itself; packed lays both versions out for the library, with n records and k covariates not
// counting the constant, and expect_close compares the two results. The thread test instead holds
// runs of one input against one another, and the refusal test reads the message from both analyze
// and fit_design. Data stores its covariates column by column, so value j of record i sits at j *
// n + i.
struct Packed {
  std::vector<double> xy;
  std::int64_t n = 0;
  std::int32_t k = 0;
};

// The intercept flag decides how the array is laid out, so the replication test passes the same
// flag to fit.intercept. The record count comes from the response and includes records of weight
// 0.
Packed packed(const Data& d, std::int32_t k, bool intercept = true) {
  return {skewreg::pack(d.x, d.y, intercept), static_cast<std::int64_t>(d.y.size()), k};
}

// Weights 0, 1, 2, 3 in turn from a seed-free rule, so that every value
// occurs and the zeros are spread over the data.
std::vector<double> integer_weights(std::size_t n) {
  std::vector<double> w(n);
  // The rule runs 3, 2, 1, 0 and starts again: i = 1 gives 10 % 4 = 2, i = 3 gives 24 % 4 = 0.
  // Four records in a row add up to 6, so 120 records stand for 180.
  for (std::size_t i = 0; i < n; ++i) w[i] = static_cast<double>((i * 7 + 3) % 4);
  return w;
}

// The data with record i repeated w[i] times, in record order.
Data replicated(const Data& d, std::size_t k, const std::vector<double>& w) {
  const std::size_t n = d.y.size();
  Data r;
  std::vector<std::vector<double>> cols(k);
  for (std::size_t i = 0; i < n; ++i) {
    // The cast cuts off fractions, so the weights have to be whole numbers: 2.5 would give two
    // copies. A weight of 0 makes no pass and the record vanishes.
    for (int c = 0; c < static_cast<int>(w[i]); ++c) {
      for (std::size_t j = 0; j < k; ++j) cols[j].push_back(d.x[j * n + i]);
      r.y.push_back(d.y[i]);
    }
  }
  // The columns are joined after the loop because the stride of the new layout, the length of r.y,
  // is not known before.
  for (const auto& c : cols) r.x.insert(r.x.end(), c.begin(), c.end());
  return r;
}

// The data without the records of weight 0.
Data without_zeros(const Data& d, std::size_t k, const std::vector<double>& w) {
  std::vector<double> ones(w.size());
  // Positive weights become 1 whatever their size, so replicated keeps a single copy of such a
  // record.
  for (std::size_t i = 0; i < w.size(); ++i) ones[i] = w[i] > 0.0 ? 1.0 : 0.0;
  return replicated(d, k, ones);
}

// The allowed gap is tol * (1 + |b|), an absolute bound near 0 and a relative one for large
// values: with tol 1e-6 and b = 99 it is 1e-4. Expected values go in b, which sets the scale. The
// size ASSERT leaves this helper, not the calling test.
void expect_close(std::span<const double> a, std::span<const double> b, double tol,
                  const std::string& what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::isnan(a[i]) && std::isnan(b[i])) continue;
    // An infinite b would make the tolerance infinite, and the difference of two equal infinities
    // is NaN, so infinities must match exactly, sign included.
    if (std::isinf(a[i]) || std::isinf(b[i])) {
      EXPECT_EQ(a[i], b[i]) << what << " [" << i << "]";
      continue;
    }
    EXPECT_NEAR(a[i], b[i], tol * (1.0 + std::fabs(b[i]))) << what << " [" << i << "]";
  }
}

struct ReplicationCase {
  // Becomes the suffix of the test's name, so it must be unique and made of letters, digits and
  // underscores; the test also compares it with "steep".
  const char* name;
  std::size_t n;
  std::int32_t k;
  double lambda;
  std::uint64_t seed;
  skewreg::CovarianceType covariance;
  bool intercept = true;
};

class CaseWeightReplication : public ::testing::TestWithParam<ReplicationCase> {};

// A weighted analysis equals the analysis of the replicated data to
// rounding: the reported point, its standard errors (observed, expected
// near gamma1 = 0, or sandwich), the log-likelihood, the verdict, the
// supremum and the profile interval of gamma1.
TEST_P(CaseWeightReplication, EqualsTheRepeatedRecords) {
  const ReplicationCase& c = GetParam();
  const Data d = simulated(c.n, static_cast<std::size_t>(c.k), c.lambda, c.seed);
  const std::vector<double> w = integer_weights(c.n);
  const Data rep = replicated(d, static_cast<std::size_t>(c.k), w);
  // For 120 records pw.n is 120, zero weights included, and pr.n is 180.
  const Packed pw = packed(d, c.k, c.intercept);
  const Packed pr = packed(rep, c.k, c.intercept);

  skewreg::AnalysisOptions weighted;
  weighted.fit.weights = w;
  weighted.fit.intercept = c.intercept;
  weighted.covariance = c.covariance;
  skewreg::AnalysisOptions plain;
  plain.fit.intercept = c.intercept;
  plain.covariance = c.covariance;
  std::vector<std::int64_t> clusters_w, clusters_r;
  if (c.covariance == skewreg::CovarianceType::cluster) {
    // Copies keep the cluster of their record and are pushed in the order replicated writes them,
    // so the ids line up with the rows of pr. Weights repeat every four records and clusters every
    // five, so each cluster holds a mix of weights.
    for (std::size_t i = 0; i < c.n; ++i) {
      clusters_w.push_back(static_cast<std::int64_t>(i % 5));
      for (int r = 0; r < static_cast<int>(w[i]); ++r)
        clusters_r.push_back(static_cast<std::int64_t>(i % 5));
    }
    weighted.clusters = clusters_w;
    plain.clusters = clusters_r;
  }
  const skewreg::Analysis a = skewreg::analyze(pw.xy, pw.n, pw.k, weighted);
  const skewreg::Analysis b = skewreg::analyze(pr.xy, pr.n, pr.k, plain);
  ASSERT_EQ(a.status, skewreg::Status::ok) << a.message;
  ASSERT_EQ(b.status, skewreg::Status::ok) << b.message;
  // Both runs must have ended in the same state before their reported results and checks can be
  // compared pair by pair.
  ASSERT_EQ(a.check_state(), b.check_state());
  const skewreg::Result& ra = a.reported();
  const skewreg::Result& rb = b.reported();
  EXPECT_EQ(ra.information_type, rb.information_type);
  expect_close(ra.estimates, rb.estimates, 1e-6, "estimates");
  // The cluster factor G/(G − 1)·(n − 1)/(n − q) counts the records of
  // positive weight (those of the replicated data are more).
  std::vector<double> se_b(b.summary.standard_errors);
  if (c.covariance == skewreg::CovarianceType::cluster) {
    const double q = a.summary.estimated_parameters;
    const auto na = static_cast<double>(a.summary.records);
    const auto nb = static_cast<double>(b.summary.records);
    // Both runs have five clusters, so G/(G − 1) cancels and the record terms remain. With na =
    // 90, nb = 180 and a q of 5 the ratio is (89/85)/(179/175) ≈ 1.0237, and its square root
    // scales b's standard errors by about 1.0118.
    for (double& v : se_b) v *= std::sqrt(((na - 1.0) / (na - q)) / ((nb - 1.0) / (nb - q)));
  }
  expect_close(a.summary.standard_errors, se_b, 1e-5, "standard errors");
  EXPECT_NEAR(ra.log_likelihood, rb.log_likelihood, 1e-8 * std::fabs(rb.log_likelihood));
  EXPECT_NEAR(a.summary.aic, b.summary.aic, 1e-8 * std::fabs(b.summary.aic));
  EXPECT_NEAR(a.summary.normal_log_likelihood, b.summary.normal_log_likelihood,
              1e-9 * std::fabs(b.summary.normal_log_likelihood));
  if (const skewreg::SkewnessCheck* ca = a.made_check()) {
    const skewreg::SkewnessCheck* cb = b.made_check();
    ASSERT_NE(cb, nullptr);
    EXPECT_EQ(ca->verdict, cb->verdict);
    // The steep case reports the half-normal limit: the weighted limit.
    if (std::string(c.name) == "steep") {
      EXPECT_TRUE(ca->at_limit);
    }
    EXPECT_EQ(ca->at_limit, cb->at_limit);
    EXPECT_NEAR(ca->supremum_log_likelihood, cb->supremum_log_likelihood,
                1e-8 * std::fabs(cb->supremum_log_likelihood));
    expect_close(ca->profile_log_likelihood, cb->profile_log_likelihood, 1e-7, "profile");
    EXPECT_NEAR(ca->interval_lower, cb->interval_lower, 1e-5);
    EXPECT_NEAR(ca->interval_upper, cb->interval_upper, 1e-5);
  }
  // n of the counts: the records of positive weight.
  std::int64_t positive = 0;
  double sum = 0.0;
  for (const double v : w) {
    positive += v > 0.0 ? 1 : 0;
    sum += v;
  }
  EXPECT_EQ(a.summary.records, positive);
  EXPECT_EQ(a.summary.degrees_of_freedom, positive - a.summary.estimated_parameters);
  if (!c.intercept) {
    EXPECT_NEAR(a.summary.location_shift, b.summary.location_shift,
                1e-6 * (1.0 + std::fabs(b.summary.location_shift)));
  }
  // BIC is recomputed rather than compared with b, because ln n uses the positive records: ln 90
  // here against ln 180 for the repeated data.
  EXPECT_DOUBLE_EQ(a.summary.bic,
                   -2.0 * a.summary.supremum_log_likelihood +
                       std::log(static_cast<double>(positive)) * a.summary.estimated_parameters);
  EXPECT_TRUE(ra.weighted);
  // Small whole numbers add without rounding in a double, so the sum can be compared exactly.
  EXPECT_EQ(ra.weight_sum, sum);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CaseWeightReplication,
    ::testing::Values(
        ReplicationCase{"interior", 120, 2, 5.0, 11, skewreg::CovarianceType::observed},
        ReplicationCase{"near_zero", 150, 1, 0.0, 12, skewreg::CovarianceType::observed},
        ReplicationCase{"steep", 25, 1, 40.0, 13, skewreg::CovarianceType::observed},
        ReplicationCase{"robust", 120, 2, 3.0, 14, skewreg::CovarianceType::robust},
        ReplicationCase{"cluster", 120, 2, 3.0, 15, skewreg::CovarianceType::cluster},
        ReplicationCase{"no_intercept", 120, 2, 3.0, 16, skewreg::CovarianceType::observed, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Weights of 0 and 1 are the data without the records of weight 0.
TEST(CaseWeights, ZeroLeavesTheRecordOut) {
  const Data d = simulated(90, 2, 4.0, 21);
  std::vector<double> w(90, 1.0);
  // Records 1, 5, 9 and so on to 89 get weight 0: 23 of the 90, leaving 67.
  for (std::size_t i = 0; i < w.size(); i += 4) w[i] = 0.0;
  const Packed pw = packed(d, 2);
  const Data kept = without_zeros(d, 2, w);
  const Packed pk = packed(kept, 2);
  skewreg::AnalysisOptions o;
  o.fit.weights = w;
  const skewreg::Analysis a = skewreg::analyze(pw.xy, pw.n, pw.k, o);
  const skewreg::Analysis b = skewreg::analyze(pk.xy, pk.n, pk.k);
  ASSERT_EQ(a.status, skewreg::Status::ok) << a.message;
  ASSERT_EQ(b.status, skewreg::Status::ok) << b.message;
  expect_close(a.reported().estimates, b.reported().estimates, 1e-9, "estimates");
  expect_close(a.summary.standard_errors, b.summary.standard_errors, 1e-7, "standard errors");
  // With weights of 0 and 1 both runs count the same 67 records, so BIC can be compared directly,
  // unlike in the replication test.
  EXPECT_EQ(a.summary.records, b.summary.records);
  EXPECT_NEAR(a.summary.bic, b.summary.bic, 1e-9 * std::fabs(b.summary.bic));
  const std::string text = skewreg::summary_text(a);
  EXPECT_NE(text.find("of weight 0"), std::string::npos) << text;
  EXPECT_NE(text.find("Weights:    weights"), std::string::npos) << text;
  const std::string json = skewreg::to_json(a);
  EXPECT_NE(json.find("\"weights\": \"weights\""), std::string::npos);
  EXPECT_NE(skewreg::to_json(b).find("\"weights\": null"), std::string::npos);
}

// The fixed blocks of records: one thread and several give the same bits
// (data past the threads' threshold, in four blocks, the last one short).
TEST(CaseWeights, SameBitsForEveryThreadCount) {
  const std::size_t n = 3 * (std::size_t{1} << 14) + 5000;
  const Data d = simulated(n, 2, 3.0, 31);
  std::vector<double> w(n);
  // Nine weights from 0.25 to about 2.92, none of them 0. Thirds have no exact binary form, so a
  // changed order of summation can show in the last bits.
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = 0.25 + static_cast<double>(i % 9) / 3.0;
  const Packed p = packed(d, 2);
  std::vector<double> first;
  // One thread runs first and sets the reference. Three threads cannot share four blocks evenly,
  // four can.
  for (const std::int32_t threads : {1, 3, 4}) {
    skewreg::AnalysisOptions o;
    o.fit.weights = w;
    o.fit.threads = threads;
    o.covariance = skewreg::CovarianceType::robust;
    const skewreg::Analysis a = skewreg::analyze(p.xy, p.n, p.k, o);
    ASSERT_EQ(a.status, skewreg::Status::ok) << a.message;
    std::vector<double> all(a.reported().estimates);
    all.insert(all.end(), a.summary.standard_errors.begin(), a.summary.standard_errors.end());
    all.push_back(a.reported().log_likelihood);
    all.insert(all.end(), a.check->profile_log_likelihood.begin(),
               a.check->profile_log_likelihood.end());
    if (first.empty()) {
      first = all;
    } else {
      ASSERT_EQ(all.size(), first.size());
      for (std::size_t i = 0; i < all.size(); ++i) {
        // memcmp compares bits: unlike ==, it tells 0.0 from -0.0 and accepts two NaNs with the
        // same bits.
        EXPECT_EQ(std::memcmp(&all[i], &first[i], sizeof(double)), 0)
            << threads << " threads, value " << i << ": " << all[i] << " " << first[i];
      }
    }
  }
}

struct Refusal {
  const char* name;
  std::vector<double> weights;
  const char* message;
};

class CaseWeightRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(CaseWeightRefusal, NamesTheRecord) {
  const Data d = simulated(6, 1, 2.0, 41);
  const Packed p = packed(d, 1);
  skewreg::AnalysisOptions o;
  o.fit.weights = GetParam().weights;
  const skewreg::Analysis a = skewreg::analyze(p.xy, p.n, p.k, o);
  EXPECT_EQ(a.status, skewreg::Status::invalid_data);
  EXPECT_NE(a.message.find(GetParam().message), std::string::npos) << a.message;
  // fit_design takes the weights through its own options and must refuse with the identical
  // message, so a change of wording has to show at both entry points.
  skewreg::Options f;
  f.weights = GetParam().weights;
  const skewreg::Result r = skewreg::fit_design(p.xy, p.n, p.k, f);
  EXPECT_EQ(r.status, skewreg::Status::invalid_data);
  EXPECT_EQ(r.message, a.message);
}

// Messages count records from 1: the -0.5 at index 2 is record 3. In overflowing_sum both large
// weights are finite, but 1e308 + 1e308 exceeds the largest double, about 1.8e308.
INSTANTIATE_TEST_SUITE_P(
    Cases, CaseWeightRefusal,
    ::testing::Values(
        Refusal{
            "negative", {1, 1, -0.5, 1, 1, 1}, "weights: the weight of record 3 is -0.5, below 0"},
        Refusal{"nan",
                {1, 1, 1, 1, std::numeric_limits<double>::quiet_NaN(), 1},
                "the weight of record 5 is nan, not a finite number"},
        Refusal{"infinite",
                {std::numeric_limits<double>::infinity(), 1, 1, 1, 1, 1},
                "the weight of record 1 is inf, not a finite number"},
        Refusal{"short", {1, 1, 1}, "weights: 3 values, not one for each of the 6 records"},
        Refusal{"zeros", {0, 0, 0, 0, 0, 0}, "weights: every weight is 0"},
        Refusal{"overflowing_sum", {1e308, 1e308, 1, 1, 1, 1}, "their sum is beyond the range"},
        Refusal{
            "too_few_positive", {1, 1, 1, 0, 0, 0}, "3 records of positive weight, fewer than"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
