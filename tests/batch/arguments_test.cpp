// The batch command's options: the forms of each, the defaults, and the
// usage errors with the option they name.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "batch.hpp"

namespace {

using batch::Action;
using batch::Format;

// One command line that must parse and the values it must leave in the parsed arguments. The views
// in args point at string literals, which live as long as the program, so copying a case around
// never leaves them dangling.
struct Accepted {
  std::string name;
  std::vector<std::string_view> args;
  std::string file;
  // -1 when neither -k nor --covariates is given, which keeps "not stated" apart from an explicit
  // 0: the case with -k0 expects 0, the defaults expect -1.
  std::int32_t covariates;
  // 0 when -n is absent. The option itself refuses 0, so this value cannot be mistaken for a count
  // someone typed.
  std::int32_t records;
  // False expects detect, not absent: without --header the choice stays open. The third state,
  // from --no-header, is tested in ColumnsAndTableSettings.
  bool header;
  bool trace;
  // The format after defaults are settled. With no --format it is summary, but --trace alone turns
  // it into text, as attached_values expects.
  Format format;
};

// Carries no state of its own; it ties the case type to the suite name that TEST_P and the
// instantiation below share.
class Accepts : public ::testing::TestWithParam<Accepted> {};

TEST_P(Accepts, TheArguments) {
  const Accepted& t = GetParam();
  const batch::Parsed p = batch::parse_arguments(t.args);
  // Stops at a refused line and prints the parser's own message, since comparing the fields after
  // a refusal would only add noise.
  ASSERT_EQ(p.action, Action::fit) << p.error;
  EXPECT_EQ(p.arguments.file, t.file);
  EXPECT_EQ(p.arguments.table.covariates, t.covariates);
  EXPECT_EQ(p.arguments.table.records, t.records);
  EXPECT_EQ(p.arguments.table.header,
            t.header ? skewreg::Header::present : skewreg::Header::detect);
  EXPECT_EQ(p.arguments.trace, t.trace);
  EXPECT_EQ(p.arguments.format, t.format);
}

// Each case's name becomes part of the test's name, so it must be unique here and hold only
// letters, digits and underscores. The cases cover values as separate words, attached to a short
// option (-k0) and after an equals sign (--covariates=12), and a file before or after the options.
// A lone - is an operand and is kept as the file name, and after -- even -k is a file name instead
// of an option.
INSTANTIATE_TEST_SUITE_P(
    Cases, Accepts,
    ::testing::Values(
        Accepted{"defaults", {"d.dat"}, "d.dat", -1, 0, false, false, Format::summary},
        Accepted{"separate_values",
                 {"-k", "3", "-n", "10", "--header", "--format", "json", "d.dat"},
                 "d.dat",
                 3,
                 10,
                 true,
                 false,
                 Format::json},
        Accepted{"attached_values",
                 {"-k0", "-n1", "--trace", "d.dat"},
                 "d.dat",
                 0,
                 1,
                 false,
                 true,
                 Format::text},
        Accepted{"long_values",
                 {"--covariates=12", "--records", "5", "--format=text", "d.dat"},
                 "d.dat",
                 12,
                 5,
                 false,
                 false,
                 Format::text},
        Accepted{"file_first", {"d.dat", "-k", "2"}, "d.dat", 2, 0, false, false, Format::summary},
        Accepted{"standard_input", {"-"}, "-", -1, 0, false, false, Format::summary},
        Accepted{"after_double_dash", {"--", "-k"}, "-k", -1, 0, false, false, Format::summary},
        Accepted{"summary",
                 {"--format", "summary", "d.csv"},
                 "d.csv",
                 -1,
                 0,
                 false,
                 false,
                 Format::summary}),
    [](const auto& info) { return info.param.name; });

// A command line that must be refused, with a fragment its message must contain. A fragment leaves
// the rest of the wording free to change while still pinning the option or value that the message
// names.
struct Rejected {
  std::string name;
  std::vector<std::string_view> args;
  std::string words;  // in the message
};

class Rejects : public ::testing::TestWithParam<Rejected> {};

// The message must be a single line without even a trailing newline, so whoever prints it has to
// end the line.
TEST_P(Rejects, WithOneLine) {
  const Rejected& t = GetParam();
  const batch::Parsed p = batch::parse_arguments(t.args);
  ASSERT_EQ(p.action, Action::usage_error);
  EXPECT_NE(p.error.find(t.words), std::string::npos) << p.error;
  EXPECT_EQ(p.error.find('\n'), std::string::npos);
}

// Some values sit just past an edge. 2147483648 is one more than the largest 32-bit signed
// integer, so it must be refused and not wrapped. Level 1 and quantile 1 show that the upper end
// is excluded, and for the list 0.5,1 the message quotes only the offending 1. In -k -1 the second
// word is taken as the value of -k, so the complaint is about the number, not about an unknown
// option. Other cases are conflicts where each option would be valid alone, such as --header with
// --no-header.
INSTANTIATE_TEST_SUITE_P(
    Cases, Rejects,
    ::testing::Values(
        Rejected{"no_file", {"-k", "1"}, "no data file"},
        Rejected{"two_files", {"a", "b"}, "'a' and 'b'"},
        Rejected{"unknown_long", {"--bogus", "a"}, "unknown option '--bogus'"},
        Rejected{"unknown_short", {"-q", "a"}, "unknown option '-q'"},
        Rejected{"missing_value", {"a", "-n"}, "option -n needs a value"},
        Rejected{"negative_covariates", {"-k", "-1", "a"}, "not '-1'"},
        Rejected{"fraction", {"--covariates=1.5", "a"}, "not '1.5'"},
        Rejected{"no_records", {"-n", "0", "a"}, "1 or more"},
        Rejected{"too_many_records", {"-n", "2147483648", "a"}, "not '2147483648'"},
        Rejected{"format", {"--format", "xml", "a"}, "text, json or summary, not 'xml'"},
        Rejected{"flag_with_value", {"--trace=1", "a"}, "--trace takes no value"},
        Rejected{"trace_and_json", {"--trace", "--format=json", "a"}, "--format text"},
        Rejected{"level_out_of_range", {"--level", "1", "a"}, "between 0 and 1"},
        Rejected{"missing_policy", {"--missing", "keep", "a"}, "error or drop"},
        Rejected{"separator", {"--sep", "|", "a"}, "not '|'"},
        Rejected{"reference_form", {"--reference", "colour", "a"}, "COL=LEVEL"},
        Rejected{"two_formulas", {"y ~ a", "y ~ b", "d.csv"}, "one formula only"},
        Rejected{"formula_and_response", {"-y", "y", "y ~ a", "d.csv"}, "formula goes neither"},
        Rejected{"header_both_ways", {"--header", "--no-header", "a"}, "cannot go together"},
        Rejected{"no_threads",
                 {"--threads", "0", "a"},
                 "--threads needs a whole number, 1 or more, not '0'"},
        Rejected{"threads_word", {"--threads=all", "a"}, "not 'all'"},
        Rejected{"covariance", {"--se", "hc3", "a"}, "observed, robust or robust-hc1, not 'hc3'"},
        Rejected{"cluster_and_se", {"--se", "robust", "--cluster", "g", "a"}, "cannot go together"},
        Rejected{"interval_method", {"--intervals", "boot", "a"}, "wald or profile, not 'boot'"},
        Rejected{"predict_alone", {"--predict", "new.csv", "a"}, "go together"},
        Rejected{"cluster_from_standard_input", {"--cluster", "g", "-"}, "standard input"},
        Rejected{"both_from_standard_input",
                 {"--predict", "-", "--predictions", "p", "-"},
                 "standard input"},
        Rejected{"quantiles_alone", {"--quantiles", "0.5", "a"}, "goes with --predict"},
        Rejected{"quantile_range",
                 {"--predict", "n", "--predictions", "o", "--quantiles", "0.5,1", "a"},
                 "between 0 and 1, not '1'"},
        Rejected{"two_offsets", {"--offset", "t", "--offset=u", "a"}, "one offset column only"},
        Rejected{"empty_offset", {"--offset=", "a"}, "--offset needs a column"},
        Rejected{"two_weights", {"--weights", "w", "--weights=v", "a"}, "one weights column only"},
        Rejected{"empty_weights", {"--weights=", "a"}, "--weights needs a column"}),
    [](const auto& info) { return info.param.name; });

// The inference and prediction options.
TEST(Arguments, CovarianceAndPredictions) {
  // --predict and --predictions appear together because --predict alone is refused, and
  // --quantiles needs --predict beside it.
  const std::vector<std::string_view> args = {
      "--cluster",   "g",       "--predict",   "n.csv", "--predictions=p.csv",
      "--quantiles", "0.1,0.9", "--intervals", "wald",  "a"};
  const batch::Parsed p = batch::parse_arguments(args);
  ASSERT_EQ(p.action, Action::fit) << p.error;
  // --cluster selects this covariance by itself; adding --se is refused as a conflict, which is
  // why the --se words are tried on separate command lines below.
  EXPECT_EQ(p.arguments.covariance, skewreg::CovarianceType::cluster);
  EXPECT_EQ(p.arguments.cluster, "g");
  EXPECT_EQ(p.arguments.predict, "n.csv");
  EXPECT_EQ(p.arguments.predictions, "p.csv");
  // Exact comparison of doubles: the parser must round 0.1 and 0.9 to the same values the compiler
  // gives these literals.
  EXPECT_EQ(p.arguments.quantiles, (std::vector<double>{0.1, 0.9}));
  // The words decay to const char pointers inside the pairs, so literals of different lengths give
  // one pair type and the braced list can be deduced.
  for (const auto& [word, type] : {std::pair{"observed", skewreg::CovarianceType::observed},
                                   std::pair{"robust", skewreg::CovarianceType::robust},
                                   std::pair{"robust-hc1", skewreg::CovarianceType::robust_hc1}}) {
    const std::vector<std::string_view> se = {"--se", word, "a"};
    EXPECT_EQ(batch::parse_arguments(se).arguments.covariance, type) << word;
  }
}

// Columns by name, number or formula, and the table's settings.
TEST(Arguments, ColumnsAndTableSettings) {
  const std::vector<std::string_view> args = {"-y",
                                              "STACKLOSS",
                                              "-x",
                                              "AIRFLOW,\"a, b\"",
                                              "--predictors=3",
                                              "--sep",
                                              "tab",
                                              "--missing=drop",
                                              "--factor",
                                              "g",
                                              "--reference",
                                              "g=low=high",
                                              "--level",
                                              "0.9",
                                              "--max-evaluations",
                                              "1000",
                                              "--max-iterations=300",
                                              "--residuals",
                                              "r.csv",
                                              "--no-header",
                                              "--threads",
                                              "6",
                                              "d.tsv"};
  const batch::Parsed p = batch::parse_arguments(args);
  ASSERT_EQ(p.action, Action::fit) << p.error;
  const batch::Arguments& a = p.arguments;
  EXPECT_EQ(a.table.response, "STACKLOSS");
  // -x and --predictors feed one list in the order given. The quotes protect the comma in "a, b",
  // so the first option yields two names and the second appends 3, which is still text at this
  // stage.
  EXPECT_EQ(a.table.predictors, (std::vector<std::string>{"AIRFLOW", "a, b", "3"}));
  EXPECT_EQ(a.table.separator, '\t');
  EXPECT_EQ(a.table.missing, skewreg::MissingPolicy::drop);
  EXPECT_EQ(a.table.factors, std::vector<std::string>{"g"});
  // An assertion, because the next lines index the first element.
  ASSERT_EQ(a.table.references.size(), 1u);
  // The split is at the last equals sign: g=low=high gives column g=low and level high, so a
  // column name may contain the sign but a level given this way may not.
  EXPECT_EQ(a.table.references[0].first, "g=low");
  EXPECT_EQ(a.table.references[0].second, "high");
  EXPECT_EQ(a.table.header, skewreg::Header::absent);
  EXPECT_EQ(a.level, 0.9);
  EXPECT_EQ(a.max_evaluations, 1000);
  EXPECT_EQ(a.max_iterations, 300);
  EXPECT_EQ(a.residuals, "r.csv");
  EXPECT_EQ(a.threads, 6);
  EXPECT_EQ(a.file, "d.tsv");

  // A second command line is needed because a formula is refused together with -y. It has two
  // operands, and the one with the tilde becomes the formula while the other is the file; two
  // plain names would be refused as two files.
  const std::vector<std::string_view> formula = {"STACKLOSS ~ AIRFLOW + .", "--offset=t",
                                                 "--weights", "w", "d.csv"};
  const batch::Parsed f = batch::parse_arguments(formula);
  ASSERT_EQ(f.action, Action::fit) << f.error;
  EXPECT_EQ(f.arguments.table.formula, "STACKLOSS ~ AIRFLOW + .");
  EXPECT_EQ(f.arguments.table.offset, "t");
  EXPECT_EQ(f.arguments.table.weights, "w");
  EXPECT_EQ(f.arguments.file, "d.csv");
}

// Without --threads the fit takes the cores the process may run on.
TEST(Arguments, ThreadsDefaultToTheAvailableCores) {
  const std::vector<std::string_view> args = {"d.dat"};
  // 0 marks the option as not given. It cannot come from the command line, where --threads 0 is a
  // usage error.
  EXPECT_EQ(batch::parse_arguments(args).arguments.threads, 0);
  // At least one, so the result can serve directly as a thread count.
  EXPECT_GE(batch::available_cores(), 1);
}

// Both lines would otherwise be usage errors: the first has an unknown option and no file, the
// second has two files. A request for help or the version that comes before the mistake must still
// be honoured.
TEST(Arguments, HelpAndVersionWin) {
  const std::vector<std::string_view> help = {"-k", "1", "-h", "--bogus"};
  EXPECT_EQ(batch::parse_arguments(help).action, Action::help);
  const std::vector<std::string_view> version = {"--version", "a", "b"};
  EXPECT_EQ(batch::parse_arguments(version).action, Action::version);
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // that the help text begins with the usage text.
  EXPECT_EQ(batch::help().rfind(batch::usage(), 0), 0u);
}

}  // namespace
