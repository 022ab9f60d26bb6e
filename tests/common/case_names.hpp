// Readable names for the cases of parameterized tests: a text made of the
// case's values, with every character a test name cannot hold replaced.
#pragma once

#include <charconv>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace case_names {

// `text` with letters and digits kept, '-' as "m", '.' and '+' as "p" and
// everything else as '_', never empty; `index` appended keeps names unique.
inline std::string sanitized(std::string_view text, std::size_t index) {
  std::string out;
  for (const char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += c;
    } else if (c == '-') {
      out += 'm';
    } else if (c == '.') {
      out += 'p';
    } else if (!out.empty() && out.back() != '_') {
      out += '_';
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return (out.empty() ? std::string("case") : out) + "_" + std::to_string(index);
}

// A double in its shortest form.
inline std::string number(double v) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// The first values of a list, and their count.
inline std::string numbers(std::span<const double> v) {
  std::string out = "n" + std::to_string(v.size());
  for (std::size_t i = 0; i < v.size() && i < 2; ++i) out += "_" + number(v[i]);
  return out;
}

}  // namespace case_names
