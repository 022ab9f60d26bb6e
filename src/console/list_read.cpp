// List-directed read: values separated by blanks, tabs, carriage returns,
// line ends or one comma (with blanks around it), null values, a slash that
// ends the read, repeat factors r*value and r*, numbers in free form and
// texts quoted or not. Every read starts at the next unread line and
// discards what is left of the last line it used.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>

#include "internal.hpp"

namespace console {

namespace {

using detail::next_line;

// Most signs and digits a number may have before its exponent.
constexpr std::size_t kMaxMantissaChars = 30;
// Exponents are kept to this magnitude while scanning; a 30-digit mantissa
// with a larger exponent is far outside the range of a double either way.
constexpr std::int64_t kExponentCap = 99999;
// How much of an offending value an error detail shows.
constexpr std::size_t kShownChars = 40;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The characters that end a value: blank, tab, carriage return, comma and
// slash, looked up by byte.
constexpr std::array<bool, 256> kEndsValue = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {' ', '\t', '\r', ',', '/'}) t[c] = true;
  return t;
}();
bool is_separator(char c) { return kEndsValue[static_cast<unsigned char>(c)]; }

// A number split into its parts: sign, the digits before and after the
// point, and the exponent (capped).
struct Number {
  bool negative = false;
  std::string_view int_digits;
  std::string_view frac_digits;
  std::int64_t exponent = 0;
};

// Optional sign, digits, optional point and digits (at least one digit in
// all), then optionally E or D (either case) and a signed integer, or a sign
// directly followed by digits. At most 30 signs and digits before the
// exponent. The whole token must be the number.
bool scan_number(std::string_view t, Number& n) {
  std::size_t i = 0;
  const std::size_t len = t.size();
  std::size_t counted = 0;
  if (i < len && (t[i] == '+' || t[i] == '-')) {
    n.negative = t[i] == '-';
    ++i;
    ++counted;
  }
  std::size_t start = i;
  while (i < len && is_digit(t[i])) ++i;
  n.int_digits = t.substr(start, i - start);
  if (i < len && t[i] == '.') {
    ++i;
    start = i;
    while (i < len && is_digit(t[i])) ++i;
    n.frac_digits = t.substr(start, i - start);
  }
  if (n.int_digits.empty() && n.frac_digits.empty()) return false;
  counted += n.int_digits.size() + n.frac_digits.size();
  if (counted > kMaxMantissaChars) return false;
  if (i == len) return true;
  char c = t[i];
  if (c == 'E' || c == 'e' || c == 'D' || c == 'd') {
    ++i;
  } else if (c != '+' && c != '-') {
    return false;
  }
  bool negative_exponent = false;
  if (i < len && (t[i] == '+' || t[i] == '-')) {
    negative_exponent = t[i] == '-';
    ++i;
  }
  if (i == len || !is_digit(t[i])) return false;
  std::int64_t e = 0;
  while (i < len && is_digit(t[i])) {
    e = e * 10 + (t[i] - '0');
    if (e > kExponentCap) e = kExponentCap;
    ++i;
  }
  if (i != len) return false;
  n.exponent = negative_exponent ? -e : e;
  return true;
}

// Digit `k` of the number's digit string (the digits before the point, then
// those after it), zeros beyond its end.
char digit_at(const Number& n, std::int64_t k) {
  auto u = static_cast<std::size_t>(k);
  if (u < n.int_digits.size()) return n.int_digits[u];
  u -= n.int_digits.size();
  return u < n.frac_digits.size() ? n.frac_digits[u] : '0';
}

// Index of the first nonzero digit, or -1 when the number is zero.
std::int64_t first_nonzero(const Number& n) {
  const auto total = static_cast<std::int64_t>(n.int_digits.size() + n.frac_digits.size());
  for (std::int64_t k = 0; k < total; ++k) {
    if (digit_at(n, k) != '0') return k;
  }
  return -1;
}

// The exact value truncated toward zero, worked on the digits so that no
// rounding can move it across the range limits.
ReadStatus to_integer(const Number& n, std::int32_t& out) {
  const std::int64_t point = static_cast<std::int64_t>(n.int_digits.size()) + n.exponent;
  const std::int64_t first = first_nonzero(n);
  if (first < 0 || first >= point) {
    out = 0;
    return ReadStatus::ok;
  }
  if (point - first > 10) return ReadStatus::out_of_range;
  std::int64_t v = 0;
  for (std::int64_t k = first; k < point; ++k) v = v * 10 + (digit_at(n, k) - '0');
  if (n.negative) v = -v;
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    return ReadStatus::out_of_range;
  }
  out = static_cast<std::int32_t>(v);
  return ReadStatus::ok;
}

// The correctly rounded double. Overflow is an error; underflow gives the
// nearest double (a subnormal, or zero of the number's sign).
ReadStatus to_real(const Number& n, double& out) {
  char buf[80];
  char* q = buf;
  if (n.negative) *q++ = '-';
  if (n.int_digits.empty()) {
    *q++ = '0';
  } else {
    std::memcpy(q, n.int_digits.data(), n.int_digits.size());
    q += n.int_digits.size();
  }
  *q++ = '.';
  if (!n.frac_digits.empty()) {
    std::memcpy(q, n.frac_digits.data(), n.frac_digits.size());
    q += n.frac_digits.size();
  }
  *q++ = 'e';
  q = std::to_chars(q, buf + sizeof buf, n.exponent).ptr;
  double v = 0.0;
  auto r = std::from_chars(buf, q, v);
  if (r.ec == std::errc()) {
    out = v;
    return ReadStatus::ok;
  }
  // Out of range: too large when the leading digit stands at 10^0 or above.
  const std::int64_t first = first_nonzero(n);
  const std::int64_t magnitude = static_cast<std::int64_t>(n.int_digits.size()) - first + n.exponent;
  if (magnitude > 0) return ReadStatus::out_of_range;
  out = n.negative ? -0.0 : 0.0;
  return ReadStatus::ok;
}

// A value of the input: a null value, an unquoted token, or a quoted text
// (decoded into the reader's `quoted`).
struct Value {
  enum class Kind { null, token, quoted } kind = Kind::null;
  std::string_view token;
};

std::string shown(std::string_view v) {
  std::string s = "\"";
  if (v.size() > kShownChars) {
    s.append(v.substr(0, kShownChars));
    s.append("...");
  } else {
    s.append(v);
  }
  s.push_back('"');
  return s;
}

ReadOutcome failure(ReadStatus status, std::string detail) {
  ReadOutcome o;
  o.status = status;
  o.all_assigned = false;
  o.detail = std::move(detail);
  return o;
}

ReadOutcome end_of_input(const LineReader::State& s) {
  if (s.failed) return failure(ReadStatus::io_error, "read error on " + s.name);
  return failure(ReadStatus::end_of_input, "end of input on " + s.name + " before all values were read");
}

// Puts one value into one item.
ReadOutcome assign(const LineReader::State& s, const InputItem& item, const Value& v) {
  const std::string_view seen = v.kind == Value::Kind::quoted ? std::string_view(s.quoted) : v.token;
  if (auto* text = std::get_if<std::string*>(&item)) {
    (*text)->assign(seen);
    return {};
  }
  const bool integer = std::holds_alternative<std::int32_t*>(item);
  const char* type = integer ? "integer" : "real";
  Number n;
  if (v.kind != Value::Kind::token || !scan_number(v.token, n)) {
    return failure(ReadStatus::bad_value, shown(seen) + " is not a valid " + type);
  }
  ReadStatus status = integer ? to_integer(n, *std::get<std::int32_t*>(item)) : to_real(n, *std::get<double*>(item));
  if (status != ReadStatus::ok) {
    return failure(status, shown(seen) + " is out of range for " + (integer ? "an " : "a ") + type);
  }
  return {};
}

// Reads a quoted text starting at its opening mark; the text may go on over
// following lines, which join with nothing in between.
ReadOutcome read_quoted(LineReader::State& s) {
  const char mark = s.line[s.pos++];
  s.quoted.clear();
  for (;;) {
    if (s.pos >= s.line.size()) {
      if (!next_line(s)) return end_of_input(s);
      continue;
    }
    const char* begin = s.line.data() + s.pos;
    const std::size_t avail = s.line.size() - s.pos;
    const void* hit = std::memchr(begin, mark, avail);
    if (hit == nullptr) {
      s.quoted.append(begin, avail);
      s.pos = s.line.size();
      continue;
    }
    const auto n = static_cast<std::size_t>(static_cast<const char*>(hit) - begin);
    s.quoted.append(begin, n);
    s.pos += n + 1;
    if (s.pos < s.line.size() && s.line[s.pos] == mark) {
      s.quoted.push_back(mark);
      ++s.pos;
      continue;
    }
    break;
  }
  if (s.pos < s.line.size() && !is_separator(s.line[s.pos])) {
    return failure(ReadStatus::bad_value, "text " + shown(s.quoted) + " is followed by " +
                                              shown(std::string_view(&s.line[s.pos], 1)));
  }
  return {};
}

// The read under the general rules. Kept out of line, so that the short way
// of read_list does not pay for this function's frame.
[[gnu::noinline]] ReadOutcome read_general(LineReader::State& s, std::span<const InputItem> items) {
  // What is left of the last line used is not read again.
  s.pos = s.line.size();
  if (items.empty()) {
    if (!next_line(s)) return end_of_input(s);
    s.pos = s.line.size();
    return {};
  }
  enum class Prev { start, comma, value } prev = Prev::start;
  ReadOutcome outcome;
  std::size_t index = 0;
  while (index < items.size()) {
    // The next character that is not a blank, over line ends.
    for (;;) {
      std::size_t p = s.pos;
      const std::size_t size = s.line.size();
      while (p < size && is_blank(s.line[p])) ++p;
      s.pos = p;
      if (p < size) break;
      if (!next_line(s)) return end_of_input(s);
    }
    const char c = s.line[s.pos];
    if (c == ',') {
      ++s.pos;
      if (prev == Prev::value) {
        prev = Prev::comma;
      } else {
        outcome.all_assigned = false;  // a null value
        ++index;
      }
      continue;
    }
    if (c == '/') {
      ++s.pos;
      outcome.all_assigned = false;
      break;
    }
    prev = Prev::value;

    Value v;
    std::uint64_t repeat = 1;
    if (c != '\'' && c != '"') {
      // An unquoted value runs to the next separator; it may begin with a
      // repeat factor, digits directly followed by an asterisk.
      const std::size_t start = s.pos;
      const char* const text = s.line.data();
      const std::size_t size = s.line.size();
      std::size_t end = start;
      while (end < size && !is_separator(text[end])) ++end;
      s.pos = end;
      v.kind = Value::Kind::token;
      v.token = std::string_view(text + start, end - start);
      std::size_t star = is_digit(c) ? v.token.find('*') : std::string_view::npos;
      if (star != std::string_view::npos) {
        std::size_t digits = 0;
        while (digits < star && is_digit(v.token[digits])) ++digits;
        if (digits == star) {
          repeat = 0;
          for (std::size_t k = 0; k < star; ++k) {
            repeat = repeat * 10 + static_cast<std::uint64_t>(v.token[k] - '0');
            if (repeat > items.size()) repeat = items.size() + 1;  // more than can be used
          }
          if (repeat == 0) {
            return failure(ReadStatus::bad_value,
                           "repeat count " + shown(v.token.substr(0, star + 1)) + " is not positive");
          }
          v.token.remove_prefix(star + 1);
          if (v.token.empty()) {
            v.kind = Value::Kind::null;  // "r*" alone: r null values
          } else if (v.token[0] == '\'' || v.token[0] == '"') {
            s.pos = start + star + 1;  // "r*'text'": the quoted text may hold separators
            v.kind = Value::Kind::quoted;
          }
        }
      }
    } else {
      v.kind = Value::Kind::quoted;
    }
    if (v.kind == Value::Kind::quoted) {
      ReadOutcome q = read_quoted(s);
      if (q.status != ReadStatus::ok) return q;
    }
    const std::size_t copies = static_cast<std::size_t>(
        std::min<std::uint64_t>(repeat, static_cast<std::uint64_t>(items.size() - index)));
    if (v.kind == Value::Kind::null) {
      outcome.all_assigned = false;
      index += copies;
      continue;
    }
    for (std::size_t k = 0; k < copies; ++k) {
      ReadOutcome a = assign(s, items[index], v);
      if (a.status != ReadStatus::ok) return a;
      ++index;
    }
  }
  return outcome;
}

}  // namespace

ReadOutcome read_list(LineReader& r, std::span<const InputItem> items) {
  LineReader::State& s = r.state();
  // Records of plain numbers, the bulk of every data file, take the short
  // way; it leaves everything else to the general rules, from the same line.
  if (!items.empty() && detail::read_plain_reals(s, items)) return {};
  return read_general(s, items);
}

}  // namespace console
