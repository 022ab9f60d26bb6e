// The JSON form of a result: doubles in their shortest round-trip form,
// null for values that are not finite, names escaped and in order, the
// information matrix in full.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "skewreg/skewreg.hpp"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A result of one covariate (four parameters) with chosen values.
skewreg::Result four_parameters() {
  // Filled by hand without a fit, so the tests know each expected text exactly.
  skewreg::Result r;
  r.records = 7;
  r.covariates = 1;
  r.parameters = 4;
  r.code = 4;
  r.log_likelihood = -12.5;
  r.gradient_sum_of_squares = 2.5e-21;
  r.estimates = {1.0 / 3.0, -2.0, 0.5, 0.25};
  // The values that are not finite sit at sigma and gamma1, the third and fourth parameters; the
  // negative zero in start belongs to x1.
  r.standard_errors = {0.125, 0.0625, kNaN, kInf};
  r.start = {0.0, -0.0, 1.0, 0.99};
  r.direct = {0.1, 0.2, 0.3, 0.4};
  r.information.assign(16, 0.0);
  for (int i = 0; i < 4; ++i) {
    // Entries differ across the diagonal (row 1, column 2 is 12; row 2, column 1 is 21), so a
    // transposed or half-written matrix shows.
    for (int j = 0; j < 4; ++j) r.information[static_cast<std::size_t>(i * 4 + j)] = 10 * i + j;
  }
  return r;
}

// The text of member `key` up to the end of its value's line.
std::string member(const std::string& json, const std::string& key) {
  // Finds the first match only. For a key that occurs in several objects, the caller must first
  // cut the text to start at the right one.
  const std::size_t at = json.find("\"" + key + "\": ");
  if (at == std::string::npos) return "(missing)";
  // The 4 covers two quotes, the colon and the space: for records, 7 + 4 = 11 characters are
  // skipped. The value keeps its trailing comma, hence the commas in the expected texts.
  const std::size_t start = at + key.size() + 4;
  return json.substr(start, json.find('\n', start) - start);
}

TEST(Json, DoublesReadBackExactly) {
  // Includes the smallest subnormal, the smallest normal and the largest finite double, where a
  // writer with too few digits or too small a range would fail.
  const double values[] = {0.1,
                           1.0 / 3.0,
                           -123.456,
                           1e21,
                           1e-7,
                           5e-324,
                           2.2250738585072014e-308,
                           1.7976931348623157e308,
                           4313364994566.8887};
  skewreg::Result r = four_parameters();
  r.gradient.assign(std::begin(values), std::end(values));
  const std::string json = skewreg::to_json(r);
  std::string list = member(json, "gradient");
  ASSERT_EQ(list.front(), '[');
  const char* p = list.data() + 1;
  const char* const end = list.data() + list.size();
  for (const double want : values) {
    double got = 0.0;
    // from_chars does not skip leading spaces, so the loop below must step over the comma and
    // space before the next number, and over the closing bracket at the end.
    const auto res = std::from_chars(p, end, got);
    ASSERT_EQ(res.ec, std::errc()) << p;
    EXPECT_EQ(got, want);
    p = res.ptr;
    while (p < end && (*p == ',' || *p == ' ' || *p == ']')) ++p;
  }
  EXPECT_EQ(member(json, "log_likelihood"), "-12.5,");
  EXPECT_EQ(member(json, "gradient_sum_of_squares"), "2.5e-21,");
}

TEST(Json, ValuesThatAreNotFiniteAreNull) {
  const std::string json = skewreg::to_json(four_parameters());
  // Cut here so that member() reads sigma and gamma1 of the standard errors. gamma1 closes its
  // object and so has no comma.
  const std::size_t se = json.find("\"standard_errors\"");
  ASSERT_NE(se, std::string::npos);
  EXPECT_EQ(member(json.substr(se), "sigma"), "null,");
  EXPECT_EQ(member(json.substr(se), "gamma1"), "null");
  const std::size_t start = json.find("\"start\"");
  // The sign of a negative zero survives, as an exact round trip needs.
  EXPECT_EQ(member(json.substr(start), "x1"), "-0");
}

TEST(Json, SizesVerdictAndFullInformation) {
  const std::string json = skewreg::to_json(four_parameters());
  EXPECT_EQ(json.front(), '{');
  EXPECT_EQ(json.substr(json.size() - 2), "}\n");
  EXPECT_EQ(member(json, "records"), "7,");
  EXPECT_EQ(member(json, "parameters"), "4,");
  EXPECT_EQ(member(json, "code"), "4,");
  EXPECT_EQ(member(json, "code_meaning"), "\"relative function convergence\",");
  EXPECT_EQ(member(json, "convergence"), "\"Convergence reached.\",");
  EXPECT_EQ(member(json, "converged"), "true,");
  EXPECT_NE(json.find("    [0, 1, 2, 3],\n    [10, 11, 12, 13],\n    [20, 21, 22, 23],\n"
                      "    [30, 31, 32, 33]\n  ],"),
            std::string::npos)
      << json;
  // Without Names, the covariate is called x1 and the response y.
  EXPECT_EQ(member(json, "parameter_names"), "[\"(Intercept)\", \"x1\", \"sigma\", \"gamma1\"],");
  EXPECT_EQ(member(json, "response"), "\"y\",");
}

TEST(Json, NamesAreEscaped) {
  skewreg::Names names;
  names.covariates = {"a\"b\\c\x01\td"};
  names.response = "r\xc3\xa9ponse";  // bytes as they are
  const std::string json = skewreg::to_json(four_parameters(), names);
  EXPECT_EQ(member(json, "parameter_names"),
            "[\"(Intercept)\", \"a\\\"b\\\\c\\u0001\\td\", \"sigma\", \"gamma1\"],");
  EXPECT_EQ(member(json, "response"), "\"r\xc3\xa9ponse\",");
}

TEST(Json, MissingVectorsAreNull) {
  skewreg::Result r = four_parameters();
  r.start.clear();
  r.information.clear();
  const std::string json = skewreg::to_json(r);
  EXPECT_EQ(member(json, "start"), "null,");
  // An empty matrix is written as an empty list, unlike the empty start, which becomes null.
  EXPECT_NE(json.find("\"information\": [\n  ],"), std::string::npos) << json;
}

}  // namespace

namespace {

// Names reach the JSON as valid UTF-8 whatever their bytes: well-formed
// sequences as they are, stray bytes (a Latin-1 é, a cut sequence, an
// overlong form) as U+FFFD, control characters escaped.
TEST(Json, NamesAreAlwaysValidUtf8) {
  skewreg::Names names;
  // The last name is split into two literals because a hex escape takes in all hex digits that
  // follow, and b is one.
  names.covariates = {"caf\xc3\xa9", "caf\xe9", "x\xe2\x82", "\xc0\xaf",
                      "a\x1b"
                      "b"};
  names.response = "\xf0\x9f\x98\x80";
  skewreg::Result r;
  // Five covariates match the five names; with intercept, sigma and gamma1 that makes eight
  // parameters.
  r.covariates = 5;
  r.parameters = 8;
  const std::string json = skewreg::to_json(r, names);
  EXPECT_NE(json.find("\"caf\xc3\xa9\""), std::string::npos);
  EXPECT_NE(json.find("\"caf\xef\xbf\xbd\""), std::string::npos);
  // Each stray byte gets its own U+FFFD (ef bf bd in UTF-8): the cut sequence e2 82 gives two, and
  // so does the overlong c0 af.
  EXPECT_NE(json.find("\"x\xef\xbf\xbd\xef\xbf\xbd\""), std::string::npos);
  EXPECT_NE(json.find("\"\xef\xbf\xbd\xef\xbf\xbd\""), std::string::npos);
  EXPECT_NE(json.find("\"a\\u001bb\""), std::string::npos);
  EXPECT_NE(json.find("\"\xf0\x9f\x98\x80\""), std::string::npos);
}

}  // namespace
