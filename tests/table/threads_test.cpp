// The table reader on several threads: generated files read in ranges (the
// range threshold lowered to one line) must give what one thread gives —
// the values bit for bit, the names, the dropped records, the line of every
// record — or the same first error, for 2, 3 and 8 threads.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "skewreg/table.hpp"
#include "table_internal.hpp"

namespace {

using skewreg::Design;
using skewreg::Problem;
using skewreg::TableOptions;

constexpr std::int32_t THREAD_COUNTS[] = {2, 3, 8};
constexpr std::size_t LINES = 2400;
// A threshold no test file reaches: one thread.
constexpr std::size_t NEVER = SIZE_MAX;

// A file of this process alone: test runs of other builds may go on at once.
std::string temp_path(const std::string& leaf) {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp != nullptr ? tmp : "/tmp") + "/skewreg_threads_" + std::to_string(getpid()) + "_" + leaf;
}

// `LINES` data lines, line i (0-based) from `line(i)`, after `head`.
std::string generated(const std::string& head, const std::function<std::string(std::size_t)>& line) {
  std::string text = head;
  for (std::size_t i = 0; i < LINES; ++i) text += line(i);
  return text;
}

std::string num(std::size_t i, std::size_t mod) { return std::to_string(i % mod) + "." + std::to_string(i % 7); }

struct Case {
  std::string label;
  std::string text;
  TableOptions options;
  std::string error;  // a part of the message; empty: the read succeeds
};

std::vector<Case> cases() {
  std::vector<Case> c;
  const auto plain = [](std::size_t i) { return num(i, 13) + "," + num(i, 29) + "," + num(i, 31) + "\n"; };
  c.push_back({"numbers", generated("a,b,y\n", plain), {}, ""});
  c.push_back({"no final line end", generated("a,b,y\n", plain) + "1,2,3", {}, ""});
  c.push_back({"no header, blanks, empty lines, CR LF",
               generated("", [](std::size_t i) {
                 return (i % 97 == 0 ? std::string("\n  \n") : std::string()) + "  " + num(i, 11) +
                        "   " + num(i, 17) + "\r\n";
               }),
               {}, ""});
  TableOptions drop;
  drop.missing = skewreg::MissingPolicy::drop;
  c.push_back({"missing values dropped",
               generated("a,b,y\n", [](std::size_t i) {
                 return num(i, 5) + "," + (i % 53 == 0 || i + 1 == LINES ? "NA" : num(i, 9)) + "," +
                        (i % 301 == 1 ? "" : num(i, 23)) + "\n";
               }),
               drop, ""});
  // Levels first met in the last ranges too, and a missing level dropped.
  c.push_back({"text factor",
               generated("g,x,y\n", [](std::size_t i) {
                 const std::string g = i % 89 == 0 ? "NA" : "L" + std::to_string((i * i) % (1 + i / 200));
                 return g + "," + num(i, 7) + "," + num(i, 19) + "\n";
               }),
               drop, ""});
  TableOptions numeric_factor;
  numeric_factor.factors = {"g"};
  c.push_back({"numeric factor",
               generated("g,y\n", [](std::size_t i) { return std::to_string((i / 300) % 5) + "," + num(i, 3) + "\n"; }),
               numeric_factor, ""});
  for (const std::size_t at : {std::size_t{3}, LINES / 2, LINES - 2}) {
    c.push_back({"bad value on data line " + std::to_string(at),
                 generated("a,y\n", [at](std::size_t i) { return (i == at ? "1x" : num(i, 5)) + "," + num(i, 3) + "\n"; }),
                 {}, "is text in a column of numbers"});
    c.push_back({"short record on data line " + std::to_string(at),
                 generated("a,y\n", [at](std::size_t i) { return i == at ? "1\n" : num(i, 5) + "," + num(i, 3) + "\n"; }),
                 {}, "the record ends after 1 field"});
  }
  // An error in a late range after a conflict only the ranges together show.
  c.push_back({"text, then numbers, then a short record",
               generated("g,y\n", [](std::size_t i) {
                 if (i + 5 == LINES) return std::string("2\n");
                 return (i < 1000 ? "t" + std::to_string(i % 3) : std::to_string(i % 3)) + "," + num(i, 3) + "\n";
               }),
               {}, "is a number in a column of text"});
  c.push_back({"more levels than allowed, over the ranges together",
               generated("g,y\n", [](std::size_t i) { return "L" + std::to_string(i % 1001) + "," + num(i, 3) + "\n"; }),
               {}, "more than 1000 levels"});
  c.push_back({"a quoted field with a line break",
               generated("g,y\n", [](std::size_t i) {
                 return (i == LINES / 2 ? std::string("\"a\nb\"") : "g" + std::to_string(i % 4)) + "," + num(i, 3) + "\n";
               }),
               {}, ""});
  c.push_back({"an unclosed quote",
               generated("a,y\n", [](std::size_t i) { return (i == LINES / 3 ? "\"1" : num(i, 5)) + "," + num(i, 3) + "\n"; }),
               {}, "not closed before the end of the input"});
  // A formula's design from records read in ranges: factors, functions,
  // records a term cannot take dropped, or the first of them reported.
  TableOptions model = drop;
  model.formula = "y ~ log(x) * g + I(x ** 2)";
  const auto modelled = [](std::size_t i) {
    const std::string x = i % 211 == 5 ? "-1" : num(i, 7);
    return "L" + std::to_string(i % 4) + "," + x + "," + (i % 97 == 0 ? "NA" : num(i, 19)) + "\n";
  };
  c.push_back({"formula, records a term cannot take dropped", generated("g,x,y\n", modelled), model, ""});
  model.missing = skewreg::MissingPolicy::error;
  model.formula = "y ~ log(x + 1) * g";
  c.push_back({"formula, a value a term cannot take late",
               generated("g,x,y\n", [](std::size_t i) {
                 return "L" + std::to_string(i % 4) + "," + (i + 3 == LINES ? "-1" : num(i, 7)) + "," + num(i, 19) + "\n";
               }),
               model, "the term \"log(x + 1)\" cannot take this value"});
  TableOptions limit;
  limit.records = 1000;
  c.push_back({"a record limit", generated("a,b,y\n", plain), limit, ""});
  return c;
}

void expect_same(const Design& a, const Design& b) {
  EXPECT_EQ(a.records, b.records);
  EXPECT_EQ(a.covariates, b.covariates);
  EXPECT_EQ(a.covariate_names, b.covariate_names);
  EXPECT_EQ(a.response_name, b.response_name);
  EXPECT_EQ(a.header, b.header);
  EXPECT_EQ(a.separator, b.separator);
  EXPECT_EQ(a.records_dropped, b.records_dropped);
  EXPECT_EQ(a.dropped, b.dropped);
  ASSERT_EQ(a.line_marks.size(), b.line_marks.size());
  for (std::size_t i = 0; i < a.line_marks.size(); ++i) {
    EXPECT_EQ(a.line_marks[i].index, b.line_marks[i].index) << "mark " << i;
    EXPECT_EQ(a.line_marks[i].line, b.line_marks[i].line) << "mark " << i;
  }
  for (std::int64_t r = 0; r < a.records + a.records_dropped; ++r) {
    ASSERT_EQ(a.line_of(r), b.line_of(r)) << "record " << r;
  }
  ASSERT_EQ(a.xy().size(), b.xy().size());
  EXPECT_EQ(std::memcmp(a.xy().data(), b.xy().data(), a.xy().size() * sizeof(double)), 0);
}

class ThreadsTables : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ThreadsTables, SameDesignOrFirstErrorAsOneThread) {
  const Case c = cases()[GetParam()];
  SCOPED_TRACE(c.label);
  const std::string path = temp_path(std::to_string(GetParam()) + ".csv");
  {
    std::ofstream out(path, std::ios::binary);
    out << c.text;
  }
  Design one;
  const Problem p1 = skewreg::table::read_file(path, c.options, one, NEVER);
  if (c.error.empty()) {
    ASSERT_FALSE(p1) << p1.message;
  } else {
    ASSERT_TRUE(p1);
    EXPECT_NE(p1.message.find(c.error), std::string::npos) << p1.message;
  }
  for (const std::int32_t threads : THREAD_COUNTS) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    TableOptions o = c.options;
    o.threads = threads;
    Design many;
    const Problem p = skewreg::table::read_file(path, o, many, 1);
    EXPECT_EQ(p.status, p1.status);
    EXPECT_EQ(p.message, p1.message);
    if (!p && !p1) expect_same(one, many);
  }
  std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreadsTables, ::testing::Range<std::size_t>(0, cases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& i) {
                           std::string s = cases()[i.param].label;
                           for (char& ch : s) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return s;
                         });

// The values themselves, against those the generator wrote, on 8 threads.
TEST(ThreadsReader, ValuesAreThoseWritten) {
  const std::string path = temp_path("values.csv");
  {
    std::ofstream out(path, std::ios::binary);
    out << "x,y\n";
    for (std::size_t i = 0; i < LINES; ++i) out << i << "," << (i % 9) << ".5\n";
  }
  TableOptions o;
  o.threads = 8;
  Design d;
  ASSERT_FALSE(skewreg::table::read_file(path, o, d, 1));
  std::remove(path.c_str());
  ASSERT_EQ(d.records, static_cast<std::int64_t>(LINES));
  const auto n = static_cast<std::size_t>(LINES);
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_EQ(d.xy()[i], 1.0);
    ASSERT_EQ(d.xy()[n + i], static_cast<double>(i));
    ASSERT_EQ(d.xy()[2 * n + i], static_cast<double>(i % 9) + 0.5);
    ASSERT_EQ(d.line_of(static_cast<std::int64_t>(i)), static_cast<std::int64_t>(i) + 2);
  }
}

TEST(ThreadsReader, ThreadCountBelowOneIsRefused) {
  TableOptions o;
  o.threads = 0;
  Design d;
  const Problem p = skewreg::read_design_text("x,y\n1,2\n3,4\n", "t.csv", o, d);
  ASSERT_TRUE(p);
  EXPECT_NE(p.message.find("threads must be 1 or more"), std::string::npos) << p.message;
}

}  // namespace
