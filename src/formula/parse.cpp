// The formula's grammar: its text split into tokens, parsed by precedence
// (~ below + - below * / below : below ** ^), the factors named as patsy
// names them, and the term algebra (+ - : * / ^) that gives the terms.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formula_internal.hpp"

namespace skewreg {

namespace {

using formula_detail::Expr;
using formula_detail::shown;

// ---------------------------------------------------------------- tokens

struct Token {
  enum class Kind { name, number, string, backquoted, op, end };
  Kind kind = Kind::end;
  std::string text;     // as written (a backquoted name with its quotes)
  std::size_t at = 0;   // its first byte in the formula
  std::size_t end = 0;  // just past it
};

bool name_start(unsigned char c) {
  // The dot belongs to names, so np.log is one token and a lone "." is a name as well. Bytes from
  // 0x80 up are let in undecoded, which admits letters outside ASCII in UTF-8.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '.' || c >= 0x80;
}
bool name_char(unsigned char c) { return name_start(c) || (c >= '0' && c <= '9'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

Problem refused(const std::string& what) { return {Status::input_error, "formula: " + what}; }

// The order of the tests matters: a dot before a digit is tried as a number before the name test,
// which also accepts a dot, so .5 is a number and .x a name. On a problem `out` holds the tokens
// read so far and no end token.
Problem tokenize(std::string_view text, std::vector<Token>& out) {
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    Token t;
    t.at = i;
    if (c == '`') {
      // There is no escape inside backquotes: the name runs to the next backquote, whatever lies
      // between.
      const std::size_t close = text.find('`', i + 1);
      if (close == std::string_view::npos) {
        return refused("a backquote is not closed in " + shown(text.substr(i)));
      }
      if (close == i + 1) return refused("an empty name `` in " + shown(text));
      t.kind = Token::Kind::backquoted;
      i = close + 1;
    } else if (c == '\'' || c == '"') {
      // The closing quote must be of the same kind as the opening one, so "it's" is one string. A
      // backslash has no special meaning.
      const std::size_t close = text.find(c, i + 1);
      if (close == std::string_view::npos)
        return refused("a quote is not closed in " + shown(text.substr(i)));
      t.kind = Token::Kind::string;
      i = close + 1;
    } else if (digit(c) || (c == '.' && i + 1 < text.size() && digit(text[i + 1]))) {
      t.kind = Token::Kind::number;
      while (i < text.size() && (digit(text[i]) || text[i] == '.')) ++i;
      if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
        // The exponent is taken only when a digit follows it, after an optional sign: 1e-3 is read
        // whole, while in 2e the letter is left over and refused just below.
        if (j < text.size() && digit(text[j])) {
          i = j;
          while (i < text.size() && digit(text[i])) ++i;
        }
      }
      if (i < text.size() && name_char(static_cast<unsigned char>(text[i])) && text[i] != '.') {
        // Collects the rest of the word so that the message shows all of it, 2nd rather than 2.
        std::size_t j = i;
        while (j < text.size() && name_char(static_cast<unsigned char>(text[j]))) ++j;
        return refused(shown(text.substr(t.at, j - t.at)) +
                       " is not a name (a name starting with a digit goes in backquotes)");
      }
    } else if (name_start(static_cast<unsigned char>(c))) {
      t.kind = Token::Kind::name;
      while (i < text.size() && name_char(static_cast<unsigned char>(text[i]))) ++i;
    } else if (c == '*' && i + 1 < text.size() && text[i + 1] == '*') {
      // Two stars are tested before the single characters, otherwise a ** b would give two *
      // tokens.
      t.kind = Token::Kind::op;
      i += 2;
    } else if (std::string_view("~+-*/:^(),=").find(c) != std::string_view::npos) {
      t.kind = Token::Kind::op;
      ++i;
    } else {
      // Bytes from 0x80 up were taken as name characters above, so the character here is ASCII and
      // one byte shows it whole.
      return refused(
          "the character " + shown(text.substr(i, 1)) + " in " + shown(text) +
          " has no meaning in a formula (put a name with other characters in backquotes)");
    }
    t.end = i;
    // The token keeps its quotes or backquotes, so pretty() can write it as it was; column_name()
    // and quoted_name() take them off.
    t.text = std::string(text.substr(t.at, i - t.at));
    out.push_back(std::move(t));
  }
  // Closes the list with an end token placed just past the text. Parser looks at its current token
  // without a bounds check and relies on this one to stop it.
  Token end;
  end.at = end.end = text.size();
  out.push_back(end);
  return {};
}

bool is_op(const Token& t, std::string_view op) {
  return t.kind == Token::Kind::op && t.text == op;
}

// The tokens [b, e) written as patsy writes code: spaces around binary
// operators, after commas, none inside parentheses or after a unary sign.
std::string pretty(const std::vector<Token>& tokens, std::size_t b, std::size_t e) {
  static constexpr std::string_view SPACE_BOTH[] = {"+", "-", "*", "/", "^", "**"};
  const auto in = [](std::string_view s, std::span<const std::string_view> set) {
    return std::find(set.begin(), set.end(), s) != set.end();
  };
  std::string text;
  // These flags describe the token just written. Whether a space goes before the next one depends
  // on both what the last one wanted after it and what the next one wants before it.
  bool prev_was_space_delim = false;
  bool prev_wants_space = false;
  bool prev_was_open_paren_or_comma = false;
  bool prev_was_object_like = false;
  int brackets = 0;
  for (std::size_t i = b; i < e; ++i) {
    const Token& t = tokens[i];
    if (t.kind != Token::Kind::op) {
      // Two names or values side by side are kept apart by a space; after an operator its own wish
      // decides.
      if (prev_wants_space || prev_was_space_delim) text += ' ';
      text += t.text;
      prev_wants_space = false;
      prev_was_space_delim = true;
    } else {
      if (t.text == "(") ++brackets;
      if (t.text == ")" && brackets > 0) --brackets;
      bool before = in(t.text, SPACE_BOTH) || t.text == "~";
      bool after = in(t.text, SPACE_BOTH) || t.text == "," || t.text == ":";
      // A star straight after "(" or "," is no multiplication, so it gets no spaces, as in
      // Python's *args.
      if ((t.text == "*" || t.text == "**") && prev_was_open_paren_or_comma) before = after = false;
      // Inside brackets "=" stays tight, as in a keyword argument: C(a,Treatment(reference='b'))
      // becomes C(a, Treatment(reference='b')).
      if (t.text == "=" && brackets == 0) before = after = true;
      // A sign with no value before it is unary and loses its own spaces, but a space wanted by
      // the operator before it still comes: x*-1 becomes x * -1.
      if ((t.text == "+" || t.text == "-") && !prev_was_object_like) before = after = false;
      if (prev_wants_space || before) text += ' ';
      text += t.text;
      prev_wants_space = after;
      prev_was_space_delim = false;
    }
    // A closing parenthesis ends a value, so the minus in (a) - b counts as binary.
    prev_was_object_like = t.kind != Token::Kind::op || t.text == ")";
    prev_was_open_paren_or_comma = is_op(t, "(") || is_op(t, ",");
  }
  return text;
}

// A backquoted name's content, else the text.
std::string column_name(const Token& t) {
  if (t.kind == Token::Kind::backquoted) return t.text.substr(1, t.text.size() - 2);
  return t.text;
}

// Whether tokens [b, e) are patsy's quoted name Q('name'); `name` is then
// the column's name.
bool quoted_name(const std::vector<Token>& t, std::size_t b, std::size_t e, std::string& name) {
  // The length is compared first, which keeps the reads of the next three tokens within the range.
  // `name` is left untouched when the answer is false.
  if (e != b + 4 || t[b].kind != Token::Kind::name || t[b].text != "Q" || !is_op(t[b + 1], "(") ||
      t[b + 2].kind != Token::Kind::string || !is_op(t[b + 3], ")")) {
    return false;
  }
  name = t[b + 2].text.substr(1, t[b + 2].text.size() - 2);
  return true;
}

// ---------------------------------------------------------------- parser

struct Node {
  // A binary node has both children, a unary one keeps its operand in `left`, and an atom has none
  // and is known by its token range.
  enum class Kind { binary, unary, atom };
  Kind kind = Kind::atom;
  // Both ways of writing a power are stored as "**", so Builder tests for one.
  std::string op;
  std::unique_ptr<Node> left, right;
  std::size_t first = 0, last = 0;  // tokens [first, last)

  Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  // The left spine (a + b + c ... of any length) taken apart one node at
  // a time, not by recursion.
  ~Node() {
    // Each step lifts the grandchild into `left` and frees the old child, whose own left is by
    // then empty, so that its destructor goes no deeper on that side.
    while (left != nullptr && left->left != nullptr) {
      std::unique_ptr<Node> next = std::move(left->left);
      left = std::move(next);
    }
  }
};

// Parentheses, signs and calls nested deeper than this are refused (the
// parsers recurse once per level).
constexpr int MAX_NESTING = 200;
// The most operations one term's expression may hold (its value is formed
// by recursion over them).
constexpr std::size_t MAX_OPERATIONS = 1000;

// Parses the formula by precedence climbing into a tree of Nodes that refer to tokens by index. A
// call is kept as one atom, its inside left for Builder and ExprParser to read. The text and the
// token vector are held by view and reference, so both must outlive the parser.
class Parser {
 public:
  Parser(std::string_view text, const std::vector<Token>& tokens) : text_(text), t_(tokens) {}

  // The source of tokens [first, last).
  std::string source(std::size_t first, std::size_t last) const {
    // The slice is cut from the text by byte positions and so keeps the user's own spacing, unlike
    // pretty(). An empty range gives an empty string.
    if (last <= first) return std::string();
    return std::string(text_.substr(t_[first].at, t_[last - 1].end - t_[first].at));
  }
  std::string source(const Node& n) const { return source(n.first, n.last); }

  // Reads one operand, then takes operators as long as they bind at least as tightly as
  // `min_precedence`. In a + b:c the plus asks for a right side of 101 or more; ":" has 300, so
  // b:c becomes that right side.
  Problem expression(int min_precedence, std::unique_ptr<Node>& out) {
    if (Problem p = unary(out)) return p;
    for (;;) {
      const Token& t = t_[pos_];
      const int prec = precedence(t);
      // A token that is no binary operator, such as ")", "~" or the end, has precedence -1 and is
      // left unread for the caller to judge.
      if (prec < 0 || prec < min_precedence) return {};
      ++pos_;
      auto n = std::make_unique<Node>();
      n->kind = Node::Kind::binary;
      n->op = t.text == "^" ? "**" : t.text;
      n->first = out->first;
      n->left = std::move(out);
      // Caught here, the message can name the operator with what stands before it; atom() would
      // know only that a term is missing.
      if (t_[pos_].kind == Token::Kind::end || is_op(t_[pos_], ")") || is_op(t_[pos_], "~")) {
        return refused("nothing follows " + shown(t.text) + " in " + shown(source(n->first, pos_)));
      }
      // Asking for one more than this operator's precedence stops the right side at an equal
      // operator, so a - b - c groups as (a - b) - c.
      if (Problem p = expression(prec + 1, n->right)) return p;
      n->last = n->right->last;
      out = std::move(n);
    }
  }

  // The first token not yet read. expression() may stop early without a problem, so the caller has
  // to check that this is the token it expects.
  std::size_t position() const { return pos_; }

 private:
  // Only the order of these numbers counts, with room between them for "one more than". ":" binds
  // tighter than "*", so a*b:c is a*(b:c).
  static int precedence(const Token& t) {
    if (t.kind != Token::Kind::op) return -1;
    if (t.text == "+" || t.text == "-") return 100;
    if (t.text == "*" || t.text == "/") return 200;
    if (t.text == ":") return 300;
    if (t.text == "**" || t.text == "^") return 500;
    return -1;
  }

  Problem unary(std::unique_ptr<Node>& out) {
    // Nested parentheses and signs come back through here, so this one counter bounds the
    // recursion. It is not lowered when the limit is hit, as a problem ends the parse.
    if (++depth_ > MAX_NESTING) return too_deep();
    Problem p = unary_at_depth(out);
    --depth_;
    return p;
  }

  Problem too_deep() const {
    return refused("parentheses and signs nested more than " + std::to_string(MAX_NESTING) +
                   " deep in " + shown(text_));
  }

  Problem unary_at_depth(std::unique_ptr<Node>& out) {
    const Token& t = t_[pos_];
    if (is_op(t, "-") || is_op(t, "+")) {
      ++pos_;
      auto n = std::make_unique<Node>();
      n->kind = Node::Kind::unary;
      n->op = t.text;
      n->first = pos_ - 1;
      // 101 is just above + and -, so the sign covers products but not sums: -a + b is (-a) + b,
      // while -a*b is -(a*b).
      if (Problem p = expression(101, n->left)) return p;
      n->last =
          n->left->last;  // NOLINT(clang-analyzer-cplusplus.Move): set when expression succeeds
      out = std::move(n);
      return {};
    }
    return atom(out);
  }

  Problem atom(std::unique_ptr<Node>& out) {
    const Token& t = t_[pos_];
    if (is_op(t, "(")) {
      const std::size_t open = pos_++;
      if (Problem p = expression(0, out)) return p;
      if (!is_op(t_[pos_], ")")) return unclosed(open);
      ++pos_;
      out->first = open;
      out->last = pos_;
      return {};
    }
    if (t.kind == Token::Kind::end)
      return refused("a term is missing at the end of " + shown(text_));
    if (t.kind == Token::Kind::op) {
      if (t.text == ")") return refused("a \")\" with no \"(\" before it in " + shown(text_));
      return refused("a term is missing before " + shown(t.text) + " in " +
                     shown(text_.substr(t.at)));
    }
    auto n = std::make_unique<Node>();
    n->first = pos_++;
    if (t.kind == Token::Kind::name && is_op(t_[pos_], "(")) {
      // A call: its tokens up to the matching parenthesis.
      const std::size_t open = pos_;
      // Only parentheses are counted here and other operators are passed over, so the plus in I(a
      // + b) does not split the formula into two terms.
      int depth = 0;
      for (; t_[pos_].kind != Token::Kind::end; ++pos_) {
        if (is_op(t_[pos_], "(")) ++depth;
        if (is_op(t_[pos_], ")") && --depth == 0) break;
      }
      // The break leaves the depth at 0, so a larger value means that the end token was reached
      // first.
      if (depth != 0) return unclosed(open);
      ++pos_;
    }
    n->last = pos_;
    out = std::move(n);
    return {};
  }

  Problem unclosed(std::size_t open) const {
    std::size_t from = open;
    // Steps back over a function's name so that the message starts with log(x and not with (x.
    if (from > 0 && t_[from - 1].kind == Token::Kind::name) --from;
    return refused("the parenthesis opened in " + shown(text_.substr(t_[from].at)) +
                   " is not closed");
  }

  std::string_view text_;
  const std::vector<Token>& t_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

// An expression over columns, from tokens [b, e) (Python's precedence:
// + - below * / below unary signs below ** ^, which is right-associative).
class ExprParser {
 public:
  // Builds the Expr tree for a stretch of tokens inside one call, from sum() down through
  // product() and signed_value() to primary(). The stretch ends at `e`, not at an end token, so
  // reads are checked against end_. `term` is held by reference for the messages and must outlive
  // the parser.
  ExprParser(const std::vector<Token>& t, std::size_t b, std::size_t e, const std::string& term)
      : t_(t), pos_(b), end_(e), term_(term) {}

  Problem whole(std::shared_ptr<const Expr>& out) {
    if (Problem p = sum(out)) return p;
    // A long x + x + ... is parsed by a loop but gives a tree as deep as it has operators, and
    // evaluation recurses over that tree. Signs and calls are not counted here; the nesting limit
    // bounds them.
    if (operations_ > MAX_OPERATIONS) {
      return bad("more than " + std::to_string(MAX_OPERATIONS) + " operations in one term");
    }
    // sum() stops at the first token it cannot use, so anything left over, such as a second name
    // after a value, is refused here.
    if (pos_ != end_) return bad("unexpected " + shown(t_[pos_].text));
    return {};
  }

 private:
  Problem bad(const std::string& what) const {
    return refused("the term " + shown(term_) + ": " + what);
  }
  bool at_op(std::string_view op) const { return pos_ < end_ && is_op(t_[pos_], op); }

  std::shared_ptr<const Expr> binary(Expr::Kind k, std::shared_ptr<const Expr> a,
                                     std::shared_ptr<const Expr> b) {
    ++operations_;
    auto e = std::make_shared<Expr>();
    e->kind = k;
    e->args = {std::move(a), std::move(b)};
    return e;
  }

  Problem sum(std::shared_ptr<const Expr>& out) {
    if (Problem p = product(out)) return p;
    // The loop hangs what it has so far on the left of the new node, so a - b - c is (a - b) - c.
    while (at_op("+") || at_op("-")) {
      const Expr::Kind k = t_[pos_++].text == "+" ? Expr::Kind::add : Expr::Kind::subtract;
      std::shared_ptr<const Expr> r;
      if (Problem p = product(r)) return p;
      out = binary(k, out, r);
    }
    return {};
  }
  Problem product(std::shared_ptr<const Expr>& out) {
    if (Problem p = signed_value(out)) return p;
    while (at_op("*") || at_op("/")) {
      const Expr::Kind k = t_[pos_++].text == "*" ? Expr::Kind::multiply : Expr::Kind::divide;
      std::shared_ptr<const Expr> r;
      if (Problem p = signed_value(r)) return p;
      out = binary(k, out, r);
    }
    return {};
  }
  Problem signed_value(std::shared_ptr<const Expr>& out) {
    // Parentheses, call arguments, signs and exponents all come back through this method, so one
    // counter bounds the recursion of the whole parser.
    if (++depth_ > MAX_NESTING)
      return bad("nested more than " + std::to_string(MAX_NESTING) + " deep");
    Problem p = signed_value_at_depth(out);
    --depth_;
    return p;
  }
  Problem signed_value_at_depth(std::shared_ptr<const Expr>& out) {
    if (at_op("-") || at_op("+")) {
      const bool minus = t_[pos_++].text == "-";
      // The operand takes in a following power, so -x**2 is -(x**2), as in Python. A plus sign
      // leaves no node behind.
      if (Problem p = signed_value(out)) return p;
      if (minus) {
        auto e = std::make_shared<Expr>();
        e->kind = Expr::Kind::negate;
        e->args = {out};
        out = e;
      }
      return {};
    }
    if (Problem p = primary(out)) return p;
    if (at_op("**") || at_op("^")) {
      ++pos_;
      std::shared_ptr<const Expr> r;
      // Reading the exponent as a signed value makes powers group from the right and lets a sign
      // follow: 2**3**2 is 2**9 = 512, and x**-1 is accepted.
      if (Problem p = signed_value(r)) return p;
      out = binary(Expr::Kind::power, out, r);
    }
    return {};
  }
  Problem primary(std::shared_ptr<const Expr>& out) {
    if (pos_ >= end_) return bad("a value is missing at its end");
    const Token& t = t_[pos_];
    if (is_op(t, "(")) {
      ++pos_;
      if (Problem p = sum(out)) return p;
      if (!at_op(")")) return bad("a parenthesis is not closed");
      ++pos_;
      return {};
    }
    if (t.kind == Token::Kind::number) {
      auto e = std::make_shared<Expr>();
      e->kind = Expr::Kind::number;
      e->value = std::strtod(t.text.c_str(), nullptr);
      // strtod gives infinity for a number too large for a double, such as 1e999, and that must
      // not enter the tree as a constant.
      if (!std::isfinite(e->value)) return bad("the number " + shown(t.text) + " is out of range");
      ++pos_;
      out = e;
      return {};
    }
    // Must come before the test for a call, where Q would be looked up as a function and refused.
    if (std::string name; pos_ + 4 <= end_ && quoted_name(t_, pos_, pos_ + 4, name)) {
      auto e = std::make_shared<Expr>();
      e->kind = Expr::Kind::column;
      e->column = name;
      pos_ += 4;
      out = e;
      return {};
    }
    if (t.kind == Token::Kind::name && pos_ + 1 < end_ && is_op(t_[pos_ + 1], "(")) {
      const std::string& fname = t.text;
      pos_ += 2;
      std::shared_ptr<const Expr> arg;
      if (Problem p = sum(arg)) return p;
      if (at_op(",")) return bad("the function " + shown(fname) + " takes one argument");
      if (!at_op(")")) return bad("a parenthesis is not closed");
      ++pos_;
      // I() shields its argument from the formula's own operators and adds nothing to the value,
      // so no node is made for it.
      if (fname == "I") {
        out = arg;
        return {};
      }
      const formula_detail::Function* f = formula_detail::function_named(fname);
      if (f == nullptr) {
        return bad("calls the function " + shown(fname) +
                   ", which is not known here; the functions are " +
                   std::string(formula_detail::KNOWN_FUNCTIONS));
      }
      auto e = std::make_shared<Expr>();
      e->kind = Expr::Kind::call;
      // The pointer leads into the constant function table, so the node does not own it.
      e->function = f;
      e->args = {arg};
      out = e;
      return {};
    }
    if (t.kind == Token::Kind::name || t.kind == Token::Kind::backquoted) {
      auto e = std::make_shared<Expr>();
      e->kind = Expr::Kind::column;
      e->column = column_name(t);
      ++pos_;
      out = e;
      return {};
    }
    return bad("unexpected " + shown(t.text));
  }

  const std::vector<Token>& t_;
  std::size_t pos_;
  std::size_t end_;
  const std::string& term_;
  int depth_ = 0;
  std::size_t operations_ = 0;
};

// ------------------------------------------------------------ term algebra

using Term = std::vector<std::size_t>;  // factor indices, each once, in the order written
constexpr std::size_t DOT = static_cast<std::size_t>(-1);
// A power past the number of terms adds nothing; this bounds the work.
constexpr long MAX_POWER = 64;
// The most terms a formula may expand to, and factors a term may hold
// (its coding looks at every subset of its factors).
constexpr std::size_t MAX_TERMS = std::size_t{1} << 16;
constexpr std::size_t MAX_TERM_FACTORS = 16;

// Terms in the order first added, each once (a term is its set of factors).
class TermList {
 public:
  void add(const Term& t) {
    // The sorted key decides whether the term is new, while the list keeps it as written: after
    // a:b, adding b:a changes nothing.
    if (keys_.insert(key(t)).second) list_.push_back(t);
  }
  void add_all(const TermList& other) {
    for (const Term& t : other.list_) add(t);
  }
  bool has(const Term& t) const { return keys_.count(key(t)) != 0; }
  // Leaves out every term of `other`.
  void remove_all(const TermList& other) {
    std::vector<Term> kept;
    // The keys are built anew with the list, because a key left behind would make add() ignore the
    // same term if it came again later in the formula.
    keys_.clear();
    for (Term& t : list_) {
      if (!other.has(t)) {
        // The key has to be taken before the term is moved out on the next line.
        keys_.insert(key(t));
        kept.push_back(std::move(t));
      }
    }
    list_ = std::move(kept);
  }
  const std::vector<Term>& terms() const { return list_; }

 private:
  // Takes the term by value, so sorting does not disturb the written order of the caller's
  // factors.
  static Term key(Term t) {
    std::sort(t.begin(), t.end());
    return t;
  }
  std::vector<Term> list_;
  std::set<Term> keys_;
};

// The union of two terms, those of `a` first: a:b joined with b:c is a:b:c, and a joined with
// itself is a.
Term joined(const Term& a, const Term& b) {
  Term t = a;
  for (const std::size_t f : b) {
    if (std::find(t.begin(), t.end(), f) == t.end()) t.push_back(f);
  }
  return t;
}

bool has_dot(const Term& t) { return std::find(t.begin(), t.end(), DOT) != t.end(); }

// What one node of the formula stands for: its terms and what it says of the intercept. `literal`
// marks a 1 or 0 standing alone, which is what a minus sign may turn round.
struct Terms {
  TermList list;
  int intercept = 0;  // +1 added, -1 removed, 0 not said
  std::string removed_by;
  bool literal = false;  // a bare 1 or 0
};

// What the parts of a formula share while its terms are built: the
// columns named and the factors met.
struct Seen {
  // The builders of the response and of the right side share this, so a column that both name is
  // listed once.
  std::set<std::string> columns;
  std::map<std::string, std::size_t> factors;  // by name and kind
};

// Turns the tree into term lists from the leaves up. Factors, columns and offsets are entered in
// the formula as their atoms are met, so those of a term removed later by a minus stay listed. The
// parser and the token vector must belong together, because the nodes index those tokens.
class Builder {
 public:
  Builder(const Parser& parser, const std::vector<Token>& tokens, ModelFormula& f, Seen& seen)
      : parser_(parser), t_(tokens), f_(f), seen_(seen) {}

  Problem terms(const Node& n, Terms& out) {
    out = Terms{};
    if (n.kind == Node::Kind::atom) return atom(n, out);
    if (n.kind == Node::Kind::unary) {
      Terms x;
      if (Problem p = terms(*n.left, x)) return p;
      if (n.op == "+") {
        out = std::move(x);
        return {};
      }
      if (!x.literal) {
        return refused("a minus sign before " + shown(parser_.source(*n.left)) +
                       " removes nothing: it goes before 1 or 0 alone, or between terms");
      }
      // The sign reverses the number: -1 removes the intercept and -0 adds it.
      out.intercept = x.intercept > 0 ? -1 : +1;
      if (out.intercept < 0) out.removed_by = parser_.source(n);
      return {};
    }
    if (n.op == "+" || n.op == "-") {
      // A chain a + b - c ...: its left spine taken in order, the terms
      // gathered in place.
      std::vector<const Node*> chain;
      const Node* at = &n;
      while (at->kind == Node::Kind::binary && (at->op == "+" || at->op == "-")) {
        chain.push_back(at);
        at = at->left.get();
      }
      // The chain was gathered from the outermost operator inwards, so it is applied in reverse,
      // starting from the leftmost operand. For a + b - c that is a, then + b, then - c; a minus
      // removes only what came before it.
      if (Problem p = terms(*at, out)) return p;
      for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        Terms r;
        if (Problem p = terms(*(*it)->right, r)) return p;
        sum((*it)->op == "+", *(*it)->right, r, out);
      }
      return {};
    }
    Terms l, r;
    if (Problem p = terms(*n.left, l)) return p;
    // Leaves before the right side is built, because atom() would refuse an exponent such as 2 as
    // a term.
    if (n.op == "**") return power(n, l, out);
    if (Problem p = terms(*n.right, r)) return p;
    if (l.intercept != 0 || r.intercept != 0) return in_interaction(n);
    if (n.op == ":") return interaction(n, l.list, r.list, out.list);
    if (n.op == "*") {
      // a*b is a + b + a:b, the operands' own terms first: (a + b)*c gives a, b, c, a:c, b:c.
      out.list = l.list;
      out.list.add_all(r.list);
      return interaction(n, l.list, r.list, out.list);
    }
    // a / b: a, and every factor of a with each term of b.
    out.list = l.list;
    // All factors of the left side are joined into one term first, so (a + b)/c gives a, b and
    // a:b:c, not a:c and b:c.
    Term all;
    for (const Term& t : l.list.terms()) all = joined(all, t);
    for (const Term& t : r.list.terms()) {
      if (has_dot(all) || has_dot(t)) return dot_in(n);
      Term both = joined(all, t);
      if (both.size() > MAX_TERM_FACTORS) {
        return refused("a term of " + shown(parser_.source(n)) + " would hold more than " +
                       std::to_string(MAX_TERM_FACTORS) + " factors");
      }
      out.list.add(both);
    }
    return {};
  }

  // `out` + `r` (plus) or `out` - `r`, `right` the node `r` came from.
  void sum(bool plus, const Node& right, const Terms& r, Terms& out) const {
    // A sum is no longer a bare number, so a minus sign in front of it is refused in terms().
    out.literal = false;
    // The token before a right operand is its operator, so the text begins with the sign, as in "-
    // 1".
    const std::string written = parser_.source(right.first - 1, right.last);  // with its sign
    if (plus) {
      out.list.add_all(r.list);
      if (r.intercept != 0) {
        // The last word on the intercept wins: 0 + a + 1 keeps it. A part that says nothing has 0
        // and leaves the earlier choice alone.
        out.intercept = r.intercept;
        out.removed_by = r.literal ? written : r.removed_by;
      }
      return;
    }
    if (r.literal) {
      // Subtracting 1 removes the intercept, and subtracting 0 puts it back and clears the note of
      // what removed it.
      out.intercept = r.intercept > 0 ? -1 : +1;
      out.removed_by = out.intercept < 0 ? written : "";
      return;
    }
    out.list.remove_all(r.list);
  }

  // (a + b + ...)^k: every term of up to k of them.
  Problem power(const Node& n, const Terms& l, Terms& out) {
    if (l.intercept != 0) return in_interaction(n);
    const Token& power = t_[n.right->first];
    // The token is tested character by character, as 1.5 and 1e2 are number tokens too.
    if (n.right->kind != Node::Kind::atom || power.kind != Token::Kind::number ||
        power.text.find_first_not_of("0123456789") != std::string::npos || power.text == "0") {
      return refused("the power in " + shown(parser_.source(n)) +
                     " must be a whole number, 1 or more");
    }
    // strtol gives the largest long for a number too big for one, which does no harm since the
    // loop also stops at MAX_POWER.
    const long times = std::strtol(power.text.c_str(), nullptr, 10);
    out.list = l.list;
    TermList big = l.list;
    for (long i = 1; i < times && i < MAX_POWER; ++i) {
      TermList next;
      // Each pass joins the original terms with the products so far, and joined() drops repeated
      // factors. (a + b)^5 gains a:b in the first pass and nothing in the second, where the loop
      // ends.
      if (Problem p = interaction(n, l.list, big, next)) return p;
      big = std::move(next);
      const std::size_t before = out.list.terms().size();
      out.list.add_all(big);
      // Once a power adds no term, no higher one does.
      if (out.list.terms().size() == before) break;
    }
    return {};
  }

 private:
  Problem in_interaction(const Node& n) const {
    return refused("the intercept (1 or 0) cannot be part of " + shown(parser_.source(n)));
  }
  Problem dot_in(const Node& n) const {
    return refused("'.' stands for columns as terms of their own and cannot be part of " +
                   shown(parser_.source(n)));
  }

  // Every term of `a` with every term of `b`, added to `out`.
  Problem interaction(const Node& n, const TermList& a, const TermList& b, TermList& out) const {
    // Checked before the loops so that two long lists are refused without first forming all their
    // products. The later check on `out` is still needed, since for a*b it already holds the
    // operands' terms.
    if (a.terms().size() * b.terms().size() > MAX_TERMS) return too_many(n);
    for (const Term& x : a.terms()) {
      for (const Term& y : b.terms()) {
        if (has_dot(x) || has_dot(y)) return dot_in(n);
        Term t = joined(x, y);
        if (t.size() > MAX_TERM_FACTORS) {
          return refused("a term of " + shown(parser_.source(n)) + " would hold more than " +
                         std::to_string(MAX_TERM_FACTORS) + " factors");
        }
        out.add(t);
        if (out.terms().size() > MAX_TERMS) return too_many(n);
      }
    }
    return {};
  }

  Problem too_many(const Node& n) const {
    return refused(shown(parser_.source(n)) + " expands to more than " + std::to_string(MAX_TERMS) +
                   " terms");
  }

  // The index of a factor among those met (the same name and kind: the
  // same factor).
  std::size_t factor_index(ModelFactor factor) {
    // The name alone would not do: a column backquoted as `C(a)` has the same name as the call
    // C(a). The kind and the column keep the two apart.
    const std::string key = factor.name + '\n' + (factor.categorical ? "C" : "N") + factor.column;
    // The number of factors so far is the index a new one will get. It is pushed only when the key
    // is new, so stored indices and positions in f_.factors agree.
    const auto [it, fresh] = seen_.factors.emplace(key, f_.factors.size());
    if (fresh) f_.factors.push_back(std::move(factor));
    return it->second;
  }

  void named(const std::string& column) {
    // Columns are listed once, in the order first named; parse() builds the response first, so its
    // columns lead.
    if (seen_.columns.insert(column).second) f_.columns.push_back(column);
  }

 public:
  // A factor from the tokens of an atom (a column, a call).
  Problem factor(const Node& n, ModelFactor& out, bool& offset) {
    offset = false;
    out = ModelFactor{};
    const Token& t = t_[n.first];
    // The callers have already refused numbers and strings, so a lone token is a name or a
    // backquoted name.
    if (n.last == n.first + 1) {
      out.name = column_name(t);
      out.column = out.name;
      auto e = std::make_shared<Expr>();
      e->kind = Expr::Kind::column;
      e->column = out.column;
      out.expr = e;
      named(out.column);
      return {};
    }
    const std::string term = parser_.source(n);
    // The name has patsy's spacing, so log( x+1 ) and log(x + 1) are one factor. Messages use the
    // source as written.
    out.name = pretty(t_, n.first, n.last);
    const std::string& fname = t.text;
    // The arguments: tokens between the outer parentheses, split at commas
    // outside inner ones.
    std::vector<std::pair<std::size_t, std::size_t>> args;
    // Skips the function's name and its opening parenthesis; the loop below stops short of the
    // closing one.
    std::size_t from = n.first + 2;
    int depth = 0;
    for (std::size_t i = n.first + 2; i + 1 < n.last; ++i) {
      if (is_op(t_[i], "(")) ++depth;
      if (is_op(t_[i], ")")) --depth;
      if (depth == 0 && is_op(t_[i], ",")) {
        args.emplace_back(from, i);
        from = i + 1;
      }
    }
    // Entered even for a call with nothing between its parentheses, so args has at least one
    // range; that empty range is refused just below.
    args.emplace_back(from, n.last - 1);
    for (const auto& [b, e] : args) {
      if (b == e) return refused("the term " + shown(term) + " has an empty argument");
    }
    // The factor keeps the name Q('x') while its column is x, a difference is_plain_formula()
    // looks at.
    if (std::string name; quoted_name(t_, n.first, n.last, name)) {
      // Q('name'): a column, as patsy quotes a name.
      out.column = name;
      auto e = std::make_shared<Expr>();
      e->kind = Expr::Kind::column;
      e->column = name;
      out.expr = e;
      named(name);
      return {};
    }
    if (fname == "C" || fname == "factor") {
      const auto [b, e] = args[0];
      std::string name;
      if (!quoted_name(t_, b, e, name)) {
        if (e != b + 1 ||
            (t_[b].kind != Token::Kind::name && t_[b].kind != Token::Kind::backquoted)) {
          return refused("the term " + shown(term) + ": " + fname +
                         "() codes a column as a factor; name the column");
        }
        name = column_name(t_[b]);
      }
      out.categorical = true;
      out.column = name;
      named(out.column);
      if (args.size() > 2 || (fname == "factor" && args.size() > 1)) {
        return refused("the term " + shown(term) + ": " + fname + "() takes a column" +
                       (fname == "C" ? " and a coding, Treatment(reference=LEVEL)" : ""));
      }
      if (args.size() == 2) {
        // Treatment, Treatment(), Treatment(L), Treatment(reference=L).
        const auto [cb, ce] = args[1];
        bool ok = t_[cb].kind == Token::Kind::name && t_[cb].text == "Treatment";
        if (ok && ce > cb + 1) {
          // The length is tested before the parentheses: Treatment() has three tokens and is the
          // shortest form with them. Treatment with nothing after it skips this block and stays
          // accepted.
          ok = ce >= cb + 3 && is_op(t_[cb + 1], "(") && is_op(t_[ce - 1], ")");
          std::size_t v = cb + 2;
          const std::size_t inner_end = ce - 1;
          // False for Treatment(), which is a valid coding that names no reference level.
          if (ok && v < inner_end) {
            if (t_[v].kind == Token::Kind::name && t_[v].text == "reference" && v + 1 < inner_end &&
                is_op(t_[v + 1], "=")) {
              v += 2;
            }
            const bool negative = v < inner_end && is_op(t_[v], "-");
            if (negative) ++v;
            // Exactly one token may remain, and a minus sign may stand only before a number. In
            // Treatment(reference=-1) `v` passes "reference", "=" and "-" and ends on 1, the last
            // token before the parenthesis.
            ok = v + 1 == inner_end && (t_[v].kind == Token::Kind::number ||
                                        (t_[v].kind == Token::Kind::string && !negative));
            if (ok) {
              out.has_reference = true;
              // The level is stored as text: a string without its quotes, a number as written with
              // its sign, so -1 gives "-1".
              out.reference = t_[v].kind == Token::Kind::string
                                  ? t_[v].text.substr(1, t_[v].text.size() - 2)
                                  : (negative ? "-" : "") + t_[v].text;
            }
          }
        }
        if (!ok) {
          return refused(
              "the term " + shown(term) +
              ": the coding of a factor is Treatment or Treatment(reference=LEVEL), not " +
              shown(parser_.source(cb, ce)));
        }
      }
      return {};
    }
    if (fname == "poly") {
      // poly(expr, k): the orthogonal polynomials of degree 1 to k.
      const bool whole = args.size() == 2 && args[1].second == args[1].first + 1 &&
                         t_[args[1].first].kind == Token::Kind::number;
      // When the degree is not a lone number token, `k` is empty and the test below refuses the
      // term. That test also allows at most three digits, all decimal, before std::stoi is called,
      // so the conversion cannot throw.
      const std::string& k = whole ? t_[args[1].first].text : std::string();
      if (!whole || k.empty() || k.size() > 3 ||
          !std::all_of(k.begin(), k.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
          std::stoi(k) < 1 || std::stoi(k) > MAX_POLY_DEGREE) {
        return refused("the term " + shown(term) +
                       ": poly() takes a numeric expression and a degree, a whole number from 1 "
                       "to " +
                       std::to_string(MAX_POLY_DEGREE) + " (poly(x, 2))");
      }
      std::shared_ptr<const Expr> e;
      ExprParser ep(t_, args[0].first, args[0].second, term);
      if (Problem p = ep.whole(e)) return p;
      std::vector<std::string> cols;
      formula_detail::columns_of(*e, cols);
      for (const std::string& c : cols) named(c);
      // A constant such as poly(3, 2) parses well enough and has to be refused here.
      if (cols.empty()) {
        return refused("the term " + shown(term) +
                       " names no column: its value would be the same for every record");
      }
      out.poly_degree = std::stoi(k);
      out.expr = e;
      return {};
    }
    // Settled before the expression is parsed, so an unknown function or a wrong number of
    // arguments is reported for the term as a whole.
    const bool known =
        fname == "I" || fname == "offset" || formula_detail::function_named(fname) != nullptr;
    if (known && args.size() != 1) {
      return refused("the term " + shown(term) + ": " + shown(fname) + " takes one argument");
    }
    std::shared_ptr<const Expr> e;
    if (known) {
      // The whole call, as an expression (offset's argument alone).
      const std::size_t b = fname == "offset" ? args[0].first : n.first;
      // ExprParser does not know offset and would refuse it, so it is given the argument alone.
      // Other calls are passed whole, so that log(x) gets its call node.
      const std::size_t end = fname == "offset" ? args[0].second : n.last;
      ExprParser ep(t_, b, end, term);
      if (Problem p = ep.whole(e)) return p;
    } else {
      return refused("the term " + shown(term) + " calls the function " + shown(fname) +
                     ", which is not known here; the functions are " +
                     std::string(formula_detail::KNOWN_FUNCTIONS));
    }
    offset = fname == "offset";
    std::vector<std::string> cols;
    formula_detail::columns_of(*e, cols);
    for (const std::string& c : cols) named(c);
    if (cols.empty()) {
      return refused("the term " + shown(term) +
                     " names no column: its value would be the same for every record");
    }
    // I(x) and offset(x) come down to a bare column and record it. log(x) also reads one column,
    // but its values are not that column's, so it is left out.
    if (cols.size() == 1 && e->kind == Expr::Kind::column) out.column = cols[0];
    out.expr = e;
    return {};
  }

 private:
  Problem atom(const Node& n, Terms& out) {
    const Token& t = t_[n.first];
    if (n.last == n.first + 1 && t.kind == Token::Kind::number) {
      if (t.text == "1" || t.text == "0") {
        out.literal = true;
        out.intercept = t.text == "1" ? +1 : -1;
        if (out.intercept < 0) out.removed_by = "0";
        return {};
      }
      return refused("the number " + shown(t.text) +
                     " is not a term (1 keeps the intercept, 0 removes it)");
    }
    if (t.kind == Token::Kind::string) {
      return refused("the text " + shown(t.text) +
                     " is not a term (put a column name in backquotes)");
    }
    if (n.last == n.first + 1 && t.kind == Token::Kind::name && t.text == ".") {
      if (!f_.every_other) {
        f_.every_other = true;
      }
      // The dot enters the list as a term of its own, so its place among the others is kept until
      // parse() reads it.
      out.list.add({DOT});
      return {};
    }
    ModelFactor factor;
    bool offset = false;
    if (Problem p = this->factor(n, factor, offset)) return p;
    if (offset) {
      // An offset is stored apart and gives no term: a + offset(x) has the single term a.
      f_.offsets.push_back(std::move(factor));
      return {};
    }
    out.list.add({factor_index(std::move(factor))});
    return {};
  }

  const Parser& parser_;
  const std::vector<Token>& t_;
  ModelFormula& f_;
  Seen& seen_;
};

Problem parse(std::string_view text, ModelFormula& formula);

}  // namespace

Problem parse_model_formula(std::string_view text, ModelFormula& formula) {
  // The strings, vectors and maps used below throw when storage runs out; this turns that into a
  // Problem. The caller's formula is unchanged then, as parse() assigns it last.
  try {
    return parse(text, formula);
  } catch (const std::bad_alloc&) {
    return {Status::no_storage, "formula: cannot obtain storage for its terms"};
  } catch (const std::length_error&) {
    return {Status::no_storage, "formula: cannot obtain storage for its terms"};
  }
}

namespace {

Problem parse(std::string_view text, ModelFormula& formula) {
  ModelFormula f;
  f.text = std::string(text);
  std::vector<Token> tokens;
  if (Problem p = tokenize(text, tokens)) return p;
  std::size_t tildes = 0;
  // Counts tokens, not characters, so a "~" inside quotes or backquotes does not count.
  for (const Token& t : tokens) tildes += is_op(t, "~") ? 1 : 0;
  if (tildes > 1) return refused("more than one '~' in " + shown(text));
  if (tildes == 0) return refused(shown(text) + " has no '~' (write it as \"response ~ a + b\")");
  Parser parser(text, tokens);
  if (is_op(tokens[0], "~")) return refused(shown(text) + " names no response before '~'");
  std::unique_ptr<Node> left;
  if (Problem p = parser.expression(0, left)) return p;
  std::size_t at = parser.position();
  // With exactly one "~" in the tokens, expression() has to stop there; stopping sooner means that
  // something stands between the response and the "~".
  if (!is_op(tokens[at], "~")) {
    if (is_op(tokens[at], ")")) return refused("a \")\" with no \"(\" before it in " + shown(text));
    return refused("the response " + shown(parser.source(0, at + 1)) +
                   " is not one column or function of columns");
  }
  if (tokens[at + 1].kind == Token::Kind::end)
    return refused(shown(text) + " has no terms after '~'");
  Seen seen;
  Builder builder(parser, tokens, f, seen);
  // The response: one column or function of columns.
  {
    bool offset = false;
    const Token& t = tokens[left->first];
    const bool one_atom = left->kind == Node::Kind::atom &&
                          (t.kind == Token::Kind::name || t.kind == Token::Kind::backquoted);
    if (!one_atom) {
      return refused(
          "the response " + shown(parser.source(*left)) +
          " is not a column name or a function of columns (put a name with other characters in backquotes)");
    }
    // Calls factor() directly and not terms(), so the response is stored in its own field and not
    // among the factors, while its columns are still listed.
    if (Problem p = builder.factor(*left, f.response, offset)) return p;
    if (offset || f.response.categorical || f.response.poly_degree > 0) {
      return refused("the response " + shown(parser.source(*left)) +
                     " must be a number: a column or a function of columns");
    }
  }
  // The terms.
  std::vector<Token> right(tokens.begin() + static_cast<std::ptrdiff_t>(at) + 1, tokens.end());
  // The copied tokens keep their byte positions in the whole formula, so this parser too is given
  // the whole text. The copy includes the end token the parser needs.
  Parser rparser(text, right);
  std::unique_ptr<Node> rhs;
  if (Problem p = rparser.expression(0, rhs)) return p;
  // Anything but the end here is a token no operator joins to what came before, such as the b in y
  // ~ a b.
  if (right[rparser.position()].kind != Token::Kind::end) {
    const Token& t = right[rparser.position()];
    if (is_op(t, ")")) return refused("a \")\" with no \"(\" before it in " + shown(text));
    return refused("unexpected " + shown(t.text) + " in " + shown(text.substr(t.at)));
  }
  // A second builder is needed because the new nodes index `right`, not `tokens`; the formula and
  // the record of what was seen carry on.
  Builder rbuilder(rparser, right, f, seen);
  Terms terms;
  if (Problem p = rbuilder.terms(*rhs, terms)) return p;
  for (const Term& t : terms.list.terms()) {
    if (t.size() == 1 && t[0] == DOT) {
      // The dot is taken out and the number of terms before it is noted: y ~ a + . + b gives the
      // terms a and b and position 1.
      f.every_other_position = f.terms.size();
      continue;
    }
    f.terms.push_back({t});
  }
  // An intercept not mentioned has the value 0 and is kept, so only an explicit removal turns it
  // off.
  f.has_intercept = terms.intercept >= 0;
  if (!f.has_intercept) f.intercept_removed_by = terms.removed_by;
  // The result is handed over only once everything has succeeded; on a problem the caller's
  // formula stays as it was.
  formula = std::move(f);
  return {};
}

}  // namespace

ModelFormula formula_of_columns(const std::string& response,
                                const std::vector<std::string>& covariates) {
  // Fills in the same structure without going through the text, so names with spaces or operators
  // in them need no backquotes.
  ModelFormula f;
  const auto column = [](const std::string& name) {
    ModelFactor x;
    x.name = x.column = name;
    auto e = std::make_shared<Expr>();
    e->kind = Expr::Kind::column;
    e->column = name;
    x.expr = e;
    return x;
  };
  f.response = column(response);
  f.columns.push_back(response);
  // Starting with the response leaves out a covariate of the same name, and repeated covariates
  // are passed over in the loop.
  std::set<std::string> seen = {response};
  for (const std::string& c : covariates) {
    if (!seen.insert(c).second) continue;
    f.columns.push_back(c);
    f.factors.push_back(column(c));
    // Taken after the push, so the index is that of the factor just added.
    f.terms.push_back({{f.factors.size() - 1}});
  }
  return f;
}

bool is_plain_formula(const ModelFormula& f) {
  // y ~ a + b is plain. A removed intercept, an offset, an interaction, C(a) or log(a) makes the
  // answer false; I(x) and poly(x, 2) do too, since their names differ from the column's.
  if (!f.has_intercept || !f.offsets.empty()) return false;
  // A column by its own name (not Q('name')).
  const auto column = [](const ModelFactor& x) {
    return !x.categorical && x.expr != nullptr && x.expr->kind == Expr::Kind::column &&
           x.name == x.column;
  };
  if (!column(f.response)) return false;
  for (const ModelTerm& t : f.terms) {
    if (t.factors.size() != 1 || !column(f.factors[t.factors[0]])) return false;
  }
  return true;
}

}  // namespace skewreg
