// The table reader's entry points: the source opened (file, standard input
// or text in memory) and read block by block, the separator, header and
// column names decided from the first lines, the used columns chosen, and
// the records parsed into column storage, from which design.cpp builds the
// design.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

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

// Bytes [at, end) of a file, read by offset: several can read one file at
// once.
class RangeSource final : public ByteSource {
 public:
  RangeSource(int fd, std::size_t at, std::size_t end) : fd_(fd), at_(at), end_(end) {}
  std::ptrdiff_t read(char* to, std::size_t size, std::string& error) override {
    const std::size_t n = std::min(size, end_ - at_);
    if (n == 0) return 0;
    const ::ssize_t got = ::pread(fd_, to, n, static_cast<::off_t>(at_));
    if (got < 0) {
      error = std::strerror(errno);
      return -1;
    }
    at_ += static_cast<std::size_t>(got);
    if (got == 0) at_ = end_;  // the file has shrunk: its end
    return got;
  }

 private:
  int fd_;
  std::size_t at_;
  std::size_t end_;
};

Problem failed(const std::string& source, const std::string& what) {
  return {Status::input_error, source + ": " + what};
}
Problem failed_at(const std::string& source, std::int64_t line, const std::string& what) {
  return {Status::input_error, source + ", line " + std::to_string(line) + ": " + what};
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

// The parse of what `buf` holds from `p` on and of the rest of its
// source, `block` bytes at a time.
Problem parse_rest(RecordParser& parser, Buffer& buf, const char* p, const std::string& name,
                   std::size_t block) {
  for (;;) {
    const char* consumed = nullptr;
    const RecordParser::Step step = parser.parse(p, buf.data() + buf.filled(), buf.eof(), consumed);
    if (step == RecordParser::Step::failed) return parser.problem();
    if (step == RecordParser::Step::done) return {};
    buf.keep_from(consumed);
    const std::size_t held = buf.filled();
    if (!buf.fill(held + block)) return failed(name, "cannot read: " + buf.error());
    if (buf.filled() == held && !buf.eof()) return failed(name, "the reader's buffer is full");
    p = buf.data();
  }
}

// A file is parsed in at most this many ranges, whatever the threads asked.
constexpr std::int32_t MOST_RANGES = 256;
// The buffer of a range: a block read and the longest value unfinished.
constexpr std::size_t RANGE_BUFFER_BYTES = 2 * READ_BLOCK + MAX_VALUE_BYTES;
// Line starts are looked for this many bytes at a time.
constexpr std::size_t FIND_BLOCK = std::size_t{64} << 10;

// Runs task(0), ..., task(count - 1) at once, task 0 on the calling thread
// (and there too any task no thread could be started for); then rethrows
// the first exception a task ended with.
template <typename Task>
void run_at_once(std::size_t count, const Task& task) {
  std::vector<std::exception_ptr> thrown(count);
  const auto run = [&](std::size_t i) {
    try {
      task(i);
    } catch (...) {
      thrown[i] = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> others;
    std::size_t started = 1;
    try {
      others.reserve(count - 1);
      for (; started < count; ++started) others.emplace_back([&run, i = started] { run(i); });
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    for (std::size_t i = started; i < count; ++i) run(i);
    run(0);
  }
  for (const std::exception_ptr& e : thrown) {
    if (e) std::rethrow_exception(e);
  }
}

// The offset just past the first line feed at or after `from` in the file
// of `bytes` bytes (`bytes` when there is none); false on a read failure.
bool line_start_after(int fd, std::size_t from, std::size_t bytes, std::size_t& start) {
  const auto buf = std::make_unique_for_overwrite<char[]>(FIND_BLOCK);
  for (;;) {
    const std::size_t n = std::min(FIND_BLOCK, bytes - from);
    if (n == 0) break;
    const ::ssize_t got = ::pread(fd, buf.get(), n, static_cast<::off_t>(from));
    if (got < 0) return false;
    if (got == 0) break;
    const auto* lf = static_cast<const char*>(std::memchr(buf.get(), '\n', static_cast<std::size_t>(got)));
    if (lf != nullptr) {
      start = from + static_cast<std::size_t>(lf - buf.get()) + 1;
      return true;
    }
    from += static_cast<std::size_t>(got);
  }
  start = bytes;
  return true;
}

// A range of whole lines of a file: where it lies, its line feeds, whether
// it holds a quote.
struct FileRange {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t line_ends = 0;
  bool open_last = false;  // it ends the file without a line feed
  bool quote = false;
  bool read_failed = false;
};

// Range `i` of `count` of the data [data, bytes) of the file: from the line
// start after its share's first byte to the one after the next share's.
void scan_range(int fd, std::size_t data, std::size_t bytes, std::size_t i, std::size_t count,
                FileRange& r) {
  const std::size_t share = (bytes - data) / count;
  const auto start_of = [&](std::size_t j, std::size_t& at) {
    if (j == 0) {
      at = data;
      return true;
    }
    if (j == count) {
      at = bytes;
      return true;
    }
    return line_start_after(fd, std::max(data + j * share, data + 1) - 1, bytes, at);
  };
  if (!start_of(i, r.begin) || !start_of(i + 1, r.end)) {
    r.read_failed = true;
    return;
  }
  const auto buf = std::make_unique_for_overwrite<char[]>(READ_BLOCK);
  char last = '\n';
  for (std::size_t at = r.begin; at < r.end;) {
    const std::size_t n = std::min(READ_BLOCK, r.end - at);
    const ::ssize_t got = ::pread(fd, buf.get(), n, static_cast<::off_t>(at));
    if (got <= 0) {
      r.read_failed = got < 0;
      break;
    }
    const auto g = static_cast<std::size_t>(got);
    r.line_ends += line_feeds(buf.get(), g);
    r.quote = r.quote || std::memchr(buf.get(), '"', g) != nullptr;
    last = buf[g - 1];
    at += g;
  }
  r.open_last = i + 1 == count && last != '\n';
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

namespace {

// The data lines [data, bytes) of a file, which begin on line `data_line`,
// parsed into `parser` (made by make_parser(data_line)), whose records
// fill `columns` columns of storage: in ranges at once when they are many;
// else, or when a range fails or the ranges joined hold what one parser
// refuses, as one range, so that the result and the first error are those
// of a single parser.
template <typename MakeParser>
Problem parse_ranges(const FileRanges& file, std::size_t data, std::int64_t data_line,
                     std::size_t columns, const TableOptions& o, const std::string& name,
                     const MakeParser& make_parser, RecordParser& parser) {
  const std::size_t bytes = std::max(file.bytes, data);
  const auto count = static_cast<std::size_t>(std::min(o.threads, MOST_RANGES));
  std::vector<FileRange> ranges(count);
  run_at_once(count, [&](std::size_t i) { scan_range(file.fd, data, bytes, i, count, ranges[i]); });
  std::size_t lines = 0;
  bool quote = false;
  bool read_failed = false;
  for (const FileRange& r : ranges) {
    lines += r.line_ends + (r.open_last ? 1 : 0);
    quote = quote || r.quote;
    read_failed = read_failed || r.read_failed;
  }
  const auto whole = [&] {
    parser = make_parser(data_line);
    parser.expect_records(o.records > 0 ? std::min(lines, static_cast<std::size_t>(o.records)) : lines);
    RangeSource src(file.fd, data, bytes);
    Buffer buf(src, RANGE_BUFFER_BYTES);
    return parse_rest(parser, buf, buf.data(), name, READ_BLOCK);
  };
  // A quoted field may hold line ends: the ranges' cuts may lie inside one.
  if (read_failed || quote || o.records > 0 || lines < std::max<std::size_t>(file.min_lines, 1) ||
      lines > SIZE_MAX / sizeof(double) / columns) {
    return whole();
  }

  // The ranges write straight into one storage, range by range, each its
  // rows of every column; their records are moved together afterwards.
  // Range i has rows [first_row[i], first_row[i + 1]): a record at most
  // per line.
  auto storage = fresh_values(lines * columns);
  double* const constant = storage.get();
  std::vector<std::size_t> first_row(count + 1, 0);
  std::vector<RecordParser> later;
  later.reserve(count - 1);
  std::int64_t line = data_line;
  for (std::size_t i = 0; i < count; ++i) {
    first_row[i + 1] = first_row[i] + ranges[i].line_ends + (ranges[i].open_last ? 1 : 0);
    if (i > 0) later.push_back(make_parser(line));
    RecordParser& rp = i == 0 ? parser : later.back();
    rp.write_into(storage.get() + first_row[i], lines, first_row[i + 1] - first_row[i]);
    line += static_cast<std::int64_t>(ranges[i].line_ends);
  }
  parser.hold(std::move(storage));
  std::vector<Problem> problems(count);
  run_at_once(count, [&](std::size_t i) {
    RangeSource src(file.fd, ranges[i].begin, ranges[i].end);
    Buffer buf(src, RANGE_BUFFER_BYTES);
    problems[i] = parse_rest(i == 0 ? parser : later[i - 1], buf, buf.data(), name, READ_BLOCK);
    // The column of the constant, its pages first touched here on every
    // thread rather than later on one.
    std::fill(constant + first_row[i], constant + first_row[i + 1], 1.0);
  });
  // The first range's parser is the single parser's up to its end.
  if (problems[0]) return problems[0];
  bool joined = std::none_of(problems.begin(), problems.end(), [](const Problem& p) { return !p.ok(); });
  for (std::size_t i = 1; joined && i < count; ++i) joined = parser.append(later[i - 1]);
  if (joined) return {};
  later.clear();
  return whole();
}

}  // namespace

Problem read_design_from(ByteSource& source, const std::string& name, const TableOptions& o,
                         Design& design, std::size_t block, const LineCount& lines,
                         const FileRanges* file) {
  if (o.separator != SEPARATOR_DETECT &&
      std::find(std::begin(SEPARATOR_CANDIDATES), std::end(SEPARATOR_CANDIDATES), o.separator) ==
          std::end(SEPARATOR_CANDIDATES)) {
    return failed(name, "the separator must be a comma, a tab, a semicolon or a blank, not " +
                            shown(std::string_view(&o.separator, 1)));
  }
  if (o.covariates < -1) return failed(name, "the number of covariates must be 0 or more");
  if (o.records < 0) return failed(name, "the number of records must be 0 (all) or more");
  if (o.threads < 1) return failed(name, "the number of threads must be 1 or more");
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
  std::int64_t quote_line = 0;
  const std::vector<SampleRecord> first =
      split_sample(sample, sep, whole, 2, 1, unclosed, &too_wide, &quote_line);
  if (first.empty() && too_wide) {
    return failed_at(name, 1, "more than " + std::to_string(SAMPLE_FIELDS) +
                                  " fields: too many columns");
  }
  if (first.empty()) {
    if (unclosed && whole) {
      return failed_at(name, quote_line,
                       "a quoted field opened here is not closed before the end of the input");
    }
    if (whole) return failed(name, "holds no records");
    if (longest_run(sample) > MAX_VALUE_BYTES) {
      return failed_at(name, 1, "a value longer than 1 MiB (" + shown(sample) + ")");
    }
    if (unclosed) {
      return failed_at(name, quote_line,
                       "a quoted field opened here is not closed within the first " +
                              std::to_string(SAMPLE_BYTES >> 20) + " MiB");
    }
    return failed_at(name, 1, "a line longer than " + std::to_string(SAMPLE_BYTES >> 20) +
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
  if (chosen.offset >= 0) {
    slot_of[static_cast<std::size_t>(chosen.offset)] = static_cast<std::int32_t>(used.size());
    used.push_back({});
    used.back().label = column_label(columns, chosen.offset);
  }

  const std::string fields_from = header ? "the header" : "the first line";
  const auto make_parser = [&](std::int64_t line) {
    return RecordParser(name, sep, slot_of, used, o.missing, o.records, line, fields_from);
  };
  RecordParser parser = make_parser(data_line);
  if (file != nullptr && o.threads > 1) {
    if (Problem p = parse_ranges(*file, offset, data_line, used.size() + 1, o, name, make_parser, parser)) return p;
    return build_design(parser, columns, chosen, sep, name, design);
  }
  if (lines.known) {
    // Records after the header: at most one per line end, and one for an
    // unended last line.
    const auto before = static_cast<std::size_t>(data_line - 1);
    std::size_t bound = (lines.line_ends > before ? lines.line_ends - before : 0) +
                        (lines.open_last ? 1 : 0);
    if (o.records > 0) bound = std::min(bound, static_cast<std::size_t>(o.records));
    parser.expect_records(bound);
  }
  if (Problem p = parse_rest(parser, buf, buf.data() + offset, name, block)) return p;
  return build_design(parser, columns, chosen, sep, name, design);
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
  return table::read_file(path, options, design, table::PARALLEL_MIN_LINES);
}

Problem table::read_file(const std::string& path, const TableOptions& options, Design& design,
                         std::size_t min_lines) {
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
    const bool regular = ::fstat(::fileno(f), &st) == 0 && S_ISREG(st.st_mode);
    if (regular && options.threads > 1) {
      // Its line ends are counted range by range.
      table::FileRanges ranges;
      ranges.fd = ::fileno(f);
      ranges.bytes = static_cast<std::size_t>(st.st_size);
      ranges.min_lines = min_lines;
      table::FileSource src(f);
      return table::read_design_from(src, name, options, design, table::READ_BLOCK, line_ends, &ranges);
    }
    if (regular) {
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
