// Shared by the fuzz targets: the input bytes as a stream with a descriptor,
// so the line reader takes them exactly as it takes the console or a data
// file, and the same bytes walked line by line for the targets' own checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace fuzz {

// A read-only stream over a copy of `data`, backed by an in-memory file
// with a descriptor; null when the system refuses one. Close with fclose.
std::FILE* stream_over(const std::uint8_t* data, std::size_t size);

// Walks the lines of the file as the reader sees them, from the first on:
// split at line feeds, a carriage return before a line feed dropped.
class Lines {
 public:
  explicit Lines(std::string_view file) : file_(file) {}
  // Lines passed so far.
  std::int64_t count() const { return count_; }
  // The next line; false past the end.
  bool next(std::string_view& line) {
    if (start_ >= file_.size()) return false;
    std::size_t end = file_.find('\n', start_);
    if (end == std::string_view::npos) end = file_.size();
    line = file_.substr(start_, end - start_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start_ = end + 1;
    ++count_;
    return true;
  }

 private:
  std::string_view file_;
  std::size_t start_ = 0;
  std::int64_t count_ = 0;
};

// True when the line holds only blanks, tabs and carriage returns.
bool is_empty_line(std::string_view line);

}  // namespace fuzz
