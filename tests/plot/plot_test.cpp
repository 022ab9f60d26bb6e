// Unit tests of the diagnostic page: round-number ticks, tick labels and
// coordinates, Freedman–Diaconis bins, point thinning, XML text, and the
// page's structure and failures.
#include <gtest/gtest.h>

#include "case_names.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "plot.hpp"

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();
// U+FFFD, the replacement character, in UTF-8. The XML cases expect one of these for each byte of
// a malformed sequence, but a single one for a well-formed character that is merely not admitted.
const std::string FFFD = "\xEF\xBF\xBD";

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa". `what` must not be empty, since an empty string matches at every position.
std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++count;
  return count;
}

// ---- Ticks -------------------------------------------------------------------

struct TickCase {
  double lo, hi;
  // A wish rather than an exact count: the table expects six ticks for 0.1 to 0.35 with a target
  // of 5, and seven for the widened range around 3.
  int target;
  std::vector<double> expected;
};

class NiceTicks : public ::testing::TestWithParam<TickCase> {};

TEST_P(NiceTicks, RoundNumbersInsideTheRange) {
  const TickCase& c = GetParam();
  const std::vector<double> ticks = plot::nice_ticks(c.lo, c.hi, c.target);
  // Fatal on purpose: the loop below indexes `expected` by the positions of `ticks`, so the sizes
  // must agree first.
  ASSERT_EQ(ticks.size(), c.expected.size());
  // The tolerance is relative for expected values above 1 in size and absolute below: 5e6 may be
  // off by 5e-6, while a tick at 0 still has 1e-12 to spare, where a purely relative bound would
  // demand exact equality.
  for (std::size_t i = 0; i < ticks.size(); ++i)
    EXPECT_NEAR(ticks[i], c.expected[i], 1e-12 * std::max(1.0, std::abs(c.expected[i]))) << i;
}

// Besides ordinary ranges, the table fixes the degenerate ones: equal ends are widened around the
// value (3 gives 2.7 to 3.3), and a NaN end, an infinite end or a reversed range gives no ticks at
// all.
INSTANTIATE_TEST_SUITE_P(
    Table, NiceTicks,
    ::testing::Values(TickCase{0.0, 10.0, 5, {0, 2, 4, 6, 8, 10}},
                      TickCase{-1.035, 1.035, 6, {-1, -0.5, 0, 0.5, 1}},
                      TickCase{0.1, 0.35, 5, {0.1, 0.15, 0.2, 0.25, 0.3, 0.35}},
                      TickCase{-4.3, 6.7, 6, {-4, -2, 0, 2, 4, 6}},
                      TickCase{1e6, 5e6, 4, {1e6, 2e6, 3e6, 4e6, 5e6}},
                      TickCase{-47.9, 0.0, 5, {-40, -30, -20, -10, 0}},
                      TickCase{3.0, 3.0, 5, {2.7, 2.8, 2.9, 3.0, 3.1, 3.2, 3.3}},
                      TickCase{NaN, 1.0, 5, {}}, TickCase{0.0, INF, 5, {}},
                      TickCase{2.0, 1.0, 5, {}}),
    [](const testing::TestParamInfo<TickCase>& i) {
      return case_names::sanitized(
          case_names::number(i.param.lo) + "_to_" + case_names::number(i.param.hi), i.index);
    });

TEST(NiceTicksProperty, StepsAreOneTwoOrFiveTimesAPowerOfTen) {
  // The last range is only 55 wide at a magnitude of two million, and the second-narrowest spans
  // 0.02 around 1, so steps have to be found from the width and not from the size of the ends.
  const std::vector<std::pair<double, double>> ranges = {{0.0, 1.0},   {-617.56, -569.7},
                                                         {1e-9, 3e-9}, {-3.2e7, 4.1e7},
                                                         {0.99, 1.01}, {-2066620.0, -2066565.0}};
  for (const auto& [lo, hi] : ranges) {
    const std::vector<double> t = plot::nice_ticks(lo, hi, 5);
    // Fatal because the step is taken from t[0] and t[1]; with fewer ticks those reads would be
    // out of bounds.
    ASSERT_GE(t.size(), 3u) << lo << ' ' << hi;
    EXPECT_LE(t.size(), 11u);
    const double step = t[1] - t[0];
    // Divides the step by the power of ten at or below it, leaving 1, 2 or 5. The 1e-9 covers
    // rounding: a step of 0.1 that comes out a hair smaller has a logarithm just under -1, which
    // would floor to -2 and give a mantissa near 10.
    const double mantissa = step / std::pow(10.0, std::floor(std::log10(step) + 1e-9));
    EXPECT_TRUE(std::abs(mantissa - 1) < 1e-6 || std::abs(mantissa - 2) < 1e-6 ||
                std::abs(mantissa - 5) < 1e-6)
        << mantissa;
    // The slack is a fraction of the step, so that a tick meant to lie exactly on an end of the
    // range may miss it by rounding.
    EXPECT_GE(t.front(), lo - 1e-9 * step);
    EXPECT_LE(t.back(), hi + 1e-9 * step);
    // Ticks are whole multiples of the step, so the grid is anchored at zero and not at the lower
    // end of the range.
    for (const double v : t) EXPECT_NEAR(v / step, std::round(v / step), 1e-6);
  }
}

struct LabelCase {
  double value;
  const char* text;
};

class TickLabel : public ::testing::TestWithParam<LabelCase> {};

TEST_P(TickLabel, ShortestText) { EXPECT_EQ(plot::tick_label(GetParam().value), GetParam().text); }

// Rounding noise must vanish (0.1 + 0.2 is stored as 0.30000000000000004 but reads 0.3) and
// negative zero loses its sign. Length alone does not choose the notation: 0.001 stays plain
// although 1e-3 is shorter, whereas 0.0001 becomes 1e-4 and 1000000 becomes 1e6.
INSTANTIATE_TEST_SUITE_P(
    Table, TickLabel,
    ::testing::Values(LabelCase{0.1 + 0.2, "0.3"}, LabelCase{3 * 0.1, "0.3"},
                      LabelCase{250.0, "250"}, LabelCase{100.0, "100"}, LabelCase{1e6, "1e6"},
                      LabelCase{1.5e6, "1.5e6"}, LabelCase{-2.5e-5, "-2.5e-5"},
                      LabelCase{0.001, "0.001"}, LabelCase{0.0001, "1e-4"}, LabelCase{-0.0, "0"},
                      LabelCase{12345.5, "12345.5"}, LabelCase{-2066570.0, "-2066570"},
                      LabelCase{1e-300, "1e-300"}, LabelCase{NaN, "nan"}, LabelCase{-INF, "-inf"}),
    [](const testing::TestParamInfo<LabelCase>& i) {
      return case_names::sanitized(i.param.text, i.index);
    });

TEST(TickLabels, OneNotationPerAxis) {
  using L = std::vector<std::string>;
  // The axis is labelled as a whole: 5e5 and 1.5e6 both take an exponent because they stand
  // together. Zero reads "0" in either notation.
  EXPECT_EQ(plot::tick_labels(std::vector<double>{0, 5e5, 1e6, 1.5e6, 2e6}),
            (L{"0", "5e5", "1e6", "1.5e6", "2e6"}));
  EXPECT_EQ(plot::tick_labels(std::vector<double>{0, 5000, 10000, 15000, 20000}),
            (L{"0", "5000", "10000", "15000", "20000"}));
  EXPECT_EQ(plot::tick_labels(std::vector<double>{0.001, 0.002, 0.003}),
            (L{"0.001", "0.002", "0.003"}));
  EXPECT_EQ(plot::tick_labels(std::vector<double>{-4e-4, -2e-4, 0.0}), (L{"-4e-4", "-2e-4", "0"}));
  EXPECT_EQ(plot::tick_labels(std::vector<double>{2066520, 2066540}), (L{"2066520", "2066540"}));
  EXPECT_TRUE(plot::tick_labels({}).empty());
}

TEST(Coordinate, OneDecimalWithoutTrailingZero) {
  EXPECT_EQ(plot::coordinate(300.0), "300");
  EXPECT_EQ(plot::coordinate(12.26), "12.3");
  // A value that rounds to zero must not keep its minus sign as "-0".
  EXPECT_EQ(plot::coordinate(-0.04), "0");
  EXPECT_EQ(plot::coordinate(1.96), "2");
  // Slightly past the halfway point, so the expected digit does not hinge on how a tie such as
  // -7.55 is stored in binary.
  EXPECT_EQ(plot::coordinate(-7.55001), "-7.6");
  // Huge values are held at a limit and NaN becomes 0, so whatever goes in, these cases get a
  // plain number that an SVG attribute can hold.
  EXPECT_EQ(plot::coordinate(3e300), "1000000");
  EXPECT_EQ(plot::coordinate(NaN), "0");
}

// ---- Histogram bins ----------------------------------------------------------

// The bin count by the rule, computed here from the order statistics.
std::size_t expected_count(std::vector<double> v) {
  // The values must not be empty: front(), back() and the quartiles below all read elements. The
  // parameter is a copy, so sorting leaves the caller's data alone.
  std::sort(v.begin(), v.end());
  const auto n = static_cast<double>(v.size());
  const auto q = [&](double p) {  // linear interpolation between order statistics
    // The fractional rank of the quantile. For 1 to 100, p = 0.25 gives h = 24.75, between 25 and
    // 26, hence 25.75; p = 0.75 gives 75.25, and the interquartile range is 49.5.
    const double h = (n - 1) * p;
    const auto i = static_cast<std::size_t>(h);
    // The last order statistic has no right neighbour to interpolate with, which happens for a
    // single value, where h is 0.
    return i + 1 < v.size() ? v[i] + (h - i) * (v[i + 1] - v[i]) : v[i];
  };
  const double iqr = q(0.75) - q(0.25);
  const double range = v.back() - v.front();
  // For 1 to 100 the bin width is 2 * 49.5 / 4.64 = 21.3 and the range 99, so 4.64 rounds up to 5
  // bins. When the quartiles coincide that width would be 0, and the count comes from the
  // logarithm instead: 11 values give ceil(3.46) + 1 = 5.
  double count =
      iqr > 0 ? std::ceil(range / (2 * iqr / std::pow(n, 1.0 / 3.0))) : std::ceil(std::log2(n)) + 1;
  // The limits are applied while the count is still a double, before the conversion to an integer.
  return static_cast<std::size_t>(std::clamp(count, 1.0, 200.0));
}

struct BinCase {
  const char* name;
  std::vector<double> values;
};

class HistogramBins : public ::testing::TestWithParam<BinCase> {};

TEST_P(HistogramBins, FreedmanDiaconisCountCoveringTheData) {
  std::vector<double> v = GetParam().values;
  // After sorting, front() and back() are the extremes that the start of the first bin and the end
  // of the last are compared with.
  std::sort(v.begin(), v.end());
  const plot::Bins b = plot::histogram_bins(v);
  EXPECT_EQ(b.count, expected_count(v));
  EXPECT_DOUBLE_EQ(b.start, v.front());
  EXPECT_NEAR(b.start + b.width * static_cast<double>(b.count), v.back(),
              1e-12 * std::abs(v.back() - v.front()));
}

std::vector<double> one_to(int n) {
  std::vector<double> v;
  for (int i = 1; i <= n; ++i) v.push_back(i);
  return v;
}

// A thousand values from 0 to 0.999 and one at a million. The interquartile range is 0.5 and the
// cube root of 1001 about 10, so bins would be about 0.1 wide and ten million of them would be
// needed to cover the range.
std::vector<double> with_far_outlier() {
  std::vector<double> v;
  for (int i = 0; i < 1000; ++i) v.push_back(i / 1000.0);
  v.push_back(1e6);
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Table, HistogramBins,
    ::testing::Values(BinCase{"uniform_grid", one_to(100)},  // IQR 49.5: 5 bins
                      BinCase{"skewed", {0.1, 0.2, 0.2, 0.3, 0.5, 0.8, 1.3, 2.1, 3.4, 5.5, 8.9}},
                      BinCase{"zero_iqr", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}},  // Sturges: 5 bins
                      BinCase{"two_values", {-1.0, 1.0}},
                      BinCase{"far_outlier_capped", with_far_outlier()}),  // 200 bins
    [](const auto& info) { return std::string(info.param.name); });

// With no spread there is no width to derive. The expected bin is a tenth of the value wide and
// centred on it: 3 gives 2.85 to 3.15. An empty sample gets one bin centred on 0, whose width is
// left open here.
TEST(HistogramBinsEdge, EqualValuesGiveOneBinAroundTheValue) {
  const std::vector<double> same = {3.0, 3.0, 3.0};
  const plot::Bins b = plot::histogram_bins(same);
  EXPECT_EQ(b.count, 1u);
  EXPECT_DOUBLE_EQ(b.width, 0.3);
  EXPECT_DOUBLE_EQ(b.start, 2.85);
  const plot::Bins none = plot::histogram_bins({});
  EXPECT_EQ(none.count, 1u);
  EXPECT_DOUBLE_EQ(none.start + none.width / 2, 0.0);
}

// These counts are written out, so they hold independently of expected_count(), which repeats the
// rule in code.
TEST(HistogramBinsEdge, KnownCounts) {
  EXPECT_EQ(plot::histogram_bins(one_to(100)).count, 5u);
  const std::vector<double> zero_iqr = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
  EXPECT_EQ(plot::histogram_bins(zero_iqr).count, 5u);
  const std::vector<double> far = with_far_outlier();
  EXPECT_EQ(plot::histogram_bins(far).count, plot::MAX_BINS);
}

// ---- Thinning ------------------------------------------------------------------

class Thinning : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Thinning, KeepsTheTailsAndBoundsTheCount) {
  const std::size_t n = GetParam();
  const std::vector<std::size_t> r = plot::thinned_ranks(n);
  // adjacent_find looks for a neighbouring pair whose left rank is greater than or equal to the
  // right one. Finding none means strictly increasing, so a repeated rank fails as well as a
  // misplaced one.
  EXPECT_TRUE(std::adjacent_find(r.begin(), r.end(), std::greater_equal<>()) == r.end())
      << "not increasing";
  // Small samples keep every rank. The checks after this return index THIN_TAIL entries from both
  // ends and rely on the thinned layout.
  if (n <= plot::THIN_ALL_UP_TO) {
    ASSERT_EQ(r.size(), n);
    return;
  }
  ASSERT_LE(r.size(), 2 * plot::THIN_TAIL + plot::THIN_MIDDLE);
  // The middle may come out smaller than its allowance, but by no more than half of it.
  EXPECT_GE(r.size(), 2 * plot::THIN_TAIL + plot::THIN_MIDDLE / 2);
  for (std::size_t i = 0; i < plot::THIN_TAIL; ++i) {
    EXPECT_EQ(r[i], i);
    EXPECT_EQ(r[r.size() - 1 - i], n - 1 - i);
  }
  // The middle is spread evenly: no gap much wider than its share.
  const double share = static_cast<double>(n - 2 * plot::THIN_TAIL) / plot::THIN_MIDDLE;
  // Ranks are whole numbers, so rounding can stretch a gap beyond the even share by up to one. The
  // loop also covers the joins between the tails and the middle.
  for (std::size_t i = 1; i < r.size(); ++i)
    EXPECT_LE(static_cast<double>(r[i] - r[i - 1]), share + 1.0) << i;
}

INSTANTIATE_TEST_SUITE_P(Sizes, Thinning,
                         ::testing::Values<std::size_t>(0, 1, 2, 4999, 5000, 5001, 6000, 123457,
                                                        10000000),
                         [](const testing::TestParamInfo<std::size_t>& i) {
                           return "n" + std::to_string(i.param);
                         });

// ---- XML text ------------------------------------------------------------------

struct TextCase {
  const char* name;
  std::string in, out;
};

class XmlText : public ::testing::TestWithParam<TextCase> {};

TEST_P(XmlText, EscapedAndReplaced) { EXPECT_EQ(plot::xml_text(GetParam().in), GetParam().out); }

// Malformed sequences are replaced byte by byte: the surrogate's three bytes give three
// replacements. A correctly encoded character that is not accepted, such as U+0085 or U+FFFE,
// gives one. Input is always plain text, so "&amp;" is escaped again. The "nul" case passes its
// length, because a string built from the bare literal would end at the zero byte.
INSTANTIATE_TEST_SUITE_P(
    OddNames, XmlText,
    ::testing::Values(
        TextCase{"less_than", "a<b", "a&lt;b"}, TextCase{"greater_than", "a>b", "a&gt;b"},
        TextCase{"ampersand", "R&D", "R&amp;D"},
        TextCase{"quotes", "\"q\" it's", "&quot;q&quot; it&apos;s"},
        TextCase{"entity_looking", "&amp;", "&amp;amp;"},
        TextCase{"two_byte", "caf\xC3\xA9", "caf\xC3\xA9"},
        TextCase{"three_byte", "\xE2\x82\xAC", "\xE2\x82\xAC"},
        TextCase{"four_byte", "\xF0\x9D\x84\x9E", "\xF0\x9D\x84\x9E"},
        TextCase{"tab_lf_cr", "a\tb\nc\rd", "a&#9;b&#10;c&#13;d"},
        TextCase{"nul", std::string("a\0b", 3), "a" + FFFD + "b"},
        TextCase{"c0_control", "\x01\x1F", FFFD + FFFD}, TextCase{"delete", "\x7F", FFFD},
        TextCase{"c1_control", "\xC2\x85", FFFD}, TextCase{"stray_continuation", "\x80", FFFD},
        TextCase{"byte_ff", "\xFF", FFFD}, TextCase{"overlong_slash", "\xC0\xAF", FFFD + FFFD},
        TextCase{"overlong_three", "\xE0\x80\xAF", FFFD + FFFD + FFFD},
        TextCase{"surrogate", "\xED\xA0\x80", FFFD + FFFD + FFFD},
        TextCase{"above_10ffff", "\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},
        TextCase{"truncated", "x\xE2\x82", "x" + FFFD + FFFD},
        TextCase{"noncharacter_fffe", "\xEF\xBF\xBE", FFFD},
        TextCase{"mixed", "Y<\xFF>&\xC3\xA9", "Y&lt;" + FFFD + "&gt;&amp;\xC3\xA9"}),
    [](const auto& info) { return std::string(info.param.name); });

// True when `s` is strictly valid UTF-8 of characters XML 1.0 admits, with
// no raw markup characters: an independent check of the escaping.
bool is_safe_character_data(const std::string& s) {
  // The header has no increment: the index moves on by the length of each decoded character at the
  // end of the body.
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The length follows from the lead byte's top bits: 110 is 6, 1110 is 14 and 11110 is 30. A
    // continuation byte (10xxxxxx) matches none of them and gets 0, so it cannot start a
    // character.
    std::size_t len = b < 0x80         ? 1
                      : (b >> 5) == 6  ? 2
                      : (b >> 4) == 14 ? 3
                      : (b >> 3) == 30 ? 4
                                       : 0;
    // Has to come before the loop that reads the continuation bytes, since a truncated sequence
    // would otherwise be read past the end of the string.
    if (len == 0 || i + len > s.size()) return false;
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F and 0x07 for lengths 2, 3 and
    // 4. For E2 82 AC the value starts at 2, becomes 0x82 after the second byte and 0x20AC, the
    // euro sign, after the third.
    unsigned cp = len == 1 ? b : b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // The smallest code point that needs each length, indexed by length; anything below it is
    // overlong. C0 AF decodes to 0x2F, under the 0x80 that two bytes require.
    const unsigned least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp < 0x20 || cp == 0xFFFE || cp == 0xFFFF)
      return false;  // tab, LF, CR must come as references
    // The ampersand is let through, because the references that stand for escaped characters begin
    // with it.
    if (cp == '<' || cp == '>' || cp == '"' || cp == '\'') return false;
    i += len;
  }
  return true;
}

TEST(XmlTextProperty, EveryByteAndPairGivesSafeText) {
  for (int a = 0; a < 256; ++a) {
    const std::string one(1, static_cast<char>(a));
    EXPECT_TRUE(is_safe_character_data(plot::xml_text(one))) << a;
    // Every seventh value is enough to mix ASCII, continuation and lead bytes in second place. The
    // two continuation bytes appended after it let three- and four-byte sequences complete, for
    // example E3 8C 80 followed by a stray BF.
    for (int b = 0; b < 256; b += 7) {
      const std::string two = one + static_cast<char>(b) + "\x80\xBF";
      EXPECT_TRUE(is_safe_character_data(plot::xml_text(two))) << a << ' ' << b;
    }
  }
}

TEST(XmlTextCut, CutsAtCharactersWithAnEllipsis) {
  // The limit includes the ellipsis: six letters cut to 4 leave three and the mark. It counts
  // source characters and not escaped output, so in the next case "<" uses up one place although
  // it is written as "&lt;". Text of exactly the limit stays whole.
  EXPECT_EQ(plot::xml_text("abcdef", 4), "abc\xE2\x80\xA6");
  EXPECT_EQ(plot::xml_text("\xC3\xA9<\xC3\xA9<", 3), "\xC3\xA9&lt;\xE2\x80\xA6");
  EXPECT_EQ(plot::xml_text("abc", 3), "abc");
  // A byte that is not valid UTF-8 counts as one character, like the replacement drawn for it.
  EXPECT_EQ(plot::text_length("a\xC3\xA9\xFF\xE2\x82\xAC"), 4u);
}

// ---- The page ----------------------------------------------------------------------

struct Data {
  std::vector<double> fitted, residuals, quantile;
};

Data generated(std::size_t n) {
  Data d;
  for (std::size_t i = 0; i < n; ++i) {
    // Midpoints of n equal parts, strictly between 0 and 1, so the logarithm below stays finite:
    // for n = 10 they run from 0.05 to 0.95 and the residuals from -2.94 to 2.94. The residuals
    // therefore come out in ascending order.
    const double u = (static_cast<double>(i) + 0.5) / static_cast<double>(n);
    // Multiplying by a large number and keeping the fraction scatters the fitted values over 2 to
    // 22, so that they do not simply rise with the residuals, and without a random generator.
    d.fitted.push_back(2.0 + 20.0 * std::fmod(u * 7919.0, 1.0));
    d.residuals.push_back(std::log(u / (1.0 - u)));  // logistic quantiles: a skewless spread
    // 1.8 is close to the standard deviation of the standard logistic distribution, about 1.814,
    // which brings these values to roughly unit spread.
    d.quantile.push_back(d.residuals.back() / 1.8);
  }
  return d;
}

plot::FitPicture picture_of(const Data& d) {
  plot::FitPicture p;
  p.response_name = "STACKLOSS";
  p.data_source = "stackloss.csv";
  p.fitted = d.fitted;
  p.residuals = d.residuals;
  p.quantile_residuals = d.quantile;
  p.sigma = 1.8;
  p.gamma1 = 0.3;
  p.omega = 2.0;
  p.lambda = 2.0;
  p.xi = -1.5;
  p.ls_sigma = 1.8;
  p.fitted_gamma1 = 0.3;
  p.fitted_log_likelihood = -200.0;
  // A fixed curve that does not depend on `d`. It peaks at -200 for gamma1 = 0.3, in agreement
  // with the fitted values above, and crosses the level line of about -201.92 once between 0 and
  // 0.3 and once between 0.5 and 0.9.
  p.profile.gamma1 = {-0.9, -0.5, 0.0, 0.3, 0.5, 0.9};
  p.profile.log_likelihood = {-230.0, -212.0, -203.0, -200.0, -201.0, -215.0};
  p.profile.level_line = -200.0 - 1.920729410347062;
  p.profile.level = 0.95;
  return p;
}

TEST(DiagnosticPage, FourTitledPanels) {
  const Data d = generated(300);
  std::string svg;
  // The returned Problem tests true on failure, so ASSERT_FALSE means that the page was written.
  ASSERT_FALSE(plot::diagnostic_svg(picture_of(d), svg));
  // Searching backwards from position 0 can only match at the very start, so this checks the
  // prefix without scanning the page.
  EXPECT_EQ(svg.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg ", 0), 0u);
  EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
  EXPECT_EQ(occurrences(svg, "class=\"panel\""), 4u);
  for (const char* id : {"id=\"histogram\"", "id=\"qq\"", "id=\"profile\"", "id=\"residuals\""})
    EXPECT_EQ(occurrences(svg, id), 1u) << id;
  EXPECT_NE(svg.find(">Residuals of STACKLOSS (stackloss.csv)</text>"), std::string::npos);
  EXPECT_EQ(occurrences(svg, "STACKLOSS (stackloss.csv)"),
            6u);  // four titles, header, document title
  EXPECT_EQ(svg.find("<script"), std::string::npos);
  EXPECT_EQ(svg.find("href"), std::string::npos);
  // Notes about skipped records or a boundary belong only to fits that have them, and this one has
  // neither.
  EXPECT_EQ(svg.find("skipped"), std::string::npos);
  EXPECT_EQ(svg.find("boundary"), std::string::npos);
}

TEST(DiagnosticPage, SizesThatDifferAreInvalidData) {
  Data d = generated(10);
  d.quantile.pop_back();
  // Starts with text in it, so that the check below proves a failure clears the output and does
  // not leave an earlier page behind.
  std::string svg = "old";
  const skewreg::Problem p = plot::diagnostic_svg(picture_of(d), svg);
  EXPECT_EQ(p.status, skewreg::Status::invalid_data);
  EXPECT_NE(p.message.find("differ"), std::string::npos);
  EXPECT_TRUE(svg.empty());

  const Data ok = generated(10);
  plot::FitPicture bad_profile = picture_of(ok);
  bad_profile.profile.log_likelihood.pop_back();
  EXPECT_EQ(plot::diagnostic_svg(bad_profile, svg).status, skewreg::Status::invalid_data);
  EXPECT_TRUE(svg.empty());
}

// The histogram's bars: the path filled in the bars' colour.
std::string bars_of(const std::string& svg) {
  // The bars are recognised by their fill colour alone. If that changes in the drawing code, this
  // returns an empty string.
  const std::size_t at = svg.find("<path fill=\"#d9d9d9\"");
  if (at == std::string::npos) return {};
  return svg.substr(at, svg.find("/>", at) - at);
}

TEST(WeightedPage, IntegerWeightsDrawTheBarsOfTheRepeatedRecords) {
  // Weights 0, 1, 2, 3 in turn, against the records repeated that often.
  const Data d = generated(240);
  Data repeated;
  std::vector<double> weights;
  for (std::size_t i = 0; i < d.residuals.size(); ++i) {
    // Each weight from 0 to 3 falls on 60 of the 240 records, so 180 records have a positive
    // weight and the repeated sample has 60 * (1 + 2 + 3) = 360.
    weights.push_back(static_cast<double>(i % 4));
    for (std::size_t k = 0; k < i % 4; ++k) {
      repeated.fitted.push_back(d.fitted[i]);
      repeated.residuals.push_back(d.residuals[i]);
      repeated.quantile.push_back(d.quantile[i]);
    }
  }
  plot::FitPicture weighted = picture_of(d);
  weighted.weights = weights;
  std::string a, b;
  ASSERT_FALSE(plot::diagnostic_svg(weighted, a));
  ASSERT_FALSE(plot::diagnostic_svg(picture_of(repeated), b));
  // Without this, two pages lacking bars would give two empty strings and pass the comparison that
  // follows.
  EXPECT_FALSE(bars_of(a).empty());
  EXPECT_EQ(bars_of(a), bars_of(b));
  EXPECT_NE(a.find("weighted by case weights"), std::string::npos);
  EXPECT_NE(a.find("weighted positions"), std::string::npos);
  EXPECT_EQ(b.find("weighted"), std::string::npos);
  // Records of weight 0 are not drawn: 180 of 240 in the Q-Q panel.
  const auto qq_points = [](const std::string& svg) {
    // Cuts the page from the Q-Q panel's id to the start of the next panel, so that circles drawn
    // elsewhere are not counted.
    const std::size_t at = svg.find("id=\"qq\"");
    return occurrences(svg.substr(at, svg.find("class=\"panel\"", at) - at), "<circle");
  };
  EXPECT_EQ(qq_points(a), 180u + 1);  // and the legend's marker
  EXPECT_EQ(qq_points(b), 360u + 1);
}

TEST(WeightedPage, WeightsOfTheWrongNumberAreInvalidData) {
  const Data d = generated(10);
  plot::FitPicture p = picture_of(d);
  const std::vector<double> nine(9, 1.0);
  p.weights = nine;
  std::string svg = "old";
  EXPECT_EQ(plot::diagnostic_svg(p, svg).status, skewreg::Status::invalid_data);
  EXPECT_TRUE(svg.empty());
}

TEST(DiagnosticPage, NonFiniteValuesAreSkippedAndCounted) {
  Data d = generated(50);
  // The bad residual and the bad fitted value sit in different records, hence the count of 2 for
  // the residual panel. The quantile residual and the profile value are counted separately, each
  // by its own panel.
  d.residuals[3] = NaN;
  d.fitted[7] = INF;
  d.quantile[0] = -INF;
  plot::FitPicture p = picture_of(d);
  p.profile.log_likelihood[0] = -INF;
  std::string svg;
  ASSERT_FALSE(plot::diagnostic_svg(p, svg));
  EXPECT_NE(svg.find(">2 records with non-finite fitted value or residual skipped<"),
            std::string::npos);
  EXPECT_NE(svg.find(">1 record with non-finite quantile residual skipped<"), std::string::npos);
  EXPECT_NE(svg.find(">1 record with non-finite profile value skipped<"), std::string::npos);
  // The whole page is searched, labels and notes included, so its wording must also avoid these
  // letters; "non-finite" does.
  EXPECT_EQ(svg.find("nan"), std::string::npos);
  EXPECT_EQ(svg.find("inf"), std::string::npos);
}

TEST(DiagnosticPage, ExtremeValuesStillGiveNumbers) {
  Data d;
  // The distance between these ends, 2e308, is beyond the largest double, so a plain maximum minus
  // minimum would already be infinite.
  d.fitted = {-1e308, 0.0, 1e308};
  d.residuals = {1e308, -1e308, 0.0};
  d.quantile = {-40.0, 0.0, 1e308};
  plot::FitPicture p = picture_of(d);
  p.ls_sigma = 1e-300;
  p.omega = 1e300;
  std::string svg;
  ASSERT_FALSE(plot::diagnostic_svg(p, svg));
  EXPECT_EQ(occurrences(svg, "class=\"panel\""), 4u);
  EXPECT_EQ(svg.find("nan"), std::string::npos);
  EXPECT_EQ(svg.find("inf"), std::string::npos);
}

TEST(DiagnosticPage, NoDataStillGivesTheFourPanels) {
  const Data none;
  // Three empty columns agree in size, so this is a page without data and not the invalid input of
  // differing sizes.
  plot::FitPicture p = picture_of(none);
  p.profile = {};
  p.omega = NaN;
  std::string svg;
  ASSERT_FALSE(plot::diagnostic_svg(p, svg));
  EXPECT_EQ(occurrences(svg, "class=\"panel\""), 4u);
  EXPECT_NE(svg.find("no finite residuals"), std::string::npos);
  EXPECT_NE(svg.find("no finite quantile residuals"), std::string::npos);
  EXPECT_NE(svg.find("no profile computed"), std::string::npos);
  EXPECT_EQ(svg.find("nan"), std::string::npos);
}

TEST(DiagnosticPage, BoundaryVerdictWritesTheNote) {
  const Data d = generated(100);
  plot::FitPicture p = picture_of(d);
  p.profile.boundary = true;
  p.profile.note = "maximum at the <upper> end";
  p.fitted_gamma1 = plot::HALF_NORMAL_GAMMA1;
  p.lambda = INF;
  // Above the curve's own best value of -200, so the limit is the highest point the panel has to
  // show.
  p.profile.upper_limit = -199.0;
  std::string svg;
  ASSERT_FALSE(plot::diagnostic_svg(p, svg));
  EXPECT_NE(svg.find(">maximum at the &lt;upper&gt; end</tspan>"), std::string::npos);
  EXPECT_NE(svg.find("profile at the limit"), std::string::npos);
}

// A long note at the upper limit wraps inside the profile's plot area
// (x 64 to 482 px of the page): no line of it starts left of the area.
TEST(DiagnosticPage, LongBoundaryNoteStaysInItsPanel) {
  const Data d = generated(100);
  plot::FitPicture p = picture_of(d);
  p.profile.boundary = true;
  p.profile.note =
      "Supremum on the boundary (gamma1 -> +0.9953): no interior estimate of the "
      "skewness, and a sentence long enough to need a third line of text here";
  p.fitted_gamma1 = plot::HALF_NORMAL_GAMMA1;
  p.profile.upper_limit = -199.0;
  std::string svg;
  ASSERT_FALSE(plot::diagnostic_svg(p, svg));
  std::size_t lines = 0;
  for (std::size_t at = svg.find("<tspan x=\""); at != std::string::npos;
       at = svg.find("<tspan x=\"", at + 1)) {
    // The search text is 10 characters long, so the number begins at at + 10; stod stops at the
    // closing quote.
    const double x = std::stod(svg.substr(at + 10, 12));
    EXPECT_GE(x, 64.0);
    EXPECT_LT(x, 482.0);
    ++lines;
  }
  // At least two lines shows that the note was wrapped, and that the loop above had something to
  // check.
  EXPECT_GE(lines, 2u);
}

TEST(DiagnosticPage, ManyRecordsAreThinned) {
  const Data d = generated(200000);
  std::string svg;
  ASSERT_FALSE(plot::diagnostic_svg(picture_of(d), svg));
  // An allowance for circles that are not records: legend markers and the points of the profile.
  const std::size_t legend_and_profile = 30;
  // The Q-Q panel's thinned points, and the residual panel's extremes on
  // the density of all records.
  EXPECT_LE(occurrences(svg, "<circle"),
            2 * plot::THIN_TAIL + plot::THIN_MIDDLE + 2 * plot::THIN_TAIL + legend_and_profile);
  EXPECT_NE(svg.find("density of all 200000 records"), std::string::npos);
  // Fewer than five bytes per record, which rules out an element for each of them.
  EXPECT_LT(svg.size(), 1000000u);
  EXPECT_NE(svg.find("5000 of 200000 quantile residuals"), std::string::npos);
}

// The Q–Q panel from a nondecreasing function of the residual draws what
// the whole column of its values draws: thinned and not, with ties among
// the residuals, on one thread and several, and when the function is not
// finite at an end (then taken at every residual).
TEST(DiagnosticPage, QuantileFunctionDrawsWhatItsColumnDraws) {
  struct Case {
    std::size_t n;
    double tie_step;  // residuals rounded to multiples of it; 0: no rounding
    bool infinite_end;
  };
  for (const Case c : {Case{3000, 0.0, false}, Case{60000, 0.0, false}, Case{60000, 0.25, false},
                       Case{60000, 0.0, true}, Case{7, 0.5, true}}) {
    SCOPED_TRACE(testing::Message()
                 << c.n << " records, ties " << c.tie_step << ", infinite " << c.infinite_end);
    Data d = generated(c.n);
    const double lowest = *std::min_element(d.residuals.begin(), d.residuals.end());
    // Both branches keep the function nondecreasing: asinh rises throughout, and minus infinity is
    // given only to the smallest residual.
    const auto q = [&](double e) {
      if (c.infinite_end && e == lowest) return -std::numeric_limits<double>::infinity();
      return std::asinh(e) / 1.8;
    };
    for (double& e : d.residuals) {
      // A step of 0.25 leaves at most 95 distinct values among 60000 residuals, since they reach
      // only about 11.7 either side of zero; long runs of ties follow.
      if (c.tie_step > 0.0) e = std::round(e / c.tie_step) * c.tie_step;
    }
    // Scrambled, so that order statistics are not where the records are.
    for (std::size_t i = 0; i + 1 < c.n; i += 2)
      std::swap(d.residuals[i], d.residuals[c.n - 1 - i]);
    // Recomputed after the rounding and the swaps, so that each entry again belongs to the
    // residual at its index.
    d.quantile.clear();
    for (const double e : d.residuals) d.quantile.push_back(q(e));
    std::string column;
    ASSERT_FALSE(plot::diagnostic_svg(picture_of(d), column));
    for (const std::size_t threads : {1, 4}) {
      plot::FitPicture p = picture_of(d);
      // Emptied so that the function is the only source of quantile residuals for this page.
      p.quantile_residuals = {};
      p.quantile_of_residual = q;
      p.threads = threads;
      std::string from_function;
      ASSERT_FALSE(plot::diagnostic_svg(p, from_function));
      // The pages are compared as whole strings, so neither the route taken nor the number of
      // threads may change a single character.
      EXPECT_EQ(from_function, column) << threads << " threads";
    }
  }
}

}  // namespace
