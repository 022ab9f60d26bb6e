// Field writers shared by list-directed and formatted output: I, F, E, D and
// G editing of numbers and A editing of texts. Numbers are rounded from the
// exact binary value of the double, halves away from zero; a value that does
// not fit its field, or that is not a number or is infinite, fills the field
// with asterisks; a value that rounds to zero is written without sign.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "internal.hpp"

namespace console::detail {

namespace {

// Room for a double's integer digits (at most 309), the point, the widest
// fraction a format may ask for and one more rounding digit.
constexpr std::size_t kDigitRoom = 320 + static_cast<std::size_t>(kMaxWidth) + 16;

void fill_stars(char* out, int w) { std::memset(out, '*', static_cast<std::size_t>(w)); }

// True when the exact decimal expansion of `ax` (> 0, finite) ends with the
// digit 5 in the place 10^p, that is when rounding at the place 10^(p+1)
// meets an exact half. With ax = m * 2^e2 and m odd, the last nonzero digit
// of a non-integer sits at 10^e2 and is always 5; an integer ends with an
// exact half at 10^e2 only when 5^(e2+1) divides m.
bool exact_half_at(double ax, int p) {
  int e2 = 0;
  double fraction = std::frexp(ax, &e2);
  auto m = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  e2 -= 53;
  const int zeros = std::countr_zero(m);
  m >>= static_cast<unsigned>(zeros);
  e2 += zeros;
  if (p != e2) return false;
  if (e2 < 0) return true;
  if (e2 + 1 > 22) return false;  // 5^23 exceeds any 53-bit significand
  std::uint64_t five_power = 1;
  for (int i = 0; i <= e2; ++i) five_power *= 5;
  return m % five_power == 0;
}

// Adds one unit in the last place of the decimal digits in [first, last),
// skipping a point; returns true when the carry runs out of the first digit.
bool increment_digits(char* first, char* last) {
  for (char* q = last; q != first;) {
    --q;
    if (*q == '.') continue;
    if (*q == '9') {
      *q = '0';
    } else {
      ++*q;
      return false;
    }
  }
  return true;
}

// Rounds `ax` (>= 0, finite) to nd >= 1 significant digits, halves away from
// zero. Writes the nd digits to `digits` and returns k such that the rounded
// value is 0.d1d2...dnd * 10^k (k = 0 for zero).
int round_significant(double ax, int nd, char* digits) {
  if (ax == 0.0) {
    std::memset(digits, '0', static_cast<std::size_t>(nd));
    return 0;
  }
  char buf[kDigitRoom];
  // Correctly rounded, ties to even: "d.ddd...e+XX".
  auto r = std::to_chars(buf, buf + sizeof buf, ax, std::chars_format::scientific, nd - 1);
  char* e_pos = static_cast<char*>(std::memchr(buf, 'e', static_cast<std::size_t>(r.ptr - buf)));
  int exp10 = 0;
  std::from_chars(e_pos + 1 + (e_pos[1] == '+' ? 1 : 0), r.ptr, exp10);
  // A tie can only differ from ties-to-even when no carry changed the
  // exponent; then the first dropped digit sits at 10^(exp10 - nd).
  if (exact_half_at(ax, exp10 - nd)) {
    // The value has exactly nd + 1 significant digits, the last a 5: take
    // them exactly, drop the 5 and round the rest up.
    r = std::to_chars(buf, buf + sizeof buf, ax, std::chars_format::scientific, nd);
    digits[0] = buf[0];
    std::memcpy(digits + 1, buf + 2, static_cast<std::size_t>(nd - 1));
    if (increment_digits(digits, digits + nd)) {
      digits[0] = '1';
      ++exp10;
    }
    return exp10 + 1;
  }
  digits[0] = buf[0];
  if (nd > 1) std::memcpy(digits + 1, buf + 2, static_cast<std::size_t>(nd - 1));
  return exp10 + 1;
}

// Rounds `ax` (>= 0, finite) to d digits after the point, halves away from
// zero, as text "III.FFF" (the point left out when d = 0; "0" as integer
// part below 1). Returns the length written to `buf` (kDigitRoom chars).
int round_fixed(double ax, int d, char* buf) {
  auto r = std::to_chars(buf, buf + kDigitRoom, ax, std::chars_format::fixed, d);
  int n = static_cast<int>(r.ptr - buf);
  if (ax != 0.0 && exact_half_at(ax, -d - 1)) {
    r = std::to_chars(buf, buf + kDigitRoom, ax, std::chars_format::fixed, d + 1);
    n = static_cast<int>(r.ptr - buf) - 1;  // drop the final 5
    if (d == 0) --n;                        // and the point before it
    if (increment_digits(buf, buf + n)) {
      std::memmove(buf + 1, buf, static_cast<std::size_t>(n));
      buf[0] = '1';
      ++n;
    }
  }
  return n;
}

bool all_zero(const char* digits, int n) {
  for (int i = 0; i < n; ++i) {
    if (digits[i] != '0' && digits[i] != '.') return false;
  }
  return true;
}

// The exponential form with rounded digits and exponent k already known.
void write_exponential(char* out, int w, int d, int e, char letter, bool negative,
                       const char* digits, int k) {
  char exponent[16];
  int elen = 0;
  int magnitude = k < 0 ? -k : k;
  char sign = k < 0 ? '-' : '+';
  if (e == 0) {
    if (magnitude <= 99) {
      exponent[elen++] = letter;
      exponent[elen++] = sign;
      exponent[elen++] = static_cast<char>('0' + magnitude / 10);
      exponent[elen++] = static_cast<char>('0' + magnitude % 10);
    } else if (magnitude <= 999) {
      exponent[elen++] = sign;
      exponent[elen++] = static_cast<char>('0' + magnitude / 100);
      exponent[elen++] = static_cast<char>('0' + magnitude / 10 % 10);
      exponent[elen++] = static_cast<char>('0' + magnitude % 10);
    } else {
      fill_stars(out, w);
      return;
    }
  } else {
    exponent[elen++] = letter;
    exponent[elen++] = sign;
    std::int64_t limit = 1;
    for (int i = 0; i < e; ++i) limit *= 10;
    if (magnitude >= limit) {
      fill_stars(out, w);
      return;
    }
    for (int i = e - 1; i >= 0; --i) {
      exponent[elen + i] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    }
    elen += e;
  }
  int needed = (negative ? 1 : 0) + 1 + d + elen;
  if (needed > w) {
    fill_stars(out, w);
    return;
  }
  bool zero_lead = needed < w;
  int total = needed + (zero_lead ? 1 : 0);
  char* q = out;
  std::memset(q, ' ', static_cast<std::size_t>(w - total));
  q += w - total;
  if (negative) *q++ = '-';
  if (zero_lead) *q++ = '0';
  *q++ = '.';
  std::memcpy(q, digits, static_cast<std::size_t>(d));
  q += d;
  std::memcpy(q, exponent, static_cast<std::size_t>(elen));
}

}  // namespace

void edit_int(char* out, int w, int m, std::int64_t v) {
  if (m == 0 && v == 0) {
    std::memset(out, ' ', static_cast<std::size_t>(w));
    return;
  }
  std::uint64_t magnitude =
      v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  int nd = n < m ? m : n;
  int len = nd + (v < 0 ? 1 : 0);
  if (len > w) {
    fill_stars(out, w);
    return;
  }
  char* q = out;
  std::memset(q, ' ', static_cast<std::size_t>(w - len));
  q += w - len;
  if (v < 0) *q++ = '-';
  for (int i = nd; i > n; --i) *q++ = '0';
  for (int i = n - 1; i >= 0; --i) *q++ = digits[i];
}

void edit_fixed(char* out, int w, int d, double x) {
  if (!std::isfinite(x)) {
    fill_stars(out, w);
    return;
  }
  char buf[kDigitRoom];
  int n = round_fixed(std::fabs(x), d, buf);
  bool negative = std::signbit(x) && !all_zero(buf, n);
  // "0" before the point is optional: left out when the field is full.
  bool zero_integer = buf[0] == '0' && (n == 1 || buf[1] == '.');
  const char* body = buf;
  int blen = n;
  if (d == 0) {
    buf[n] = '.';
    blen = n + 1;
  }
  if (zero_integer) {
    ++body;
    --blen;
  }
  int needed = blen + (negative ? 1 : 0);
  if (needed > w) {
    fill_stars(out, w);
    return;
  }
  bool zero_lead = zero_integer && needed < w;
  int total = needed + (zero_lead ? 1 : 0);
  char* q = out;
  std::memset(q, ' ', static_cast<std::size_t>(w - total));
  q += w - total;
  if (negative) *q++ = '-';
  if (zero_lead) *q++ = '0';
  std::memcpy(q, body, static_cast<std::size_t>(blen));
}

void edit_exponential(char* out, int w, int d, int e, char letter, double x) {
  if (!std::isfinite(x)) {
    fill_stars(out, w);
    return;
  }
  char digits[kMaxWidth + 8];
  int k = round_significant(std::fabs(x), d, digits);
  bool negative = std::signbit(x) && x != 0.0;
  write_exponential(out, w, d, e, letter, negative, digits, k);
}

void edit_general(char* out, int w, int d, int e, char letter, double x) {
  if (!std::isfinite(x)) {
    fill_stars(out, w);
    return;
  }
  char digits[kMaxWidth + 8];
  int k = round_significant(std::fabs(x), d, digits);
  bool negative = std::signbit(x) && x != 0.0;
  if (k < 0 || k > d) {
    write_exponential(out, w, d, e, letter, negative, digits, k);
    return;
  }
  // Fixed form in w - n columns, then n blanks where the exponent would be.
  int n = e == 0 ? 4 : e + 2;
  int room = w - n;
  int needed = (negative ? 1 : 0) + d + 1;
  if (room < needed) {
    fill_stars(out, w);
    return;
  }
  bool zero_lead = k == 0 && needed < room;
  int total = needed + (zero_lead ? 1 : 0);
  char* q = out;
  std::memset(q, ' ', static_cast<std::size_t>(room - total));
  q += room - total;
  if (negative) *q++ = '-';
  if (zero_lead) *q++ = '0';
  std::memcpy(q, digits, static_cast<std::size_t>(k));
  q += k;
  *q++ = '.';
  std::memcpy(q, digits + k, static_cast<std::size_t>(d - k));
  q += d - k;
  std::memset(q, ' ', static_cast<std::size_t>(n));
}

void edit_text(char* out, int w, std::string_view t) {
  auto width = static_cast<std::size_t>(w);
  if (t.size() >= width) {
    std::memcpy(out, t.data(), width);
  } else {
    std::memset(out, ' ', width - t.size());
    if (!t.empty()) std::memcpy(out + (width - t.size()), t.data(), t.size());
  }
}

}  // namespace console::detail
