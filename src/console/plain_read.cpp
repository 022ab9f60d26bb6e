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
//
// The block is followed by NUL bytes (internal.hpp), which are neither
// blanks, digits nor characters that end a value: every scan below stops at
// the end of the block by itself.
#include <array>
#include <bit>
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
constexpr std::ptrdiff_t kMaxMantissaChars = 30;
// Decimal significands of up to 19 digits are gathered exactly in 64 bits.
constexpr std::ptrdiff_t kMaxGatheredDigits = 19;
// Exponents with more digits than this are left to the general reader.
constexpr int kMaxExponentDigits = 4;
// Integers up to 2^53 are exact doubles.
constexpr std::uint64_t kExactIntegerLimit = std::uint64_t{1} << 53;
// The powers of ten that are exact doubles: 10^0 .. 10^22.
constexpr int kMaxExactPower = 22;
constexpr double kPowersOfTen[kMaxExactPower + 1] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                     1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                     1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The characters that may end a value on a line: blank, tab, carriage
// return, comma, slash and the line feed that ends the line; looked up by
// byte.
constexpr std::array<bool, 256> kEndsValue = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {' ', '\t', '\r', ',', '/', '\n'}) t[c] = true;
  return t;
}();
bool ends_value(char c) { return kEndsValue[static_cast<unsigned char>(c)]; }

// Digits from `p` on, appended to `significand` (modulo 2^64: the value is
// used only when there are at most 19 digits in all). Returns the position
// after the last digit.
const char* gather_digits(const char* p, std::uint64_t& significand) {
  while (is_digit(*p)) {
    significand = significand * 10 + static_cast<std::uint64_t>(*p - '0');
    ++p;
  }
  return p;
}

// Parses one plain number at `p` into `out`. Returns the position after it,
// or null when the text there is not a plain number that ends, within the
// block, at a character that may end a value.
//
// The value is the correctly rounded double of the decimal number, the same
// one the general reader obtains. When the significand has at most 19 digits
// and is at most 2^53, and the power of ten is at most 10^22, significand and
// power are both exact doubles and one multiplication or division rounds the
// exact product or quotient correctly; every other number is converted by
// std::from_chars, which rounds correctly too.
const char* parse_any(const char* p, double& out) {
  const char* const token = p;
  const bool negative = *p == '-';
  if (negative || *p == '+') ++p;
  const char* const digits_start = p;
  std::uint64_t significand = 0;
  p = gather_digits(p, significand);
  std::ptrdiff_t digits = p - digits_start;
  std::ptrdiff_t fraction_digits = 0;
  if (*p == '.') {
    const char* const fraction_start = ++p;
    p = gather_digits(p, significand);
    fraction_digits = p - fraction_start;
    digits += fraction_digits;
  }
  if (digits == 0 || digits + (digits_start - token) > kMaxMantissaChars) return nullptr;
  int exponent = 0;
  if (*p == 'e' || *p == 'E') {
    ++p;
    const bool negative_exponent = *p == '-';
    if (negative_exponent || *p == '+') ++p;
    const char* const exponent_start = p;
    while (is_digit(*p)) {
      exponent = exponent * 10 + (*p - '0');
      if (++p - exponent_start > kMaxExponentDigits) return nullptr;
    }
    if (p == exponent_start) return nullptr;
    if (negative_exponent) exponent = -exponent;
  }
  if (!ends_value(*p)) return nullptr;

  const std::ptrdiff_t power = exponent - fraction_digits;
  if (digits <= kMaxGatheredDigits && significand <= kExactIntegerLimit &&
      power >= -kMaxExactPower && power <= kMaxExactPower) {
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

// Eight characters at once, on machines that keep the first of them in the
// lowest byte of a 64-bit load.
constexpr bool kEightAtOnce = std::endian::native == std::endian::little;

// Unsigned powers of ten 10^0 .. 10^8.
constexpr std::uint64_t kTens[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// Eight characters as a 64-bit word, each byte XOR '0': a digit's byte
// becomes its value 0..9, every other byte is 10 or more.
[[gnu::always_inline]] inline std::uint64_t digit_bytes(const char* p) {
  std::uint64_t bytes;
  std::memcpy(&bytes, p, sizeof bytes);
  return bytes ^ 0x3030303030303030ULL;
}

// How many of the bytes of `x` (from digit_bytes) are digits before the
// first one that is not: the high bit of each byte above 9 (the low seven
// bits plus 0x76 reach the high bit from 10 on, without a carry into the
// next byte), then the lowest such byte.
[[gnu::always_inline]] inline int leading_digits(std::uint64_t x) {
  const std::uint64_t others =
      (((x & 0x7F7F7F7F7F7F7F7FULL) + 0x7676767676767676ULL) | x) & 0x8080808080808080ULL;
  return std::countr_zero(others) >> 3;
}

// The value of the first `length` (0 to 8) bytes of `x`, all digits, the
// first the most significant: the run is moved up to the top bytes with
// zeros below it (two shifts, as one shift by 64 would not be defined), then
// pairs, groups of four and all eight are formed, each step one
// multiplication over all lanes, no lane overflowing into the next.
[[gnu::always_inline]] inline std::uint64_t digits_value(std::uint64_t x, int length) {
  const int shift = 32 - 4 * length;
  const std::uint64_t digits = (x << shift) << shift;
  std::uint64_t v = (digits * 10 + (digits >> 8)) & 0x00FF00FF00FF00FFULL;
  v = (v * 100 + (v >> 16)) & 0x0000FFFF0000FFFFULL;
  return (v * 10000 + (v >> 32)) & 0xFFFFFFFFULL;
}

// The numbers of most data files: an optional sign, up to 7 digits, and
// optionally a point with digits, at most 15 digits in all, no exponent;
// their digits are taken eight at a time, without a branch on each. Returns
// null for anything else, which `parse_any` then takes. The value is formed
// exactly as there: the exact significand divided by the exact power of ten.
[[gnu::always_inline]] inline const char* parse_short(const char* p, double& out) {
  const bool negative = *p == '-';
  p += (negative || *p == '+') ? 1 : 0;
  const std::uint64_t x = digit_bytes(p);
  const int whole = leading_digits(x);
  if (whole == 8) return nullptr;
  std::uint64_t significand;
  int fraction_digits = 0;
  if (p[whole] == '.') {
    // All digits as one string: those before the point from x, those after
    // it from one place further on; eight of them, then eight more.
    const std::uint64_t below = (std::uint64_t{1} << (8 * whole)) - 1;
    const std::uint64_t first = (x & below) | (digit_bytes(p + 1) & ~below);
    const std::uint64_t second = digit_bytes(p + 9);
    const int first_length = leading_digits(first);
    const int second_length = first_length == 8 ? leading_digits(second) : 0;
    const int digits = first_length + second_length;
    if (digits == 0 || digits == 16) return nullptr;
    significand = digits_value(first, first_length) * kTens[second_length] +
                  digits_value(second, second_length);
    fraction_digits = digits - whole;
    p += digits + 1;
  } else {
    if (whole == 0) return nullptr;
    significand = digits_value(x, whole);
    p += whole;
  }
  if (!ends_value(*p) || significand > kExactIntegerLimit) return nullptr;
  const double magnitude = static_cast<double>(significand) / kPowersOfTen[fraction_digits];
  out = negative ? -magnitude : magnitude;
  return p;
}

[[gnu::always_inline]] inline const char* parse_plain(const char* p, double& out) {
  if constexpr (kEightAtOnce) {
    if (const char* q = parse_short(p, out)) return q;
  }
  return parse_any(p, out);
}
}  // namespace

bool read_plain_reals(LineReader::State& s, std::span<const InputItem> items) {
  if (!std::holds_alternative<double*>(items[0])) return false;
  if (s.block_pos == s.block_len && !refill(s)) return false;
  const char* const block = s.block.data();
  const char* const end = block + s.block_len;
  const char* p = block + s.block_pos;
  for (std::size_t k = 0; k < items.size(); ++k) {
    double* const* const target = std::get_if<double*>(&items[k]);
    if (target == nullptr) return false;
    while (is_blank(*p)) ++p;
    // One comma between two values; at the start of the record it would be
    // a null value.
    if (k > 0 && *p == ',') {
      ++p;
      while (is_blank(*p)) ++p;
    }
    p = parse_plain(p, **target);
    if (p == nullptr) return false;
  }
  // What is left of the line is not read; mostly nothing is left.
  const char* line_end = p;
  if (*line_end != '\n') {
    line_end = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (line_end == nullptr) return false;
  }
  // The line was never copied into s.line; the next general read drops
  // whatever s.line holds before it looks at the block again.
  s.block_pos = static_cast<std::size_t>(line_end - block) + 1;
  ++s.lines;
  return true;
}

}  // namespace detail
}  // namespace console
