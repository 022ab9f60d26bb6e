// The program at a terminal: answers typed one line at a time, the closing
// wait for Enter, and end-of-input typed at the terminal (Ctrl-D). Runs the
// real executable on a pseudo-terminal.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "run_program.hpp"

namespace {

using hardening::CaseDir;

const std::string kData = "1 2\n2 3.5\n3 3\n4 6\n5 5.5\n";
constexpr auto kWaitLimit = std::chrono::seconds(60);
constexpr int kPollMilliseconds = 20;
constexpr char kEndOfInput = '\x04';  // Ctrl-D at the start of a line

// The program running on the terminal's slave side; the test holds the
// master side and types and reads there.
class TerminalRun {
 public:
  // `argument`, when not null, is the program's one argument.
  explicit TerminalRun(const std::string& dir, const char* argument = nullptr) {
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      if (chdir(dir.c_str()) != 0) _exit(126);
      unsetenv("SKEWREG_HOME_PAGE");
      execl(SKEWREG_EXE, SKEWREG_EXE, argument, static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~TerminalRun() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  TerminalRun(const TerminalRun&) = delete;
  TerminalRun& operator=(const TerminalRun&) = delete;

  bool started() const { return pid_ > 0 && master_ >= 0; }

  // Reads what the program shows until `text` has appeared; false when it
  // does not appear in time.
  bool wait_for(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (shown_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, kPollMilliseconds) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) return shown_.find(text) != std::string::npos;
      shown_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  void type(const std::string& keys) const {
    if (write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) FAIL();
  }

  // True while the program has not ended.
  bool running() {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      ended_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return !ended_;
  }

  // Waits for the end of the program and returns its exit status (-1 when
  // it does not end in time). Keeps reading, so its output never blocks it.
  int status() {
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (running()) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, kPollMilliseconds) > 0) {
        char buf[4096];
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n > 0) shown_.append(buf, static_cast<std::size_t>(n));
      }
    }
    // What the program wrote just before it ended is still to be read.
    for (;;) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, kPollMilliseconds) <= 0) break;
      char buf[4096];
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      shown_.append(buf, static_cast<std::size_t>(n));
    }
    return status_;
  }

  const std::string& shown() const { return shown_; }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = -1;
  std::string shown_;
};

constexpr auto kStillWaiting = std::chrono::milliseconds(300);

// Each answer is typed when its prompt shows; at the end the program waits
// for Enter before it exits.
TEST(Terminal, DialogueThenClosingWaitForEnter) {
  CaseDir dir("terminal_fit");
  dir.write("d.dat", kData);
  TerminalRun run(dir.path());
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.wait_for("Data file: "));
  run.type("d.dat\n");
  ASSERT_TRUE(run.wait_for("Number of records: "));
  run.type("5\n");
  ASSERT_TRUE(run.wait_for("Number of covariates (exluding constant): "));
  run.type("1\n");
  ASSERT_TRUE(run.wait_for("Print details of iterations? (type 0 for NO, 1 for YES) "));
  run.type("0\n");
  ASSERT_TRUE(run.wait_for("Press Enter to Continue."));
  EXPECT_NE(run.shown().find("Convergence reached."), std::string::npos);
  std::this_thread::sleep_for(kStillWaiting);
  EXPECT_TRUE(run.running()) << "the program did not wait for Enter";
  run.type("\n");
  EXPECT_EQ(run.status(), 0);
}

// End of input typed at a prompt is an error report; the terminal's input
// has ended, so the closing message does not wait.
TEST(Terminal, EndOfInputAtAPromptIsReported) {
  CaseDir dir("terminal_eof");
  dir.write("d.dat", kData);
  TerminalRun run(dir.path());
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.wait_for("Data file: "));
  run.type("d.dat\n");
  ASSERT_TRUE(run.wait_for("Number of records: "));
  run.type(std::string(1, kEndOfInput));
  EXPECT_EQ(run.status(), 4);
  EXPECT_NE(run.shown().find("The console input ended before the answer to \"Number of records\""),
            std::string::npos);
  EXPECT_NE(run.shown().find("Press Enter to Continue."), std::string::npos);
}

// End of input typed at the closing wait ends the run as Enter does.
TEST(Terminal, EndOfInputAtTheClosingWaitEndsTheRun) {
  CaseDir dir("terminal_eof_wait");
  TerminalRun run(dir.path());
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.wait_for("Data file: "));
  run.type("nosuch.dat\n");
  ASSERT_TRUE(run.wait_for("Press Enter to Continue."));
  std::this_thread::sleep_for(kStillWaiting);
  EXPECT_TRUE(run.running()) << "the program did not wait for Enter";
  run.type(std::string(1, kEndOfInput));
  EXPECT_EQ(run.status(), 4);
}

// End of input typed after an answer, with no line feed, hands the answer
// over and ends the input at once: one Ctrl-D, not two. The run goes on with
// that answer, and the closing message does not wait.
TEST(Terminal, EndOfInputAfterAnAnswerEndsTheInputAtOnce) {
  CaseDir dir("terminal_eof_after_answer");
  dir.write("d.dat", kData);
  TerminalRun run(dir.path());
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.wait_for("Data file: "));
  run.type("d.dat\n");
  ASSERT_TRUE(run.wait_for("Number of records: "));
  run.type("5\n");
  ASSERT_TRUE(run.wait_for("Number of covariates (exluding constant): "));
  run.type("1\n");
  ASSERT_TRUE(run.wait_for("Print details of iterations? (type 0 for NO, 1 for YES) "));
  run.type("0" + std::string(1, kEndOfInput));
  EXPECT_EQ(run.status(), 0);
  EXPECT_NE(run.shown().find("Convergence reached."), std::string::npos);
}

// The batch command reading its table from the terminal: one end of input
// on an empty line ends the data.
TEST(Terminal, OneEndOfInputEndsTheTableOnStandardInput) {
  CaseDir dir("terminal_batch_table");
  TerminalRun run(dir.path(), "-");
  ASSERT_TRUE(run.started());
  run.type("1 2\n2 3\n3 5\n4 4\n5 9\n6 7\n");
  ASSERT_TRUE(run.wait_for("6 7"));
  run.type(std::string(1, kEndOfInput));
  const int status = run.status();
  EXPECT_NE(status, -1) << "the table still waits for input after one end of input";
  EXPECT_NE(run.shown().find("6 used"), std::string::npos) << run.shown();
}

}  // namespace
