// Field editing: G, F, E, D and I edits of single values, written between
// bars so that every blank of the field shows.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "case_names.hpp"

#include "console.hpp"

namespace {

using console::Console;
using console::Format;

// The text of one value in `edit`, as "|field|".
std::string field(const std::string& edit, double x) {
  // The 1x supplies the blank that the record consumes as line control; without it the first bar
  // would be consumed instead.
  Format f = Format::compile("(1x,'|'," + edit + ",'|')");
  EXPECT_TRUE(f.ok()) << f.error();
  Console c;
  console::write_formatted(c, f, {x});
  // The text opens with the newline that starts the record, so the field begins at index 1.
  return c.text().substr(1);
}

std::string int_field(const std::string& edit, std::int32_t v) {
  Format f = Format::compile("(1x,'|'," + edit + ",'|')");
  EXPECT_TRUE(f.ok()) << f.error();
  Console c;
  console::write_formatted(c, f, {v});
  return c.text().substr(1);
}

// `expected` is the whole text with both bars, so a wrong field width fails as well.
struct RealCase {
  const char* edit;
  double value;
  const char* expected;
};

// Infinity and NaN have no digits to print, so the field is expected full of asterisks, 15 of them
// under g15.8.
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Shared by three instantiations, whose prefixes keep test names apart although each restarts its
// index at 0.
class RealEdit : public testing::TestWithParam<RealCase> {};

TEST_P(RealEdit, Writes) {
  const RealCase& c = GetParam();
  EXPECT_EQ(field(c.edit, c.value), c.expected) << c.edit << " of " << c.value;
}

// G15.8 keeps 8 significant digits. Zero and values that round into the range from 0.1 to below
// 10**8 are written in fixed form in 11 columns, with 4 blanks where an exponent would stand:
// -1234.5678 is 1 blank, 10 characters and 4 blanks. Others take exponent form, where a
// three-digit exponent pushes out the letter, as in 0.10000000-119. With e3 the trailing blanks
// grow to 5. g5.3 leaves 1 column for 1.00, hence the asterisks.
INSTANTIATE_TEST_SUITE_P(
    GeneralForm, RealEdit,
    testing::Values(
        RealCase{"g15.8", -1234.5678, "| -1234.5678    |"},
        RealCase{"g15.8", 0.5, "| 0.50000000    |"}, RealCase{"g15.8", 0.0, "| 0.00000000    |"},
        RealCase{"g15.8", -0.0, "| 0.00000000    |"},
        RealCase{"g15.8", 12345678.4, "|  12345678.    |"},
        RealCase{"g15.8", 0.05, "| 0.50000000E-01|"},
        RealCase{"g15.8", 123456789.0, "| 0.12345679E+09|"},
        RealCase{"g15.8", 1e-120, "| 0.10000000-119|"},
        RealCase{"g15.8", 1e300, "| 0.10000000+301|"},
        RealCase{"g15.8", -0.99999999999, "| -1.0000000    |"},
        RealCase{"g15.8", -1e-9, "|-0.10000000E-08|"},
        RealCase{"g15.8", -123.456789, "| -123.45679    |"},
        RealCase{"g15.8", 1.0, "|  1.0000000    |"}, RealCase{"g15.8", kNaN, "|***************|"},
        RealCase{"g15.8", kInf, "|***************|"}, RealCase{"g15.8", -kInf, "|***************|"},
        RealCase{"g13.6", -1234.5678, "| -1234.57    |"}, RealCase{"g13.6", 2.5, "|  2.50000    |"},
        RealCase{"g13.6", -0.75, "|-0.750000    |"}, RealCase{"g13.6", 1.25, "|  1.25000    |"},
        RealCase{"g15.7", -3.7568156, "|  -3.756816    |"}, RealCase{"g5.3", 1.0, "|*****|"},
        RealCase{"g12.3e3", 0.05, "|  0.500E-001|"}, RealCase{"g12.3e3", 5.0, "|   5.00     |"}),
    [](const testing::TestParamInfo<RealCase>& info) {
      // The first row's text g15.8_-1234.5678 becomes g15p8_m1234p5678_0. The index keeps names
      // unique even where sanitizing makes two texts equal.
      return case_names::sanitized(
          std::string(info.param.edit) + "_" + case_names::number(info.param.value), info.index);
    });

// Rounding at the exact binary value, halves away from zero, and the
// places where rounding moves the decimal exponent.
INSTANTIATE_TEST_SUITE_P(
    Rounding, RealEdit,
    testing::Values(RealCase{"f5.2", 0.125, "| 0.13|"}, RealCase{"f5.2", -0.125, "|-0.13|"},
                    RealCase{"f5.2", std::nextafter(0.125, 0.0), "| 0.12|"},
                    RealCase{"f5.2", std::nextafter(0.125, 1.0), "| 0.13|"},
                    RealCase{"f4.1", 0.15, "| 0.1|"},    // 0.1499999999999999944...
                    RealCase{"f5.2", 2.675, "| 2.67|"},  // 2.6749999999999998223...
                    RealCase{"f4.1", 0.25, "| 0.3|"}, RealCase{"f4.0", 2.5, "|  3.|"},
                    RealCase{"f4.0", -2.5, "| -3.|"}, RealCase{"f4.0", 0.5, "|  1.|"},
                    RealCase{"f4.0", 9.5, "| 10.|"},
                    RealCase{"f5.1", 9.95, "|  9.9|"},  // 9.9499999999999992894...
                    RealCase{"f5.1", 9.25, "|  9.3|"},
                    RealCase{"f5.1", 99.95, "|100.0|"},  // 99.9500000000000028421...
                    RealCase{"e10.2", 0.125, "|  0.13E+00|"},
                    RealCase{"e10.1", 45.0, "|   0.5E+02|"},
                    RealCase{"e10.1", 2.5e20, "|   0.3E+21|"},
                    RealCase{"e10.1", std::nextafter(2.5e20, 0.0), "|   0.2E+21|"},
                    RealCase{"e10.2", 0.995, "|  0.99E+00|"},  // 0.99499999999999999555...
                    RealCase{"e10.2", 9.995, "|  0.10E+02|"},  // 9.9949999999999992184...
                    RealCase{"g15.8", 99999999.5, "| 0.10000000E+09|"},
                    RealCase{"g15.8", 99999999.49, "|  99999999.    |"},
                    RealCase{"g15.8", 0.0999999999, "| 0.10000000    |"},
                    RealCase{"g15.8", 0.09999999, "| 0.99999990E-01|"},
                    RealCase{"g15.8", 9999999.95, "|  9999999.9    |"},
                    RealCase{"g15.8", 0.099999995, "| 0.99999995E-01|"}),
    [](const testing::TestParamInfo<RealCase>& info) {
      // The shortest form still tells neighbouring doubles apart: the one just below 0.125 shows
      // as 0p12499999999999999.
      return case_names::sanitized(
          std::string(info.param.edit) + "_" + case_names::number(info.param.value), info.index);
    });

// A field one column short gives up the zero before the point first: -0.5 is -.50 under f4.2 but
// asterisks under f3.2. A negative value that rounds to zero loses its sign. An exponent with too
// many digits also fills the field: 1e10 is 0.1E+11, and e12.3e1 has room for one exponent digit.
INSTANTIATE_TEST_SUITE_P(
    FixedAndExponential, RealEdit,
    testing::Values(
        RealCase{"f10.2", -0.001, "|      0.00|"}, RealCase{"f10.2", 0.5, "|      0.50|"},
        RealCase{"f4.2", 0.5, "|0.50|"}, RealCase{"f3.2", 0.5, "|.50|"},
        RealCase{"f4.2", -0.5, "|-.50|"}, RealCase{"f3.2", -0.5, "|***|"},
        RealCase{"f5.0", 0.4, "|   0.|"}, RealCase{"f5.0", -0.4, "|   0.|"},
        RealCase{"f11.3", 1.7976931348623157e308, "|***********|"},
        RealCase{"f11.3", -12345.6789, "| -12345.679|"},
        RealCase{"f15.7", 1e-19, "|      0.0000000|"}, RealCase{"f9.1", 1e7, "|*********|"},
        RealCase{"f9.1", kNaN, "|*********|"}, RealCase{"e12.4", 0.0, "|  0.0000E+00|"},
        RealCase{"e10.4", -1.0, "|-.1000E+01|"}, RealCase{"e9.4", -1.0, "|*********|"},
        RealCase{"e10.3e3", 1e-5, "|0.100E-004|"}, RealCase{"e12.3e1", 1e10, "|************|"},
        RealCase{"d15.8", 1e-120, "| 0.10000000-119|"},
        RealCase{"d15.8", 0.05, "| 0.50000000D-01|"},
        RealCase{"e15.8", 4.9406564584124654e-324, "| 0.49406565-323|"}),
    [](const testing::TestParamInfo<RealCase>& info) {
      return case_names::sanitized(
          std::string(info.param.edit) + "_" + case_names::number(info.param.value), info.index);
    });

TEST(IntegerEdit, Writes) {
  struct Case {
    const char* edit;
    std::int32_t value;
    const char* expected;
  };
  // The number after the point is a minimum digit count without the sign, so -7 under i5.3 is
  // -007; with a minimum of 0, zero is all blanks. The smallest int32 has the magnitude
  // 2147483648, which no int32 holds, so negating it in 32 bits would overflow. For an integer,
  // g6.2 acts as i6.
  const Case cases[] = {
      {"i5", -1234, "|-1234|"},
      {"i4", -1234, "|****|"},
      {"i5", 0, "|    0|"},
      {"i5.3", 7, "|  007|"},
      {"i5.3", -7, "| -007|"},
      {"i3.0", 0, "|   |"},
      {"i3.0", 5, "|  5|"},
      {"i12", std::numeric_limits<std::int32_t>::min(), "| -2147483648|"},
      {"i10", std::numeric_limits<std::int32_t>::max(), "|2147483647|"},
      {"i1", 10, "|*|"},
      {"g6.2", 42, "|    42|"},
  };
  for (const Case& c : cases) EXPECT_EQ(int_field(c.edit, c.value), c.expected) << c.edit;
}

TEST(TextEdit, WidthCutsOrRightJustifies) {
  struct Case {
    const char* format;
    const char* text;
    const char* expected;
  };
  // Without a width the field is as long as the text. A narrower width keeps the leftmost
  // characters, a wider one pads on the left, and g4.1 treats text as a4 would.
  const Case cases[] = {
      {"(1x,'|',a,'|')", "abc", "|abc|"},    {"(1x,'|',a5,'|')", "abc", "|  abc|"},
      {"(1x,'|',a2,'|')", "abc", "|ab|"},    {"(1x,'|',a1,'|')", "", "| |"},
      {"(1x,'|',g4.1,'|')", "ab", "|  ab|"},
  };
  for (const Case& c : cases) {
    Console out;
    console::write_formatted(out, Format::compile(c.format), {std::string_view(c.text)});
    EXPECT_EQ(out.text(), std::string("\n") + c.expected) << c.format;
  }
}

}  // namespace
