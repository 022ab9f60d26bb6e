// Values of a table as the reader sees them: missing markers, numbers by the
// table's grammar, and the form in which values and names appear in
// messages (quoted, cut, escaped) and in names (UTF-8, else Latin-1).
#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "table_internal.hpp"
#include "utf8.hpp"

namespace skewreg::table {

namespace {

constexpr std::string_view ELLIPSIS = "...";
constexpr char HEX[] = "0123456789abcdef";
// Longest number text converted through a local copy (d exponent or +
// sign); longer ones go through a string.
constexpr std::size_t LOCAL_NUMBER_BYTES = 128;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the UTF-8 sequence starting at text[i], or 0 when it is not a
// well-formed one.
std::size_t utf8_length(std::string_view text, std::size_t i) {
  return utf8::sequence_length(text, i);
}

void put_hex(std::string& out, unsigned char c) {
  out += "\\x";
  out += HEX[c >> 4];
  out += HEX[c & 0xF];
}

// The decimal exponent of the leading digit of a number's mantissa (as in
// d.ddd·10^e) is at least 0, i.e. the value is 1 or more: for a number that
// does not fit a double this tells overflow from underflow.
bool at_least_one(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  // Exponent of the first nonzero digit: integer digits from it on, less
  // one; or minus its place after the point.
  std::int64_t lead = 0;
  bool found = false;
  bool after_point = false;
  std::int64_t place = 0;  // places after the point so far
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      after_point = true;
      continue;
    }
    if (!is_digit(c)) break;
    if (after_point) ++place;
    if (!found && c != '0') {
      found = true;
      lead = after_point ? -place : -1;
    }
    if (found && !after_point) ++lead;
  }
  if (!found) return false;
  std::int64_t exponent = 0;
  if (i < text.size()) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    constexpr std::int64_t CAP = std::int64_t{1} << 40;
    for (; i < text.size() && is_digit(text[i]); ++i) {
      if (exponent < CAP) exponent = exponent * 10 + (text[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return lead + exponent >= 0;
}

// True when `t` follows the grammar: sign, digits and point (one digit at
// least), exponent e/E/d/D with optional sign and one digit at least.
// `fix` is set when from_chars cannot take it as it is (+ sign, d exponent).
bool number_grammar(std::string_view t, bool& fix) {
  std::size_t i = 0;
  fix = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    fix = t[i] == '+';
    ++i;
  }
  std::size_t digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i == t.size()) return true;
  const char e = t[i];
  if (e != 'e' && e != 'E' && e != 'd' && e != 'D') return false;
  if (e == 'd' || e == 'D') fix = true;
  ++i;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  std::size_t exp_digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++exp_digits;
  return exp_digits > 0 && i == t.size();
}

NumberRead convert(std::string_view t, double& value) {
  double v = 0.0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    if (at_least_one(t)) return NumberRead::out_of_range;
    value = t[0] == '-' ? -0.0 : 0.0;
    return NumberRead::ok;
  }
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return NumberRead::not_number;
  value = v;
  return NumberRead::ok;
}

}  // namespace

NumberRead read_number(std::string_view t, double& value) {
  if (t.empty()) return NumberRead::not_number;
  // from_chars takes exactly the grammar's forms once the first character
  // after a minus is a digit or a point (no inf, nan or hex then), so a
  // whole-text match is a number.
  const std::size_t lead = t[0] == '-' ? 1 : 0;
  if (lead < t.size() && (is_digit(t[lead]) || t[lead] == '.')) {
    double v = 0.0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (r.ec == std::errc() && r.ptr == t.data() + t.size()) {
      value = v;
      return NumberRead::ok;
    }
  }
  bool fix = false;
  if (!number_grammar(t, fix)) return NumberRead::not_number;
  if (!fix) return convert(t, value);
  // A + sign dropped, a d exponent written as e.
  std::string long_copy;
  std::array<char, LOCAL_NUMBER_BYTES> local{};
  char* buf = local.data();
  if (t.size() > local.size()) {
    long_copy.resize(t.size());
    buf = long_copy.data();
  }
  std::size_t n = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (i == 0 && c == '+') continue;
    buf[n++] = (c == 'd' || c == 'D') ? 'e' : c;
  }
  return convert(std::string_view(buf, n), value);
}

bool has_decimal_comma(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > from;
  };
  if (!digits() || i == t.size() || t[i] != ',') return false;
  ++i;
  if (!digits()) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

bool is_missing(std::string_view t) {
  return t.empty() || t == "NA" || t == "NaN" || t == "nan" || t == "." || t == "null" ||
         t == "NULL";
}

bool is_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string latin1_to_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string escaped(std::string_view text, std::size_t chars) {
  std::string out;
  std::size_t count = 0;
  std::size_t i = 0;
  for (; i < text.size() && count < chars; ++count) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      put_hex(out, c);
      ++i;
    } else if (c == '\\') {
      out += "\\\\";
      ++i;
    } else {
      const std::size_t n = utf8_length(text, i);
      if (n == 0) {
        put_hex(out, c);
        ++i;
      } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
        // A C1 control (U+0080 to U+009F): both of its bytes, so that no
        // terminal takes it as a command.
        put_hex(out, c);
        put_hex(out, static_cast<unsigned char>(text[i + 1]));
        i += 2;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
    }
  }
  if (i < text.size()) out += ELLIPSIS;
  return out;
}

std::string shown(std::string_view text, std::size_t chars) {
  return "\"" + escaped(text, chars) + "\"";
}

std::string shown_list(const std::vector<std::string>& items) {
  std::string list;
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::string next = (i == 0 ? "" : ", ") + shown(items[i]);
    if (list.size() + next.size() > SHOWN_LIST_BYTES) return list + ", ...";
    list += next;
  }
  return list;
}

}  // namespace skewreg::table
