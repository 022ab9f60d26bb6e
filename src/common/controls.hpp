// Control characters of text that is shown to people: each written as \xhh,
// so that a message or a report stays on its lines and no byte of the data
// reaches a terminal as a command.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "utf8.hpp"

namespace controls {

// `text` with each control byte (below 0x20, and 0x7f) written as \xhh with
// two lowercase hex digits; the C1 controls too, both bytes of U+0080 to
// U+009F in UTF-8 and the bytes 0x80 to 0x9f outside UTF-8 (a C1 control to
// an 8-bit terminal). Everything else is kept as it is.
inline std::string escaped(std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  const auto hex = [](std::string& out, unsigned char b) {
    out += "\\x";
    out.push_back(HEX[b >> 4]);
    out.push_back(HEX[b & 0xf]);
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7f) {
      hex(out, b);
    } else if (b < 0x80) {
      out.push_back(text[i]);
    } else if (const std::size_t n = utf8::sequence_length(text, i); n == 0) {
      if (b <= 0x9f) {
        hex(out, b);
      } else {
        out.push_back(text[i]);
      }
    } else if (n == 2 && b == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      hex(out, b);
      hex(out, static_cast<unsigned char>(text[++i]));
    } else {
      out.append(text.substr(i, n));
      i += n - 1;
    }
  }
  return out;
}

}  // namespace controls
