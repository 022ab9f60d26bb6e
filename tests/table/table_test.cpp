// The table reader against tables as pandas (to_csv, index=False) and R
// (write.csv, write.table) write them: each case read whole and in blocks
// of a few bytes (so every value and quote is cut somewhere) must give the
// design written beside it, or the message it names; gzip data must give
// what their plain twin gives.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <zlib.h>

#include "skewreg/table.hpp"
#include "table_internal.hpp"

namespace {

using skewreg::Design;
using skewreg::Header;
using skewreg::MissingPolicy;
using skewreg::Problem;
using skewreg::TableOptions;

// The first entry matters: its reading supplies the message that the readings with the other sizes
// must repeat word for word. A size of 1 cuts the input between any two neighbouring bytes, so a
// quote pair, a CR LF or a multi-byte character is also split.
constexpr std::size_t BLOCKS[] = {skewreg::table::READ_BLOCK, 1, 2, 5, 64};

// Serves a string held in memory through the reader's byte source interface, so that a test
// decides how many bytes arrive at a time. It keeps a view and no copy: the text must outlive the
// object.
class Text final : public skewreg::table::ByteSource {
 public:
  explicit Text(std::string_view t) : t_(t) {}
  // Hands out the next bytes, at most `size`, and returns their count; 0 marks the end of the
  // input. For the text "1,2\n" and a size of 3 the calls return 3, 1 and then 0. It has no way to
  // fail, so the message argument stays untouched.
  std::ptrdiff_t read(char* to, std::size_t size, std::string&) override {
    const std::size_t n = std::min(size, t_.size());
    std::memcpy(to, t_.data(), n);
    // Moves the view past what was copied. Without this step the same bytes would come again on
    // the next call and the end would not be reached.
    t_.remove_prefix(n);
    return static_cast<std::ptrdiff_t>(n);
  }

 private:
  std::string_view t_;
};

// A new source is built for each call, so every reading starts at the first byte of the text. The
// name "t.csv" is what the expected messages begin with. The returned Problem tests true when the
// read failed.
Problem read(std::string_view text, const TableOptions& o, Design& d, std::size_t block) {
  Text src(text);
  return skewreg::table::read_design_from(src, "t.csv", o, d, block);
}

// One row of the table test. A non-empty `error` makes it a failure case, in which `names` and
// `columns` are not looked at. If `error` and `names` are both empty, success of the read is all
// that is checked.
struct Case {
  std::string label;
  std::string text;
  TableOptions options;
  // Covariate names, then the response's; the covariate columns, then the
  // response column (the constant is checked apart).
  std::vector<std::string> names;
  // One inner vector per design column, holding the records kept and not those dropped. columns[j]
  // is compared with column j + 1 of the design, since column 0 there is the constant. With an
  // offset the last vector holds the response less the offset.
  std::vector<std::vector<double>> columns;
  std::string error;  // a part of the message; empty: the read succeeds
};

// This and the next builders set one option and leave the others at their defaults, so a case
// shows just what it departs from.
TableOptions formula(std::string f) {
  TableOptions o;
  o.formula = std::move(f);
  return o;
}
TableOptions response(std::string r) {
  TableOptions o;
  o.response = std::move(r);
  return o;
}
TableOptions predictors(std::vector<std::string> p) {
  TableOptions o;
  o.predictors = std::move(p);
  return o;
}
TableOptions covariates(std::int32_t k) {
  TableOptions o;
  o.covariates = k;
  return o;
}
// Takes the options by value, so it can wrap another builder, as in drop(formula("y ~ x")), or
// stand alone on the defaults.
TableOptions drop(TableOptions o = {}) {
  o.missing = MissingPolicy::drop;
  return o;
}

// The bytes of a literal, NUL bytes included.
template <std::size_t N>
std::string bytes(const char (&literal)[N]) {
  // The array length N counts the terminating NUL, hence N - 1. The length must be passed: a
  // string built from the pointer alone would end at the first NUL, and the UTF-16 and UTF-32
  // cases would shrink to a byte or a few.
  return std::string(literal, N - 1);
}

std::string many_levels(int count) {
  std::string t = "g,y\n";
  for (int i = 0; i < count; ++i) t += "L" + std::to_string(i) + "," + std::to_string(i) + "\n";
  return t;
}

// The list is built on the first call and kept in a function-local static, so it is ready when the
// test suite is instantiated during static initialization, whatever the order. Tests refer to a
// case by its index, and the index is part of the test's name: a case inserted in the middle
// renumbers those after it.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = [] {
    std::vector<Case> c;
    // With default options the last column is the response and the columns before it are the
    // covariates, in file order.
    c.push_back({"pandas numbers",
                 "a,b,y\n1,2,3\n4.5,-5e-1,6\n",
                 {},
                 {"a", "b", "y"},
                 {{1, 4.5}, {2, -0.5}, {3, 6}},
                 ""});
    // The column with an empty name holds row names and stays out. Level "a" sorts first and
    // becomes the baseline, so one indicator for "b" remains. It stands before x although the
    // formula names x first. The third record goes because its y is NA, which leaves 0, 1, 0 from
    // the levels a, b, a.
    c.push_back(
        {"R write.csv with row names, text factor, NA dropped",
         "\"\",\"x\",\"g\",\"y\"\n\"1\",1.5,\"a\",2\n\"2\",2.5,\"b\",3\n\"3\",3.5,\"a\",NA\n"
         "\"4\",4.5,\"a\",5\n",
         drop(formula("y ~ x + g")),
         {"g[T.b]", "x", "y"},
         {{0, 1, 0}, {1.5, 2.5, 4.5}, {2, 3, 5}},
         ""});
    // An empty first header name marks the index column, which the default choice of covariates
    // passes over.
    c.push_back({"pandas with the index, row names left out",
                 ",x,y\n0,1,2\n1,3,4\n",
                 {},
                 {"x", "y"},
                 {{1, 3}, {2, 4}},
                 ""});
    // No header is named "1", so the text is taken as a column number. A column chosen this way is
    // used even though its name is empty, and it gets the name x1.
    c.push_back({"row names chosen by number",
                 ",x,y\n0,1,2\n1,3,4\n",
                 predictors({"1", "x"}),
                 {"x1", "x", "y"},
                 {{0, 1}, {1, 3}, {2, 4}},
                 ""});
    c.push_back(
        {"R NA refused by default",
         "\"x\",\"y\"\n1,2\n3,NA\n",
         {},
         {},
         {},
         "t.csv, line 3, column \"y\": a missing value \"NA\"; records with a missing value "
         "can be dropped"});
    c.push_back({"pandas empty field refused",
                 "x,y\n1,2\n,4\n",
                 {},
                 {},
                 {},
                 "line 3, column \"x\": a missing value \"\""});
    // Blanks inside quotes belong to the name, so the predictor must be given as " my x " with
    // them. The blanks around the unquoted y are removed.
    c.push_back({"header with blanks and quotes",
                 "\" my x \" , y \n1,2\n3,4\n",
                 predictors({" my x "}),
                 {" my x ", "y"},
                 {{1, 3}, {2, 4}},
                 ""});
    c.push_back({"quoted separators, doubled quotes and line breaks in an unused column",
                 "id,note,x,y\n1,\"a, b \"\"q\"\"\nline 2\",1,2\n2,plain,3,4\n",
                 formula("y ~ x"),
                 {"x", "y"},
                 {{1, 3}, {2, 4}},
                 ""});
    // The doubled quotes decode to the level a,"b" with its comma. It sorts before c and is the
    // baseline, which leaves one indicator column, for c.
    c.push_back({"quoted text levels with separators and quotes",
                 "g,y\n\"a,\"\"b\"\"\",1\nc,2\n\"a,\"\"b\"\"\",3\n",
                 {},
                 {"g[T.c]", "y"},
                 {{0, 1, 0}, {1, 2, 3}},
                 ""});
    c.push_back({"CR LF line ends", "x,y\r\n1,2\r\n3,4\r\n", {}, {"x", "y"}, {{1, 3}, {2, 4}}, ""});
    // The three mark bytes must be taken off before the header is split; otherwise they would
    // become part of the first name and it would not equal "x".
    c.push_back(
        {"byte-order mark", "\xEF\xBB\xBFx,y\n1,2\n3,4\n", {}, {"x", "y"}, {{1, 3}, {2, 4}}, ""});
    // The byte E9 followed by a comma is not valid UTF-8, so the header is taken as Latin-1 and
    // the name is converted: E9 becomes the two bytes C3 A9.
    c.push_back({"Latin-1 header",
                 "caf\xE9,y\n1,2\n3,4\n",
                 {},
                 {"caf\xC3\xA9", "y"},
                 {{1, 3}, {2, 4}},
                 ""});
    // The counterpart of the case before: C3 A9 is valid UTF-8 already, and converting it again as
    // Latin-1 would turn two bytes into four.
    c.push_back({"UTF-8 header kept",
                 "caf\xC3\xA9,y\n1,2\n3,4\n",
                 {},
                 {"caf\xC3\xA9", "y"},
                 {{1, 3}, {2, 4}},
                 ""});
    // TRUE and FALSE are text levels here, not numbers. FALSE sorts first and is the baseline, so
    // the indicator is 1 on the TRUE records: 1, 0, 1.
    c.push_back({"boolean column as a factor",
                 "flag,y\nTRUE,1\nFALSE,2\nTRUE,3\n",
                 {},
                 {"flag[T.TRUE]", "y"},
                 {{1, 0, 1}, {1, 2, 3}},
                 ""});
    c.push_back({"response first, chosen by name",
                 "y,x\n1,2\n3,4\n",
                 response("y"),
                 {"x", "y"},
                 {{2, 4}, {1, 3}},
                 ""});
    // Each of these values would matter in a used column: 1e400 is out of range, 2020-01 beside it
    // is text, and the empty z is a missing value, which the default options refuse. The formula
    // leaves both columns out, so the read succeeds.
    c.push_back({"unused columns never interpreted",
                 "name,x,z,y\n1e400,1,\"a\",2\n2020-01,3,,4\n",
                 formula("y ~ x"),
                 {"x", "y"},
                 {{1, 3}, {2, 4}},
                 ""});
    // The first value settles whether a column holds numbers or text, and a later value of the
    // other sort is an error. The message gives both places, so the user sees which value set the
    // kind.
    c.push_back({"2020-01 is text among numbers",
                 "d,y\n1,1\n2020-01,2\n",
                 {},
                 {},
                 {},
                 "line 3, column \"d\": \"2020-01\" is text in a column of numbers (first number "
                 "\"1\" on line 2)"});
    c.push_back({"a number among text",
                 "d,y\nabc,1\n12,2\n",
                 {},
                 {},
                 {},
                 "line 3, column \"d\": \"12\" is a number in a column of text (first text \"abc\" "
                 "on line 2)"});
    // The message is the proof that these spellings are text: a column of text with one distinct
    // value has a single level and is refused, while a column of equal numbers would not be
    // refused for that. Both records therefore repeat the same values.
    c.push_back({"not numbers: 1-5, 1+5, 0x10, inf",
                 "a;b;c;d;y\n1-5;1+5;0x10;inf;1\n"
                 "1-5;1+5;0x10;inf;2\n",
                 {},
                 {"a[T.1-5]", "b", "c", "d", "y"},
                 {},
                 "single level"});
    c.push_back({"tab separated", "x\ty\n1\t2\n3\t4\n", {}, {"x", "y"}, {{1, 3}, {2, 4}}, ""});
    c.push_back({"semicolon separated", "x;y\n1;2\n3;4\n", {}, {"x", "y"}, {{1, 3}, {2, 4}}, ""});
    // A run of blanks and tabs counts as one separator, and blanks at either end of a line open no
    // empty field.
    c.push_back({"blank runs, leading and trailing blanks",
                 "  x   y \n 1  2  \n\t3 4\n",
                 {},
                 {"x", "y"},
                 {{1, 3}, {2, 4}},
                 ""});
    // The records have one field more than the header, which is how write.table marks row names:
    // the first field is set aside and the names apply to the rest.
    c.push_back({"R write.table: blanks, quoted names, row names",
                 "\"x\" \"y\"\n\"1\" 1 2\n\"2\" 3 4\n",
                 {},
                 {"x", "y"},
                 {{1, 3}, {2, 4}},
                 ""});
    // The dot stands for the named columns that are left, so the extra row-name field does not
    // turn into a factor with the levels "a" and "b".
    c.push_back({"R write.table: row names by formula dot",
                 "\"x\" \"y\"\n\"a\" 1 2\n\"b\" 3 4\n",
                 formula("y ~ ."),
                 {"x", "y"},
                 {{1, 3}, {2, 4}},
                 ""});
    // Just one extra field can be row names. Two extra fields are an error, reported at the first
    // record.
    c.push_back({"more fields than the header by two",
                 "x,y\n1,2,3,4\n5,6,7,8\n",
                 {},
                 {},
                 {},
                 "line 2: more fields than the header (2)"});
    c.push_back({"blanks around numbers with commas",
                 "x , y\n 1 , 2 \n3,   4\n",
                 {},
                 {"x", "y"},
                 {{1, 3}, {2, 4}},
                 ""});
    // A D or d exponent counts like an E: 1.5D+03 is 1500 and -2d-1 is -0.2. A leading plus sign
    // and a point with digits on one side only are numbers too.
    c.push_back({"Fortran exponents and signs",
                 "x,y\n1.5D+03,+2\n.5,5.\n-2d-1,1E2\n",
                 {},
                 {"x", "y"},
                 {{1500, 0.5, -0.2}, {2, 5, 100}},
                 ""});
    c.push_back({"out of range",
                 "x,y\n1,2\n1e400,1\n",
                 {},
                 {},
                 {},
                 "line 3, column \"x\": \"1e400\" is out of range for a double"});
    // Too small a number is no error, unlike too large a one: it becomes zero and keeps its sign.
    // The expected -0.0 is told from 0.0 by the sign bit comparison in the test body.
    c.push_back({"underflow to zero",
                 "x,y\n1e-400,1\n-1d-999,2\n",
                 {},
                 {"x", "y"},
                 {{0, -0.0}, {1, 2}},
                 ""});
    // The place reported is where the quote was opened, not the end of the input where its absence
    // was noticed.
    c.push_back({"unterminated quote",
                 "x,y\n1,2\n3,\"4\n",
                 {},
                 {},
                 {},
                 "line 3, column \"y\": a quoted field opened here is not closed"});
    // An unclosed quote is an error in an unused column too, because the end of its record cannot
    // be found.
    c.push_back({"unterminated quote in an unused column",
                 "x,n,y\n1,a,2\n3,\"4,5\n",
                 formula("y ~ x"),
                 {},
                 {},
                 "not closed before the end of the input"});
    c.push_back(
        {"unterminated quote in the header",
         "\n\"x,y\n1,2\n",
         {},
         {},
         {},
         "t.csv, line 2: a quoted field opened here is not closed before the end of the input"});
    c.push_back({"too few fields",
                 "x,y\n1,2\n3\n",
                 {},
                 {},
                 {},
                 "line 3, column \"y\": the record ends after 1 field, before this column"});
    c.push_back({"more fields than the header",
                 "x,y\n1,2\n3,4,5\n",
                 {},
                 {},
                 {},
                 "line 3: more fields than the header (2)"});
    c.push_back({"text after a closing quote",
                 "x,y\n\"1\"2,3\n",
                 {},
                 {},
                 {},
                 "text after the closing quote"});
    // The dot expands to the columns not named so far, without the response and in file order.
    // After c it adds a and b, so the design reads c, a, b, then y.
    c.push_back({"formula with every other column",
                 "a,b,y,c\n1,2,3,4\n5,6,7,8\n",
                 formula("y ~ c + ."),
                 {"c", "a", "b", "y"},
                 {{4, 8}, {1, 5}, {2, 6}, {3, 7}},
                 ""});
    c.push_back({"formula with backquoted names and the constant",
                 "age years,y\n1,2\n3,4\n",
                 formula("y ~ 1 + `age years`"),
                 {"age years", "y"},
                 {{1, 3}, {2, 4}},
                 ""});
    c.push_back(
        {"formula term log(z) of a negative z",
         "x,y,z\n1,2,3\n4,5,-6\n",
         formula("y ~ x + log(z)"),
         {},
         {},
         "t.csv, line 3, column \"z\" = -6: the term \"log(z)\" cannot take this value: log of a "
         "number that is not positive"});
    // The product x:z is 1 * 3 = 3 and 4 * 6 = 24; I(x - z) is 1 - 3 = -2 and 4 - 6 = -2. The
    // names of the terms become the names of the covariates.
    c.push_back({"formula terms a:b and I()",
                 "x,y,z\n1,2,3\n4,5,6\n",
                 formula("y ~ x:z + I(x - z)"),
                 {"x:z", "I(x - z)", "y"},
                 {{3, 24}, {-2, -2}, {2, 5}},
                 ""});
    c.push_back({"formula term bs()",
                 "x,y,z\n1,2,3\n",
                 formula("y ~ bs(x, 2)"),
                 {},
                 {},
                 "the term \"bs(x, 2)\" calls the function \"bs\", which is not known"});
    // The offset is taken from the response: 3 - 0.5 and 4 - 1.5 are both 2.5. The column itself
    // does not enter the design.
    c.push_back({"offset option with predictors",
                 "x,o,y\n1,0.5,3\n2,1.5,4\n",
                 [] {
                   TableOptions o = predictors({"x"});
                   o.response = "y";
                   o.offset = "o";
                   return o;
                 }(),
                 {"x", "y"},
                 {{1, 2}, {2.5, 2.5}},
                 ""});
    // No predictors are named here, so the covariates are the remaining columns, and the offset
    // column must not be among them.
    c.push_back({"offset left out of the default covariates",
                 "x,o,y\n1,0.5,3\n2,1.5,4\n",
                 [] {
                   TableOptions o;
                   o.offset = "o";
                   return o;
                 }(),
                 {"x", "y"},
                 {{1, 2}, {2.5, 2.5}},
                 ""});
    c.push_back({"offset of text",
                 "x,o,y\n1,a,3\n2,b,4\n",
                 [] {
                   TableOptions o;
                   o.offset = "o";
                   return o;
                 }(),
                 {},
                 {},
                 "column \"o\" is the offset and must hold numbers"});
    // Factor n has the levels 1, 2 and 3. With 2 as the reference, the indicators are for 1 and 3,
    // and the record with n = 2 has 0 in both. The factor's columns come before x, against the
    // order of the formula.
    c.push_back({"formula with a numeric factor and its reference",
                 "n,x,y\n1,5,1\n2,6,2\n3,7,4\n",
                 [] {
                   TableOptions o = formula("y ~ x + n");
                   o.factors = {"n"};
                   o.references = {{"n", "2"}};
                   return o;
                 }(),
                 {"n[T.1]", "n[T.3]", "x", "y"},
                 {{1, 0, 0}, {0, 0, 1}, {5, 6, 7}, {1, 2, 4}},
                 ""});
    // The name check applies to formula designs as well. A covariate called sigma could not be
    // told from the parameter of that name.
    c.push_back({"formula design column named like a parameter",
                 "sigma,x,y\n1,1,2\n3,2,4\n",
                 formula("y ~ sigma + log(x)"),
                 {},
                 {},
                 "the design's column \"sigma\" has the name of the model's parameter \"sigma\""});
    c.push_back({"offset option",
                 "x,o,y\n1,0.5,3\n2,1.5,4\n",
                 [] {
                   TableOptions o = formula("y ~ x");
                   o.offset = "o";
                   return o;
                 }(),
                 {"x", "y"},
                 {{1, 2}, {2.5, 2.5}},
                 ""});
    // Adds the weight column "w" to the given options. It works on a copy, so it can wrap the
    // defaults or a formula.
    const auto weighted = [](TableOptions o) {
      o.weights = "w";
      return o;
    };
    // A weight of 0 drops its record even though the policy for missing values is the default one,
    // which drops nothing. The records 1, 3 and 5, 6 stay.
    c.push_back({"weights left out of the default covariates, weight 0 dropped",
                 "x,w,y\n1,2,3\n2,0,4\n5,1,6\n",
                 weighted({}),
                 {"x", "y"},
                 {{1, 5}, {3, 6}},
                 ""});
    // The second record has weight 0 and goes. Level b stays in the design because the last record
    // carries it too, so the indicator over the three records kept is 0, 0, 1.
    c.push_back({"weights beside a factor and every other column",
                 "g,x,w,y\na,1,1,2\nb,2,0,3\na,3,2,5\nb,4,1,1\n",
                 weighted(formula("y ~ .")),
                 {"g[T.b]", "x", "y"},
                 {{0, 0, 1}, {1, 3, 4}, {2, 5, 1}},
                 ""});
    c.push_back({"weights of text",
                 "x,w,y\n1,a,3\n2,b,4\n",
                 weighted({}),
                 {},
                 {},
                 "column \"w\" is the weights and must hold numbers"});
    c.push_back(
        {"negative weight",
         "x,w,y\n1,1,3\n2,-1.5,4\n",
         weighted({}),
         {},
         {},
         "t.csv: line 3, column \"w\": the weight \"-1.5\" is negative; weights are 0 or more"});
    c.push_back({"every weight 0",
                 "x,w,y\n1,0,3\n2,0,4\n",
                 weighted({}),
                 {},
                 {},
                 "every record has weight 0 (column \"w\")"});
    c.push_back({"weights as the response",
                 "x,w\n1,0\n2,1\n",
                 weighted(response("w")),
                 {},
                 {},
                 "column \"w\" is the response and cannot be the weights too"});
    c.push_back({"weights named in the formula",
                 "x,w,y\n1,1,3\n2,1,4\n",
                 weighted(formula("y ~ x + w")),
                 {},
                 {},
                 "column \"w\" is the weights and cannot be named in the formula too"});
    c.push_back({"weights among the predictors",
                 "x,w,y\n1,1,3\n2,1,4\n",
                 weighted(predictors({"x", "w"})),
                 {},
                 {},
                 "column \"w\" is the weights and cannot be a covariate too"});
    c.push_back({"unknown name",
                 "x,y\n1,2\n",
                 predictors({"z"}),
                 {},
                 {},
                 "predictor \"z\": no column of that name; the columns are \"x\", \"y\""});
    // The names are searched before the text is read as a number. "1" is the name of the second
    // column, with the values 1 and 2; as a column number it would have picked the first column,
    // which holds text.
    c.push_back({"header name wins over a number",
                 "2,1,y\na,1,1\nb,2,2\n",
                 predictors({"1"}),
                 {"1", "y"},
                 {{1, 2}, {1, 2}},
                 ""});
    // Without a header the covariates are named by their place in the design and not in the file,
    // so column 3, the one covariate, is called x1.
    c.push_back({"columns by number without a header",
                 "1,2,3\n4,5,6\n",
                 [] {
                   TableOptions o;
                   o.response = "1";
                   o.predictors = {"3"};
                   return o;
                 }(),
                 {"x1", "y"},
                 {{3, 6}, {1, 4}},
                 ""});
    c.push_back({"a name without a header",
                 "1,2\n3,4\n",
                 predictors({"x"}),
                 {},
                 {},
                 "the table has no header line"});
    c.push_back({"parameter name as covariate",
                 "sigma,y\n1,2\n3,4\n",
                 {},
                 {},
                 {},
                 "column \"sigma\" has the name of the model's parameter \"sigma\"; rename"});
    // "x" and "1" are two spellings of the same column, so duplicates are looked for after names
    // and numbers have been resolved to columns.
    c.push_back({"duplicate covariate",
                 "x,y\n1,2\n",
                 predictors({"x", "1"}),
                 {},
                 {},
                 "column \"x\" is named more than once as a covariate"});
    c.push_back({"response as covariate",
                 "x,y\n1,2\n",
                 [] {
                   TableOptions o = predictors({"x", "y"});
                   o.response = "y";
                   return o;
                 }(),
                 {},
                 {},
                 "column \"y\" is the response and cannot be a covariate too"});
    // The response need not be the last column. With z taken as a predictor, the last column that
    // is left is y.
    c.push_back({"response: the last column not a predictor",
                 "x,y,z\n1,2,3\n4,5,6\n",
                 predictors({"z"}),
                 {"z", "y"},
                 {{3, 6}, {2, 5}},
                 ""});
    // K = 1 uses two columns, one covariate and then the response. Columns 3 and 4 are ignored.
    c.push_back({"covariates K reads the first K+1 columns",
                 "1 2 3 4\n5 6 7 8\n",
                 covariates(1),
                 {"x1", "y"},
                 {{1, 5}, {2, 6}},
                 ""});
    c.push_back({"covariates K too many", "1 2\n", covariates(2), {}, {}, "need 3 columns"});
    // With K = 0 the first column is the response, and the design holds the constant and nothing
    // else beside it.
    c.push_back({"covariates 0", "1 2\n3 4\n", covariates(0), {"y"}, {{1, 3}}, ""});
    c.push_back({"first N records",
                 "x,y\n1,2\n3,4\n5,6\n",
                 [] {
                   TableOptions o;
                   o.records = 2;
                   return o;
                 }(),
                 {"x", "y"},
                 {{1, 3}, {2, 4}},
                 ""});
    // A first line made up of numbers is a record, not a header, so both lines are data. The next
    // case forces the same line to be a header and is left with one record.
    c.push_back({"no header detected", "1,2\n3,4\n", {}, {"x1", "y"}, {{1, 3}, {2, 4}}, ""});
    c.push_back({"header forced",
                 "1,2\n3,4\n",
                 [] {
                   TableOptions o;
                   o.header = Header::present;
                   return o;
                 }(),
                 {"1", "2"},
                 {{3}, {4}},
                 ""});
    // When the header is denied, "x,y" is the first record and its y is a text in the response.
    // There is no name to report, so the message gives the column's number.
    c.push_back({"header forced absent",
                 "x,y\n1,2\n",
                 [] {
                   TableOptions o;
                   o.header = Header::absent;
                   return o;
                 }(),
                 {},
                 {},
                 "line 1, column 2: the response must be a number, not \"y\""});
    // The values 2, 1, 3, 2 with reference 2 give indicators for 1 and 3: record two has 1 in the
    // first, record three has 1 in the second, and the two records with 2 have 0 in both.
    c.push_back({"numeric factor with a reference",
                 "g,y\n2,1\n1,2\n3,3\n2,4\n",
                 [] {
                   TableOptions o;
                   o.factors = {"g"};
                   o.references = {{"g", "2"}};
                   return o;
                 }(),
                 {"g[T.1]", "g[T.3]", "y"},
                 {{0, 1, 0, 0}, {0, 0, 1, 0}, {1, 2, 3, 4}},
                 ""});
    // Levels of a numeric factor are ordered by value: 1e-05 comes before 2.5. The reference "2"
    // must find its level although other values of the column are written with a point or an
    // exponent.
    c.push_back({"numeric factor of floats, one written without a point",
                 "h,y\n2.5,1\n2,2\n1e-05,3\n2,4\n",
                 [] {
                   TableOptions o;
                   o.factors = {"h"};
                   o.references = {{"h", "2"}};
                   return o;
                 }(),
                 {"h[T.1e-05]", "h[T.2.5]", "y"},
                 {{0, 0, 1, 0}, {1, 0, 0, 0}, {1, 2, 3, 4}},
                 ""});
    c.push_back({"text factor with a reference",
                 "g,y\nb,1\na,2\nc,3\n",
                 [] {
                   TableOptions o;
                   o.references = {{"g", "c"}};
                   return o;
                 }(),
                 {"g[T.a]", "g[T.b]", "y"},
                 {{0, 1, 0}, {1, 0, 0}, {1, 2, 3}},
                 ""});
    c.push_back(
        {"reference level missing",
         "g,y\nb,1\na,2\n",
         [] {
           TableOptions o;
           o.references = {{"g", "z"}};
           return o;
         }(),
         {},
         {},
         "column \"g\": no level \"z\" to take as the reference; the levels are \"a\", \"b\""});
    // Naming a reference does not turn a numeric column into a factor by itself; the column must
    // be listed in `factors` as well.
    c.push_back({"reference for a numeric column",
                 "g,y\n1,1\n2,2\n",
                 [] {
                   TableOptions o;
                   o.references = {{"g", "1"}};
                   return o;
                 }(),
                 {},
                 {},
                 "is numeric: a reference level needs it coded as a factor"});
    // No names are given, so the test body stops after checking that the read succeeds. This case
    // and the next one enclose the limit from both sides.
    c.push_back({"1000 levels allowed", many_levels(1000), {}, {}, {}, ""});
    c.push_back({"1001 levels refused",
                 many_levels(1001),
                 {},
                 {},
                 {},
                 "line 1002, column \"g\": a text column with more than 1000 levels (the next one "
                 "\"L1000\")"});
    c.push_back({"text response",
                 "x,y\n1,a\n2,b\n",
                 {},
                 {},
                 {},
                 "line 2, column \"y\": the response must be a number, not \"a\""});
    // The value is 50 letters and one accented character. The message keeps 40 letters and adds
    // three dots, so a long value cannot flood it.
    c.push_back({"long value cut in the message",
                 "x,y\n1,2\n" + std::string(50, 'a') + "\xC3\xA9,3\n",
                 {},
                 {},
                 {},
                 "\"" + std::string(40, 'a') + "...\" is text"});
    // The expected text holds a backslash, an x and two digits in place of each control byte.
    // Printed raw, the escape byte would act on the user's terminal.
    c.push_back({"control bytes escaped",
                 "x,y\n1,2\n\x1b[31m\x07,3\n",
                 {},
                 {},
                 {},
                 "\"\\x1b[31m\\x07\" is text"});
    // C2 9B is the UTF-8 form of the control character U+009B, so a test for single low bytes
    // would miss it. The literal is split because a hex escape takes as many hex digits as follow,
    // and the "31" would become part of it.
    c.push_back({"C1 control in UTF-8 escaped",
                 "x,y\n1,2\n\xC2\x9B"
                 "31m,3\n",
                 {},
                 {},
                 {},
                 "\"\\xc2\\x9b31m\" is text"});
    c.push_back({"missing values dropped, counted",
                 "x,y\n1,2\nNA,3\n4,\n5,6\n.,7\nnull,1\nNULL,1\nNaN,1\nnan,1\n",
                 drop(),
                 {"x", "y"},
                 {{1, 5}, {2, 6}},
                 ""});
    c.push_back({"every record dropped",
                 "x,y\nNA,1\n",
                 drop(),
                 {},
                 {},
                 "every one of the 1 records has a missing value"});
    // A line that is empty or blank is no record at all. Were it taken for one with missing
    // values, the default policy would refuse the table.
    c.push_back({"empty lines and trailing blank lines",
                 "\n\nx,y\n\n1,2\n   \n3,4\n\n \n",
                 {},
                 {"x", "y"},
                 {{1, 3}, {2, 4}},
                 ""});
    c.push_back({"empty input", "", {}, {}, {}, "t.csv: holds no records"});
    c.push_back({"header only", "x,y\n", {}, {}, {}, "t.csv: holds no records"});
    // The clash shows after coding: factor g yields an indicator g[T.b], which is the name the
    // header gives to the second column.
    c.push_back({"two covariates coded to one name",
                 "g,g[T.b],y\na,1,1\nb,2,2\n",
                 {},
                 {},
                 {},
                 "two covariates of the design are named \"g[T.b]\""});
    // The value is 5 bytes over the limit of 1 MiB.
    c.push_back({"a value longer than 1 MiB",
                 "x,y\n" + std::string((1 << 20) + 5, '7') + ",1\n",
                 {},
                 {},
                 {},
                 "line 2, column \"x\": a value longer than 1 MiB"});
    // The limit on the length of a value does not apply to a column the formula leaves out: 3 MiB
    // pass. The line break inside the quotes and the empty n of the second record do no harm
    // either.
    c.push_back({"a long unused quoted field is skipped",
                 "n,x,y\n\"" + std::string(3 << 20, 'q') + "\n\",1,2\n,3,4\n",
                 formula("y ~ x"),
                 {"x", "y"},
                 {{1, 3}, {2, 4}},
                 ""});
    c.push_back({"a long unused unquoted field is skipped",
                 "n,x,y\n" + std::string(3 << 20, 'q') + ",1,2\n,3,4\n",
                 formula("y ~ x"),
                 {"x", "y"},
                 {{1, 3}, {2, 4}},
                 ""});
    // The quoted break must not end the header line, even when a run of empty lines comes first.
    // It stays in the column's name.
    c.push_back({"empty lines before a header with a quoted line break",
                 std::string(20, '\n') + "\"a\nb\",y\n1,2\n3,4\n",
                 {},
                 {"a\nb", "y"},
                 {{1, 3}, {2, 4}},
                 ""});
    c.push_back({"first line longer than the sample",
                 "x," + std::string(5 << 20, '1') + "\n",
                 {},
                 {},
                 {},
                 "t.csv, line 1: a value longer than 1 MiB"});
    c.push_back({"a covariate named like the response",
                 "y,y\n1,2\n3,4\n",
                 {},
                 {},
                 {},
                 "t.csv: column 1 and column 2, the response, are both named \"y\"; rename one"});
    // A response without a name is called y, so it collides with the covariate whose header is y.
    // The empty first column holds row names and plays no part.
    c.push_back({"a covariate named y beside an unnamed response",
                 ",y,\n0,1,2\n1,3,4\n",
                 {},
                 {},
                 {},
                 "column 2 and column 3, the response, are both named \"y\""});
    // Every value with a decimal comma: the header is still told apart.
    c.push_back(
        {"decimal commas in a semicolon table",
         "a;y\n1,5;2,5\n2,5;3,5\n",
         {},
         {},
         {},
         "t.csv, line 2, column \"a\": \"1,5\" has a decimal comma: decimal commas are not read"});
    c.push_back({"a decimal comma in the response of a tab table",
                 "a\ty\n1\t2\n2\t-0,5e1\n",
                 {},
                 {},
                 {},
                 "line 3, column \"y\": \"-0,5e1\" has a decimal comma"});
    // Inside quotes the comma is not a separator, so the fields are the texts "1,5" and "2,5". In
    // a comma table they are levels and not misread decimals; the first is the baseline.
    c.push_back({"a quoted decimal comma in a comma table is text",
                 "g,y\n\"1,5\",1\n\"2,5\",2\n",
                 {},
                 {"g[T.2,5]", "y"},
                 {{0, 1}, {1, 2}},
                 ""});
    c.push_back({"line ends of carriage returns alone",
                 "x,y\r1,2\r3,4\r",
                 {},
                 {"x", "y"},
                 {{1, 3}, {2, 4}},
                 ""});
    // A carriage return inside quotes is a line break like any other and is stored as "\n" in the
    // name. The last record has no line end and is read all the same.
    c.push_back({"carriage returns alone, empty lines, a quoted break",
                 "\"a\rb\",y\r\r1,2\r\r3,4",
                 {},
                 {"a\nb", "y"},
                 {{1, 3}, {2, 4}},
                 ""});
    // The literal is broken before the digits 1 and 2 since "\0" directly followed by an octal
    // digit would be read as one longer escape, and the NUL would be lost.
    c.push_back(
        {"UTF-16, little-endian, byte-order mark",
         bytes("\xFF\xFEx\0,\0y\0\n\0"
               "1\0,\0"
               "2\0\n\0"),
         {},
         {},
         {},
         "t.csv: is UTF-16 (little-endian) text (told by its byte-order mark); tables are "
         "read as UTF-8 (or Latin-1): convert it first, e.g. with iconv -f UTF-16LE -t UTF-8"});
    // There is no mark here, so the byte order must come from the position of the NUL bytes:
    // before each character they mean big-endian, after it little-endian.
    c.push_back({"UTF-16, big-endian, no mark",
                 bytes("\0x\0,\0y\0\n\0"
                       "1\0,\0"
                       "2\0\n"),
                 {},
                 {},
                 {},
                 "is UTF-16 (big-endian) text (told by its NUL bytes)"});
    c.push_back({"UTF-32, little-endian, no mark",
                 bytes("x\0\0\0,\0\0\0y\0\0\0\n\0\0\0"),
                 {},
                 {},
                 {},
                 "is UTF-32 (little-endian) text (told by its NUL bytes)"});
    c.push_back({"UTF-32, big-endian, byte-order mark",
                 bytes("\0\0\xFE\xFF\0\0\0x\0\0\0\n"),
                 {},
                 {},
                 {},
                 "is UTF-32 (big-endian) text (told by its byte-order mark)"});
    c.push_back({"a header line longer than the sample, after an empty line",
                 "\n" +
                     [] {
                       std::string names;
                       while (names.size() <= (std::size_t{5} << 20)) {
                         names += "name" + std::to_string(names.size()) + ",";
                       }
                       return names;
                     }() +
                     "y\n1,2\n",
                 {},
                 {},
                 {},
                 "t.csv, line 2: a header line longer than 4 MiB (\"name0,name6,"});
    // A first line of numbers is not called a header, so the message speaks of a line and not of a
    // header line.
    c.push_back({"a line of numbers longer than the sample",
                 [] {
                   std::string values;
                   while (values.size() <= (std::size_t{5} << 20)) values += "12345,";
                   return values;
                 }() +
                     "6\n",
                 {},
                 {},
                 {},
                 "t.csv, line 1: a line longer than 4 MiB (\"12345,12345,"});
    // At 2 MiB the line as a whole is within the limit of 4 MiB; it is the one name that exceeds
    // its own limit of 1 MiB.
    c.push_back({"a header name longer than 1 MiB",
                 std::string(2 << 20, 'n') + ",y\n1,2\n",
                 {},
                 {},
                 {},
                 "t.csv, line 1: a column name longer than 1 MiB in the header line (\"nnnn"});
    c.push_back({"a header line longer than the sample, after empty lines",
                 "\n\nx," + std::string(5 << 20, 'n') + "\n1,2\n",
                 {},
                 {},
                 {},
                 "t.csv, line 3: a column name longer than 1 MiB in the header line (\"nnnn"});
    return c;
  }();
  return all;
}

// The parameter is an index into cases() and not a Case, so a test is named and found by its
// number.
class Tables : public ::testing::TestWithParam<std::size_t> {};

// Reads one case once per block size. A failure must give an input error whose message contains
// the expected part; a success must give the design value by value. Either outcome has to be the
// same for all the sizes, since the way the input is cut must not show in the result.
TEST_P(Tables, DesignOrMessage) {
  const Case& c = cases()[GetParam()];
  std::string first_message;
  for (const std::size_t block : BLOCKS) {
    // The long cases only whole and in blocks of 64 bytes and more.
    if (c.text.size() > 100000 && block < 64) continue;
    SCOPED_TRACE(c.label + ", block " + std::to_string(block));
    Design d;
    const Problem p = read(c.text, c.options, d, block);
    if (!c.error.empty()) {
      ASSERT_TRUE(p) << "read succeeded";
      EXPECT_EQ(p.status, skewreg::Status::input_error);
      EXPECT_NE(p.message.find(c.error), std::string::npos) << p.message;
      // A message is one line even when the value or name it quotes contains a line break.
      EXPECT_EQ(p.message.find('\n'), std::string::npos) << p.message;
      // The first reading sets the standard, and the later ones must match the whole message, not
      // just the part that the case names.
      if (first_message.empty()) first_message = p.message;
      EXPECT_EQ(p.message, first_message);
      // After a failed read the design is not inspected; the checks below are for successes.
      continue;
    }
    ASSERT_FALSE(p) << p.message;
    if (c.names.empty()) continue;
    // The last name is the response's, so a case with three names has two covariates.
    const std::size_t k = c.names.size() - 1;
    ASSERT_EQ(d.covariates, static_cast<std::int32_t>(k));
    EXPECT_EQ(d.covariate_names, std::vector<std::string>(c.names.begin(), c.names.end() - 1));
    EXPECT_EQ(d.response_name, c.names.back());
    const auto n = static_cast<std::size_t>(d.records);
    ASSERT_EQ(n, c.columns[0].size());
    const std::span<const double> xy = d.xy();
    // The design is one array, column after column: the ones, k covariates, the response. For the
    // first case, with n = 2 and k = 2, its 8 values are 1, 1, 1, 4.5, 2, -0.5, 3, 6.
    ASSERT_EQ(xy.size(), n * (k + 2));
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(xy[i], 1.0);
    for (std::size_t j = 0; j <= k; ++j) {
      for (std::size_t i = 0; i < n; ++i) {
        EXPECT_EQ(xy[(j + 1) * n + i], c.columns[j][i]) << "column " << j << " row " << i;
        // 0.0 and -0.0 compare equal, so the sign needs a check of its own.
        EXPECT_EQ(std::signbit(xy[(j + 1) * n + i]), std::signbit(c.columns[j][i]));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Tables, ::testing::Range<std::size_t>(0, cases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           std::string s;
                           for (const char ch : cases()[info.param].label) {
                             // GoogleTest allows letters, digits and underscores in a test name,
                             // so other characters of the label are replaced. The cast is needed
                             // because isalnum is undefined for a negative char.
                             s += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           // Labels may become equal once their punctuation is replaced. The index
                           // keeps the names distinct, which GoogleTest requires.
                           return s + "_" + std::to_string(info.param);
                         });

TEST(TableReader, DroppedRecordsAndLines) {
  // Records on lines 2, 4 (dropped), 5-6 (a quoted line break), 7 (dropped), 8.
  const std::string text = "n,x,y\na,1,2\n\nb,NA,3\n\"c\nd\",4,5\ne,6,\nf,7,8\n";
  for (const std::size_t block : BLOCKS) {
    Design d;
    TableOptions o;
    o.missing = MissingPolicy::drop;
    o.formula = "y ~ x";
    ASSERT_FALSE(read(text, o, d, block));
    EXPECT_EQ(d.records, 3);
    EXPECT_EQ(d.records_dropped, 2);
    // Dropped records are listed by their 0-based number among all records read: 1 is the one
    // starting with b, whose x is NA, and 3 the one starting with e, whose y is empty.
    EXPECT_EQ(d.dropped, (std::vector<std::int64_t>{1, 3}));
    const std::int64_t lines[] = {2, 4, 5, 7, 8};
    for (std::int64_t i = 0; i < 5; ++i) EXPECT_EQ(d.line_of(i), lines[i]) << i;
    // With three records kept, positions 0 to 2 hold the ones and 3 to 5 hold x.
    EXPECT_EQ(std::vector<double>(d.xy().begin() + 3, d.xy().begin() + 6),
              (std::vector<double>{1, 4, 7}));
  }
}

// Case weights follow the records the design keeps: a missing weight is
// dropped as any missing value, a record the formula leaves out takes its
// weight with it, and a weight of 0 drops the record, counted apart too.
TEST(TableReader, WeightsFollowTheRecordsKept) {
  const std::string text = "x,w,y\n1,1,2\n-1,2,3\n2,0,4\n3,NA,5\n4,3,6\n";
  // Of the five records, number 1 goes because log(-1) is undefined, number 2 for its weight 0 and
  // number 3 for its missing weight. Numbers 0 and 4 stay, with the weights 1 and 3.
  for (const std::size_t block : BLOCKS) {
    Design d;
    TableOptions o;
    o.missing = MissingPolicy::drop;
    o.formula = "y ~ log(x)";
    o.weights = "w";
    ASSERT_FALSE(read(text, o, d, block));
    EXPECT_EQ(d.records, 2);
    EXPECT_EQ(d.weights, (std::vector<double>{1, 3}));
    EXPECT_EQ(d.weights_name, "w");
    EXPECT_EQ(d.dropped, (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(d.records_dropped, 3);
    // A record with weight 0 is counted twice over: it is one of the three in records_dropped and
    // the one counted here.
    EXPECT_EQ(d.records_zero_weight, 1);
    // Two records and three columns: the ones at 0 and 1, log(x) at 2 and 3, the response from 4
    // on.
    EXPECT_EQ(std::vector<double>(d.xy().begin() + 4, d.xy().end()), (std::vector<double>{2, 6}));
  }
}

TEST(TableReader, UnterminatedQuoteReturnsAnErrorForEveryCut) {
  // The old reader divided by zero here.
  const std::string text = "1 2\n3 \"4";
  // The text has 8 bytes, so nine prefixes are read, from the empty one to the whole. Some of
  // them, such as "1 2\n", may be valid tables, which is why the outcome is not checked in the
  // loop.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    Design d;
    const Problem p = skewreg::read_design_text(text.substr(0, cut), "t", {}, d);
    (void)p;  // no crash, whatever the cut
  }
  Design d;
  const Problem p = skewreg::read_design_text(text, "t", {}, d);
  ASSERT_TRUE(p);
  EXPECT_NE(p.message.find("not closed"), std::string::npos) << p.message;
}

TEST(TableReader, FileAndMessagesNameTheFile) {
  const std::string path = ::testing::TempDir() + "table_test_file.csv";
  {
    // The inner block closes the stream, and so writes the bytes out, before the file is read.
    // Binary mode keeps the line ends as given.
    std::ofstream f(path, std::ios::binary);
    f << "x,y\n1,2\n3,abc\n";
  }
  Design d;
  Problem p = skewreg::read_design(path, {}, d);
  ASSERT_TRUE(p);
  // rfind with a start of 0 can match at the beginning only, so this asks that the message starts
  // with the file's name and the place.
  EXPECT_EQ(p.message.rfind("file \"" + path + "\", line 3, column \"y\"", 0), 0u) << p.message;
  // Removing the file first makes the second read of the same path fail at opening.
  std::remove(path.c_str());
  p = skewreg::read_design(path, {}, d);
  ASSERT_TRUE(p);
  EXPECT_NE(p.message.find("cannot open"), std::string::npos) << p.message;
  // A name of 300 letters is cut after 200 in the message. The first check finds the 200 letters
  // with their dots, the second makes sure that no 201st was printed.
  const std::string long_name(300, 'n');
  p = skewreg::read_design(long_name, {}, d);
  ASSERT_TRUE(p);
  EXPECT_NE(p.message.find(std::string(200, 'n') + "...\""), std::string::npos);
  EXPECT_EQ(p.message.find(std::string(201, 'n')), std::string::npos);
}

TEST(TableReader, SeparatorDetectionAndGiven) {
  struct Sep {
    std::string text;
    char given;
    char used;
  };
  // A given separator of 0 asks for detection. In the third table the commas lie inside the data
  // and the header has a semicolon alone, so the semicolon is used. The last two tables share a
  // header: detection picks the semicolon, but a blank asked for by the caller wins.
  const std::vector<Sep> seps = {
      {"a,b\n1,2\n", 0, ','}, {"a\tb\n1\t2\n", 0, '\t'},         {"a;b\nx,y;2\nz,w;3\n", 0, ';'},
      {"a b\n1 2\n", 0, ' '}, {"a b;c\n1 2;3\n3 4;5\n", 0, ';'}, {"a b;c\n1 2\n", ' ', ' '},
  };
  for (const Sep& s : seps) {
    Design d;
    TableOptions o;
    o.separator = s.given;
    // The header is forced and the columns are chosen by number, so the outcome depends on the
    // separator and not on header detection or on names that change with the split.
    o.header = Header::present;
    o.predictors = {"1"};
    o.response = "2";
    const Problem p = skewreg::read_design_text(s.text, "t", o, d);
    ASSERT_FALSE(p) << s.text << p.message;
    EXPECT_EQ(d.separator, s.used) << s.text;
  }
}

TEST(TableReader, FormulaParser) {
  skewreg::Formula f;
  ASSERT_FALSE(skewreg::parse_formula("STACKLOSS ~ AIRFLOW + WATERTEMP", f));
  EXPECT_EQ(f.response, "STACKLOSS");
  ASSERT_EQ(f.terms.size(), 2u);
  EXPECT_EQ(f.terms[1].name, "WATERTEMP");
  ASSERT_FALSE(skewreg::parse_formula("`y y` ~ . + `a+b`", f));
  EXPECT_EQ(f.response, "y y");
  ASSERT_EQ(f.terms.size(), 2u);
  // The dot is kept as a term of its own, marked every_other. The parser does not know the
  // columns, so expanding it is left to a later step.
  EXPECT_TRUE(f.terms[0].every_other);
  EXPECT_EQ(f.terms[1].name, "a+b");
  // These must fail: a missing side or term, operators that are not taken, a second tilde, an open
  // backquote, a function on the response and an offset term.
  for (const char* bad : {"y", "~ x", "y ~", "y ~ x +", "y ~ a*b", "y ~ I(x^2)", "a ~ b ~ c",
                          "y ~ `x", "log(y) ~ x", "y ~ x + offset(z)"}) {
    EXPECT_TRUE(skewreg::parse_formula(bad, f)) << bad;
  }
  // The same Formula went through all the rejected texts, and its intercept is still the default,
  // true.
  EXPECT_TRUE(f.intercept);
  // "- 1" switches the intercept off and adds no term, so x is the only one.
  ASSERT_FALSE(skewreg::parse_formula("y ~ x - 1", f));
  EXPECT_FALSE(f.intercept);
  ASSERT_EQ(f.terms.size(), 1u);
  EXPECT_EQ(f.terms[0].name, "x");
}

TEST(TableReader, FormulaWithoutIntercept) {
  // Every spelling that removes the intercept gives the design of the
  // covariates and the response alone, with no column of ones.
  const std::string text = "x,y,z\n1,2,3\n4,5,6\n";
  for (const char* spelling :
       {"y ~ x - 1", "y ~ x + -1", "y ~ 0 + x", "y ~ x + 0", "y ~ -1 + x", "y ~ 1 + x - 1"}) {
    SCOPED_TRACE(spelling);
    Design d;
    ASSERT_FALSE(read(text, formula(spelling), d, 1 << 20));
    EXPECT_FALSE(d.has_intercept);
    ASSERT_EQ(d.covariates, 1);
    EXPECT_EQ(d.covariate_names, std::vector<std::string>{"x"});
    EXPECT_EQ(d.terms, std::vector<std::string>{"x"});
    // Two records and two columns, x and then the response. There is no column of ones, so x
    // begins at position 0 and the other offsets move down by one column.
    EXPECT_EQ(std::vector<double>(d.xy().begin(), d.xy().end()), (std::vector<double>{1, 4, 2, 5}));
  }
  Design d;
  ASSERT_FALSE(read(text, formula("y ~ x"), d, 1 << 20));
  EXPECT_TRUE(d.has_intercept);
  // The same table with the intercept: three columns of two values.
  EXPECT_EQ(d.xy().size(), 6u);
}

TEST(TableReader, StandardInputGrowsInChunks) {
  // More records than the first chunk of storage holds, a text factor
  // among them, read from a stream whose size is not known beforehand.
  constexpr int RECORDS = 20000;
  std::string text = "g,x,y\n";
  for (int i = 0; i < RECORDS; ++i) {
    // Every third record, beginning with the first, has level b. That level is met first in the
    // file, yet a is the baseline, since levels are sorted and not taken in order of appearance.
    text += (i % 3 == 0 ? "b," : "a,") + std::to_string(i) + "," + std::to_string(2 * i) + "\n";
  }
  const std::string path = ::testing::TempDir() + "table_test_stdin.csv";
  {
    std::ofstream f(path, std::ios::binary);
    f << text;
  }
  // Puts the file in place of the process's standard input, which the name "-" then reads. The
  // change lasts after this test, so a later test that needs standard input must redirect it
  // again.
  ASSERT_NE(std::freopen(path.c_str(), "rb", stdin), nullptr);
  Design d;
  const Problem p = skewreg::read_design("-", {}, d);
  // Done before the assertions, so the file goes even if one of them ends the test.
  std::remove(path.c_str());
  ASSERT_FALSE(p) << p.message;
  ASSERT_EQ(d.records, RECORDS);
  EXPECT_EQ(d.covariate_names, (std::vector<std::string>{"g[T.b]", "x"}));
  const auto n = static_cast<std::size_t>(RECORDS);
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_EQ(d.xy()[i], 1.0);
    ASSERT_EQ(d.xy()[n + i], i % 3 == 0 ? 1.0 : 0.0) << i;
    ASSERT_EQ(d.xy()[2 * n + i], static_cast<double>(i));
    ASSERT_EQ(d.xy()[3 * n + i], static_cast<double>(2 * i));
  }
  EXPECT_EQ(d.line_of(RECORDS - 1), RECORDS + 1);
}

// gzip data of `text`, as gzip writes them.
std::string gzipped(std::string_view text) {
  // The braces set the allocator fields to null, which zlib takes as a request for its default
  // allocator.
  z_stream z{};
  // 15 is the largest window, and adding 16 tells zlib to write a gzip header and trailer in place
  // of its own.
  constexpr int GZIP_WINDOW_BITS = 15 + 16;
  EXPECT_EQ(
      deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, GZIP_WINDOW_BITS, 8, Z_DEFAULT_STRATEGY),
      Z_OK);
  // deflateBound gives a size that holds the whole output, so a single call with Z_FINISH is
  // enough and must end with Z_STREAM_END.
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
  // zlib declares its input pointer without const but does not write through it, so the cast
  // leaves the caller's text unchanged.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // The buffer was sized for the worst case. The unused tail has to go, as its NUL bytes would
  // count as data after the gzip stream.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Compares the results of two readings. A failed ASSERT here leaves this function but not the
// calling test.
void expect_same_design(const Design& a, const Design& b) {
  EXPECT_EQ(a.records, b.records);
  EXPECT_EQ(a.covariate_names, b.covariate_names);
  EXPECT_EQ(a.response_name, b.response_name);
  EXPECT_EQ(a.dropped, b.dropped);
  ASSERT_EQ(a.xy().size(), b.xy().size());
  // Compares the bytes, so a difference in the sign of zero or in the last bit shows. The sizes
  // must be equal first, or the comparison would run past the shorter array.
  EXPECT_EQ(std::memcmp(a.xy().data(), b.xy().data(), a.xy().size() * sizeof(double)), 0);
  // Runs over the dropped records too, as line_of numbers all the records read.
  for (std::int64_t r = 0; r < a.records + a.records_dropped; ++r)
    ASSERT_EQ(a.line_of(r), b.line_of(r));
}

TEST(TableReader, GzipIsReadAsItsPlainTwin) {
  // Enough records for ranges on several threads, a factor, dropped records.
  std::string text = "g,x,y\n";
  for (int i = 0; i < 3000; ++i) {
    // x is NA when i % 101 is 7, that is for i = 7, 108 and so on up to 2936: 30 records to drop,
    // spread over the whole table.
    text += std::string(i % 3 == 0 ? "b" : "a") + "," + (i % 101 == 7 ? "NA" : std::to_string(i)) +
            "," + std::to_string(i % 17) + ".25\n";
  }
  TableOptions o = drop();
  Design plain;
  ASSERT_FALSE(skewreg::read_design_text(text, "t.csv", o, plain));
  const std::string gz = gzipped(text);
  ASSERT_LT(gz.size(), text.size() / 2);
  // In memory; in a file, on one thread and on eight; on standard input;
  // as two members.
  Design d;
  ASSERT_FALSE(skewreg::read_design_text(gz, "t.csv", o, d));
  expect_same_design(plain, d);
  const std::string path = ::testing::TempDir() + "table_test_gzip.csv.gz";
  const auto write = [&](const std::string& bytes) {
    // The stream is a temporary, so it is closed at the end of the statement and the next read
    // sees the complete file.
    std::ofstream(path, std::ios::binary) << bytes;
  };
  write(gz);
  for (const std::int32_t threads : {1, 8}) {
    // The option is changed in place, so the reads below still ask for eight threads.
    o.threads = threads;
    Design f;
    ASSERT_FALSE(skewreg::table::read_file(path, o, f, 1));
    expect_same_design(plain, f);
  }
  ASSERT_NE(std::freopen(path.c_str(), "rb", stdin), nullptr);
  Design piped;
  ASSERT_FALSE(skewreg::read_design("-", o, piped));
  expect_same_design(plain, piped);
  // A gzip file may consist of several members, whose contents are joined. The cut at byte 1000
  // pays no heed to record ends, so a record may begin in one member and end in the next.
  write(gzipped(text.substr(0, 1000)) + gzipped(text.substr(1000)));
  Design two;
  ASSERT_FALSE(skewreg::read_design(path, o, two));
  expect_same_design(plain, two);
  // Cut short, followed by bytes that are not gzip data, damaged.
  std::string damaged = gz;
  // Inverts all the bits of one byte in the middle, which leaves the length and the gzip header as
  // they were.
  damaged[damaged.size() / 2] = static_cast<char>(~damaged[damaged.size() / 2]);
  // The last expected message stops at the opening parenthesis because what follows depends on how
  // the damage is detected.
  const std::pair<std::string, std::string> bad[] = {
      {gz.substr(0, gz.size() / 2),
       "cannot read: the gzip data end before their last member does (the file is cut short)"},
      {gz + "garbage", "cannot read: the bytes after the gzip data are not gzip data"},
      {damaged, "cannot read: the gzip data are damaged ("},
  };
  for (const auto& [bytes, message] : bad) {
    write(bytes);
    const Problem p = skewreg::read_design(path, o, d);
    ASSERT_TRUE(p);
    EXPECT_EQ(p.status, skewreg::Status::input_error);
    EXPECT_NE(p.message.find("file \"" + path + "\": " + message), std::string::npos) << p.message;
  }
  std::remove(path.c_str());
}

TEST(TableReader, EndlessLineIsRefused) {
  // /dev/zero: one line that never ends, a value longer than any allowed.
  Design d;
  // The input has no end, so the read returns only because the length of a value is bounded. The
  // NUL bytes are quoted in escaped form.
  const Problem p = skewreg::read_design("/dev/zero", {}, d);
  ASSERT_TRUE(p);
  EXPECT_NE(p.message.find("a value longer than 1 MiB (\"\\x00\\x00"), std::string::npos)
      << p.message;
}

// Statsmodels data sets (Debian package python3-statsmodels), read with the
// default rules, against a plain reading: split at commas, quotes removed,
// strtod.
std::vector<std::vector<std::string>> plain_csv(const std::string& path) {
  // An independent reading to compare with. It splits at every comma, so it suits files without
  // commas or line breaks inside quotes. Row 0 of the result is the header.
  std::ifstream in(path);
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    std::vector<std::string> fields;
    std::stringstream ss(line);
    std::string f;
    while (std::getline(ss, f, ',')) {
      if (f.size() >= 2 && f.front() == '"') f = f.substr(1, f.size() - 2);
      fields.push_back(f);
    }
    rows.push_back(fields);
  }
  return rows;
}

// Gives the full path if the file can be opened and an empty string if not, which the tests take
// as the sign to skip. The macro must be defined by the build as a string literal, since it is
// converted to a string here.
std::string dataset(const char* rel) {
  const std::string path = std::string(SKEWREG_STATSMODELS_DATA) + "/" + rel;
  std::ifstream f(path);
  return f.good() ? path : std::string();
}

TEST(StatsmodelsData, Stackloss) {
  const std::string path = dataset("stackloss/stackloss.csv");
  if (path.empty()) GTEST_SKIP() << "python3-statsmodels is not installed";
  const auto rows = plain_csv(path);
  Design d;
  const Problem p =
      skewreg::read_design(path, formula("STACKLOSS ~ AIRFLOW + WATERTEMP + ACIDCONC"), d);
  ASSERT_FALSE(p) << p.message;
  ASSERT_EQ(d.records, static_cast<std::int64_t>(rows.size() - 1));
  EXPECT_EQ(d.covariate_names, (std::vector<std::string>{"AIRFLOW", "WATERTEMP", "ACIDCONC"}));
  const auto n = static_cast<std::size_t>(d.records);
  // Gives the file column for each design column after the ones. The response is the first column
  // of the file but the last of the design, hence the 0 at the end.
  const std::size_t file_column[] = {1, 2, 3, 0};
  for (std::size_t j = 0; j < 4; ++j) {
    for (std::size_t i = 0; i < n; ++i) {
      // j + 1 passes over the column of ones, i + 1 over the header row.
      EXPECT_EQ(d.xy()[(j + 1) * n + i], std::strtod(rows[i + 1][file_column[j]].c_str(), nullptr));
    }
  }
}

TEST(StatsmodelsData, GrunfeldFirmsAsFactor) {
  const std::string path = dataset("grunfeld/grunfeld.csv");
  if (path.empty()) GTEST_SKIP() << "python3-statsmodels is not installed";
  const auto rows = plain_csv(path);
  Design d;
  const Problem p = skewreg::read_design(path, formula("invest ~ value + capital + firm"), d);
  ASSERT_FALSE(p) << p.message;
  const auto n = static_cast<std::size_t>(d.records);
  ASSERT_EQ(n, rows.size() - 1);
  std::vector<std::string> firms;
  for (std::size_t i = 1; i < rows.size(); ++i) firms.push_back(rows[i][3]);
  // Sorting and removing repeats gives the factor's levels in the order the reader uses, with the
  // baseline first.
  std::sort(firms.begin(), firms.end());
  firms.erase(std::unique(firms.begin(), firms.end()), firms.end());
  // The covariates are value and capital plus one indicator for each firm but the baseline.
  ASSERT_EQ(static_cast<std::size_t>(d.covariates), 2 + firms.size() - 1);
  // The factor's columns first, as patsy orders them.
  for (std::size_t l = 1; l < firms.size(); ++l) {
    // l starts at 1 because firms[0] is the baseline. The indicator of firms[l] is design column
    // l, the ones being column 0, while its name is at l - 1, since the names leave the ones out.
    EXPECT_EQ(d.covariate_names[l - 1], "firm[T." + firms[l] + "]");
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(d.xy()[l * n + i], rows[i + 1][3] == firms[l] ? 1.0 : 0.0);
    }
  }
  // The ones and the firms.size() - 1 indicators come first, so value is at column firms.size().
  const std::size_t value = firms.size();
  EXPECT_EQ(d.covariate_names[value - 1], "value");
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(d.xy()[value * n + i], std::strtod(rows[i + 1][1].c_str(), nullptr));
    // The response follows the ones and all the covariates, which puts it at column covariates +
    // 1. It is the first column of the file.
    EXPECT_EQ(d.xy()[(d.covariates + 1) * n + i], std::strtod(rows[i + 1][0].c_str(), nullptr));
  }
}

}  // namespace
