// The files the batch command writes besides standard output: the refusal
// of an output that names the data file or another output, and the writing
// of each so that a cut or failed output never takes the place of a whole
// one.
//
//   const std::vector<batch::OutputName> outputs = {{"--plot", "fit.svg"}};
//   if (std::string why = batch::same_file_refusal("data.csv", outputs); !why.empty()) ...
//   batch::OutputFile f("fit.svg", "plot");
//   if (skewreg::Problem p = f.open()) ...
//   f.write(text);
//   if (skewreg::Problem p = f.finish()) ...
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "skewreg/status.hpp"

namespace batch {

// An output a run is asked to write: the option that names it and the path.
struct OutputName {
  std::string_view option;  // "--residuals", "--plot", ...
  std::string path;
};

// Empty when every output names a file of its own; else one line for a usage
// error that says which output names the data file (`data`; "-" is standard
// input, judged by what descriptor 0 reads) or which two outputs name one
// file. Existing files are the same when they have the same device and inode
// after every link is followed; files that do not exist yet when their
// canonical directory and name agree. Only regular files and names of files
// to be made are compared: two outputs on /dev/null or a terminal are no
// conflict, and a data file that is a pipe cannot be overwritten.
// Other files the run reads (`inputs`, e.g. --predict's table) may not be
// outputs either.
std::string same_file_refusal(const std::string& data, std::span<const OutputName> outputs,
                              std::span<const OutputName> inputs = {});

// One output file being written.
//
// A regular file, or a name of one yet to be made, is written to a new
// temporary file beside it (beside the link's target, for a symbolic link),
// which takes the file's place by rename only when every byte is written and
// the file closed, with an existing file's mode (and owner and group as far
// as the process may set them); after any failure the temporary file is
// removed and an earlier file is left as it was, also when SIGHUP, SIGINT,
// SIGQUIT or SIGTERM ends the run meanwhile (one output is written at a
// time). An existing file the
// process may not write is refused, as opening it would be, though its
// directory would let a rename replace it. A name of one of the
// process's own descriptors (/dev/stdout, /dev/fd/N, /proc/self/fd/N) writes
// to that descriptor, after what standard output holds; other files (a
// device, a FIFO) are opened and written in place. A failure's message names
// the file and the cause the system gave at the call that failed.
class OutputFile {
 public:
  // `what` names the file in messages: "residual" gives "the residual file".
  OutputFile(std::string path, std::string_view what);
  ~OutputFile();  // removes the temporary file of an output not finished
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  skewreg::Problem open();
  // Appends `bytes`; false once a write has failed (finish() reports it).
  bool write(std::string_view bytes);
  // Closes the file and puts it in place; the first failure of open, write,
  // close or rename, or none.
  skewreg::Problem finish();

 private:
  skewreg::Problem failed(int error);

  std::string path_;  // as given
  std::string what_;
  int fd_ = -1;
  int error_ = 0;          // errno of the first failed write
  std::string temporary_;  // the file written, when it is renamed into place
  std::string final_;      // where it goes
};

// Writes `text` as the whole of the output `path` (an OutputFile).
skewreg::Problem write_output(const std::string& path, std::string_view what,
                              std::string_view text);

}  // namespace batch
