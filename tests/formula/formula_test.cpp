// The formula engine: a table of formulas and the terms they expand to, a
// table of designs from small columns with the names patsy gives them
// (patsy 0.5's dmatrices on the same data), the values of functions and
// codings, and the messages of formulas that cannot be read.
#include <cmath>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "skewreg/formula.hpp"

namespace {

using skewreg::ModelColumn;
using skewreg::ModelDesign;
using skewreg::ModelFormula;
using skewreg::Problem;

// Runs formulas through parse_model_formula and, where a design is wanted, on to
// build_model_design, and compares the results with written-out expectations. Parser tests look at
// the ModelFormula: its terms as lists of indices into its factors, the constant, the offsets and
// the columns it needs. Design tests hand such a formula and a set of small columns, mostly those
// of Frame, to the builder and check names, values and messages. Both calls return a Problem that
// converts to true on failure, so ASSERT_FALSE on it means success. ModelOptions steer the second
// step: order, coding, references and dropped records.
std::vector<std::string> term_names(const ModelFormula& f) {
  std::vector<std::string> out;
  for (const skewreg::ModelTerm& t : f.terms) {
    std::string name;
    // The empty name marks the first factor, so the colon goes between factors alone: indices of b
    // and a, in that order, give "b:a".
    for (const std::size_t x : t.factors) name += (name.empty() ? "" : ":") + f.factors[x].name;
    out.push_back(name);
  }
  return out;
}

struct Parsed {
  const char* formula;
  std::vector<std::string> terms;  // as written, `.` left out
  bool intercept;
  // The name the parser gives the response: backquotes are taken off, while a call such as Q('y
  // y') or np.log(y) stays as written.
  std::string response;
};

TEST(FormulaParser, TermsOfFormulas) {
  // The rows fix the algebra. A repeated term counts once whatever the order of its factors, so
  // b:a + a:b keeps b:a. a/b gives a and a:b, but (a + b)/c gives a:b:c as its one interaction.
  // The constant follows the last word on it, so a - 1 + 1 has one. In a + (b - a) the subtraction
  // acts inside the brackets and the outer a stays. Calls are respelled with spaces around binary
  // operators and none after a leading minus.
  const std::vector<Parsed> cases = {
      {"y ~ a + b", {"a", "b"}, true, "y"},
      {"y ~ a + a + 1", {"a"}, true, "y"},
      {"y ~ b:a + a:b", {"b:a"}, true, "y"},
      {"y ~ a*b", {"a", "b", "a:b"}, true, "y"},
      {"y ~ a*b - a", {"b", "a:b"}, true, "y"},
      {"y ~ (a + b + c)^2", {"a", "b", "c", "a:b", "a:c", "b:c"}, true, "y"},
      {"y ~ (a + b + c)**2 - a:c", {"a", "b", "c", "a:b", "b:c"}, true, "y"},
      {"y ~ a/b", {"a", "a:b"}, true, "y"},
      {"y ~ (a + b)/c", {"a", "b", "a:b:c"}, true, "y"},
      {"y ~ a - 1", {"a"}, false, "y"},
      {"y ~ -1 + a", {"a"}, false, "y"},
      {"y ~ 0 + a", {"a"}, false, "y"},
      {"y ~ a + 0", {"a"}, false, "y"},
      {"y ~ a - 1 + 1", {"a"}, true, "y"},
      {"y ~ a + (b - a)", {"a", "b"}, true, "y"},
      {"y ~ log(x) + np.log(x) + I(x**2) + I(x ^ 2)",
       {"log(x)", "np.log(x)", "I(x ** 2)", "I(x ^ 2)"},
       true,
       "y"},
      {"y ~ I(-x) + I((x+1)/2) + I(x*2-1) + I(x+-1)",
       {"I(-x)", "I((x + 1) / 2)", "I(x * 2 - 1)", "I(x + -1)"},
       true,
       "y"},
      {"y ~ np.exp(x/10) + sqrt( x ) + abs(x)", {"np.exp(x / 10)", "sqrt(x)", "abs(x)"}, true, "y"},
      {"y ~ C(g) + factor(g) + C(g, Treatment(reference='b'))",
       {"C(g)", "factor(g)", "C(g, Treatment(reference='b'))"},
       true,
       "y"},
      {"y ~ `age years` + . + c", {"age years", "c"}, true, "y"},
      {"y ~ poly(x,2) + poly(np.log(x), 3):z", {"poly(x, 2)", "poly(np.log(x), 3):z"}, true, "y"},
      {"np.log(y) ~ x", {"x"}, true, "np.log(y)"},
      {"`y y` ~ x + offset(z)", {"x"}, true, "y y"},
      {"Q('y y') ~ Q(\"a b\") + np.log(Q('a b')) + C(Q('g'))",
       {"Q(\"a b\")", "np.log(Q('a b'))", "C(Q('g'))"},
       true,
       "Q('y y')"},
  };
  for (const Parsed& c : cases) {
    ModelFormula f;
    const Problem p = skewreg::parse_model_formula(c.formula, f);
    ASSERT_FALSE(p) << c.formula << ": " << p.message;
    EXPECT_EQ(term_names(f), c.terms) << c.formula;
    EXPECT_EQ(f.has_intercept, c.intercept) << c.formula;
    EXPECT_EQ(f.response.name, c.response) << c.formula;
  }
  // One f takes several parses in turn, so each group of checks reads what the latest successful
  // parse left in it.
  ModelFormula f;
  ASSERT_FALSE(skewreg::parse_model_formula("y ~ x + offset(z) + C(g, Treatment(2))", f));
  ASSERT_EQ(f.offsets.size(), 1u);
  EXPECT_EQ(f.offsets[0].name, "offset(z)");
  // The response and the column inside offset(z) are listed too, in the order in which the formula
  // first names them.
  EXPECT_EQ(f.columns, (std::vector<std::string>{"y", "x", "z", "g"}));
  // Factor 0 is x and factor 1 is C(g, Treatment(2)); the offset is kept apart and takes no index
  // here. The reference is held as text even when written as a number.
  EXPECT_TRUE(f.factors[1].has_reference);
  EXPECT_EQ(f.factors[1].reference, "2");
  ASSERT_FALSE(skewreg::parse_model_formula("y ~ a + . + b", f));
  EXPECT_TRUE(f.every_other);
  // The position counts the terms written before the dot: a comes first, so the other columns
  // belong at 1, between a and b.
  EXPECT_EQ(f.every_other_position, 1u);
  EXPECT_EQ(f.intercept_removed_by, "");
  ASSERT_FALSE(skewreg::parse_model_formula("y ~ a - 1", f));
  EXPECT_EQ(f.intercept_removed_by, "- 1");
}

TEST(FormulaParser, Refused) {
  // Each message is matched by a part of it. The two size limits have rows just made to pass them:
  // a to q are 17 factors against 16, and 24 names to the power 6 give 24 + 276 + 2024 + 10626 +
  // 42504 + 134596 = 190050 terms against 65536, before the second bracket multiplies them.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"y", "has no '~'"},
      {"~ x", "no response"},
      {"y ~", "no terms"},
      {"y ~ x +", "nothing follows"},
      {"a ~ b ~ c", "more than one '~'"},
      {"y ~ `x", "backquote is not closed"},
      {"y ~ log(x", "\"log(x\" is not closed"},
      {"y ~ (a + b", "\"(a + b\" is not closed"},
      {"y ~ a + b)", "a \")\" with no \"(\""},
      {"y ~ bs(x, 2)", "the term \"bs(x, 2)\" calls the function \"bs\", which is not known"},
      {"y ~ poly(x)", "the term \"poly(x)\": poly() takes a numeric expression and a degree"},
      {"y ~ poly(x, 0)", "the term \"poly(x, 0)\": poly() takes a numeric expression and a degree"},
      {"y ~ poly(x, 21)", "a whole number from 1 to 20"},
      {"y ~ poly(3, 2)", "the term \"poly(3, 2)\" names no column"},
      {"y ~ I(foo(x))", "the term \"I(foo(x))\": calls the function \"foo\""},
      {"y ~ log(x, 2)", "takes one argument"},
      {"y ~ 2", "the number \"2\" is not a term"},
      {"y ~ -a", "a minus sign before \"a\""},
      {"y ~ a:1", "cannot be part of"},
      {"y ~ (a + b)^x", "must be a whole number"},
      {"y ~ .:a", "'.' stands for columns"},
      {"y ~ C(log(x))", "name the column"},
      {"y ~ C(g, Sum)", "Treatment(reference=LEVEL), not \"Sum\""},
      {"y ~ I(2)", "names no column"},
      {"y + z ~ x", "the response \"y + z\""},
      {"C(y) ~ x", "must be a number"},
      {"y ~ a $ b", "the character \"$\""},
      {"y ~ a:b:c:d:e:f:g:h:i:j:k:l:m:n:o:p:q", "would hold more than 16 factors"},
      {"y ~ (a1+a2+a3+a4+a5+a6+a7+a8+a9+b1+b2+b3+b4+b5+b6+b7+b8+b9+c1+c2+c3+c4+c5+c6)^6 * "
       "(d1+d2+d3+d4+d5+d6+d7+d8+d9+e1+e2+e3+e4+e5+e6+e7+e8+e9)",
       "expands to more than 65536 terms"},
      {"y ~ 2x", "\"2x\" is not a name"},
  };
  for (const auto& [formula, part] : cases) {
    ModelFormula f;
    const Problem p = skewreg::parse_model_formula(formula, f);
    ASSERT_TRUE(p) << formula;
    EXPECT_EQ(p.status, skewreg::Status::input_error);
    EXPECT_NE(p.message.find(part), std::string::npos) << formula << ": " << p.message;
    // Messages have to stay on one line, even those that quote the formula.
    EXPECT_EQ(p.message.find('\n'), std::string::npos) << p.message;
  }
}

// Columns y, x, z (numbers), a, b (text), n (numbers) of eight records.
class Frame {
 public:
  // The order of these calls fixes the indices that numbers(i) takes: y is 0, x 1, z 2, a 3, b 4
  // and n 5. x differs from y in the last record, 9 against 8, so the two columns are not the
  // same. The arrays in the Values test repeat these numbers and must change with them.
  Frame() {
    add("y", {1, 2, 3, 4, 5, 6, 7, 8});
    add("x", {1, 2, 3, 4, 5, 6, 7, 9});
    add("z", {2, 3, 1, 4, 5, 7, 6, 8});
    add_text("a", {"a", "b", "a", "b", "b", "a", "b", "a"});
    add_text("b", {"c", "c", "d", "c", "d", "d", "c", "c"});
    add("n", {1, 2, 3, 1, 2, 3, 1, 2});
  }
  std::vector<ModelColumn> columns() const {
    std::vector<ModelColumn> out;
    for (std::size_t i = 0; i < names_.size(); ++i) {
      ModelColumn c;
      c.name = names_[i];
      // A column counts as text when it has levels, which add leaves empty and add_text fills.
      c.text = !levels_[i].empty();
      // The flag affects level names: C(n) gives C(n)[T.2], where a column of floats would give
      // C(n)[T.2.0].
      c.integers = names_[i] == "n";  // n holds integers, as pandas' int64 would
      if (c.text) {
        c.codes = codes_[i];
        c.levels = levels_[i];
      } else {
        c.numbers = numbers_[i];
      }
      out.push_back(c);
    }
    return out;
  }
  // Parses afresh on every call and returns a parse problem before the builder is reached, so a
  // caller sees the first failure of either step.
  Problem design(const std::string& formula, ModelDesign& d,
                 const skewreg::ModelOptions& o = {}) const {
    ModelFormula f;
    if (Problem p = skewreg::parse_model_formula(formula, f)) return p;
    return skewreg::build_model_design(f, columns(), o, d);
  }
  // Lets a test spoil a value in place. For a text column the vector is empty, so only indices of
  // numeric columns can be used to reach a record.
  std::vector<double>& numbers(std::size_t i) { return numbers_[i]; }

 private:
  // Like add_text, it appends to all four vectors, with empty entries where a kind has no data, so
  // that index i means the same column in each of them.
  void add(const std::string& name, std::vector<double> v) {
    names_.push_back(name);
    numbers_.push_back(std::move(v));
    codes_.emplace_back();
    levels_.emplace_back();
  }
  // Levels are numbered in order of first appearance, not sorted: "c", "c", "d" gives codes 0, 0,
  // 1 and levels c, d.
  void add_text(const std::string& name, const std::vector<std::string>& v) {
    names_.push_back(name);
    numbers_.emplace_back();
    std::vector<std::string> levels;
    std::vector<std::int32_t> codes;
    for (const std::string& s : v) {
      auto it = std::find(levels.begin(), levels.end(), s);
      // insert returns an iterator to the new level that is valid even if the vector moved, so the
      // subtraction below gives its code in both cases.
      if (it == levels.end()) it = levels.insert(levels.end(), s);
      codes.push_back(static_cast<std::int32_t>(it - levels.begin()));
    }
    codes_.push_back(codes);
    levels_.push_back(levels);
  }
  std::vector<std::string> names_;
  std::vector<std::vector<double>> numbers_;
  std::vector<std::vector<std::int32_t>> codes_;
  std::vector<std::vector<std::string>> levels_;
};

struct Named {
  const char* formula;
  std::vector<std::string> names;  // patsy's column names, its Intercept left out
  // Here the constant does appear, as "(Intercept)", and the order is that of the design, not of
  // the formula.
  std::vector<std::string> terms;
};

TEST(FormulaDesign, NamesAndOrderArePatsys) {
  // Terms of text columns come before those with numbers, so x*a starts with a. A factor loses its
  // first level when the rest of the model already spans it: x*a has x, so x:a keeps [T.b] alone,
  // while x:a without x needs both levels. For a:b the constant, b[T.d] and two products make four
  // columns for the four combinations. In x + . the dot adds the columns not yet named, without
  // the response.
  const std::vector<Named> cases = {
      {"y ~ a:b", {"b[T.d]", "a[T.b]:b[c]", "a[T.b]:b[d]"}, {"(Intercept)", "a:b"}},
      {"y ~ x:a", {"x:a[a]", "x:a[b]"}, {"(Intercept)", "x:a"}},
      {"y ~ x*a", {"a[T.b]", "x", "x:a[T.b]"}, {"(Intercept)", "a", "x", "x:a"}},
      {"y ~ a*x + z", {"a[T.b]", "x", "a[T.b]:x", "z"}, {"(Intercept)", "a", "x", "a:x", "z"}},
      {"y ~ (x + a + b)**2",
       {"a[T.b]", "b[T.d]", "a[T.b]:b[T.d]", "x", "x:a[T.b]", "x:b[T.d]"},
       {"(Intercept)", "a", "b", "a:b", "x", "x:a", "x:b"}},
      {"y ~ C(a, Treatment(reference='b')) + C(n)",
       {"C(a, Treatment(reference='b'))[T.a]", "C(n)[T.2]", "C(n)[T.3]"},
       {"(Intercept)", "C(a, Treatment(reference='b'))", "C(n)"}},
      {"y ~ a/x", {"a[T.b]", "a[a]:x", "a[b]:x"}, {"(Intercept)", "a", "a:x"}},
      {"y ~ x:z + a:x", {"x:z", "a[a]:x", "a[b]:x"}, {"(Intercept)", "x:z", "a:x"}},
      {"y ~ b:x:a + a",
       {"a[T.b]", "b[c]:x:a[a]", "b[d]:x:a[a]", "b[c]:x:a[b]", "b[d]:x:a[b]"},
       {"(Intercept)", "a", "b:x:a"}},
      {"y ~ x*z - x", {"z", "x:z"}, {"(Intercept)", "z", "x:z"}},
      {"y ~ C(n):x", {"C(n)[1]:x", "C(n)[2]:x", "C(n)[3]:x"}, {"(Intercept)", "C(n):x"}},
      {"y ~ x + .", {"a[T.b]", "b[T.d]", "x", "z", "n"}, {"(Intercept)", "a", "b", "x", "z", "n"}},
  };
  const Frame frame;
  for (const Named& c : cases) {
    ModelDesign d;
    const Problem p = frame.design(c.formula, d);
    ASSERT_FALSE(p) << c.formula << ": " << p.message;
    EXPECT_EQ(d.covariate_names, c.names) << c.formula;
    EXPECT_EQ(d.terms, c.terms) << c.formula;
    EXPECT_EQ(d.covariates, static_cast<std::int32_t>(c.names.size()));
    EXPECT_EQ(d.records, 8);
    // The array holds the covariates plus two more columns, the constant and the response; this
    // holds because no formula in the table removes the constant.
    EXPECT_EQ(d.xy().size(), 8 * (c.names.size() + 2));
  }
}

TEST(FormulaDesign, Values) {
  const Frame frame;
  ModelDesign d;
  ASSERT_FALSE(frame.design("np.log(y) ~ I(x**2 - 1) + x:a + sqrt(z) + offset(n)", d));
  ASSERT_EQ(d.covariate_names,
            (std::vector<std::string>{"I(x ** 2 - 1)", "x:a[a]", "x:a[b]", "sqrt(z)"}));
  const double x[] = {1, 2, 3, 4, 5, 6, 7, 9};
  const double z[] = {2, 3, 1, 4, 5, 7, 6, 8};
  const double n[] = {1, 2, 3, 1, 2, 3, 1, 2};
  // The two literals join into "ababbaba", one letter per record, as in Frame's column a.
  const char a[] =
      "abab"
      "baba";
  // Columns follow one another in steps of 8, one step per record count: the constant at 0, the
  // covariates at 8, 16, 24 and 32, the response at 40.
  const auto v = d.xy();
  for (std::size_t r = 0; r < 8; ++r) {
    EXPECT_EQ(v[r], 1.0);
    EXPECT_EQ(v[8 + r], x[r] * x[r] - 1);
    EXPECT_EQ(v[16 + r], a[r] == 'a' ? x[r] : 0.0);
    EXPECT_EQ(v[24 + r], a[r] == 'b' ? x[r] : 0.0);
    EXPECT_EQ(v[32 + r], std::sqrt(z[r]));
    // The offset is taken off the transformed response, not off y: record 3 holds log(3) − 3. The
    // offset itself is also kept in d.offset, and response_name does not mention it.
    EXPECT_EQ(v[40 + r], std::log(static_cast<double>(r + 1)) - n[r]);
    EXPECT_EQ(d.offset[r], n[r]);
  }
  EXPECT_EQ(d.offset_name, "offset(n)");
  EXPECT_EQ(d.response_name, "np.log(y)");
}

TEST(FormulaDesign, ValuesATermCannotTake) {
  Frame frame;
  // The change stays in this frame for the rest of the test, and the later formulas depend on it:
  // log(z) fails on -1, and z + 1 becomes 0.
  frame.numbers(2)[3] = -1.0;  // z on record 4
  ModelDesign d;
  Problem p = frame.design("y ~ x + log(z)", d);
  ASSERT_TRUE(p);
  EXPECT_EQ(
      p.message,
      "record 4, column \"z\" = -1: the term \"log(z)\" cannot take this value: log of a number that is "
      "not positive (records with such a value can be dropped: --missing drop)");
  skewreg::ModelOptions drop;
  drop.drop = true;
  ASSERT_FALSE(frame.design("y ~ x + log(z)", d, drop));
  EXPECT_EQ(d.records, 7);
  // Dropped records are indexed from 0, so record 4 of the message is 3 here.
  EXPECT_EQ(d.dropped, (std::vector<std::int64_t>{3}));
  p = frame.design("y ~ I(x / (z + 1))", d);
  ASSERT_TRUE(p);
  EXPECT_NE(p.message.find("record 4"), std::string::npos) << p.message;
  EXPECT_NE(p.message.find("a division by zero"), std::string::npos) << p.message;
  p = frame.design("y ~ log(a)", d);
  ASSERT_TRUE(p);
  EXPECT_NE(p.message.find("column \"a\" holds text"), std::string::npos) << p.message;
  p = frame.design("y ~ C(a, Treatment('q'))", d);
  ASSERT_TRUE(p);
  EXPECT_NE(p.message.find("no level \"q\""), std::string::npos) << p.message;
  p = frame.design("y ~ w", d);
  ASSERT_TRUE(p);
  EXPECT_NE(p.message.find("no column \"w\""), std::string::npos) << p.message;
}

// A list of columns in the order written: the same coding, no regrouping.
TEST(FormulaDesign, ColumnsInTheOrderWritten) {
  const Frame frame;
  // x is given twice and kept once, at its first place.
  const ModelFormula f = skewreg::formula_of_columns("y", {"x", "a", "z", "b", "x"});
  EXPECT_EQ(term_names(f), (std::vector<std::string>{"x", "a", "z", "b"}));
  EXPECT_TRUE(f.text.empty());
  skewreg::ModelOptions o;
  // Without the regrouping the columns follow the list; with it, the text columns a and b move
  // ahead of x and z. The levels and their coding are the same both ways.
  o.patsy_order = false;
  ModelDesign d;
  ASSERT_FALSE(skewreg::build_model_design(f, frame.columns(), o, d));
  EXPECT_EQ(d.covariate_names, (std::vector<std::string>{"x", "a[T.b]", "z", "b[T.d]"}));
  o.patsy_order = true;
  ASSERT_FALSE(skewreg::build_model_design(f, frame.columns(), o, d));
  EXPECT_EQ(d.covariate_names, (std::vector<std::string>{"a[T.b]", "b[T.d]", "x", "z"}));
}

TEST(FormulaDesign, ReferencesAndFactorsFromOptions) {
  const Frame frame;
  skewreg::ModelOptions o;
  o.factors = {"n"};
  // Naming n as a factor turns its numbers 1, 2, 3 into levels, and the reference 2 leaves n[T.1]
  // and n[T.3]. The reference for column a reaches both the plain a and C(a), which stay separate
  // terms.
  o.references = {{"n", "2"}, {"a", "b"}};
  ModelDesign d;
  ASSERT_FALSE(frame.design("y ~ n + a + C(a)", d, o));
  EXPECT_EQ(d.covariate_names,
            (std::vector<std::string>{"n[T.1]", "n[T.3]", "a[T.a]", "C(a)[T.a]"}));
  // n is still listed as a factor, so it stays in the formula; x is not, so a reference for it has
  // to be refused.
  o.references = {{"x", "1"}};
  Problem p = frame.design("y ~ n + x", d, o);
  ASSERT_TRUE(p);
  EXPECT_NE(p.message.find("column \"x\" is numeric: a reference level needs it coded as a factor"),
            std::string::npos)
      << p.message;
  o.references.clear();
  p = frame.design("y ~ log(n)", d, o);
  ASSERT_TRUE(p);
  EXPECT_NE(p.message.find("column \"n\" is not a term of the model by itself"), std::string::npos)
      << p.message;
  // The factor option asks for n as a term, and log(n) uses it only inside a call. Strict refuses
  // that; without strict the option goes unused and log(n) is built from the numbers.
  o.strict = false;
  ASSERT_FALSE(frame.design("y ~ log(n)", d, o));
  EXPECT_EQ(d.covariate_names, std::vector<std::string>{"log(n)"});
}

// Levels of a numeric factor as patsy names them on a pandas frame: an
// int64 column's as integers, a float64 column's as Python's repr writes
// each float (the names below are Python's repr of the values); the order
// is numeric either way, and a reference is found written in either form.
TEST(FormulaDesign, NumericLevelsAreNamedAsPandasColumnsAre) {
  struct Case {
    std::vector<double> levels;  // ascending
    bool integers;
    std::vector<std::string> names;
  };
  // The float rows sit on both sides of the points where repr changes to an exponent: 0.0001
  // against 1e-05, and 1e15 against 1e16. 12345678901234567 has no exact double, so its name ends
  // in 8.
  const std::vector<Case> cases = {
      {{1, 2, 3}, true, {"1", "2", "3"}},
      {{-7, 0, 12345678901}, true, {"-7", "0", "12345678901"}},
      {{1, 2, 3}, false, {"1.0", "2.0", "3.0"}},
      {{-3.25, -0.0, 1.0 / 3, 0.5}, false, {"-3.25", "-0.0", "0.3333333333333333", "0.5"}},
      {{1.5e-07, 1e-05, 0.0001, 0.000123}, false, {"1.5e-07", "1e-05", "0.0001", "0.000123"}},
      {{123456789.125, 1e15, 1e16, 12345678901234567.0, 2.5e20, 1e22},
       false,
       {"123456789.125", "1000000000000000.0", "1e+16", "1.2345678901234568e+16", "2.5e+20",
        "1e+22"}},
  };
  for (const Case& c : cases) {
    // Each level twice, the records in reverse order.
    std::vector<double> h;
    std::vector<double> y;
    for (std::size_t k = 0; k < 2 * c.levels.size(); ++k) {
      // For three levels the indices run 2, 1, 0, 2, 1, 0. The levels thus first appear in
      // descending order, and the ascending names below show that the builder sorts by value.
      h.push_back(c.levels[c.levels.size() - 1 - k % c.levels.size()]);
      y.push_back(static_cast<double>(k));
    }
    std::vector<ModelColumn> columns(2);
    columns[0].name = "y";
    columns[0].numbers = y;
    columns[1].name = "h";
    columns[1].numbers = h;
    columns[1].integers = c.integers;
    ModelFormula f;
    ASSERT_FALSE(skewreg::parse_model_formula("y ~ C(h)", f));
    ModelDesign d;
    ASSERT_FALSE(skewreg::build_model_design(f, columns, {}, d));
    std::vector<std::string> want;
    // Starts at 1 because the lowest level is the default reference and gets no column.
    for (std::size_t k = 1; k < c.names.size(); ++k) want.push_back("C(h)[T." + c.names[k] + "]");
    EXPECT_EQ(d.covariate_names, want);
    // The last level as the reference, by its name and by the other form.
    const std::string last = c.names.back();
    // The other form of "3" is "3.0" and the reverse. Names such as "0.5" or "1e+22" have no
    // second form here, so the loop below tries the same text twice.
    std::string other = c.integers ? last + ".0" : last;
    if (!c.integers && last.ends_with(".0")) other = last.substr(0, last.size() - 2);
    for (const std::string& reference : {last, other}) {
      skewreg::ModelOptions o;
      o.references = {{"h", reference}};
      const Problem p = skewreg::build_model_design(f, columns, o, d);
      ASSERT_FALSE(p) << reference << ": " << p.message;
      // With the last level as the reference, the lowest one gets a column and comes first, and
      // the number of columns is unchanged.
      EXPECT_EQ(d.covariate_names.front(), "C(h)[T." + c.names[0] + "]") << reference;
      EXPECT_EQ(d.covariate_names.size(), c.names.size() - 1);
    }
  }
}

// A reference written as a number finds a text level of that value when
// one level alone has it.
TEST(FormulaDesign, ReferenceOfTextLevelsByValue) {
  const std::vector<double> y = {1, 2, 3, 4};
  const std::vector<std::int32_t> codes = {0, 1, 2, 0};
  // Each row holds the levels, the reference and the first column expected. Levels 1.0, 2, b with
  // reference "1" take 1.0 as the reference, so the first column is that of 2. "1.00" matches
  // neither text and both values in the last row, so no level is chosen.
  for (const auto& [levels, reference, first] :
       std::vector<std::tuple<std::vector<std::string>, std::string, std::string>>{
           {{"1", "2.0", "b"}, "2", "C(g)[T.1]"},
           {{"1", "2.0", "b"}, "2.0", "C(g)[T.1]"},
           {{"1.0", "2", "b"}, "1", "C(g)[T.2]"},
           {{"1", "1.0", "b"}, "1.00", ""},  // two levels of the value: none
       }) {
    std::vector<ModelColumn> columns(2);
    columns[0].name = "y";
    columns[0].numbers = y;
    columns[1].name = "g";
    columns[1].text = true;
    columns[1].codes = codes;
    columns[1].levels = levels;
    ModelFormula f;
    ASSERT_FALSE(skewreg::parse_model_formula("y ~ C(g)", f));
    skewreg::ModelOptions o;
    o.references = {{"g", reference}};
    ModelDesign d;
    const Problem p = skewreg::build_model_design(f, columns, o, d);
    // An empty expectation stands for a refusal, and the message must quote the reference as it
    // was written, "1.00".
    if (first.empty()) {
      ASSERT_TRUE(p);
      EXPECT_NE(p.message.find("no level \"1.00\""), std::string::npos) << p.message;
    } else {
      ASSERT_FALSE(p) << reference << ": " << p.message;
      EXPECT_EQ(d.covariate_names.front(), first) << reference;
    }
  }
}

}  // namespace
