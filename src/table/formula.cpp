// The model formula as a list of columns: the response and the terms of a
// formula whose terms are columns (or `.`, every other column), read by the
// formula engine; a formula that asks for more is refused by its first
// such term.
#include <string>
#include <string_view>

#include "table_internal.hpp"

namespace skewreg {

Problem parse_formula(std::string_view text, Formula& formula) {
  formula = Formula{};
  ModelFormula f;
  if (Problem p = parse_model_formula(text, f)) return p;
  const auto plain_column = [](const ModelFactor& x) {
    return !x.categorical && !x.column.empty() && x.name == x.column;
  };
  if (!plain_column(f.response)) {
    return {Status::input_error,
            "formula: the response " + table::shown(f.response.name) +
                " is not a column name (put a name with other characters in backquotes)"};
  }
  formula.response = f.response.column;
  formula.intercept = f.has_intercept;
  std::size_t t = 0;
  for (; t <= f.terms.size(); ++t) {
    if (f.every_other && t == f.every_other_position)
      formula.terms.push_back({std::string(), true});
    if (t == f.terms.size()) break;
    const ModelTerm& term = f.terms[t];
    if (term.factors.size() != 1 || !plain_column(f.factors[term.factors[0]]) ||
        !f.offsets.empty()) {
      std::string name;
      for (const std::size_t x : term.factors)
        name += (name.empty() ? "" : ":") + f.factors[x].name;
      if (!f.offsets.empty()) name = f.offsets[0].name;
      return {Status::input_error,
              "formula: the term " + table::shown(name) +
                  " is not a column name; here terms are column names, '.' (every "
                  "other column) or 1, joined by '+'"};
    }
    formula.terms.push_back({f.factors[term.factors[0]].column, false});
  }
  return {};
}

}  // namespace skewreg
