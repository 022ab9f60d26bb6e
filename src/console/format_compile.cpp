// Compiles a format text such as "(1x,a,(1x,5g15.7))" into its list of
// operations, once, so that every write under it only walks the list.
//
// Accepted: A, Aw, Iw, Iw.m, Fw.d, Ew.d, Ew.dEe, Dw.d, Gw.d, Gw.dEe, nX (X
// alone is 1X), quoted texts ('...' or "...", a doubled mark standing for
// one), nHtext, r/ and :, repeat counts on data edits and groups, and nested
// groups. Letters may be of either case; blanks between items are ignored.
// Items are separated by commas, which may be left out next to / and :.
// Every text is checked in one pass over it, with bounded nesting, so any
// input compiles (or fails) in time and memory proportional to its length.
#include <cctype>

#include "internal.hpp"

namespace console {

namespace {

using Op = Format::Op;
using Kind = Format::Op::Kind;

// Counts groups inside the outermost parentheses, which take no slot themselves, and sizes the
// array of open groups in `run`.
constexpr int kMaxDepth = 64;

// One pass over the text for one `run`: `i_` only moves forward, each helper appends its finished
// operation to `ops`, and a false return means `fail` has already stored the message.
class Compiler {
 public:
  explicit Compiler(std::string_view text) : t_(text) {}

  bool run(std::vector<Op>& ops, std::string& error);

 private:
  // What stands just before the current position, which decides whether a comma may, must or must
  // not follow. `slash` also stands for a colon, since both let the comma be left out.
  enum class Prev { open, comma, item, slash };

  // Gives false in every case, so that callers can return it directly. The position is 1-based and
  // names the next unread character.
  bool fail(std::string_view why) {
    error_.assign(why);
    error_.append(" at position ");
    error_.append(std::to_string(i_ + 1));
    return false;
  }
  void skip_blanks() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t')) ++i_;
  }
  // Next significant character in upper case, 0 at the end of the text.
  char peek() {
    // Moves `i_` onto the character it returns, so a caller takes that character with a plain
    // `++i_`.
    skip_blanks();
    return i_ < t_.size() ? static_cast<char>(std::toupper(static_cast<unsigned char>(t_[i_])))
                          : '\0';
  }
  // Does not skip blanks, unlike `peek`: "5 g15.7" compiles, but "g 15.7" fails with "width
  // expected".
  bool digit_here() const {
    return i_ < t_.size() && std::isdigit(static_cast<unsigned char>(t_[i_])) != 0;
  }
  // Reads an unsigned number at the current position into `v`; false when
  // it exceeds `limit`.
  bool number(std::int32_t& v, std::int32_t limit, std::string_view what) {
    // With no digit here this succeeds with 0, so callers that need a number test `digit_here`
    // first.
    v = 0;
    while (digit_here()) {
      v = v * 10 + (t_[i_] - '0');
      ++i_;
      // Tested after each digit, so `v` never passes 10 * limit + 9 and a long run of digits
      // cannot overflow it.
      if (v > limit) return fail(std::string(what) + " too large");
    }
    return true;
  }
  bool quoted(std::vector<Op>& ops);
  bool hollerith(std::vector<Op>& ops, std::int32_t n);
  bool edit(std::vector<Op>& ops, char letter, std::int32_t repeat);

  // Only a view of the caller's text; operations copy the characters they keep, so a compiled
  // Format does not depend on it.
  std::string_view t_;
  std::size_t i_ = 0;
  std::string error_;
};

// Reads the characters raw, so blanks and case survive. 'it''s' gives it's, while "it's" needs no
// doubling because only the opening mark ends the text.
bool Compiler::quoted(std::vector<Op>& ops) {
  char mark = t_[i_++];
  Op op;
  op.kind = Kind::text;
  for (;;) {
    if (i_ >= t_.size()) return fail("unterminated text");
    char c = t_[i_++];
    if (c == mark) {
      if (i_ < t_.size() && t_[i_] == mark) {
        op.text.push_back(mark);
        ++i_;
        continue;
      }
      break;
    }
    op.text.push_back(c);
  }
  ops.push_back(std::move(op));
  return true;
}

// Called with `i_` just past the H. The n characters are taken by count alone, so 3Ha,) holds the
// comma and the parenthesis as text.
bool Compiler::hollerith(std::vector<Op>& ops, std::int32_t n) {
  if (n < 1) return fail("H needs a positive count");
  if (t_.size() - i_ < static_cast<std::size_t>(n)) return fail("H text runs past the end");
  Op op;
  op.kind = Kind::text;
  op.text.assign(t_.substr(i_, static_cast<std::size_t>(n)));
  i_ += static_cast<std::size_t>(n);
  ops.push_back(std::move(op));
  return true;
}

// A data edit descriptor after its letter: A[w], Iw[.m], Fw.d, Ew.d[Ee],
// Dw.d, Gw.d[Ee].
bool Compiler::edit(std::vector<Op>& ops, char letter, std::int32_t repeat) {
  Op op;
  op.count = repeat;
  switch (letter) {
    case 'A':
      op.kind = Kind::edit_a;
      break;
    case 'I':
      op.kind = Kind::edit_i;
      break;
    case 'F':
      op.kind = Kind::edit_f;
      break;
    case 'E':
      op.kind = Kind::edit_e;
      break;
    case 'D':
      op.kind = Kind::edit_d;
      break;
    default:
      op.kind = Kind::edit_g;
      break;
  }
  if (letter == 'A') {
    if (digit_here()) {
      if (!number(op.w, detail::kMaxWidth, "width")) return false;
      // Zero is refused because w = 0 is how a bare A is recorded.
      if (op.w < 1) return fail("width must be positive");
    }
    ops.push_back(std::move(op));
    return true;
  }
  if (!digit_here()) return fail("width expected");
  if (!number(op.w, detail::kMaxWidth, "width")) return false;
  if (op.w < 1) return fail("width must be positive");
  if (letter == 'I') {
    // Keeps Iw apart from Iw.0, under which `edit_int` writes a zero value as blanks.
    op.d = -1;
    if (i_ < t_.size() && t_[i_] == '.') {
      ++i_;
      if (!digit_here()) return fail("digit count expected");
      if (!number(op.d, detail::kMaxWidth, "digit count")) return false;
      // With more digits than columns, every nonblank value would come out as asterisks.
      if (op.d > op.w) return fail("minimum digits exceed the width");
    }
    ops.push_back(std::move(op));
    return true;
  }
  if (i_ >= t_.size() || t_[i_] != '.') return fail("'.' expected");
  ++i_;
  if (!digit_here()) return fail("digit count expected");
  if (!number(op.d, detail::kMaxWidth, "digit count")) return false;
  // `round_significant` needs at least one digit; F rounds by decimal place instead and may have
  // none.
  if (letter != 'F' && op.d < 1) return fail("at least one digit needed");
  // D takes no exponent width: in "d15.7e3" the e3 is left for `run`, which then reports a missing
  // comma.
  if ((letter == 'E' || letter == 'G') && i_ < t_.size() && (t_[i_] == 'E' || t_[i_] == 'e')) {
    ++i_;
    if (!digit_here()) return fail("exponent width expected");
    if (!number(op.e, detail::kMaxExponentDigits, "exponent width")) return false;
    if (op.e < 1) return fail("exponent width must be positive");
  }
  ops.push_back(std::move(op));
  return true;
}

// "(1x,a,(1x,5g15.7))" becomes skip, edit_a, group_begin, skip, edit_g with count 5, group_end,
// end, at indices 0 to 6. Operation 2 links to 5, 5 links back to 2, and the end links to 2 as the
// resume point.
bool Compiler::run(std::vector<Op>& ops, std::string& error) {
  int open_groups[kMaxDepth];
  int depth = 0;
  std::int32_t resume = 0;
  if (peek() != '(') {
    fail("'(' expected");
    error = error_;
    return false;
  }
  ++i_;
  Prev prev = Prev::open;
  bool ok = true;
  for (;;) {
    char c = peek();
    if (c == '\0') {
      ok = fail("')' expected");
      break;
    }
    if (c == ')') {
      if (prev == Prev::comma) {
        ok = fail("item expected after ','");
        break;
      }
      ++i_;
      // Handled before the empty-group test, so "()" is valid while "(())" is not.
      if (depth == 0) {
        Op op;
        op.kind = Kind::end;
        op.link = resume;
        ops.push_back(std::move(op));
        if (peek() != '\0') ok = fail("text after the closing ')'");
        break;
      }
      if (prev == Prev::open) {
        ok = fail("empty group");
        break;
      }
      int begin = open_groups[--depth];
      Op op;
      op.kind = Kind::group_end;
      op.link = begin;
      // The size before the push is the index the group_end is about to get. Links are indices
      // because the vector moves its elements as it grows.
      ops[static_cast<std::size_t>(begin)].link = static_cast<std::int32_t>(ops.size());
      ops.push_back(std::move(op));
      prev = Prev::item;
      continue;
    }
    if (c == ',') {
      if (prev != Prev::item && prev != Prev::slash) {
        ok = fail("unexpected ','");
        break;
      }
      ++i_;
      prev = Prev::comma;
      continue;
    }
    if (c == ':') {
      ++i_;
      Op op;
      op.kind = Kind::colon;
      ops.push_back(std::move(op));
      prev = Prev::slash;
      continue;
    }
    // Commas, colons and closing parentheses were dealt with above, so a slash is the one
    // remaining character that may directly follow an item.
    if (c != '/' && prev == Prev::item) {
      ok = fail("',' expected");
      break;
    }
    if (c == '\'' || c == '"') {
      if (!(ok = quoted(ops))) break;
      prev = Prev::item;
      continue;
    }
    std::int32_t count = 1;
    bool counted = false;
    if (digit_here()) {
      if (!(ok = number(count, detail::kMaxCount, "count"))) break;
      counted = true;
      c = peek();
    }
    // Comes before the check for a positive count, so 0H gets the message from `hollerith`.
    if (counted && (c == 'H')) {
      ++i_;
      if (!(ok = hollerith(ops, count))) break;
      prev = Prev::item;
      continue;
    }
    if (counted && count < 1) {
      ok = fail("count must be positive");
      break;
    }
    if (c == '(') {
      // Refusing here keeps the write to `open_groups` below within its bounds.
      if (depth == kMaxDepth) {
        ok = fail("groups nested too deeply");
        break;
      }
      ++i_;
      auto index = static_cast<std::int32_t>(ops.size());
      // Each outermost-level group overwrites this, so the last one wins; without such a group it
      // stays 0, the start.
      if (depth == 0) resume = index;
      open_groups[depth++] = index;
      Op op;
      op.kind = Kind::group_begin;
      op.count = count;
      ops.push_back(std::move(op));
      prev = Prev::open;
      continue;
    }
    if (c == '/') {
      ++i_;
      Op op;
      op.kind = Kind::slash;
      op.count = count;
      ops.push_back(std::move(op));
      prev = Prev::slash;
      continue;
    }
    if (c == 'X') {
      ++i_;
      Op op;
      op.kind = Kind::skip;
      op.count = count;
      ops.push_back(std::move(op));
      prev = Prev::item;
      continue;
    }
    if (c == 'A' || c == 'I' || c == 'F' || c == 'E' || c == 'D' || c == 'G') {
      ++i_;
      if (!(ok = edit(ops, c, count))) break;
      prev = Prev::item;
      continue;
    }
    // Reached only after a count, since a text without one was taken earlier.
    if (c == '\'' || c == '"') {
      ok = fail("a text takes no repeat count");
    } else {
      ok = fail("unknown edit descriptor");
    }
    break;
  }
  if (!ok) error = error_;
  return ok;
}

}  // namespace

std::shared_ptr<const std::vector<Format::Op>> Format::empty_ops() {
  // A default Op is an `end` linking to 0, which is all "()" needs. Sharing it means `ops()` has a
  // list to return even for a failed Format.
  static const std::shared_ptr<const std::vector<Op>> empty =
      std::make_shared<const std::vector<Op>>(std::vector<Op>{Op{}});
  return empty;
}

Format Format::compile(std::string_view text) {
  Format f;
  std::vector<Op> ops;
  Compiler compiler(text);
  std::string error;
  if (compiler.run(ops, error)) {
    f.ops_ = std::make_shared<const std::vector<Op>>(std::move(ops));
  } else {
    // `ok()` tests only for an empty message, so a failure must leave some text here. The partly
    // built list is dropped and the empty format stays.
    f.error_ = error.empty() ? std::string("malformed format") : std::move(error);
  }
  return f;
}

}  // namespace console
