// The analysis of a design: the fit, the skewness check asked for and the
// summary of the reported point in one value, with the rule of which point
// every report shows.
#include <cstdint>
#include <functional>
#include <limits>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "design.hpp"
#include "profile_intervals.hpp"
#include "robust.hpp"
#include "skewreg/check.hpp"
#include "skewreg/skewreg.hpp"

namespace skewreg {

namespace {

// Returns the object it was handed, so whatever was stored before the failure (settings, fit,
// check) stays with the status and message.
Analysis& failed(Analysis& a, Status status, std::string message) {
  a.status = status;
  a.message = std::move(message);
  return a;
}

}  // namespace

// The first rule broken decides the answer. The fit options come first, and their check also
// reports a cancel request that is already set, so a cancelled analysis ends here before any
// fitting.
Problem validate(const AnalysisOptions& options) {
  if (Problem p = validate(options.fit); p) return p;
  if (Problem p = validate_level(options.level); p) return p;
  if (options.covariance == CovarianceType::cluster && options.clusters.empty()) {
    return {Status::invalid_data,
            "cluster-robust standard errors need a cluster label for each record"};
  }
  if (options.records_dropped < 0) {
    return {Status::invalid_data, "the count of records dropped cannot be negative, not " +
                                      std::to_string(options.records_dropped)};
  }
  // Records of weight 0 are counted among those dropped: with 5 dropped, 0 to 5 pass and 6 is
  // refused.
  if (options.records_zero_weight < 0 || options.records_zero_weight > options.records_dropped) {
    return {Status::invalid_data,
            "the count of records of weight 0 must lie between 0 and the records dropped, not " +
                std::to_string(options.records_zero_weight)};
  }
  return {};
}

std::string weights_name(const AnalysisOptions& options) {
  return options.weights.empty() ? std::string("weights") : options.weights;
}

CheckState Analysis::check_state() const {
  if (!check) return CheckState::not_asked;
  return check->status == Status::ok ? CheckState::made : CheckState::unchecked;
}

// Null both when no check was asked for and when it failed. The pointer refers into this object,
// so it must not outlive it.
const SkewnessCheck* Analysis::made_check() const {
  return check && check->status == Status::ok ? &*check : nullptr;
}

// Only a full check that was made replaces the fit's point; in any other mode the fit stands, even
// beside a successful check.
const Result& Analysis::reported() const {
  const SkewnessCheck* c = made_check();
  return c != nullptr && settings.check == CheckMode::full ? c->reported : fit;
}

// Differs from reported() in one case: when a full check ends at the limit, this gives the fit
// while reported() still gives the check's point.
const Result& Analysis::minimization() const {
  const SkewnessCheck* c = made_check();
  return c != nullptr && settings.check == CheckMode::full && c->at_limit ? fit : reported();
}

// A point at the limit or a normal fit counts as converged without a look at its outcome.
// Otherwise singular and false convergence count as failures.
bool Analysis::reported_converged() const {
  const SkewnessCheck* c = made_check();
  if (c != nullptr && settings.check == CheckMode::full && c->at_limit) return true;
  if (reported().normal_fit) return true;
  return converged(reported().outcome());
}

// The view points into the stored check and is valid only as long as that is.
std::string_view Analysis::unchecked_reason() const {
  return check_state() == CheckState::unchecked ? std::string_view(check->reason)
                                                : std::string_view();
}

Analysis analyze(std::span<const double> xy, Count records, std::int32_t covariates,
                 const AnalysisOptions& options,
                 const std::function<void(const Start&)>& on_start) {
  Analysis a;
  try {
    // Stored before anything can fail, because reported() and minimization() read the check mode
    // from here.
    a.settings = options;
    if (Problem p = validate(options); p) return failed(a, p.status, p.message);
    fit::DesignFit run = fit::design_fit(xy, records, covariates, options.fit, on_start,
                                         options.check, options.level);
    a.fit = std::move(run.fit);
    if (a.fit.status != Status::ok) return failed(a, a.fit.status, a.fit.message);
    // Must precede the summary, which takes its point through reported() and made_check(). A check
    // that failed without being cancelled does not stop the analysis: the fit is then reported.
    a.check = std::move(run.check);
    // A cancelled check stops the analysis: it is no check that could not be made.
    if (a.check && a.check->status == Status::cancelled) {
      return failed(a, a.check->status, a.check->message);
    }
    a.summary = summarize(a.reported(), options.names, options.level, a.made_check());
    if (a.summary.status != Status::ok) {
      return failed(a, a.summary.status, a.summary.message);
    }
    if (options.covariance != CovarianceType::observed) {
      if (Problem p = fit::follow_covariance(a, xy); p) return failed(a, p.status, p.message);
    }
    if (options.intervals == IntervalMethod::profile) {
      if (Problem p =
              fit::profile_intervals(a.reported(), xy, options.fit, options.level, a.summary.lower,
                                     a.summary.upper, a.summary.interval_end_at_limit);
          p) {
        return failed(a, p.status, p.message);
      }
      // Set only after success, so a failed profile run never labels the intervals as profile
      // ones.
      a.summary.interval_method = IntervalMethod::profile;
    }
    return a;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  // Both handlers above fall through to here. A fresh object drops the partial results, settings
  // included.
  Analysis none;
  none.status = Status::no_storage;
  none.message = "Cannot obtain storage for the analysis";
  return none;
}

Analysis analyze(std::span<const double> x, std::span<const double> y,
                 const AnalysisOptions& options) {
  Analysis a;
  a.settings = options;
  // Must come first, since the next test divides by the number of records.
  if (y.empty()) return failed(a, Status::invalid_data, "a fit needs at least 1 record");
  // With 3 records, 6 values make 2 columns and 7 are refused; no values at all make 0 columns.
  // The margin of 3 leaves room in 32 bits for the constant, sigma and gamma1.
  if (x.size() % y.size() != 0 ||
      x.size() / y.size() >
          static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) - 3) {
    return failed(a, Status::invalid_data,
                  "the covariates hold " + std::to_string(x.size()) +
                      " values, not a whole number of columns of " + std::to_string(y.size()));
  }
  std::vector<double> xy;
  try {
    // Column by column: ones if there is an intercept, the covariates, then the response. For 3
    // records and 2 covariates with intercept that is 3 + 6 + 3 = 12 values.
    xy = pack(x, y, options.fit.intercept);
  } catch (const std::bad_alloc&) {
    return failed(a, Status::no_storage, "Cannot obtain storage for the data");
  } catch (const std::length_error&) {
    return failed(a, Status::no_storage, "Cannot obtain storage for the data");
  }
  return analyze(xy, static_cast<Count>(y.size()), static_cast<std::int32_t>(x.size() / y.size()),
                 options);
}

}  // namespace skewreg
