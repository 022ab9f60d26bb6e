// The table reader: the bytes after the first as a table, read with options
// the first byte chooses (separator given or detected, header, missing-value
// policy, first records only, a numeric factor) in blocks of a size the
// second byte chooses.
//
// Besides crashes and sanitizer findings: a read in small blocks must end
// exactly as the read of the whole text in one block (the same message, or
// the same design); and for a comma-separated table without quotes and
// without a header whose every column is used, the reader must accept
// exactly what a naive reading accepts (lines split at line feeds, or at
// carriage returns when there is no line feed, and commas, fields trimmed;
// a column all numbers by the table's grammar, converted with strtod, or
// all text, coded as 0/1 columns against its first level in byte order; no
// missing values, no NUL bytes, no UTF-16 or UTF-32 byte-order mark) and
// give the same design bit for bit.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "skewreg/table.hpp"
#include "table_internal.hpp"
#include "table_support.hpp"

namespace {

using fuzz::same_design;

skewreg::Problem read(std::string_view text, const skewreg::TableOptions& o, skewreg::Design& d,
                      std::size_t block) {
  fuzz::TextSource src(text);
  skewreg::table::LineCount lines;
  lines.known = (block & 1) != 0;  // storage sized beforehand or grown, both ways
  lines.line_ends = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  lines.open_last = !text.empty() && text.back() != '\n';
  lines.fixed_bytes = text.size();
  return skewreg::table::read_design_from(src, "fuzz", o, d, block, lines);
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The table's number grammar, written out again: sign, digits with an
// optional point (one digit at least), exponent e/E/d/D with optional sign
// and digits.
bool naive_number(std::string_view t, double& v, bool& out_of_range) {
  std::string s;
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    if (t[i] == '-') s += '-';
    ++i;
  }
  std::size_t digits = 0;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, ++digits) s += t[i];
  if (i < t.size() && t[i] == '.') {
    s += t[i++];
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, ++digits) s += t[i];
  }
  if (digits == 0) return false;
  if (i < t.size()) {
    if (std::strchr("eEdD", t[i]) == nullptr || t[i] == '\0') return false;
    s += 'e';
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) s += t[i++];
    std::size_t e = 0;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, ++e) s += t[i];
    if (e == 0 || i != t.size()) return false;
  }
  errno = 0;
  v = std::strtod(s.c_str(), nullptr);
  out_of_range = errno == ERANGE && std::isinf(v);
  return true;
}

bool naive_missing(std::string_view t) {
  return t.empty() || t == "NA" || t == "NaN" || t == "nan" || t == "." || t == "null" ||
         t == "NULL";
}

// The naive reading into the design's columns (the constant left out) and
// names; false when it refuses the table.
bool naive_read(std::string_view text, std::vector<std::vector<double>>& design,
                std::vector<std::string>& names) {
  // UTF-16 and UTF-32 byte-order marks are refused.
  if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF") ||
      text.starts_with(std::string_view("\0\0\xFE\xFF", 4))) {
    return false;
  }
  // Lines ended by carriage returns alone (no line feed anywhere) are read
  // as lines.
  std::string cr_lines;
  if (text.find('\n') == std::string_view::npos && text.find('\r') != std::string_view::npos) {
    cr_lines.assign(text);
    std::replace(cr_lines.begin(), cr_lines.end(), '\r', '\n');
    text = cr_lines;
  }
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  std::vector<std::vector<std::string>> rows;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (std::all_of(line.begin(), line.end(), blank)) continue;
    std::vector<std::string> row;
    std::size_t from = 0;
    for (;;) {
      const std::size_t comma = line.find(',', from);
      std::string_view field =
          line.substr(from, comma == std::string_view::npos ? line.size() - from : comma - from);
      while (!field.empty() && blank(field.front())) field.remove_prefix(1);
      while (!field.empty() && blank(field.back())) field.remove_suffix(1);
      row.emplace_back(field);
      if (comma == std::string_view::npos) break;
      from = comma + 1;
    }
    if (!rows.empty() && row.size() != rows[0].size()) return false;
    rows.push_back(std::move(row));
  }
  if (rows.empty()) return false;
  const std::size_t columns = rows[0].size();
  for (std::size_t j = 0; j < columns; ++j) {
    bool numbers = true;
    bool texts = true;
    std::vector<double> values;
    for (const auto& row : rows) {
      double v = 0.0;
      bool out = false;
      if (naive_missing(row[j])) return false;
      if (naive_number(row[j], v, out)) {
        if (out) return false;
        texts = false;
      } else {
        numbers = false;
      }
      values.push_back(v);
    }
    if (!numbers && !texts) return false;
    const bool response = j + 1 == columns;
    const std::string name = response ? "y" : "x" + std::to_string(j + 1);
    if (numbers) {
      design.push_back(values);
      names.push_back(name);
      continue;
    }
    if (response) return false;
    std::vector<std::string> levels;
    for (const auto& row : rows) levels.push_back(row[j]);
    std::sort(levels.begin(), levels.end());
    levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
    if (levels.size() < 2 || levels.size() > 1000) return false;
    for (std::size_t l = 1; l < levels.size(); ++l) {
      std::vector<double> indicator;
      for (const auto& row : rows) indicator.push_back(row[j] == levels[l] ? 1.0 : 0.0);
      design.push_back(indicator);
      names.push_back(name + "[T." + levels[l] + "]");
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t mode = data[0];
  const std::size_t block = 1 + data[1] % 32;
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

  skewreg::TableOptions o;
  constexpr char SEPARATORS[] = {0, ',', '\t', ';', ' '};
  o.separator = SEPARATORS[mode % 5];
  o.header = static_cast<skewreg::Header>((mode / 5) % 3);
  o.missing = (mode & 0x20) != 0 ? skewreg::MissingPolicy::drop : skewreg::MissingPolicy::error;
  if ((mode & 0x40) != 0) o.records = 2;
  if ((mode & 0x80) != 0) o.factors = {"1"};

  skewreg::Design whole;
  const skewreg::Problem p_whole = read(text, o, whole, skewreg::table::READ_BLOCK);
  skewreg::Design cut;
  const skewreg::Problem p_cut = read(text, o, cut, block);
  if (p_whole.status != p_cut.status || p_whole.message != p_cut.message) std::abort();
  if (!p_whole && !same_design(whole, cut)) std::abort();
  if (p_whole && p_whole.message.find('\n') != std::string::npos) std::abort();

  // The naive reading of a plain comma-separated table, every column used.
  skewreg::TableOptions plain;
  plain.separator = ',';
  plain.header = skewreg::Header::absent;
  skewreg::Design d;
  const skewreg::Problem p = read(text, plain, d, block);
  if (text.find('"') != std::string_view::npos) return 0;  // quoting: not the naive reading's
  // NUL bytes: UTF-16 or UTF-32 told by their pattern, not the naive reading's.
  if (text.find('\0') != std::string_view::npos) return 0;
  std::vector<std::vector<double>> columns;
  std::vector<std::string> names;
  const bool naive = naive_read(text, columns, names);
  if (naive != p.ok()) std::abort();
  if (!naive) return 0;
  const std::size_t n = columns[0].size();
  if (static_cast<std::size_t>(d.records) != n ||
      static_cast<std::size_t>(d.covariates) + 1 != columns.size() ||
      d.response_name != names.back() ||
      d.covariate_names != std::vector<std::string>(names.begin(), names.end() - 1)) {
    std::abort();
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!same_bits(d.xy()[i], 1.0)) std::abort();
    for (std::size_t j = 0; j < columns.size(); ++j) {
      if (!same_bits(d.xy()[(j + 1) * n + i], columns[j][i])) std::abort();
    }
  }
  return 0;
}
