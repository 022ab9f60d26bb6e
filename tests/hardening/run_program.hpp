// Runs the real skewreg executable in a folder of its own, with the console
// answers on standard input and standard output captured, refused or cut
// off, or as the batch command with arguments, and reports its exit status
// and what it wrote.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace hardening {

// Where the program's standard input comes from.
enum class Input {
  answers,    // the answers, from a file
  directory,  // a directory: every read fails
  closed,     // no descriptor at all
};

// Where the program's standard output goes.
enum class Output {
  captured,     // a file, read back afterwards
  full_device,  // /dev/full: every write fails with "no space left"
  closed_pipe,  // a pipe whose reading end is already closed
  closed,       // no descriptor at all
};

struct Outcome {
  // The exit status, or 128 + the signal that ended the program.
  int status = -1;
  bool timed_out = false;
  std::string out;  // standard output (Output::captured only)
};

// Longest a single run may take before it counts as hung and is killed.
inline constexpr std::chrono::seconds kRunLimit{120};

// Runs the program in `dir` with `answers` (Input::answers). A nonzero
// `memory_limit` caps its address space at that many bytes (not in
// AddressSanitizer builds, whose shadow memory needs far more).
Outcome run_skewreg(const std::string& dir, const std::string& answers,
                    Input input = Input::answers, Output output = Output::captured,
                    std::size_t memory_limit = 0);

// Runs the program in `dir` with its standard input and output on pipes:
// writes `first` to it, reads `keep` bytes of its output and closes the
// reading end (as `head -c` does), then writes `rest` and closes its input.
Outcome run_skewreg_cut(const std::string& dir, const std::string& first, std::size_t keep,
                        const std::string& rest);

// A run of the batch command: its arguments, and where its standard input
// and output are (paths, relative to the case's folder or absolute; empty:
// /dev/null for input, a file read back for output).
struct BatchRun {
  std::vector<std::string> args;
  std::string input;
  std::string output;
  std::size_t file_limit = 0;  // nonzero: RLIMIT_FSIZE in bytes (ulimit -f)
};

struct BatchOutcome {
  int status = -1;  // as Outcome::status
  bool timed_out = false;
  std::string out;  // standard output, when captured
  std::string err;  // standard error
};

// Runs `skewreg ARGS` in `dir` with SIGXFSZ at its default, as a shell
// leaves it (the program chooses for itself).
BatchOutcome run_batch(const std::string& dir, const BatchRun& run);

// A fresh empty folder for one case, removed by the destructor.
class CaseDir {
 public:
  explicit CaseDir(const std::string& label);
  ~CaseDir();
  CaseDir(const CaseDir&) = delete;
  CaseDir& operator=(const CaseDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes `contents` to the file `name` in the folder (bytes unchanged).
  void write(const std::string& name, const std::string& contents) const;
  void make_dir(const std::string& name) const;

 private:
  std::string path_;
};

}  // namespace hardening
