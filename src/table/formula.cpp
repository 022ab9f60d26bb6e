// The model formula of a table read: `response ~ term + term ...`, each term
// a column name (bare or in backquotes), `.` for every other column or `1`
// for the constant; every other term is refused by name.
#include <string>
#include <string_view>

#include "table_internal.hpp"

namespace skewreg {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// A bare name: letters, digits, '.', '_' and any byte of a multi-byte
// character, not starting with a digit (as R's syntactic names).
bool is_bare_name(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c >= 0x80;
    if (!ok) return false;
  }
  return true;
}

Problem refused(std::string_view what) {
  return {Status::input_error, "formula: " + std::string(what)};
}

// One name: `...` (its content) or a bare name; false when `s` is neither.
bool read_name(std::string_view s, std::string& name) {
  if (s.size() >= 2 && s.front() == '`' && s.back() == '`') {
    const std::string_view inner = s.substr(1, s.size() - 2);
    if (inner.empty() || inner.find('`') != std::string_view::npos) return false;
    name = std::string(inner);
    return true;
  }
  if (!is_bare_name(s)) return false;
  name = std::string(s);
  return true;
}

}  // namespace

Problem parse_formula(std::string_view text, Formula& formula) {
  formula = Formula{};
  // The tilde outside backquotes.
  std::size_t tilde = std::string_view::npos;
  bool in_quote = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '`') in_quote = !in_quote;
    if (!in_quote && text[i] == '~') {
      if (tilde != std::string_view::npos) return refused("more than one '~' in " + table::shown(text));
      tilde = i;
    }
  }
  if (in_quote) return refused("a backquote is not closed in " + table::shown(text));
  if (tilde == std::string_view::npos) {
    return refused(table::shown(text) + " has no '~' (write it as \"response ~ a + b\")");
  }
  const std::string_view left = trim(text.substr(0, tilde));
  if (left.empty()) return refused(table::shown(text) + " names no response before '~'");
  if (!read_name(left, formula.response)) {
    return refused("the response " + table::shown(left) +
                   " is not a column name (put a name with other characters in backquotes)");
  }
  const std::string_view right = text.substr(tilde + 1);
  if (trim(right).empty()) return refused(table::shown(text) + " has no terms after '~'");
  // Terms: split at '+' outside backquotes.
  std::size_t start = 0;
  in_quote = false;
  for (std::size_t i = 0; i <= right.size(); ++i) {
    if (i < right.size() && right[i] == '`') in_quote = !in_quote;
    if (i < right.size() && (in_quote || right[i] != '+')) continue;
    const std::string_view term = trim(right.substr(start, i - start));
    start = i + 1;
    if (term.empty()) return refused("an empty term in " + table::shown(text));
    if (term == ".") {
      formula.terms.push_back({std::string(), true});
      continue;
    }
    if (term == "1") continue;  // the constant, always in the model
    std::string name;
    if (!read_name(term, name)) {
      return refused("the term " + table::shown(term) +
                     " is not a column name; terms are column names, '.' (every other column) "
                     "or 1, joined by '+' (put a name with other characters in backquotes)");
    }
    formula.terms.push_back({std::move(name), false});
  }
  return {};
}

}  // namespace skewreg
