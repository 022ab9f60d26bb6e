// UTF-8 as RFC 3629 defines it: the length of a well-formed sequence, so
// that readers and writers agree on which bytes are text and which are not.
#pragma once

#include <cstddef>
#include <string_view>

namespace utf8 {

// Length of the UTF-8 sequence starting at text[i] (1 to 4), or 0 when it is
// not a well-formed one (a stray continuation byte, a cut sequence,
// overlong forms, surrogates and code points past U+10FFFF refused).
inline std::size_t sequence_length(std::string_view text, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  const auto cont = [&](std::size_t k) { return i + k < text.size() && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;
    if (c == 0xED && b(1) >= 0xA0) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;
    if (c == 0xF4 && b(1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

}  // namespace utf8
