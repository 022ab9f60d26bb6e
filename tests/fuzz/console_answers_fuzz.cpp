// The list-directed reader on console answers: the dialogue's reads in its
// order (a file name, then three integers), then further reads of mixed
// lists, as long as the input lasts. Each read starts on a new line, as at
// the console; a failed read ends the sequence, as it ends the program.
//
// Besides crashes and sanitizer findings, the dialogue's answers are checked
// where their value is plain to see: an unquoted name without a repeat
// factor is taken as typed, and a count written as digits with an optional
// sign and fraction (no exponent) is its integer part, or out of range.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "console.hpp"
#include "fuzz_support.hpp"

namespace {

// Longest sequence of reads after the dialogue.
constexpr int kMoreReads = 64;
constexpr std::size_t kMostSignsAndDigits = 30;
constexpr std::size_t kMostIntegerDigits = 10;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool ends_value(char c) { return is_blank(c) || c == ',' || c == '/'; }

// Checks what every read promises: a failure says why and leaves no claim
// that all items were assigned.
void check(const console::ReadOutcome& r) {
  if (r.status != console::ReadStatus::ok && r.detail.empty()) __builtin_trap();
  if (r.status != console::ReadStatus::ok && r.all_assigned) __builtin_trap();
}

// The reader's last line, and whether every line the read passed over
// before it was empty (so that a one-item read took its value there).
std::string_view line_of(fuzz::Lines& lines, const console::LineReader& reader, bool& alone) {
  std::string_view line;
  alone = true;
  while (lines.count() < reader.line_number()) {
    if (!lines.next(line)) __builtin_trap();  // the reader saw more lines than there are
    if (lines.count() < reader.line_number() && !fuzz::is_empty_line(line)) alone = false;
  }
  return line;
}

// The first value of the line, up to the character that ends it.
std::string_view first_value(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  std::size_t end = i;
  while (end < line.size() && !ends_value(line[end])) ++end;
  return line.substr(i, end - i);
}

// An unquoted name with no repeat factor is the value as typed.
void check_name(std::string_view line, const std::string& name) {
  const std::string_view v = first_value(line);
  if (v.empty() || v[0] == '\'' || v[0] == '"' || v.find('*') != std::string_view::npos) return;
  if (name != v) __builtin_trap();
}

// A count written as [sign] digits [. digits], with no exponent: the exact
// integer part, or out of range beyond 32 bits.
void check_count(std::string_view line, const console::ReadOutcome& r, std::int32_t value) {
  const std::string_view v = first_value(line);
  std::size_t i = 0;
  bool negative = false;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) negative = v[i++] == '-';
  const std::size_t int_start = i;
  while (i < v.size() && is_digit(v[i])) ++i;
  std::string_view int_digits = v.substr(int_start, i - int_start);
  std::size_t frac = 0;
  if (i < v.size() && v[i] == '.') {
    ++i;
    while (i < v.size() && is_digit(v[i])) ++i, ++frac;
  }
  if (i != v.size() || int_digits.size() + frac == 0) return;
  if ((negative || v[0] == '+' ? 1 : 0) + int_digits.size() + frac > kMostSignsAndDigits) return;
  while (!int_digits.empty() && int_digits[0] == '0') int_digits.remove_prefix(1);
  bool in_range = int_digits.size() <= kMostIntegerDigits;
  std::int64_t expected = 0;
  if (in_range) {
    for (char c : int_digits) expected = expected * 10 + (c - '0');
    if (negative) expected = -expected;
    in_range = expected >= std::numeric_limits<std::int32_t>::min() &&
               expected <= std::numeric_limits<std::int32_t>::max();
  }
  if (!in_range) {
    if (r.status != console::ReadStatus::out_of_range) __builtin_trap();
    return;
  }
  if (r.status != console::ReadStatus::ok || value != expected) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::FILE* f = fuzz::stream_over(data, size);
  if (f == nullptr) return 0;
  {
    fuzz::Lines lines(std::string_view(reinterpret_cast<const char*>(data), size));
    console::LineReader in(f, "standard input");
    std::string name;
    const console::InputItem name_item[] = {&name};
    console::ReadOutcome r = console::read_list(in, name_item);
    check(r);
    bool alone = true;
    if (r.status == console::ReadStatus::ok) {
      const std::string_view line = line_of(lines, in, alone);
      if (alone) check_name(line, name);
    }
    std::int32_t counts[3] = {0, 0, 0};
    for (int k = 0; k < 3 && r.status == console::ReadStatus::ok; ++k) {
      const console::InputItem item[] = {&counts[k]};
      r = console::read_list(in, item);
      check(r);
      if (r.status == console::ReadStatus::ok || r.status == console::ReadStatus::out_of_range) {
        const std::string_view line = line_of(lines, in, alone);
        if (!alone) __builtin_trap();  // a number never spans lines
        check_count(line, r, counts[k]);
      }
    }
    // Mixed lists whose shape follows the answers read so far.
    for (int k = 0; k < kMoreReads && r.status == console::ReadStatus::ok; ++k) {
      std::int32_t i1 = 0;
      std::int32_t i2 = 0;
      double d1 = 0.0;
      double d2 = 0.0;
      std::string t1;
      const console::InputItem all[] = {&i1, &d1, &t1, &d2, &i2};
      const auto seed = static_cast<std::uint32_t>(counts[k % 3]) + static_cast<std::uint32_t>(k);
      const std::size_t length = seed % 6;  // 0 passes over one line
      const std::size_t first = (seed / 6) % 5;
      console::InputItem items[5];
      for (std::size_t j = 0; j < length; ++j) items[j] = all[(first + j) % 5];
      r = console::read_list(in, std::span<const console::InputItem>(items, length));
      check(r);
    }
  }
  std::fclose(f);
  return 0;
}
