// Model formulas as R and patsy write them, turned into the design of a fit
// from a set of named columns (numbers or text).
//
//   skewreg::ModelFormula f;
//   if (skewreg::Problem p = skewreg::parse_model_formula("y ~ log(x) + g*z", f)) report(p.message);
//   std::vector<skewreg::ModelColumn> columns = ...;  // x, g, z, y, each numbers or text
//   skewreg::ModelDesign d;
//   if (skewreg::Problem p = skewreg::build_model_design(f, columns, {}, d)) report(p.message);
//   use(d.xy(), d.records, d.covariate_names);
//
// The grammar. `response ~ terms`. Terms are joined by `+`; `a - b` removes
// the terms of b; `-1`, `+0` and `0 +` remove the intercept, `1` keeps it
// (it is in the model unless removed); a term given twice counts once.
// `a:b` is the interaction (products of the columns of a and b), `a*b`
// stands for `a + b + a:b`, `a/b` for `a + a:b`, `(a + b + c)^2` (or `**2`)
// for every term of up to two of them, `.` for every column handed over and
// not named otherwise in the formula. A factor of a term is a column (bare:
// letters, digits, `.` and `_`, not starting with a digit; any other name in
// backquotes or as patsy quotes it, Q('name')), a function of numeric
// columns (log, log2, log10, log1p, exp, sqrt, abs, also spelled
// np.log(...) or numpy.log(...)), `I(expr)` with + - * / ** (or ^),
// numbers, columns, functions and parentheses, or a factor coding: `C(x)`,
// `factor(x)`, `C(x, Treatment(reference='b'))`. `poly(expr, k)` gives the
// orthogonal polynomials of degree 1 to k of a numeric expression over the
// records used, as R's poly computes them (columns `poly(x, 2)1`,
// `poly(x, 2)2`, as R names them): they depend on those records, so that
// a design with them cannot be repeated on new records
// (ModelDesign::fitted_records_only). `offset(expr)` adds a
// known part of the mean with coefficient 1. Bounds: nesting 200 deep,
// 1000 operations in a term, 2^16 terms, 16 factors in a term, 2^18
// design columns.
//
// Coding and naming follow patsy, so that the covariate names equal the
// column names of patsy's dmatrices for the same formula, except the
// constant, named "(Intercept)". Text columns, and numeric columns listed
// among the factors, are categorical: treatment contrasts `x[T.level]`
// against the first level (byte order of text, numeric order of numbers)
// or the one chosen, and full-rank indicators `x[level]` for a factor whose
// lower-order margin is absent from the model. Terms are ordered as patsy
// orders them: those of categorical factors only first, then grouped by the
// numeric factors they hold, by degree within a group (or as written, for
// a list of columns). Numeric levels are named as patsy names them on a
// pandas frame: those of an integer column (ModelColumn::integers, pandas'
// int64) as whole numbers (`2`), others as Python's float repr (`2.0`,
// `0.5`, `1e-05`, `1e+16`); a reference level may be written either way.
// A design does not depend on how many
// threads the caller reads with: it is made on the calling thread.
//
// Every failure is a returned Problem (Status::input_error) with a one-line
// message naming the term at fault, and, for a value a term cannot take, the
// record (as the caller labels it) and the column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "skewreg/status.hpp"

namespace skewreg {

namespace formula_detail {
struct Expr;  // an expression over the columns (internal)
}

// The highest degree poly() takes.
inline constexpr int MAX_POLY_DEGREE = 20;
// The most levels a factor may have.
inline constexpr std::size_t MAX_FACTOR_LEVELS = 1000;
// The name of the intercept among the terms.
inline constexpr std::string_view CONSTANT_TERM = "(Intercept)";

// One factor of a term: a numeric expression or a categorical coding of a
// column.
struct ModelFactor {
  std::string name;            // as patsy names it: "x", "np.log(x)", "I(x ** 2)", "C(g)"
  bool categorical = false;    // C(), factor(): categorical whatever the column holds
  std::string column;          // the column of a plain column, C() or factor(); empty otherwise
  bool has_reference = false;  // C(x, Treatment(reference=...)) or Treatment(...)
  std::string reference;
  std::shared_ptr<const formula_detail::Expr> expr;  // how its value is formed
  // poly(expr, k): k columns, the orthogonal polynomials of degree 1 to k
  // of expr's values over the records used; 0: one column, expr's values.
  int poly_degree = 0;
};

// A term: a product of factors (none: the intercept), each factor once, in
// the order first written.
struct ModelTerm {
  std::vector<std::size_t> factors;  // indices into ModelFormula::factors
};

// A formula as parsed: what it asks for before the columns are known.
struct ModelFormula {
  std::string text;  // as given
  ModelFactor response;
  std::vector<ModelFactor> factors;  // every factor of the terms, once each
  std::vector<ModelTerm> terms;      // in the order written, without the intercept
  bool has_intercept = true;
  std::string intercept_removed_by;      // the part that removed it ("-1", "0", "+ 0"); empty: kept
  bool every_other = false;              // `.` appears: stands for the columns not named otherwise
  std::size_t every_other_position = 0;  // the number of terms written before the first `.`
  std::vector<ModelFactor> offsets;      // offset(...) parts
  std::vector<std::string> columns;      // every column named, in the order first named
};

// Parses `text`; `formula` is replaced on success.
Problem parse_model_formula(std::string_view text, ModelFormula& formula);

// A column handed to the design: numbers (NaN: missing) or text levels.
struct ModelColumn {
  std::string name;
  std::string label;  // how messages name it; empty: column "name"
  bool text = false;
  std::span<const double> numbers;  // numbers: one per record
  // numbers: the column holds integers (as pandas' int64), so that its
  // levels as a factor are named `2`; false: floats, named `2.0`.
  bool integers = false;
  std::span<const std::int32_t> codes;  // text: a level index per record (-1: missing)
  std::span<const std::string> levels;  // text: the levels' texts
};

// What the design may do besides the formula.
struct ModelOptions {
  std::vector<std::string> factors;  // numeric columns coded as factors wherever used plainly
  // Column -> reference level of its factor, unless the formula names one.
  std::vector<std::pair<std::string, std::string>> references;
  // An extra offset column (the batch command's --offset), added to the
  // formula's offsets.
  std::string offset;
  // A record with a missing value, or a value a term cannot take (log of a
  // number that is not positive, say): false, an error; true, the record is
  // left out and counted.
  bool drop = false;
  // Every column among `factors` must be a term's factor by its name alone,
  // and every column given a reference a factor of the model (an error
  // naming the column otherwise); false: those that are not are passed by.
  bool strict = true;
  // true: the terms ordered as patsy orders them (see above); false: in
  // the order written, as a list of columns gives them.
  bool patsy_order = true;
  // How messages name record `index` (0-based among those handed over), as
  // the start of a message: e.g. "data.csv, line 12". Default "record N"
  // (1-based).
  std::function<std::string(std::int64_t)> record_label;
};

// The design: packed column by column as the fit takes it, n rows of the
// constant (when the model has one), the covariates and the response.
struct ModelDesign {
  std::int64_t records = 0;                  // n, the records used
  std::int32_t covariates = 0;               // k: design columns besides the constant
  bool has_intercept = true;                 // column 0 is the constant
  std::vector<std::string> covariate_names;  // k names, patsy's
  std::string response_name;
  std::vector<std::string> terms;  // the expanded terms in design order ("(Intercept)" first)
  // The packed values: n·(k + 2), or n·(k + 1) without the constant.
  std::unique_ptr<double[]> values;
  std::size_t size = 0;
  std::span<const double> xy() const { return {values.get(), size}; }
  // The offset of each record used (the response column holds y − offset),
  // and its name; empty: none.
  std::vector<double> offset;
  std::string offset_name;
  // The 0-based indices (among the records handed over) left out, ascending.
  std::vector<std::int64_t> dropped;
  // Some columns (poly()'s) are made from the records used as a whole: the
  // same formula on other records codes them otherwise, so predictions on
  // new records cannot be made from it.
  bool fitted_records_only = false;
};

// The design of `formula` from `columns` (each of the same length; those
// the formula names must be among them, and `.` stands for the others, in
// their order). `design` is replaced on success.
Problem build_model_design(const ModelFormula& formula, std::span<const ModelColumn> columns,
                           const ModelOptions& options, ModelDesign& design);

// The formula `response ~ covariates[0] + covariates[1] + ...` of columns
// named so (the names are taken as they are, whatever characters they
// hold): what a list of columns asks for. Its text is empty.
ModelFormula formula_of_columns(const std::string& response,
                                const std::vector<std::string>& covariates);

// Whether a formula is plain: an intercept, columns as terms (no functions,
// interactions, codings or offsets), so that its design is the columns
// themselves (text columns coded as factors).
bool is_plain_formula(const ModelFormula& formula);

}  // namespace skewreg
