// The table reader on several threads: generated files read in ranges (the
// range threshold lowered to one line) must give what one thread gives —
// the values bit for bit, the names, the dropped records, the line of every
// record — or the same first error, for 2, 3 and 8 threads; a file that
// changes between the passes must be told as such.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
  return std::string(tmp != nullptr ? tmp : "/tmp") + "/skewreg_threads_" +
         std::to_string(getpid()) + "_" + leaf;
}

// `LINES` data lines, line i (0-based) from `line(i)`, after `head`.
std::string generated(const std::string& head,
                      const std::function<std::string(std::size_t)>& line) {
  std::string text = head;
  for (std::size_t i = 0; i < LINES; ++i) text += line(i);
  return text;
}

std::string num(std::size_t i, std::size_t mod) {
  return std::to_string(i % mod) + "." + std::to_string(i % 7);
}

struct Case {
  std::string label;
  std::string text;
  TableOptions options;
  std::string error;  // a part of the message; empty: the read succeeds
};

std::vector<Case> cases() {
  std::vector<Case> c;
  const auto plain = [](std::size_t i) {
    return num(i, 13) + "," + num(i, 29) + "," + num(i, 31) + "\n";
  };
  c.push_back({"numbers", generated("a,b,y\n", plain), {}, ""});
  c.push_back({"no final line end", generated("a,b,y\n", plain) + "1,2,3", {}, ""});
  c.push_back({"no header, blanks, empty lines, CR LF",
               generated("",
                         [](std::size_t i) {
                           return (i % 97 == 0 ? std::string("\n  \n") : std::string()) + "  " +
                                  num(i, 11) + "   " + num(i, 17) + "\r\n";
                         }),
               {},
               ""});
  TableOptions drop;
  drop.missing = skewreg::MissingPolicy::drop;
  c.push_back({"missing values dropped",
               generated("a,b,y\n",
                         [](std::size_t i) {
                           return num(i, 5) + "," +
                                  (i % 53 == 0 || i + 1 == LINES ? "NA" : num(i, 9)) + "," +
                                  (i % 301 == 1 ? "" : num(i, 23)) + "\n";
                         }),
               drop, ""});
  // Levels first met in the last ranges too, and a missing level dropped.
  c.push_back({"text factor",
               generated("g,x,y\n",
                         [](std::size_t i) {
                           const std::string g =
                               i % 89 == 0 ? "NA" : "L" + std::to_string((i * i) % (1 + i / 200));
                           return g + "," + num(i, 7) + "," + num(i, 19) + "\n";
                         }),
               drop, ""});
  TableOptions numeric_factor;
  numeric_factor.factors = {"g"};
  c.push_back({"numeric factor",
               generated("g,y\n",
                         [](std::size_t i) {
                           return std::to_string((i / 300) % 5) + "," + num(i, 3) + "\n";
                         }),
               numeric_factor, ""});
  for (const std::size_t at : {std::size_t{3}, LINES / 2, LINES - 2}) {
    c.push_back({"bad value on data line " + std::to_string(at),
                 generated("a,y\n",
                           [at](std::size_t i) {
                             return (i == at ? "1x" : num(i, 5)) + "," + num(i, 3) + "\n";
                           }),
                 {},
                 "is text in a column of numbers"});
    c.push_back({"short record on data line " + std::to_string(at),
                 generated("a,y\n",
                           [at](std::size_t i) {
                             return i == at ? "1\n" : num(i, 5) + "," + num(i, 3) + "\n";
                           }),
                 {},
                 "the record ends after 1 field"});
  }
  // An error in a late range after a conflict only the ranges together show.
  c.push_back({"text, then numbers, then a short record",
               generated("g,y\n",
                         [](std::size_t i) {
                           if (i + 5 == LINES) return std::string("2\n");
                           return (i < 1000 ? "t" + std::to_string(i % 3) : std::to_string(i % 3)) +
                                  "," + num(i, 3) + "\n";
                         }),
               {},
               "is a number in a column of text"});
  c.push_back({"more levels than allowed, over the ranges together",
               generated("g,y\n",
                         [](std::size_t i) {
                           return "L" + std::to_string(i % 1001) + "," + num(i, 3) + "\n";
                         }),
               {},
               "more than 1000 levels"});
  c.push_back({"a quoted field with a line break",
               generated("g,y\n",
                         [](std::size_t i) {
                           return (i == LINES / 2 ? std::string("\"a\nb\"")
                                                  : "g" + std::to_string(i % 4)) +
                                  "," + num(i, 3) + "\n";
                         }),
               {},
               ""});
  c.push_back({"an unclosed quote",
               generated("a,y\n",
                         [](std::size_t i) {
                           return (i == LINES / 3 ? "\"1" : num(i, 5)) + "," + num(i, 3) + "\n";
                         }),
               {},
               "not closed before the end of the input"});
  // A formula's design from records read in ranges: factors, functions,
  // records a term cannot take dropped, or the first of them reported.
  TableOptions model = drop;
  model.formula = "y ~ log(x) * g + I(x ** 2)";
  const auto modelled = [](std::size_t i) {
    const std::string x = i % 211 == 5 ? "-1" : num(i, 7);
    return "L" + std::to_string(i % 4) + "," + x + "," + (i % 97 == 0 ? "NA" : num(i, 19)) + "\n";
  };
  c.push_back(
      {"formula, records a term cannot take dropped", generated("g,x,y\n", modelled), model, ""});
  model.missing = skewreg::MissingPolicy::error;
  model.formula = "y ~ log(x + 1) * g";
  c.push_back({"formula, a value a term cannot take late",
               generated("g,x,y\n",
                         [](std::size_t i) {
                           return "L" + std::to_string(i % 4) + "," +
                                  (i + 3 == LINES ? "-1" : num(i, 7)) + "," + num(i, 19) + "\n";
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

// Levels of a numeric factor are named as integers unless some record, in
// any range, holds a number with a point or exponent or a missing value
// (then as floats: 2.0), whichever thread reads it.
TEST(ThreadsReader, LevelNamesOfIntegersAndFloatsMetLate) {
  struct Late {
    const char* field;  // the value of g on the next to last line ("": none)
    bool drop;
    std::vector<std::string> names;
  };
  const std::vector<Late> cases = {
      {"", false, {"C(g)[T.2]", "C(g)[T.3]", "x"}},
      {"2.0", false, {"C(g)[T.2.0]", "C(g)[T.3.0]", "x"}},
      {"3e0", false, {"C(g)[T.2.0]", "C(g)[T.3.0]", "x"}},
      {"NA", true, {"C(g)[T.2.0]", "C(g)[T.3.0]", "x"}},
  };
  for (const Late& c : cases) {
    SCOPED_TRACE(c.field);
    const std::string path = temp_path("levels.csv");
    {
      std::ofstream out(path, std::ios::binary);
      out << "g,x,y\n";
      for (std::size_t i = 0; i < LINES; ++i) {
        const bool late = i + 2 == LINES && *c.field != '\0';
        out << (late ? std::string(c.field) : std::to_string(1 + i % 3)) << "," << i % 7 << ","
            << (i % 5) << ".5\n";
      }
    }
    TableOptions o;
    o.formula = "y ~ C(g) + x";
    if (c.drop) o.missing = skewreg::MissingPolicy::drop;
    for (const std::int32_t threads : {1, 8}) {
      o.threads = threads;
      Design d;
      const Problem p = skewreg::table::read_file(path, o, d, 1);
      ASSERT_FALSE(p) << p.message;
      EXPECT_EQ(d.covariate_names, c.names) << threads << " threads";
    }
    std::remove(path.c_str());
  }
}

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

// --- A file that changes while it is read ------------------------------------
// The reads by offset go through a stand-in for pread that, at one call,
// does what a file changed by someone else does to the reader: it ends
// early (a file cut short), returns half of what was asked (allowed of any
// read), shows more lines from that call on than were counted (a file
// rewritten), or changes the file's time of change. Each call of a read on
// 8 threads is made the faulty one in turn: the read must give exactly what
// one thread gives of the file as it was (or, rewritten before its line
// ends were counted, as it became), or end with the message that the file
// changed; never another count of records.
enum class Fault { nothing, half, more_lines, touched };
std::atomic<int> g_calls{0};
std::atomic<int> g_faulty_call{0};
std::atomic<Fault> g_fault{Fault::nothing};

std::ptrdiff_t faulty_pread(int fd, char* to, std::size_t size, std::size_t at) {
  const int call = ++g_calls;
  const int faulty = g_faulty_call.load();
  if (call == faulty && g_fault == Fault::nothing) return 0;
  if (call == faulty && g_fault == Fault::half) size = (size + 1) / 2;
  if (call == faulty && g_fault == Fault::touched) {
    // A time of change of its own each time.
    static std::atomic<::time_t> seconds{1000000000};
    const struct timespec times[2] = {{0, UTIME_OMIT}, {++seconds, 0}};
    if (::futimens(fd, times) != 0) return -1;
  }
  const ::ssize_t got = ::pread(fd, to, size, static_cast<::off_t>(at));
  if (got > 0 && faulty > 0 && call >= faulty && g_fault == Fault::more_lines) {
    std::replace(to, to + got, '7', '\n');
  }
  return got;
}

TEST(ThreadsReader, FileChangedBetweenPassesIsToldNeverMiscounted) {
  // One column, so that every line, and every piece of one, is a record.
  const std::string path = temp_path("changing.csv");
  const std::string rewritten_path = temp_path("rewritten.csv");
  {
    std::string text = "y\n";
    for (std::size_t i = 0; i < LINES; ++i) text += std::to_string((i * 7919) % 100000) + "\n";
    std::ofstream(path, std::ios::binary) << text;
    std::replace(text.begin(), text.end(), '7', '\n');
    std::ofstream(rewritten_path, std::ios::binary) << text;
  }
  TableOptions o;
  o.covariates = 0;
  Design one;
  ASSERT_FALSE(skewreg::table::read_file(path, o, one, NEVER));
  Design rewritten;
  ASSERT_FALSE(skewreg::table::read_file(rewritten_path, o, rewritten, NEVER));
  std::remove(rewritten_path.c_str());
  ASSERT_NE(rewritten.records, one.records);
  const std::string changed = "file \"" + path + "\": the file changed while it was read";
  o.threads = 8;
  g_faulty_call = 0;
  g_calls = 0;
  Design plain;
  ASSERT_FALSE(skewreg::table::read_file(path, o, plain, 1, faulty_pread));
  expect_same(one, plain);
  const int calls = g_calls;
  ASSERT_GT(calls, 16);  // the cuts, the counts and the records of 8 ranges
  for (const Fault fault : {Fault::nothing, Fault::half, Fault::more_lines, Fault::touched}) {
    int told = 0;
    for (int k = 1; k <= calls; ++k) {
      SCOPED_TRACE("fault " + std::to_string(static_cast<int>(fault)) + " at call " +
                   std::to_string(k));
      g_fault = fault;
      g_faulty_call = k;
      g_calls = 0;
      Design d;
      const Problem p = skewreg::table::read_file(path, o, d, 1, faulty_pread);
      if (p) {
        EXPECT_EQ(p.message, changed);
        ++told;
      } else if (fault == Fault::more_lines && d.records != one.records) {
        expect_same(rewritten, d);
      } else {
        expect_same(one, d);
      }
    }
    // A short read is read on; a changed time is always seen; a file that
    // ends early or shows more lines in the records' pass is seen there.
    if (fault == Fault::half) {
      EXPECT_EQ(told, 0);
    } else if (fault == Fault::touched) {
      EXPECT_EQ(told, calls);
    } else {
      EXPECT_GE(told, 1);
    }
  }
  g_faulty_call = 0;
  std::remove(path.c_str());
}

// A file whose size reads as 0 (procfs) is read as one thread reads it, not
// taken for an empty one.
TEST(ThreadsReader, FileOfSizeZeroReadAsOneThreadReadsIt) {
  TableOptions o;
  Design d;
  const Problem p1 = skewreg::read_design("/proc/self/status", o, d);
  o.threads = 8;
  const Problem p8 = skewreg::table::read_file("/proc/self/status", o, d, 1);
  ASSERT_TRUE(p1);
  EXPECT_EQ(p8.message, p1.message);
  EXPECT_EQ(p8.message.find("holds no records"), std::string::npos) << p8.message;
}

// Under a small address-space limit a small table reads on 15 threads: the
// threads' stacks and buffers are bounded. Run in a fresh process (this
// test program again, the limit set before it starts, told by the
// environment to run the read alone), whose address space holds nothing
// of this one's; not under the sanitizers, whose shadow memory alone takes
// more.
constexpr const char* SMALL_SPACE_TABLE = "SKEWREG_SMALL_SPACE_TABLE";
constexpr std::int64_t SMALL_SPACE_RECORDS = 120000;

TEST(ThreadsReaderInSmallSpace, Read) {
  const char* path = std::getenv(SMALL_SPACE_TABLE);
  if (path == nullptr) GTEST_SKIP() << "run by SmallTableReadsInSmallAddressSpaceOnFifteenThreads";
  TableOptions o;
  o.threads = 15;
  Design d;
  const Problem p = skewreg::read_design(path, o, d);
  ASSERT_FALSE(p) << p.message;
  EXPECT_EQ(d.records, SMALL_SPACE_RECORDS);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(ThreadsReader, SmallTableReadsInSmallAddressSpaceOnFifteenThreads) {
  constexpr ::rlim_t SMALL_ADDRESS_SPACE = ::rlim_t{400} << 20;
  const std::string path = temp_path("address_space.csv");
  {
    std::ofstream out(path, std::ios::binary);
    out << "a,b,y\n";
    for (std::int64_t i = 0; i < SMALL_SPACE_RECORDS; ++i) {
      const auto u = static_cast<std::size_t>(i);
      out << num(u, 13) << "," << num(u, 29) << "," << num(u, 31) << "\n";
    }
  }
  const ::pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const ::rlimit limit{SMALL_ADDRESS_SPACE, SMALL_ADDRESS_SPACE};
    if (::setrlimit(RLIMIT_AS, &limit) != 0 || ::setenv(SMALL_SPACE_TABLE, path.c_str(), 1) != 0)
      ::_exit(2);
    char self[] = "/proc/self/exe";
    char filter[] = "--gtest_filter=ThreadsReaderInSmallSpace.Read";
    char* const argv[] = {self, filter, nullptr};
    ::execv(self, argv);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  std::remove(path.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

TEST(ThreadsReader, ThreadCountBelowOneIsRefused) {
  TableOptions o;
  o.threads = 0;
  Design d;
  const Problem p = skewreg::read_design_text("x,y\n1,2\n3,4\n", "t.csv", o, d);
  ASSERT_TRUE(p);
  EXPECT_NE(p.message.find("threads must be 1 or more"), std::string::npos) << p.message;
}

}  // namespace
