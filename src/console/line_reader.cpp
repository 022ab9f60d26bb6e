// Byte input for list-directed reads. The stream is read in large blocks
// straight from its descriptor (one read returns what is there, so a console
// answer is taken as soon as its line is complete); streams without a
// descriptor are read through the C library. Bytes are characters one for
// one; a line ends at a line feed. The end of the input is met once: at a
// terminal, the end-of-input key typed after some text hands that text over
// without a line feed, and that is the end of the input too.
#include <cerrno>
#include <cstring>

#include <termios.h>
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

namespace {

// True when `fd` is a terminal that hands input over line by line: there a
// read that returns bytes without a line feed at their end was ended by the
// end-of-input key, since a line without it comes whole.
bool line_terminal(int fd) {
  termios t{};
  return isatty(fd) != 0 && tcgetattr(fd, &t) == 0 && (t.c_lflag & ICANON) != 0;
}

}  // namespace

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
        if (s.block[s.block_len - 1] != '\n' && line_terminal(s.fd)) s.eof = true;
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
  if (n > 0) {
    // A short block that met the end of the stream is its last one.
    if (n < LineReader::State::kBlock && std::feof(s.stream) != 0) s.eof = true;
    return true;
  }
  if (std::ferror(s.stream) != 0) {
    s.failed = true;
  } else {
    s.eof = true;
  }
  return false;
}

bool skip_line(LineReader::State& s) {
  bool any = false;
  for (;;) {
    if (s.block_pos == s.block_len && !refill(s)) return any;
    if (s.at_line_start) {
      ++s.lines;
      s.at_line_start = false;
    }
    any = true;
    const char* start = s.block.data() + s.block_pos;
    const std::size_t avail = s.block_len - s.block_pos;
    const void* nl = std::memchr(start, '\n', avail);
    if (nl != nullptr) {
      s.block_pos += static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1;
      s.at_line_start = true;
      return true;
    }
    s.block_pos = s.block_len;
  }
}

}  // namespace detail
}  // namespace console
