// The summary as a table for people, laid out as R's summary() and
// statsmodels' summary() lay out theirs: columns of numbers with a common
// number of decimals per column, chosen from significant digits.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "controls.hpp"
#include "expected.hpp"
#include "skewreg/check.hpp"
#include "skewreg/skewreg.hpp"

namespace skewreg {

namespace {

// Significant digits of the estimates' columns, as R's summary tables show
// them (its getOption("digits") - 3).
constexpr int DIGITS = 4;
// Below this a p-value shows as "<2e-16", as in R.
constexpr double P_FLOOR = 2.220446049250313e-16;
// Caps the decimals that `column` may ask for. A value of 1e-13 would want 16 decimals for four
// significant digits and gets 15.
constexpr int MAX_DECIMALS = 15;

std::string fixed(double v, int decimals) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  return std::string(buf, r.ptr);
}

// The precision passed on counts the digits after the point, hence `digits - 1`: two significant
// digits of 0.0000123 give 1.2e-05.
std::string scientific(double v, int digits) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, digits - 1);
  return std::string(buf, r.ptr);
}

// A column of numbers formatted alike: fixed with the fewest decimals that
// give every value at least `digits` significant digits, or scientific with
// `digits` significant digits when that is narrower. A value that is not
// finite is "NA".
std::vector<std::string> column(const std::vector<double>& values, int digits = DIGITS) {
  int decimals = 0;
  // Stays false when no value is finite. `largest` then says nothing about the column, and no
  // format can be chosen from it.
  bool any = false;
  double largest = 0.0;
  for (const double v : values) {
    if (!std::isfinite(v)) continue;
    any = true;
    largest = std::max(largest, std::fabs(v));
    // Zero has no decimal exponent: log10 gives -inf, which must not be cast to int. It takes
    // whatever decimals the other values need.
    if (v == 0.0) continue;
    // `e` is the decimal exponent of the leading digit. For 0.01234 it is -2, so four digits need
    // 4 - 1 + 2 = 5 decimals. Large values give a negative count, which the maximum with the
    // starting 0 discards. The column keeps the largest count, so its smallest magnitude decides.
    const int e = static_cast<int>(std::floor(std::log10(std::fabs(v))));
    decimals = std::max(decimals, std::min(MAX_DECIMALS, digits - 1 - e));
  }
  std::vector<std::string> out;
  // One "NA" per value, so the column keeps the length that `table` indexes by row.
  if (!any) {
    out.assign(values.size(), "NA");
    return out;
  }
  // The largest magnitude, without its sign, stands for the width of the fixed layout. With
  // 12345.678 and 0.01234 at four digits, 5 decimals give 12345.67800, 11 characters against a
  // limit of 10, so both turn scientific: 1.235e+04 and 1.234e-02. The second condition catches
  // columns of tiny numbers that still fit: 0.00001234 is 10 characters wide but needs 8 decimals,
  // more than 7, and lies below 1e-4.
  const std::string widest = fixed(largest, decimals);
  const bool sci = widest.size() > static_cast<std::size_t>(digits + 6) ||
                   (decimals > digits + 3 && largest < 1e-4);
  // One choice of format holds for the whole column, so the decimal points of fixed values line up
  // once the cells are padded on the left.
  for (const double v : values) {
    if (!std::isfinite(v)) {
      out.emplace_back("NA");
    } else {
      out.push_back(sci ? scientific(v, digits) : fixed(v, decimals));
    }
  }
  return out;
}

// P-values with two significant digits, "<2e-16" below the floor.
std::string pvalue(double p) {
  // Tested first because a NaN fails both comparisons below and would end up in the scientific
  // branch.
  if (!std::isfinite(p)) return "NA";
  if (p < P_FLOOR) return "<2e-16";
  if (p >= 1e-4) {
    // The same exponent rule as in `column`, for two digits: 0.0123 has e = -2, so 3 decimals and
    // 0.012; a p-value of 1 prints as 1.0.
    const int e = static_cast<int>(std::floor(std::log10(p)));
    return fixed(p, std::max(0, 1 - e));
  }
  return scientific(p, 2);
}

// A short number for the lines of text below the tables.
std::string number(double v, int digits = DIGITS + 2) {
  if (!std::isfinite(v)) return "NA";
  // A column of one value, so the fixed or scientific choice is the same as in the tables.
  // Trailing zeros stay: at the default six digits 0.95 prints as 0.950000.
  return column({v}, digits)[0];
}

// A name from the data (a file, a column, a factor level) as the table shows
// it: control bytes escaped, so that none reaches a terminal.
std::string shown(std::string_view name) { return controls::escaped(name); }

// Pads by bytes, which is enough for the ASCII numbers and headings passed here. Text already as
// wide as `w` comes back uncut.
std::string pad_left(const std::string& s, std::size_t w) {
  return s.size() >= w ? s : std::string(w - s.size(), ' ') + s;
}

// Display width of UTF-8 text: its code points.
std::size_t width(std::string_view s) {
  std::size_t n = 0;
  // Bytes of the form 10xxxxxx continue a code point and are not counted, so a two-byte letter
  // such as é has width 1.
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// A table with a first column of labels and right-aligned columns of text.
std::string table(const std::vector<std::string>& labels, const std::vector<std::string>& heads,
                  const std::vector<std::vector<std::string>>& cols) {
  // Labels may hold names from the data and are measured in code points, whereas headings and
  // cells are measured in bytes. Callers must pass one heading per column and at least one cell
  // per label in each column, as neither is checked here.
  std::size_t lw = 0;
  for (const std::string& l : labels) lw = std::max(lw, width(l));
  std::vector<std::size_t> w(cols.size());
  for (std::size_t c = 0; c < cols.size(); ++c) {
    w[c] = heads[c].size();
    for (const std::string& s : cols[c]) w[c] = std::max(w[c], s.size());
  }
  std::string out(lw, ' ');
  for (std::size_t c = 0; c < cols.size(); ++c) out += "  " + pad_left(heads[c], w[c]);
  out += '\n';
  for (std::size_t r = 0; r < labels.size(); ++r) {
    // The padding must use `width`, the measure behind `lw`. With the byte size, a label with
    // multi-byte letters could exceed `lw` and the unsigned difference would wrap around.
    out += labels[r] + std::string(lw - width(labels[r]), ' ');
    for (std::size_t c = 0; c < cols.size(); ++c) out += "  " + pad_left(cols[c][r], w[c]);
    out += '\n';
  }
  return out;
}

std::string percent(double level, bool lower) {
  // Half of what the level leaves out, in percent: 0.95 gives 2.5, and the two headings become
  // "2.5 %" and "97.5 %". Four significant digits hide the rounding error of 1 - level.
  const double tail = (1.0 - level) / 2.0 * 100.0;
  double v = lower ? tail : 100.0 - tail;
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 4);
  return std::string(buf, r.ptr) + " %";
}

// The check's verdict in one plain sentence.
std::string verdict_sentence(const SkewnessCheck& c, const Result& reported) {
  // Penalized fits with an interior verdict are worded here. A penalized check with another
  // verdict falls through to the boundary sentence at the end.
  if (c.method == Method::mple && c.verdict == Verdict::interior) {
    if (reported.normal_fit) {
      return "interior: the reported point is the global maximum of the penalized likelihood "
             "found, the normal fit: the penalized estimate of the skewness is 0 (normal "
             "errors).";
    }
    return std::string(
               "interior: the reported point is the global maximum of the penalized "
               "likelihood") +
           (c.refitted ? " (refitted from a higher maximum of the penalized profile)." : ".");
  }
  if (c.verdict == Verdict::interior) {
    return std::string("interior: the reported point is the global maximum of the likelihood") +
           (c.refitted ? " (refitted from a higher maximum of the profile than the first fit's)."
                       : ".");
  }
  // From here on the verdict is not interior. The sign of the skewness at the supremum tells which
  // end of the range the likelihood rises towards.
  const std::string side = c.supremum_gamma1 > 0.0 ? "upper" : "lower";
  // Both are unpenalized log-likelihoods: a supremum of -100.25 against a reported -101.75 is 1.5
  // above. The difference is printed when an interior point is reported, not for the boundary
  // estimate.
  const double above = c.supremum_log_likelihood - reported.log_likelihood;
  std::string s = "boundary: the likelihood is highest at the " + side +
                  " end of the skewness range (gamma1 -> " + number(c.supremum_gamma1) +
                  ", the half-normal limit), where the maximum-likelihood estimate of the "
                  "skewness does not exist; ";
  if (c.at_limit) {
    s += "the boundary estimate (the half-normal limit) is reported, without standard errors.";
  } else {
    s += "the supremum is " + number(above) +
         " above the highest interior maximum, which is reported.";
  }
  return s + " --method mple gives a finite estimate.";
}

// What the standard errors come from, in a few words: the covariance, and
// the information whose inverse is its bread.
std::string covariance_sentence(const Summary& s, const Result& r) {
  std::string information =
      "inverse " + std::string(information_type_name(r.information_type)) + " information";
  // For a penalized fit this replaces the plain wording. The normal fit is tested first, because
  // there the information type alone would not tell the reader that gamma1 = 0 sits on the
  // penalty's cusp.
  if (r.method == Method::mple) {
    information = r.normal_fit ? "inverse expected information at gamma1 = 0 (the penalized "
                                 "observed information is not defined at the penalty's cusp)"
                  : r.information_type == InformationType::observed
                      ? "inverse penalized observed information"
                      : "inverse expected information (unpenalized)";
  }
  // With a plain covariance the information is the whole answer; for the sandwiches the same
  // phrase is embedded as the bread. A new covariance type needs a case here, or its line in the
  // summary stays empty.
  switch (s.covariance_type) {
    case CovarianceType::observed:
      return information;
    case CovarianceType::robust:
      return "robust (sandwich of the per-record scores, HC0; bread: " + information + ")";
    case CovarianceType::robust_hc1:
      return "robust (sandwich of the per-record scores, HC1: times n/(n - q); bread: " +
             information + ")";
    case CovarianceType::cluster:
      return "cluster-robust (sandwich of the scores summed in " + std::to_string(s.clusters) +
             " clusters, times G/(G - 1)(n - 1)/(n - q); bread: " + information + ")";
  }
  return {};
}

// How the intervals are formed, in a few words.
std::string interval_sentence(const Summary& s, const Result& r) {
  switch (s.interval_method) {
    case IntervalMethod::wald:
      return "Wald; sigma's on the log scale and gamma1's on atanh(gamma1/" + number(GAMMA1_LIMIT) +
             "), transformed back";
    case IntervalMethod::profile: {
      // One end at the limit is enough to add the explanation of NA. The flag affects the
      // unpenalized wording alone, as the penalized sentence returns before using it.
      bool limit = false;
      for (const bool b : s.interval_end_at_limit) limit = limit || b;
      if (r.method == Method::mple) {
        return std::string(
                   "penalized profile likelihood (each end where the signed root of the "
                   "penalized likelihood ratio reaches the level") +
               (r.normal_fit ? "; the coefficients' and sigma's with gamma1 held at 0)" : ")");
      }
      return std::string(
                 "profile likelihood (each end where the signed root of the likelihood "
                 "ratio reaches the level)") +
             (limit ? "; NA: that end's maximization reaches the half-normal limit" : "");
    }
  }
  return {};
}

}  // namespace

// Lays out results that `summarize` and the check have already formed; nothing is fitted here. `r`
// supplies the reported point and how it was reached, `s` the inference on it. Sections are
// appended in reading order, and the flags gathered on the way decide which notes close the text.
std::string summary_text(const Analysis& a) {
  // Returns before the reported result and the summary are read, since neither need exist without
  // a fit. The message is escaped because it may quote names from the data.
  if (a.status != Status::ok) return "No fit: " + shown(a.message) + "\n";
  const Result& r = a.reported();
  const Summary& s = a.summary;
  const SkewnessCheck* check = a.made_check();
  // The names run as the constant (if there is one), the covariates, sigma, gamma1. The positions
  // np - 2 and np - 1 used below rely on that order.
  const std::size_t np = s.names.size();
  std::vector<std::string> names;
  for (const std::string& n : s.names) names.push_back(shown(n));
  std::string out;
  out += r.method == Method::mple
             ? "Skew-normal linear regression (centred parametrization), maximum penalized "
               "likelihood\n\n"
             : "Skew-normal linear regression (centred parametrization), maximum likelihood\n\n";
  out += "Data:       " +
         (a.settings.source.empty() ? std::string("(not named)") : shown(a.settings.source)) + "\n";
  out += "Response:   " + shown(response_name(a.settings.names)) + "\n";
  if (!a.settings.offset.empty())
    out += "Offset:     " + shown(a.settings.offset) + " (coefficient 1)\n";
  std::string covs;
  const std::size_t first = s.intercept ? 1 : 0;
  // Written as `j + 2 < np` because np - 2 would wrap around for fewer than two names. With a
  // constant and two covariates np is 5, so j takes 1 and 2 and skips sigma and gamma1.
  for (std::size_t j = first; j + 2 < np; ++j) covs += (j > first ? ", " : "") + names[j];
  out += "Covariates: " + (covs.empty() ? std::string("(none: constant only)") : covs) + "\n";
  if (!s.intercept) {
    out +=
        "Intercept:  none (the model has no intercept; the errors still have mean 0, and the "
        "direct location's shift is shown on its own)\n";
  }
  if (a.settings.fit.weights.empty()) {
    out += "Records:    " + std::to_string(s.records) + " used, " +
           std::to_string(a.settings.records_dropped) + " dropped for missing values\n";
  } else {
    // Records of weight 0 take no part: counted as dropped, on their own.
    const Count zero = a.settings.records_zero_weight + (r.records - r.positive_records);
    // `records_dropped` includes the records dropped for zero weight, so they are subtracted here
    // and not counted twice. With 7 dropped, 3 of them for weight 0, and 98 of 100 fitted records
    // of positive weight, the line reads 98 used, 4 missing and 5 of weight 0, together 107.
    out += "Records:    " + std::to_string(s.records) + " used, " +
           std::to_string(a.settings.records_dropped - a.settings.records_zero_weight) +
           " dropped for missing values, " + std::to_string(zero) + " of weight 0\n";
    out += "Weights:    " + shown(weights_name(a.settings)) + " (case weights; sum " +
           number(r.weight_sum) + ")\n";
  }
  // The minimizer's outcome and iterations describe a run that ended at a different point from the
  // one reported, so they are worded apart from the ordinary case.
  if (r.normal_fit) {
    out +=
        "Minimizer:  not used for the reported point, the normal fit (least-squares "
        "coefficients, sigma = sqrt(RSS/n), gamma1 = 0), the highest penalized "
        "log-likelihood found; the penalized minimization ended in " +
        std::string(outcome_name(r.outcome())) + " after " + std::to_string(r.iterations) +
        " iterations\n";
  } else {
    out += "Minimizer:  " + std::string(outcome_name(r.outcome())) + " (" +
           std::string(convergence_text(r.outcome())) + ") after " + std::to_string(r.iterations) +
           " iterations, " + std::to_string(r.function_evaluations) + " evaluations\n";
  }
  out += "Covariance: " + covariance_sentence(s, r) + "\n";
  out += "Intervals:  " + interval_sentence(s, r) + "\n\n";

  bool missing_se = false;
  // Infinite values count as missing too, because `column` shows them as NA and the note further
  // down has to explain it.
  for (const double v : s.standard_errors) missing_se = missing_se || !std::isfinite(v);

  // `check` is null when no check was made; each later use of it is guarded by this flag.
  const bool checked = check != nullptr;
  if (checked) out += "Skewness:   " + verdict_sentence(*check, r) + "\n\n";
  if (a.check_state() == CheckState::unchecked) {
    out += "Skewness:   unchecked: " + std::string(a.unchecked_reason()) + "\n\n";
  }

  // A copy, so that the "(aliased)" suffix stays in the coefficient table and `names` remains
  // clean for the direct parameters.
  std::vector<std::string> labels = names;
  // `r.aliased` may be empty, which stands for no aliased column, so its size bounds the loop as
  // well.
  for (std::size_t i = 0; i < labels.size() && i < r.aliased.size(); ++i) {
    if (r.aliased[i]) labels[i] += " (aliased)";
  }
  // An interior point reported although the likelihood is higher at the boundary gets a heading
  // that says so, lest its p-values be read as those of a maximum-likelihood estimate.
  if (checked && check->verdict == Verdict::boundary && !check->at_limit) {
    out +=
        "Coefficients at the reported interior local maximum (not a maximum-likelihood\n"
        "estimate: the standard errors, z values and p-values below belong to this local\n"
        "maximum, the likelihood being higher at the boundary):\n";
  } else {
    out += "Coefficients:\n";
  }
  // Each column picks its own decimals, z values with three significant digits. P-values are
  // formatted one by one, because a shared format would stretch the column for a single tiny
  // value.
  out += table(labels,
               {"Estimate", "Std. Error", "z value", "Pr(>|z|)", percent(s.level, true),
                percent(s.level, false)},
               {column(s.estimates), column(s.standard_errors), column(s.z, 3),
                [&] {
                  std::vector<std::string> p;
                  for (const double v : s.p_values) p.push_back(pvalue(v));
                  return p;
                }(),
                column(s.lower), column(s.upper)});
  // Tested before the information type, so that the normal fit gets its own explanation and not
  // the general one about the expected information.
  if (r.normal_fit) {
    out +=
        "The penalized estimate of the skewness is 0 (normal errors). Standard errors at the "
        "normal fit: the coefficients' and sigma's are those of the fit with gamma1 held at 0; "
        "SE(gamma1) = sqrt(6/n) comes from the expected information, the penalized observed "
        "information being undefined at the penalty's cusp.\n";
  } else if (s.information_type != InformationType::observed) {
    out += "Standard errors from the expected information: ";
    // The threshold shown follows the printed formula: for n = 10000, n^(3/4) is 1000 and the
    // bound is 0.002628. Types other than the near-zero one get the second text.
    out += s.information_type == InformationType::expected_near_zero
               ? "|gamma1| lies below " + number(fit::information_threshold(r, s.records)) +
                     (r.weighted ? " = 2.628*n^(-3/4) (n the weights' sum), where"
                                 : " = 2.628*n^(-3/4), where") +
                     std::string(
                         " the observed information of gamma1 follows the "
                         "sample's fourth moment (a term in |gamma1|^(-2/3)) more than "
                         "its precision.\n")
               : std::string("the observed information is not positive definite.\n");
  }
  if (checked) {
    char level[32];
    // Formatted in general form with six digits, so that 0.95 reads 95 without trailing zeros. The
    // level is the check's own field, not the summary's.
    const auto end = std::to_chars(level, level + sizeof level, check->level * 100.0,
                                   std::chars_format::general, 6);
    out += std::string(level, end.ptr) +
           (check->method == Method::mple ? " % penalized profile-likelihood interval of gamma1: ["
                                          : " % profile-likelihood interval of gamma1: [") +
           number(check->interval_lower) + ", " + number(check->interval_upper) + "]" +
           (s.interval_method == IntervalMethod::wald
                ? " (Wald: [" + number(s.lower.back()) + ", " + number(s.upper.back()) + "])"
                : std::string());
    // A profile that crosses the cut-off more than twice gives an interval in several pieces,
    // which the two ends printed above cannot show.
    if (check->interval_pieces.size() > 1) {
      out += ", in " + std::to_string(check->interval_pieces.size()) + " pieces:";
      for (const auto& [lo, hi] : check->interval_pieces) {
        out += " [" + number(lo) + ", " + number(hi) + "]";
      }
    }
    out += "\n";
  }

  std::vector<std::string> direct_names = names;
  // The coefficients keep their names in the direct parametrization; the last two entries, sigma
  // and gamma1, give way to the scale and the shape.
  if (direct_names.size() >= 2) {
    direct_names[np - 2] = "omega";
    direct_names[np - 1] = "lambda";
  }
  bool missing_direct = false;
  // Looks at the summary's own vector, before the location shift is appended below, so a missing
  // standard error of the shift alone does not bring up the note.
  for (const double v : s.direct_standard_errors)
    missing_direct = missing_direct || !std::isfinite(v);
  out +=
      "\nDirect parameters (location, scale omega, shape lambda; delta-method standard errors):\n";
  // Copies, because the summary is const and a row may be added. Name, value and standard error
  // must be appended together to keep the columns as long as the labels.
  std::vector<double> direct = s.direct, direct_se = s.direct_standard_errors;
  if (!s.intercept) {
    // The shift -omega·delta·sqrt(2/pi) of the direct location from the
    // mean, which without an intercept no coefficient holds.
    direct_names.emplace_back("location shift");
    direct.push_back(s.location_shift);
    direct_se.push_back(s.location_shift_standard_error);
  }
  out += table(direct_names, {"Estimate", "Std. Error"}, {column(direct), column(direct_se)});

  // sigma is the ML estimate (no degrees-of-freedom correction); R's
  // "residual standard error" is the least-squares one, shown beside it
  // under its definition.
  out += std::string(r.method == Method::mple ? "\nError standard deviation (MPLE): "
                                              : "\nError standard deviation (ML): ") +
         number(np >= 2 ? s.estimates[np - 2] : 0.0) + "\n";
  const Count ls_df = s.records - static_cast<Count>(np >= 2 ? np - 2 : 0);
  // Without degrees of freedom the quotient would be undefined, and with a zero residual sum the
  // figure would say nothing; the line is then left out.
  if (ls_df > 0 && r.start_residual_sum_of_squares > 0.0) {
    out += "Least-squares residual standard error (sqrt(RSS/(n - p)), as R's lm): " +
           number(std::sqrt(r.start_residual_sum_of_squares / static_cast<double>(ls_df))) +
           " on " + std::to_string(ls_df) + " degrees of freedom\n";
  }
  // AIC and BIC are computed from the number printed beside them.
  if (s.supremum_log_likelihood != s.log_likelihood) {
    // The exact comparison works because `summarize` copies the reported value into the supremum
    // and replaces it only by a larger one. AIC and BIC start from the supremum: -100 with 4
    // parameters gives an AIC of 200 + 8 = 208.
    out += "Log-likelihood: reported point " + number(s.log_likelihood) + ", supremum " +
           number(s.supremum_log_likelihood) + " (df = " + std::to_string(s.estimated_parameters) +
           ")   from the supremum: AIC: " + number(s.aic) + "   BIC: " + number(s.bic) + "\n";
  } else {
    out += "Log-likelihood: " + number(s.log_likelihood) +
           " (df = " + std::to_string(s.estimated_parameters) + ")   AIC: " + number(s.aic) +
           "   BIC: " + number(s.bic) + "\n";
  }
  if (r.method == Method::mple) {
    // By the printed formula a lambda of 2 gives 0.875913*log(4.425), about 1.303.
    out += "Penalized log-likelihood: " + number(s.penalized_log_likelihood) +
           " (penalty 0.875913*log(1 + 0.856250*lambda^2) = " + number(s.penalty) +
           "); AIC, BIC and the likelihood-ratio test use the log-likelihood itself\n";
  }
  out += "Test of gamma1 = 0 (normal errors; least-squares log-likelihood " +
         number(s.normal_log_likelihood) + "):\n";
  // The statistic is twice the supremum's lead over the normal fit, and 0 if there is none.
  // Log-likelihoods of -98 and -100 give 4.000 with p-value 0.046; a normal fit gives 0 and 1.0.
  out += "  Likelihood ratio: " + number(s.lr_test.statistic, 4) + " on " +
         std::to_string(s.lr_test.df) + " df, p-value " + pvalue(s.lr_test.p_value) + "\n";
  // The square of gamma1's z value, so it is NA whenever gamma1 has no usable standard error.
  out += "  Wald:             " + number(s.wald_gamma1.statistic, 4) + " on " +
         std::to_string(s.wald_gamma1.df) + " df, p-value " + pvalue(s.wald_gamma1.p_value) + "\n";
  bool aliased = false;
  // Inside this loop `a` is the flag and hides the analysis of the same name.
  for (const bool a : r.aliased) aliased = aliased || a;
  if (aliased) {
    out +=
        "NA (aliased): the covariate is a linear combination of earlier columns and was "
        "left out of the fit.\n";
  }
  if (missing_se) {
    out +=
        "NA: a standard error is not available where the inverse information has a "
        "negative or non-finite variance.\n";
  }
  if (missing_direct) {
    out +=
        "NA: the direct parameters' standard errors are not available at gamma1 = 0 "
        "(the shape's derivative is infinite there) or without standard errors.\n";
  }
  return out;
}

}  // namespace skewreg
