// The record parser: fields split by the table's separator and quoting, the
// fields of the used columns read into column storage, record by record.
#include "records.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <system_error>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "table_internal.hpp"

namespace skewreg::table {

namespace {

// Column storage grows in chunks, the first of this many rows and at most
// this many bytes (one row at least), each next one twice the last, up to
// this many bytes (past the allocator's largest threshold for mapping, so a
// chunk released goes back to the system): storage stays in proportion to
// the records read however wide the table.
constexpr std::size_t FIRST_CHUNK_ROWS = 4096;
constexpr std::size_t FIRST_CHUNK_BYTES = std::size_t{1} << 20;
constexpr std::size_t MOST_CHUNK_BYTES = std::size_t{64} << 20;

constexpr std::string_view DROP_HINT =
    "; records with a missing value can be dropped instead (missing-value policy drop, "
    "--missing drop)";

// Whether [b, e) is an integer as pandas' int64 reads one: an optional
// sign and digits, of a magnitude below 2^63 (fewer than 19 digits, say;
// longer ones are judged by the value).
constexpr std::size_t SURE_INT64_DIGITS = 18;
// The sign is stripped before counting, so -9223372036854775808 is refused along with its positive
// twin: the magnitude alone is judged. A lone sign or an empty range is no integer.
bool integer_literal(const char* b, const char* e) {
  if (b < e && (*b == '-' || *b == '+')) ++b;
  if (b == e) return false;
  for (const char* q = b; q < e; ++q) {
    if (*q < '0' || *q > '9') return false;
  }
  // Counted with leading zeros still in place, so ordinary fields finish here. Longer ones first
  // lose their zeros, down to one digit at the least.
  if (static_cast<std::size_t>(e - b) <= SURE_INT64_DIGITS) return true;
  while (b < e - 1 && *b == '0') ++b;
  // Both strings have 19 digits here, so comparing them as text orders them as numbers:
  // 9223372036854775807 passes and 9223372036854775808 does not.
  return static_cast<std::size_t>(e - b) <= SURE_INT64_DIGITS ||
         (e - b == 19 && std::string_view(b, 19) < "9223372036854775808");
}

}  // namespace

// A one-way switch per field: the first number that is not an integer literal clears integral_ and
// sets real on the column. Once it is cleared, later calls return at the first test, so marking
// the same field twice does no harm.
void RecordParser::note_number(std::int32_t j, const char* b, const char* e) {
  if (!integral_[static_cast<std::size_t>(j)] || integer_literal(b, e)) return;
  integral_[static_cast<std::size_t>(j)] = 0;
  used_[static_cast<std::size_t>(slot_of_[static_cast<std::size_t>(j)])].real = true;
}

RecordParser::RecordParser(std::string source, char separator, std::vector<std::int32_t> slot_of,
                           std::vector<UsedColumn> used, MissingPolicy missing, std::int64_t limit,
                           std::int64_t first_line, std::string fields_from)
    : source_(std::move(source)),
      fields_from_(std::move(fields_from)),
      sep_(separator),
      blanks_(separator == SEPARATOR_BLANKS),
      tab_sep_(separator == '\t'),
      slot_of_(std::move(slot_of)),
      used_(std::move(used)),
      missing_(missing),
      limit_(limit),
      line_(first_line),
      slots_(used_.size()) {
  // Ends as the highest field index that has a slot. end_record and plain_record take a record as
  // long enough once field counts pass this index.
  for (std::size_t j = 0; j < slot_of_.size(); ++j) {
    if (slot_of_[j] >= 0) last_used_field_ = static_cast<std::int32_t>(j);
  }
  record_text_.resize(slots_);
  record_has_text_.assign(slots_, 0);
  offset_of_.assign(slots_, 0);
  numeric_.assign(slots_, 0);
  // Indexed by field, unlike the vectors above, which are indexed by slot. It starts at 1 just for
  // used columns with factor_levels set, so note_number does no digit checks for the others.
  integral_.resize(slot_of_.size());
  for (std::size_t j = 0; j < slot_of_.size(); ++j) {
    integral_[j] =
        slot_of_[j] >= 0 && used_[static_cast<std::size_t>(slot_of_[j])].factor_levels ? 1 : 0;
  }
}

// Returns false in every case, so that a caller can record the problem and leave in one statement.
// An empty column name drops that part of the message.
bool RecordParser::fail(std::int64_t line, const std::string& column, const std::string& what) {
  std::string m = source_ + ", line " + std::to_string(line);
  if (!column.empty()) m += ", " + column;
  m += ": " + what;
  problem_ = Problem(Status::input_error, std::move(m));
  return false;
}

// Called between records when row_ has reached the end of the current chunk, so a record's values
// never straddle two chunks.
bool RecordParser::new_chunk() {
  if (bounded_) {
    // Storage sized from a count of the file's line ends holds a record
    // per line: one more means the file is no longer what was counted.
    changed_ = true;
    problem_ = Problem(Status::input_error, source_ + ": " + std::string(FILE_CHANGED));
    return false;
  }
  // One column more than there are slots: slot s lives in column s + 1, and column 0 is not
  // written by the parsing code.
  const std::size_t columns = slots_ + 1;
  const std::size_t row_bytes = columns * sizeof(double);
  const std::size_t most = std::max<std::size_t>(1, MOST_CHUNK_BYTES / row_bytes);
  std::size_t rows = first_rows_;
  // With 3 used columns a row takes 4 * 8 = 32 bytes. 1 MiB would hold 32768 such rows, which the
  // clamp cuts to 4096. With 1023 used columns a row takes 8192 bytes and the chunk gets 128 rows.
  if (rows == 0) rows = std::clamp<std::size_t>(FIRST_CHUNK_BYTES / row_bytes, 1, FIRST_CHUNK_ROWS);
  if (!chunks_.empty()) {
    chunks_.back().used = row_;
    // Doubles up to the byte cap. The inner max keeps a chunk from being smaller than the one
    // before it when first_rows_ asked for more than the cap allows.
    rows = std::min(chunks_.back().rows * 2, std::max(most, chunks_.back().rows));
  }
  Chunk c;
  c.values = fresh_values(rows * columns);
  c.rows = rows;
  c.data = c.values.get();
  c.stride = rows;
  chunks_.push_back(std::move(c));
  use_chunk();
  return true;
}

// Parses into storage the caller provides: the chunk's values member stays empty, so nothing here
// owns the memory. It must hold one column more than there are slots, each stride doubles apart,
// with room for rows records. With bounded_ set, a record beyond that ends in new_chunk's error
// instead of growing.
void RecordParser::write_into(double* storage, std::size_t stride, std::size_t rows) {
  Chunk c;
  c.rows = rows;
  c.data = storage;
  c.stride = stride;
  chunks_.push_back(std::move(c));
  bounded_ = true;
  use_chunk();
}

// Caches the newest chunk's layout, so it has to run after each push_back made for parsing.
void RecordParser::use_chunk() {
  const Chunk& c = chunks_.back();
  rows_ = c.data;
  chunk_rows_ = c.rows;
  row_ = 0;
  // Storage is by column: from the address of a row in column 0, adding the offset lands on the
  // same row of the slot's column. With a stride of 4096, slot 0 is at 4096 and slot 1 at 8192.
  for (std::size_t s = 0; s < slots_; ++s) offset_of_[s] = (s + 1) * c.stride;
  // plain_dest_ holds copies of these offsets; left stale, plain_record would write by the
  // previous chunk's stride.
  update_plain_dest();
}

void RecordParser::start_record() {
  row_at_ = rows_ + row_;
  in_record_ = true;
  field_ = 0;
  after_sep_ = false;
  record_line_ = line_;
  record_missing_ = false;
  if (line_ != predicted_line_) line_marks_.push_back({records_read_, line_});
  predicted_line_ = line_ + 1;
}

bool RecordParser::end_record() {
  in_record_ = false;
  // The common case, a complete record of numbers alone: its values already sit in the row, so
  // advancing the counters is enough.
  if (field_ > last_used_field_ && !record_missing_ && record_texts_ == 0) {
    ++row_;
    chunks_.back().used = row_;
    ++records_used_;
    ++records_read_;
    return true;
  }
  if (field_ <= last_used_field_) {
    // Finds the first used column the record did not reach, to name it in the message. The search
    // stops at last_used_field_ at the latest, since field_ is not past it.
    std::int32_t j = field_;
    while (slot_of_[static_cast<std::size_t>(j)] < 0) ++j;
    return fail(record_line_,
                used_[static_cast<std::size_t>(slot_of_[static_cast<std::size_t>(j)])].label,
                "the record ends after " + std::to_string(field_) + " field" +
                    (field_ == 1 ? "" : "s") + ", before this column");
  }
  record_texts_ = 0;
  // A dropped record leaves row_ where it is, so the next record overwrites its values. Its held
  // texts are discarded before they become levels, so a level seen just in dropped records does
  // not exist.
  if (record_missing_) {
    dropped_.push_back(records_read_);
    std::fill(record_has_text_.begin(), record_has_text_.end(), 0);
  } else {
    for (std::size_t s = 0; s < slots_; ++s) {
      if (!record_has_text_[s]) continue;
      record_has_text_[s] = 0;
      UsedColumn& col = used_[s];
      // A text's id is its rank of first appearance among kept records: a, b, a are stored as 0,
      // 1, 0. The size is read before the push below, which keeps ids and levels in step.
      const auto [it, added] =
          col.ids.try_emplace(record_text_[s], static_cast<std::int32_t>(col.levels.size()));
      if (added) {
        if (col.levels.size() == MAX_FACTOR_LEVELS) {
          return fail(record_line_, col.label,
                      "a text column with more than " + std::to_string(MAX_FACTOR_LEVELS) +
                          " levels (the next one " + shown(record_text_[s]) +
                          "); a covariate of text is coded as a factor, one 0/1 column per level");
        }
        col.levels.push_back(record_text_[s]);
      }
      row_at_[offset_of_[s]] = static_cast<double>(it->second);
    }
    ++row_;
    chunks_.back().used = row_;
    ++records_used_;
  }
  // Counts dropped records too, as dropped_ and the line marks use indices among all records read;
  // records_used_ counts the kept ones.
  ++records_read_;
  return true;
}

// Judges and stores the value of field field_ in the current record. The line passed in is where
// the field starts, which for a quoted field with line breaks is not where it ends. False means
// the problem is already set.
bool RecordParser::field(std::string_view text, bool doubled, std::int64_t line) {
  const std::int32_t slot = slot_of_[static_cast<std::size_t>(field_)];
  if (slot < 0) return true;
  UsedColumn& col = used_[static_cast<std::size_t>(slot)];
  // Measured on the raw text, before doubled quotes are folded.
  if (text.size() > MAX_VALUE_BYTES) {
    return fail(line, col.label, "a value longer than 1 MiB (" + shown(text) + ")");
  }
  std::string_view v = text;
  // Folds a""b into a"b. The view then points into unquoted_, a buffer reused by the next such
  // field, so whatever must last longer has to be copied.
  if (doubled) {
    unquoted_.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
      unquoted_ += text[i];
      if (text[i] == '"') ++i;  // the second of a doubled quote
    }
    v = unquoted_;
  }
  if (is_missing(v)) {
    // Set even if the record is then dropped: one missing value makes the column real, much as
    // pandas turns an integer column with gaps into floats.
    col.real = true;
    integral_[static_cast<std::size_t>(field_)] = 0;
    if (missing_ == MissingPolicy::error) {
      return fail(line, col.label, "a missing value " + shown(v) + std::string(DROP_HINT));
    }
    record_missing_ = true;
    return true;
  }
  double x = 0.0;
  switch (read_number(v, x)) {
    case NumberRead::ok:
      // The first value that is present fixes a column as numbers or text, and a later one of the
      // other kind is an error. The first line and value are kept for that message.
      if (col.text_line != 0) {
        return fail(line, col.label,
                    shown(v) + " is a number in a column of text (first text " + col.text_shown +
                        " on line " + std::to_string(col.text_line) + ")");
      }
      if (col.number_line == 0) {
        col.number_line = line;
        col.number_shown = shown(v);
        // From now on parse may try number_in_place for this column, and plain_record can take
        // records whose used columns have all reached this state.
        numeric_[static_cast<std::size_t>(slot)] = 1;
        // This field alone changes its destination.
        plain_dest_[static_cast<std::size_t>(field_)] =
            static_cast<std::ptrdiff_t>(offset_of_[static_cast<std::size_t>(slot)]);
      }
      row_at_[offset_of_[static_cast<std::size_t>(slot)]] = x;
      note_number(field_, v.data(), v.data() + v.size());
      return true;
    case NumberRead::out_of_range:
      return fail(line, col.label, shown(v) + " is out of range for a double");
    case NumberRead::not_number:
      break;
  }
  // Tested once the value has failed to read as a number, so that 1,5 in a table separated by
  // semicolons is reported rather than taken as a factor level.
  if (sep_ != ',' && has_decimal_comma(v)) {
    return fail(line, col.label,
                shown(v) +
                    " has a decimal comma: decimal commas are not read; write the numbers "
                    "with a decimal point (1.5)");
  }
  if (col.response) return fail(line, col.label, "the response must be a number, not " + shown(v));
  if (col.number_line != 0) {
    return fail(line, col.label,
                shown(v) + " is text in a column of numbers (first number " + col.number_shown +
                    " on line " + std::to_string(col.number_line) + ")");
  }
  if (col.text_line == 0) {
    col.text_line = line;
    col.text_shown = shown(v);
  }
  // Copied and held until end_record, because a missing value further along may still drop the
  // record. The count lets end_record skip the slot loop for records without text.
  record_text_[static_cast<std::size_t>(slot)].assign(v);
  if (!record_has_text_[static_cast<std::size_t>(slot)]) ++record_texts_;
  record_has_text_[static_cast<std::size_t>(slot)] = 1;
  return true;
}

// A line that ends right after a separator has one more, empty field: "1,2," has three. The field
// count is checked first because field() indexes slot_of_ by field_.
bool RecordParser::empty_last_field() {
  if (static_cast<std::size_t>(field_) >= slot_of_.size()) {
    return fail(line_, "",
                "more fields than " + fields_from_ + " (" + std::to_string(slot_of_.size()) + ")");
  }
  if (!field({}, false, line_)) return false;
  ++field_;
  return true;
}

// Reads a number straight into the row, without first finding the field's end. On false neither p
// nor the row has changed, and scan_field reads the same bytes and reports any error. It needs a
// column already numeric and p before end.
bool RecordParser::number_in_place(const char*& p, const char* end, std::int32_t slot) {
  // from_chars takes exactly the table's numbers once the first character
  // after a minus is a digit or a point; anything else goes the long way.
  const char* lead = p;
  if (*lead == '-' && lead + 1 < end) ++lead;
  // Without this test from_chars would also take words such as inf and nan.
  if (!((*lead >= '0' && *lead <= '9') || *lead == '.')) return false;
  double x = 0.0;
  const auto r = std::from_chars(p, end, x);
  // A number that touches the end of the buffer is refused, since its digits may go on in the next
  // one: 12 here could be the start of 123.
  if (r.ec != std::errc() || r.ptr == end) return false;
  const char* q = r.ptr;
  if (blanks_) {
    if (*q != '\n' && !is_blank(*q)) return false;
  } else if (*q != sep_ && *q != '\n') {
    if (!is_blank(*q)) return false;
    while (q < end && is_blank(*q)) ++q;
    // Blanks are allowed before the separator, but "12 abc" has to go the long way, where the
    // whole field is judged as one value.
    if (q == end || (*q != sep_ && *q != '\n')) return false;
  }
  row_at_[offset_of_[static_cast<std::size_t>(slot)]] = x;
  note_number(field_, p, r.ptr);
  p = q;
  return true;
}

// Folds slot_of_, numeric_ and offset_of_ into one lookup per field for plain_record. It has to be
// rebuilt when offsets change; a column that turns numeric is patched singly in field().
void RecordParser::update_plain_dest() {
  plain_dest_.resize(slot_of_.size());
  for (std::size_t j = 0; j < slot_of_.size(); ++j) {
    const std::int32_t slot = slot_of_[j];
    if (slot < 0) {
      plain_dest_[j] = UNUSED_FIELD;
    } else if (!numeric_[static_cast<std::size_t>(slot)]) {
      plain_dest_[j] = GENERAL_FIELD;
    } else {
      plain_dest_[j] = static_cast<std::ptrdiff_t>(offset_of_[static_cast<std::size_t>(slot)]);
    }
  }
}

// Takes a whole record in one pass if it lies in the buffer through its line end and its used
// columns are all known to be numeric. On false p, line_ and the counters are untouched, and
// numbers already written do no harm: row_ has not moved, so the general path writes the same row.
bool RecordParser::plain_record(const char*& p, const char* end) {
  double* const row = rows_ + row_;
  const char sep = sep_;
  const bool blanks = blanks_;
  const std::ptrdiff_t* const dest = plain_dest_.data();
  const auto fields = static_cast<std::int32_t>(plain_dest_.size());
  const char* q = p;
  std::int32_t f = 0;
  for (;;) {
    if (f == fields || q == end) return false;
    const std::ptrdiff_t d = dest[f];
    if (d >= 0) {
      // from_chars takes exactly the table's numbers once the first
      // character after a minus is a digit or a point.
      const char* lead = q;
      if (*lead == '-' && lead + 1 < end) ++lead;
      if (!((*lead >= '0' && *lead <= '9') || *lead == '.')) return false;
      double x = 0.0;
      const auto r = std::from_chars(q, end, x);
      if (r.ec != std::errc()) return false;
      // Marked whether or not the record is taken here: the general path
      // would mark the same field alike.
      if (integral_[static_cast<std::size_t>(f)]) note_number(f, q, r.ptr);
      q = r.ptr;
      row[d] = x;
    } else if (d == UNUSED_FIELD) {
      // A quoted field may hold separators and line breaks, which this loop does not track.
      if (*q == '"') return false;
      while (q < end && !ends_unquoted(*q)) ++q;
    } else {
      return false;
    }
    if (q == end) return false;
    ++f;
    if (!blanks && *q == sep) {
      ++q;
      continue;
    }
    if (*q == '\n') break;
    if (!is_blank(*q)) return false;
    while (q < end && is_blank(*q)) ++q;
    if (q == end) return false;
    if (*q == '\n') break;
    // In a table separated by blanks, the run just skipped was the separator; otherwise the
    // separator must still follow it.
    if (!blanks) {
      if (*q != sep) return false;
      ++q;
    }
  }
  // A short record is left to the general path, whose end_record words the error.
  if (f <= last_used_field_) return false;
  // The record is complete: its bookkeeping as start_record and end_record.
  if (line_ != predicted_line_) line_marks_.push_back({records_read_, line_});
  predicted_line_ = line_ + 1;
  // The line end is consumed here as well, so parse's own line-end branch does not see it and
  // line_ has to advance now.
  ++line_;
  ++row_;
  chunks_.back().used = row_;
  ++records_used_;
  ++records_read_;
  p = q + 1;
  return true;
}

// Reads one field that starts at p and passes it to field(). p and line_ move only once the
// field's end is certain: on incomplete the caller must offer the same bytes again, from the
// field's start, with more after them.
RecordParser::Scan RecordParser::scan_field(const char*& p, const char* end, bool eof) {
  const char* const start = p;
  const std::int64_t line = line_;
  const auto label = [&] {
    const std::int32_t slot = slot_of_[static_cast<std::size_t>(field_)];
    return slot >= 0 ? used_[static_cast<std::size_t>(slot)].label
                     : "column " + std::to_string(field_ + 1);
  };
  if (*p != '"') {
    const char* q = p;
    if (blanks_) {
      while (q < end && *q != '\n' && !is_blank(*q)) ++q;
    } else {
      while (q < end && *q != sep_ && *q != '\n') ++q;
    }
    // Only at the end of the input does the end of the buffer also end a field.
    if (q == end && !eof) return Scan::incomplete;
    const char* e = q;
    while (e > p && is_blank(e[-1])) --e;
    if (!field(std::string_view(p, static_cast<std::size_t>(e - p)), false, line)) {
      return Scan::failed;
    }
    p = q;
    return Scan::complete;
  }
  const char* q = p + 1;
  // Counted apart from line_, because an incomplete field is scanned again from its start and its
  // breaks would otherwise count twice.
  std::int64_t breaks = 0;
  bool doubled = false;
  for (;;) {
    while (q < end && *q != '"') {
      breaks += *q == '\n';
      ++q;
    }
    if (q == end) {
      if (!eof) return Scan::incomplete;
      fail(line, label(), "a quoted field opened here is not closed before the end of the input");
      return Scan::failed;
    }
    // A quote followed by another is a literal one and the field goes on; followed by anything
    // else it closes the field.
    if (q + 1 < end) {
      if (q[1] != '"') break;
      doubled = true;
      q += 2;
      continue;
    }
    if (eof) break;
    return Scan::incomplete;  // a doubled quote or the closing one: the next byte tells
  }
  const char* r = q + 1;
  while (r < end && is_blank(*r)) ++r;
  if (r == end && !eof) return Scan::incomplete;
  // With blanks as the separator, at least one must follow the closing quote at once (r == q + 1
  // means none did). Otherwise blanks may follow, but then only the separator or a line end.
  if (r < end && *r != '\n' && (blanks_ ? r == q + 1 : *r != sep_)) {
    fail(line, label(),
         "text after the closing quote of a quoted field (" +
             shown(std::string_view(start, static_cast<std::size_t>(r + 1 - start))) + ")");
    return Scan::failed;
  }
  line_ += breaks;
  if (!field(std::string_view(start + 1, static_cast<std::size_t>(q - start - 1)), doubled, line)) {
    return Scan::failed;
  }
  p = r;
  return Scan::complete;
}

// Passes over an unused field too long to hold, with its place kept in skip_ between buffers. True
// means the field has ended. False means either that more input is needed or that it failed, and
// the caller tells them apart by problem_.
bool RecordParser::skip(const char*& p, const char* end, bool eof) {
  for (;;) {
    switch (skip_) {
      case Skip::none:
        return true;
      case Skip::unquoted:
        while (p < end && !ends_unquoted(*p)) ++p;
        if (p == end && !eof) return false;
        skip_ = Skip::none;
        return true;
      case Skip::quoted:
        while (p < end && *p != '"') {
          // Added to line_ directly, unlike in scan_field, since skipped bytes are not read again.
          line_ += *p == '\n';
          ++p;
        }
        if (p == end) {
          if (eof) {
            fail(skip_line_, "column " + std::to_string(field_ + 1),
                 "a quoted field opened here is not closed before the end of the input");
          }
          return false;
        }
        ++p;
        // A state of its own because the buffer may end right after a quote, before it is known
        // whether a second one follows.
        skip_ = Skip::quote_seen;
        break;
      case Skip::quote_seen:
        if (p == end) {
          if (!eof) return false;
          skip_ = Skip::none;
          return true;
        }
        if (*p == '"') {
          ++p;
          skip_ = Skip::quoted;
        } else {
          skip_ = Skip::after_quote;
          if (blanks_ && !is_blank(*p) && *p != '\n') {
            fail(skip_line_, "column " + std::to_string(field_ + 1),
                 "text after the closing quote of a quoted field");
            return false;
          }
        }
        break;
      case Skip::after_quote:
        while (p < end && is_blank(*p)) ++p;
        if (p == end && !eof) return false;
        if (p < end && *p != '\n' && !blanks_ && *p != sep_) {
          fail(skip_line_, "column " + std::to_string(field_ + 1),
               "text after the closing quote of a quoted field");
          return false;
        }
        skip_ = Skip::none;
        return true;
    }
  }
}

// Joins the results of a parser that read the records following this one's. False means a column
// is numbers in one and text in the other, or has too many levels together. No problem_ is set,
// and columns merged before that point stay changed in both parsers, so neither result should be
// used then.
bool RecordParser::append(RecordParser& later) {
  for (std::size_t s = 0; s < slots_; ++s) {
    UsedColumn& col = used_[s];
    UsedColumn& next = later.used_[s];
    if ((col.text_line != 0 && next.number_line != 0) ||
        (col.number_line != 0 && next.text_line != 0)) {
      return false;
    }
    col.real = col.real || next.real;
    // With no value seen here yet, the later parser's first value decides the column's kind.
    if (col.number_line == 0 && col.text_line == 0) {
      col.number_line = next.number_line;
      col.number_shown = std::move(next.number_shown);
      col.text_line = next.text_line;
      col.text_shown = std::move(next.text_shown);
      numeric_[s] = later.numeric_[s];
    }
    if (next.levels.empty()) continue;
    // The later levels, in their order, as this column's ids.
    std::vector<double> id_of(next.levels.size());
    bool same = true;
    for (std::size_t id = 0; id < next.levels.size(); ++id) {
      // With levels a, b here and b, c later, b keeps id 1 and c becomes 2, so the later ids 0 and
      // 1 map to 1 and 2.
      const auto [it, added] =
          col.ids.try_emplace(next.levels[id], static_cast<std::int32_t>(col.levels.size()));
      if (added) {
        if (col.levels.size() == MAX_FACTOR_LEVELS) return false;
        col.levels.push_back(next.levels[id]);
      }
      id_of[id] = static_cast<double>(it->second);
      same = same && it->second == static_cast<std::int32_t>(id);
    }
    // Ids that agree already need no pass over the stored values.
    if (same) continue;
    for (Chunk& ch : later.chunks_) {
      double* const v = ch.data + (s + 1) * ch.stride;
      // The stored doubles are the later parser's ids, used here as indices. Rows past used hold
      // no finished record and are left alone.
      for (std::size_t r = 0; r < ch.used; ++r) v[r] = id_of[static_cast<std::size_t>(v[r])];
    }
  }
  // Later indices count from that parser's first record: with 100 records read here, its record 3
  // becomes 103. records_read_ must keep its old total until the marks below are shifted too.
  for (const std::int64_t i : later.dropped_) dropped_.push_back(records_read_ + i);
  for (const LineMark& m : later.line_marks_) {
    const std::int64_t index = records_read_ + m.index;
    // A record on the line the last mark predicts takes no mark of its own.
    if (!line_marks_.empty() &&
        line_marks_.back().line + (index - line_marks_.back().index) == m.line) {
      continue;
    }
    line_marks_.push_back({index, m.line});
  }
  for (Chunk& ch : later.chunks_) chunks_.push_back(std::move(ch));
  later.chunks_.clear();
  records_read_ += later.records_read_;
  records_used_ += later.records_used_;
  return true;
}

// Parses as much of [p, end) as it can. On Step::more, consumed is where the next call must
// resume: bytes from there on have to be passed again, followed by new ones. It is not set for
// done or failed. A record may span calls, as in_record_, field_, after_sep_ and skip_ carry its
// state.
RecordParser::Step RecordParser::parse(const char* p, const char* end, bool eof,
                                       const char*& consumed) {
  // Dropped records count toward the limit, and a limit of zero or less means none.
  const auto limit_reached = [&] { return limit_ > 0 && records_read_ >= limit_; };
  for (;;) {
    if (skip_ != Skip::none) {
      if (!skip(p, end, eof)) {
        if (!problem_.ok()) return Step::failed;
        consumed = end;
        return Step::more;
      }
      ++field_;
      after_sep_ = false;
      if (!blanks_ && p < end && *p == sep_) {
        ++p;
        after_sep_ = true;
      }
      continue;
    }
    while (p < end && is_blank(*p)) ++p;
    if (p == end) {
      if (!eof) {
        consumed = p;
        return Step::more;
      }
      // The last record may lack a line end; the end of the input closes it the same way.
      if (in_record_) {
        if (!blanks_ && after_sep_ && !empty_last_field()) return Step::failed;
        if (!end_record()) return Step::failed;
      }
      return Step::done;
    }
    // Outside a record this is a blank line, which advances line_ without making a record.
    if (*p == '\n') {
      if (in_record_) {
        if (!blanks_ && after_sep_ && !empty_last_field()) return Step::failed;
        if (!end_record()) return Step::failed;
      }
      ++line_;
      ++p;
      if (limit_reached()) return Step::done;
      continue;
    }
    if (!in_record_) {
      if (limit_reached()) return Step::done;
      // Storage is asked for when a record really begins, so input that ends exactly as a chunk
      // fills allocates no further one, and bounded storage filled to its last row is no error.
      if (row_ == chunk_rows_ && !new_chunk()) return Step::failed;
      if (plain_record(p, end)) continue;
      start_record();
    }
    if (static_cast<std::size_t>(field_) >= slot_of_.size()) {
      fail(line_, "",
           "more fields than " + fields_from_ + " (" + std::to_string(slot_of_.size()) + ")");
      return Step::failed;
    }
    const std::int32_t slot = slot_of_[static_cast<std::size_t>(field_)];
    if (slot >= 0 && numeric_[static_cast<std::size_t>(slot)] && number_in_place(p, end, slot)) {
      ++field_;
      after_sep_ = false;
      // No check against end is needed: number_in_place succeeds only with p left on a byte inside
      // the buffer.
      if (!blanks_ && *p == sep_) {
        ++p;
        after_sep_ = true;
      }
      continue;
    }
    const char* const start = p;
    const std::int64_t line = line_;
    switch (scan_field(p, end, eof)) {
      case Scan::complete:
        ++field_;
        after_sep_ = false;
        if (!blanks_ && p < end && *p == sep_) {
          ++p;
          after_sep_ = true;
        }
        continue;
      case Scan::failed:
        return Step::failed;
      case Scan::incomplete:
        break;
    }
    // Up to this size the unfinished field is handed back to be scanned again with more input;
    // beyond it, the bytes are no longer kept.
    if (static_cast<std::size_t>(end - start) <= MAX_VALUE_BYTES) {
      consumed = start;
      return Step::more;
    }
    if (slot >= 0) {
      fail(line, used_[static_cast<std::size_t>(slot)].label,
           "a value longer than 1 MiB (" +
               shown(std::string_view(start, static_cast<std::size_t>(end - start))) + ")");
      return Step::failed;
    }
    // An unused field too long to hold: skipped as it comes.
    skip_line_ = line;
    if (*start == '"') {
      skip_ = Skip::quoted;
      // The skip starts over from the field's beginning, past the opening quote, and so counts the
      // line breaks that scan_field left out of line_.
      p = start + 1;
    } else {
      skip_ = Skip::unquoted;
      p = start;
    }
  }
}

}  // namespace skewreg::table
