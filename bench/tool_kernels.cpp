// Prints the likelihood's accurate kernels at the arguments read from
// standard input, for bench/kernel_accuracy.py to compare with references.
//
//   tool_kernels < arguments
//
// Each input line holds one argument x (any form strtod reads, hexadecimal
// included); each output line holds x, log(2 Phi(x)) and phi(x)/Phi(x) from
// the one-kernel forms, and the same two from the form that gives both, all
// as hexadecimal floating-point numbers.
#include <cstdio>
#include <cstdlib>

#include "normal.hpp"

int main() {
  char line[256];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    const double x = std::strtod(line, nullptr);
    double ratio = 0.0;
    const double both = normal::log_2cdf(x, ratio);
    std::printf("%a %a %a %a %a\n", x, normal::log_2cdf(x), normal::density_over_cdf(x), both,
                ratio);
  }
  return 0;
}
