// The data-file reader: records of a few reals, each one list-directed read
// from the next line on, until the input ends or a read fails, as the
// driver's data input reads them. The first byte chooses how many values a
// record holds (covariates plus the response) and whether the file begins
// with padding that puts the rest near the end of the reader's first block
// (so that short inputs reach values and lines cut by a block boundary); the
// second byte chooses the padding and its length; the rest is the file.
//
// Besides crashes and sanitizer findings, every record that stands alone on
// a line of plain numbers (sign, digits, point, E exponent, separated by
// blanks or single commas) is checked against the C library's correctly
// rounded conversion of the same text, bit for bit.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "console.hpp"
#include "fuzz_support.hpp"

namespace {

constexpr std::size_t kMostValues = 8;
constexpr int kMostRecords = 1 << 20;
// The reader takes its input in blocks of this size.
constexpr std::size_t kReaderBlock = 1 << 16;
constexpr std::size_t kMostSignsAndDigits = 30;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True when `t` is a plain number: optional sign, digits, optional point
// and digits (one digit at least), optional E exponent with optional sign
// and digits, at most 30 signs and digits before the exponent.
bool is_plain_number(std::string_view t) {
  std::size_t i = 0;
  std::size_t counted = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    ++i;
    ++counted;
  }
  std::size_t digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i, ++digits;
  }
  if (digits == 0 || counted + digits > kMostSignsAndDigits) return false;
  if (i == t.size()) return true;
  if (t[i] != 'e' && t[i] != 'E') return false;
  ++i;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  if (i == t.size()) return false;
  while (i < t.size() && is_digit(t[i])) ++i;
  return i == t.size();
}

// The first `count` values of a line of plain numbers separated by blanks or
// by one comma with blanks around it; false when the line's start is not of
// that form (null values, other syntax) or holds fewer values.
bool plain_values(std::string_view line, std::size_t count, std::vector<double>& out) {
  out.clear();
  std::size_t i = 0;
  while (out.size() < count) {
    while (i < line.size() && is_blank(line[i])) ++i;
    if (!out.empty() && i < line.size() && line[i] == ',') {
      ++i;
      while (i < line.size() && is_blank(line[i])) ++i;
    }
    std::size_t end = i;
    while (end < line.size() && !is_blank(line[end]) && line[end] != ',' && line[end] != '/') ++end;
    const std::string_view token = line.substr(i, end - i);
    if (token.empty() || !is_plain_number(token)) return false;
    const std::string text(token);
    errno = 0;
    const double v = std::strtod(text.c_str(), nullptr);
    if (std::isinf(v)) return false;  // out of range: the reader reports it
    out.push_back(v);
    i = end;
  }
  // The value must end at a separator or the end of the line.
  return i == line.size() || is_blank(line[i]) || line[i] == ',' || line[i] == '/';
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t per = 1 + data[0] % kMostValues;
  std::string file;
  if ((data[0] & 0xC0) == 0xC0) {
    // Padding of blanks (one long first line) or of line feeds (empty
    // lines) that ends up to 64 bytes before or after the block boundary.
    const char pad = (data[1] & 0x80) != 0 ? '\n' : ' ';
    file.assign(kReaderBlock - 64 + data[1] % 128, pad);
  }
  file.append(reinterpret_cast<const char*>(data + 2), size - 2);
  std::FILE* f = fuzz::stream_over(reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
  if (f == nullptr) return 0;
  {
    fuzz::Lines lines(file);
    console::LineReader reader(f, "fuzz.dat");
    std::vector<double> record(per, 0.0);
    std::vector<console::InputItem> items(per);
    for (std::size_t k = 0; k < per; ++k) items[k] = &record[k];
    std::vector<double> expected;
    for (int i = 0; i < kMostRecords; ++i) {
      const console::ReadOutcome r = console::read_list(reader, items);
      if (r.status != console::ReadStatus::ok) {
        if (r.detail.empty()) __builtin_trap();
        break;
      }
      if (!r.all_assigned) break;
      // A value that was read is a finite number: overflow is an error.
      for (double v : record) {
        if (!std::isfinite(v)) __builtin_trap();
      }
      // The record came from one line when every line it passed over
      // before its last was empty.
      const std::int64_t last = reader.line_number();
      if (last <= lines.count()) __builtin_trap();
      bool one_line = true;
      std::string_view line;
      while (lines.count() < last) {
        if (!lines.next(line)) __builtin_trap();  // the reader saw more lines than there are
        if (lines.count() < last && !fuzz::is_empty_line(line)) one_line = false;
      }
      if (one_line && plain_values(line, per, expected)) {
        for (std::size_t k = 0; k < per; ++k) {
          if (!same_bits(record[k], expected[k])) __builtin_trap();
        }
      }
    }
  }
  std::fclose(f);
  return 0;
}
