// Standard output that cannot be written: a full device, a pipe whose reader
// is gone (before the run or part-way through it, as `head -c` leaves it), a
// closed descriptor. The program ends with status 4 every time, neither
// killed by SIGPIPE nor hanging, and writes nothing more once a write failed.
// The batch command's output files: none may overwrite the data or another,
// and a cut one never takes the place of an earlier file.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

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
using hardening::Outcome;
using hardening::Output;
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
  dir.write("pipeline.sh",
            "'" SKEWREG_EXE "' < answers | head -c 10 > head.out\nexit ${PIPESTATUS[0]}\n");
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
        console::write_formatted(c, console::Format::compile("(a)"), {"Prompt: "},
                                 console::Advance::no);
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

// ---------------------------------------------------------------------------
// Output files of the batch command

namespace batch_outputs {

using hardening::BatchOutcome;
using hardening::BatchRun;
using hardening::run_batch;

constexpr int kUsage = 2;
namespace fs = std::filesystem;

// 300 records of a line with right-skewed errors: a residual file of about
// 24 kB and a plot of more, far past the file size limit below.
std::string skewed_records() {
  std::string text;
  for (int i = 1; i <= 300; ++i) {
    const double e = ((i * 37) % 17) * ((i * 11) % 7) / 20.0;
    text += std::to_string(i * 0.1) + " " + std::to_string(1.0 + 0.5 * i * 0.1 + e) + "\n";
  }
  return text;
}

std::string read_back(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream text;
  text << f.rdbuf();
  return text.str();
}

// The names in `dir`, sorted.
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// An output that would overwrite the data or another output is a usage
// error before anything is read: the data and every file stay as they were.
struct SameFile {
  const char* name;
  std::vector<std::string> args;
  const char* input;  // standard input, or nullptr
  const char* words;  // in the message
};

TEST(BatchOutputs, NamingTheDataOrAnotherOutputIsRefused) {
  CaseDir dir("same_file");
  const std::string here = fs::path(dir.path()).filename().string();
  const SameFile cases[] = {
      {"residuals_on_data",
       {"--residuals", "d.dat", "d.dat"},
       nullptr,
       "--residuals names the data file (\"d.dat\")"},
      {"plot_on_data", {"--plot", "d.dat", "d.dat"}, nullptr, "--plot names the data file"},
      {"output_through_link",
       {"--residuals", "link.dat", "d.dat"},
       nullptr,
       "names the data file (\"link.dat\")"},
      {"data_through_link", {"--plot", "d.dat", "link.dat"}, nullptr, "names the data file"},
      {"hard_link", {"--plot", "hard.dat", "d.dat"}, nullptr, "names the data file"},
      {"two_outputs_new_file",
       {"--residuals", "new.csv", "--plot", "../" + here + "/new.csv", "d.dat"},
       nullptr,
       "--residuals and --plot name the same file"},
      {"two_outputs_old_file",
       {"--residuals", "old.csv", "--plot", "old.csv", "d.dat"},
       nullptr,
       "--residuals and --plot name the same file (\"old.csv\")"},
      {"stdin_from_output",
       {"--residuals", "d.dat", "-"},
       "d.dat",
       "--residuals names the file that standard input reads"},
      {"predictions_on_predict_table",
       {"--predict", "old.csv", "--predictions", "old.csv", "d.dat"},
       nullptr,
       "--predictions names the file of --predict (\"old.csv\")"},
      {"predictions_and_residuals",
       {"--predict", "hard.dat", "--predictions", "new.csv", "--residuals", "new.csv", "d.dat"},
       nullptr,
       "--residuals and --predictions name the same file"},
  };
  const std::string data = skewed_records();
  dir.write("d.dat", data);
  dir.write("old.csv", "old\n");
  fs::create_symlink("d.dat", dir.path() + "/link.dat");
  fs::create_hard_link(dir.path() + "/d.dat", dir.path() + "/hard.dat");
  const std::vector<std::string> before = listing(dir.path());
  for (const SameFile& c : cases) {
    BatchRun run;
    run.args = c.args;
    if (c.input != nullptr) run.input = c.input;
    const BatchOutcome o = run_batch(dir.path(), run);
    EXPECT_EQ(o.status, kUsage) << c.name << ": " << o.err;
    EXPECT_EQ(o.out, "") << c.name;
    EXPECT_TRUE(o.err.starts_with("skewreg: ")) << c.name;
    EXPECT_NE(o.err.find(c.words), std::string::npos) << c.name << ": " << o.err;
    EXPECT_EQ(read_back(dir.path() + "/d.dat"), data) << c.name;
    EXPECT_EQ(read_back(dir.path() + "/old.csv"), "old\n") << c.name;
    EXPECT_EQ(listing(dir.path()), before) << c.name;
  }
  // Devices are no files of the data: two outputs on /dev/null are written.
  BatchRun run;
  run.args = {"--residuals", "/dev/null", "--plot", "/dev/null", "d.dat"};
  const int status = run_batch(dir.path(), run).status;
  EXPECT_TRUE(status == 0 || status == 5) << status;  // converged; the skewness on its boundary
}

// An output cut by the file size limit or a full device: exit status 4, a
// message with the system's own reason, an earlier file untouched (its bytes
// and mode) and no temporary file left; on a device the write is in place.
struct Cut {
  const char* name;
  std::vector<std::string> args;
  std::size_t file_limit;
  const char* message;
};

TEST(BatchOutputs, ACutOutputLeavesTheEarlierFile) {
  const Cut cases[] = {
      {"residuals_file_limit",
       {"--residuals", "out.csv", "d.dat"},
       4096,
       "skewreg: cannot write the residual file \"out.csv\": File too large\n"},
      {"plot_file_limit",
       {"--plot", "out.csv", "d.dat"},
       4096,
       "skewreg: cannot write the plot file \"out.csv\": File too large\n"},
      {"through_link",
       {"--residuals", "link.csv", "d.dat"},
       4096,
       "skewreg: cannot write the residual file \"link.csv\": File too large\n"},
      {"new_file",
       {"--residuals", "new.csv", "d.dat"},
       4096,
       "skewreg: cannot write the residual file \"new.csv\": File too large\n"},
      {"residuals_full_device",
       {"--residuals", "/dev/full", "d.dat"},
       0,
       "skewreg: cannot write the residual file \"/dev/full\": No space left on device\n"},
      {"plot_full_device",
       {"--plot", "/dev/full", "d.dat"},
       0,
       "skewreg: cannot write the plot file \"/dev/full\": No space left on device\n"},
  };
  for (const Cut& c : cases) {
    CaseDir dir(std::string("cut_") + c.name);
    dir.write("d.dat", skewed_records());
    dir.write("out.csv", "earlier\n");
    fs::permissions(dir.path() + "/out.csv", fs::perms(0640));
    fs::create_symlink("out.csv", dir.path() + "/link.csv");
    const std::vector<std::string> before = listing(dir.path());
    BatchRun run;
    run.args = c.args;
    run.file_limit = c.file_limit;
    const BatchOutcome o = run_batch(dir.path(), run);
    EXPECT_EQ(o.status, kFailedOutput) << c.name;
    EXPECT_EQ(o.err, c.message) << c.name;
    EXPECT_EQ(read_back(dir.path() + "/out.csv"), "earlier\n") << c.name;
    EXPECT_EQ(fs::status(dir.path() + "/out.csv").permissions(), fs::perms(0640)) << c.name;
    EXPECT_TRUE(fs::is_symlink(dir.path() + "/link.csv")) << c.name;
    EXPECT_EQ(listing(dir.path()), before) << c.name;
  }
}

// Standard output on a full device: the message names the cause, not a
// stale errno of an earlier call.
TEST(BatchOutputs, FullStandardOutputSaysSo) {
  CaseDir dir("batch_full_stdout");
  dir.write("d.dat", skewed_records());
  for (const char* format : {"text", "json", "summary"}) {
    BatchRun run;
    run.args = {"--format", format, "d.dat"};
    run.output = "/dev/full";
    const BatchOutcome o = run_batch(dir.path(), run);
    EXPECT_EQ(o.status, kFailedOutput) << format;
    EXPECT_EQ(o.err, "skewreg: cannot write to standard output: No space left on device\n")
        << format;
  }
}

}  // namespace batch_outputs
