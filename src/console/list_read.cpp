// List-directed read: values separated by blanks, tabs, carriage returns,
// line ends or one comma (with blanks around it), null values, a slash that
// ends the read, repeat factors r*value and r*, numbers in free form and
// texts quoted or not. Every read starts at the next unread line and
// discards what is left of the last line it used. The read takes the input
// byte by byte from the reader's block and keeps only the value in hand, at
// most kMaxValueBytes of it.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <new>

#include "internal.hpp"
#include "controls.hpp"

namespace console {

namespace {

using detail::peek_byte;
using detail::skip_line;
using detail::take_byte;

// Most signs and digits a number may have before its exponent.
constexpr std::size_t kMaxMantissaChars = 30;
// Exponents are kept to this magnitude while scanning; a 30-digit mantissa
// with a larger exponent is far outside the range of a double either way.
constexpr std::int64_t kExponentCap = 99999;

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
  if (v < std::numeric_limits<std::int32_t>::min() ||
      v > std::numeric_limits<std::int32_t>::max()) {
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
  const std::int64_t magnitude =
      static_cast<std::int64_t>(n.int_digits.size()) - first + n.exponent;
  if (magnitude > 0) return ReadStatus::out_of_range;
  out = n.negative ? -0.0 : 0.0;
  return ReadStatus::ok;
}

std::string shown(std::string_view v) { return "\"" + shown_cut(v, kShownValueChars) + "\""; }

ReadOutcome failure(ReadStatus status, std::string detail) {
  ReadOutcome o;
  o.status = status;
  o.all_assigned = false;
  o.detail = std::move(detail);
  return o;
}

ReadOutcome end_of_input(const LineReader::State& s) {
  const std::string name = shown_cut(s.name, kShownNameBytes);
  if (s.failed) return failure(ReadStatus::io_error, "read error on " + name);
  return failure(ReadStatus::end_of_input,
                 "end of input on " + name + " before all values were read");
}

// True when `t` is a number or the start of one (the syntax of scan_number,
// the 30 signs and digits included): a longer token that begins so may still
// be a number.
bool number_prefix(std::string_view t) {
  std::size_t i = 0;
  const std::size_t len = t.size();
  std::size_t counted = 0;
  if (i < len && (t[i] == '+' || t[i] == '-')) {
    ++i;
    ++counted;
  }
  std::size_t digits = 0;
  while (i < len && is_digit(t[i])) ++i, ++digits;
  if (i < len && t[i] == '.') {
    ++i;
    while (i < len && is_digit(t[i])) ++i, ++digits;
  }
  if (counted + digits > kMaxMantissaChars) return false;
  if (i == len) return true;
  if (digits == 0) return false;
  const char c = t[i];
  if (c == 'E' || c == 'e' || c == 'D' || c == 'd') {
    ++i;
  } else if (c != '+' && c != '-') {
    return false;
  }
  if (i < len && (t[i] == '+' || t[i] == '-')) ++i;
  while (i < len && is_digit(t[i])) ++i;
  return i == len;
}

// How the bytes of an unquoted value were taken.
enum class Collected {
  whole,               // up to a separator, a line end or the end of the input
  quote_after_repeat,  // "r*" taken, a quoted text follows
  not_a_number,        // a number item, and the bytes taken cannot begin one
  too_long,            // kMaxValueBytes taken and more follow
};

// The part of a token after its repeat factor ("r*"), or all of it.
std::string_view after_repeat(std::string_view t, std::size_t star) {
  return star == std::string_view::npos ? t : t.substr(star + 1);
}

// Takes the bytes of an unquoted value into s.value. For a number item the
// value is given up as soon as it has shown enough bytes to be reported
// (kShownValueChars + 1) and cannot be a number, with or without a repeat
// factor: a line of a million bytes of rubbish costs 41 of them.
Collected collect_token(LineReader::State& s, bool number_item) {
  s.value.clear();
  bool all_digits = true;  // so far: a repeat factor may still come
  std::size_t star = std::string_view::npos;
  for (;;) {
    const int c = peek_byte(s);
    if (c < 0 || c == '\n' || is_separator(static_cast<char>(c))) return Collected::whole;
    if (star != std::string_view::npos && s.value.size() == star + 1 && (c == '\'' || c == '"')) {
      return Collected::quote_after_repeat;
    }
    if (star == std::string_view::npos) {
      if (c == '*' && all_digits && !s.value.empty()) {
        star = s.value.size();
      } else if (!is_digit(static_cast<char>(c))) {
        all_digits = false;
      }
    }
    if (s.value.size() == kMaxValueBytes) {
      return number_item && !number_prefix(after_repeat(s.value, star)) ? Collected::not_a_number
                                                                        : Collected::too_long;
    }
    s.value.push_back(static_cast<char>(c));
    take_byte(s);
    if (number_item && s.value.size() == kShownValueChars + 1 &&
        !(star == std::string_view::npos && all_digits) &&
        !number_prefix(after_repeat(s.value, star))) {
      return Collected::not_a_number;
    }
  }
}

// The report of a value longer than kMaxValueBytes; `what` names and shows
// it.
ReadOutcome too_long(const std::string& what) {
  return failure(ReadStatus::bad_value,
                 what + " is longer than " + std::to_string(kMaxValueBytes) + " bytes");
}

// A value of the input: a null value, an unquoted token, or a quoted text
// (decoded into the reader's `value`).
struct Value {
  enum class Kind { null, token, quoted } kind = Kind::null;
  std::string_view token;
};

// Puts one value into one item.
ReadOutcome assign(const LineReader::State& s, const InputItem& item, const Value& v) {
  const std::string_view seen = v.kind == Value::Kind::quoted ? std::string_view(s.value) : v.token;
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
  ReadStatus status = integer ? to_integer(n, *std::get<std::int32_t*>(item))
                              : to_real(n, *std::get<double*>(item));
  if (status != ReadStatus::ok) {
    return failure(status, shown(seen) + " is out of range for " + (integer ? "an " : "a ") + type);
  }
  return {};
}

// Reads a quoted text starting at its opening mark; the text may go on over
// following lines, which join with nothing in between (a carriage return
// before a line end belongs to the line end).
ReadOutcome read_quoted(LineReader::State& s) {
  const int mark = peek_byte(s);
  take_byte(s);
  s.value.clear();
  for (;;) {
    const int c = peek_byte(s);
    if (c < 0) return end_of_input(s);
    take_byte(s);
    if (c == mark) {
      if (peek_byte(s) != mark) break;
      take_byte(s);  // a doubled mark stands for one
    } else if (c == '\n') {
      continue;
    } else if (c == '\r') {
      const int next = peek_byte(s);
      if (next == '\n' || next < 0) continue;
    }
    if (s.value.size() == kMaxValueBytes) return too_long("text " + shown(s.value));
    s.value.push_back(static_cast<char>(c));
  }
  const int next = peek_byte(s);
  if (next >= 0 && next != '\n' && !is_separator(static_cast<char>(next))) {
    const char c = static_cast<char>(next);
    return failure(ReadStatus::bad_value,
                   "text " + shown(s.value) + " is followed by " + shown(std::string_view(&c, 1)));
  }
  return {};
}

// The read under the general rules, from the start of a line. Kept out of
// line, so that the short way of read_list does not pay for this function's
// frame.
[[gnu::noinline]] ReadOutcome read_general(LineReader::State& s, std::span<const InputItem> items) {
  if (items.empty()) {
    if (!skip_line(s)) return end_of_input(s);
    return {};
  }
  enum class Prev { start, comma, value } prev = Prev::start;
  ReadOutcome outcome;
  std::size_t index = 0;
  while (index < items.size()) {
    // The next character that is not a blank, over line ends.
    int next = 0;
    for (;;) {
      next = peek_byte(s);
      if (next < 0) return end_of_input(s);
      if (next != '\n' && !is_blank(static_cast<char>(next))) break;
      take_byte(s);
    }
    const char c = static_cast<char>(next);
    if (c == ',') {
      take_byte(s);
      if (prev == Prev::value) {
        prev = Prev::comma;
      } else {
        outcome.all_assigned = false;  // a null value
        ++index;
      }
      continue;
    }
    if (c == '/') {
      take_byte(s);
      outcome.all_assigned = false;
      break;
    }
    prev = Prev::value;

    Value v;
    std::uint64_t repeat = 1;
    if (c != '\'' && c != '"') {
      // An unquoted value runs to the next separator; it may begin with a
      // repeat factor, digits directly followed by an asterisk.
      const bool number_item = !std::holds_alternative<std::string*>(items[index]);
      const Collected how = collect_token(s, number_item);
      v.kind = Value::Kind::token;
      v.token = s.value;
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
            return failure(
                ReadStatus::bad_value,
                "repeat count " + shown(v.token.substr(0, star + 1)) + " is not positive");
          }
          v.token.remove_prefix(star + 1);
          if (how == Collected::quote_after_repeat) {
            v.kind = Value::Kind::quoted;  // "r*'text'": the quoted text may hold separators
          } else if (v.token.empty()) {
            v.kind = Value::Kind::null;  // "r*" alone: r null values
          }
        }
      }
      if (how == Collected::not_a_number) {
        const char* type = std::holds_alternative<std::int32_t*>(items[index]) ? "integer" : "real";
        return failure(ReadStatus::bad_value, shown(v.token) + " is not a valid " + type);
      }
      if (how == Collected::too_long) return too_long("value " + shown(v.token));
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
  try {
    // What is left of the last line used is not read.
    if (!s.at_line_start) skip_line(s);
    // Records of plain numbers, the bulk of every data file, take the short
    // way; it leaves everything else to the general rules, from the same
    // line.
    if (!items.empty() && detail::read_plain_reals(s, items)) return {};
    return read_general(s, items);
  } catch (const std::bad_alloc&) {
    return failure(ReadStatus::no_storage,
                   "cannot obtain storage to read " + shown_cut(s.name, kShownNameBytes));
  }
}

std::string_view peek(LineReader& r, std::size_t n) {
  LineReader::State& s = r.state();
  if (s.block_pos == s.block_len) detail::refill(s);
  return {s.block.data() + s.block_pos, std::min(n, s.block_len - s.block_pos)};
}

std::string escape_controls(std::string_view text) { return controls::escaped(text); }

std::string shown_cut(std::string_view text, std::size_t limit, CutAt at) {
  if (text.size() <= limit) return escape_controls(text);
  std::size_t end = limit;
  if (at == CutAt::character) {
    // Back over continuation bytes (10xxxxxx) to the start of the character
    // that the cut would split; at most three of them in UTF-8.
    std::size_t k = end;
    while (k > 0 && end - k < 3 && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
    if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80) end = k;
  }
  return escape_controls(text.substr(0, end)) + "...";
}

}  // namespace console
