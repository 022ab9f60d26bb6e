// Byte sources that stand before others: bytes already peeked at, and gzip
// data decompressed with zlib as they are read.
#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include <zlib.h>

#include "table_internal.hpp"

namespace skewreg::table {

namespace {

// Compressed bytes are read this many at a time.
constexpr std::size_t GZIP_INPUT_BYTES = std::size_t{256} << 10;
// zlib's window bits for the largest window, plus 16: gzip wrapping only.
constexpr int GZIP_WINDOW_BITS = 15 + 16;

}  // namespace

std::ptrdiff_t PeekedSource::read(char* to, std::size_t size, std::string& error) {
  if (head_.empty()) return rest_.read(to, size, error);
  const std::size_t n = std::min(size, head_.size());
  std::memcpy(to, head_.data(), n);
  head_.remove_prefix(n);
  return static_cast<std::ptrdiff_t>(n);
}

bool is_gzip(std::string_view head) {
  return head.size() >= sizeof GZIP_MAGIC && head[0] == GZIP_MAGIC[0] && head[1] == GZIP_MAGIC[1];
}

struct GzipSource::State {
  z_stream z{};
  std::unique_ptr<char[]> input = std::make_unique_for_overwrite<char[]>(GZIP_INPUT_BYTES);
  bool input_ended = false;
  bool in_member = false;     // inflate has begun a member it has not ended
  bool member_ended = false;  // a member has ended
  bool ended = false;
};

GzipSource::GzipSource(ByteSource& in) : in_(in), state_(std::make_unique<State>()) {
  if (inflateInit2(&state_->z, GZIP_WINDOW_BITS) != Z_OK) throw std::bad_alloc();
}

GzipSource::~GzipSource() { inflateEnd(&state_->z); }

std::ptrdiff_t GzipSource::read(char* to, std::size_t size, std::string& error) {
  State& s = *state_;
  if (s.ended || size == 0) return 0;
  const auto room = static_cast<uInt>(std::min<std::size_t>(size, UINT_MAX));
  s.z.next_out = reinterpret_cast<Bytef*>(to);
  s.z.avail_out = room;
  while (s.z.avail_out == room) {
    if (s.z.avail_in == 0 && !s.input_ended) {
      const std::ptrdiff_t n = in_.read(s.input.get(), GZIP_INPUT_BYTES, error);
      if (n < 0) return -1;
      if (n == 0) {
        s.input_ended = true;
      } else {
        s.z.next_in = reinterpret_cast<Bytef*>(s.input.get());
        s.z.avail_in = static_cast<uInt>(n);
      }
    }
    if (s.z.avail_in == 0 && s.input_ended) {
      if (s.in_member) {
        error = "the gzip data end before their last member does (the file is cut short)";
        return -1;
      }
      s.ended = true;
      break;
    }
    s.in_member = true;
    const int r = inflate(&s.z, Z_NO_FLUSH);
    if (r == Z_STREAM_END) {
      // Another member may follow.
      s.in_member = false;
      s.member_ended = true;
      inflateReset(&s.z);
      continue;
    }
    if (r == Z_MEM_ERROR) throw std::bad_alloc();
    if (r != Z_OK && r != Z_BUF_ERROR) {
      if (s.member_ended && s.z.total_out == 0) {
        error = "the bytes after the gzip data are not gzip data";
        return -1;
      }
      error = std::string("the gzip data are damaged (") +
              (s.z.msg != nullptr ? s.z.msg : "zlib error") + ")";
      return -1;
    }
  }
  return static_cast<std::ptrdiff_t>(room - s.z.avail_out);
}

}  // namespace skewreg::table
