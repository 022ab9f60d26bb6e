// Standard output that cannot be written: a full device, a pipe whose reader
// is gone (before the run or part-way through it, as `head -c` leaves it), a
// closed descriptor. The program ends with status 4 every time, neither
// killed by SIGPIPE nor hanging, and writes nothing more once a write failed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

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

// What a run whose standard output fails leaves on standard error, and how it
// ends: `limit_file` caps the size of the files it writes at 1024 bytes
// (ulimit -f 1), else standard output is closed.
struct StderrOutcome {
  int status = -1;  // exit status, or 128 + the signal that ended the run
  std::string err;
};

StderrOutcome run_with_stderr(const CaseDir& dir, bool limit_file) {
  const std::string answers = dir.path() + "/answers.txt";
  const std::string out = dir.path() + "/out.txt";
  const std::string err = dir.path() + "/err.txt";
  dir.write("answers.txt", "d.dat\n5\n1\n1\n");
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(126);
    const int in = open(answers.c_str(), O_RDONLY);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || e < 0 || dup2(in, 0) < 0 || dup2(e, 2) < 0) _exit(126);
    signal(SIGXFSZ, SIG_DFL);  // the program decides for itself
    if (limit_file) {
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (o < 0 || dup2(o, 1) < 0) _exit(126);
      const rlimit cap{1024, 1024};
      if (setrlimit(RLIMIT_FSIZE, &cap) != 0) _exit(126);
    } else {
      close(1);
    }
    execl(SKEWREG_EXE, SKEWREG_EXE, static_cast<char*>(nullptr));
    _exit(127);
  }
  StderrOutcome r;
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::ifstream f(err, std::ios::binary);
  std::ostringstream text;
  text << f.rdbuf();
  r.err = text.str();
  return r;
}

// Output beyond the file size limit is a failed write, not the end by
// SIGXFSZ; a failed write says so in one line on standard error, with the
// system's reason.
TEST(FailedOutputMessage, FileSizeLimit) {
  CaseDir dir("output_file_size_limit");
  dir.write("d.dat", kData);
  const StderrOutcome r = run_with_stderr(dir, true);
  EXPECT_EQ(r.status, kFailedOutput);
  EXPECT_EQ(r.err, "skewreg: cannot write to standard output: File too large\n");
}

TEST(FailedOutputMessage, ClosedStandardOutput) {
  CaseDir dir("output_closed_message");
  dir.write("d.dat", kData);
  const StderrOutcome r = run_with_stderr(dir, false);
  EXPECT_EQ(r.status, kFailedOutput);
  EXPECT_EQ(r.err, "skewreg: cannot write to standard output: Bad file descriptor\n");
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
