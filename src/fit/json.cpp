// A fitted result as one JSON object, for scripts: sizes, the minimizer's
// verdict, the log-likelihood and gradient, the estimates and standard
// errors by name, the information matrix, the direct parameters, the
// inversion diagnostics and the minimizer's counts. Doubles are written in
// the shortest form that reads back as the same double; a value that is not
// finite has no JSON number and is written as null.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "skewreg/check.hpp"
#include "utf8.hpp"
#include "skewreg/skewreg.hpp"

#ifndef SKEWREG_VERSION
#define SKEWREG_VERSION ""
#endif

namespace skewreg {

namespace {

class Writer {
 public:
  std::string text;

  void number(double v) {
    if (!std::isfinite(v)) {
      text += "null";
      return;
    }
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    text.append(buf, r.ptr);
  }

  void integer(std::int64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    text.append(buf, r.ptr);
  }

  // A JSON string: quotation mark, reverse solidus and the control
  // characters escaped; well-formed UTF-8 as it is, and every byte that is
  // not part of a well-formed UTF-8 sequence as U+FFFD, so the text is
  // always valid UTF-8.
  void string(std::string_view s) {
    static constexpr char HEX[] = "0123456789abcdef";
    text += '"';
    for (std::size_t i = 0; i < s.size();) {
      const char c = s[i];
      const auto u = static_cast<unsigned char>(c);
      if (u >= 0x80) {
        const std::size_t len = utf8::sequence_length(s, i);
        if (len == 0) {
          text += "\xEF\xBF\xBD";
          ++i;
        } else {
          text.append(s.substr(i, len));
          i += len;
        }
        continue;
      }
      if (c == '"' || c == '\\') {
        text += '\\';
        text += c;
      } else if (c == '\n') {
        text += "\\n";
      } else if (c == '\t') {
        text += "\\t";
      } else if (c == '\r') {
        text += "\\r";
      } else if (u < 0x20 || u == 0x7f) {
        text += "\\u00";
        text += HEX[u >> 4];
        text += HEX[u & 0xF];
      } else {
        text += c;
      }
      ++i;
    }
    text += '"';
  }

  // Opens member `key` of an object at `depth` levels of indentation.
  void key(std::string_view k, int depth, bool first) {
    if (!first) text += ',';
    newline(depth);
    string(k);
    text += ": ";
  }

  void newline(int depth) {
    text += '\n';
    text.append(static_cast<std::size_t>(depth) * 2, ' ');
  }

  void numbers(std::span<const double> v) {
    text += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) text += ", ";
      number(v[i]);
    }
    text += ']';
  }

  void strings(std::span<const std::string> v) {
    text += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) text += ", ";
      string(v[i]);
    }
    text += ']';
  }
};

// The coefficient names (constant first, when the model has one) and the
// response name, with the default names where `names` leaves them out.
struct Labels {
  std::vector<std::string> coefficients;
  std::string response;
};

Labels labels(const Names& names, std::int32_t covariates, bool intercept) {
  Labels l;
  if (intercept) l.coefficients.emplace_back(CONSTANT_NAME);
  for (std::int32_t j = 1; j <= covariates; ++j) l.coefficients.push_back(covariate_name(names, j));
  l.response = response_name(names);
  return l;
}

// {"<head>": {name: value, ...}, "<a>": value, "<b>": value} for a
// parameter vector of p coefficients and two more entries, and "<c>":
// `cv` when `c` is given; null when the vector does not hold them.
void by_name(Writer& w, const Labels& l, std::span<const double> v, std::string_view head,
             std::string_view a, std::string_view b, int depth, std::string_view c = {},
             double cv = 0.0) {
  if (v.size() != l.coefficients.size() + 2) {
    w.text += "null";
    return;
  }
  w.text += '{';
  w.key(head, depth + 1, true);
  w.text += '{';
  for (std::size_t j = 0; j < l.coefficients.size(); ++j) {
    w.key(l.coefficients[j], depth + 2, j == 0);
    w.number(v[j]);
  }
  w.newline(depth + 1);
  w.text += '}';
  const std::size_t p = l.coefficients.size();
  w.key(a, depth + 1, false);
  w.number(v[p]);
  w.key(b, depth + 1, false);
  w.number(v[p + 1]);
  if (!c.empty()) {
    w.key(c, depth + 1, false);
    w.number(cv);
  }
  w.newline(depth);
  w.text += '}';
}

void inversion(Writer& w, const Inversion& inv, int depth) {
  w.text += '{';
  w.key("nullty", depth + 1, true);
  w.integer(inv.nullty);
  w.key("ifault", depth + 1, false);
  w.integer(inv.ifault);
  w.key("det", depth + 1, false);
  w.number(inv.det);
  w.newline(depth);
  w.text += '}';
}

// A square matrix of np × np as rows of numbers; null when it does not hold them.
void matrix(Writer& w, std::span<const double> m, std::size_t np) {
  if (m.size() != np * np) {
    w.text += "null";
    return;
  }
  w.text += '[';
  for (std::size_t i = 0; i < np; ++i) {
    if (i > 0) w.text += ',';
    w.newline(2);
    w.numbers(m.subspan(i * np, np));
  }
  w.newline(1);
  w.text += ']';
}

void test(Writer& w, const Test& t) {
  w.text += '{';
  w.key("statistic", 2, true);
  w.number(t.statistic);
  w.key("df", 2, false);
  w.integer(t.df);
  w.key("p_value", 2, false);
  w.number(t.p_value);
  w.newline(1);
  w.text += '}';
}

void inference(Writer& w, const Labels& l, const Summary& s, std::size_t np) {
  w.key("level", 1, false);
  w.number(s.level);
  w.key("z", 1, false);
  by_name(w, l, s.z, "coefficients", "sigma", "gamma1", 1);
  w.key("p_values", 1, false);
  by_name(w, l, s.p_values, "coefficients", "sigma", "gamma1", 1);
  w.key("confidence_intervals", 1, false);
  w.text += '{';
  w.key("level", 2, true);
  w.number(s.level);
  w.key("interval_method", 2, false);
  w.string(interval_method_name(s.interval_method));
  w.key("lower", 2, false);
  by_name(w, l, s.lower, "coefficients", "sigma", "gamma1", 2);
  w.key("upper", 2, false);
  by_name(w, l, s.upper, "coefficients", "sigma", "gamma1", 2);
  w.newline(1);
  w.text += '}';
  w.key("direct_standard_errors", 1, false);
  by_name(w, l, s.direct_standard_errors, "location", "scale", "shape", 1,
          s.intercept ? "" : "location_shift", s.location_shift_standard_error);
  w.key("degrees_of_freedom", 1, false);
  w.integer(s.degrees_of_freedom);
  w.key("aic", 1, false);
  w.number(s.aic);
  w.key("bic", 1, false);
  w.number(s.bic);
  w.key("normal_log_likelihood", 1, false);
  w.number(s.normal_log_likelihood);
  w.key("lr_test", 1, false);
  test(w, s.lr_test);
  w.key("wald_test_gamma1", 1, false);
  test(w, s.wald_gamma1);
  (void)np;
}

// The object of result `r` labelled by `names`; with an analysis, its
// inference, skewness check and settings too.
std::string write(const Result& r, const Names& names, const Analysis* analysis) {
  const Summary* summary = analysis != nullptr ? &analysis->summary : nullptr;
  const Labels l = labels(names, r.covariates, r.intercept);
  const auto np = static_cast<std::size_t>(r.parameters);
  std::vector<std::string> parameter_names = l.coefficients;
  parameter_names.emplace_back("sigma");
  parameter_names.emplace_back("gamma1");

  Writer w;
  w.text += '{';
  w.key("records", 1, true);
  w.integer(r.records);
  w.key("covariates", 1, false);
  w.integer(r.covariates);
  w.key("parameters", 1, false);
  w.integer(r.parameters);
  w.key("parameter_names", 1, false);
  w.strings(parameter_names);
  if (!r.intercept) {
    w.key("intercept", 1, false);
    w.text += "false";
  }
  if (analysis != nullptr && !analysis->settings.formula.empty()) {
    w.key("formula", 1, false);
    w.string(analysis->settings.formula);
    w.key("terms", 1, false);
    w.strings(analysis->settings.terms);
  }
  if (analysis != nullptr && !analysis->settings.offset.empty()) {
    w.key("offset", 1, false);
    w.string(analysis->settings.offset);
  }
  if (analysis != nullptr) {
    // The case weights' name, null without weights.
    w.key("weights", 1, false);
    if (analysis->settings.fit.weights.empty()) {
      w.text += "null";
    } else {
      w.string(weights_name(analysis->settings));
    }
  }
  w.key("response", 1, false);
  w.string(l.response);
  w.key("code", 1, false);
  w.integer(r.code);
  w.key("code_meaning", 1, false);
  w.string(code_meaning(r.code));
  w.key("convergence", 1, false);
  w.string(convergence_text(r.outcome()));
  w.key("converged", 1, false);
  w.text += converged(r.outcome()) ? "true" : "false";
  w.key("log_likelihood", 1, false);
  w.number(r.log_likelihood);
  // The objective maximized: "ml", or "mple" with the penalty at the
  // estimates and the penalized log-likelihood (log_likelihood stays the
  // log-likelihood itself); normal_fit: the estimates are the closed-form
  // normal fit rather than the minimizer's end point.
  w.key("method", 1, false);
  w.string(method_name(r.method));
  w.key("penalty", 1, false);
  w.number(r.penalty);
  w.key("penalized_log_likelihood", 1, false);
  w.number(r.penalized_log_likelihood());
  w.key("normal_fit", 1, false);
  w.text += r.normal_fit ? "true" : "false";
  w.key("gradient_sum_of_squares", 1, false);
  w.number(r.gradient_sum_of_squares);
  w.key("estimates", 1, false);
  by_name(w, l, r.estimates, "coefficients", "sigma", "gamma1", 1);
  w.key("standard_errors", 1, false);
  // With an analysis, those of the covariance its inference follows.
  by_name(w, l, summary != nullptr ? summary->standard_errors : r.standard_errors, "coefficients",
          "sigma", "gamma1", 1);
  // Where the covariance and the standard errors come from: the observed
  // information, or the expected one (near gamma1 = 0, or where the
  // observed one is not positive definite); "information" is the observed.
  w.key("information_type", 1, false);
  w.string(information_type_name(r.information_type));
  w.key("information", 1, false);
  w.text += '[';
  for (std::size_t i = 0; i < np && r.information.size() == np * np; ++i) {
    if (i > 0) w.text += ',';
    w.newline(2);
    w.numbers(std::span<const double>(r.information).subspan(i * np, np));
  }
  w.newline(1);
  w.text += ']';
  w.key("inversion", 1, false);
  inversion(w, r.inversion, 1);
  w.key("direct", 1, false);
  // Without an intercept the locations are the coefficients, and the
  // shift of the direct location from the mean stands on its own.
  by_name(w, l, r.direct, "location", "scale", "shape", 1, r.intercept ? "" : "location_shift",
          r.location_shift);
  w.key("gradient", 1, false);
  w.numbers(r.gradient);
  w.key("start", 1, false);
  by_name(w, l, r.start, "coefficients", "sigma", "gamma1", 1);
  w.key("start_inversion", 1, false);
  inversion(w, r.start_inversion, 1);
  w.key("iterations", 1, false);
  w.integer(r.iterations);
  w.key("function_evaluations", 1, false);
  w.integer(r.function_evaluations);
  w.key("gradient_evaluations", 1, false);
  w.integer(r.gradient_evaluations);
  if (summary != nullptr) {
    w.key("covariance", 1, false);
    matrix(w, summary->covariance.size() == np * np ? summary->covariance : r.covariance, np);
    w.key("covariance_type", 1, false);
    w.string(covariance_type_name(summary->covariance_type));
    if (summary->covariance_type == CovarianceType::cluster) {
      w.key("clusters", 1, false);
      w.integer(summary->clusters);
    }
    inference(w, l, *summary, np);
  }
  if (!r.aliased.empty()) {
    w.key("aliased", 1, false);
    std::vector<std::string> names_aliased;
    for (std::size_t i = 0; i < r.aliased.size() && i < parameter_names.size(); ++i) {
      if (r.aliased[i]) names_aliased.push_back(parameter_names[i]);
    }
    w.strings(names_aliased);
  }
  if (!r.rescaled.empty()) {
    w.key("rescaled", 1, false);
    w.text += '{';
    for (std::size_t c = 0; c < r.rescaled.size(); ++c) {
      const std::size_t name = c + (r.intercept ? 1 : 0);
      w.key(c + 1 < r.rescaled.size() ? parameter_names[name] : l.response, 2, c == 0);
      w.integer(r.rescaled[c]);
    }
    w.newline(1);
    w.text += '}';
  }
  if (analysis != nullptr && analysis->check_state() == CheckState::unchecked) {
    w.key("skewness_check", 1, false);
    w.text += '{';
    w.key("verdict", 2, true);
    w.string(verdict_name(Verdict::unchecked));
    w.key("reason", 2, false);
    w.string(analysis->unchecked_reason());
    w.newline(1);
    w.text += '}';
  }
  if (const SkewnessCheck* check = analysis != nullptr ? analysis->made_check() : nullptr) {
    const SkewnessCheck& c = *check;
    w.key("skewness_check", 1, false);
    w.text += '{';
    w.key("verdict", 2, true);
    w.string(verdict_name(c.verdict));
    // The objective of the profile and the supremum.
    w.key("method", 2, false);
    w.string(method_name(c.method));
    w.key("supremum", 2, false);
    w.text += "{\"log_likelihood\": ";
    w.number(c.supremum_log_likelihood);
    w.text += ", \"gamma1\": ";
    w.number(c.supremum_gamma1);
    w.text += '}';
    w.key("refitted", 2, false);
    w.text += c.refitted ? "true" : "false";
    w.key("at_limit", 2, false);
    w.text += c.at_limit ? "true" : "false";
    w.key("profile", 2, false);
    w.text += '{';
    w.key("gamma1", 3, true);
    w.numbers(c.profile_gamma1);
    w.key("log_likelihood", 3, false);
    w.numbers(c.profile_log_likelihood);
    w.newline(2);
    w.text += '}';
    w.key("level", 2, false);
    w.number(c.level);
    w.key("interval", 2, false);
    w.numbers(std::vector<double>{c.interval_lower, c.interval_upper});
    if (c.interval_pieces.size() > 1) {
      w.key("interval_pieces", 2, false);
      w.text += '[';
      for (std::size_t i = 0; i < c.interval_pieces.size(); ++i) {
        if (i > 0) w.text += ", ";
        w.numbers(std::vector<double>{c.interval_pieces[i].first, c.interval_pieces[i].second});
      }
      w.text += ']';
    }
    w.newline(1);
    w.text += '}';
  }
  if (analysis != nullptr) {
    const AnalysisOptions& settings = analysis->settings;
    w.key("records_dropped", 1, false);
    w.integer(settings.records_dropped);
    w.key("program", 1, false);
    w.text += '{';
    w.key("name", 2, true);
    w.string("skewreg");
    w.key("version", 2, false);
    w.string(SKEWREG_VERSION);
    w.newline(1);
    w.text += '}';
    w.key("settings", 1, false);
    w.text += '{';
    w.key("level", 2, true);
    w.number(settings.level);
    if (!settings.missing.empty()) {
      w.key("missing", 2, false);
      w.string(settings.missing);
    }
    w.key("max_evaluations", 2, false);
    w.integer(settings.fit.max_evaluations);
    w.key("max_iterations", 2, false);
    w.integer(settings.fit.max_iterations);
    w.newline(1);
    w.text += '}';
  }
  w.newline(0);
  w.text += "}\n";
  return w.text;
}

}  // namespace

std::string to_json(const Result& result, const Names& names) {
  return write(result, names, nullptr);
}

std::string to_json(const Analysis& analysis) {
  return write(analysis.reported(), analysis.settings.names, &analysis);
}

}  // namespace skewreg
