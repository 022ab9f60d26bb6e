// Line-by-line input for list-directed reads. The stream is read in large
// blocks straight from its descriptor (one read returns what is there, so a
// console answer is taken as soon as its line is complete); streams without
// a descriptor are read through the C library. Bytes are characters one for
// one; a line ends at a line feed, and a carriage return before it is part
// of the line end.
#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "internal.hpp"

namespace console {

LineReader::LineReader(std::FILE* stream, std::string name) : state_(std::make_unique<State>()) {
  state_->stream = stream;
  state_->fd = stream != nullptr ? fileno(stream) : -1;
  state_->name = std::move(name);
  state_->block.resize(State::kBlock + State::kPad);
}

LineReader::~LineReader() = default;

const std::string& LineReader::name() const { return state_->name; }

std::int64_t LineReader::line_number() const { return state_->lines; }

LineReader& in() {
  static LineReader reader(stdin, "standard input");
  return reader;
}

namespace detail {

// Refills the block once it is used up; false at the end of the input or on
// a failure.
bool refill(LineReader::State& s) {
  if (s.eof || s.failed) return false;
  s.block_pos = 0;
  s.block_len = 0;
  if (s.fd >= 0) {
    for (;;) {
      ssize_t n = ::read(s.fd, s.block.data(), LineReader::State::kBlock);
      if (n > 0) {
        s.block_len = static_cast<std::size_t>(n);
        std::memset(s.block.data() + s.block_len, 0, LineReader::State::kPad);
        return true;
      }
      if (n == 0) {
        s.eof = true;
        return false;
      }
      if (errno != EINTR) {
        s.failed = true;
        return false;
      }
    }
  }
  if (s.stream == nullptr) {
    s.eof = true;
    return false;
  }
  std::size_t n = std::fread(s.block.data(), 1, LineReader::State::kBlock, s.stream);
  s.block_len = n;
  std::memset(s.block.data() + s.block_len, 0, LineReader::State::kPad);
  if (n > 0) return true;
  if (std::ferror(s.stream) != 0) {
    s.failed = true;
  } else {
    s.eof = true;
  }
  return false;
}

bool next_line(LineReader::State& s) {
  s.line.clear();
  s.pos = 0;
  bool any = false;
  for (;;) {
    if (s.block_pos == s.block_len && !refill(s)) {
      if (s.failed || !any) return false;
      break;  // a last line without a line feed
    }
    any = true;
    const char* start = s.block.data() + s.block_pos;
    std::size_t avail = s.block_len - s.block_pos;
    const void* nl = std::memchr(start, '\n', avail);
    if (nl != nullptr) {
      std::size_t n = static_cast<std::size_t>(static_cast<const char*>(nl) - start);
      s.line.append(start, n);
      s.block_pos += n + 1;
      break;
    }
    s.line.append(start, avail);
    s.block_pos = s.block_len;
  }
  if (!s.line.empty() && s.line.back() == '\r') s.line.pop_back();
  ++s.lines;
  return true;
}

}  // namespace detail
}  // namespace console
