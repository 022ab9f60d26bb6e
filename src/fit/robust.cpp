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

#include "design.hpp"
#include "fit_internal.hpp"
#include "penalty.hpp"
#include "pool.hpp"
#include "quor.hpp"
#include "robust.hpp"
#include "skewreg/skewreg.hpp"
#include "symxinv.hpp"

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

// The means of the columns (the constant's 0, then the covariates and the
// response) that an intercept model's fit takes off, by the fit's own rule
// for a large offset: all 0 when none is large.
std::vector<double> large_offsets(std::span<const double> xy, std::size_t n, std::size_t p) {
  std::vector<double> mean(p + 1, 0.0);
  for (std::size_t c = 1; c <= p; ++c) {
    const std::span<const double> column = xy.subspan(c * n, n);
    double sum = 0.0;
    for (const double v : column) sum += v;
    const double m = sum / static_cast<double>(n);
    double ss = 0.0;
    for (const double v : column) ss += (v - m) * (v - m);
    if (fit::large_offset(m, std::sqrt(ss / static_cast<double>(n)))) mean[c] = m;
  }
  return mean;
}

// The inverse of the np × np information `info` (both triangles), or NaN
// throughout where it is not positive definite.
std::vector<double> inverse_information(std::span<const double> info, std::size_t np) {
  const std::size_t packed = np * (np + 1) / 2;
  std::vector<double> a(packed);
  for (std::size_t i = 1; i <= np; ++i) {
    for (std::size_t j = 1; j <= i; ++j) a[i * (i - 1) / 2 + j - 1] = info[(i - 1) * np + (j - 1)];
  }
  std::vector<std::int32_t> b(np);
  for (std::size_t k = 0; k < np; ++k) b[k] = static_cast<std::int32_t>(k) + 1;
  std::int32_t nullty = 0;
  std::int32_t ifault = 0;
  symxinv::subinv(a, static_cast<std::int32_t>(packed), b, static_cast<std::int32_t>(np), a, nullty,
                  ifault, nullptr);
  std::vector<double> out(np * np, NaN);
  if (ifault != 0 || nullty != 0) return out;
  for (std::size_t i = 1; i <= np; ++i) {
    for (std::size_t j = 1; j <= i; ++j) {
      out[(i - 1) * np + (j - 1)] = out[(j - 1) * np + (i - 1)] = a[i * (i - 1) / 2 + j - 1];
    }
  }
  return out;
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

  // A covariate or response whose offset is large against its spread: the
  // scores, the meat and the bread are formed on the centred columns at the
  // centred estimates (in the data's units B·M·B would lose every digit the
  // offset takes), and the sandwich mapped back as the fit maps its
  // covariance. The information is formed afresh there: turning the data's
  // inverse information back would cancel the same way. Only the result's
  // own observed (or penalized) information is formed so; another bread is
  // taken as given.
  std::vector<double> mean;
  bool centred = false;
  if (r.intercept && bread.data() == r.covariance.data() &&
      r.information_type == InformationType::observed &&
      std::none_of(r.aliased.begin(), r.aliased.end(), [](bool b) { return b; })) {
    mean = large_offsets(xy, n, p);
    centred = std::any_of(mean.begin(), mean.end(), [](double m) { return m != 0.0; });
  }
  std::vector<double> own_xy;
  std::vector<double> own_bread;
  std::span<const double> data = xy;
  if (centred) {
    own_xy.resize(xy.size());
    for (std::size_t c = 0; c <= p; ++c) {
      for (std::size_t i = 0; i < n; ++i) own_xy[c * n + i] = xy[c * n + i] - mean[c];
    }
    data = own_xy;
    // theta(1) = beta(1) + Σ m_j·beta(j) − m_y, the others unchanged.
    double constant = cp[0];
    for (std::size_t j = 1; j < p; ++j) constant = constant + mean[j] * cp[j];
    cp[0] = constant - mean[p];
  }

  const quor::ColumnMajor x{data.first(n * p), n, p};
  const std::span<const double> y = data.subspan(n * p, n);
  std::vector<double> meat(np * np, 0.0);
  const Problem stop = fit::guarded([&] {
    const fit::Blocking& blocking = fit::current_blocking();
    const std::size_t block_size = std::max<std::size_t>(blocking.block_size, 1);
    // The cluster meat forms its scores on threads of its own.
    const bool blocked_sums = centred || type != CovarianceType::cluster;
    std::vector<double> sums(blocked_sums ? quor::blocked_sums_size(n, p, block_size) : 0);
    fit::Pool pool(blocked_sums ? fit::threads_for(n, threads, blocking) : 1, cancel);
    quor::Blocked blocked{block_size, &pool, sums, quor::Kernels::accurate};
    blocked.weights = weights;
    blocked.weight_sum = fit::case_weights(weights, r.records).sum;
    if (type == CovarianceType::cluster) {
      meat = cluster_meat(cp, x, y, group, groups, threads, weights);
    } else {
      quor::quor_score_outer(cp, x, y, meat, blocked);
    }
    if (centred) {
      std::vector<double> gradient(np, 0.0);
      std::vector<double> info(np * np, 0.0);
      quor::quor_dev_gh(cp, x, y, gradient, info, blocked);
      if (r.method == Method::mple) {
        // The penalty touches gamma1 alone: twice its second derivative in
        // the deviance's Hessian, once in the information.
        const fit::PenaltyTerms q = fit::penalty_terms(cp[np - 1]);
        info[np * np - 1] = info[np * np - 1] + q.second;
      }
      own_bread = inverse_information(info, np);
    }
  });
  if (stop) {
    out.status = stop.status;
    out.message = stop.message;
    out.covariance.clear();
    return out;
  }
  if (centred) bread = own_bread;

  // n: the records of positive weight with case weights.
  const double nn = static_cast<double>(fit::case_weights(weights, r.records).positive);
  const double q = static_cast<double>(r.estimated_parameters());
  double factor = 1.0;
  if (type == CovarianceType::robust_hc1) factor = nn / (nn - q);
  if (type == CovarianceType::cluster) {
    const double g = static_cast<double>(groups);
    factor = g / (g - 1.0) * ((nn - 1.0) / (nn - q));
  }
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < np; ++i) {
    if (!aliased(i)) kept.push_back(i);
  }
  fit::sandwich_product(bread, meat, np, kept, factor, out.covariance);
  if (centred) {
    // Back to the data's coordinates: A·C·Aᵀ with A the identity but for
    // its first row (1, −m_2, ..., −m_p, 0, 0).
    std::vector<double>& c = out.covariance;
    std::vector<double> u(np);
    for (std::size_t k = 0; k < np; ++k) {
      double v = c[k];
      for (std::size_t j = 1; j < p; ++j) v = v - mean[j] * c[j * np + k];
      u[k] = v;
    }
    double corner = u[0];
    for (std::size_t j = 1; j < p; ++j) corner = corner - mean[j] * u[j];
    c[0] = corner;
    for (std::size_t k = 1; k < np; ++k) c[k] = c[k * np] = u[k];
  }
  return out;
}

}  // namespace skewreg

namespace fit {

void sandwich_product(std::span<const double> bread, std::span<const double> meat, std::size_t np,
                      std::span<const std::size_t> kept, double factor, std::span<double> out) {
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
      out[i * np + j] = factor * v;
    }
  }
  // Exactly symmetric, whatever the rounding of the two products.
  for (const std::size_t i : kept) {
    for (const std::size_t j : kept) {
      if (j < i) out[i * np + j] = out[j * np + i];
    }
  }
}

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
