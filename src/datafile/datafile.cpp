// Opening a data file, and the messages that name it.
#include "datafile.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

#include <sys/stat.h>

namespace datafile {

std::string quoted(std::string_view s, console::CutAt at) {
  return "\"" + console::shown_cut(s, kShownNameBytes, at) + "\"";
}

skewreg::Problem open(const std::string& name, std::FILE*& stream) {
  stream = nullptr;
  const auto refused = [](std::string message) {
    return skewreg::Problem(skewreg::Status::input_error, std::move(message));
  };
  if (name.empty()) return refused("Cannot open the data file: no file name was given");
  // The system takes a name only up to its first NUL byte, so such a name
  // would open some other file than the one typed.
  if (name.find('\0') != std::string::npos) {
    return refused("Cannot open data file " + quoted(name) +
                   " for reading: a file name cannot hold a NUL byte");
  }
  std::FILE* f = std::fopen(name.c_str(), "r");
  // A directory opens like a file but cannot be read as one.
  struct stat info {};
  if (f != nullptr && fstat(fileno(f), &info) == 0 && S_ISDIR(info.st_mode)) {
    std::fclose(f);
    f = nullptr;
    errno = EISDIR;
  }
  if (f == nullptr) {
    const int e = errno;
    return refused("Cannot open data file " + quoted(name) + " for reading: " + std::strerror(e));
  }
  stream = f;
  return {};
}

std::int64_t regular_size(std::FILE* stream) {
  struct stat info {};
  if (stream == nullptr || fstat(fileno(stream), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
  return static_cast<std::int64_t>(info.st_size);
}

}  // namespace datafile
