// Arguments the likelihood cannot handle end the program through `error`:
// the message, the closing message, exit status 3.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "quor.hpp"

namespace {

// The console writes to standard output; death tests match what the child
// writes to standard error. Route the one to the other, and give the closing
// wait an input that ends at once.
void console_to_stderr() {
  std::fflush(stdout);
  dup2(STDERR_FILENO, STDOUT_FILENO);
  const int null_input = open("/dev/null", O_RDONLY);
  dup2(null_input, STDIN_FILENO);
}

std::string stop_output(const std::string& message_pattern) {
  return "^\n" + message_pattern + "\nProgram completed\nPress Enter to Continue\\.$";
}

const std::string kPsiMessage = "psi\\(k,x\\) called with k not in 0\\.\\.4";
const std::string kCpToDpMessage = "cp_to_dp: abs\\(gamma1\\)>0\\.9952719";
const std::string kLambdaMessage = "gamma1_to_lambda: gamma1 not feasible";

TEST(QuorStopsDeathTest, PsiOrderOutOfRange) {
  const std::vector<double> x = {0.0, 1.0};
  for (const int k : {5, -1}) {
    EXPECT_EXIT((console_to_stderr(), quor::psi(k, x)), testing::ExitedWithCode(3),
                stop_output(kPsiMessage))
        << k;
  }
  EXPECT_EXIT((console_to_stderr(), quor::psi(5, std::vector<double>{})), testing::ExitedWithCode(3),
              stop_output(kPsiMessage));
}

TEST(QuorStopsDeathTest, CpToDpInfeasibleSkewness) {
  // Beyond the single-precision limit, and in the band between the largest
  // feasible skewness and that limit.
  for (const double g : {0.99527193, -0.99527193, 0.9952718, -0.9952719211578369, 0.99527175}) {
    EXPECT_EXIT((console_to_stderr(), quor::cp_to_dp(std::vector<double>{1.0, 1.0, g})),
                testing::ExitedWithCode(3), stop_output(kCpToDpMessage))
        << g;
  }
}

TEST(QuorStopsDeathTest, Gamma1ToLambdaInfeasibleSkewness) {
  EXPECT_EXIT((console_to_stderr(), quor::gamma1_to_lambda(std::vector<double>{0.1, 0.9953})),
              testing::ExitedWithCode(3), stop_output(kLambdaMessage));
  EXPECT_EXIT((console_to_stderr(), quor::gamma1_to_lambda(std::vector<double>{-0.99527175})),
              testing::ExitedWithCode(3), stop_output(kLambdaMessage));
}

TEST(QuorStopsDeathTest, LikelihoodInfeasibleSkewness) {
  const std::vector<double> ones = {1.0, 1.0, 1.0};
  const std::vector<double> y = {0.0, 1.0, 2.0};
  const quor::ColumnMajor x{ones, 3, 1};
  const std::vector<double> cp = {1.0, 1.0, 0.9952718};
  EXPECT_EXIT((console_to_stderr(), quor::quor_dev(cp, x, y, true)), testing::ExitedWithCode(3),
              stop_output(kCpToDpMessage));
  std::vector<double> gradient(3), info(9);
  EXPECT_EXIT((console_to_stderr(), quor::quor_dev_gh(cp, x, y, gradient, info, true)),
              testing::ExitedWithCode(3), stop_output(kLambdaMessage));
}

TEST(QuorStopsDeathTest, ErrorWritesAnyMessage) {
  EXPECT_EXIT((console_to_stderr(), quor::error("a message of any length")),
              testing::ExitedWithCode(3), stop_output("a message of any length"));
}

}  // namespace
