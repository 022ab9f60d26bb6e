// The batch command's options: the forms of each, the defaults, and the
// usage errors with the option they name.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "batch.hpp"

namespace {

using batch::Action;
using batch::Format;

struct Accepted {
  std::string name;
  std::vector<std::string_view> args;
  std::string file;
  std::int32_t covariates;
  std::int32_t records;
  bool header;
  bool trace;
  Format format;
};

class Accepts : public ::testing::TestWithParam<Accepted> {};

TEST_P(Accepts, TheArguments) {
  const Accepted& t = GetParam();
  const batch::Parsed p = batch::parse_arguments(t.args);
  ASSERT_EQ(p.action, Action::fit) << p.error;
  EXPECT_EQ(p.arguments.file, t.file);
  EXPECT_EQ(p.arguments.covariates, t.covariates);
  EXPECT_EQ(p.arguments.records, t.records);
  EXPECT_EQ(p.arguments.header, t.header);
  EXPECT_EQ(p.arguments.trace, t.trace);
  EXPECT_EQ(p.arguments.format, t.format);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Accepts,
    ::testing::Values(
        Accepted{"defaults", {"d.dat"}, "d.dat", -1, 0, false, false, Format::text},
        Accepted{"separate_values",
                 {"-k", "3", "-n", "10", "--header", "--format", "json", "d.dat"},
                 "d.dat", 3, 10, true, false, Format::json},
        Accepted{"attached_values", {"-k0", "-n1", "--trace", "d.dat"}, "d.dat", 0, 1, false,
                 true, Format::text},
        Accepted{"long_values", {"--covariates=12", "--records", "5", "--format=text", "d.dat"},
                 "d.dat", 12, 5, false, false, Format::text},
        Accepted{"file_first", {"d.dat", "-k", "2"}, "d.dat", 2, 0, false, false, Format::text},
        Accepted{"standard_input", {"-"}, "-", -1, 0, false, false, Format::text},
        Accepted{"after_double_dash", {"--", "-k"}, "-k", -1, 0, false, false, Format::text}),
    [](const auto& info) { return info.param.name; });

struct Rejected {
  std::string name;
  std::vector<std::string_view> args;
  std::string words;  // in the message
};

class Rejects : public ::testing::TestWithParam<Rejected> {};

TEST_P(Rejects, WithOneLine) {
  const Rejected& t = GetParam();
  const batch::Parsed p = batch::parse_arguments(t.args);
  ASSERT_EQ(p.action, Action::usage_error);
  EXPECT_NE(p.error.find(t.words), std::string::npos) << p.error;
  EXPECT_EQ(p.error.find('\n'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Rejects,
    ::testing::Values(
        Rejected{"no_file", {"-k", "1"}, "no data file"},
        Rejected{"two_files", {"a", "b"}, "'a' and 'b'"},
        Rejected{"unknown_long", {"--bogus", "a"}, "unknown option '--bogus'"},
        Rejected{"unknown_short", {"-x", "a"}, "unknown option '-x'"},
        Rejected{"missing_value", {"a", "-n"}, "option -n needs a value"},
        Rejected{"negative_covariates", {"-k", "-1", "a"}, "not '-1'"},
        Rejected{"fraction", {"--covariates=1.5", "a"}, "not '1.5'"},
        Rejected{"no_records", {"-n", "0", "a"}, "1 or more"},
        Rejected{"too_many_records", {"-n", "2147483648", "a"}, "not '2147483648'"},
        Rejected{"format", {"--format", "xml", "a"}, "text or json, not 'xml'"},
        Rejected{"flag_with_value", {"--trace=1", "a"}, "--trace takes no value"},
        Rejected{"trace_and_json", {"--trace", "--format=json", "a"}, "--format json"}),
    [](const auto& info) { return info.param.name; });

TEST(Arguments, HelpAndVersionWin) {
  const std::vector<std::string_view> help = {"-k", "1", "-h", "--bogus"};
  EXPECT_EQ(batch::parse_arguments(help).action, Action::help);
  const std::vector<std::string_view> version = {"--version", "a", "b"};
  EXPECT_EQ(batch::parse_arguments(version).action, Action::version);
  EXPECT_EQ(batch::help().rfind(batch::usage(), 0), 0u);
}

}  // namespace
