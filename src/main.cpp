// The program's entry: without arguments the console dialogue, with
// arguments the batch command.
#include <csignal>
#include <string_view>
#include <vector>

#include "batch.hpp"
#include "dialogue.hpp"

// Writing to a pipe whose reader has gone raises SIGPIPE, and writing beyond
// the file size limit (ulimit -f) raises SIGXFSZ; either would end the run
// at once with no status of its own. Ignored, the write fails instead, and
// the run ends with the status of a failed output operation.
int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  if (argc > 1) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    return batch::run(args);
  }
  dialogue::run();
}
