// Text for the page: names made safe as XML character data, tick labels and
// coordinates written locale-independently with std::to_chars.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "plot.hpp"

namespace plot {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;
constexpr char32_t ELLIPSIS = 0x2026;
// Significant digits a tick value keeps before its shortest text is chosen:
// enough for any tick, few enough to drop the noise of k·step products.
constexpr int TICK_DIGITS = 12;
// Characters the scientific notation must save on an axis's longest label
// to be used instead of the plain one.
constexpr std::size_t SCIENTIFIC_SAVING = 2;
// Coordinates are kept within ±MAX_COORDINATE px: far outside any page, so
// clipping hides what lies beyond, and short enough to write.
constexpr double MAX_COORDINATE = 1e6;

// The code points of `utf8`, one REPLACEMENT per byte that does not start a
// valid sequence (RFC 3629: no overlong forms, no surrogates, at most
// U+10FFFF).
std::vector<char32_t> decode(std::string_view utf8) {
  std::vector<char32_t> out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto b0 = static_cast<unsigned char>(utf8[i]);
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t least = 0;
    if (b0 < 0x80) {
      length = 1;
      cp = b0;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      length = 2;
      cp = b0 & 0x1Fu;
      least = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      length = 3;
      cp = b0 & 0x0Fu;
      least = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      length = 4;
      cp = b0 & 0x07u;
      least = 0x10000;
    }
    bool valid = length != 0 && i + length <= utf8.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto b = static_cast<unsigned char>(utf8[i + k]);
      if ((b & 0xC0u) != 0x80u) valid = false;
      cp = (cp << 6) | (b & 0x3Fu);
    }
    if (valid && length > 1 && (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
      valid = false;
    if (valid) {
      out.push_back(cp);
      i += length;
    } else {
      out.push_back(REPLACEMENT);
      ++i;
    }
  }
  return out;
}

// Characters XML 1.0 cannot hold, and control characters a title has no
// use for.
bool is_replaced(char32_t cp) {
  if (cp == '\t' || cp == '\n' || cp == '\r') return false;
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xFFFE || cp == 0xFFFF;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void append_escaped(std::string& out, char32_t cp) {
  switch (cp) {
    case '&':
      out += "&amp;";
      return;
    case '<':
      out += "&lt;";
      return;
    case '>':
      out += "&gt;";
      return;
    case '"':
      out += "&quot;";
      return;
    case '\'':
      out += "&apos;";
      return;
    case '\t':
      out += "&#9;";
      return;
    case '\n':
      out += "&#10;";
      return;
    case '\r':
      out += "&#13;";
      return;
    default:
      append_utf8(out, is_replaced(cp) ? REPLACEMENT : cp);
  }
}

// Room for the longest fixed-notation text of a double (about 330
// characters for 1e308 or 1e-308 in shortest form).
constexpr std::size_t NUMBER_BUFFER = 512;

template <class... Format>
std::string chars(double value, Format... format) {
  std::array<char, NUMBER_BUFFER> buffer{};
  const auto [end, ec] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, format...);
  if (ec != std::errc{}) return "nan";
  return std::string(buffer.data(), end);
}

// "1e+06" -> "1e6", "2.5e-05" -> "2.5e-5".
std::string compact_exponent(const std::string& text) {
  const std::size_t e = text.find('e');
  if (e == std::string::npos) return text;
  std::string out = text.substr(0, e + 1);
  std::size_t k = e + 1;
  if (k < text.size() && (text[k] == '+' || text[k] == '-')) {
    if (text[k] == '-') out += '-';
    ++k;
  }
  while (k + 1 < text.size() && text[k] == '0') ++k;
  out.append(text, k, std::string::npos);
  return out;
}

}  // namespace

std::string xml_text(std::string_view utf8, std::size_t max_characters) {
  std::vector<char32_t> cps = decode(utf8);
  if (cps.size() > max_characters) {
    cps.resize(max_characters == 0 ? 0 : max_characters - 1);
    if (max_characters > 0) cps.push_back(ELLIPSIS);
  }
  std::string out;
  out.reserve(cps.size() + cps.size() / 4);
  for (const char32_t cp : cps) append_escaped(out, cp);
  return out;
}

std::size_t text_length(std::string_view utf8) { return decode(utf8).size(); }

namespace {

struct Notations {
  std::string plain, scientific;
};

// The value rounded to TICK_DIGITS significant digits, in the shortest
// round-trip text of either notation.
Notations notations(double value) {
  if (std::isnan(value)) return {"nan", "nan"};
  if (std::isinf(value)) return value > 0 ? Notations{"inf", "inf"} : Notations{"-inf", "-inf"};
  if (value == 0.0) return {"0", "0"};
  const std::string rounded_text = chars(value, std::chars_format::general, TICK_DIGITS);
  double rounded = value;
  std::from_chars(rounded_text.data(), rounded_text.data() + rounded_text.size(), rounded);
  return {chars(rounded, std::chars_format::fixed),
          compact_exponent(chars(rounded, std::chars_format::scientific))};
}

}  // namespace

std::vector<std::string> tick_labels(std::span<const double> values) {
  std::vector<Notations> texts;
  std::size_t plain = 0, scientific = 0;
  for (const double v : values) {
    texts.push_back(notations(v));
    plain = std::max(plain, texts.back().plain.size());
    scientific = std::max(scientific, texts.back().scientific.size());
  }
  const bool use_scientific = scientific + SCIENTIFIC_SAVING <= plain;
  std::vector<std::string> labels;
  labels.reserve(texts.size());
  for (Notations& t : texts) labels.push_back(std::move(use_scientific ? t.scientific : t.plain));
  return labels;
}

std::string tick_label(double value) {
  return tick_labels(std::span<const double>(&value, 1)).front();
}

std::string coordinate(double value) {
  if (!std::isfinite(value)) value = 0.0;
  value = std::clamp(value, -MAX_COORDINATE, MAX_COORDINATE);
  std::string text = chars(value, std::chars_format::fixed, 1);
  if (text.size() >= 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
  if (text == "-0") text = "0";
  return text;
}

}  // namespace plot
