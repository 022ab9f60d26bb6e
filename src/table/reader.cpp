// The table reader's entry points: the source opened (file, standard input
// or text in memory) and read block by block, the separator, header and
// column names decided from the first lines, the used columns chosen, the
// records parsed into column storage and the design built from it, factors
// coded as treatment contrasts.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "records.hpp"
#include "table_internal.hpp"

namespace skewreg {

std::int64_t Design::line_of(std::int64_t index) const {
  const auto it = std::upper_bound(line_marks.begin(), line_marks.end(), index,
                                   [](std::int64_t i, const LineMark& m) { return i < m.index; });
  if (it == line_marks.begin()) return 0;
  const LineMark& m = *(it - 1);
  return m.line + (index - m.index);
}

namespace table {

namespace {

// The separator and header are decided from at most this many non-empty
// lines, read from at most this many bytes at the start.
constexpr std::size_t SAMPLE_RECORDS = 10;
constexpr std::size_t SAMPLE_BYTES = std::size_t{4} << 20;
constexpr char SEPARATOR_CANDIDATES[] = {',', '\t', ';', SEPARATOR_BLANKS};
constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

class FileSource final : public ByteSource {
 public:
  explicit FileSource(std::FILE* f) : f_(f) {}
  // Once the stream has shown its end it is not read again: at a terminal
  // one end-of-file (Ctrl-D) ends the data.
  std::ptrdiff_t read(char* to, std::size_t size, std::string& error) override {
    if (ended_) return 0;
    const std::size_t n = std::fread(to, 1, size, f_);
    if (n < size && std::feof(f_) != 0) ended_ = true;
    if (n == 0 && std::ferror(f_) != 0) {
      error = std::strerror(errno);
      return -1;
    }
    return static_cast<std::ptrdiff_t>(n);
  }

 private:
  std::FILE* f_;
  bool ended_ = false;
};

class TextSource final : public ByteSource {
 public:
  explicit TextSource(std::string_view text) : text_(text) {}
  std::ptrdiff_t read(char* to, std::size_t size, std::string&) override {
    const std::size_t n = std::min(size, text_.size());
    if (n > 0) std::memcpy(to, text_.data(), n);
    text_.remove_prefix(n);
    return static_cast<std::ptrdiff_t>(n);
  }

 private:
  std::string_view text_;
};

// The input bytes in one buffer: [begin, filled) not yet parsed.
class Buffer {
 public:
  Buffer(ByteSource& source, std::size_t capacity)
      : source_(source), data_(std::make_unique_for_overwrite<char[]>(capacity)), capacity_(capacity) {}

  // Reads until `want` bytes are held or the input ends; false on a read
  // failure (error()).
  bool fill(std::size_t want) {
    want = std::min(want, capacity_);
    while (!eof_ && filled_ < want) {
      const std::ptrdiff_t n = source_.read(data_.get() + filled_, want - filled_, error_);
      if (n < 0) return false;
      if (n == 0) eof_ = true;
      filled_ += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Drops the bytes before `keep`, moving the rest to the front.
  void keep_from(const char* keep) {
    const std::size_t from = static_cast<std::size_t>(keep - data_.get());
    std::memmove(data_.get(), keep, filled_ - from);
    filled_ -= from;
  }
  const char* data() const { return data_.get(); }
  std::size_t filled() const { return filled_; }
  bool eof() const { return eof_; }
  const std::string& error() const { return error_; }

 private:
  ByteSource& source_;
  std::unique_ptr<char[]> data_;
  std::size_t capacity_;
  std::size_t filled_ = 0;
  bool eof_ = false;
  std::string error_;
};

Problem failed(const std::string& source, const std::string& what) {
  return {Status::input_error, source + ": " + what};
}

bool is_text_field(const SampleField& f) {
  double v = 0.0;
  return !is_missing(f.text) && read_number(f.text, v) == NumberRead::not_number;
}
bool is_number_field(const SampleField& f) {
  double v = 0.0;
  return read_number(f.text, v) != NumberRead::not_number;
}

// The separator of the sample: the first candidate giving every sampled
// record one field count above one; else the first giving the first record
// more than one field; else blanks (one column).
char detect_separator(std::string_view sample, bool whole) {
  char fallback = 0;
  for (const char c : SEPARATOR_CANDIDATES) {
    bool unclosed = false;
    const std::vector<SampleRecord> recs = split_sample(sample, c, whole, SAMPLE_RECORDS, 1, unclosed);
    if (recs.empty()) continue;
    const std::size_t count = recs[0].fields.size();
    if (count > 1 && fallback == 0) fallback = c;
    if (count > 1 && std::all_of(recs.begin(), recs.end(),
                                 [&](const SampleRecord& r) { return r.fields.size() == count; })) {
      return c;
    }
  }
  return fallback != 0 ? fallback : SEPARATOR_BLANKS;
}

// Longest run of bytes in `s` without a separator candidate or line end.
std::size_t longest_run(std::string_view s) {
  std::size_t best = 0;
  std::size_t run = 0;
  for (const char c : s) {
    if (c == '\n' || c == ',' || c == '\t' || c == ';' || c == ' ') {
      run = 0;
    } else {
      best = std::max(best, ++run);
    }
  }
  return best;
}

std::string number_name(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// How a covariate enters the design.
struct Coding {
  bool factor = false;
  std::size_t first = 0;  // its first column in the design
  std::size_t width = 1;
  // Text factor: level id -> column offset (-1: the reference).
  std::vector<std::int32_t> offset_of_id;
  // Numeric factor: the levels ascending, and their column offsets.
  std::vector<double> values;
  std::vector<std::int32_t> offset_of_value;
};

std::string cut_list(const std::vector<std::string>& items) {
  constexpr std::size_t SHOWN_LEVELS_BYTES = 200;
  std::string list;
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::string next = (i == 0 ? "" : ", ") + shown(items[i]);
    if (list.size() + next.size() > SHOWN_LEVELS_BYTES) return list + ", ...";
    list += next;
  }
  return list;
}

}  // namespace

std::size_t line_feeds(const char* bytes, std::size_t n) {
  // Blocks of 64 bytes, each counted into one byte: a loop the compiler
  // turns into vector compares and adds (about 15 GB/s against 6 for a
  // word-at-a-time count).
  constexpr std::size_t BLOCK_BYTES = 64;
  std::size_t count = 0;
  std::size_t i = 0;
  for (; i + BLOCK_BYTES <= n; i += BLOCK_BYTES) {
    unsigned char in_block = 0;
    for (std::size_t j = 0; j < BLOCK_BYTES; ++j) in_block += bytes[i + j] == '\n';
    count += in_block;
  }
  for (; i < n; ++i) count += bytes[i] == '\n';
  return count;
}

bool count_line_ends(std::FILE* f, LineCount& count) {
  const auto buf = std::make_unique_for_overwrite<char[]>(READ_BLOCK);
  count = LineCount{};
  char last = '\n';
  for (;;) {
    const std::size_t n = std::fread(buf.get(), 1, READ_BLOCK, f);
    if (n == 0) {
      if (std::ferror(f) != 0) return false;
      break;
    }
    count.line_ends += line_feeds(buf.get(), n);
    last = buf[n - 1];
  }
  count.open_last = last != '\n';
  count.known = true;
  std::rewind(f);
  return std::ferror(f) == 0;
}

Problem read_design_from(ByteSource& source, const std::string& name, const TableOptions& o,
                         Design& design, std::size_t block, const LineCount& lines) {
  if (o.separator != SEPARATOR_DETECT &&
      std::find(std::begin(SEPARATOR_CANDIDATES), std::end(SEPARATOR_CANDIDATES), o.separator) ==
          std::end(SEPARATOR_CANDIDATES)) {
    return failed(name, "the separator must be a comma, a tab, a semicolon or a blank, not " +
                            shown(std::string_view(&o.separator, 1)));
  }
  if (o.covariates < -1) return failed(name, "the number of covariates must be 0 or more");
  if (o.records < 0) return failed(name, "the number of records must be 0 (all) or more");
  block = std::max<std::size_t>(block, 1);
  std::size_t capacity = std::max(SAMPLE_BYTES, block) + MAX_VALUE_BYTES + block;
  if (lines.fixed_bytes > 0) capacity = std::min(capacity, lines.fixed_bytes + 1);
  Buffer buf(source, capacity);

  // The sample: enough of the start for the first SAMPLE_RECORDS records
  // by every separator in question, or SAMPLE_BYTES, or the whole input.
  // The records it yields do not depend on how far it reaches past them.
  const auto sample_enough = [&] {
    std::string_view got(buf.data(), buf.filled());
    if (got.starts_with(UTF8_BOM)) got.remove_prefix(UTF8_BOM.size());
    bool unclosed = false;
    for (const char c : SEPARATOR_CANDIDATES) {
      if (o.separator != SEPARATOR_DETECT && c != o.separator) continue;
      if (split_sample(got, c, false, SAMPLE_RECORDS, 1, unclosed).size() < SAMPLE_RECORDS) {
        return false;
      }
    }
    return true;
  };
  for (std::size_t want = std::min(block, SAMPLE_BYTES);; want = std::min(want * 2, SAMPLE_BYTES)) {
    if (!buf.fill(want)) return failed(name, "cannot read: " + buf.error());
    if (buf.eof() || buf.filled() >= SAMPLE_BYTES || want == SAMPLE_BYTES || sample_enough()) break;
  }
  std::string_view sample(buf.data(), buf.filled());
  std::size_t offset = 0;
  if (sample.starts_with(UTF8_BOM)) offset = UTF8_BOM.size();
  sample.remove_prefix(offset);
  const bool whole = buf.eof();

  const char sep = o.separator != SEPARATOR_DETECT ? o.separator : detect_separator(sample, whole);
  bool unclosed = false;
  bool too_wide = false;
  const std::vector<SampleRecord> first =
      split_sample(sample, sep, whole, 2, 1, unclosed, &too_wide);
  if (first.empty() && too_wide) {
    return failed(name, "the first line has more than " + std::to_string(SAMPLE_FIELDS) +
                            " fields: too many columns");
  }
  if (first.empty()) {
    if (unclosed && whole) {
      return failed(name, "a quoted field is not closed before the end of the input");
    }
    if (whole) return failed(name, "holds no records");
    if (longest_run(sample) > MAX_VALUE_BYTES) {
      return failed(name, "line 1: a value longer than 1 MiB (" + shown(sample) + ")");
    }
    if (unclosed) {
      return failed(name, "line 1: a quoted field is not closed within the first " +
                              std::to_string(SAMPLE_BYTES >> 20) + " MiB");
    }
    return failed(name, "line 1 is longer than " + std::to_string(SAMPLE_BYTES >> 20) +
                            " MiB: too long for the first line of a table");
  }

  bool header = o.header == Header::present;
  if (o.header == Header::detect) {
    const std::vector<SampleField>& f1 = first[0].fields;
    if (first.size() == 1) {
      header = std::any_of(f1.begin(), f1.end(), is_text_field);
    } else {
      const std::vector<SampleField>& f2 = first[1].fields;
      // A first line one field short names the columns after the row names.
      const std::size_t shift = f2.size() == f1.size() + 1 ? 1 : 0;
      for (std::size_t j = 0; j < std::min(f1.size(), f2.size() - shift); ++j) {
        if (is_text_field(f1[j]) && is_number_field(f2[j + shift])) header = true;
      }
    }
  }

  Columns columns;
  columns.count = static_cast<std::int32_t>(first[0].fields.size());
  columns.header = header;
  std::int64_t data_line = 1;
  if (header) {
    bool utf8 = true;
    for (const SampleField& f : first[0].fields) utf8 = utf8 && is_utf8(f.text);
    for (const SampleField& f : first[0].fields) {
      columns.names.push_back(utf8 ? f.text : latin1_to_utf8(f.text));
    }
    offset += first[0].end;
    data_line = first[0].next_line;
    // R's write.table: a header one name short of the records, whose first
    // field is the row name.
    if (first.size() >= 2 && first[1].fields.size() == first[0].fields.size() + 1) {
      columns.names.insert(columns.names.begin(), std::string());
      ++columns.count;
    }
    // R's write.csv and pandas' to_csv with the index: an empty first name.
    if (columns.names[0].empty() && columns.count > 1) columns.first = 1;
  }

  Chosen chosen;
  if (Problem p = choose_columns(columns, o, name, chosen)) return p;

  // Slots: the covariates in order, then the response.
  std::vector<std::int32_t> slot_of(static_cast<std::size_t>(columns.count), -1);
  std::vector<UsedColumn> used;
  for (const std::int32_t j : chosen.covariates) {
    slot_of[static_cast<std::size_t>(j)] = static_cast<std::int32_t>(used.size());
    used.push_back({});
    used.back().label = column_label(columns, j);
  }
  slot_of[static_cast<std::size_t>(chosen.response)] = static_cast<std::int32_t>(used.size());
  used.push_back({});
  used.back().label = column_label(columns, chosen.response);
  used.back().response = true;

  RecordParser parser(name, sep, std::move(slot_of), std::move(used), o.missing, o.records,
                      data_line, header ? "the header" : "the first line");
  if (lines.known) {
    // Records after the header: at most one per line end, and one for an
    // unended last line.
    const auto before = static_cast<std::size_t>(data_line - 1);
    std::size_t bound = (lines.line_ends > before ? lines.line_ends - before : 0) +
                        (lines.open_last ? 1 : 0);
    if (o.records > 0) bound = std::min(bound, static_cast<std::size_t>(o.records));
    parser.expect_records(bound);
  }
  const char* p = buf.data() + offset;
  for (;;) {
    const char* consumed = nullptr;
    const RecordParser::Step step = parser.parse(p, buf.data() + buf.filled(), buf.eof(), consumed);
    if (step == RecordParser::Step::failed) return parser.problem();
    if (step == RecordParser::Step::done) break;
    buf.keep_from(consumed);
    const std::size_t held = buf.filled();
    if (!buf.fill(held + block)) return failed(name, "cannot read: " + buf.error());
    if (buf.filled() == held && !buf.eof()) return failed(name, "the reader's buffer is full");
    p = buf.data();
  }

  const std::int64_t n = parser.records_used();
  if (n == 0) {
    if (parser.records_read() == 0) return failed(name, "holds no records");
    return failed(name, "every one of the " + std::to_string(parser.records_read()) +
                            " records has a missing value in a column the model uses");
  }

  // The coding of each covariate.
  std::vector<UsedColumn>& cols = parser.used();
  std::vector<Chunk>& chunks = parser.chunks();
  const std::size_t k_in = chosen.covariates.size();
  std::vector<Coding> coding(k_in);
  std::vector<std::string> names;
  std::size_t next = 1;
  for (std::size_t s = 0; s < k_in; ++s) {
    UsedColumn& col = cols[s];
    Coding& c = coding[s];
    const std::int32_t j = chosen.covariates[s];
    const std::string& header_name = header ? columns.names[static_cast<std::size_t>(j)] : std::string();
    const std::string base = header_name.empty() ? "x" + std::to_string(s + 1) : header_name;
    c.first = next;
    const bool text = col.text_line != 0;
    if (!text && !chosen.numeric_factor[s]) {
      if (chosen.has_reference[s]) {
        return failed(name, col.label + " is numeric: a reference level needs it coded as a factor "
                                        "(list it among the factors)");
      }
      names.push_back(base);
      ++next;
      continue;
    }
    c.factor = true;
    std::vector<std::string> level_names;
    std::size_t reference = 0;
    if (text) {
      // Levels in byte order of their text.
      std::vector<std::int32_t> order(col.levels.size());
      std::iota(order.begin(), order.end(), 0);
      std::sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) {
        return col.levels[static_cast<std::size_t>(a)] < col.levels[static_cast<std::size_t>(b)];
      });
      for (const std::int32_t id : order) level_names.push_back(col.levels[static_cast<std::size_t>(id)]);
      if (chosen.has_reference[s]) {
        const auto it = std::find(level_names.begin(), level_names.end(), chosen.reference[s]);
        if (it == level_names.end()) {
          return failed(name, col.label + ": no level " + shown(chosen.reference[s]) +
                                  " to take as the reference; the levels are " + cut_list(level_names));
        }
        reference = static_cast<std::size_t>(it - level_names.begin());
      }
      c.offset_of_id.assign(col.levels.size(), -1);
      std::int32_t off = 0;
      for (std::size_t r = 0; r < order.size(); ++r) {
        if (r != reference) c.offset_of_id[static_cast<std::size_t>(order[r])] = off++;
      }
    } else {
      std::set<double> distinct;
      for (const Chunk& ch : chunks) {
        const double* v = ch.values.get() + (s + 1) * ch.rows;
        for (std::size_t r = 0; r < ch.used; ++r) {
          if (distinct.insert(v[r]).second && distinct.size() > MAX_FACTOR_LEVELS) {
            return failed(name, col.label + ": a factor with more than " +
                                    std::to_string(MAX_FACTOR_LEVELS) + " levels");
          }
        }
      }
      c.values.assign(distinct.begin(), distinct.end());
      for (const double v : c.values) level_names.push_back(number_name(v));
      if (chosen.has_reference[s]) {
        double want = 0.0;
        std::size_t at = c.values.size();
        if (read_number(chosen.reference[s], want) == NumberRead::ok) {
          at = static_cast<std::size_t>(std::lower_bound(c.values.begin(), c.values.end(), want) -
                                        c.values.begin());
          if (at < c.values.size() && c.values[at] != want) at = c.values.size();
        }
        if (at == c.values.size()) {
          return failed(name, col.label + ": no level " + shown(chosen.reference[s]) +
                                  " to take as the reference; the levels are " + cut_list(level_names));
        }
        reference = at;
      }
      c.offset_of_value.assign(c.values.size(), -1);
      std::int32_t off = 0;
      for (std::size_t r = 0; r < c.values.size(); ++r) {
        if (r != reference) c.offset_of_value[r] = off++;
      }
    }
    if (level_names.size() < 2) {
      return failed(name, col.label + " is coded as a factor but has a single level " +
                              shown(level_names.empty() ? std::string() : level_names[0]) +
                              " in the records used: a factor needs two levels or more");
    }
    c.width = level_names.size() - 1;
    for (std::size_t r = 0; r < level_names.size(); ++r) {
      if (r != reference) names.push_back(base + "[T." + level_names[r] + "]");
    }
    next += c.width;
  }
  const std::size_t k = next - 1;
  const std::string response_name =
      header && !columns.names[static_cast<std::size_t>(chosen.response)].empty()
          ? columns.names[static_cast<std::size_t>(chosen.response)]
          : std::string("y");
  {
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    const auto twice = std::adjacent_find(sorted.begin(), sorted.end());
    if (twice != sorted.end()) {
      return failed(name, "two covariates of the design are named " + shown(*twice) +
                              "; rename a column in the header");
    }
  }
  if (k > static_cast<std::size_t>(INT32_MAX - 2)) return failed(name, "too many covariates");

  const auto rows = static_cast<std::size_t>(n);
  const std::size_t width = k + 2;
  if (rows > SIZE_MAX / sizeof(double) / width) {
    return {Status::no_storage, name + ": the design is too large to hold"};
  }
  std::unique_ptr<double[]> xy;
  const bool coded = std::any_of(coding.begin(), coding.end(), [](const Coding& c) { return c.factor; });
  if (chunks.size() == 1 && !coded) {
    // Numbers only, in one chunk: its columns moved together are the design.
    Chunk& ch = chunks[0];
    double* const v = ch.values.get();
    if (ch.rows != rows) {
      for (std::size_t column = 1; column < width; ++column) {
        std::memmove(v + column * rows, v + column * ch.rows, rows * sizeof(double));
      }
    }
    std::fill(v, v + rows, 1.0);
    xy = std::move(ch.values);
  } else {
    // The design, chunk by chunk; each chunk released once laid out.
    xy = std::make_unique_for_overwrite<double[]>(rows * width);
    double* const out = xy.get();
    std::size_t r0 = 0;
    for (Chunk& ch : chunks) {
      const std::size_t u = ch.used;
      std::fill(out + r0, out + r0 + u, 1.0);
      for (std::size_t s = 0; s <= k_in; ++s) {
        const double* v = ch.values.get() + (s + 1) * ch.rows;
        if (s == k_in || !coding[s].factor) {
          const std::size_t column = s == k_in ? k + 1 : coding[s].first;
          std::copy(v, v + u, out + column * rows + r0);
          continue;
        }
        const Coding& c = coding[s];
        for (std::size_t w = 0; w < c.width; ++w) {
          std::fill(out + (c.first + w) * rows + r0, out + (c.first + w) * rows + r0 + u, 0.0);
        }
        for (std::size_t r = 0; r < u; ++r) {
          std::int32_t off = -1;
          if (!c.offset_of_id.empty()) {
            off = c.offset_of_id[static_cast<std::size_t>(v[r])];
          } else {
            const auto at = std::lower_bound(c.values.begin(), c.values.end(), v[r]) - c.values.begin();
            off = c.offset_of_value[static_cast<std::size_t>(at)];
          }
          if (off >= 0) out[(c.first + static_cast<std::size_t>(off)) * rows + r0 + r] = 1.0;
        }
      }
      r0 += u;
      ch.values.reset();
    }
  }

  Design d;
  d.records = n;
  d.covariates = static_cast<std::int32_t>(k);
  d.covariate_names = std::move(names);
  d.response_name = response_name;
  d.header = header;
  d.separator = sep;
  d.records_dropped = static_cast<std::int64_t>(parser.dropped().size());
  d.dropped = std::move(parser.dropped());
  d.line_marks = std::move(parser.line_marks());
  d.adopt(std::move(xy), rows * width);
  design = std::move(d);
  return {};
}

}  // namespace table

namespace {

template <typename F>
Problem guarded(const std::string& name, F&& f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return {Status::no_storage, name + ": cannot obtain storage for the table"};
  } catch (const std::length_error&) {
    return {Status::no_storage, name + ": cannot obtain storage for the table"};
  }
}

}  // namespace

Problem read_design(const std::string& path, const TableOptions& options, Design& design) {
  if (path == "-") {
    const std::string name = "standard input";
    return guarded(name, [&] {
      table::FileSource src(stdin);
      return table::read_design_from(src, name, options, design, table::READ_BLOCK);
    });
  }
  const std::string name = "file " + table::shown(path, table::SHOWN_NAME_CHARS);
  if (path.empty()) return {Status::input_error, "no file name given"};
  if (path.find('\0') != std::string::npos) {
    return {Status::input_error, name + ": a file name cannot hold a NUL byte"};
  }
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    return {Status::input_error, name + ": cannot open: " + std::strerror(errno)};
  }
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> owner(f, &std::fclose);
  return guarded(name, [&] {
    // A regular file is read twice: its line ends first, which bound the
    // records and size the storage once, then its records.
    table::LineCount line_ends;
    struct stat st {};
    if (::fstat(::fileno(f), &st) == 0 && S_ISREG(st.st_mode)) {
      if (!table::count_line_ends(f, line_ends)) {
        return Problem(Status::input_error, name + ": cannot read: " + std::strerror(errno));
      }
    }
    table::FileSource src(f);
    return table::read_design_from(src, name, options, design, table::READ_BLOCK, line_ends);
  });
}

Problem read_design_text(std::string_view text, std::string_view source_name,
                         const TableOptions& options, Design& design) {
  const std::string name = table::escaped(source_name, table::SHOWN_NAME_CHARS);
  return guarded(name, [&] {
    table::TextSource src(text);
    table::LineCount line_ends;
    line_ends.line_ends = table::line_feeds(text.data(), text.size());
    line_ends.open_last = !text.empty() && text.back() != '\n';
    line_ends.known = true;
    line_ends.fixed_bytes = text.size();
    return table::read_design_from(src, name, options, design, table::READ_BLOCK, line_ends);
  });
}

}  // namespace skewreg
