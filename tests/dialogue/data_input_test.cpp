// Data input: the records become xy (the constant column, the covariates
// column by column, then the response) whether xy is created at once (the
// file can hold the records) or the records are gathered as the file shows
// them (it cannot, as with repeat factors); a count far beyond the file ends
// with the report that the file ends too early, with little storage.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dialogue_internal.hpp"

namespace {

// One set of files per test, so that tests run in parallel never share them.
std::string path_of(const std::string& what) {
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  return testing::TempDir() + "driver_data_input_" + info->name() + "_" + what;
}

std::string write_file(const std::string& what, const std::string& text) {
  const std::string path = path_of(what);
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// Reads `n` records of `p0` covariates from the file at `path`.
std::vector<double> read_xy(const std::string& path, std::int32_t n, std::int32_t p0) {
  dialogue::RunData d;
  d.n = n;
  d.p0 = p0;
  dialogue::create_storage(d);
  dialogue::DataFile file;
  file.open(path);
  dialogue::read_data(d, file);
  return std::vector<double>(d.xy.begin(), d.xy.end());
}

TEST(DataInput, ColumnsOfXy) {
  const std::string path = write_file("a.dat", "1 2\n3,4 99\n\n5\n6\n7 8\n");
  EXPECT_EQ(read_xy(path, 3, 1), (std::vector<double>{1, 1, 1, 1, 3, 5, 2, 4, 6}));
  EXPECT_EQ(read_xy(path, 2, 0), (std::vector<double>{1, 1, 1, 3}));
}

// With five values a record written as "5*v" (6 bytes), a file cannot hold
// n records by the count of its bytes, so the records are gathered as read,
// over several chunks; the result is that of the same data written out.
TEST(DataInput, GatheredRecordsGiveTheSameXy) {
  constexpr std::int32_t kRecords = 60000;
  std::string repeated;
  std::string written;
  for (std::int32_t r = 1; r <= kRecords; ++r) {
    const std::string v = std::to_string(r % 1000) + "." + std::to_string(r % 7);
    repeated += "5*" + v + "\n";
    written += v + " " + v + " " + v + " " + v + " " + v + "\n";
  }
  const std::vector<double> gathered = read_xy(write_file("repeated.dat", repeated), kRecords, 4);
  const std::vector<double> direct = read_xy(write_file("written.dat", written), kRecords, 4);
  ASSERT_EQ(gathered.size(), static_cast<std::size_t>(kRecords) * 6);
  EXPECT_EQ(gathered, direct);
  EXPECT_EQ(gathered[0], 1.0);
  EXPECT_EQ(gathered[kRecords - 1], 1.0);
  EXPECT_EQ(gathered[kRecords], 1.1);          // record 1, covariate 1
  EXPECT_EQ(gathered[6 * kRecords - 1], 0.3);  // record 60000, response: "0.3"
}

// In the child of a death test: standard output to `out`, the address
// space limited to 1 GiB (except under the address sanitizer, which reserves
// far more), then two billion records of the three-line file at `path`.
void read_count_beyond(const std::string& path, const std::string& out) {
  if (std::freopen(out.c_str(), "w", stdout) == nullptr) std::_Exit(99);
#ifndef __SANITIZE_ADDRESS__
  constexpr rlim_t kLimit = rlim_t{1} << 30;
  const rlimit limit{kLimit, kLimit};
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(98);
#endif
  read_xy(path, 2000000000, 1);
}

// Two billion records typed against a three-line file: the report that the
// file ends too early, reached with an address space far smaller than the
// storage the typed count would take.
TEST(DataInputDeathTest, CountBeyondTheFile) {
  const std::string path = write_file("short.dat", "1 2\n3 4\n5 6\n");
  const std::string out = path_of("out.txt");
  EXPECT_EXIT(read_count_beyond(path, out), testing::ExitedWithCode(4), "");
  std::ifstream f(out, std::ios::binary);
  std::stringstream text;
  text << f.rdbuf();
  EXPECT_NE(text.str().find("ends before record 4 is complete (2000000000 records expected)"),
            std::string::npos)
      << text.str();
}

// Ten million records typed against 40 MB of blanks: the file is long
// enough to hold them, so their storage (240 MB) is sized at once, but it is
// not written before records fill it; none come, and the run ends (the file
// ends before record 1) holding a small part of that storage in memory.
TEST(DataInput, StorageSizedFromTheFileIsNotTouchedAhead) {
  constexpr std::int32_t kRecords = 10000000;
  constexpr std::size_t kBlanks = 40000000;
  // Resident memory the child may reach, far below the 240 MB of storage.
  [[maybe_unused]] constexpr long kMaxResidentKilobytes = 100 * 1024;  // unused under ASan
  const std::string path = write_file("blanks.dat", std::string(kBlanks, ' '));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::_Exit(99);
    read_xy(path, kRecords, 1);
    std::_Exit(0);
  }
  int status = 0;
  rusage usage{};
  ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 4);
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(usage.ru_maxrss, kMaxResidentKilobytes);
#endif
  std::remove(path.c_str());
}

}  // namespace
