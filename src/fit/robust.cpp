// Sandwich covariance matrices (HC0, HC1 and cluster-robust) of a fit from
// the per-record scores at its estimates, summed in the fit's fixed blocks.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fit_internal.hpp"
#include "pool.hpp"
#include "quor.hpp"
#include "robust.hpp"
#include "skewreg/skewreg.hpp"

namespace skewreg {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// Records whose scores are formed at once (on the threads) before they are
// added to their clusters' sums in record order: 2^16 records of up to a
// few dozen parameters keep the buffer within some megabytes.
constexpr std::size_t CLUSTER_CHUNK = std::size_t{1} << 16;

RobustCovariance refused(std::string message) {
  RobustCovariance out;
  out.status = Status::invalid_data;
  out.message = std::move(message);
  return out;
}

// Records of weight 0 belong to no cluster.
constexpr std::size_t NO_GROUP = static_cast<std::size_t>(-1);

// Σ_g S_g S_gᵀ over the clusters' score sums S_g (np × np, row by row; with
// case weights `w` the sums of w_i s_i); the
// scores of each chunk of records are formed side by side in fixed ranges,
// then added to their cluster's sum in record order, so the sums do not
// depend on the number of threads.
std::vector<double> cluster_meat(std::span<const double> cp, quor::ColumnMajor x,
                                 std::span<const double> y, std::span<const std::size_t> group,
                                 std::size_t groups, std::int32_t threads,
                                 std::span<const double> w) {
  const std::size_t n = x.rows;
  const std::size_t np = cp.size();
  std::vector<double> sums(groups * np, 0.0);
  std::vector<double> scores(std::min(n, CLUSTER_CHUNK) * np);
  for (std::size_t begin = 0; begin < n; begin += CLUSTER_CHUNK) {
    const std::size_t end = std::min(n, begin + CLUSTER_CHUNK);
    const std::size_t parts = std::max<std::size_t>(
        1, std::min(fit::threads_for(n, threads, fit::current_blocking()), (end - begin) / 1024));
    const auto part = [&](std::size_t k) {
      const std::size_t b = begin + (end - begin) * k / parts;
      const std::size_t e = begin + (end - begin) * (k + 1) / parts;
      quor::quor_record_scores(cp, x, y, b, e,
                               std::span<double>(scores).subspan((b - begin) * np, (e - b) * np));
    };
    if (parts <= 1) {
      part(0);
    } else {
      fit::side_by_side(parts, part);
    }
    for (std::size_t i = begin; i < end; ++i) {
      if (group[i] == NO_GROUP) continue;
      double* const s = &sums[group[i] * np];
      const double* const r = &scores[(i - begin) * np];
      if (!w.empty()) {
        for (std::size_t j = 0; j < np; ++j) s[j] += w[i] * r[j];
      } else {
        for (std::size_t j = 0; j < np; ++j) s[j] += r[j];
      }
    }
  }
  std::vector<double> meat(np * np, 0.0);
  for (std::size_t g = 0; g < groups; ++g) {
    const double* const s = &sums[g * np];
    for (std::size_t j = 0; j < np; ++j) {
      for (std::size_t k = 0; k < np; ++k) meat[j * np + k] += s[j] * s[k];
    }
  }
  return meat;
}

}  // namespace

std::string_view covariance_type_name(CovarianceType type) {
  switch (type) {
    case CovarianceType::observed:
      return "observed";
    case CovarianceType::robust:
      return "robust";
    case CovarianceType::robust_hc1:
      return "robust-hc1";
    case CovarianceType::cluster:
      return "cluster";
  }
  return "observed";
}

std::string_view interval_method_name(IntervalMethod method) {
  switch (method) {
    case IntervalMethod::wald:
      return "wald";
    case IntervalMethod::profile:
      return "profile";
  }
  return "wald";
}

RobustCovariance robust_covariance(const Result& r, std::span<const double> xy, CovarianceType type,
                                   std::span<const std::int64_t> clusters, std::int32_t threads,
                                   std::span<const double> bread, const std::atomic<bool>* cancel,
                                   std::span<const double> weights) {
  const auto np = static_cast<std::size_t>(r.parameters);
  if (r.status != Status::ok || np < 3 || r.estimates.size() != np || r.records < 1) {
    return refused("there is no fitted result to form a covariance of");
  }
  const auto n = static_cast<std::size_t>(r.records);
  const std::size_t p = np - 2;
  if (xy.size() != n * (p + 1)) {
    return refused("the data hold " + std::to_string(xy.size()) + " values, not the " +
                   std::to_string(r.records) + " records of " + std::to_string(p + 1) +
                   (r.intercept ? " (constant, covariates, response)" : " (covariates, response)") +
                   " the result was fitted to");
  }
  if (bread.empty()) bread = r.covariance;
  if (bread.size() != np * np) {
    return refused("the bread holds " + std::to_string(bread.size()) + " values, not " +
                   std::to_string(np * np));
  }
  if (threads < 1) return refused("threads must be 1 or more, not " + std::to_string(threads));
  if (Problem p = validate_weights(weights, r.records); p) return refused(std::move(p.message));
  std::vector<std::size_t> group;
  std::size_t groups = 0;
  if (type == CovarianceType::cluster) {
    if (clusters.size() != n) {
      return refused("the clusters hold " + std::to_string(clusters.size()) +
                     " labels, not one for each of the " + std::to_string(n) + " records");
    }
    std::unordered_map<std::int64_t, std::size_t> index;
    group.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (!weights.empty() && !(weights[i] > 0.0)) {
        group[i] = NO_GROUP;
        continue;
      }
      group[i] = index.try_emplace(clusters[i], index.size()).first->second;
    }
    groups = index.size();
    if (groups < 2) return refused("cluster-robust standard errors need at least 2 clusters");
  }

  RobustCovariance out;
  out.clusters = static_cast<Count>(groups);
  out.covariance.assign(bread.begin(), bread.end());
  if (type == CovarianceType::observed) return out;

  const auto aliased = [&](std::size_t i) { return !r.aliased.empty() && r.aliased[i]; };
  std::vector<double> cp(r.estimates);
  for (std::size_t j = 0; j < p; ++j) {
    if (aliased(j)) cp[j] = 0.0;
  }
  out.covariance.assign(np * np, NaN);
  bool usable = cp[p] > 0.0 && std::fabs(cp[p + 1]) <= GAMMA1_LIMIT;
  for (std::size_t i = 0; i < np; ++i) {
    usable = usable && (aliased(i) || std::isfinite(cp[i]));
    for (std::size_t j = 0; j < np && usable; ++j) {
      if (!aliased(i) && !aliased(j)) usable = std::isfinite(bread[i * np + j]);
    }
  }
  if (!usable) return out;  // no information at this point: no sandwich either

  const quor::ColumnMajor x{xy.first(n * p), n, p};
  const std::span<const double> y = xy.subspan(n * p, n);
  std::vector<double> meat(np * np, 0.0);
  const Problem stop = fit::guarded([&] {
    if (type == CovarianceType::cluster) {
      meat = cluster_meat(cp, x, y, group, groups, threads, weights);
    } else {
      const fit::Blocking& blocking = fit::current_blocking();
      const std::size_t block_size = std::max<std::size_t>(blocking.block_size, 1);
      std::vector<double> sums(quor::blocked_sums_size(n, p, block_size));
      fit::Pool pool(fit::threads_for(n, threads, blocking), cancel);
      quor::Blocked blocked{block_size, &pool, sums, quor::Kernels::accurate};
      blocked.weights = weights;
      blocked.weight_sum = fit::case_weights(weights, r.records).sum;
      quor::quor_score_outer(cp, x, y, meat, blocked);
    }
  });
  if (stop) {
    out.status = stop.status;
    out.message = stop.message;
    out.covariance.clear();
    return out;
  }

  // n: the records of positive weight with case weights.
  const double nn = static_cast<double>(fit::case_weights(weights, r.records).positive);
  const double q = static_cast<double>(r.estimated_parameters());
  double factor = 1.0;
  if (type == CovarianceType::robust_hc1) factor = nn / (nn - q);
  if (type == CovarianceType::cluster) {
    const double g = static_cast<double>(groups);
    factor = g / (g - 1.0) * ((nn - 1.0) / (nn - q));
  }
  // B·M·B over the parameters estimated.
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < np; ++i) {
    if (!aliased(i)) kept.push_back(i);
  }
  std::vector<double> bm(np * np, 0.0);
  for (const std::size_t i : kept) {
    for (const std::size_t j : kept) {
      double v = 0.0;
      for (const std::size_t k : kept) v += bread[i * np + k] * meat[k * np + j];
      bm[i * np + j] = v;
    }
  }
  for (const std::size_t i : kept) {
    for (const std::size_t j : kept) {
      double v = 0.0;
      for (const std::size_t k : kept) v += bm[i * np + k] * bread[k * np + j];
      out.covariance[i * np + j] = factor * v;
    }
  }
  // Exactly symmetric, whatever the rounding of the two products.
  for (const std::size_t i : kept) {
    for (const std::size_t j : kept) {
      if (j < i) out.covariance[i * np + j] = out.covariance[j * np + i];
    }
  }
  return out;
}

}  // namespace skewreg

namespace fit {

skewreg::Problem follow_covariance(skewreg::Analysis& a, std::span<const double> xy) {
  using namespace skewreg;
  const Result& reported = a.reported();
  // The inverse observed information is the bread; another information
  // (an expected one, say) is swapped in here.
  const std::span<const double> bread = reported.covariance;
  RobustCovariance v = robust_covariance(reported, xy, a.settings.covariance, a.settings.clusters,
                                         a.settings.fit.threads, bread, a.settings.fit.cancel,
                                         a.settings.fit.weights);
  if (v.status != Status::ok) return {v.status, v.message};
  Result adjusted = reported;
  const auto np = static_cast<std::size_t>(adjusted.parameters);
  adjusted.covariance = std::move(v.covariance);
  adjusted.standard_errors.assign(np, std::numeric_limits<double>::quiet_NaN());
  for (std::size_t i = 0; i < np; ++i) {
    const double d = adjusted.covariance[i * np + i];
    if (std::isfinite(d) && d >= 0.0) adjusted.standard_errors[i] = std::sqrt(d);
  }
  Summary s = summarize(adjusted, a.settings.names, a.settings.level, a.made_check());
  if (s.status != Status::ok) return {s.status, s.message};
  s.covariance_type = a.settings.covariance;
  s.clusters = v.clusters;
  a.summary = std::move(s);
  return {};
}

}  // namespace fit
