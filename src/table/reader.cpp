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
#include <utility>
#include <vector>

#include <climits>
#include <span>

#include <pthread.h>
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
constexpr std::string_view LONG_NAME = "a column name longer than 1 MiB in the header line";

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
      : source_(source),
        data_(std::make_unique_for_overwrite<char[]>(capacity)),
        capacity_(capacity) {}

  // Reads until `want` bytes are held or the input ends; false on a read
  // failure (error()).
  bool fill(std::size_t want) {
    want = std::min(want, capacity_);
    while (!eof_ && filled_ < want) {
      char* const to = data_.get() + filled_;
      const std::ptrdiff_t n = source_.read(to, want - filled_, error_);
      if (n < 0) return false;
      if (n == 0) eof_ = true;
      if (cr_line_ends_) std::replace(to, to + n, '\r', '\n');
      filled_ += static_cast<std::size_t>(n);
    }
    return true;
  }
  // From now on, a carriage return is read as a line feed, in the bytes
  // held and in those to come.
  void read_cr_as_lf() {
    cr_line_ends_ = true;
    std::replace(data_.get(), data_.get() + filled_, '\r', '\n');
  }
  // Drops the bytes before `keep`, moving the rest to the front.
  void keep_from(const char* keep) {
    const std::size_t from = static_cast<std::size_t>(keep - data_.get());
    std::memmove(data_.get(), keep, filled_ - from);
    filled_ -= from;
  }
  const char* data() const { return data_.get(); }
  // The whole storage, for use as scratch space before the first fill.
  std::span<char> space() { return {data_.get(), capacity_}; }
  std::size_t filled() const { return filled_; }
  bool eof() const { return eof_; }
  const std::string& error() const { return error_; }

 private:
  ByteSource& source_;
  std::unique_ptr<char[]> data_;
  std::size_t capacity_;
  std::size_t filled_ = 0;
  bool eof_ = false;
  bool cr_line_ends_ = false;
  std::string error_;
};

// Bytes [at, end) of a file, read by offset: several can read one file at
// once. The file ending before `end` is told apart (short_read()), and the last
// byte read kept.
class RangeSource final : public ByteSource {
 public:
  RangeSource(FileAt& file, std::size_t at, std::size_t end) : file_(file), at_(at), end_(end) {}
  std::ptrdiff_t read(char* to, std::size_t size, std::string& error) override {
    const std::size_t n = std::min(size, end_ - at_);
    if (n == 0) return 0;
    const std::ptrdiff_t got = file_.read_at(to, n, at_);
    if (got < 0) {
      error = std::strerror(errno);
      return -1;
    }
    if (got == 0) {
      short_ = true;
      at_ = end_;
      return 0;
    }
    at_ += static_cast<std::size_t>(got);
    last_ = to[got - 1];
    return got;
  }
  bool short_read() const { return short_; }
  char last() const { return last_; }

 private:
  FileAt& file_;
  std::size_t at_;
  std::size_t end_;
  bool short_ = false;
  char last_ = '\n';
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

// The separator of the sample: the first candidate giving every sampled
// record one field count above one; else the first giving the first record
// more than one field; else blanks (one column).
char detect_separator(std::string_view sample, bool whole) {
  char fallback = 0;
  for (const char c : SEPARATOR_CANDIDATES) {
    bool unclosed = false;
    const std::vector<SampleRecord> recs =
        split_sample(sample, c, whole, SAMPLE_RECORDS, 1, unclosed);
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

// The longest run of bytes in `s` without a separator candidate or line
// end: where it starts and its length.
struct Run {
  std::size_t at = 0;
  std::size_t size = 0;
};
Run longest_run(std::string_view s) {
  Run best;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\n' || c == ',' || c == '\t' || c == ';' || c == ' ') {
      start = i + 1;
    } else if (i + 1 - start > best.size) {
      best = {start, i + 1 - start};
    }
  }
  return best;
}

// Text in UTF-16 or UTF-32 is told by its byte-order mark, or by the NUL
// bytes of its ASCII characters in this many first bytes.
constexpr std::size_t ENCODING_SAMPLE_BYTES = 64;

// The encoding of `head` when it is UTF-16 or UTF-32 and how it was told
// ("UTF-16 (little-endian) text (told by its byte-order mark)"); empty
// otherwise.
std::string wide_encoding(std::string_view head) {
  struct Mark {
    std::string_view bytes;
    const char* name;
  };
  // UTF-32 first: its little-endian mark begins with UTF-16's.
  static constexpr Mark MARKS[] = {
      {std::string_view("\xFF\xFE\0\0", 4), "UTF-32 (little-endian)"},
      {std::string_view("\0\0\xFE\xFF", 4), "UTF-32 (big-endian)"},
      {"\xFF\xFE", "UTF-16 (little-endian)"},
      {"\xFE\xFF", "UTF-16 (big-endian)"},
  };
  for (const Mark& m : MARKS) {
    if (head.starts_with(m.bytes))
      return std::string(m.name) + " text (told by its byte-order mark)";
  }
  // ASCII characters as code units: in UTF-16 one byte of each two is NUL,
  // in UTF-32 three of each four; most characters of a table are ASCII.
  head = head.substr(0, ENCODING_SAMPLE_BYTES);
  const auto ascii_units = [&](std::size_t width, std::size_t low) {
    std::size_t units = 0;
    std::size_t ascii = 0;
    for (std::size_t at = 0; at + width <= head.size(); at += width, ++units) {
      bool is = static_cast<unsigned char>(head[at + low]) - 1u < 0x7Fu;
      for (std::size_t b = 0; b < width; ++b) is = is && (b == low || head[at + b] == '\0');
      ascii += is ? 1 : 0;
    }
    return units >= 2 && 4 * ascii >= 3 * units;
  };
  if (ascii_units(4, 0)) return "UTF-32 (little-endian) text (told by its NUL bytes)";
  if (ascii_units(4, 3)) return "UTF-32 (big-endian) text (told by its NUL bytes)";
  if (ascii_units(2, 0)) return "UTF-16 (little-endian) text (told by its NUL bytes)";
  if (ascii_units(2, 1)) return "UTF-16 (big-endian) text (told by its NUL bytes)";
  return {};
}

// Whether the sample's lines end in a carriage return alone, as old
// spreadsheets write them: a carriage return and no line feed at all.
bool cr_line_ends(std::string_view sample) {
  return sample.find('\n') == std::string_view::npos && sample.find('\r') != std::string_view::npos;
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
// Line starts are looked for, and line ends counted, this many bytes at a
// time (in the first bytes of a range's buffer, so that the count touches
// no more of it than that).
constexpr std::size_t FIND_BLOCK = std::size_t{64} << 10;
constexpr std::size_t SCAN_BLOCK = FIND_BLOCK;
// The stack of a thread that reads a range: its calls go a few frames deep
// and hold no large arrays, so this is many times what they take (the
// default, the stack limit, is often 8 MiB a thread).
constexpr std::size_t THREAD_STACK_BYTES = std::size_t{1} << 20;

// Runs task(0), ..., task(count - 1) at once, task 0 on the calling thread
// (and there too any task no thread could be started for), each other on a
// thread of THREAD_STACK_BYTES; then rethrows the first exception a task
// ended with.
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
  using Run = decltype(run);
  struct Start {
    const Run* run = nullptr;
    std::size_t index = 0;
    ::pthread_t thread{};
  };
  std::vector<Start> starts(count);
  std::size_t started = 1;
  ::pthread_attr_t attr;
  if (count > 1 && ::pthread_attr_init(&attr) == 0) {
    const std::size_t stack = std::max<std::size_t>(THREAD_STACK_BYTES, PTHREAD_STACK_MIN);
    if (::pthread_attr_setstacksize(&attr, stack) == 0) {
      for (; started < count; ++started) {
        Start& s = starts[started];
        s.run = &run;
        s.index = started;
        const auto body = [](void* p) -> void* {
          const Start& me = *static_cast<const Start*>(p);
          (*me.run)(me.index);
          return nullptr;
        };
        if (::pthread_create(&s.thread, &attr, body, &s) != 0) break;
      }
    }
    ::pthread_attr_destroy(&attr);
  }
  for (std::size_t i = started; i < count; ++i) run(i);
  run(0);
  for (std::size_t i = 1; i < started; ++i) ::pthread_join(starts[i].thread, nullptr);
  for (const std::exception_ptr& e : thrown) {
    if (e) std::rethrow_exception(e);
  }
}

// The offset just past the first line feed at or after `from` in the file
// of `bytes` bytes (`bytes` when there is none), looked for with `space`
// (FIND_BLOCK bytes); false on a read failure or when the file ends before
// `bytes`.
bool line_start_after(FileAt& file, char* space, std::size_t from, std::size_t bytes,
                      std::size_t& start) {
  for (;;) {
    const std::size_t n = std::min(FIND_BLOCK, bytes - from);
    if (n == 0) break;
    const std::ptrdiff_t got = file.read_at(space, n, from);
    if (got <= 0) return false;
    const auto* lf =
        static_cast<const char*>(std::memchr(space, '\n', static_cast<std::size_t>(got)));
    if (lf != nullptr) {
      start = from + static_cast<std::size_t>(lf - space) + 1;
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
  bool read_failed = false;  // a read failed, or the file was not as counted
};

// A range's reading: its source and buffer, made on the calling thread
// before any range is read (so the threads claim no storage of their own
// but what their parsers take). The buffer holds the whole range when that
// is less than RANGE_BUFFER_BYTES.
struct RangeRead {
  RangeSource source;
  Buffer buffer;
  RangeRead(FileAt& file, std::size_t begin, std::size_t end)
      : source(file, begin, end), buffer(source, std::min(RANGE_BUFFER_BYTES, end - begin + 1)) {}
};

// Counts the line feeds of `r` (last of the file when `last`), read into
// `space` of `capacity` bytes. A range other than the last must end in a
// line feed.
void scan_range(FileAt& file, char* space, std::size_t capacity, bool last, FileRange& r) {
  char end_byte = '\n';
  for (std::size_t at = r.begin; at < r.end;) {
    const std::size_t n = std::min(capacity, r.end - at);
    const std::ptrdiff_t got = file.read_at(space, n, at);
    if (got <= 0) {
      r.read_failed = true;
      return;
    }
    const auto g = static_cast<std::size_t>(got);
    r.line_ends += line_feeds(space, g);
    r.quote = r.quote || std::memchr(space, '"', g) != nullptr;
    end_byte = space[g - 1];
    at += g;
  }
  if (!last && end_byte != '\n') r.read_failed = true;
  r.open_last = last && end_byte != '\n';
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

// How the reading of a file in ranges ended.
enum class Split {
  done,  // the records are read, or `problem` says why not
  one,   // the file is to be read as one range on the calling thread
};

// The data lines [data, bytes) of a file, which begin on line `data_line`,
// parsed into `parser` (made by make_parser(data_line)), whose records
// fill `columns` columns of storage, in ranges at once. Split::one, with
// `counted` set when the line ends were counted, when they are few, a
// quote may join lines, a record limit is set, or the ranges joined hold
// what one parser refuses: the result and the first error are then those
// of a single parser. Every range is read against what its first pass
// counted: a range that ends early, holds another count of line ends or
// more records than lines, or a file whose size or time of change moved,
// ends the read with FILE_CHANGED.
template <typename MakeParser>
Split parse_ranges(const FileRanges& file, std::size_t data, std::int64_t data_line,
                   std::size_t columns, const TableOptions& o, const std::string& name,
                   const MakeParser& make_parser, RecordParser& parser, LineCount& counted,
                   Problem& problem) {
  FileAt& f = *file.file;
  const std::size_t bytes = std::max(file.bytes, data);
  const auto count = static_cast<std::size_t>(std::min(o.threads, MOST_RANGES));
  if (o.records > 0 || bytes - data < count) return Split::one;

  // The cuts between ranges, each found once: from the line start after
  // each share's first byte. (Storage the ranges cannot have leaves the
  // file to one thread, which needs less.)
  std::vector<std::size_t> cut(count + 1, data);
  cut[count] = bytes;
  std::vector<std::unique_ptr<RangeRead>> reads(count);
  {
    const std::size_t share = (bytes - data) / count;
    std::vector<std::unique_ptr<char[]>> space(count);
    try {
      for (std::size_t j = 1; j < count; ++j)
        space[j] = std::make_unique_for_overwrite<char[]>(FIND_BLOCK);
    } catch (const std::bad_alloc&) {
      return Split::one;
    }
    std::vector<char> found(count, 1);
    run_at_once(count - 1, [&](std::size_t t) {
      const std::size_t j = t + 1;
      found[j] = static_cast<char>(
          line_start_after(f, space[j].get(), data + j * share - 1, bytes, cut[j]));
    });
    for (std::size_t j = 1; j < count; ++j) {
      if (!found[j] || cut[j] < cut[j - 1]) return Split::one;
    }
  }
  try {
    for (std::size_t i = 0; i < count; ++i)
      reads[i] = std::make_unique<RangeRead>(f, cut[i], cut[i + 1]);
  } catch (const std::bad_alloc&) {
    return Split::one;
  }
  std::vector<FileRange> ranges(count);
  run_at_once(count, [&](std::size_t i) {
    FileRange& r = ranges[i];
    r.begin = cut[i];
    r.end = cut[i + 1];
    const std::span<char> space = reads[i]->buffer.space();
    scan_range(f, space.data(), std::min(space.size(), SCAN_BLOCK), i + 1 == count, r);
  });
  std::size_t lines = 0;
  bool quote = false;
  for (const FileRange& r : ranges) {
    if (r.read_failed) return Split::one;
    lines += r.line_ends + (r.open_last ? 1 : 0);
    quote = quote || r.quote;
  }
  counted.known = true;
  counted.line_ends =
      static_cast<std::size_t>(data_line - 1) + lines - (ranges.back().open_last ? 1 : 0);
  counted.open_last = ranges.back().open_last;
  // A quoted field may hold line ends: the ranges' cuts may lie inside one.
  if (quote || lines < std::max<std::size_t>(file.min_lines, 1) ||
      lines > SIZE_MAX / sizeof(double) / columns) {
    return Split::one;
  }

  // The ranges write straight into one storage, range by range, each its
  // rows of every column; their records are moved together afterwards.
  // Range i has rows [first_row[i], first_row[i + 1]): a record at most
  // per line, and no more.
  f.records_pass();
  auto storage = fresh_values(lines * columns);
  double* const constant = storage.get();
  std::vector<std::size_t> first_row(count + 1, 0);
  std::vector<std::int64_t> first_line(count, data_line);
  std::vector<RecordParser> later;
  later.reserve(count - 1);
  for (std::size_t i = 0; i < count; ++i) {
    first_row[i + 1] = first_row[i] + ranges[i].line_ends + (ranges[i].open_last ? 1 : 0);
    if (i > 0) {
      first_line[i] = first_line[i - 1] + static_cast<std::int64_t>(ranges[i - 1].line_ends);
      later.push_back(make_parser(first_line[i]));
    }
    RecordParser& rp = i == 0 ? parser : later.back();
    rp.write_into(storage.get() + first_row[i], lines, first_row[i + 1] - first_row[i]);
  }
  parser.hold(std::move(storage));
  std::vector<Problem> problems(count);
  std::vector<char> changed(count, 0);
  run_at_once(count, [&](std::size_t i) {
    RecordParser& rp = i == 0 ? parser : later[i - 1];
    RangeRead& r = *reads[i];
    try {
      problems[i] = parse_rest(rp, r.buffer, r.buffer.data(), name, READ_BLOCK);
    } catch (const std::bad_alloc&) {
      problems[i] = Problem(Status::no_storage, name + ": cannot obtain storage for the table");
    }
    // Read whole, it must show the line ends counted and end as it did.
    const FileRange& counted_range = ranges[i];
    const bool other_lines =
        rp.line() - first_line[i] != static_cast<std::int64_t>(counted_range.line_ends);
    const bool other_end = counted_range.end > counted_range.begin &&
                           (r.source.last() != '\n') != counted_range.open_last;
    changed[i] = static_cast<char>(r.source.short_read() || rp.changed() ||
                                   (!problems[i] && (other_lines || other_end)));
    // The column of the constant, its pages first touched here on every
    // thread rather than later on one.
    std::fill(constant + first_row[i], constant + first_row[i + 1], 1.0);
  });
  reads.clear();
  const auto file_changed = [&] {
    problem = Problem(Status::input_error, name + ": " + std::string(FILE_CHANGED));
    return Split::done;
  };
  if (std::any_of(changed.begin(), changed.end(), [](char c) { return c != 0; }))
    return file_changed();
  // The first range's parser is the single parser's up to its end.
  if (problems[0] && problems[0].status == Status::input_error) {
    problem = problems[0];
    return Split::done;
  }
  bool joined =
      std::none_of(problems.begin(), problems.end(), [](const Problem& p) { return !p.ok(); });
  for (std::size_t i = 1; joined && i < count; ++i) joined = parser.append(later[i - 1]);
  if (joined) {
    FileVersion now;
    if (!f.version(now) || now != file.version) return file_changed();
    return Split::done;
  }
  later.clear();
  parser = make_parser(data_line);
  return Split::one;
}

}  // namespace

Problem read_design_from(ByteSource& source, const std::string& name, const TableOptions& o,
                         Design& design, std::size_t block, const LineCount& known_lines,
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
  if (known_lines.fixed_bytes > 0) capacity = std::min(capacity, known_lines.fixed_bytes + 1);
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
  if (const std::string wide = wide_encoding(sample); !wide.empty()) {
    return failed(name, "is " + wide +
                            "; tables are read as UTF-8 (or Latin-1): convert it first, e.g. with "
                            "iconv -f " +
                            wide.substr(0, 6) +
                            (wide.find("little") != std::string::npos ? "LE" : "BE") + " -t UTF-8");
  }
  const bool cr_only = cr_line_ends(sample);
  if (cr_only) buf.read_cr_as_lf();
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
    return failed_at(name, 1,
                     "more than " + std::to_string(SAMPLE_FIELDS) + " fields: too many columns");
  }
  if (first.empty()) {
    if (unclosed && whole) {
      return failed_at(name, quote_line,
                       "a quoted field opened here is not closed before the end of the input");
    }
    if (whole) return failed(name, "holds no records");
    if (const Run run = longest_run(sample); run.size > MAX_VALUE_BYTES) {
      const std::string_view value = sample.substr(run.at, run.size);
      const auto line = static_cast<std::int64_t>(line_feeds(sample.data(), run.at)) + 1;
      double v = 0.0;
      // Before the first record is whole, text can only be taken for a name.
      if (o.header != Header::absent && read_number(value, v) == NumberRead::not_number &&
          value.find('\0') == std::string_view::npos) {
        return failed_at(name, line, std::string(LONG_NAME) + " (" + shown(value) + ")");
      }
      return failed_at(name, line, "a value longer than 1 MiB (" + shown(value) + ")");
    }
    if (unclosed) {
      return failed_at(name, quote_line,
                       "a quoted field opened here is not closed within the first " +
                           std::to_string(SAMPLE_BYTES >> 20) + " MiB");
    }
    // The first line: a header when its first field is text.
    const std::size_t start = std::min(sample.find_first_not_of(" \t\r\n"), sample.size());
    const auto line = static_cast<std::int64_t>(line_feeds(sample.data(), start)) + 1;
    const std::string_view rest = sample.substr(start);
    const std::string_view field = rest.substr(0, rest.find_first_of(",\t; \n"));
    double v = 0.0;
    const bool names = o.header != Header::absent && !is_missing(field) &&
                       read_number(field, v) == NumberRead::not_number &&
                       field.find('\0') == std::string_view::npos;
    return failed_at(name, line,
                     std::string(names ? "a header line" : "a line") + " longer than " +
                         std::to_string(SAMPLE_BYTES >> 20) + " MiB (" + shown(rest) +
                         "): too long for the first line of a table");
  }

  // A number written with a decimal comma counts as a number here, so that
  // the header is told apart and the records' message says what is wrong.
  const auto is_number_field = [sep](const SampleField& f) {
    double v = 0.0;
    return read_number(f.text, v) != NumberRead::not_number ||
           (sep != ',' && has_decimal_comma(f.text));
  };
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
      if (f.text.size() > MAX_VALUE_BYTES) {
        return failed_at(name, first[0].line, std::string(LONG_NAME) + " (" + shown(f.text) + ")");
      }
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
  if (chosen.weights >= 0) {
    slot_of[static_cast<std::size_t>(chosen.weights)] = static_cast<std::int32_t>(used.size());
    used.push_back({});
    used.back().label = column_label(columns, chosen.weights);
  }

  // The columns coded as factors, whose levels are named by whether they
  // hold integers.
  for (std::size_t s = 0; s < chosen.covariates.size(); ++s) {
    const std::int32_t j = chosen.covariates[s];
    bool coded = chosen.numeric_factor[s];
    for (const ModelFactor& x : chosen.formula.factors) {
      if (!x.categorical) continue;
      for (const auto& [spec, k] : chosen.engine_columns)
        coded = coded || (k == j && spec == x.column);
    }
    used[static_cast<std::size_t>(slot_of[static_cast<std::size_t>(j)])].factor_levels = coded;
  }

  const std::string fields_from = header ? "the header" : "the first line";
  const auto make_parser = [&](std::int64_t line) {
    return RecordParser(name, sep, slot_of, used, o.missing, o.records, line, fields_from);
  };
  RecordParser parser = make_parser(data_line);
  LineCount lines = known_lines;
  // Line ends counted are line feeds: of no use when carriage returns end
  // the lines.
  if (cr_only) lines = LineCount{};
  if (file != nullptr && o.threads > 1 && !cr_only) {
    Problem p;
    if (parse_ranges(*file, offset, data_line, used.size() + 1, o, name, make_parser, parser, lines,
                     p) == Split::done) {
      if (p) return p;
      return build_design(parser, columns, chosen, sep, name, design);
    }
  }
  if (lines.known) {
    // Records after the header: at most one per line end, and one for an
    // unended last line.
    const auto before = static_cast<std::size_t>(data_line - 1);
    std::size_t bound =
        (lines.line_ends > before ? lines.line_ends - before : 0) + (lines.open_last ? 1 : 0);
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

namespace {

// A file read by offset through pread, or through a stand-in for it.
class OpenFile final : public table::FileAt {
 public:
  OpenFile(int fd, table::ReadAt read_at) : fd_(fd), read_at_(read_at) {}
  std::ptrdiff_t read_at(char* to, std::size_t size, std::size_t at) override {
    if (read_at_ != nullptr) return read_at_(fd_, to, size, at);
    return ::pread(fd_, to, size, static_cast<::off_t>(at));
  }
  bool version(table::FileVersion& v) override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return false;
    v = version_of(st);
    return true;
  }
  static table::FileVersion version_of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
            static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
  }

 private:
  int fd_;
  table::ReadAt read_at_;
};

// The table of the stream `f`: gzip data (told by their first two bytes)
// decompressed as they are read; a regular file of known size (not
// standard input, `seekable`) has its line ends counted first, or is read
// in ranges on several threads; anything else is read as it comes.
Problem read_stream(std::FILE* f, bool seekable, const std::string& name,
                    const TableOptions& options, Design& design, std::size_t min_lines,
                    table::ReadAt read_at) {
  char head[sizeof table::GZIP_MAGIC];
  const std::size_t got = std::fread(head, 1, sizeof head, f);
  if (got < sizeof head && std::ferror(f) != 0) {
    return {Status::input_error, name + ": cannot read: " + std::strerror(errno)};
  }
  table::FileSource file(f);
  table::PeekedSource peeked(file, std::string_view(head, got));
  if (table::is_gzip(std::string_view(head, got))) {
    table::GzipSource gz(peeked);
    return table::read_design_from(gz, name, options, design, table::READ_BLOCK);
  }
  struct stat st {};
  // A size of 0 is a file whose size is not known (those of procfs and
  // sysfs) as much as an empty one.
  const bool sized =
      seekable && ::fstat(::fileno(f), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  if (!sized) return table::read_design_from(peeked, name, options, design, table::READ_BLOCK);
  std::rewind(f);
  if (options.threads > 1) {
    // Its line ends are counted range by range.
    OpenFile at(::fileno(f), read_at);
    table::FileRanges ranges;
    ranges.file = &at;
    ranges.bytes = static_cast<std::size_t>(st.st_size);
    ranges.min_lines = min_lines;
    ranges.version = OpenFile::version_of(st);
    return table::read_design_from(file, name, options, design, table::READ_BLOCK, {}, &ranges);
  }
  // Read twice: its line ends first, which bound the records and size the
  // storage once, then its records.
  table::LineCount line_ends;
  if (!table::count_line_ends(f, line_ends)) {
    return {Status::input_error, name + ": cannot read: " + std::strerror(errno)};
  }
  return table::read_design_from(file, name, options, design, table::READ_BLOCK, line_ends);
}

}  // namespace

Problem table::read_file(const std::string& path, const TableOptions& options, Design& design,
                         std::size_t min_lines, ReadAt read_at) {
  if (path == "-") {
    const std::string name = "standard input";
    return guarded(
        name, [&] { return read_stream(stdin, false, name, options, design, min_lines, read_at); });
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
  return guarded(name,
                 [&] { return read_stream(f, true, name, options, design, min_lines, read_at); });
}

Problem read_design_text(std::string_view text, std::string_view source_name,
                         const TableOptions& options, Design& design) {
  const std::string name = table::escaped(source_name, table::SHOWN_NAME_CHARS);
  return guarded(name, [&] {
    table::TextSource src(text);
    if (table::is_gzip(text)) {
      table::GzipSource gz(src);
      return table::read_design_from(gz, name, options, design, table::READ_BLOCK);
    }
    table::LineCount line_ends;
    line_ends.line_ends = table::line_feeds(text.data(), text.size());
    line_ends.open_last = !text.empty() && text.back() != '\n';
    line_ends.known = true;
    line_ends.fixed_bytes = text.size();
    return table::read_design_from(src, name, options, design, table::READ_BLOCK, line_ends);
  });
}

}  // namespace skewreg
