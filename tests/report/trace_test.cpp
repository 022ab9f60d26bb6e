// The trace records of the deviance and of its derivatives, character for
// character: the label, one blank, then five G15.7 values a line, each line
// in line form (its blank line control first, a line break last).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quor.hpp"
#include "report.hpp"

namespace {

// G15.7 fields of the values used below.
const std::string kOne = "   1.000000    ";
const std::string kZero = "  0.0000000    ";

struct ThreePoints {
  std::vector<double> ones{1.0, 1.0, 1.0};
  std::vector<double> y{0.0, 1.0, 2.0};
  quor::ColumnMajor x{ones, 3, 1};
};

skewreg::TraceEvent gradient_event(const std::vector<double>& cp, const std::vector<double>& g) {
  skewreg::TraceEvent e;
  e.kind = skewreg::TraceEvent::Kind::gradient;
  e.point = cp;
  e.gradient = g;
  return e;
}

TEST(TraceRecord, LogLikelihood) {
  const ThreePoints d;
  const std::vector<double> cp{1.0, 1.0, 0.0};
  skewreg::TraceEvent e;
  e.point = cp;
  e.log_likelihood = -(quor::quor_dev(cp, d.x, d.y) / 2.0);
  // beta(1), sigma, gamma1, then the log-likelihood -3.7568156.
  EXPECT_EQ(report::trace_record(e),
            " quor_dev\\(cp,logL):  " + kOne + kOne + kZero + "  -3.756816    \n");
}

TEST(TraceRecord, Gradient) {
  const ThreePoints d;
  const std::vector<double> cp{1.0, 1.0, 0.5};
  std::vector<double> gradient(3), info(9);
  quor::quor_dev_gh(cp, d.x, d.y, gradient, info);
  // The gradient (-0.376502, 1.869734, -0.169649).
  EXPECT_EQ(report::trace_record(gradient_event(cp, gradient)),
            " quor_dev_gh\\gradient:  " + std::string(" -0.3765024    ") + "   1.869734    " +
                " -0.1696494    \n");
}

// Six values: five on the first line, the sixth alone on a second line whose
// line control is the inner group's skip.
TEST(TraceRecord, SixValuesTakeTwoLines) {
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
  std::vector<double> gradient(6), info(36);
  quor::quor_dev_gh(cp, x, y, gradient, info);
  EXPECT_EQ(report::trace_record(gradient_event(cp, gradient)),
            " quor_dev_gh\\gradient:  " + kZero + kZero + kZero + kZero + "   8.000000    \n" +
                " " + kZero + "\n");
}

// The console's sink writes the record on standard output and takes every
// event.
TEST(ConsoleTrace, WritesTheRecord) {
  const std::vector<double> cp{1.0, 1.0, 0.0};
  const std::vector<double> g{0.0, 0.0, 0.0};
  const skewreg::TraceSink sink = report::console_trace();
  testing::internal::CaptureStdout();
  EXPECT_TRUE(sink(gradient_event(cp, g)));
  const std::string text = testing::internal::GetCapturedStdout();
  EXPECT_NE(text.find("quor_dev_gh\\gradient:  " + kZero + kZero + kZero), std::string::npos)
      << text;
}

}  // namespace
