/*
 * Copies the input into an anonymous memory file, then hands its descriptor to a stdio stream.
 */
#include "fuzz_support.hpp"

#include <cerrno>

#include <sys/mman.h>
#include <unistd.h>

namespace fuzz {

std::FILE* stream_over(const std::uint8_t* data, std::size_t size) {
  const int fd = memfd_create("fuzz-input", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return nullptr;
    }
    done += static_cast<std::size_t>(n);
  }
  // The writes left the offset at the end, where the stream would read nothing.
  if (lseek(fd, 0, SEEK_SET) != 0) {
    close(fd);
    return nullptr;
  }
  std::FILE* f = fdopen(fd, "r");
  // On success the stream owns the descriptor, so only failure closes it here.
  if (f == nullptr) close(fd);
  return f;
}

bool is_empty_line(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\r') return false;
  }
  return true;
}

}  // namespace fuzz
