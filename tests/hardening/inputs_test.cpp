// Bad and odd inputs, end to end: each row runs the real program in a fresh
// folder with its console answers piped in and its data files written there,
// and states the exit status and the behaviour. A value that is accepted is
// checked by running the same case with the value written plainly: both runs
// must print the same bytes and end with the same status. An error is
// checked by its report: the last line before the closing message, right
// after the prompt whose answer (or the data read after the last prompt)
// failed, naming what failed and the file.
//
// Comments marked "Rule:" are fixed by the console's reading conventions;
// those marked "Choice:" are the program's own answer to a question those
// conventions leave open (README, "Input rules and exit statuses").
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_program.hpp"

namespace {

using hardening::CaseDir;
using hardening::Input;
using hardening::Outcome;
using hardening::run_skewreg;

constexpr int kNormalEnd = 0;
constexpr int kErrorReport = 4;

const std::string kClosing = "\nProgram completed\nPress Enter to Continue.";
const std::string kFilePrompt = "Data file: ";
const std::string kRecordsPrompt = "Number of records: ";
const std::string kCovariatesPrompt = "Number of covariates (exluding constant): ";
const std::string kTracePrompt = "Print details of iterations? (type 0 for NO, 1 for YES) ";

// Inputs that are too big to write into the table are made when the row runs.
using Make = std::function<std::string()>;

struct Text {
  Make make;
  Text(const char* s) : make([v = std::string(s)] { return v; }) {}  // NOLINT: implicit by design
  Text(std::string s) : make([v = std::move(s)] { return v; }) {}    // NOLINT
  Text(Make m) : make(std::move(m)) {}                               // NOLINT
};

struct File {
  std::string name;
  Text contents;
};

// One run: the console answers and the files of its folder.
struct Setup {
  Text answers;
  std::vector<File> files;
  std::vector<std::string> dirs = {};
  Input input = Input::answers;
  std::size_t memory_limit = 0;  // bytes of address space (0: no limit)
};

struct Row {
  std::string name;
  Setup run;
  int status;
  // The value is accepted as written here: the run gives the same output as
  // this one (whose files default to the row's own).
  std::optional<Setup> same_as = std::nullopt;
  // The error report names all of these...
  std::vector<std::string> report = {};
  // ...and follows this prompt at once (nothing else is asked after it).
  std::string after = {};
  // Texts the output shows (for runs that end normally).
  std::vector<std::string> shows = {};
};

// Rows show by name in test reports.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

std::string answers(const std::string& file, const std::string& n, const std::string& p0,
                    const std::string& trace) {
  return file + "\n" + n + "\n" + p0 + "\n" + trace + "\n";
}

// Five records of one covariate and the response; the fit converges.
const std::string kData = "1 2\n2 3.5\n3 3\n4 6\n5 5.5\n";
const std::string kPlain = answers("d.dat", "5", "1", "0");

std::string data_with_record2(const std::string& record) {
  return "1 2\n" + record + "\n3 3\n4 6\n5 5.5\n";
}

std::string repeated(const std::string& unit, std::size_t bytes) {
  std::string s;
  s.reserve(bytes + unit.size());
  while (s.size() < bytes) s += unit;
  return s;
}

constexpr std::size_t kTenMegabytes = 10u * 1000u * 1000u;
constexpr std::size_t kHundredMegabytes = 100u * 1000u * 1000u;
// Bytes of a line longer than the tight address space below.
constexpr std::size_t kLongLine = 80u * 1000u * 1000u;
constexpr std::size_t kMillion = 1000u * 1000u;
// Address space for a run that must not claim storage for data it has not
// seen: far more than the program needs for five records, far less than the
// arrays of a model of fifteen thousand covariates (2.7 GB).
constexpr std::size_t kSmallMemory = std::size_t{1} << 30;
// Address space for runs that must read within a few MiB of their data:
// the program and its libraries take about 10 MiB of it.
constexpr std::size_t kTightMemory = std::size_t{64} << 20;

// The tokens of the number syntax's corner cases, with a name for the row.
struct Token {
  const char* label;
  const char* text;
};

// Not numbers at all. Rule: a number is an optional sign, digits with an
// optional point (at least one digit), then an optional exponent of E or D
// and a signed integer, or a sign directly followed by digits.
const Token kMalformed[] = {
    {"two_points", "1.5.3"}, {"exponent_without_digits", "1e"},
    {"no_mantissa", "e5"},   {"double_minus", "--1"},
    {"two_signs", "+-1"},    {"lone_point", "."},
    {"lone_sign", "+"},
};

// Every kind of item: the three integer prompts, then the data values.
struct IntPrompt {
  const char* label;
  std::string prompt;
  std::string answer_name;
  std::function<std::string(const std::string&)> with;  // answers with this answer
};

std::vector<IntPrompt> int_prompts() {
  return {
      {"records", kRecordsPrompt, "Number of records",
       [](const std::string& a) { return answers("d.dat", a, "1", "0"); }},
      {"covariates", kCovariatesPrompt, "Number of covariates (exluding constant)",
       [](const std::string& a) { return answers("d.dat", "5", a, "0"); }},
      {"trace", kTracePrompt, "Print details of iterations? (type 0 for NO, 1 for YES)",
       [](const std::string& a) { return answers("d.dat", "5", "1", a); }},
  };
}

// Exit status of the plain run for the value `v` at each integer prompt:
// at the number of records, 5 fits and anything else cannot (0 is refused,
// more than 5 runs past the end of the file); at the number of covariates 0
// and 1 fit, 5 and 7 need more values than the file has, 100000 cannot be
// stored; the trace answer never stops a run.
int status_of(const std::string& label, const std::string& v) {
  if (label == "records") return v == "5" ? kNormalEnd : kErrorReport;
  if (label == "covariates") return v == "0" || v == "1" ? kNormalEnd : kErrorReport;
  return kNormalEnd;
}

std::vector<Row> rows() {
  std::vector<Row> t;
  const std::vector<File> data = {{"d.dat", kData}};

  // --- The number syntax at each integer prompt ---------------------------
  for (const IntPrompt& q : int_prompts()) {
    const std::string invalid = "The answer to \"" + q.answer_name + "\" is not valid";
    for (const Token& tok : kMalformed) {
      t.push_back({std::string(q.label) + "_" + tok.label,
                   {q.with(tok.text), data},
                   kErrorReport,
                   std::nullopt,
                   {invalid, std::string("\"") + tok.text + "\" is not a valid integer"},
                   q.prompt});
    }
    // Rule: a repeat factor must be positive.
    t.push_back({std::string(q.label) + "_zero_repeat",
                 {q.with("0*5"), data},
                 kErrorReport,
                 std::nullopt,
                 {invalid, "repeat count \"0*\" is not positive"},
                 q.prompt});
    // Rule: the exponent letter may be D, or left out before a signed
    // exponent; an integer item takes the value truncated toward zero; "3*"
    // is three null values, which leave the answer at its start value 0;
    // "2*7" is two sevens, of which a single item takes one.
    const std::pair<const char*, const char*> accepted[] = {
        {"d_exponent", "1d5"},           {"exponent_without_letter", "1+5"},
        {"no_digit_before_point", ".5"}, {"no_digit_after_point", "5."},
        {"repeated_null", "3*"},         {"repeated_value", "2*7"},
    };
    const char* plain[] = {"100000", "100000", "0", "5", "0", "7"};
    for (std::size_t k = 0; k < std::size(accepted); ++k) {
      t.push_back({std::string(q.label) + "_" + accepted[k].first,
                   {q.with(accepted[k].second), data},
                   status_of(q.label, plain[k]),
                   Setup{q.with(plain[k]), {}}});
    }
    // Rule: at most 30 signs and digits before the exponent (the point not
    // counted), however many of them are leading zeros.
    t.push_back({std::string(q.label) + "_thirty_signs_and_digits",
                 {q.with("+" + std::string(28, '0') + "5"), data},
                 status_of(q.label, "5"),
                 Setup{q.with("5"), {}}});
    t.push_back({std::string(q.label) + "_thirty_one_signs_and_digits",
                 {q.with("+" + std::string(29, '0') + "5"), data},
                 kErrorReport,
                 std::nullopt,
                 {invalid},
                 q.prompt});
    // Rule: a text in quotes is not a number.
    t.push_back({std::string(q.label) + "_quoted_number",
                 {q.with("'1'"), data},
                 kErrorReport,
                 std::nullopt,
                 {invalid, "\"1\" is not a valid integer"},
                 q.prompt});
  }

  // --- More at the number of records ---------------------------------------
  const auto n_is = [](const std::string& a) { return answers("d.dat", a, "1", "0"); };
  // Rule: the 32-bit range is checked on the exact value. A huge count is
  // taken at its word and reported when the file runs out, without storage
  // for records the file never had (Choice: nothing is set aside ahead).
  t.push_back(
      {"records_int32_max",
       {n_is("2147483647"), data},
       kErrorReport,
       std::nullopt,
       {"Data file \"d.dat\" ends before record 6 is complete (2147483647 records expected)"},
       kTracePrompt});
  t.push_back({"records_int32_max_plus_one",
               {n_is("2147483648"), data},
               kErrorReport,
               std::nullopt,
               {"The answer to \"Number of records\" is out of range",
                "\"2147483648\" is out of range for an integer"},
               kRecordsPrompt});
  t.push_back({"records_int32_min",
               {n_is("-2147483648"), data},
               kErrorReport,
               std::nullopt,
               {"Number of records must be at least 1", "-2147483648"},
               kRecordsPrompt});
  t.push_back({"records_below_int32_min",
               {n_is("-2147483649"), data},
               kErrorReport,
               std::nullopt,
               {"is out of range", "\"-2147483649\""},
               kRecordsPrompt});
  t.push_back({"records_truncated_below_limit",
               {n_is("2147483647.9"), data},
               kErrorReport,
               Setup{n_is("2147483647"), {}}});
  t.push_back({"records_fraction", {n_is("5.9"), data}, kNormalEnd, Setup{n_is("5"), {}}});
  t.push_back({"records_exponent", {n_is("0.05e2"), data}, kNormalEnd, Setup{n_is("5"), {}}});
  t.push_back({"records_too_large_by_exponent",
               {n_is("1e10"), data},
               kErrorReport,
               std::nullopt,
               {"is out of range", "\"1e10\""},
               kRecordsPrompt});
  // Rule: a read takes the first value of its line; the rest is dropped.
  t.push_back({"records_three_numbers_on_one_line",
               {answers("d.dat", "5 2 1", "1", "0"), data},
               kNormalEnd,
               Setup{kPlain, {}}});
  t.push_back({"records_comma_after_value", {n_is("5,"), data}, kNormalEnd, Setup{kPlain, {}}});
  t.push_back({"records_slash_after_value", {n_is("5/"), data}, kNormalEnd, Setup{kPlain, {}}});
  t.push_back({"records_tab_before_value", {n_is("\t5"), data}, kNormalEnd, Setup{kPlain, {}}});
  t.push_back({"records_text_after_value",
               {n_is("5abc"), data},
               kErrorReport,
               std::nullopt,
               {"\"5abc\" is not a valid integer"},
               kRecordsPrompt});
  // Rule: a lone comma or slash leaves the answer at its start value 0.
  t.push_back({"records_null",
               {n_is(","), data},
               kErrorReport,
               Setup{n_is("0"), {}},
               {"Number of records must be at least 1; the answer was 0"},
               kRecordsPrompt});
  t.push_back({"records_slash", {n_is("/"), data}, kErrorReport, Setup{n_is("0"), {}}});
  // Rule: empty lines are skipped, blanks before a value are separators.
  t.push_back({"records_after_a_million_empty_lines",
               {Make([] { return "d.dat\n" + std::string(kMillion, '\n') + "5\n1\n0\n"; }), data},
               kNormalEnd,
               Setup{kPlain, {}}});
  t.push_back(
      {"records_after_ten_megabytes_of_blanks",
       {Make([] { return "d.dat\n" + std::string(kTenMegabytes, ' ') + "5\n1\n0\n"; }), data},
       kNormalEnd,
       Setup{kPlain, {}}});
  // Choice: an offending value is shown cut to its first 40 characters.
  t.push_back(
      {"records_ten_megabyte_number",
       {Make([] { return "d.dat\n" + std::string(kTenMegabytes, '7') + "\n1\n0\n"; }), data},
       kErrorReport,
       std::nullopt,
       {"\"" + std::string(40, '7') + "...\" is not a valid integer"},
       kRecordsPrompt});

  // --- More at the number of covariates ------------------------------------
  // p0 = 40 with three short records: the first record alone needs 41 values.
  t.push_back({"covariates_forty_three_short_records",
               {answers("d.dat", "3", "40", "0"), {{"d.dat", "1 2\n2 3\n3 5\n"}}},
               kErrorReport,
               std::nullopt,
               {"Data file \"d.dat\" ends before record 1 is complete (3 records expected)"},
               kTracePrompt});
  // p0 = 40 with three full records: the data are read, the least-squares
  // cross products are singular (reported on one line), and a model of 43
  // parameters is more than the minimizer has room for, so the report is
  // printed at the starting point; standard errors whose variance is
  // negative show as asterisks. The run ends normally.
  t.push_back({"covariates_forty_three_full_records",
               {answers("w.dat", "3", "40", "0"), {{"w.dat", Make([] {
                                                      std::string s;
                                                      for (int i = 1; i <= 3; ++i) {
                                                        for (int j = 1; j <= 41; ++j)
                                                          s += std::to_string((i * j * 7) % 11) +
                                                               " ";
                                                        s += "\n";
                                                      }
                                                      return s;
                                                    })}}},
               kNormalEnd,
               std::nullopt,
               {},
               {},
               {"nullty, ifault, det:", "No convergence.", "Standard errors"}});
  // Choice: a model whose arrays could not even be addressed is reported
  // before any data are read; below that, storage that grows with the square
  // of the number of covariates waits for the data, so a mistyped count
  // against a short file costs nothing.
  t.push_back({"covariates_fifteen_thousand_short_file",
               {answers("d.dat", "5", "15000", "0"), data, {}, Input::answers, kSmallMemory},
               kErrorReport,
               std::nullopt,
               {"Data file \"d.dat\" ends before record 1 is complete (5 records expected)"},
               kTracePrompt});
  t.push_back({"covariates_int32_max",
               {answers("d.dat", "5", "2147483647", "0"), data},
               kErrorReport,
               std::nullopt,
               {"Cannot obtain storage for a model with 2147483647 covariates"},
               kTracePrompt});

  // --- The trace answer ----------------------------------------------------
  // Rule: only the value 1 turns the trace on, however it is written.
  t.push_back({"trace_one_with_exponent",
               {answers("d.dat", "5", "1", "0.1d1"), data},
               kNormalEnd,
               Setup{answers("d.dat", "5", "1", "1"), {}},
               {},
               {},
               {"quor_dev"}});

  // --- The file name (a text item) ------------------------------------------
  // Rule: an unquoted text runs to the next blank, comma or slash; none of
  // the number syntax applies, so each of these is a file name as typed.
  const std::pair<const char*, const char*> names[] = {
      {"two_points", "1.5.3"},
      {"exponent_without_digits", "1e"},
      {"no_mantissa", "e5"},
      {"double_minus", "--1"},
      {"two_signs", "+-1"},
      {"lone_sign", "+"},
      {"d_exponent", "1d5"},
      {"exponent_without_letter", "1+5"},
      {"no_digit_before_point", ".5"},
      {"no_digit_after_point", "5."},
      {"thirty_one_digits", "1234567890123456789012345678901"},
  };
  for (const auto& [label, name] : names) {
    t.push_back({std::string("name_") + label,
                 {answers(name, "5", "1", "0"), {{name, kData}}},
                 kNormalEnd,
                 Setup{kPlain, data}});
    t.push_back({std::string("name_") + label + "_missing",
                 {answers(name, "5", "1", "0"), {}},
                 kErrorReport,
                 std::nullopt,
                 {std::string("Cannot open data file \"") + name + "\" for reading"},
                 kFilePrompt});
  }
  // Rule: repeat factors apply to texts too.
  t.push_back({"name_repeated_value",
               {answers("2*7", "5", "1", "0"), {{"7", kData}}},
               kNormalEnd,
               Setup{kPlain, data}});
  t.push_back({"name_repeated_null",
               {answers("3*", "5", "1", "0"), data},
               kErrorReport,
               std::nullopt,
               {"no file name was given"},
               kFilePrompt});
  t.push_back({"name_zero_repeat",
               {answers("0*5", "5", "1", "0"), data},
               kErrorReport,
               std::nullopt,
               {"The answer to \"Data file\" is not valid", "repeat count \"0*\" is not positive"},
               kFilePrompt});
  // A directory opens but cannot be read: reported at once, before the counts.
  t.push_back({"name_lone_point_is_a_directory",
               {answers(".", "5", "1", "0"), data},
               kErrorReport,
               std::nullopt,
               {"Cannot open data file \".\" for reading", "Is a directory"},
               kFilePrompt});
  t.push_back({"name_directory",
               {answers("sub", "5", "1", "0"), data, {"sub"}},
               kErrorReport,
               std::nullopt,
               {"Cannot open data file \"sub\" for reading", "Is a directory"},
               kFilePrompt});
  // Rule: a slash ends an unquoted text, so a path needs quotes.
  t.push_back({"name_path_unquoted",
               {answers("sub/d.dat", "5", "1", "0"), {{"sub/d.dat", kData}}, {"sub"}},
               kErrorReport,
               std::nullopt,
               {"Cannot open data file \"sub\"", "Is a directory"},
               kFilePrompt});
  t.push_back({"name_path_quoted",
               {answers("'sub/d.dat'", "5", "1", "0"), {{"sub/d.dat", kData}}, {"sub"}},
               kNormalEnd,
               Setup{kPlain, data}});
  // Rule: a doubled quotation mark inside a quoted text stands for one.
  t.push_back({"name_doubled_apostrophe",
               {answers("'it''s.dat'", "5", "1", "0"), {{"it's.dat", kData}}},
               kNormalEnd,
               Setup{kPlain, data}});
  t.push_back({"name_doubled_quotation_mark",
               {answers("\"say \"\"hi\"\".dat\"", "5", "1", "0"), {{"say \"hi\".dat", kData}}},
               kNormalEnd,
               Setup{kPlain, data}});
  t.push_back({"name_doubled_apostrophe_missing",
               {answers("'it''s.dat'", "5", "1", "0"), {}},
               kErrorReport,
               std::nullopt,
               {"Cannot open data file \"it's.dat\""},
               kFilePrompt});
  // Rule: an unquoted text ends at a blank or a comma.
  t.push_back({"name_cut_at_blank",
               {answers("my data.dat", "5", "1", "0"), {{"my data.dat", kData}}},
               kErrorReport,
               std::nullopt,
               {"Cannot open data file \"my\""},
               kFilePrompt});
  t.push_back({"name_cut_at_comma",
               {answers("d.dat,x", "5", "1", "0"), data},
               kNormalEnd,
               Setup{kPlain, data}});
  // Leading and trailing blanks of the name are not part of it.
  t.push_back({"name_quoted_with_blanks",
               {answers("'  d.dat  '", "5", "1", "0"), data},
               kNormalEnd,
               Setup{kPlain, data}});
  // Rule: empty lines are skipped, so the next answer becomes the name.
  t.push_back({"name_empty_line",
               {"\n5\n1\n0\n", data},
               kErrorReport,
               std::nullopt,
               {"Cannot open data file \"5\""},
               kFilePrompt});
  t.push_back({"name_empty_quotes",
               {answers("''", "5", "1", "0"), data},
               kErrorReport,
               std::nullopt,
               {"no file name was given"},
               kFilePrompt});
  // Rule: a quoted text may go on over lines; left open, it takes the other
  // answers with it and the console input ends inside it.
  t.push_back({"name_quote_left_open",
               {answers("'d.dat", "5", "1", "0"), data},
               kErrorReport,
               std::nullopt,
               {"The console input ended before the answer to \"Data file\""},
               kFilePrompt});
  // Choice: a name that holds a NUL byte cannot name a file; it is reported
  // rather than cut at the NUL.
  t.push_back({"name_with_nul_byte",
               {answers(std::string("d\0.dat", 6), "5", "1", "0"), {{"d", kData}}},
               kErrorReport,
               std::nullopt,
               {"Cannot open data file", "NUL"},
               kFilePrompt});
  // The whole name is used, however long; the system refuses this one, and
  // the report shows its first 200 bytes.
  t.push_back({"name_five_thousand_bytes",
               {Make([] { return answers(std::string(5000, 'x'), "5", "1", "0"); }), data},
               kErrorReport,
               std::nullopt,
               {"Cannot open data file \"" + std::string(200, 'x') + "...\" for reading",
                "File name too long"},
               kFilePrompt});
  // Choice: a value longer than 1 MiB is refused as soon as that is seen;
  // the report cuts it as it cuts any value.
  t.push_back({"name_ten_megabytes",
               {Make([] { return answers(std::string(kTenMegabytes, 'x'), "5", "1", "0"); }), data},
               kErrorReport,
               std::nullopt,
               {"The answer to \"Data file\" is not valid",
                "\"" + std::string(40, 'x') + "...\" is longer than 1048576 bytes"},
               kFilePrompt});

  // --- Data values ---------------------------------------------------------
  const auto with2 = [](const std::string& record) {
    return std::vector<File>{{"d.dat", data_with_record2(record)}};
  };
  const std::string in_record2 = "Invalid value in record 2 of data file \"d.dat\"";
  for (const Token& tok : kMalformed) {
    t.push_back({std::string("data_") + tok.label,
                 {kPlain, with2(std::string(tok.text) + " 3.5")},
                 kErrorReport,
                 std::nullopt,
                 {in_record2, std::string("\"") + tok.text + "\" is not a valid real"},
                 kTracePrompt});
  }
  t.push_back({"data_zero_repeat",
               {kPlain, with2("0*5 3.5")},
               kErrorReport,
               std::nullopt,
               {in_record2, "repeat count \"0*\" is not positive"},
               kTracePrompt});
  // Rule: null values leave a value of the record unset; such a record is
  // reported.
  t.push_back({"data_repeated_null",
               {kPlain, with2("3* 3.5")},
               kErrorReport,
               std::nullopt,
               {"Record 2 of data file \"d.dat\" leaves a value unset"},
               kTracePrompt});
  t.push_back({"data_leading_comma",
               {kPlain, with2(",2 3.5")},
               kErrorReport,
               std::nullopt,
               {"Record 2 of data file \"d.dat\" leaves a value unset"},
               kTracePrompt});
  t.push_back({"data_two_commas",
               {kPlain, with2("2,,3.5")},
               kErrorReport,
               std::nullopt,
               {"Record 2 of data file \"d.dat\" leaves a value unset"},
               kTracePrompt});
  t.push_back({"data_slash",
               {kPlain, with2("2/ 3.5")},
               kErrorReport,
               std::nullopt,
               {"Record 2 of data file \"d.dat\" leaves a value unset"},
               kTracePrompt});
  struct Equivalent {
    const char* name;
    std::string record;
    std::string plain;
  };
  const Equivalent values[] = {
      // Rule: D or no letter before a signed exponent; digits on one side
      // of the point are enough; "2*7" is the record (7, 7), the rest of its
      // line dropped.
      {"data_d_exponent", "1d5 3.5", "100000 3.5"},
      {"data_exponent_without_letter", "1+5 3.5", "100000 3.5"},
      {"data_no_digit_before_point", ".5 3.5", "0.5 3.5"},
      {"data_no_digit_after_point", "5. 3.5", "5 3.5"},
      {"data_repeated_value", "2*7 3.5", "7 7"},
      // Rule: 30 signs and digits, the point not counted; the exponent's
      // digits are not counted.
      {"data_thirty_digits", "-2." + std::string(28, '0') + " 3.5", "-2 3.5"},
      {"data_long_exponent", "2e-" + std::string(40, '0') + "1 3.5", "0.2 3.5"},
      // Choice: a value below the smallest double reads as zero.
      {"data_underflow", "1e-400 3.5", "0 3.5"},
      // Rule: blanks, tabs, carriage returns and one comma separate values;
      // a line may carry further columns.
      {"data_tab", "2\t3.5", "2 3.5"},
      {"data_carriage_return", "2\r3.5", "2 3.5"},
      {"data_comma", "2,3.5", "2 3.5"},
      {"data_comma_with_blanks", "2 , 3.5", "2 3.5"},
      {"data_extra_columns", "2 3.5 junk ### 'x", "2 3.5"},
      {"data_nul_bytes_after_the_record", std::string("2 3.5 \0\0\0", 9), "2 3.5"},
  };
  for (const Equivalent& v : values) {
    t.push_back({v.name, {kPlain, with2(v.record)}, kNormalEnd, Setup{kPlain, with2(v.plain)}});
  }
  t.push_back({"data_thirty_one_digits",
               {kPlain, with2("-2." + std::string(29, '0') + " 3.5")},
               kErrorReport,
               std::nullopt,
               {in_record2, "is not a valid real"},
               kTracePrompt});
  t.push_back({"data_overflow",
               {kPlain, with2("1e400 3.5")},
               kErrorReport,
               std::nullopt,
               {"Number out of range in record 2 of data file \"d.dat\"",
                "\"1e400\" is out of range for a real"},
               kTracePrompt});
  for (const char* word : {"NaN", "Inf", "infinity", "0x10"}) {
    t.push_back({std::string("data_word_") + (word[0] == '0' ? "hex" : word),
                 {kPlain, with2(std::string(word) + " 3.5")},
                 kErrorReport,
                 std::nullopt,
                 {in_record2, std::string("\"") + word + "\" is not a valid real"},
                 kTracePrompt});
  }
  t.push_back({"data_quoted_number",
               {kPlain, with2("'2' 3.5")},
               kErrorReport,
               std::nullopt,
               {in_record2, "\"2\" is not a valid real"},
               kTracePrompt});
  t.push_back({"data_text_after_value",
               {kPlain, with2("2 3.5abc")},
               kErrorReport,
               std::nullopt,
               {in_record2, "\"3.5abc\" is not a valid real"},
               kTracePrompt});
  t.push_back({"data_nul_byte_in_value",
               {kPlain, with2(std::string("2\0 3.5", 6))},
               kErrorReport,
               std::nullopt,
               {in_record2, "is not a valid real"},
               kTracePrompt});

  // --- Whole data files ------------------------------------------------------
  const auto file = [](std::string contents) {
    return std::vector<File>{{"d.dat", Text(std::move(contents))}};
  };
  const auto made = [](Make m) { return std::vector<File>{{"d.dat", Text(std::move(m))}}; };
  t.push_back({"file_empty",
               {kPlain, file("")},
               kErrorReport,
               std::nullopt,
               {"Data file \"d.dat\" ends before record 1 is complete (5 records expected)"},
               kTracePrompt});
  t.push_back({"file_binary",
               {kPlain, file(std::string("\x7f"
                                         "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x03\0>\0\x01\0\0\0",
                                         24))},
               kErrorReport,
               std::nullopt,
               {"Invalid value in record 1 of data file \"d.dat\""},
               kTracePrompt});
  // Rule: a carriage return is a separator; before a line feed it is part
  // of the line end.
  t.push_back({"file_crlf",
               {kPlain, file("1 2\r\n2 3.5\r\n3 3\r\n4 6\r\n5 5.5\r\n")},
               kNormalEnd,
               Setup{kPlain, data}});
  // Choice: only a line feed ends a line; a file whose lines end in
  // carriage returns alone is one line, and its first record is all of it.
  t.push_back({"file_carriage_returns_only",
               {kPlain, file("1 2\r2 3.5\r3 3\r4 6\r5 5.5\r")},
               kErrorReport,
               std::nullopt,
               {"ends before record 2 is complete"},
               kTracePrompt});
  t.push_back({"file_no_line_feed_at_end",
               {kPlain, file("1 2\n2 3.5\n3 3\n4 6\n5 5.5")},
               kNormalEnd,
               Setup{kPlain, data}});
  t.push_back({"file_records_over_lines",
               {kPlain, file("1\n2\n\n2 3.5 99\n3\n\n3\n4\n6\n5 5.5\n")},
               kNormalEnd,
               Setup{kPlain, data}});
  t.push_back({"file_more_records_than_asked",
               {kPlain, file(kData + "6 7\n7 x\n")},
               kNormalEnd,
               Setup{kPlain, data}});
  t.push_back({"file_million_empty_lines_first",
               {kPlain, made([] { return std::string(kMillion, '\n') + kData; })},
               kNormalEnd,
               Setup{kPlain, data}});
  t.push_back({"file_ten_megabytes_of_blanks_first",
               {kPlain, made([] { return std::string(kTenMegabytes, ' ') + kData; })},
               kNormalEnd,
               Setup{kPlain, data}});
  t.push_back({"file_ten_megabyte_line_of_extra_columns",
               {kPlain, made([] {
                  return "1 2 " + repeated("9 ", kTenMegabytes) + "\n" + kData.substr(4);
                })},
               kNormalEnd,
               Setup{kPlain, data}});
  t.push_back(
      {"file_ten_megabyte_line_holding_every_record",
       {kPlain, made([] { return repeated("1 2 2 3.5 3 3 4 6 5 5.5 ", kTenMegabytes) + "\n"; })},
       kErrorReport,
       std::nullopt,
       {"ends before record 2 is complete"},
       kTracePrompt});
  t.push_back(
      {"file_ten_megabyte_number",
       {kPlain, made([] { return std::string(kTenMegabytes, '3') + " 2\n" + kData; })},
       kErrorReport,
       std::nullopt,
       {"Invalid value in record 1 of data file \"d.dat\": \"" + std::string(40, '3') + "...\""},
       kTracePrompt});

  // --- Bounded reading, storage, shown bytes ----------------------------------
  // Choice: the reader keeps the value in hand, never a whole line, so a
  // file of NUL bytes without end, a line longer than the memory the run
  // may have, and an answer line of that length cost a few MiB at most.
  t.push_back({"file_dev_zero_in_small_memory",
               {answers("'/dev/zero'", "5", "1", "0"), {}, {}, Input::answers, kTightMemory},
               kErrorReport,
               std::nullopt,
               {"Invalid value in record 1 of data file \"/dev/zero\": \"" +
                repeated("\\x00", 160) + "...\" is not a valid real"},
               kTracePrompt});
  t.push_back({"file_long_first_line_in_small_memory",
               {kPlain,
                made([] { return "1 2 " + repeated("9 ", kLongLine) + "\n" + kData.substr(4); }),
                {},
                Input::answers,
                kTightMemory},
               kNormalEnd,
               Setup{kPlain, data}});
  t.push_back({"records_long_answer_line_in_small_memory",
               {Make([] { return "d.dat\n5 " + repeated("7 ", kLongLine) + "\n1\n0\n"; }),
                data,
                {},
                Input::answers,
                kTightMemory},
               kNormalEnd,
               Setup{kPlain, {}}});
  // Rule: at most 30 signs and digits, so a number of a million digits is
  // malformed; it is reported from its first bytes.
  t.push_back({"data_million_digit_number_in_small_memory",
               {kPlain,
                made([] { return "1 2\n2." + std::string(kMillion, '5') + " 3.5\n"; }),
                {},
                Input::answers,
                kTightMemory},
               kErrorReport,
               std::nullopt,
               {in_record2, "\"2." + std::string(38, '5') + "...\" is not a valid real"},
               kTracePrompt});
  // (Without an address-space limit, under AddressSanitizer, this run
  // would read the blanks to their end.)
#ifndef __SANITIZE_ADDRESS__
  // Choice: storage that cannot be obtained is said so (here the data of a
  // file of blanks long enough for 25 million records, more than the run
  // may have), not taken for the end of the file.
  t.push_back({"file_storage_beyond_the_memory_limit",
               {answers("d.dat", "25000000", "1", "0"),
                made([] { return std::string(kHundredMegabytes, ' '); }),
                {},
                Input::answers,
                kTightMemory},
               kErrorReport,
               std::nullopt,
               {"Cannot obtain storage for the data of file \"d.dat\""},
               kTracePrompt});
#endif
  // Choice: control bytes in a value or a name are shown as \xhh, so the
  // report cannot drive the terminal and stays one line.
  t.push_back({"data_escape_sequence_shown_escaped",
               {kPlain, with2("3 \033]0;pwned\007")},
               kErrorReport,
               std::nullopt,
               {in_record2, "\"\\x1b]0;pwned\\x07\" is not a valid real"},
               kTracePrompt});
  t.push_back({"data_carriage_return_in_quoted_value_shown_escaped",
               {kPlain, with2("'a\rb' 3.5")},
               kErrorReport,
               std::nullopt,
               {in_record2, "\"a\\x0db\" is not a valid real"},
               kTracePrompt});
  t.push_back({"name_control_bytes_shown_escaped",
               {answers("'x\033[2J\ty'", "5", "1", "0"), data},
               kErrorReport,
               std::nullopt,
               {"Cannot open data file \"x\\x1b[2J\\x09y\" for reading"},
               kFilePrompt});
  t.push_back({"name_quoted_over_a_line_end",
               {answers("'a", "b'", "5", "1") + "0\n", data},
               kErrorReport,
               std::nullopt,
               {"Cannot open data file \"ab\" for reading"},
               kFilePrompt});
  // Choice: a byte-order mark before the first record is named as such.
  t.push_back({"file_byte_order_mark",
               {kPlain, file("\xEF\xBB\xBF" + kData)},
               kErrorReport,
               std::nullopt,
               {"Data file \"d.dat\" starts with a UTF-8 byte-order mark"},
               kTracePrompt});

  // --- Console input that ends early, or cannot be read --------------------------
  t.push_back({"input_ends_at_file_name",
               {"", data},
               kErrorReport,
               std::nullopt,
               {"The console input ended before the answer to \"Data file\""},
               kFilePrompt});
  t.push_back({"input_ends_at_records",
               {"d.dat\n", data},
               kErrorReport,
               std::nullopt,
               {"The console input ended before the answer to \"Number of records\""},
               kRecordsPrompt});
  t.push_back(
      {"input_ends_at_covariates",
       {"d.dat\n5\n", data},
       kErrorReport,
       std::nullopt,
       {"The console input ended before the answer to \"Number of covariates (exluding constant)\""},
       kCovariatesPrompt});
  t.push_back({"input_ends_at_trace",
               {"d.dat\n5\n1\n", data},
               kErrorReport,
               std::nullopt,
               {"The console input ended before the answer to \"Print details of iterations?"},
               kTracePrompt});
  t.push_back({"input_ends_after_blank_lines",
               {"d.dat\n5\n1\n\n\n  \n", data},
               kErrorReport,
               std::nullopt,
               {"The console input ended before the answer to \"Print details"},
               kTracePrompt});
  // The closing wait needs no line when the input is not a terminal.
  t.push_back({"input_last_answer_without_line_feed",
               {"d.dat\n5\n1\n0", data},
               kNormalEnd,
               Setup{kPlain, {}}});
  t.push_back({"input_crlf", {"d.dat\r\n5\r\n1\r\n0\r\n", data}, kNormalEnd, Setup{kPlain, {}}});
  // Choice (as for data files): a carriage return alone does not end a
  // line, so the first answer's line holds all four and the rest is dropped.
  t.push_back({"input_carriage_returns_only",
               {"d.dat\r5\r1\r0\r", data},
               kErrorReport,
               std::nullopt,
               {"The console input ended before the answer to \"Number of records\""},
               kRecordsPrompt});
  t.push_back({"input_is_a_directory",
               {"", data, {}, Input::directory},
               kErrorReport,
               std::nullopt,
               {"The console input could not be read", "Data file"},
               kFilePrompt});
  t.push_back({"input_closed",
               {"", data, {}, Input::closed},
               kErrorReport,
               std::nullopt,
               {"The console input could not be read", "Data file"},
               kFilePrompt});
  return t;
}

// Sets up a folder for `s` and runs the program there.
Outcome run_setup(const std::string& label, const Setup& s,
                  const std::vector<File>& default_files) {
  CaseDir dir(label);
  for (const std::string& d : s.dirs) dir.make_dir(d);
  for (const File& f : s.files.empty() ? default_files : s.files)
    dir.write(f.name, f.contents.make());
  return run_skewreg(dir.path(), s.answers.make(), s.input, hardening::Output::captured,
                     s.memory_limit);
}

class BadInput : public testing::TestWithParam<Row> {};

TEST_P(BadInput, EndsAsStated) {
  const Row& row = GetParam();
  const Outcome got = run_setup(row.name, row.run, {});
  ASSERT_FALSE(got.timed_out) << "the run did not end";
  EXPECT_EQ(got.status, row.status);
  // Every run ends with the closing message, nothing after it.
  ASSERT_GE(got.out.size(), kClosing.size());
  EXPECT_EQ(got.out.substr(got.out.size() - kClosing.size()), kClosing);

  if (row.same_as) {
    const Outcome plain = run_setup(row.name + "_plain", *row.same_as, row.run.files);
    ASSERT_FALSE(plain.timed_out);
    EXPECT_EQ(plain.status, row.status) << "the plain run ends differently";
    EXPECT_TRUE(got.out == plain.out) << "output differs from the plain run's:\n"
                                      << got.out.substr(0, 2000) << "\n----\n"
                                      << plain.out.substr(0, 2000);
  }
  if (!row.report.empty()) {
    // The report is the last line before the closing message.
    const std::string body = got.out.substr(0, got.out.size() - kClosing.size());
    const std::size_t start = body.rfind('\n');
    ASSERT_NE(start, std::string::npos);
    const std::string line = body.substr(start + 1);
    for (const std::string& part : row.report) {
      EXPECT_NE(line.find(part), std::string::npos)
          << "report line lacks [" << part << "]: " << line.substr(0, 300);
    }
    if (!row.after.empty()) {
      EXPECT_GE(start, row.after.size());
      EXPECT_EQ(body.substr(start - std::min(start, row.after.size()), row.after.size()), row.after)
          << "the report does not follow the prompt at once";
    }
  }
  for (const std::string& part : row.shows) {
    EXPECT_NE(got.out.find(part), std::string::npos) << "output lacks [" << part << "]";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, BadInput, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
