// The trace records of the deviance and of its derivatives, character for
// character: the text, one blank, then five G15.7 values a line.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console.hpp"
#include "quor.hpp"

namespace {

// G15.7 fields of the values used below.
const std::string kOne = "   1.000000    ";
const std::string kZero = "  0.0000000    ";

struct ThreePoints {
  std::vector<double> ones{1.0, 1.0, 1.0};
  std::vector<double> y{0.0, 1.0, 2.0};
  quor::ColumnMajor x{ones, 3, 1};
};

TEST(QuorTrace, DevianceRecord) {
  const ThreePoints d;
  console::Console c;
  quor::quor_dev(std::vector<double>{1.0, 1.0, 0.0}, d.x, d.y, true, c);
  // beta(1), sigma, gamma1, then the log-likelihood -3.7568156.
  EXPECT_EQ(c.text(), "\nquor_dev\\(cp,logL):  " + kOne + kOne + kZero + "  -3.756816    ");
}

TEST(QuorTrace, DerivativesRecord) {
  const ThreePoints d;
  console::Console c;
  std::vector<double> gradient(3), info(9);
  quor::quor_dev_gh(std::vector<double>{1.0, 1.0, 0.5}, d.x, d.y, gradient, info, true, c);
  // The gradient (-0.376502, 1.869734, -0.169649).
  EXPECT_EQ(c.text(), "\nquor_dev_gh\\gradient:  " + std::string(" -0.3765024    ") +
                          "   1.869734    " + " -0.1696494    ");
}

// Six values: five on the first line, the sixth alone on a second line whose
// line control is the inner group's skip.
TEST(QuorTrace, SixValuesTakeTwoLines) {
  // An exact fit: zero residuals at sigma = 1, gamma1 = 0, so the gradient is
  // (0, 0, 0, 0, 2n, 0) with n = 4 (zeros of either sign print unsigned).
  const std::vector<double> xdata = {1, 1, 1, 1, 0, 1, 2, 3, 5, 1, 4, 2, 1, 1, 0, 0};
  const std::vector<double> beta = {1.0, 2.0, -1.0, 0.5};
  std::vector<double> y(4, 0.0);
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t j = 0; j < 4; ++j) y[i] += xdata[j * 4 + i] * beta[j];
  const quor::ColumnMajor x{xdata, 4, 4};
  std::vector<double> cp = beta;
  cp.push_back(1.0);
  cp.push_back(0.0);
  console::Console c;
  std::vector<double> gradient(6), info(36);
  quor::quor_dev_gh(cp, x, y, gradient, info, true, c);
  EXPECT_EQ(c.text(), "\nquor_dev_gh\\gradient:  " + kZero + kZero + kZero + kZero + "   8.000000    " +
                          "\n" + kZero);
}

TEST(QuorTrace, NothingWhenOff) {
  const ThreePoints d;
  console::Console c;
  quor::quor_dev(std::vector<double>{1.0, 1.0, 0.5}, d.x, d.y, false, c);
  std::vector<double> gradient(3), info(9);
  quor::quor_dev_gh(std::vector<double>{1.0, 1.0, 0.5}, d.x, d.y, gradient, info, false, c);
  EXPECT_EQ(c.text(), "");
}

}  // namespace
