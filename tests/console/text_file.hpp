// A temporary file holding a given text, for the reader tests.
#pragma once

#include <cstdio>
#include <string>

namespace console_test {

// A temporary file holding `text`, read through its descriptor.
struct TextFile {
  explicit TextFile(const std::string& text) : f(std::tmpfile()) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::rewind(f);
  }
  ~TextFile() { std::fclose(f); }
  TextFile(const TextFile&) = delete;
  TextFile& operator=(const TextFile&) = delete;
  std::FILE* f;
};

}  // namespace console_test
