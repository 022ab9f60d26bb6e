// The values of a factor's expression, record by record: the functions a
// formula may call with the values each can take, the arithmetic, and why a
// record's value is refused; and how the room shows text and numbers in
// messages and names.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "formula_internal.hpp"

namespace skewreg {

namespace formula_detail {

namespace {

// These wrappers give each library function one plain address of type double(double); std::log and
// its like are overloaded, so the table below could not name them without a cast.
double log_of(double x) { return std::log(x); }
double log2_of(double x) { return std::log2(x); }
double log10_of(double x) { return std::log10(x); }
double log1p_of(double x) { return std::log1p(x); }
double exp_of(double x) { return std::exp(x); }
double sqrt_of(double x) { return std::sqrt(x); }
double abs_of(double x) { return std::fabs(x); }
bool positive(double x) { return x > 0.0; }
bool above_minus_one(double x) { return x > -1.0; }
bool not_negative(double x) { return x >= 0.0; }
// Takes everything, so abs and exp refuse nothing beforehand. An overflow such as exp(1000) is met
// afterwards, when call() finds the result is not finite.
bool any_value(double) { return true; }

// The last field is the message for a refused argument and also for a result that is not finite;
// an empty one, as for abs, makes call() use a general message.
constexpr Function FUNCTIONS[] = {
    {"log", log_of, positive, "log of a number that is not positive"},
    {"log2", log2_of, positive, "log2 of a number that is not positive"},
    {"log10", log10_of, positive, "log10 of a number that is not positive"},
    {"log1p", log1p_of, above_minus_one, "log1p of a number not above -1"},
    {"exp", exp_of, any_value, "exp too large for a double"},
    {"sqrt", sqrt_of, not_negative, "square root of a negative number"},
    {"abs", abs_of, any_value, ""},
};
// The prefixes under which patsy's formulas call the same functions.
constexpr std::string_view FUNCTION_PREFIXES[] = {"", "np.", "numpy."};
}  // namespace

// The empty prefix matches any name, so "np.log" is first compared whole, fails, and is then
// compared as "log" under "np.". The pointer returned refers to the constant table, so it may be
// kept and must not be freed.
const Function* function_named(std::string_view name) {
  for (const std::string_view prefix : FUNCTION_PREFIXES) {
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = name.substr(prefix.size());
    for (const Function& f : FUNCTIONS) {
      if (f.name == rest) return &f;
    }
  }
  return nullptr;
}

// Walks the tree depth first, arguments from left to right. Columns already in `out` count as
// read, so calls for several expressions can share one list.
void columns_of(const Expr& e, std::vector<std::string>& out) {
  if (e.kind == Expr::Kind::column) {
    if (std::find(out.begin(), out.end(), e.column) == out.end()) out.push_back(e.column);
    return;
  }
  for (const auto& a : e.args) columns_of(*a, out);
}

namespace {

// `a op b` for one record, with the fault it meets.
double apply(Expr::Kind kind, double a, double b, Fault* fault) {
  double r = 0.0;
  // The reason is chosen beside the arithmetic but used only if the result is not finite: 6 / 0
  // gives infinity and is reported as a division by zero, 6 / 2 drops the text.
  const char* why = "a value that is not finite";
  switch (kind) {
    case Expr::Kind::add:
      r = a + b;
      break;
    case Expr::Kind::subtract:
      r = a - b;
      break;
    case Expr::Kind::multiply:
      r = a * b;
      break;
    case Expr::Kind::divide:
      r = a / b;
      if (b == 0.0) why = "a division by zero";
      break;
    case Expr::Kind::power:
      r = std::pow(a, b);
      // The two cases cannot both hold, since they need a below zero and a equal to zero. (-8) **
      // 0.5 meets the first, 0 ** -1 the second.
      if (a < 0.0 && b != std::floor(b)) why = "a negative number to a power that is not whole";
      if (a == 0.0 && b < 0.0) why = "zero to a negative power";
      break;
    default:
      break;
  }
  if (!std::isfinite(r)) {
    // An earlier fault is kept, so the innermost one is what a message names. The argument
    // recorded is the left operand, for a division too.
    if (fault != nullptr && !fault->found) *fault = {true, why, a};
    return std::nan("");
  }
  return r;
}

double call(const Function& f, double x, Fault* fault) {
  // A NaN argument gives NaN but records no fault: either a deeper step has recorded its own, or
  // the NaN came in with the data.
  if (!f.takes(x) || std::isnan(x)) {
    if (fault != nullptr && !fault->found && !std::isnan(x))
      *fault = {true, std::string(f.domain), x};
    return std::nan("");
  }
  const double r = f.apply(x);
  if (!std::isfinite(r)) {
    if (fault != nullptr && !fault->found) {
      *fault = {true, f.domain.empty() ? "a value that is not finite" : std::string(f.domain), x};
    }
    return std::nan("");
  }
  return r;
}

}  // namespace

// Works on whole columns and passes no Fault, so a refused value is just NaN here; evaluate_at()
// goes over one record again to learn the reason. The left operand is formed in `out` itself, and
// a binary operation needs one further vector for the right.
void evaluate(const Expr& e, std::size_t n, ColumnLookup column, const void* context,
              std::vector<double>& out) {
  out.resize(n);
  switch (e.kind) {
    case Expr::Kind::number:
      std::fill(out.begin(), out.end(), e.value);
      return;
    case Expr::Kind::column: {
      const std::span<const double> v = column(context, e.column);
      // The span that `column` returns must hold at least n values, as the copy does not check its
      // length.
      std::copy(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n), out.begin());
      return;
    }
    case Expr::Kind::negate:
      evaluate(*e.args[0], n, column, context, out);
      for (double& v : out) v = -v;
      return;
    case Expr::Kind::call:
      evaluate(*e.args[0], n, column, context, out);
      for (double& v : out) v = call(*e.function, v, nullptr);
      return;
    default: {
      evaluate(*e.args[0], n, column, context, out);
      std::vector<double> right;
      evaluate(*e.args[1], n, column, context, right);
      for (std::size_t i = 0; i < n; ++i) out[i] = apply(e.kind, out[i], right[i], nullptr);
      return;
    }
  }
}

double evaluate_at(const Expr& e, std::size_t row, ColumnLookup column, const void* context,
                   Fault& fault) {
  switch (e.kind) {
    case Expr::Kind::number:
      return e.value;
    case Expr::Kind::column:
      return column(context, e.column)[row];
    case Expr::Kind::negate:
      return -evaluate_at(*e.args[0], row, column, context, fault);
    case Expr::Kind::call:
      return call(*e.function, evaluate_at(*e.args[0], row, column, context, fault), &fault);
    default: {
      const double a = evaluate_at(*e.args[0], row, column, context, fault);
      const double b = evaluate_at(*e.args[1], row, column, context, fault);
      // Stops before apply(), which would otherwise record a fault of this operator for a NaN that
      // arose further down or in the data.
      if (std::isnan(a) || std::isnan(b)) return std::nan("");
      return apply(e.kind, a, b, &fault);
    }
  }
}

std::string shown(std::string_view text, std::size_t chars) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = "\"";
  std::size_t i = 0;
  // `count` goes up by one for a whole UTF-8 character or for one escaped byte, so the limit is on
  // characters shown, not on bytes.
  for (std::size_t count = 0; i < text.size() && count < chars; ++count) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : 0;
    if (c >= 0x80) {
      // The lead byte tells the length: 0xE2 starts three bytes. Bytes 0x80 to 0xC1 cannot start a
      // character and get 0, as does a sequence cut short or lacking a continuation byte.
      len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
      for (std::size_t k = 1; len > 0 && k < len; ++k) {
        if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
          len = 0;
      }
    }
    // One byte is escaped and passed over, so reading resumes at the very next byte and a valid
    // character after a bad byte is still shown. A tab becomes \x09.
    if (c < 0x20 || c == 0x7F || len == 0) {
      out += "\\x";
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  if (i < text.size()) out += "...";
  return out + "\"";
}

std::string number_text(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string level_text(double v, bool integer) {
  // NaN and infinity leave first, because the code below relies on finding digits and an 'e' in
  // the printed text.
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  // The bound must be tested before the cast: converting a double of 2^63 or more to int64 is
  // undefined. A value that fails the test is laid out as a float.
  if (integer && v == std::trunc(v) && std::abs(v) < INTEGER_LEVEL_BOUND) {
    // An integer column's values are whole numbers below 2^63: exact in
    // the digits printed (those past 2^53 as the double holds them).
    const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(v));
    return std::string(buf, r.ptr);
  }
  // The shortest round-trip digits and the decimal exponent, then laid
  // out as Python's repr lays them out: positional when the point falls
  // within -4 < exponent <= 16 (with ".0" on a whole number), else
  // d.ddde+XX with at least two exponent digits.
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = s.find('e');
  const bool negative = s[0] == '-';
  std::string digits;
  for (std::size_t i = negative ? 1 : 0; i < e; ++i) {
    if (s[i] != '.') digits += s[i];
  }
  int exponent = 0;
  // from_chars accepts a minus sign but not a plus, so the plus is skipped. 2.5 prints as 2.5e+00,
  // which gives digits "25", exponent 0 and point 1.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exponent);
  const int point = exponent + 1;  // digits before the point: 0.DIGITS x 10^point
  std::string out = negative ? "-" : "";
  // 0.0001 has point -3 and is laid out as 0. then 000 then 1; 1e-05 has point -4 and goes to the
  // exponent form. 1e15 has point 16 and stays positional, 1e16 has 17 and does not.
  if (point > -PYTHON_REPR_LOW && point <= PYTHON_REPR_HIGH) {
    const auto d = static_cast<int>(digits.size());
    if (point <= 0) {
      out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (point >= d) {
      // Zeros fill the places between the last digit and the point: 1200 has digits "12" and point
      // 4, so two zeros are added to give 1200.0.
      out += digits + std::string(static_cast<std::size_t>(point - d), '0') + ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
             digits.substr(static_cast<std::size_t>(point));
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  const int shown_exponent = point - 1;
  const int magnitude = std::abs(shown_exponent);
  out += shown_exponent < 0 ? "e-" : "e+";
  if (magnitude < 10) out += '0';
  out += std::to_string(magnitude);
  return out;
}

}  // namespace formula_detail

}  // namespace skewreg
