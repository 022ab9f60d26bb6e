// Standard output that cannot be written: a full device, a pipe whose reader
// is gone (before the run or part-way through it, as `head -c` leaves it), a
// closed descriptor. The program ends with status 4 every time, neither
// killed by SIGPIPE nor hanging, and writes nothing more once a write failed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "console.hpp"
#include "run_program.hpp"

namespace {

using hardening::CaseDir;
using hardening::Output;
using hardening::Outcome;
using hardening::run_skewreg;
using hardening::run_skewreg_cut;

constexpr int kFailedOutput = 4;

const std::string kData = "1 2\n2 3.5\n3 3\n4 6\n5 5.5\n";

struct Case {
  const char* name;
  std::string answers;
};

// A normal run, one with the trace, one that ends in an error report.
const Case kCases[] = {
    {"fit", "d.dat\n5\n1\n0\n"},
    {"fit_with_trace", "d.dat\n5\n1\n1\n"},
    {"error_report", "nosuch.dat\n5\n1\n0\n"},
};

class FailingOutput : public testing::TestWithParam<Output> {};

TEST_P(FailingOutput, EndsWithStatusFour) {
  for (const Case& c : kCases) {
    CaseDir dir(std::string("output_") + c.name);
    dir.write("d.dat", kData);
    const Outcome o = run_skewreg(dir.path(), c.answers, hardening::Input::answers, GetParam());
    EXPECT_FALSE(o.timed_out) << c.name;
    EXPECT_EQ(o.status, kFailedOutput) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Outputs, FailingOutput,
                         testing::Values(Output::full_device, Output::closed_pipe, Output::closed),
                         [](const testing::TestParamInfo<Output>& info) -> std::string {
                           switch (info.param) {
                             case Output::full_device:
                               return "full_device";
                             case Output::closed_pipe:
                               return "closed_pipe";
                             default:
                               return "closed_descriptor";
                           }
                         });

// The reader takes the first 10 bytes (part of the banner) and goes; the
// program, waiting for its first answer meanwhile, fails on the prompt
// after it.
TEST(PipeClosedEarly, AfterTheBannerEndsWithStatusFour) {
  CaseDir dir("cut_banner");
  dir.write("d.dat", kData);
  const Outcome o = run_skewreg_cut(dir.path(), "", 10, "d.dat\n5\n1\n0\n");
  EXPECT_FALSE(o.timed_out);
  EXPECT_EQ(o.status, kFailedOutput);
  EXPECT_EQ(o.out, "\nMLE for r");
}

TEST(PipeClosedEarly, AtTheErrorReportEndsWithStatusFour) {
  CaseDir dir("cut_report");
  const Outcome o = run_skewreg_cut(dir.path(), "", 10, "nosuch.dat\n5\n1\n0\n");
  EXPECT_FALSE(o.timed_out);
  EXPECT_EQ(o.status, kFailedOutput);
}

// The same through a shell pipeline, `skewreg < answers | head -c 10`, with a
// report of more than a megabyte (a model of 503 parameters reported at its
// start), more than any pipe holds, so the program must meet the closed pipe.
TEST(PipeClosedEarly, ShellPipelineIntoHead) {
  CaseDir dir("cut_shell");
  std::string wide;
  for (int i = 1; i <= 3; ++i) {
    for (int j = 1; j <= 501; ++j) wide += std::to_string((i * j * 7) % 11) + " ";
    wide += "\n";
  }
  dir.write("w.dat", wide);
  dir.write("answers", "w.dat\n3\n500\n0\n");
  dir.write("pipeline.sh", "'" SKEWREG_EXE "' < answers | head -c 10 > head.out\nexit ${PIPESTATUS[0]}\n");
  const std::string command = "cd '" + dir.path() + "' && bash pipeline.sh";
  const int r = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(r));
  EXPECT_EQ(WEXITSTATUS(r), kFailedOutput);
}

// The console itself: a write operation whose text the stream refuses ends
// the run with status 4 at once, whether the record is a prompt, a
// list-directed record or the closing message.
TEST(ConsoleFlushDeathTest, RefusedWriteEndsTheRun) {
  EXPECT_EXIT(
      {
        std::FILE* full = std::fopen("/dev/full", "w");
        if (full == nullptr) std::_Exit(99);
        console::Console c(full);
        console::write_list(c, {"text"});
        std::_Exit(0);
      },
      testing::ExitedWithCode(kFailedOutput), "");
  EXPECT_EXIT(
      {
        std::FILE* full = std::fopen("/dev/full", "w");
        if (full == nullptr) std::_Exit(99);
        console::Console c(full);
        console::write_formatted(c, console::Format::compile("(a)"), {"Prompt: "}, console::Advance::no);
        std::_Exit(0);
      },
      testing::ExitedWithCode(kFailedOutput), "");
  EXPECT_EXIT(
      {
        if (std::freopen("/dev/full", "w", stdout) == nullptr) std::_Exit(99);
        if (std::freopen("/dev/null", "r", stdin) == nullptr) std::_Exit(98);
        console::finish(0);
      },
      testing::ExitedWithCode(kFailedOutput), "");
}

}  // namespace
