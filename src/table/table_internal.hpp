// The pieces of the table reader shared by its source files, its tests and
// its fuzz target: how values are shown in messages, how a field is told a
// number, the splitting of a sample of lines into fields, and the reader
// driven block by block from any byte source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "skewreg/status.hpp"
#include "skewreg/table.hpp"

namespace skewreg::table {

// Values are shown in messages cut to this many characters, source names to
// this many.
inline constexpr std::size_t SHOWN_VALUE_CHARS = 40;
inline constexpr std::size_t SHOWN_NAME_CHARS = 200;
// A list of names or levels in a message is cut after about this many bytes.
inline constexpr std::size_t SHOWN_LIST_BYTES = 200;

// `text` in double quotes, cut to `chars` characters on a character boundary
// ("..." appended when cut), control bytes, DEL and bytes that are not UTF-8
// shown as \xNN, a backslash as \\, so the result is one line of UTF-8.
std::string shown(std::string_view text, std::size_t chars = SHOWN_VALUE_CHARS);
// The same without the quotes.
std::string escaped(std::string_view text, std::size_t chars);
// The items shown, joined by ", ", cut with ", ..." past SHOWN_LIST_BYTES.
std::string shown_list(const std::vector<std::string>& items);

bool is_utf8(std::string_view text);
// Each byte taken as the code point of its value, written in UTF-8.
std::string latin1_to_utf8(std::string_view text);

// The missing-value markers: "", NA, NaN, nan, ., null, NULL.
bool is_missing(std::string_view text);

// Whether `text` is a number written with a decimal comma: optional sign,
// digits, a comma, digits, an optional exponent (`1,5`, `-0,25e3`).
bool has_decimal_comma(std::string_view text);

enum class NumberRead { not_number, ok, out_of_range };
// Reads `text` as a number by the table's rules (decimal, optional sign,
// digits with an optional point, optional exponent e/E/d/D), correctly
// rounded; a value below the smallest double reads as the nearest one (0).
NumberRead read_number(std::string_view text, double& value);

// One field of a sample line: its text (quotes removed, doubled quotes
// undone; unquoted fields trimmed of blanks) and whether it was quoted.
struct SampleField {
  std::string text;
  bool quoted = false;
};
struct SampleRecord {
  std::vector<SampleField> fields;
  std::int64_t line = 0;       // 1-based line where it starts
  std::size_t end = 0;         // offset just past its line end
  std::int64_t next_line = 0;  // line number after it
};
// Splits the first `most` non-empty records of `sample` (which begins on
// line `first_line`) with separator `sep` (' ': runs of blanks). Only
// complete records are returned: those ended by a line feed, and the last
// one when `whole` says the sample is the whole input. `unclosed` is set when
// a quote opened in the sample is not closed before its end (and
// `unclosed_line` to the line where it opened).
// At most SAMPLE_FIELDS fields are taken over all records: a record that
// would pass the bound ends the split, and `too_wide` is set.
inline constexpr std::size_t SAMPLE_FIELDS = std::size_t{1} << 18;
std::vector<SampleRecord> split_sample(std::string_view sample, char sep, bool whole,
                                       std::size_t most, std::int64_t first_line, bool& unclosed,
                                       bool* too_wide = nullptr,
                                       std::int64_t* unclosed_line = nullptr);

// The columns a table offers: their count and, with a header, their names.
struct Columns {
  std::int32_t count = 0;
  bool header = false;
  std::vector<std::string> names;  // with a header: one per column, UTF-8
  // The first column the defaults take (1 when column 1 holds row names).
  std::int32_t first = 0;
};
// A column as messages name it: `column "name"` with a header, `column 3`
// without one or for an empty name (`index` 0-based).
std::string column_label(const Columns& columns, std::int32_t index);

// The columns the model uses (0-based indices into the table), covariates in
// the model's order, and for each covariate whether it is to be coded as a
// factor though numeric and its reference level when one is given.
struct Chosen {
  std::vector<std::int32_t> covariates;
  std::int32_t response = -1;
  std::vector<bool> numeric_factor;
  std::vector<bool> has_reference;
  std::vector<std::string> reference;
  // The offset column (-1: none); its values are read after the response's.
  std::int32_t offset = -1;
  // The case weights' column (-1: none); its values are read after the
  // offset's (or the response's).
  std::int32_t weights = -1;
  // A formula whose design the formula engine makes (anything but columns
  // of numbers as terms): the columns it reads by the names it gives them,
  // the response's column first (the slots then run over `covariates`, the
  // columns the formula reads besides the response's, then the response).
  bool engine = false;
  bool formula_given =
      false;  // a formula chose the columns (its design is the engine's when a factor is coded)
  ModelFormula formula;
  std::vector<std::pair<std::string, std::int32_t>> engine_columns;
  ModelOptions engine_options;
  std::vector<std::pair<std::string, bool>> integer_levels;  // TableOptions::integer_levels
};
// Resolves the response, predictors, formula, number of covariates, factors
// and references of `options` against `columns`; `source` starts messages.
Problem choose_columns(const Columns& columns, const TableOptions& options,
                       const std::string& source, Chosen& chosen);

// Names the model's own parameters take in a report: no covariate may have
// one of them.
inline constexpr std::string_view RESERVED_NAMES[] = {"(Intercept)", "sigma", "gamma1"};

// A source of bytes: reads at most `size` bytes into `to`, returns the count
// (0 at the end) or -1 on a read failure (`error` then says why).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::ptrdiff_t read(char* to, std::size_t size, std::string& error) = 0;
};

// The bytes `head` (already read from `rest`), then those of `rest`.
class PeekedSource final : public ByteSource {
 public:
  PeekedSource(ByteSource& rest, std::string_view head) : rest_(rest), head_(head) {}
  std::ptrdiff_t read(char* to, std::size_t size, std::string& error) override;

 private:
  ByteSource& rest_;
  std::string_view head_;
};

// The first bytes of gzip data (RFC 1952).
inline constexpr char GZIP_MAGIC[] = {'\x1f', '\x8b'};
bool is_gzip(std::string_view head);

// The data of the gzip stream `in` holds, decompressed as they are read:
// one member or several in a row (as `cat a.gz b.gz` makes them). Damaged
// data, or data that end inside a member, are a read failure saying so.
// Throws std::bad_alloc when zlib cannot have its storage.
class GzipSource final : public ByteSource {
 public:
  explicit GzipSource(ByteSource& in);
  ~GzipSource() override;
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;
  std::ptrdiff_t read(char* to, std::size_t size, std::string& error) override;

 private:
  struct State;
  ByteSource& in_;
  std::unique_ptr<State> state_;
};

// The reader over any source, taking `block` bytes at a time (the reader's
// buffer holds a block and the longest value). `name` is the source as
// messages show it (already shown/cut). With `lines` known, storage is
// sized once for the records the source's line ends allow.
struct LineCount {
  bool known = false;
  std::size_t line_ends = 0;  // line feeds in the source
  bool open_last = false;     // the source does not end in a line feed
  // The source's whole size, when it is fixed (text in memory; 0: not
  // known): the reader's buffer is then no larger than it needs.
  std::size_t fixed_bytes = 0;
};
// What tells one state of a file from another: its size and the time of
// its last change.
struct FileVersion {
  std::uint64_t size = 0;
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  bool operator==(const FileVersion&) const = default;
};
// A file read by offset, by several threads at once.
class FileAt {
 public:
  virtual ~FileAt() = default;
  // As pread: up to `size` bytes from offset `at` into `to`; the count, 0
  // at the end, -1 on a failure (errno says why).
  virtual std::ptrdiff_t read_at(char* to, std::size_t size, std::size_t at) = 0;
  // The file's state now; false when it cannot be had.
  virtual bool version(FileVersion& v) = 0;
  // Told when the line ends have been counted and the records' pass
  // begins.
  virtual void records_pass() {}
};
// The message of a file found changed between two passes over it.
inline constexpr std::string_view FILE_CHANGED = "the file changed while it was read";

// A regular file whose data lines may be parsed in ranges, one thread
// each, when they are `min_lines` or more and the options ask for more
// than one thread: `file` reads it by offset, `bytes` is its size and
// `version` its state when it was opened. Its line ends are then counted
// range by range, not beforehand; the records' pass checks every range
// against that count and the file's state against `version`, and ends
// with FILE_CHANGED when they differ.
inline constexpr std::size_t PARALLEL_MIN_LINES = 50000;
struct FileRanges {
  FileAt* file = nullptr;
  std::size_t bytes = 0;
  std::size_t min_lines = PARALLEL_MIN_LINES;
  FileVersion version;
};
Problem read_design_from(ByteSource& source, const std::string& name, const TableOptions& options,
                         Design& design, std::size_t block, const LineCount& lines = {},
                         const FileRanges* file = nullptr);

// read_design for a path, its files parsed in ranges from `min_lines` data
// lines on (PARALLEL_MIN_LINES for read_design itself). `read_at` stands
// in for pread in the ranges' reads (nullptr: pread itself).
using ReadAt = std::ptrdiff_t (*)(int fd, char* to, std::size_t size, std::size_t at);
Problem read_file(const std::string& path, const TableOptions& options, Design& design,
                  std::size_t min_lines, ReadAt read_at = nullptr);

// The line feeds in `n` bytes.
std::size_t line_feeds(const char* bytes, std::size_t n);
// The line ends of the file `f` from its current position, then back to its
// start; false on a read failure.
bool count_line_ends(std::FILE* f, LineCount& count);

// The block size the file and text readers use.
inline constexpr std::size_t READ_BLOCK = std::size_t{1} << 20;

}  // namespace skewreg::table
