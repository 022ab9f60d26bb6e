// The batch command's cluster labels (one extra read of the data table) and
// predictions of new records with their predictive quantiles.
#include "predictions.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "datafile.hpp"
#include "output_file.hpp"
#include "residual_rows.hpp"

namespace batch {

namespace {

// Whether read index `i` is among the (ascending) dropped indices, walking
// `next` along them.
bool dropped_at(const std::vector<std::int64_t>& dropped, std::size_t& next, std::int64_t i) {
  while (next < dropped.size() && dropped[next] < i) ++next;
  return next < dropped.size() && dropped[next] == i;
}

// "COL" of a factor column "COL[T.LEVEL]", or empty.
std::string factor_of(const std::string& column) {
  const std::size_t at = column.find("[T.");
  return at == std::string::npos || column.back() != ']' ? std::string() : column.substr(0, at);
}

}  // namespace

namespace {

// The cluster column read as a factor beside the fit's response, for text
// labels: the label of a record is the number of its level (0 the
// reference), or -1 for a record the read dropped. `response` names the
// fit's response column (empty: the last column).
skewreg::Problem factor_labels(const Arguments& a, const skewreg::TableOptions& table,
                               const std::string& response, skewreg::Design& c) {
  skewreg::TableOptions t = table;
  t.formula.clear();
  t.predictors = {a.cluster};
  t.factors = {a.cluster};
  t.references.clear();
  t.offset.clear();
  t.weights.clear();
  t.response = response;
  t.covariates = -1;
  t.missing = skewreg::MissingPolicy::drop;
  return skewreg::read_design(a.file, t, c);
}

// The response column of the fit's table options, as a column name or
// number (empty: the last column).
std::string response_column(const skewreg::TableOptions& table) {
  if (!table.response.empty()) return table.response;
  if (!table.formula.empty()) {
    skewreg::Formula f;
    if (!skewreg::parse_formula(table.formula, f)) return f.response;
  }
  if (table.covariates >= 0) return std::to_string(table.covariates + 1);
  return {};
}

}  // namespace

skewreg::Problem read_clusters(const Arguments& a, const skewreg::TableOptions& table,
                               const skewreg::Design& fitted, std::vector<std::int64_t>& labels) {
  skewreg::TableOptions t = table;
  t.formula.clear();
  t.predictors.clear();
  t.factors.clear();
  t.references.clear();
  t.offset.clear();
  t.weights.clear();
  t.response = a.cluster;
  t.covariates = 0;
  t.missing = skewreg::MissingPolicy::drop;
  skewreg::Design c;
  // Numbers: each distinct value a cluster. Text: each level a cluster.
  bool levels = false;
  if (skewreg::Problem p = skewreg::read_design(a.file, t, c)) {
    skewreg::Design f;
    if (factor_labels(a, table, response_column(table), f)) {
      p.message = "the cluster column " + datafile::quoted(a.cluster) + ": " + p.message;
      return p;
    }
    c = std::move(f);
    levels = true;
  }
  const std::int64_t read = fitted.records + fitted.records_dropped;
  if (c.records + c.records_dropped != read) {
    return {skewreg::Status::input_error, "the cluster column " + datafile::quoted(a.cluster) +
                                              " was read from another number of records"};
  }
  const auto m = static_cast<std::size_t>(c.records);
  const std::span<const double> xy = c.xy();
  // The label of the cluster read's record u.
  const auto label = [&](std::size_t u) -> std::int64_t {
    if (!levels) {
      const double v = xy[static_cast<std::size_t>(c.covariates + 1) * m + u];
      return std::bit_cast<std::int64_t>(v == 0.0 ? 0.0 : v);  // 0 and -0 alike
    }
    for (std::int32_t j = 1; j <= c.covariates; ++j) {
      if (xy[static_cast<std::size_t>(j) * m + u] != 0.0) return j;
    }
    return 0;
  };
  labels.clear();
  labels.reserve(static_cast<std::size_t>(fitted.records));
  std::size_t next_fit = 0;
  std::size_t next_cluster = 0;
  std::size_t used = 0;
  for (std::int64_t i = 0; i < read; ++i) {
    const bool in_cluster = !dropped_at(c.dropped, next_cluster, i);
    if (dropped_at(fitted.dropped, next_fit, i)) {
      if (in_cluster) ++used;
      continue;
    }
    if (!in_cluster) {
      return {skewreg::Status::input_error, "line " + std::to_string(fitted.line_of(i)) +
                                                ": the record has no cluster label in " +
                                                datafile::quoted(a.cluster)};
    }
    labels.push_back(label(used++));
  }
  return {};
}

skewreg::Problem write_predictions(const Arguments& a, const skewreg::TableOptions& table,
                                   const skewreg::Design& fitted,
                                   const skewreg::Analysis& analysis) {
  if (fitted.fitted_records_only) {
    return {skewreg::Status::input_error,
            "--predict: the formula's poly() columns are made from the fit's records as a "
            "whole, so the records of " +
                datafile::quoted(a.predict) +
                " cannot be coded as the fit's; write the powers with I(x ** 2) to predict"};
  }
  skewreg::Design d;
  skewreg::TableOptions t = table;
  t.records = 0;
  t.integer_levels = fitted.integer_levels;  // levels named as the fit's
  t.weights.clear();                         // new records need no weights
  if (skewreg::Problem p = skewreg::read_design(a.predict, t, d)) return p;
  // The new columns in the fit's order: a column the fit did not see is a
  // level it did not see; a fit's column the new table lacks is zero when
  // its factor's reference was given (else the new table's reference may
  // differ from the fit's, and the coding would be another).
  const std::vector<std::string>& want = fitted.covariate_names;
  std::vector<std::string> unknown;
  for (const std::string& name : d.covariate_names) {
    if (std::find(want.begin(), want.end(), name) == want.end()) unknown.push_back(name);
  }
  if (!unknown.empty()) {
    std::string list;
    for (const std::string& u : unknown) list += (list.empty() ? "" : ", ") + datafile::quoted(u);
    return {
        skewreg::Status::input_error,
        datafile::quoted(a.predict) + ": columns or factor levels the fit did not see: " + list};
  }
  const auto n = static_cast<std::size_t>(d.records);
  const std::size_t k = want.size();
  std::vector<double> x(n * k, 0.0);
  for (std::size_t j = 0; j < k; ++j) {
    const auto at = std::find(d.covariate_names.begin(), d.covariate_names.end(), want[j]);
    if (at == d.covariate_names.end()) {
      const std::string factor = factor_of(want[j]);
      const bool pinned =
          !factor.empty() && std::any_of(t.references.begin(), t.references.end(),
                                         [&](const auto& r) { return r.first == factor; });
      if (!pinned) {
        return {skewreg::Status::input_error,
                datafile::quoted(a.predict) + " has no column " + datafile::quoted(want[j]) +
                    (factor.empty() ? std::string()
                                    : " (a level of " + datafile::quoted(factor) +
                                          " it does not hold: give its reference level with "
                                          "--reference so that both tables are coded alike)")};
      }
      continue;
    }
    const auto from = static_cast<std::size_t>(at - d.covariate_names.begin()) +
                      (d.has_intercept ? 1 : 0);  // after the constant
    std::copy_n(d.xy().begin() + static_cast<std::ptrdiff_t>(from * n), n,
                x.begin() + static_cast<std::ptrdiff_t>(j * n));
  }
  std::vector<double> probabilities = a.quantiles;
  if (probabilities.empty()) {
    const double tail = (1.0 - a.level) / 2.0;
    probabilities = {tail, 0.5, 1.0 - tail};
  }
  const skewreg::Prediction pr =
      skewreg::predict(analysis, x, static_cast<skewreg::Count>(n), probabilities);
  if (pr.status != skewreg::Status::ok) return {pr.status, pr.message};

  std::string out = "line,mean";
  for (const double prob : probabilities) {
    char name[32];
    std::snprintf(name, sizeof name, "%.15g", prob);
    out += ",quantile_" + std::string(name);
  }
  out += '\n';
  const std::int64_t read = d.records + d.records_dropped;
  std::size_t next_dropped = 0;
  std::size_t used = 0;
  for (std::int64_t i = 0; i < read; ++i) {
    out += std::to_string(d.line_of(i));
    if (dropped_at(d.dropped, next_dropped, i)) {
      out += std::string(probabilities.size() + 1, ',');
    } else {
      // The mean holds the new record's offset, as the fitted values do.
      const double offset = used < d.offset.size() ? d.offset[used] : 0.0;
      out += ',';
      csv_number(out, pr.mean[used] + offset);
      for (const std::vector<double>& q : pr.quantiles) {
        out += ',';
        csv_number(out, q[used] + offset);
      }
      ++used;
    }
    out += '\n';
  }
  return write_output(a.predictions, "predictions", out);
}

}  // namespace batch
