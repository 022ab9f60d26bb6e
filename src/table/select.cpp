// Which columns of a table the model uses: the response and the covariates
// named by the caller (names or numbers, a formula, a number of covariates,
// or the default: the last column against all others), checked for
// duplicates, unknown names and names the report reserves.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "table_internal.hpp"

namespace skewreg::table {

namespace {

// Turns the caller's options into column indexes: a response, an ordered list of covariates, and
// an offset and weights where given. Each column the caller writes goes through Resolver::resolve,
// which gives an index or a message. choose_columns picks response and covariates by one of four
// routes, takes offset and weights out of the covariates, and then checks for repeats and clashing
// names. Factors and references come last, because they are stored by place in the covariate list,
// which must be settled by then. The first Problem met ends the work and is returned.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Holds references, not copies, so the columns and the source name must outlive it.
class Resolver {
 public:
  Resolver(const Columns& c, const std::string& source) : c_(c), source_(source) {}

  // The column `spec` names (a header name first, else a 1-based number);
  // `role` says what it was asked for, in messages.
  Problem resolve(std::string_view spec, std::string_view role, std::int32_t& index) const {
    // The count goes on past the first match, so a name the header repeats is refused rather than
    // taken as its first column. A header name made of digits wins over the number: with a third
    // column named `1`, the spec `1` gives index 2.
    if (c_.header) {
      std::int32_t found = -1;
      std::int32_t count = 0;
      for (std::int32_t j = 0; j < c_.count; ++j) {
        if (c_.names[static_cast<std::size_t>(j)] == spec) {
          if (found < 0) found = j;
          ++count;
        }
      }
      if (count > 1) {
        return fail(std::string(role) + " " + shown(spec) + ": the header names " +
                    std::to_string(count) + " columns so; name the column by its number");
      }
      if (found >= 0) {
        index = found;
        return {};
      }
    }
    if (all_digits(spec)) {
      // Nine digits stay below the int32 limit, so stoi cannot overflow; longer digit strings,
      // like 0, fall through to the message that there is no such column.
      if (spec.size() <= 9) {
        const std::int32_t k = std::stoi(std::string(spec));
        if (k >= 1 && k <= c_.count) {
          index = k - 1;
          return {};
        }
      }
      return fail(std::string(role) + " " + shown(spec) + ": no such column, the table has " +
                  std::to_string(c_.count) + " (numbered from 1)");
    }
    if (!c_.header) {
      return fail(std::string(role) + " " + shown(spec) +
                  ": the table has no header line, so columns are named by number (1 to " +
                  std::to_string(c_.count) + ")");
    }
    return fail(std::string(role) + " " + shown(spec) +
                ": no column of that name; the columns are " + shown_list(c_.names));
  }

  Problem fail(const std::string& what) const {
    return {Status::input_error, source_ + ": " + what};
  }

 private:
  const Columns& c_;
  const std::string& source_;
};

}  // namespace

// Falls back to the number, counted from 1 as callers write it, when there is no header or the
// name is empty: index 2 gives `column 3`.
std::string column_label(const Columns& columns, std::int32_t index) {
  if (columns.header && index >= 0 && static_cast<std::size_t>(index) < columns.names.size() &&
      !columns.names[static_cast<std::size_t>(index)].empty()) {
    return "column " + shown(columns.names[static_cast<std::size_t>(index)]);
  }
  return "column " + std::to_string(index + 1);
}

// `chosen` is reset first and filled as the choice goes on, so after a failure it may be half
// filled and is not to be used.
Problem choose_columns(const Columns& c, const TableOptions& o, const std::string& source,
                       Chosen& chosen) {
  chosen = Chosen{};
  const Resolver r(c, source);
  std::int32_t response = c.count - 1;
  std::vector<std::int32_t> covariates;

  if (!o.formula.empty()) {
    if (!o.response.empty() || !o.predictors.empty() || o.covariates >= 0) {
      return r.fail(
          "a formula goes neither with a response, predictors nor a number of covariates");
    }
    ModelFormula& f = chosen.formula;
    if (Problem p = parse_model_formula(o.formula, f)) return r.fail(p.message);
    chosen.formula_given = true;
    chosen.engine = !is_plain_formula(f);
    // Each column the formula names, by header name or number.
    std::vector<bool> named(static_cast<std::size_t>(c.count), false);
    for (const std::string& name : f.columns) {
      std::int32_t j = -1;
      // The list is empty for the first name alone, so that one is reported as the response and
      // later ones as terms; one column may come in under several spellings.
      if (Problem p = r.resolve(name, chosen.engine_columns.empty() ? "response" : "term", j))
        return p;
      named[static_cast<std::size_t>(j)] = true;
      chosen.engine_columns.emplace_back(name, j);
    }
    // The response: the first column its side names.
    response = chosen.engine_columns.front().second;
    if (!o.offset.empty()) {
      std::int32_t j = -1;
      if (Problem p = r.resolve(o.offset, "offset", j)) return p;
      // Marked as named, the offset is passed over when the formula asks for all other columns.
      named[static_cast<std::size_t>(j)] = true;
    }
    if (!o.weights.empty()) {
      std::int32_t j = -1;
      if (Problem p = r.resolve(o.weights, "weights", j)) return p;
      for (const auto& [name, k] : chosen.engine_columns) {
        if (k == j) {
          return r.fail(column_label(c, j) +
                        " is the weights and cannot be named in the formula too");
        }
      }
      named[static_cast<std::size_t>(j)] = true;
    }
    if (chosen.engine) {
      // `taken` folds the spellings of one column together: a first column `a`, named both as a
      // and as 1, gives one covariate, at the place first met.
      std::vector<bool> taken(static_cast<std::size_t>(c.count), false);
      for (const auto& [name, j] : chosen.engine_columns) {
        if (j != response && !taken[static_cast<std::size_t>(j)]) {
          taken[static_cast<std::size_t>(j)] = true;
          covariates.push_back(j);
        }
      }
    } else {
      // Columns as terms: the design is the columns in the terms' order.
      std::unordered_map<std::string, std::int32_t> column_of;
      for (const auto& [spec, j] : chosen.engine_columns) column_of.emplace(spec, j);
      std::size_t term = 0;
      const auto dot = [&] {
        for (std::int32_t j = c.first; j < c.count; ++j) {
          if (!named[static_cast<std::size_t>(j)]) covariates.push_back(j);
        }
      };
      // The position is tested before each term and once more after the loop, since the other
      // columns may be asked for last. With columns y, a, b, c, d, response y, terms a and b and
      // position 1, the covariates are a, c, d, b.
      for (; term < f.terms.size(); ++term) {
        if (f.every_other && term == f.every_other_position) dot();
        covariates.push_back(column_of.at(f.factors[f.terms[term].factors[0]].column));
      }
      if (f.every_other && term == f.every_other_position) dot();
    }
    if (f.every_other) {
      for (std::int32_t j = c.first; j < c.count; ++j) {
        if (named[static_cast<std::size_t>(j)]) continue;
        // For a plain formula `dot` has put these among the covariates already; adding them again
        // would fail the check for repeats below.
        if (chosen.engine) covariates.push_back(j);
        // Columns the formula did not spell out get a name here, so that references and factors on
        // them reach the engine options too; without a header, index 3 becomes x4.
        chosen.engine_columns.emplace_back(
            c.header ? c.names[static_cast<std::size_t>(j)] : "x" + std::to_string(j + 1), j);
      }
    }
  } else if (!o.predictors.empty()) {
    if (o.covariates >= 0)
      return r.fail("predictors and a number of covariates cannot both be given");
    for (const std::string& name : o.predictors) {
      std::int32_t j = -1;
      if (Problem p = r.resolve(name, "predictor", j)) return p;
      covariates.push_back(j);
    }
    if (!o.response.empty()) {
      if (Problem p = r.resolve(o.response, "response", response)) return p;
    } else {
      // The last column not named a predictor.
      while (response >= c.first &&
             std::find(covariates.begin(), covariates.end(), response) != covariates.end()) {
        // With four columns, `c.first` 0 and predictors 4 and 2, index 3 is taken, so the response
        // becomes index 2, that is column 3.
        --response;
      }
      if (response < c.first)
        return r.fail("every column is a predictor: none is left for the response");
    }
  } else if (o.covariates >= 0) {
    const std::int64_t k = o.covariates;
    if (!o.response.empty()) {
      if (Problem p = r.resolve(o.response, "response", response)) return p;
      for (std::int32_t j = c.first;
           j < c.count && static_cast<std::int64_t>(covariates.size()) < k; ++j) {
        if (j != response) covariates.push_back(j);
      }
      if (static_cast<std::int64_t>(covariates.size()) < k) {
        return r.fail(std::to_string(k) + " covariates besides the response need " +
                      std::to_string(k + 1) + " columns; the table has " +
                      std::to_string(c.count - c.first));
      }
    } else {
      // Checked before any index is made: k = 2 with `c.first` 0 needs 3 columns, giving indexes 0
      // and 1 as covariates and 2 as the response; columns after it go unused.
      if (c.first + k + 1 > c.count) {
        return r.fail(std::to_string(k) + " covariates and the response need " +
                      std::to_string(k + 1) + " columns; the table has " +
                      std::to_string(c.count - c.first));
      }
      for (std::int32_t j = 0; j < k; ++j) covariates.push_back(c.first + j);
      response = static_cast<std::int32_t>(c.first + k);
    }
  } else {
    if (!o.response.empty()) {
      if (Problem p = r.resolve(o.response, "response", response)) return p;
    }
    for (std::int32_t j = c.first; j < c.count; ++j) {
      if (j != response) covariates.push_back(j);
    }
  }

  if (!o.offset.empty()) {
    std::int32_t j = -1;
    if (Problem p = r.resolve(o.offset, "offset", j)) return p;
    if (j == response)
      return r.fail(column_label(c, j) + " is the response and cannot be the offset too");
    // Only predictors listed by the caller make this a contradiction; on the other routes the
    // column is taken out of the covariates instead.
    if (!o.predictors.empty() &&
        std::find(covariates.begin(), covariates.end(), j) != covariates.end()) {
      return r.fail(column_label(c, j) + " is the offset and cannot be a covariate too");
    }
    // The defaults leave the offset out of the covariates.
    covariates.erase(std::remove(covariates.begin(), covariates.end(), j), covariates.end());
    if (o.formula.empty() && o.predictors.empty() && o.covariates < 0 && o.response.empty() &&
        j == c.count - 1) {
      return r.fail(column_label(c, j) + " is the offset; name the response (-y)");
    }
    chosen.offset = j;
  }
  if (!o.weights.empty()) {
    std::int32_t j = -1;
    if (Problem p = r.resolve(o.weights, "weights", j)) return p;
    if (j == response)
      return r.fail(column_label(c, j) + " is the response and cannot be the weights too");
    if (j == chosen.offset)
      return r.fail(column_label(c, j) + " is the offset and cannot be the weights too");
    if (!o.predictors.empty() &&
        std::find(covariates.begin(), covariates.end(), j) != covariates.end()) {
      return r.fail(column_label(c, j) + " is the weights and cannot be a covariate too");
    }
    // The defaults leave the weights out of the covariates.
    covariates.erase(std::remove(covariates.begin(), covariates.end(), j), covariates.end());
    if (o.formula.empty() && o.predictors.empty() && o.covariates < 0 && o.response.empty() &&
        j == c.count - 1) {
      return r.fail(column_label(c, j) + " is the weights; name the response (-y)");
    }
    chosen.weights = j;
  }

  // Each column once.
  std::vector<int> uses(static_cast<std::size_t>(c.count), 0);
  for (const std::int32_t j : covariates) {
    if (j == response) {
      return r.fail(column_label(c, j) + " is the response and cannot be a covariate too");
    }
    // Counted by column index, so a predictor list holding both the name and the number of one
    // column is caught as a repeat.
    if (++uses[static_cast<std::size_t>(j)] > 1) {
      return r.fail(column_label(c, j) + " is named more than once as a covariate");
    }
  }
  // No covariate named like the response: the design's names tell its
  // columns apart (an empty name stands for x1, x2, ... and y).
  if (c.header) {
    // An empty name is numbered by place among the covariates, not by table column: the second
    // covariate, if it has no name, is x2 and clashes with a response named x2.
    const auto name_of = [&](std::int32_t j, std::size_t covariate) {
      const std::string& name = c.names[static_cast<std::size_t>(j)];
      if (!name.empty()) return name;
      return covariate == 0 ? std::string("y") : "x" + std::to_string(covariate);
    };
    const std::string response_name = name_of(response, 0);
    for (std::size_t s = 0; s < covariates.size(); ++s) {
      if (name_of(covariates[s], s + 1) == response_name) {
        return r.fail("column " + std::to_string(covariates[s] + 1) + " and column " +
                      std::to_string(response + 1) + ", the response, are both named " +
                      shown(response_name) + "; rename one of them in the header");
      }
    }
  }
  // No covariate named like a parameter of the report (a design the
  // engine makes is checked by its names).
  if (c.header && !chosen.engine) {
    for (const std::int32_t j : covariates) {
      const std::string& name = c.names[static_cast<std::size_t>(j)];
      for (const std::string_view reserved : RESERVED_NAMES) {
        if (name == reserved) {
          return r.fail(
              column_label(c, j) + " has the name of the model's parameter " + shown(reserved) +
              "; rename the column in the header, e.g. to " +
              shown(std::string(reserved == "(Intercept)" ? "Intercept" : reserved) + "_x"));
        }
      }
    }
  }

  chosen.covariates = covariates;
  chosen.response = response;
  chosen.engine_options.drop = o.missing == MissingPolicy::drop;
  chosen.integer_levels = o.integer_levels;
  // Entry s of these three goes with covariates[s], so they are sized only now that offset and
  // weights have been taken out.
  chosen.numeric_factor.assign(covariates.size(), false);
  chosen.has_reference.assign(covariates.size(), false);
  chosen.reference.assign(covariates.size(), std::string());
  // Place of a table column among the covariates, or -1 if it is not one; both loops below turn -1
  // into a message before using it as an index.
  const auto position = [&](std::int32_t j) -> std::int64_t {
    const auto it = std::find(covariates.begin(), covariates.end(), j);
    return it == covariates.end() ? -1 : it - covariates.begin();
  };
  for (const std::string& name : o.factors) {
    std::int32_t j = -1;
    if (Problem p = r.resolve(name, "factor", j)) return p;
    const std::int64_t at = position(j);
    if (at < 0)
      return r.fail("factor " + shown(name) + ": " + column_label(c, j) + " is not a covariate");
    chosen.numeric_factor[static_cast<std::size_t>(at)] = true;
  }
  for (const auto& [name, level] : o.references) {
    std::int32_t j = -1;
    if (Problem p = r.resolve(name, "reference", j)) return p;
    const std::int64_t at = position(j);
    if (at < 0) {
      return r.fail("reference " + shown(name) + ": " + column_label(c, j) + " is not a covariate");
    }
    chosen.has_reference[static_cast<std::size_t>(at)] = true;
    chosen.reference[static_cast<std::size_t>(at)] = level;
    // The engine options go by the formula's spellings, so the level is passed once for each
    // spelling; without a formula the list is empty and nothing is added.
    for (const auto& [spec, k] : chosen.engine_columns) {
      if (k == j) chosen.engine_options.references.emplace_back(spec, level);
    }
  }
  // Read back from the marks rather than from `o.factors`, so a column the caller names twice as a
  // factor is passed on only once per spelling.
  for (std::size_t s = 0; s < covariates.size(); ++s) {
    if (!chosen.numeric_factor[s]) continue;
    for (const auto& [spec, k] : chosen.engine_columns) {
      if (k == covariates[s]) chosen.engine_options.factors.push_back(spec);
    }
  }
  if (chosen.offset >= 0) {
    chosen.engine_options.offset =
        c.header && !c.names[static_cast<std::size_t>(chosen.offset)].empty()
            ? c.names[static_cast<std::size_t>(chosen.offset)]
            : "x" + std::to_string(chosen.offset + 1);
    // When the formula names the offset column itself, its spelling replaces the name made above:
    // without a header, 5 in place of x5.
    for (const auto& [spec, k] : chosen.engine_columns) {
      if (k == chosen.offset) chosen.engine_options.offset = spec;
    }
  }
  return {};
}

}  // namespace skewreg::table
