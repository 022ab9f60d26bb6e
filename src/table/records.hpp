// The record parser of the table reader: the data lines of a table, fed in
// byte ranges as they are read, split into fields, the fields of the columns
// the model uses read as numbers or text levels into column storage, and the
// records with a missing value dropped or refused. A range may end anywhere;
// what it leaves unfinished (the start of a field) is handed back and comes
// again at the start of the next range. All its state is its own: ranges
// cut at record starts could go to parsers of their own (one per thread),
// their chunks, levels, dropped records and line marks joined in order
// afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "skewreg/status.hpp"
#include "skewreg/table.hpp"

namespace skewreg::table {

// One column the model uses, as the records have shown it so far.
struct UsedColumn {
  std::string label;  // `column "name"` or `column 3`, for messages
  bool response = false;
  // The first number and the first text met (line 0: none yet), shown.
  std::int64_t number_line = 0;
  std::string number_shown;
  std::int64_t text_line = 0;
  std::string text_shown;
  // Coded as a factor (C(x), --factor): whether it holds integers alone is
  // tracked, since its levels are named by it.
  bool factor_levels = false;
  // A number with a point or an exponent, or a missing value, met in any
  // record (those dropped too): pandas would read the column as float64,
  // not int64, which is how its levels as a factor are named. Tracked for
  // factor_levels columns alone.
  bool real = false;
  // Text levels in the order first met in a record kept.
  std::unordered_map<std::string, std::int32_t> ids;
  std::vector<std::string> levels;
};

// Rows of every used column, column by column within the chunk: used
// column s from data + (s + 1)·stride on (column 0 is left for the
// constant, so that a table of numbers read into one chunk is the design
// once its columns are moved together). A chunk holds its storage
// (`values`, stride = rows), or lies in storage its parser holds apart
// (see write_into).
struct Chunk {
  std::unique_ptr<double[]> values;
  std::size_t rows = 0;  // capacity
  std::size_t used = 0;
  double* data = nullptr;
  std::size_t stride = 0;
};

// Storage for `count` values, not written (see storage.cpp for how large
// storage is laid out).
std::unique_ptr<double[]> fresh_values(std::size_t count);

class RecordParser {
 public:
  // `slot_of[j]`: the used column that table column j feeds, or -1.
  // `fields_from` says where the number of fields comes from ("the header"),
  // for messages; records begin on line `first_line`.
  RecordParser(std::string source, char separator, std::vector<std::int32_t> slot_of,
               std::vector<UsedColumn> used, MissingPolicy missing, std::int64_t limit,
               std::int64_t first_line, std::string fields_from);

  // Sizes the first chunk of storage for `rows` records (an upper bound
  // known beforehand, e.g. from the line ends of a file).
  void expect_records(std::size_t rows) { first_rows_ = std::max<std::size_t>(rows, 1); }
  // Has the records written straight into `storage`, used column s from
  // storage + (s + 1)·stride on (stride >= rows), `rows` of them at most: a
  // record past them fails as a sign that the file changed (changed()). The
  // caller keeps the storage alive (see hold) while the chunk is in use.
  void write_into(double* storage, std::size_t stride, std::size_t rows);
  // Holds `storage`, which the chunks written into (its own and those of
  // parsers appended) lie in, in order.
  void hold(std::unique_ptr<double[]> storage) { held_ = std::move(storage); }
  std::unique_ptr<double[]>& held() { return held_; }

  enum class Step { more, done, failed };
  // Parses the bytes [p, end); `eof`: nothing follows them. On `more`,
  // `consumed` is where the next range must start (the bytes from there on
  // come again, followed by more). On `failed`, problem() says why.
  Step parse(const char* p, const char* end, bool eof, const char*& consumed);

  const Problem& problem() const { return problem_; }
  // Whether the parse failed for more records than write_into allowed.
  bool changed() const { return changed_; }
  // The line the parse has reached: the first line plus the line feeds
  // passed.
  std::int64_t line() const { return line_; }
  std::vector<UsedColumn>& used() { return used_; }
  std::vector<Chunk>& chunks() { return chunks_; }
  std::int64_t records_used() const { return records_used_; }
  std::int64_t records_read() const { return records_read_; }
  std::vector<std::int64_t>& dropped() { return dropped_; }
  std::vector<LineMark>& line_marks() { return line_marks_; }

  // Joins the records of `later`, a parser of the range of lines that
  // follows this one's, after this one's: its chunks moved over, its text
  // levels merged into this one's in the order first met (its values
  // recoded), its dropped records and line marks counted on from this
  // one's. False, leaving both unspecified, when the two together hold what
  // a single parser would have refused (numbers and text in one column, too
  // many levels): the ranges are then to be read again as one. Neither
  // parser is fed again afterwards.
  bool append(RecordParser& later);

 private:
  bool is_blank(char c) const { return c == ' ' || c == '\r' || (c == '\t' && !tab_sep_); }
  bool ends_unquoted(char c) const { return c == '\n' || (blanks_ ? is_blank(c) : c == sep_); }

  void start_record();
  // A whole record of plain numbers (and unused fields without quotes)
  // ending within [p, end), p at its first field, read in one go; false, with nothing changed but
  // the values of the record's row, when the record needs the general path.
  bool plain_record(const char*& p, const char* end);
  bool end_record();
  // The first number of a field of a column known to hold numbers, read in
  // place; true when the field is that number alone (p then at its end).
  bool number_in_place(const char*& p, const char* end, std::int32_t slot);
  // The field `field_` of the record, its text (`doubled`: doubled quotes
  // remain to be undone), begun on line `line`.
  bool field(std::string_view text, bool doubled, std::int64_t line);
  // Skips an overlong field not used; true when it has ended (p at the byte
  // after it).
  bool skip(const char*& p, const char* end, bool eof);
  bool empty_last_field();
  enum class Scan { complete, incomplete, failed };
  // One field from `p` (its first byte); on complete, p is at its end.
  Scan scan_field(const char*& p, const char* end, bool eof);
  bool fail(std::int64_t line, const std::string& column, const std::string& what);
  bool new_chunk();
  // The last chunk as the one records go to, from its first row.
  void use_chunk();

  std::string source_;
  std::string fields_from_;
  char sep_;
  bool blanks_;
  bool tab_sep_;
  std::vector<std::int32_t> slot_of_;
  std::int32_t last_used_field_ = -1;
  std::vector<UsedColumn> used_;
  MissingPolicy missing_;
  std::int64_t limit_;

  std::int64_t line_;
  bool in_record_ = false;
  bool after_sep_ = false;
  std::int32_t field_ = 0;
  std::int64_t record_line_ = 0;
  bool record_missing_ = false;
  std::vector<std::string> record_text_;
  std::vector<char> record_has_text_;
  std::string unquoted_;

  enum class Skip { none, unquoted, quoted, quote_seen, after_quote };
  Skip skip_ = Skip::none;
  std::int64_t skip_line_ = 0;

  std::vector<Chunk> chunks_;
  std::unique_ptr<double[]> held_;
  std::size_t first_rows_ = 0;  // 0: grow from FIRST_CHUNK_ROWS
  bool bounded_ = false;        // no chunk past the one written into
  bool changed_ = false;
  double* rows_ = nullptr;  // the current chunk's values
  std::size_t chunk_rows_ = 0;
  std::size_t row_ = 0;
  double* row_at_ = nullptr;            // rows_ + row_
  std::vector<std::size_t> offset_of_;  // per used column: where its values start in the chunk
  std::vector<char> numeric_;           // per used column: numbers seen, no text
  // Per table column, for plain records: 1 while its used column has shown
  // integers alone (see UsedColumn::real).
  std::vector<char> integral_;
  // Marks field j's used column as holding more than integers when [b, e)
  // is not an integer as pandas reads one.
  void note_number(std::int32_t j, const char* b, const char* e);
  // Per table column, for plain records: where its number goes in the row
  // (a used column of numbers), UNUSED_FIELD, or GENERAL_FIELD (a used
  // column not yet known to hold numbers).
  static constexpr std::ptrdiff_t UNUSED_FIELD = -1;
  static constexpr std::ptrdiff_t GENERAL_FIELD = -2;
  std::vector<std::ptrdiff_t> plain_dest_;
  void update_plain_dest();
  std::int32_t record_texts_ = 0;     // text values held for the current record
  std::int64_t predicted_line_ = -1;  // the line the next record lies on by the last mark
  std::size_t slots_;

  std::int64_t records_read_ = 0;
  std::int64_t records_used_ = 0;
  std::vector<std::int64_t> dropped_;
  std::vector<LineMark> line_marks_;
  Problem problem_;
};

struct Columns;
struct Chosen;
// The design from the records `parser` has read: factors coded, names
// made, the values packed; `name` starts messages.
Problem build_design(RecordParser& parser, const Columns& columns, const Chosen& chosen, char sep,
                     const std::string& name, Design& design);

}  // namespace skewreg::table
