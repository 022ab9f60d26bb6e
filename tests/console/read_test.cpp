// List-directed input: separators, null values, slash, repeat factors,
// number and text syntax, line handling and failures.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <variant>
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

using Value = std::variant<std::int32_t, double, std::string>;

// Item values before a read: what a null value or a slash leaves in place.
const std::int32_t kOldInt = -7;
// The fraction makes it unlike kOldInt, so a null value that wrongly stored an integer would show.
const double kOldReal = -7.5;
const char* const kOldText = "old";

// Storage for the items of one case, one letter of `types` to an item. Each of the three vectors
// gets a slot for every letter, so item k lives at index k whatever its type, and the slots of the
// other types stay unused. For "iri", the items point at ints[0], reals[1] and ints[2].
struct Values {
  explicit Values(const std::string& types)
      : ints(types.size(), kOldInt), reals(types.size(), kOldReal), texts(types.size(), kOldText) {
    // Letters other than i, r and t add no item, which would leave `items` shorter than `types`
    // and shift the later values.
    for (std::size_t k = 0; k < types.size(); ++k) {
      if (types[k] == 'i') items.emplace_back(&ints[k]);
      if (types[k] == 'r') items.emplace_back(&reals[k]);
      if (types[k] == 't') items.emplace_back(&texts[k]);
    }
  }
  // The alternative held by the result follows the letter, so comparing it with an expected value
  // checks the type too. Letters other than i and r are taken as text.
  Value at(const std::string& types, std::size_t k) const {
    if (types[k] == 'i') return ints[k];
    if (types[k] == 'r') return reals[k];
    return texts[k];
  }
  // `items` holds addresses of elements of these three vectors. They must not grow after the
  // constructor, and a copied Values would have items that still point into the source's vectors.
  std::vector<std::int32_t> ints;
  std::vector<double> reals;
  std::vector<std::string> texts;
  std::vector<InputItem> items;
};

// One row of the table. The last two fields default to a complete, successful read, so rows name
// them only for failures and for reads that leave items unassigned.
struct ReadCase {
  // Becomes part of the test's name with each character that is not a letter or digit turned into
  // '_', so names must still differ after that change.
  const char* name;
  std::string input;
  std::string types;  // one letter per item: i integer, r real, t text
  // One value per letter of `types`, of the matching type: a real item needs 7.0, not 7. Left
  // empty for failures, where the values are not compared.
  std::vector<Value> expected;
  ReadStatus status = ReadStatus::ok;
  bool all_assigned = true;
};

// The old text as a std::string, the type in which Value holds texts.
const std::string kOld = kOldText;

// A null value is expected as the old content of its item, with all_assigned false. In "3* 4" read
// into four integers, the repeat factor without a value gives three nulls, so the first three
// items keep -7 and the fourth becomes 4. In "1, ,3" the null lies between two commas, and a slash
// leaves every remaining item as it was.
std::vector<ReadCase> read_cases() {
  // A sign after the digits starts an exponent: "1+5" is 1e5, "2.5-1" is 0.25, and "15-1" is 1.5,
  // which an integer item truncates to 1. The range check follows truncation, so "2147483647.9"
  // still fits. A number may have 30 signs and digits: a minus and 29 digits pass, one digit more
  // is a bad value. Too large a real is out of range, but one too small becomes a zero that keeps
  // its sign.
  return {
      {"truncates fraction", "12.7\n", "i", {12}},
      {"negative truncates toward zero", "-2.9\n", "i", {-2}},
      {"exponent in integer", "1e2\n", "i", {100}},
      {"D exponent", "1d5\n", "r", {1e5}},
      {"sign as exponent", "1+5 2.5-1\n", "rr", {1e5, 0.25}},
      {"sign as exponent in integer", "15-1\n", "i", {1}},
      {"point first", ".5\n", "r", {0.5}},
      {"point last", "5.\n", "r", {5.0}},
      {"letters rejected", "abc\n", "i", {}, ReadStatus::bad_value},
      {"two points", "1.5.3\n", "r", {}, ReadStatus::bad_value},
      {"exponent without digits", "1e\n", "r", {}, ReadStatus::bad_value},
      {"exponent without mantissa", "e5\n", "r", {}, ReadStatus::bad_value},
      {"two minus signs", "--1\n", "i", {}, ReadStatus::bad_value},
      {"plus minus", "+-1\n", "i", {}, ReadStatus::bad_value},
      {"point alone", ".\n", "r", {}, ReadStatus::bad_value},
      {"sign alone", "+\n", "i", {}, ReadStatus::bad_value},
      {"trailing garbage", "12abc\n", "i", {}, ReadStatus::bad_value},
      {"NaN", "NaN\n", "r", {}, ReadStatus::bad_value},
      {"Inf", "Inf\n", "r", {}, ReadStatus::bad_value},
      {"quoted number", "'5'\n", "i", {}, ReadStatus::bad_value},
      {"30 signs and digits",
       "-12345678901234567890123456789\n",
       "r",
       {-12345678901234567890123456789.0}},
      {"31 signs and digits", "-123456789012345678901234567890\n", "r", {}, ReadStatus::bad_value},
      {"point not counted",
       "1234567890.1234567890123456789\n",
       "r",
       {1234567890.1234567890123456789}},
      {"integer above range", "2147483648\n", "i", {}, ReadStatus::out_of_range},
      {"integer below range", "-2147483649\n", "i", {}, ReadStatus::out_of_range},
      {"integer range edges", "2147483647.9 -2147483648.9\n", "ii", {2147483647, -2147483647 - 1}},
      {"long zero fraction", "0.000000000000000000000000009e26\n", "i", {0}},
      {"huge exponent integer", "1e99999999999\n", "i", {}, ReadStatus::out_of_range},
      {"zero with huge exponent", "0e99999999999 0.0e-99999999999\n", "ir", {0, 0.0}},
      {"real overflow", "1e400\n", "r", {}, ReadStatus::out_of_range},
      {"real underflow", "1e-400 -1e-400 4e-324\n", "rrr", {0.0, -0.0, 4.9406564584124654e-324}},
      {"largest double", "1.7976931348623157e308\n", "r", {1.7976931348623157e308}},
      {"correct rounding", "0.1 2.2250738585072011e-308\n", "rr", {0.1, 2.2250738585072011e-308}},
      {"repeat", "3*5\n", "i", {5}},
      {"repeat fills items", "2*7 1\n", "iri", {7, 7.0, 1}},
      {"repeat beyond items", "5*2\n", "ii", {2, 2}},
      {"repeat nulls", "3* 4\n", "iiii", {kOldInt, kOldInt, kOldInt, 4}, ReadStatus::ok, false},
      {"repeat nulls then comma", "2*,4\n", "iii", {kOldInt, kOldInt, 4}, ReadStatus::ok, false},
      {"zero repeat", "0*5\n", "i", {}, ReadStatus::bad_value},
      {"repeat of text", "2*ab\n", "tt", {std::string("ab"), std::string("ab")}},
      {"leading comma is null", ",5\n", "ii", {kOldInt, 5}, ReadStatus::ok, false},
      {"lone comma", ",\n", "t", {kOld}, ReadStatus::ok, false},
      {"lone slash", "/\n", "t", {kOld}, ReadStatus::ok, false},
      {"two commas", "1, ,3\n", "iii", {1, kOldInt, 3}, ReadStatus::ok, false},
      {"comma with blanks", "1 , 2\t,3\n", "iii", {1, 2, 3}},
      {"slash ends read", "1 2 / 3\n", "iiii", {1, 2, kOldInt, kOldInt}, ReadStatus::ok, false},
      {"slash after comma", "1,/\n", "ii", {1, kOldInt}, ReadStatus::ok, false},
      {"value ends at slash", "1/\n", "ii", {1, kOldInt}, ReadStatus::ok, false},
      {"over several lines", "1\n\n   \n2,\n3\n", "iii", {1, 2, 3}},
      {"comma at line end then comma", "1,\n,3\n", "iii", {1, kOldInt, 3}, ReadStatus::ok, false},
      {"CRLF", "1\r\n2.5\r\nname\r\n", "irt", {1, 2.5, std::string("name")}},
      {"empty lines skipped", "\n\n\n\n7\n", "i", {7}},
      {"no line feed at end", "42", "i", {42}},
      {"end of input", "1\n", "ii", {}, ReadStatus::end_of_input},
      {"empty input", "", "i", {}, ReadStatus::end_of_input},
      {"unquoted text", "data.txt rest\n", "t", {std::string("data.txt")}},
      {"unquoted text ends at comma", "a'b,c\n", "tt", {std::string("a'b"), std::string("c")}},
      {"quoted text", "'my file, v1/2.dat' 5\n", "ti", {std::string("my file, v1/2.dat"), 5}},
      {"double quotes", "\"it's\"\n", "t", {std::string("it's")}},
      {"doubled mark", "'it''s'\n", "t", {std::string("it's")}},
      {"empty quoted", "''\n", "t", {std::string()}},
      {"quoted over lines", "'ab\ncd'\n", "t", {std::string("abcd")}},
      {"quoted over CRLF lines", "'ab\r\ncd'\r\n", "t", {std::string("abcd")}},
      {"unterminated quote", "'abc\n", "t", {}, ReadStatus::end_of_input},
      {"junk after quote", "'abc'x\n", "t", {}, ReadStatus::bad_value},
      {"long text kept whole", std::string(100, 'x') + "\n", "t", {std::string(100, 'x')}},
      {"NUL bytes are characters", std::string("a\0b 1\n", 6), "ti", {std::string("a\0b", 3), 1}},
      {"NUL in number", std::string("1\0\n", 3), "i", {}, ReadStatus::bad_value},
  };
}

class ListRead : public testing::TestWithParam<ReadCase> {};

// Each row gets its own file and reader, so no position or line count carries over from one row to
// the next.
TEST_P(ListRead, Reads) {
  const ReadCase& c = GetParam();
  TextFile file(c.input);
  LineReader reader(file.f, "test.dat");
  Values v(c.types);
  ReadOutcome o = console::read_list(reader, v.items);
  ASSERT_EQ(o.status, c.status) << o.detail;
  // A failed read is judged by its status and by having some detail to report; what it left in the
  // items is not checked.
  if (c.status != ReadStatus::ok) {
    EXPECT_FALSE(o.detail.empty());
    return;
  }
  EXPECT_EQ(o.all_assigned, c.all_assigned);
  // Stops the test here on a mismatch, since the loop indexes `expected` by the position in
  // `types` and would run past its end.
  ASSERT_EQ(c.expected.size(), c.types.size());
  for (std::size_t k = 0; k < c.types.size(); ++k) {
    Value got = v.at(c.types, k);
    // Variants are equal only when they hold the same alternative and equal values, so an integer
    // 7 does not match a real 7.0.
    EXPECT_EQ(got, c.expected[k]) << "item " << k;
    // -0.0 == 0.0 holds, so the comparison above cannot tell them apart. The sign bit does, as
    // needed for "-1e-400", which must give -0.0.
    if (c.types[k] == 'r') {
      EXPECT_EQ(std::signbit(std::get<double>(got)), std::signbit(std::get<double>(c.expected[k])))
          << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rules, ListRead, testing::ValuesIn(read_cases()),
                         [](const testing::TestParamInfo<ReadCase>& info) {
                           // GoogleTest takes only letters, digits and underscores in these names,
                           // and they must be unique within the suite: "D exponent" becomes
                           // "D_exponent".
                           std::string n;
                           for (const char* p = info.param.name; *p != '\0'; ++p) {
                             // The cast matters because std::isalnum is undefined for negative
                             // values other than EOF, which a plain char can hold.
                             n.push_back(std::isalnum(static_cast<unsigned char>(*p)) != 0 ? *p
                                                                                           : '_');
                           }
                           return n;
                         });

// Each read starts at a new line; the rest of the last line is dropped.
TEST(ListReadLines, EachReadStartsOnANewLine) {
  TextFile file("100 2 1\n3 4\n\n5,6\n");
  LineReader reader(file.f, "answers");
  std::int32_t a = 0, b = 0;
  std::vector<InputItem> one{&a};
  ASSERT_EQ(console::read_list(reader, one).status, ReadStatus::ok);
  EXPECT_EQ(a, 100);
  // Gives 3 and not 2: "2 1" was left unread on the first line and is dropped.
  ASSERT_EQ(console::read_list(reader, one).status, ReadStatus::ok);
  EXPECT_EQ(a, 3);
  std::vector<InputItem> two{&a, &b};
  // The empty third line is passed over while looking for the first value, so both values come
  // from the fourth.
  ASSERT_EQ(console::read_list(reader, two).status, ReadStatus::ok);
  EXPECT_EQ(a, 5);
  EXPECT_EQ(b, 6);
  // Empty lines count too: three lines with values and one without.
  EXPECT_EQ(reader.line_number(), 4);
  EXPECT_EQ(console::read_list(reader, one).status, ReadStatus::end_of_input);
}

// A read with no items passes over one line.
TEST(ListReadLines, EmptyListSkipsOneLine) {
  TextFile file("skip me\n8\n");
  LineReader reader(file.f, "answers");
  std::int32_t a = 0;
  std::vector<InputItem> one{&a};
  // Reading "skip me" into an integer would be a bad value, so success shows that the line is
  // passed over without being parsed.
  ASSERT_EQ(console::read_list(reader, {}).status, ReadStatus::ok);
  ASSERT_EQ(console::read_list(reader, one).status, ReadStatus::ok);
  EXPECT_EQ(a, 8);
  // Even a read with no items needs a line to pass over, and both lines are used up.
  EXPECT_EQ(console::read_list(reader, {}).status, ReadStatus::end_of_input);
}

// Streams without a descriptor are read through the C library.
TEST(ListReadLines, StreamWithoutDescriptor) {
  std::string text = "1.5 2\n'x y'\n";
  // The stream works directly on the bytes of `text`, so the string must stay alive and unchanged
  // in size until the stream is closed.
  std::FILE* f = fmemopen(text.data(), text.size(), "r");
  ASSERT_NE(f, nullptr);
  {
    // The inner block ends the reader's life before fclose, so it never outlasts the stream it was
    // given.
    LineReader reader(f, "memory");
    double x = 0.0;
    std::int32_t n = 0;
    std::string t;
    std::vector<InputItem> first{&x, &n};
    ASSERT_EQ(console::read_list(reader, first).status, ReadStatus::ok);
    std::vector<InputItem> second{&t};
    ASSERT_EQ(console::read_list(reader, second).status, ReadStatus::ok);
    EXPECT_EQ(x, 1.5);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(t, "x y");
  }
  std::fclose(f);
}

// Hostile input: a 10 MB line, a million empty lines, then a value.
// A text of the longest length a value may have is read whole; a byte more
// is an error shown cut; a number of ten million digits is reported, and
// a million empty lines cost nothing.
TEST(ListReadLines, HugeLinesAndManyEmptyLines) {
  // The nines are read as text, where digits are ordinary characters, so the limit on signs and
  // digits in a number does not apply. The 1 after them shows that reading goes on correctly past
  // a value of full length.
  std::string text(console::kMaxValueBytes, '9');
  text += " 1\n";
  text += std::string(1000000, '\n');
  text += "2.5\n";
  TextFile file(text);
  LineReader reader(file.f, "big");
  std::string t;
  std::int32_t n = 0;
  std::vector<InputItem> first{&t, &n};
  ASSERT_EQ(console::read_list(reader, first).status, ReadStatus::ok);
  EXPECT_EQ(t.size(), console::kMaxValueBytes);
  EXPECT_EQ(n, 1);
  double x = 0.0;
  std::vector<InputItem> second{&x};
  ASSERT_EQ(console::read_list(reader, second).status, ReadStatus::ok);
  EXPECT_EQ(x, 2.5);
  std::vector<InputItem> bad{&n};
  // 10 << 20 is 10485760 digits, far beyond what a number may have.
  TextFile long_number(std::string(10 << 20, '1') + "\n");
  LineReader long_reader(long_number.f, "big");
  ReadOutcome o = console::read_list(long_reader, bad);
  EXPECT_EQ(o.status, ReadStatus::bad_value);
  // The detail must not carry the whole number, so it stays short however long the input is.
  EXPECT_LT(o.detail.size(), 200U);
  // The limit applies to unquoted and quoted text alike, and counts the text without its quote
  // marks.
  for (const std::string quote : {"", "'"}) {
    TextFile too_long(quote + std::string(console::kMaxValueBytes + 1, 'x') + quote + "\n");
    LineReader too_long_reader(too_long.f, "big");
    std::vector<InputItem> name{&t};
    o = console::read_list(too_long_reader, name);
    EXPECT_EQ(o.status, ReadStatus::bad_value);
    // The detail shows the first 40 characters and then dots, without the input's own quote marks.
    // The limit is spelled out here, so a change of kMaxValueBytes needs a change of this text as
    // well.
    EXPECT_NE(o.detail.find("\"" + std::string(40, 'x') + "...\" is longer than 1048576 bytes"),
              std::string::npos)
        << o.detail;
  }
}

}  // namespace
