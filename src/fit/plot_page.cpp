// The diagnostic page of an analysis: the reported point, its residuals and
// the profile of gamma1 (when made) handed to the plot room.
#include <cmath>
#include <cstddef>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "normal.hpp"
#include "pool.hpp"
#include "plot.hpp"
#include "progress.hpp"
#include "skewreg/check.hpp"
#include "skewreg/skewreg.hpp"

namespace skewreg {

Problem plot_svg(const Analysis& a, std::span<const double> xy, std::string& svg) {
  svg.clear();
  if (a.status != Status::ok) return {Status::invalid_data, "there is no fitted result to plot"};
  const Result& r = a.reported();
  const SkewnessCheck* check = a.made_check();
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
  try {
    const Residuals res = residuals(r, xy, a.settings.fit.threads, a.settings.fit.cancel);
    if (res.status != Status::ok) return {res.status, res.message};
    plot::FitPicture pic;
    pic.response_name = response_name(a.settings.names);
    pic.data_source = a.settings.source;
    pic.fitted = res.fitted;
    pic.residuals = res.residuals;
    pic.quantile_residuals = res.quantile;
    const std::size_t p = np - 2;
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
      pic.ls_sigma = std::sqrt(r.start_residual_sum_of_squares / static_cast<double>(r.records));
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

}  // namespace skewreg
