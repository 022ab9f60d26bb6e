// Reading a data table — CSV or a whitespace table as pandas, R or a
// spreadsheet writes it — into the design a fit uses: the packed matrix of
// the constant, the covariates (text columns coded as treatment contrasts)
// and the response, with their names and the line of every record read.
//
//   skewreg::TableOptions options;
//   options.formula = "STACKLOSS ~ AIRFLOW + WATERTEMP";
//   skewreg::Design design;
//   if (skewreg::Problem p = skewreg::read_design("stackloss.csv", options, design)) {
//     report(p.message);  // one line: file, line, column and the value at fault
//   }
//   use(design.xy(), design.records, design.covariates);
//
// Rules of the table. One record per line; fields are separated by commas,
// tabs, semicolons or runs of blanks, told by the caller or detected from the
// first ten non-empty lines (the first of comma, tab, semicolon, blanks that
// gives them one field count above one). Fields may be quoted RFC 4180 style
// (separators, doubled quotes and line breaks inside). A UTF-8 byte-order
// mark is skipped, CR LF line ends read as LF, and so is a carriage return
// alone when the start of the input holds no line feed; empty lines are
// skipped. Gzip data (a source starting with 1f 8b) are decompressed as
// they are read; UTF-16 and UTF-32 text (told by a byte-order mark or by
// the NUL bytes of ASCII characters) is refused, named. Numbers are
// decimal: optional sign, digits with an optional point (one digit at
// least), optional exponent written e, E, d or D; anything else (`2020-01`,
// `0x10`, `inf`, `1,5`) is text, but in a used column of a table not
// separated by commas a number with a decimal comma (`1,5`) is an error
// saying so. A value too large for a double is an error, one too small
// reads as the nearest double. A value or a header name is at most
// MAX_VALUE_BYTES long. The missing values
// are "", NA, NaN, nan, ., null and NULL. A column the model does not use is
// tokenized only: its values are never interpreted. A header whose first
// name is empty, or one name short of the records (R's write.csv and
// write.table, pandas' to_csv with the index), has row names in column 1:
// the defaults (the last column against all others, `.`, a number of
// covariates) leave that column out; it can still be named by number.
// A used column holds numbers only or text only (a mix is an error naming
// the first value that does not fit); a text covariate, or a numeric one
// listed among the factors, is coded as treatment contrasts. The response
// must be numeric; no covariate may be named like the response. A table
// has at most 2^18 columns.
//
// Every failure is a returned Problem (Status::input_error, or
// Status::no_storage when storage cannot be obtained) whose message is one
// line naming the source, the line and the column, with the value at fault
// in double quotes (at most 40 characters, control bytes and bytes that are
// not UTF-8 shown as \xNN). Nothing is written anywhere, nothing ends the
// process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "skewreg/formula.hpp"
#include "skewreg/status.hpp"

namespace skewreg {

enum class Header {
  detect,   // the first line is a header when a field on it is text (not missing)
            // while the same column holds a number on the next line
  present,  // the first non-empty line holds the column names
  absent,   // every line is a record
};

enum class MissingPolicy {
  error,  // a missing value in a column the model uses is an error
  drop,   // a record with a missing value in a column the model uses is dropped
};

// Separators the caller may name; 0 detects.
inline constexpr char SEPARATOR_DETECT = 0;
inline constexpr char SEPARATOR_BLANKS = ' ';  // runs of blanks and tabs

// The longest single value (field) a table may hold, in bytes.
inline constexpr std::size_t MAX_VALUE_BYTES = std::size_t{1} << 20;

// What to read and how. Columns are named by their header name or by their
// 1-based number ("3"); a header name wins over a number.
struct TableOptions {
  char separator = SEPARATOR_DETECT;  // ',', '\t', ';', ' ' (runs of blanks) or 0
  Header header = Header::detect;
  // Empty: the last column (not among the predictors; column K+1 with
  // `covariates`).
  std::string response;
  std::vector<std::string> predictors;  // empty: every column but the response
  // "y ~ a + b", "y ~ log(x) + g*z", "y ~ `age years` + ."; the grammar
  // and the design's coding and names are the formula engine's (see
  // skewreg/formula.hpp); "." stands for every column not named otherwise
  // in the formula. A formula of columns of numbers alone gives the design
  // of those columns in the order written. `-1`, `+0` or `0 +` give a
  // design without the constant (Design::has_intercept false). Goes neither
  // with `response` nor with `predictors`.
  std::string formula;
  // A column of numbers added to the mean with coefficient 1 (an offset):
  // the design's response is the response less it. Empty: none. (A formula
  // may also hold offset(COL).)
  std::string offset;
  // A column of case weights (numbers, each finite and at least 0, read as
  // the response is: a missing value follows `missing`). A record of
  // weight 0 is dropped and counted with the records dropped (and in
  // Design::records_zero_weight). The column is not a covariate, "." leaves
  // it out, and it cannot be the response or the offset. Empty: none.
  std::string weights;
  // K >= 0 without predictors or formula: the first K columns (other than the
  // response, when it is named) are the covariates, and the response is
  // column K+1 unless named; further columns are not used. -1: not given.
  std::int32_t covariates = -1;
  std::int64_t records = 0;  // read at most this many data records; 0: all
  MissingPolicy missing = MissingPolicy::error;
  std::vector<std::string> factors;  // numeric covariates to code as factors
  // Column -> reference level of a factor (default: the first level, in byte
  // order of the text or numeric order of the numbers).
  std::vector<std::pair<std::string, std::string>> references;
  // Column -> whether its numeric levels are named as integers (2) or as
  // floats (2.0), in place of what its records show (see Design): a second
  // table coded as the first.
  std::vector<std::pair<std::string, bool>> integer_levels;
  // Threads that may parse a large regular file (50 000 lines or more) at
  // once, each a range of whole lines; 1 or more. The result, the first
  // error included, is the same for every count. A file read with a record
  // limit, one with a quote (") past the header, a gzip file, a file whose
  // size reads as 0, standard input and text in memory are read on one
  // thread. A file that changes while its ranges are read (its ranges no
  // longer hold the line ends counted, its size or time of change moved)
  // fails with "the file changed while it was read".
  std::int32_t threads = 1;
};

// Where the records of the source lie: record `index` (0-based among the
// records read, used and dropped) and every following record up to the next
// mark lie on consecutive lines from `line` on.
struct LineMark {
  std::int64_t index = 0;
  std::int64_t line = 0;
};

// The design of a fit, packed as the fit takes it: n·(k+2) doubles, column
// by column, the constant (n ones), the k covariates, the response; n·(k+1)
// without the constant (has_intercept false).
// A factor with levels L0 (its reference), L1, ... gives the 0/1 columns
// `COL[T.L1]`, `COL[T.L2]`, ... in level order.
class Design {
 public:
  std::int64_t records = 0;                  // n, the records used
  std::int32_t covariates = 0;               // k, after factor coding
  std::vector<std::string> covariate_names;  // k names; "x1", "x2", ... without a header
  std::string response_name;                 // "y" without a header
  bool header = false;                       // whether the first line held column names
  char separator = SEPARATOR_DETECT;         // the separator used
  std::int64_t records_dropped = 0;          // records left out for a missing value or weight 0
  // The formula as given and its expanded terms ("(Intercept)" first), in
  // the order of the design's columns; empty without a formula.
  std::string formula;
  std::vector<std::string> terms;
  bool has_intercept = true;  // column 0 is the constant
  // The offset of each record used (the response column holds the
  // response less it), and what it is named; empty: none.
  std::vector<double> offset;
  std::string offset_name;
  // The numeric columns coded as factors, by the names the formula gives
  // them, and whether their levels are named as integers:
  // a column pandas would read as int64 (every value an integer written
  // without a point or exponent, none missing, in any record read) names
  // levels `2`, any other `2.0`, `1e-05` as Python writes floats.
  std::vector<std::pair<std::string, bool>> integer_levels;
  // Columns made from the records used as a whole (poly()): predictions on
  // the records of another table cannot be coded as these.
  bool fitted_records_only = false;
  // The case weight of each record used (all positive) and the column's
  // name; empty: none. Records of weight 0 are among those dropped, and
  // counted here too.
  std::vector<double> weights;
  std::string weights_name;
  std::int64_t records_zero_weight = 0;

  // Records read = records + records_dropped, in the order of the source.
  // The 0-based indices (among the records read) of those dropped, ascending.
  std::vector<std::int64_t> dropped;
  // The lines of the records read, compressed (see LineMark); line_of gives
  // the 1-based line of record `index` (0-based among the records read).
  std::vector<LineMark> line_marks;
  std::int64_t line_of(std::int64_t index) const;

  // The packed values, records·(covariates + 2) of them (+ 1 without the
  // constant).
  std::span<const double> xy() const { return {values_.get(), size_}; }
  std::span<double> xy() { return {values_.get(), size_}; }

  // Takes over `values` of `size` doubles (used by the reader).
  void adopt(std::unique_ptr<double[]> values, std::size_t size) {
    values_ = std::move(values);
    size_ = size;
  }

 private:
  std::unique_ptr<double[]> values_;
  std::size_t size_ = 0;
};

// Reads the table at `path` ("-": standard input) into `design` as `options`
// say. `design` is replaced on success and left unspecified on failure.
Problem read_design(const std::string& path, const TableOptions& options, Design& design);

// The same for a table held in memory; `source_name` names it in messages.
Problem read_design_text(std::string_view text, std::string_view source_name,
                         const TableOptions& options, Design& design);

// A model formula whose terms are columns: the response and the terms on
// the right, each a column name (backquotes removed) or "every other
// column" (`.`). The constant term `1` is accepted and left out, `-1`,
// `+0` and `0 +` clear `intercept`; a formula with any other term (`a:b`,
// `log(x)`; see skewreg/formula.hpp for the whole grammar, which
// read_design takes) is an error naming it.
struct FormulaTerm {
  std::string name;
  bool every_other = false;  // the term `.`
};
struct Formula {
  std::string response;
  std::vector<FormulaTerm> terms;
  bool intercept = true;
};
Problem parse_formula(std::string_view text, Formula& formula);

}  // namespace skewreg
