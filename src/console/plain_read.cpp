// The common case of a list-directed read, taken without the general rules:
// a list of real items filled from one line of plain numbers (optional sign,
// digits, optional point and digits, optional E exponent) separated by blanks
// or by one comma. The numbers are taken straight from the reader's block, so
// a line is neither copied nor searched twice. Anything else (a null value, a
// slash, a repeat factor, a quoted text, a D exponent or a signed exponent
// without its letter, a record that goes on over the next line, a line cut by
// the end of the block, a value that is not well formed) leaves the record to
// the general reader, which starts again from the same line and gives the
// same values and every error exactly as it would have done alone.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <variant>

#include "internal.hpp"

namespace console {
namespace detail {

namespace {

// Most signs and digits a number may have before its exponent (the general
// reader reports longer ones).
constexpr int kMaxMantissaChars = 30;
// Decimal significands of up to 19 digits are gathered exactly in 64 bits.
constexpr int kMaxGatheredDigits = 19;
// Exponents with more digits than this are left to the general reader.
constexpr int kMaxExponentDigits = 4;
// Integers up to 2^53 are exact doubles.
constexpr std::uint64_t kExactIntegerLimit = std::uint64_t{1} << 53;
// The powers of ten that are exact doubles: 10^0 .. 10^22.
constexpr int kMaxExactPower = 22;
constexpr double kPowersOfTen[kMaxExactPower + 1] = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The characters that may end a value on a line: blank, tab, carriage
// return, comma, slash and the line feed that ends the line.
constexpr bool ends_value(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == ',' || c == '/' || c == '\n';
}

// Parses one plain number at `p` (before `end`) into `out`. Returns the
// position after it, or null when the text there is not a plain number that
// ends before `end` at a character that may end a value.
//
// The value is the correctly rounded double of the decimal number, the same
// one the general reader obtains. When the significand has at most 19 digits
// and is at most 2^53, and the power of ten is at most 10^22, significand and
// power are both exact doubles and one multiplication or division rounds the
// exact product or quotient correctly; every other number is converted by
// std::from_chars, which rounds correctly too.
const char* parse_plain(const char* p, const char* end, double& out) {
  const char* const token = p;
  bool negative = false;
  if (p < end && (*p == '-' || *p == '+')) {
    negative = *p == '-';
    ++p;
  }
  const char* const unsigned_start = p;
  std::uint64_t significand = 0;
  int digits = 0;
  int fraction_digits = 0;
  while (p < end && is_digit(*p)) {
    if (digits < kMaxGatheredDigits) significand = significand * 10 + static_cast<std::uint64_t>(*p - '0');
    ++digits;
    ++p;
  }
  if (p < end && *p == '.') {
    ++p;
    while (p < end && is_digit(*p)) {
      if (digits < kMaxGatheredDigits) significand = significand * 10 + static_cast<std::uint64_t>(*p - '0');
      ++digits;
      ++fraction_digits;
      ++p;
    }
  }
  if (digits == 0 || digits + (unsigned_start - token) > kMaxMantissaChars) return nullptr;
  int exponent = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool negative_exponent = false;
    if (p < end && (*p == '-' || *p == '+')) {
      negative_exponent = *p == '-';
      ++p;
    }
    int exponent_digits = 0;
    while (p < end && is_digit(*p)) {
      if (++exponent_digits > kMaxExponentDigits) return nullptr;
      exponent = exponent * 10 + (*p - '0');
      ++p;
    }
    if (exponent_digits == 0) return nullptr;
    if (negative_exponent) exponent = -exponent;
  }
  if (p == end || !ends_value(*p)) return nullptr;

  const int power = exponent - fraction_digits;
  if (digits <= kMaxGatheredDigits && significand <= kExactIntegerLimit && power >= -kMaxExactPower &&
      power <= kMaxExactPower) {
    const auto exact = static_cast<double>(significand);
    const double magnitude = power < 0 ? exact / kPowersOfTen[-power] : exact * kPowersOfTen[power];
    out = negative ? -magnitude : magnitude;
    return p;
  }
  // std::from_chars takes no plus sign.
  const char* const first = token + (*token == '+' ? 1 : 0);
  double v = 0.0;
  const auto r = std::from_chars(first, p, v);
  if (r.ec != std::errc() || r.ptr != p) return nullptr;
  out = v;
  return p;
}

}  // namespace

bool read_plain_reals(LineReader::State& s, std::span<const InputItem> items) {
  if (!std::holds_alternative<double*>(items[0])) return false;
  if (s.block_pos == s.block_len && !refill(s)) return false;
  const char* const line = s.block.data() + s.block_pos;
  const char* const end = s.block.data() + s.block_len;
  const char* p = line;
  for (std::size_t k = 0; k < items.size(); ++k) {
    double* const* const target = std::get_if<double*>(&items[k]);
    if (target == nullptr) return false;
    while (p < end && is_blank(*p)) ++p;
    // One comma between two values; at the start of the record it would be
    // a null value.
    if (k > 0 && p < end && *p == ',') {
      ++p;
      while (p < end && is_blank(*p)) ++p;
    }
    if (p == end) return false;
    p = parse_plain(p, end, **target);
    if (p == nullptr) return false;
  }
  // What is left of the line is not read.
  const void* const line_end = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
  if (line_end == nullptr) return false;
  s.block_pos = static_cast<std::size_t>(static_cast<const char*>(line_end) - s.block.data()) + 1;
  s.line.clear();
  s.pos = 0;
  ++s.lines;
  return true;
}

}  // namespace detail
}  // namespace console
