// Process handling for the end-to-end hardening tests: fork, redirect, exec,
// wait with a time limit.
#include "run_program.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef SKEWREG_EXE
#error "SKEWREG_EXE must name the program under test"
#endif

namespace hardening {

namespace {

// Each run creates these files in the case folder and removes them afterwards, so a test must not
// give its own files these names.
constexpr const char* kAnswersFile = ".answers.in";
constexpr const char* kOutputFile = ".stdout.out";
constexpr const char* kErrorFile = ".stderr.err";
constexpr auto kPoll = std::chrono::milliseconds(5);

// In the child: moves `fd` to `target`, or ends the child.
void place_fd(int fd, int target) {
  // A failed open() arrives here as -1, so callers pass its result unchecked. Status 126 marks a
  // failed setup and 127 a failed exec; _exit skips the stdio buffers and exit handlers copied
  // from the test process.
  if (fd < 0) _exit(126);
  if (fd != target) {
    if (dup2(fd, target) < 0) _exit(126);
    // Closing the source also keeps a closed stream closed. With Input::closed the next open()
    // gets the free number 0; once it is copied to 1 or 2, this close leaves 0 without a
    // descriptor again.
    close(fd);
  }
}

[[noreturn]] void exec_program() {
  // A value set in the tester's environment would otherwise be inherited and could change the run.
  unsetenv("SKEWREG_HOME_PAGE");
  execl(SKEWREG_EXE, SKEWREG_EXE, static_cast<char*>(nullptr));
  _exit(127);
}

// Waits for `pid` at most kRunLimit; kills it when it takes longer.
void wait_for(pid_t pid, Outcome& o) {
  const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  int status = 0;
  for (;;) {
    // With WNOHANG the call returns 0 while the child still runs, which leads on to the deadline
    // check and the sleep.
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    // `o` keeps its status of -1 here, which no ended program can produce.
    if (r < 0 && errno != EINTR) return;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // This wait may block, since SIGKILL cannot be caught, and it reaps the child. The status
      // then becomes 128 + 9 = 137, beside timed_out.
      waitpid(pid, &status, 0);
      o.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(kPoll);
  }
  if (WIFEXITED(status)) {
    o.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    o.status = 128 + WTERMSIG(status);
  }
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  // A pipe may accept only part of the text, so each pass goes on from `done`. A reader that is
  // gone gives false, provided that SIGPIPE is ignored.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Outcome run_skewreg(const std::string& dir, const std::string& answers, Input input, Output output,
                    [[maybe_unused]] std::size_t memory_limit) {
  const std::string answers_path = dir + "/" + kAnswersFile;
  const std::string output_path = dir + "/" + kOutputFile;
  {
    // The inner block closes the stream, and so flushes it, before the fork; the child could
    // otherwise read incomplete answers.
    std::ofstream f(answers_path, std::ios::binary);
    f << answers;
  }
  int dead_pipe[2] = {-1, -1};
  if (output == Output::closed_pipe) {
    if (pipe(dead_pipe) != 0) return {};
    // Closed before the fork, so neither process holds a reading end and the program's first write
    // already meets a broken pipe.
    close(dead_pipe[0]);
  }
  Outcome o;
  const pid_t pid = fork();
  if (pid < 0) return o;
  if (pid == 0) {
    // The paths above were built from `dir` before this change of folder, so `dir` has to be
    // absolute.
    if (chdir(dir.c_str()) != 0) _exit(126);
    // An ignored signal stays ignored across exec, so a setting inherited from the test runner
    // would hide how the program treats a broken pipe.
    signal(SIGPIPE, SIG_DFL);  // the program decides for itself
    switch (input) {
      case Input::answers:
        place_fd(open(answers_path.c_str(), O_RDONLY), 0);
        break;
      case Input::directory:
        place_fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY), 0);
        break;
      case Input::closed:
        close(0);
        break;
    }
    switch (output) {
      case Output::captured:
        place_fd(open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
        break;
      case Output::full_device:
        place_fd(open("/dev/full", O_WRONLY), 1);
        break;
      case Output::closed_pipe:
        place_fd(dead_pipe[1], 1);
        break;
      case Output::closed:
        close(1);
        break;
    }
    place_fd(open("/dev/null", O_WRONLY), 2);
#ifndef __SANITIZE_ADDRESS__
    if (memory_limit > 0) {
      // Soft and hard limit are equal, so an unprivileged program cannot raise the cap; it
      // persists through exec.
      const rlimit cap{memory_limit, memory_limit};
      if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(126);
    }
#endif
    exec_program();
  }
  if (dead_pipe[1] >= 0) close(dead_pipe[1]);
  wait_for(pid, o);
  if (output == Output::captured) o.out = read_file(output_path);
  // Removing a file that does not exist is no error, which matters for the outputs that never
  // create the capture file.
  std::filesystem::remove(answers_path);
  std::filesystem::remove(output_path);
  return o;
}

Outcome run_skewreg_cut(const std::string& dir, const std::string& first, std::size_t keep,
                        const std::string& rest) {
  int to_child[2];
  int from_child[2];
  if (pipe(to_child) != 0) return {};
  if (pipe(from_child) != 0) return {};
  // The test itself must not die when it writes to a program that has gone.
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  Outcome o;
  const pid_t pid = fork();
  if (pid < 0) {
    sigaction(SIGPIPE, &previous, nullptr);
    return o;
  }
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    signal(SIGPIPE, SIG_DFL);
    // If the child kept this writing end, it would hold its own input open and never see the end
    // of it.
    close(to_child[1]);
    close(from_child[0]);
    place_fd(to_child[0], 0);
    place_fd(from_child[1], 1);
    place_fd(open("/dev/null", O_WRONLY), 2);
    exec_program();
  }
  close(to_child[0]);
  // With this copy open, the read loop below would not see end of file when the program ends
  // before writing `keep` bytes.
  close(from_child[1]);
  write_all(to_child[1], first);
  std::string got;
  char buf[4096];
  while (got.size() < keep) {
    // Asks only for what is missing: with `keep` 10 and 4 bytes received, at most 6 are read, so
    // `got` never exceeds `keep`.
    const ssize_t n = ::read(from_child[0], buf, std::min(sizeof buf, keep - got.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  // The reading end goes before `rest` is sent, so whatever the program writes in reply to `rest`
  // meets a closed pipe.
  close(from_child[0]);
  // The result is ignored because the program may have ended by now; its exit status tells the
  // test what happened.
  write_all(to_child[1], rest);
  close(to_child[1]);
  wait_for(pid, o);
  sigaction(SIGPIPE, &previous, nullptr);
  o.out = got;
  return o;
}

BatchOutcome run_batch(const std::string& dir, const BatchRun& run) {
  const std::string out_path = dir + "/" + kOutputFile;
  const std::string err_path = dir + "/" + kErrorFile;
  std::vector<std::string> words{SKEWREG_EXE};
  words.insert(words.end(), run.args.begin(), run.args.end());
  std::vector<char*> argv;
  // The pointers refer to the strings in `words`, which must stay alive and unchanged until execv.
  // The list ends with the null pointer that execv requires.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  BatchOutcome b;
  const pid_t pid = fork();
  if (pid < 0) return b;
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGXFSZ, SIG_DFL);
    // Opened after chdir, so relative paths in `run` are resolved in the case folder.
    place_fd(open(run.input.empty() ? "/dev/null" : run.input.c_str(), O_RDONLY), 0);
    place_fd(open(run.output.empty() ? out_path.c_str() : run.output.c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC, 0644),
             1);
    place_fd(open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
    if (run.file_limit > 0) {
      // The cap covers every regular file the program writes, captured standard output and
      // standard error included.
      const rlimit cap{run.file_limit, run.file_limit};
      if (setrlimit(RLIMIT_FSIZE, &cap) != 0) _exit(126);
    }
    unsetenv("SKEWREG_HOME_PAGE");
    execv(SKEWREG_EXE, argv.data());
    _exit(127);
  }
  Outcome o;
  wait_for(pid, o);
  b.status = o.status;
  b.timed_out = o.timed_out;
  // A caller's own output is not read back: it may be a device such as /dev/full, which never
  // reaches an end when read.
  if (run.output.empty()) b.out = read_file(out_path);
  b.err = read_file(err_path);
  // Tests compare the folder's listing before and after a run, so the capture files must be gone
  // on return.
  std::filesystem::remove(out_path);
  std::filesystem::remove(err_path);
  return b;
}

CaseDir::CaseDir(const std::string& label) {
  namespace fs = std::filesystem;
  // The process id keeps test programs running in parallel apart; within one process, cases alive
  // at the same time need different labels.
  path_ =
      (fs::temp_directory_path() / ("skewreg_hardening_" + std::to_string(getpid()) + "_" + label))
          .string();
  // Clears what a killed run with the same process id and label may have left behind.
  fs::remove_all(path_);
  fs::create_directories(path_);
}

CaseDir::~CaseDir() {
  // The overload with an error code does not throw on a failed removal; an exception leaving a
  // destructor would end the whole test program.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void CaseDir::write(const std::string& name, const std::string& contents) const {
  std::ofstream f(path_ + "/" + name, std::ios::binary);
  f << contents;
}

void CaseDir::make_dir(const std::string& name) const {
  std::filesystem::create_directories(path_ + "/" + name);
}

}  // namespace hardening
