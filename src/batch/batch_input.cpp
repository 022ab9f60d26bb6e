// The batch command's data input: an optional header line of column names,
// the number of covariates from the first data line when not given, and the
// records up to the count given or to the end of the file, all read with the
// console's list-directed reader.
//
// The header and (when counting) the first data line are taken as whole
// lines first and read from memory, each alone, so a short header cannot
// take names from the data and a count sees that one line only. The rest of
// the file reaches the reader through a stream that notes the last line
// holding anything but blanks; when a read then meets the end of the input,
// that note tells a file that has no further record from one that ends in
// the middle of a record.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "batch.hpp"
#include "console.hpp"
#include "datafile.hpp"
#include "skewreg/skewreg.hpp"

namespace batch {

namespace {

constexpr std::int32_t INT32_LIMIT = std::numeric_limits<std::int32_t>::max();
// The most values a record may hold: the minimizer counts its storage for
// npar = values + 2 parameters in 32-bit integers, npar·(npar + 21)/2 the
// largest count, which allows 46330 parameters.
constexpr std::int64_t MAX_RECORD_VALUES = 46330 - 2;
// Records are collected in chunks of about this many values (1 MiB), so the
// storage grows with what the file has shown and is never copied as it grows.
constexpr std::size_t CHUNK_VALUES = std::size_t{1} << 17;

using datafile::quoted;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The bytes of the data file after the lines taken whole, handed on to the
// reader unchanged, with the number of the last line (counted from 1 over
// the bytes handed on) that holds a character other than a blank.
struct Watch {
  std::FILE* source = nullptr;
  std::int64_t lines = 0;         // line feeds handed on
  std::int64_t last_content = 0;  // 0: none yet
};

ssize_t watch_read(void* cookie, char* buf, std::size_t size) {
  Watch& w = *static_cast<Watch*>(cookie);
  const std::size_t n = std::fread(buf, 1, size, w.source);
  for (std::size_t i = 0; i < n; ++i) {
    if (buf[i] == '\n') {
      ++w.lines;
    } else if (!is_blank(buf[i])) {
      w.last_content = w.lines + 1;
    }
  }
  if (n == 0 && std::ferror(w.source) != 0) return -1;
  return static_cast<ssize_t>(n);
}

// The data file, open while it is read.
class Source {
 public:
  Source() = default;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  ~Source() { close(); }

  // Opens `file` ("-": standard input); returns what went wrong or empty.
  std::string open(const std::string& file) {
    if (file == "-") {
      name_ = "standard input";
      what_ = name_;
      stream_ = stdin;
      return {};
    }
    name_ = quoted(file);
    what_ = "data file " + name_;
    if (skewreg::Problem p = datafile::open(file, stream_)) return p.message;
    owned_ = true;
    return {};
  }

  // "data file "name"" or "standard input", for messages; and the same
  // starting a sentence.
  const std::string& what() const { return what_; }
  std::string What() const {
    std::string s = what_;
    if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
    return s;
  }

  // The next line whole, without its line end; false at the end of the file
  // or on a read failure (failed()).
  bool whole_line(std::string& line) {
    char* buf = nullptr;
    std::size_t cap = 0;
    const ssize_t n = ::getline(&buf, &cap, stream_);
    std::unique_ptr<char, decltype(&std::free)> owner(buf, &std::free);
    if (n < 0) return false;
    line.assign(buf, static_cast<std::size_t>(n));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
  }
  bool failed() const { return std::ferror(stream_) != 0; }

  // The reader of the rest of the file; null when the stream cannot be made.
  console::LineReader* reader() {
    if (!reader_) {
      watch_.source = stream_;
      watched_ = fopencookie(&watch_, "r", cookie_io_functions_t{watch_read, nullptr, nullptr,
                                                                 nullptr});
      if (watched_ == nullptr) return nullptr;
      reader_ = std::make_unique<console::LineReader>(watched_, name_);
    }
    return reader_.get();
  }
  const Watch& watch() const { return watch_; }

  void close() {
    reader_.reset();
    if (watched_ != nullptr) std::fclose(watched_);
    watched_ = nullptr;
    if (owned_ && stream_ != nullptr) std::fclose(stream_);
    stream_ = nullptr;
    owned_ = false;
  }

 private:
  std::FILE* stream_ = nullptr;
  bool owned_ = false;
  std::string name_;
  std::string what_;
  Watch watch_;
  std::FILE* watched_ = nullptr;
  std::unique_ptr<console::LineReader> reader_;
};

// One list-directed read of `items` from `line` alone: a list longer than
// the line holds meets the end of the input.
console::ReadOutcome read_line(const std::string& line, const std::string& name,
                               std::span<const console::InputItem> items) {
  std::string text = line + '\n';
  std::FILE* f = fmemopen(text.data(), text.size(), "r");
  if (f == nullptr) {
    console::ReadOutcome o;
    o.status = console::ReadStatus::io_error;
    o.all_assigned = false;
    o.detail = std::string("cannot read a line of ") + name + ": " + std::strerror(errno);
    return o;
  }
  console::ReadOutcome o;
  {
    console::LineReader reader(f, name);
    o = console::read_list(reader, items);
  }
  std::fclose(f);
  return o;
}

// A read of `k` texts from `line` alone.
console::ReadOutcome read_texts(const std::string& line, std::int64_t k) {
  std::vector<std::string> texts(static_cast<std::size_t>(k));
  std::vector<console::InputItem> items(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) items[i] = &texts[i];
  return read_line(line, "the first data line", items);
}

bool all_set(const console::ReadOutcome& o) {
  return o.status == console::ReadStatus::ok && o.all_assigned;
}

// The number of values on `line` as the reader sees them (repeat factors
// counted out): the longest list of texts the line fills, found by doubling
// and then halving the list. -1 when a null value, a slash or a malformed
// text comes before the line's end, so the line has no plain count;
// MAX_RECORD_VALUES + 1 when it holds more than a record may.
std::int64_t count_values(const std::string& line) {
  constexpr std::int64_t TOO_MANY = MAX_RECORD_VALUES + 1;
  std::int64_t lo = 0;  // a list of lo texts is filled
  std::int64_t hi = 1;  // then one of hi texts is not
  while (all_set(read_texts(line, hi))) {
    if (hi == TOO_MANY) return TOO_MANY;
    lo = hi;
    hi = std::min(hi * 2, TOO_MANY);
  }
  while (hi - lo > 1) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    if (all_set(read_texts(line, mid))) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  // One more value than the line holds must run into the end of the line.
  return read_texts(line, lo + 1).status == console::ReadStatus::end_of_input ? lo : -1;
}

// What is wrong with the outcome of reading record `i`, or empty.
std::string record_problem(const console::ReadOutcome& r, std::int32_t i, const Source& src,
                           std::int32_t expected) {
  const auto where = [&] { return "record " + std::to_string(i) + " of " + src.what(); };
  switch (r.status) {
    case console::ReadStatus::ok:
      if (r.all_assigned) return {};
      return "Record " + std::to_string(i) + " of " + src.what() +
             " leaves a value unset (null value or slash)";
    case console::ReadStatus::end_of_input:
      return src.What() + " ends before record " + std::to_string(i) + " is complete" +
             (expected > 0 ? " (" + std::to_string(expected) + " records expected)" : "");
    case console::ReadStatus::out_of_range:
      return "Number out of range in " + where() + ": " + r.detail;
    case console::ReadStatus::io_error:
      return "Cannot read " + where() + ": " + r.detail;
    default:
      return "Invalid value in " + where() + ": " + r.detail;
  }
}

// The column names of the header: `count` texts, each set, distinct, none
// the constant's own name.
std::string read_names(const std::string& header, std::int64_t count, const Source& src,
                       std::vector<std::string>& names) {
  names.assign(static_cast<std::size_t>(count), std::string());
  std::vector<console::InputItem> items(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) items[i] = &names[i];
  const std::string of = "the header of " + src.what();
  const console::ReadOutcome r = read_line(header, of, items);
  if (r.status == console::ReadStatus::end_of_input) {
    return "The header of " + src.what() + " names fewer than the " + std::to_string(count) +
           " columns of a record";
  }
  if (r.status != console::ReadStatus::ok) return "Invalid name in " + of + ": " + r.detail;
  if (!r.all_assigned) {
    return "The header of " + src.what() + " leaves a name unset (null value or slash)";
  }
  std::vector<std::string> sorted(names.begin(), names.end() - 1);
  sorted.emplace_back(skewreg::CONSTANT_NAME);
  std::sort(sorted.begin(), sorted.end());
  const auto twice = std::adjacent_find(sorted.begin(), sorted.end());
  if (twice != sorted.end()) {
    return "The header of " + src.what() + " names a covariate " + quoted(*twice) +
           (*twice == skewreg::CONSTANT_NAME ? ", the name of the constant term"
                                             : " more than once");
  }
  return {};
}

}  // namespace

namespace {

std::string read_into(const Arguments& a, Table& t) {
  Source src;
  if (std::string e = src.open(a.file); !e.empty()) return e;
  const auto read_failed = [&] { return "Cannot read " + src.what() + ": " + std::strerror(errno); };

  std::string header;
  if (a.header && !src.whole_line(header)) {
    if (src.failed()) return read_failed();
    return src.What() + " is empty: it has no header line";
  }

  // The first data line, taken whole when it gives the number of covariates.
  std::int64_t per = static_cast<std::int64_t>(a.covariates) + 1;
  std::string first;
  bool have_first = false;
  if (a.covariates < 0) {
    for (;;) {
      if (!src.whole_line(first)) {
        if (src.failed()) return read_failed();
        return src.What() + " holds no records";
      }
      if (std::any_of(first.begin(), first.end(), [](char c) { return !is_blank(c); })) break;
    }
    have_first = true;
    per = count_values(first);
    if (per < 0) {
      return "The first data line of " + src.what() +
             " holds a null value, a slash or a malformed value, so its values cannot be "
             "counted; give the number of covariates with --covariates";
    }
    if (per > MAX_RECORD_VALUES) {
      return "The first data line of " + src.what() + " holds more than " +
             std::to_string(MAX_RECORD_VALUES) + " values: too many covariates for a fit";
    }
  } else if (per > MAX_RECORD_VALUES) {
    return "A model with " + std::to_string(a.covariates) +
           " covariates is too large for the minimizer's storage";
  }
  t.covariates = static_cast<std::int32_t>(per - 1);
  if (a.header) {
    if (std::string e = read_names(header, per, src, t.names); !e.empty()) return e;
  }

  const auto values = static_cast<std::size_t>(per);
  const std::size_t chunk_records = std::max<std::size_t>(1, CHUNK_VALUES / values);
  std::vector<std::vector<double>> chunks;
  std::vector<console::InputItem> items(values);
  std::int32_t done = 0;  // records read completely
  const auto next_slot = [&] {
    const std::size_t slot = static_cast<std::size_t>(done) % chunk_records;
    if (slot == 0) chunks.emplace_back(chunk_records * values, 0.0);
    double* const record = chunks.back().data() + slot * values;
    for (std::size_t k = 0; k < values; ++k) items[k] = record + k;
  };

  if (have_first) {
    next_slot();
    const console::ReadOutcome r = read_line(first, src.what(), items);
    if (std::string e = record_problem(r, 1, src, a.records); !e.empty()) return e;
    done = 1;
  }
  console::LineReader* reader = nullptr;
  while (a.records == 0 || done < a.records) {
    if (reader == nullptr) {
      reader = src.reader();
      if (reader == nullptr) return read_failed();
    }
    if (done == INT32_LIMIT) {
      return src.What() + " holds more than " + std::to_string(INT32_LIMIT) + " records";
    }
    const std::int64_t before = reader->line_number();
    next_slot();
    const console::ReadOutcome r = console::read_list(*reader, items);
    // Without a count, the end of the input after the last line that holds
    // anything is the end of the data.
    if (a.records == 0 && r.status == console::ReadStatus::end_of_input &&
        src.watch().last_content <= before) {
      break;
    }
    if (std::string e = record_problem(r, done + 1, src, a.records); !e.empty()) return e;
    ++done;
  }
  src.close();
  if (done == 0) return src.What() + " holds no records";

  // Chunk by chunk into the columns of xy, each chunk released once laid out.
  t.records = done;
  const auto n = static_cast<std::size_t>(done);
  t.xy.assign(n * (values + 1), 0.0);
  double* const xy = t.xy.data();
  std::size_t row = 0;
  for (std::vector<double>& chunk : chunks) {
    for (std::size_t r = 0; r < chunk_records && row < n; ++r, ++row) {
      xy[row] = 1.0;
      for (std::size_t k = 0; k < values; ++k) xy[(k + 1) * n + row] = chunk[r * values + k];
    }
    std::vector<double>().swap(chunk);
  }
  return {};
}

}  // namespace

skewreg::Problem read_table(const Arguments& a, Table& t) {
  std::string message = read_into(a, t);
  if (message.empty()) return {};
  return {skewreg::Status::input_error, std::move(message)};
}

}  // namespace batch
