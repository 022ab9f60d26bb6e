// The data-file reader: records of a few reals, each one list-directed read
// from the next line on, until the input ends or a read fails, as the
// driver's data input reads them. The first byte chooses how many values a
// record holds (covariates plus the response) and whether the file begins
// with padding that puts the rest near the end of the reader's first block
// (so that short inputs reach values and lines cut by a block boundary); the
// second byte chooses the padding and its length; the rest is the file.
//
// Besides crashes and sanitizer findings, every record made of plain
// numbers (sign, digits, point, E exponent, separated by blanks, line ends
// or single commas) is checked against the C library's correctly rounded
// conversion of the same text, bit for bit, and must end on the line the
// rules say.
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

// Reads the next record the way the rules say, for files of plain numbers:
// from the line after `lines`, over empty lines and line ends, `count`
// values separated by blanks or by one comma between two values, the rest
// of the last line dropped. Gives the values and the number of the last
// line; false when the text met is not of that simple form (then nothing is
// predicted) or the file ends first.
bool predict_record(fuzz::Lines lines, std::size_t count, std::vector<double>& out,
                    std::int64_t& last) {
  out.clear();
  std::string_view line;
  while (out.size() < count) {
    if (!lines.next(line)) return false;
    std::size_t i = 0;
    bool value_before = false;  // a value of this line stands before i
    while (out.size() < count) {
      while (i < line.size() && is_blank(line[i])) ++i;
      if (i == line.size()) break;
      if (line[i] == ',') {
        if (!value_before) return false;  // a null value, or a comma after a line end
        ++i;
        while (i < line.size() && is_blank(line[i])) ++i;
        if (i == line.size() || line[i] == ',') return false;
      }
      std::size_t end = i;
      while (end < line.size() && !is_blank(line[end]) && line[end] != ',' && line[end] != '/')
        ++end;
      const std::string_view token = line.substr(i, end - i);
      if (token.empty() || !is_plain_number(token)) return false;
      if (end < line.size() && line[end] == '/') return false;
      const std::string text(token);
      const double v = std::strtod(text.c_str(), nullptr);
      if (std::isinf(v)) return false;  // out of range: the reader reports it
      out.push_back(v);
      value_before = true;
      i = end;
    }
  }
  last = lines.count();
  return true;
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
      // Where the record is made of plain numbers, its values and its last
      // line are known beforehand, and the read must succeed.
      std::int64_t predicted_last = 0;
      const bool predicted = predict_record(lines, per, expected, predicted_last);
      const console::ReadOutcome r = console::read_list(reader, items);
      if (r.status != console::ReadStatus::ok) {
        if (r.detail.empty() || predicted) __builtin_trap();
        break;
      }
      if (!r.all_assigned) {
        if (predicted) __builtin_trap();
        break;
      }
      // A value that was read is a finite number: overflow is an error.
      for (double v : record) {
        if (!std::isfinite(v)) __builtin_trap();
      }
      const std::int64_t last = reader.line_number();
      if (predicted) {
        if (last != predicted_last) __builtin_trap();
        for (std::size_t k = 0; k < per; ++k) {
          if (!same_bits(record[k], expected[k])) __builtin_trap();
        }
      }
      std::string_view line;
      while (lines.count() < last) {
        if (!lines.next(line)) __builtin_trap();  // the reader saw more lines than there are
      }
    }
  }
  std::fclose(f);
  return 0;
}
