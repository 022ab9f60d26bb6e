// The first lines of a table split into fields, whole: what the separator,
// the header and the column names are decided from.
#include <string>
#include <string_view>
#include <vector>

#include "table_internal.hpp"

namespace skewreg::table {

// Cuts the text into records in one forward pass, skipping blank lines, and gives back at most
// `most` of them. A record is kept only when whole: ended by a line feed, or by the end of the
// text if `whole` says that nothing follows. A quote left open, or more than SAMPLE_FIELDS fields
// over all records together, ends the pass and drops the record being read, while those before it
// stay. `unclosed_line` is written at each opening quote, so it means something only when
// `unclosed` is set.
std::vector<SampleRecord> split_sample(std::string_view s, char sep, bool whole, std::size_t most,
                                       std::int64_t first_line, bool& unclosed, bool* too_wide,
                                       std::int64_t* unclosed_line) {
  unclosed = false;
  if (too_wide != nullptr) *too_wide = false;
  std::size_t fields = 0;
  const bool blanks = sep == SEPARATOR_BLANKS;
  const auto is_blank = [&](char c) { return c == ' ' || c == '\r' || (c == '\t' && sep != '\t'); };
  const auto ends_field = [&](char c) { return c == '\n' || (blanks ? is_blank(c) : c == sep); };
  std::vector<SampleRecord> out;
  std::size_t pos = 0;
  std::int64_t line = first_line;
  while (out.size() < most) {
    // Empty lines.
    std::size_t p = pos;
    while (p < s.size() && is_blank(s[p])) ++p;
    if (p == s.size()) break;
    if (s[p] == '\n') {
      pos = p + 1;
      ++line;
      continue;
    }
    SampleRecord rec;
    rec.line = line;
    bool complete = false;
    for (;;) {
      while (p < s.size() && is_blank(s[p])) ++p;
      if (p == s.size() || s[p] == '\n') {
        // With a comma as separator, a line `a,` gives two fields, the second empty; with blanks
        // as separator the line's end adds none.
        if (!blanks) rec.fields.push_back({});  // an empty last field after a separator
        if (++fields > SAMPLE_FIELDS) {
          if (too_wide != nullptr) *too_wide = true;
          return out;
        }
        break;
      }
      SampleField f;
      if (s[p] == '"') {
        f.quoted = true;
        if (unclosed_line != nullptr) *unclosed_line = line;
        std::size_t q = p + 1;
        for (;;) {
          if (q >= s.size()) {
            unclosed = true;
            return out;
          }
          if (s[q] == '"') {
            if (q + 1 < s.size() && s[q + 1] == '"') {
              f.text += '"';
              q += 2;
              continue;
            }
            if (q + 1 == s.size() && !whole) {  // cannot tell a doubled quote yet
              unclosed = true;
              return out;
            }
            break;
          }
          if (s[q] == '\n') ++line;
          f.text += s[q++];
        }
        p = q + 1;
        // Blanks after the closing quote are dropped; anything else up to the
        // field's end is kept with it.
        std::size_t r = p;
        while (r < s.size() && is_blank(s[r])) ++r;
        // Under a comma, `"a" b` becomes `a b`, since copying starts right after the quote and
        // keeps the blank; with blanks as separator the copy stops at once and `b` is the next
        // field.
        if (r < s.size() && !ends_field(s[r])) {
          while (p < s.size() && !ends_field(s[p])) f.text += s[p++];
        }
      } else {
        const std::size_t b = p;
        while (p < s.size() && !ends_field(s[p])) ++p;
        std::size_t e = p;
        while (e > b && is_blank(s[e - 1])) --e;
        f.text.assign(s.substr(b, e - b));
      }
      rec.fields.push_back(std::move(f));
      if (++fields > SAMPLE_FIELDS) {
        if (too_wide != nullptr) *too_wide = true;
        return out;
      }
      if (blanks) {
        while (p < s.size() && is_blank(s[p])) ++p;
        if (p == s.size() || s[p] == '\n') break;
        continue;
      }
      while (p < s.size() && is_blank(s[p])) ++p;
      if (p < s.size() && s[p] == sep) {
        ++p;
        continue;
      }
      break;
    }
    if (p < s.size()) {  // at the line feed
      ++p;
      ++line;
      complete = true;
    } else {
      complete = whole;
    }
    if (!complete) break;
    rec.end = p;
    // `line` has also counted the line feeds inside quoted fields, so this can be more than one
    // past `rec.line`.
    rec.next_line = line;
    pos = p;
    out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace skewreg::table
