// The pieces of the formula room shared by its parser, its expressions and
// its design: the expressions a factor's values are formed by, the
// functions they call, and how text is shown in messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "skewreg/formula.hpp"

namespace skewreg::formula_detail {

// A function of one number a formula may call, with the values it can take.
struct Function {
  std::string_view name;  // "log"
  double (*apply)(double);
  bool (*takes)(double);    // false: the value is outside its domain
  std::string_view domain;  // why a value is refused, e.g. "log of a number that is not positive"
};

// The function a formula calls by `name` ("log", "np.log", "numpy.log"),
// or null.
const Function* function_named(std::string_view name);
// The functions and codings a formula may call, as messages list them.
inline constexpr std::string_view KNOWN_FUNCTIONS =
    "log, log2, log10, log1p, exp, sqrt, abs (also as np.log, ...), I(), C(), factor(), poly(), "
    "Q() and offset()";

// An expression over numeric columns.
struct Expr {
  enum class Kind { number, column, negate, add, subtract, multiply, divide, power, call };
  Kind kind = Kind::number;
  double value = 0.0;                  // number
  std::string column;                  // column
  const Function* function = nullptr;  // call
  std::vector<std::shared_ptr<const Expr>> args;
};

// The columns an expression reads, each once, in the order first read.
void columns_of(const Expr& e, std::vector<std::string>& out);

// Why a record's value is refused: the function at fault and its argument.
struct Fault {
  bool found = false;
  std::string reason;  // e.g. "log of a number that is not positive"
  double argument = 0.0;
};

// The values of `e` for `n` records; `column` gives the values of a named
// column. A value outside a function's domain, or a result that is not
// finite, is NaN.
using ColumnLookup = std::span<const double> (*)(const void* context, const std::string& name);
void evaluate(const Expr& e, std::size_t n, ColumnLookup column, const void* context,
              std::vector<double>& out);
// The value of `e` at record `row` alone, with the first fault met.
double evaluate_at(const Expr& e, std::size_t row, ColumnLookup column, const void* context,
                   Fault& fault);

// Text shown in a message: in double quotes, cut to `chars` characters on
// a character boundary ("..." appended), control bytes and bytes that are
// not UTF-8 as \xNN.
inline constexpr std::size_t SHOWN_CHARS = 60;
std::string shown(std::string_view text, std::size_t chars = SHOWN_CHARS);

// A number as a value is shown in messages: its shortest round-trip form.
std::string number_text(double v);

// Python's float repr switches to the exponent form when the decimal point
// lies this many places or more before the first digit (1e-05), or more
// than this many after it (1e+16).
inline constexpr int PYTHON_REPR_LOW = 4;
inline constexpr int PYTHON_REPR_HIGH = 16;
// Whole numbers below this magnitude (2^63) are named as integers in an
// integer column.
inline constexpr double INTEGER_LEVEL_BOUND = 9223372036854775808.0;
// A numeric level's name as patsy names it on a pandas frame: in an
// integer column (`integer`: int64) the whole number (`2`), else Python's
// repr of the float (`2.0`, `2.5`, `1e-05`, `1e+16`, `-0.0`).
std::string level_text(double v, bool integer);

}  // namespace skewreg::formula_detail
