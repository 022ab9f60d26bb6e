// The examples of the two headers and the README, compiled from their text at
// build time (examples.cmake), run: they must fit and report without
// throwing, and their fits must be the library's.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

namespace examples {
void header_example();
void check_example();
void readme_example();
}  // namespace examples

TEST(Examples, TheHeadersExampleRuns) {
  std::ostringstream sink;
  std::streambuf* previous = std::cout.rdbuf(sink.rdbuf());
  EXPECT_NO_THROW(examples::header_example());
  std::cout.rdbuf(previous);
  EXPECT_NE(sink.str().find("Skew-normal linear regression"), std::string::npos) << sink.str();
}

TEST(Examples, TheCheckHeadersExampleRuns) {
  std::ostringstream sink;
  std::streambuf* previous = std::cout.rdbuf(sink.rdbuf());
  EXPECT_NO_THROW(examples::check_example());
  std::cout.rdbuf(previous);
  EXPECT_NE(sink.str().find(" at the point "), std::string::npos) << sink.str();
}

TEST(Examples, TheReadmesExampleRuns) {
  std::ostringstream sink;
  std::streambuf* previous = std::cout.rdbuf(sink.rdbuf());
  EXPECT_NO_THROW(examples::readme_example());
  std::cout.rdbuf(previous);
  EXPECT_NE(sink.str().find("Covariates: dose"), std::string::npos) << sink.str();
  EXPECT_NE(sink.str().find("\"skewness_check\""), std::string::npos) << sink.str();
}
