// The end of a run: closing message and exit status, after a normal end and
// after an error report. The child's standard output goes to a file that the
// test reads back.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "console.hpp"

namespace {

// One file per test, so that tests run in parallel never share it.
std::string capture_path() {
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  return testing::TempDir() + "console_end_of_run_" + info->name() + ".txt";
}

void redirect() {
  if (std::freopen(capture_path().c_str(), "w", stdout) == nullptr) std::_Exit(99);
  if (std::freopen("/dev/null", "r", stdin) == nullptr) std::_Exit(98);
}

std::string captured() {
  std::ifstream f(capture_path(), std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

const char* const kClosing = "\nProgram completed\nPress Enter to Continue.";

TEST(EndOfRunDeathTest, FinishWritesClosingMessageAndExits) {
  for (int status : {0, 3}) {
    EXPECT_EXIT(
        {
          redirect();
          console::write_list({"done"});
          console::finish(status);
        },
        testing::ExitedWithCode(status), "");
    EXPECT_EQ(captured(), std::string("\ndone") + kClosing);
  }
}

TEST(EndOfRunDeathTest, ErrorReportEndsPromptThenWritesMessage) {
  EXPECT_EXIT(
      {
        redirect();
        console::write_formatted(console::Format::compile("(1x,a)"), {"Data file: "},
                                 console::Advance::no);
        console::error_report("Cannot open file \"nofile.dat\"");
      },
      testing::ExitedWithCode(4), "");
  EXPECT_EQ(captured(), std::string("\nData file: \nCannot open file \"nofile.dat\"") + kClosing);
}

TEST(EndOfRunDeathTest, FormatErrorsAreErrorReports) {
  EXPECT_EXIT(
      {
        redirect();
        console::write_formatted(console::Format::compile("(1x,i5)"), {1.5});
      },
      testing::ExitedWithCode(4), "");
  EXPECT_NE(captured().find("I edit descriptor cannot write a real item"), std::string::npos);
  EXPECT_EXIT(
      {
        redirect();
        console::write_formatted(console::Format::compile("(1x,'no edits')"), {1.5});
      },
      testing::ExitedWithCode(4), "");
  EXPECT_NE(captured().find("no edit descriptor"), std::string::npos);
}

}  // namespace
