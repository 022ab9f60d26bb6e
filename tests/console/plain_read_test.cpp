// Records of real items read the short way (plain numbers straight from the
// block) give exactly what the general rules give: the same values bit for
// bit, the same unassigned items, the same failures with the same details,
// and the same position in the input afterwards. An empty line before a
// record makes the short way decline it, so every comparison reads the same
// text once as "text" and once as "\ntext".
#include <bit>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console.hpp"
#include "text_file.hpp"

namespace {

using console::InputItem;
using console::LineReader;
using console::ReadOutcome;
using console::ReadStatus;

using console_test::TextFile;

// What item values hold before a read: unassigned items keep it.
constexpr double kOld = -7.5;

// The outcome of a sequence of reads of `items` reals each, then one text
// read of the next line, so that the position after the reals shows too.
struct Reads {
  std::vector<ReadStatus> status;
  std::vector<bool> all_assigned;
  std::vector<std::string> detail;
  std::vector<std::uint64_t> bits;  // every item after every read
  std::string next_text;
  std::int64_t lines = 0;
};

Reads read_records(const std::string& text, std::size_t items, std::size_t records) {
  TextFile file(text);
  LineReader reader(file.f, "test.dat");
  Reads out;
  std::vector<double> values(items, kOld);
  std::vector<InputItem> list;
  for (double& v : values) list.emplace_back(&v);
  for (std::size_t r = 0; r < records; ++r) {
    const ReadOutcome o = console::read_list(reader, list);
    out.status.push_back(o.status);
    out.all_assigned.push_back(o.all_assigned);
    out.detail.push_back(o.detail);
    if (o.status != ReadStatus::ok) break;
    for (double v : values) out.bits.push_back(std::bit_cast<std::uint64_t>(v));
  }
  std::string rest = "none";
  const InputItem t[] = {&rest};
  console::read_list(reader, t);
  out.next_text = rest;
  out.lines = reader.line_number();
  return out;
}

// The record read the short way when it can be, and with the general rules.
void expect_same(const std::string& line, std::size_t items) {
  SCOPED_TRACE("input \"" + line + "\", " + std::to_string(items) + " items");
  const Reads fast = read_records(line + "\nnext\n", items, 1);
  const Reads general = read_records("\n" + line + "\nnext\n", items, 1);
  EXPECT_EQ(fast.status, general.status);
  EXPECT_EQ(fast.all_assigned, general.all_assigned);
  EXPECT_EQ(fast.detail, general.detail);
  EXPECT_EQ(fast.bits, general.bits);
  EXPECT_EQ(fast.next_text, general.next_text);
  EXPECT_EQ(fast.lines + 1, general.lines);
}

TEST(PlainRead, TableOfRecords) {
  const char* const lines[] = {
      // Plain numbers with every separator the short way takes.
      "1.5 2.5",
      "1.5,2.5",
      "1.5 , 2.5",
      "  1.5\t2.5  ",
      "1.5 2.5\r",
      "-0.0 +0.0",
      "-3 7",
      ".5 5.",
      "1e5 1E-5",
      "1e+5 -2.5e-3",
      "0.1 0.2 0.3 0.4",
      "1.33876644 5.219048785",
      "9007199254740993 0.30000000000000004",
      "123456789012345678901234567890 1",
      "1234567890123456789012345678901 1",
      "4.9406564584124654e-324 2.2250738585072014e-308",
      "1e-310 1e-400",
      "1.7976931348623157e308 1",
      "1e309 1",
      "1e400 2",
      "0e99999 1",
      "1e9999 1",
      "1e99999 1",
      "1e-99999 1",
      "0.000000000000000000000000001 1",
      // What follows the record's values on its line is not read.
      "1 2 3 4",
      "1 2 garbage 'open",
      "1 2/",
      "1 2,",
      "1 2 , ,",
      // Forms the general rules take, and the failures they report.
      "1d5 2",
      "1+5 2",
      "2*3.5",
      "2* 1",
      "1,,2",
      ",1 2",
      "1 /",
      "/",
      "'1' 2",
      "1 '2'",
      "abc 1",
      "1 abc",
      "1.5x 2",
      "1 2.5.",
      "- 1",
      ". 1",
      "1e 2",
      "1e+ 2",
      "1.5e3.5 1",
      "nan 1",
      "inf 1",
      "0x10 1",
      "1 2x",
      "",
      "   ",
      "1",
      "1\t",
      // Records over two lines.
      "1\n2",
      "1,\n2",
      "\n1 2",
      "1 \n\n 2",
  };
  for (const char* line : lines) {
    for (std::size_t items : {1, 2, 3}) expect_same(line, items);
  }
}

// Random numbers in every plain form, two to a record, some with noise that
// sends them to the general rules.
std::string random_number(std::mt19937_64& g) {
  std::uniform_int_distribution<int> pick(0, 99);
  std::string s;
  const int sign = pick(g);
  if (sign < 20) s += '-';
  if (sign >= 20 && sign < 25) s += '+';
  const int int_digits = pick(g) % 22;
  const int frac_digits = pick(g) % 22;
  for (int k = 0; k < int_digits; ++k) s += static_cast<char>('0' + pick(g) % 10);
  if (frac_digits > 0 || pick(g) < 30) {
    s += '.';
    for (int k = 0; k < frac_digits; ++k) s += static_cast<char>('0' + pick(g) % 10);
  }
  if (pick(g) < 40) {
    s += "eEdD"[pick(g) % 4];
    const int es = pick(g);
    if (es < 30) s += '-';
    if (es >= 30 && es < 40) s += '+';
    const int exponent = pick(g) % 3 == 0 ? pick(g) % 400 : pick(g) % 30;
    s += std::to_string(exponent);
  }
  if (pick(g) < 2) s += "*x/,'"[pick(g) % 5];
  return s;
}

TEST(PlainRead, RandomNumbers) {
  std::mt19937_64 g(20240601);
  constexpr int kRecords = 4000;
  for (int r = 0; r < kRecords; ++r) {
    const std::string line = random_number(g) + (r % 3 == 0 ? "," : " ") + random_number(g);
    expect_same(line, 2);
  }
}

// Many records in one file, so that lines and numbers are cut by the ends
// of the reader's blocks: the values match those of the general rules.
TEST(PlainRead, RecordsAcrossBlocks) {
  std::mt19937_64 g(7);
  std::uniform_int_distribution<long long> digits(0, 999999999999LL);
  constexpr std::size_t kRecords = 20000;  // about 1 MB, some 15 blocks
  std::string fast_text;
  std::string general_text;
  for (std::size_t r = 0; r < kRecords; ++r) {
    // Short numbers, long ones and numbers with an exponent.
    const std::string line = std::to_string(digits(g) % 100) + "." + std::to_string(digits(g)) +
                             " -" + std::to_string(digits(g)) + "." +
                             std::to_string(digits(g) % 1000) + (r % 2 == 0 ? " " : ",") +
                             std::to_string(digits(g) % 100000) + "e-" + std::to_string(r % 40);
    fast_text += line + "\n";
    general_text += "\n" + line + "\n";
  }
  const Reads fast = read_records(fast_text + "tail\n", 3, kRecords);
  const Reads general = read_records(general_text + "tail\n", 3, kRecords);
  ASSERT_EQ(fast.status.size(), kRecords);
  EXPECT_EQ(fast.bits, general.bits);
  EXPECT_EQ(fast.next_text, "tail");
  EXPECT_EQ(general.next_text, "tail");
  EXPECT_EQ(fast.lines, static_cast<std::int64_t>(kRecords) + 1);
}

// A last line without a line end, and a file that ends inside a record.
TEST(PlainRead, EndOfFile) {
  const Reads last = read_records("1 2\n3 4", 2, 2);
  ASSERT_EQ(last.status.size(), 2u);
  EXPECT_EQ(last.status[1], ReadStatus::ok);
  EXPECT_EQ(last.bits[2], std::bit_cast<std::uint64_t>(3.0));
  EXPECT_EQ(last.bits[3], std::bit_cast<std::uint64_t>(4.0));
  const Reads cut = read_records("1 2\n3", 2, 2);
  ASSERT_EQ(cut.status.size(), 2u);
  EXPECT_EQ(cut.status[1], ReadStatus::end_of_input);
}

// Items of other types are never taken the short way.
TEST(PlainRead, OtherItemTypes) {
  TextFile file("12.7 2.5\n");
  LineReader reader(file.f, "test.dat");
  std::int32_t i = 0;
  double r = 0.0;
  const InputItem items[] = {&i, &r};
  const ReadOutcome o = console::read_list(reader, items);
  EXPECT_EQ(o.status, ReadStatus::ok);
  EXPECT_EQ(i, 12);
  EXPECT_EQ(r, 2.5);
}

}  // namespace
