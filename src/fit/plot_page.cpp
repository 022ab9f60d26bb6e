// The diagnostic page of an analysis: the reported point, its residuals and
// the profile of gamma1 (when made) handed to the plot room.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "fit_internal.hpp"
#include "normal.hpp"
#include "pool.hpp"
#include "plot.hpp"
#include "progress.hpp"
#include "skew_normal.hpp"
#include "skewreg/check.hpp"
#include "skewreg/skewreg.hpp"

namespace skewreg {

namespace {

// The page of `a` from the residuals of its reported point, `formed` (their
// quantile column, when it has one, used only at the half-normal limit);
// the quantile residuals the page draws are formed here from the residuals
// elsewhere. `xy` are the data, for the quantile residuals at the limit.
Problem page_of(const Analysis& a, std::span<const double> xy, const Residuals& formed,
                std::string& svg) {
  const Result& r = a.reported();
  const SkewnessCheck* check = a.made_check();
  const auto np = static_cast<std::size_t>(r.parameters);
  try {
    const std::size_t p = np - 2;
    const bool direct = r.direct.size() == np && std::isfinite(r.direct[p]);
    const bool at_limit = direct && std::isinf(r.direct[p + 1]);
    plot::FitPicture pic;
    pic.response_name = response_name(a.settings.names);
    pic.data_source = a.settings.source;
    pic.fitted = formed.fitted;
    pic.residuals = formed.residuals;
    if (r.weighted) pic.weights = a.settings.fit.weights;
    pic.threads = static_cast<std::size_t>(std::max(a.settings.fit.threads, 1));
    // At the half-normal limit a record's quantile residual depends on its
    // covariates too (whether it lies on the bound): the whole column.
    // Elsewhere it is a nondecreasing function of the residual alone (at
    // the fixed estimates), formed as `residuals` forms it, for the points
    // drawn alone.
    Residuals with_quantile;
    if (at_limit) {
      if (formed.quantile.size() == formed.residuals.size()) {
        pic.quantile_residuals = formed.quantile;
      } else {
        with_quantile = fit::residuals(r, xy, a.settings.fit.threads, a.settings.fit.cancel, true);
        if (with_quantile.status != Status::ok) {
          return {with_quantile.status, with_quantile.message};
        }
        pic.quantile_residuals = with_quantile.quantile;
      }
    } else if (direct) {
      const double shift = r.intercept ? r.direct[0] - r.estimates[0] : r.location_shift;
      const double omega = r.direct[p];
      const double lambda = r.direct[p + 1];
      pic.quantile_of_residual = [shift, omega, lambda](double e) {
        return skew_normal::quantile_residual(e - shift, omega, lambda);
      };
    } else {
      pic.quantile_of_residual = [](double) { return std::numeric_limits<double>::quiet_NaN(); };
    }
    pic.sigma = r.estimates[p];
    pic.gamma1 = r.estimates[p + 1];
    if (r.direct.size() == np) {
      pic.omega = r.direct[p];
      pic.lambda = r.direct[p + 1];
      // The residual y − x·beta (centred) has the skew-normal density of
      // the errors moved by the difference of the two constants (without
      // a constant, by the location shift).
      pic.xi = r.intercept ? r.direct[0] - r.estimates[0] : r.location_shift;
      if (std::isinf(pic.lambda)) pic.limit_side = pic.lambda > 0.0 ? 1 : -1;
    }
    if (r.records > 0 && r.start_residual_sum_of_squares > 0.0) {
      // With case weights the sum of squares is weighted, over their sum.
      const double n = r.weighted ? r.weight_sum : static_cast<double>(r.records);
      pic.ls_sigma = std::sqrt(r.start_residual_sum_of_squares / n);
    }
    pic.fitted_gamma1 = r.estimates[p + 1];
    pic.fitted_log_likelihood = r.log_likelihood;
    if (a.check_state() == CheckState::not_asked) {
      pic.profile.missing_note = "no profile computed: the skewness check was not asked for";
    } else if (a.check_state() == CheckState::unchecked) {
      pic.profile.missing_note = "no profile computed: the skewness check could not be made";
    }
    if (check != nullptr) {
      const std::size_t m = check->profile_gamma1.size();
      // The two ends of the profile are its half-normal limits.
      for (std::size_t i = 0; i < m; ++i) {
        const bool end = (i == 0 || i + 1 == m) && std::fabs(check->profile_gamma1[i]) >= 0.9952;
        if (end) {
          (i == 0 ? pic.profile.lower_limit : pic.profile.upper_limit) =
              check->profile_log_likelihood[i];
          continue;
        }
        pic.profile.gamma1.push_back(check->profile_gamma1[i]);
        pic.profile.log_likelihood.push_back(check->profile_log_likelihood[i]);
      }
      const double q = normal::qnorm((1.0 + check->level) / 2.0);
      pic.profile.level_line = check->supremum_log_likelihood - q * q / 2.0;
      pic.profile.level = check->level;
      pic.profile.penalized = check->method == Method::mple;
      pic.profile.fitted_value = r.penalized_log_likelihood();
      pic.profile.boundary = check->verdict == Verdict::boundary;
      if (pic.profile.boundary) {
        pic.profile.note = std::string("Supremum on the boundary (gamma1 ") +
                           (check->supremum_gamma1 > 0 ? "-> +0.9953" : "-> -0.9953") +
                           "): no interior estimate of the skewness";
      }
    }
    if (a.settings.fit.cancel != nullptr && a.settings.fit.cancel->load()) {
      return {Status::cancelled, fit::CANCELLED_MESSAGE};
    }
    return plot::diagnostic_svg(pic, svg);
  } catch (const std::bad_alloc&) {
    return {Status::no_storage, "Cannot obtain storage for the plot"};
  }
}

// The checks and the progress stage of both forms of plot_svg around
// `page`.
Problem plotted(const Analysis& a, std::string& svg, const std::function<Problem()>& page) {
  svg.clear();
  if (a.status != Status::ok) return {Status::invalid_data, "there is no fitted result to plot"};
  const Result& r = a.reported();
  const auto np = static_cast<std::size_t>(r.parameters);
  if (r.status != Status::ok || r.estimates.size() != np || np < 3) {
    return {Status::invalid_data, "there is no fitted result to plot"};
  }
  fit::StageProgress stage(a.settings.fit, "plot");
  stage.begin();
  struct Ended {
    fit::StageProgress& stage;
    ~Ended() { stage.end(); }
  } ended{stage};
  return page();
}

}  // namespace

Problem plot_svg(const Analysis& a, std::span<const double> xy, std::string& svg) {
  return plotted(a, svg, [&]() -> Problem {
    try {
      const Residuals res =
          fit::residuals(a.reported(), xy, a.settings.fit.threads, a.settings.fit.cancel, false);
      if (res.status != Status::ok) return {res.status, res.message};
      return page_of(a, xy, res, svg);
    } catch (const std::bad_alloc&) {
      return {Status::no_storage, "Cannot obtain storage for the plot"};
    }
  });
}

Problem plot_svg(const Analysis& a, std::span<const double> xy, const Residuals& formed,
                 std::string& svg) {
  return plotted(a, svg, [&]() -> Problem {
    const auto n = static_cast<std::size_t>(std::max<Count>(a.reported().records, 0));
    if (formed.status != Status::ok || formed.fitted.size() != n || formed.residuals.size() != n) {
      return {Status::invalid_data, "the residuals given are not those of the fitted result"};
    }
    return page_of(a, xy, formed, svg);
  });
}

}  // namespace skewreg
