#include <csignal>

#include "driver.hpp"

// Writing to a pipe whose reader has gone raises SIGPIPE, which would end the
// run at once with no status of its own. Ignored, the write fails instead,
// and the console ends the run with the status of a failed output operation.
int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  return driver::run(argc, argv);
}
