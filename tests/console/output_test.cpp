// Records, line control, list-directed and formatted writes, format
// reversion and non-advancing prompts, on string-backed consoles.
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console.hpp"

namespace {

using console::Advance;
using console::Console;
using console::Format;
using console::Item;

std::string blanks(std::size_t n) { return std::string(n, ' '); }

TEST(ListWrite, FieldsOfEachType) {
  struct Case {
    std::vector<Item> items;
    std::string expected;
  };
  // The spans in the table view these arrays, so the arrays must live as long as the loop that
  // writes them.
  const std::array<double, 2> reals{1.0, 0.05};
  const std::array<std::int32_t, 2> ints{7, -3};
  // A double fills 25 columns and an int32 12, while text takes its own length with nothing
  // between items. 1.0 is 4 blanks, 16 characters and 5 blanks in place of the exponent. A span
  // writes one field per element.
  const Case cases[] = {
      {{}, "\n"},
      {{1.0}, "\n" + blanks(4) + "1.00000000000000" + blanks(5)},
      {{0.05}, "\n" + blanks(3) + "0.500000000000000D-001"},
      {{-2.5e-300}, "\n" + blanks(2) + "-0.250000000000000D-299"},
      {{std::int32_t{42}}, "\n" + blanks(10) + "42"},
      {{"ab", "cd"}, "\nabcd"},
      {{"x", std::span<const std::int32_t>(ints)}, "\nx" + blanks(11) + "7" + blanks(10) + "-3"},
      {{std::span<const double>(reals)},
       "\n" + blanks(4) + "1.00000000000000" + blanks(5) + blanks(3) + "0.500000000000000D-001"},
  };
  for (const Case& c : cases) {
    Console out;
    console::write_list(out, std::span<const Item>(c.items));
    EXPECT_EQ(out.text(), c.expected);
  }
}

// A line shows at most 80 characters after the line control: an item that
// would end beyond column 81 starts a new line.
TEST(ListWrite, BreaksBeforeColumn82) {
  const std::string det = "  -0.100000000000000D-001";
  Console two;
  console::write_list(two, {"nullty, ifault, det: ", std::int32_t{1}, std::int32_t{2}, -0.01});
  EXPECT_EQ(two.text(), "\nnullty, ifault, det: " + blanks(11) + "1" + blanks(11) + "2" + det);
  // A newline, 21 characters of text, two integers of 12 columns and a real of 25: the line shows
  // 70 characters and stays whole.
  EXPECT_EQ(two.text().size(), 1U + 21 + 12 + 12 + 25);

  // Text of 25 characters and three integers reach column 61; the real would bring the line to 86
  // characters, so it moves to a new line with its two leading blanks intact.
  Console three;
  console::write_list(three, {"nullty, ifault, nf, det: ", std::int32_t{1}, std::int32_t{2},
                              std::int32_t{1}, -0.01});
  EXPECT_EQ(three.text(), "\nnullty, ifault, nf, det: " + blanks(11) + "1" + blanks(11) + "2" +
                              blanks(11) + "1" + "\n" + det);

  // A single item wider than the line is not broken.
  Console wide;
  const std::string long_text(100, 'x');
  console::write_list(wide, {std::string_view(long_text), std::int32_t{5}});
  EXPECT_EQ(wide.text(), "\n" + long_text + "\n" + blanks(11) + "5");
}

TEST(Records, LineControlByFirstCharacter) {
  struct Case {
    const char* format;
    const char* expected;
  };
  // The first character of a record is consumed as line control: 0 adds an empty line, 1 a form
  // feed, + returns to the line's start, & adds nothing, and a blank or x gives a plain newline.
  // Skips count as blanks, so 3x leaves 2 visible, but a skip with nothing after it writes
  // nothing. A slash ends the record and the next one has its own control character. After 5h the
  // next 5 characters are literal, comma included.
  const Case cases[] = {
      {"(' abc')", "\nabc"},
      {"('0abc')", "\n\nabc"},
      {"('1abc')", "\n\fabc"},
      {"('+abc')", "\rabc"},
      {"('&abc')", "abc"},
      {"('xabc')", "\nabc"},
      {"(1x,'abc')", "\nabc"},
      {"(3x,'abc')", "\n  abc"},
      {"(1x,'a',2x)", "\na"},
      {"()", "\n"},
      {"(/)", "\n\n"},
      {"(' a',/)", "\na\n"},
      {"(/,' a')", "\n\na"},
      {"(' a',2/,' b')", "\na\n\nb"},
      {"(' it''s',\" \"\"q\"\"\")", "\nit's \"q\""},
      {"(' ',5hab, c)", "\nab, c"},
  };
  for (const Case& c : cases) {
    Format f = Format::compile(c.format);
    ASSERT_TRUE(f.ok()) << c.format << ": " << f.error();
    Console out;
    console::write_formatted(out, f, {});
    EXPECT_EQ(out.text(), c.expected) << c.format;
  }
}

TEST(Records, EveryWriteStartsARecordAfterAnAdvancingOne) {
  Console out;
  console::write_list(out, {"a"});
  // A record opens with its newline and none is written at the end, so this empty write shows as a
  // blank line between a and b.
  console::write_list(out, {});
  console::write_list(out, {"b"});
  EXPECT_EQ(out.text(), "\na\n\nb");
}

// After a non-advancing prompt the next write continues the record: its
// first character is shown instead of being taken as line control.
TEST(Records, NonAdvancingPromptIsContinued) {
  // skip_text brings its own control blank; `text` does not, so in a new record it loses its first
  // character. That is why the same xyz write gives xyz after the prompt and yz the next time.
  Format skip_text = Format::compile("(1x,a)");
  Format text = Format::compile("(a)");
  Console out;
  console::write_formatted(out, skip_text, {"Data file: "}, Advance::no);
  EXPECT_EQ(out.text(), "\nData file: ");
  console::write_formatted(out, text, {"Number of records: "}, Advance::no);
  console::write_formatted(out, text, {"xyz"});
  console::write_formatted(out, text, {"xyz"});
  EXPECT_EQ(out.text(), "\nData file: Number of records: xyz\nyz");

  // The empty list-directed write and a trace's leading skip become visible
  // blanks on the prompt line.
  Console blank;
  console::write_formatted(blank, skip_text, {"Trace? "}, Advance::no);
  console::write_list(blank, {});
  console::write_list(blank, {"next"});
  EXPECT_EQ(blank.text(), "\nTrace?  \nnext");

  // A skip at the end of a prompt becomes blanks once later output follows.
  Console skipped;
  console::write_formatted(skipped, Format::compile("(1x,a,2x)"), {"ab"}, Advance::no);
  EXPECT_EQ(skipped.text(), "\nab");
  console::write_formatted(skipped, text, {"c"});
  EXPECT_EQ(skipped.text(), "\nab  c");

  // An empty format ends the prompt's record without the extra blank that an empty list-directed
  // write adds.
  Console nothing;
  console::write_formatted(nothing, skip_text, {"Trace? "}, Advance::no);
  console::write_formatted(nothing, Format::compile("()"), {});
  console::write_formatted(nothing, skip_text, {"x"});
  EXPECT_EQ(nothing.text(), "\nTrace? \nx");
}

TEST(FormattedWrite, TraceRecordReusesItsInnerGroup) {
  // If items remain at the closing parenthesis, a new record starts from the inner group, whose 1x
  // then serves as line control. On the first line the outer 1x has done that, so the inner one
  // shows as a blank.
  Format trace = Format::compile("(1x,a,(1x,5g15.7))");
  ASSERT_TRUE(trace.ok());
  const std::array<double, 7> values{1.0, 2.0, 3.0, 4.0, 5.0, 6.0, -0.5};
  Console out;
  console::write_formatted(out, trace, {"quor_dev\\(cp,logL): ", std::span<const double>(values)});
  // G15.7: the digits right-justified in 11 columns, then 4 blanks.
  auto g = [](const char* digits) {
    // `digits` may have at most 11 characters; for more, the unsigned subtraction would wrap.
    return blanks(11 - std::string(digits).size()) + digits + blanks(4);
  };
  const std::string line1 =
      g("1.000000") + g("2.000000") + g("3.000000") + g("4.000000") + g("5.000000");
  EXPECT_EQ(out.text(),
            "\nquor_dev\\(cp,logL):  " + line1 + "\n" + g("6.000000") + g("-0.5000000"));
  // Exactly five values: one line.
  Console five;
  // Four values from the array and one scalar fill the group. It is reused only if an item
  // remains, so no empty line follows.
  console::write_formatted(five, trace, {"t ", std::span<const double>(values.data(), 4), 0.5});
  EXPECT_EQ(five.text(), "\nt  " + g("1.000000") + g("2.000000") + g("3.000000") + g("4.000000") +
                             g("0.5000000"));
}

TEST(FormattedWrite, ReportLines) {
  Format line = Format::compile("(/,' ',a,g15.8)");
  Format vector = Format::compile("(' ',6g13.6)");
  ASSERT_TRUE(line.ok() && vector.ok());
  Console out;
  console::write_formatted(out, line, {"max log(likelihood) ", -123.456789});
  console::write_formatted(out, line, {"Observed Fisher information matrix:"});
  EXPECT_EQ(out.text(),
            "\n\nmax log(likelihood)  -123.45679    \n\nObserved Fisher information matrix:");

  // Without an inner group, the seventh value starts a new record from the beginning of the
  // format, so ' ' supplies the line control again.
  const std::array<double, 8> v{2.5, -0.75, 1.25, 1.0, 2.0, 3.0, 4.0, 5.0};
  Console rows;
  console::write_formatted(rows, vector, {std::span<const double>(v)});
  EXPECT_EQ(rows.text(),
            "\n  2.50000    -0.750000      1.25000      1.00000      2.00000      3.00000    "
            "\n  4.00000      5.00000    ");
}

TEST(FormattedWrite, EndsAtFirstDataEditWithoutItem) {
  struct Case {
    const char* format;
    std::vector<Item> items;
    const char* expected;
  };
  // Literals are written until a data edit finds no item, so m = still appears unless a colon
  // stops the write first. Reuse of 2(i2,'|') starts a record in which the field for 3 loses its
  // leading blank to line control, giving 3|. An empty span uses up no edit, so 5 lands in the
  // first i3.
  const Case cases[] = {
      {"(' n =',i3,' done')", {std::int32_t{5}}, "\nn =  5 done"},
      {"(' n =',i3,' m =',i3)", {std::int32_t{5}}, "\nn =  5 m ="},
      {"(' n =',i3,:,' m =',i3)", {std::int32_t{5}}, "\nn =  5"},
      {"(' ',2(i2,'|'))", {std::int32_t{1}, std::int32_t{2}, std::int32_t{3}}, "\n 1| 2|\n3|"},
      {"(' ',2i3)", {std::span<const std::int32_t>(), std::int32_t{5}}, "\n  5"},
      {"(' ',2i2,2(' (',i1,2(i1),')'))", {1, 2, 3, 4, 5, 6, 7}, "\n 1 2 (345) (67"},
      {"(/,\"     i     initial x(i)\",\"        d(i)\",/,/,(\" \",i5,f17.6,f14.3))",
       {std::int32_t{1}, 0.5, 1.0, std::int32_t{2}, -2.0, 1.0},
       "\n\n    i     initial x(i)        d(i)\n"
       "\n    1         0.500000         1.000\n    2        -2.000000         1.000"},
  };
  for (const Case& c : cases) {
    Format f = Format::compile(c.format);
    ASSERT_TRUE(f.ok()) << c.format << ": " << f.error();
    Console out;
    console::write_formatted(out, f, std::span<const Item>(c.items));
    EXPECT_EQ(out.text(), c.expected) << c.format;
  }
}

TEST(FormatCompile, RejectsMalformedTexts) {
  // Some rows are close to valid formats: an empty inner group is refused though () compiles, i3.4
  // asks for more digits than columns, and a1001 and 99999x fail on size alone.
  const char* bad[] = {
      "",         "i5",     "(i5",     "(i5))",    "(i5,)",     "(,i5)",
      "(i5 i5)",  "(i)",    "(f5)",    "(f5.)",    "(e10.0)",   "(0i5)",
      "(q5)",     "('abc)", "(3'ab')", "(i0)",     "(i3.4)",    "(())",
      "(e9.2e0)", "(5h",    "(a1001)", "(99999x)", "(e9.2e10)", "(1x,a,(1x,5g15.7)) x"};
  for (const char* text : bad) {
    Format f = Format::compile(text);
    EXPECT_FALSE(f.ok()) << text;
    EXPECT_FALSE(f.error().empty()) << text;
  }
  // Random texts from the format alphabet: each compiles or fails, quickly.
  std::minstd_rand rng(7);
  const std::string alphabet = "((()))0123456789,,..''\"/:xaifedgh ";
  for (int n = 0; n < 20000; ++n) {
    std::string text = "(";
    for (unsigned k = rng() % 30; k > 0; --k) text.push_back(alphabet[rng() % alphabet.size()]);
    Format f = Format::compile(text);
    EXPECT_TRUE(f.ok() || !f.error().empty());
    // A failed compile must leave at least one op too.
    EXPECT_FALSE(f.ops().empty());
  }
  // The parentheses balance, so the 70 levels of nesting are what gets this refused.
  std::string deep(70, '(');
  deep += "i5" + std::string(70, ')');
  EXPECT_FALSE(Format::compile(deep).ok());
  // Outside literals, blanks and letter case do not matter, and a slash needs no commas around it.
  EXPECT_TRUE(Format::compile(" ( 1X , A , ( 1x , 5G15.7 ) ) ").ok());
  EXPECT_TRUE(Format::compile("(/'a'/)").ok());
}

}  // namespace
