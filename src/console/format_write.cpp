// Formatted write: walks the compiled operations alongside the items. Each
// data edit takes the next item; at the final parenthesis with items left the
// record ends and the format resumes at its last outermost group; the write
// ends at the final parenthesis, or at the first data edit, with no item
// left.
#include <type_traits>

#include "internal.hpp"

namespace console {

namespace {

using Op = Format::Op;
using Kind = Format::Op::Kind;

// One scalar of the output list, arrays taken apart.
struct Scalar {
  enum class Type { text, integer, real } type = Type::text;
  std::string_view text;
  std::int32_t integer = 0;
  double real = 0.0;
};

// Walks the items, arrays standing for their elements.
class Cursor {
 public:
  explicit Cursor(std::span<const Item> items) : items_(items) {}

  bool more() {
    settle();
    return i_ < items_.size();
  }

  Scalar next() {
    settle();
    Scalar s;
    std::visit(
        [this, &s](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string_view>) {
            s.type = Scalar::Type::text;
            s.text = v;
            ++i_;
          } else if constexpr (std::is_same_v<T, std::int32_t>) {
            s.type = Scalar::Type::integer;
            s.integer = v;
            ++i_;
          } else if constexpr (std::is_same_v<T, double>) {
            s.type = Scalar::Type::real;
            s.real = v;
            ++i_;
          } else if constexpr (std::is_same_v<T, std::span<const double>>) {
            s.type = Scalar::Type::real;
            s.real = v[j_++];
          } else {
            s.type = Scalar::Type::integer;
            s.integer = v[j_++];
          }
        },
        items_[i_]);
    ++taken_;
    return s;
  }

  std::size_t taken() const { return taken_; }

 private:
  // Steps past arrays that are used up (or empty).
  void settle() {
    while (i_ < items_.size()) {
      std::size_t n = 0;
      if (const auto* d = std::get_if<std::span<const double>>(&items_[i_])) {
        n = d->size();
      } else if (const auto* k = std::get_if<std::span<const std::int32_t>>(&items_[i_])) {
        n = k->size();
      } else {
        return;
      }
      if (j_ < n) return;
      ++i_;
      j_ = 0;
    }
  }

  std::span<const Item> items_;
  std::size_t i_ = 0;
  std::size_t j_ = 0;
  std::size_t taken_ = 0;
};

const char* type_name(Scalar::Type t) {
  switch (t) {
    case Scalar::Type::text:
      return "a text";
    case Scalar::Type::integer:
      return "an integer";
    default:
      return "a real";
  }
}

// A format error ends the run with an error report; on a line-form console,
// which serves a caller that reports for itself, it is thrown instead.
[[noreturn]] void format_failure(const Console::State& s, const std::string& message) {
  if (s.line_form) throw FormatError(message);
  error_report(message);
}

[[noreturn]] void mismatch(const Console::State& s, char letter, Scalar::Type t) {
  std::string message = "Format error: ";
  message.push_back(letter);
  message.append(" edit descriptor cannot write ");
  message.append(type_name(t));
  message.append(" item");
  format_failure(s, message);
}

// Writes one item under a data edit.
void edit_item(Console::State& s, const Op& op, const Scalar& v) {
  char field[detail::kMaxWidth];
  const int w = op.w;
  switch (op.kind) {
    case Kind::edit_a:
      if (v.type != Scalar::Type::text) mismatch(s, 'A', v.type);
      if (w == 0) {
        detail::place(s, v.text);
        return;
      }
      detail::edit_text(field, w, v.text);
      break;
    case Kind::edit_i:
      if (v.type != Scalar::Type::integer) mismatch(s, 'I', v.type);
      detail::edit_int(field, w, op.d, v.integer);
      break;
    case Kind::edit_f:
      if (v.type != Scalar::Type::real) mismatch(s, 'F', v.type);
      detail::edit_fixed(field, w, op.d, v.real);
      break;
    case Kind::edit_e:
    case Kind::edit_d:
      if (v.type != Scalar::Type::real) mismatch(s, op.kind == Kind::edit_e ? 'E' : 'D', v.type);
      detail::edit_exponential(field, w, op.d, op.e, op.kind == Kind::edit_e ? 'E' : 'D', v.real);
      break;
    default:  // G: integers as Iw, texts as Aw
      if (v.type == Scalar::Type::real) {
        detail::edit_general(field, w, op.d, op.e, 'E', v.real);
      } else if (v.type == Scalar::Type::integer) {
        detail::edit_int(field, w, -1, v.integer);
      } else {
        detail::edit_text(field, w, v.text);
      }
      break;
  }
  detail::place(s, std::string_view(field, static_cast<std::size_t>(w)));
}

}  // namespace

void write_formatted(Console& c, const Format& format, std::span<const Item> items,
                     Advance advance) {
  Console::State& s = c.state();
  if (!format.ok()) format_failure(s, "Format error: " + format.error());
  const std::vector<Op>& ops = format.ops();
  detail::begin_write(s);
  Cursor cursor(items);

  struct Level {
    std::int32_t begin;
    std::int32_t left;
  };
  Level stack[80];
  int depth = 0;
  std::size_t taken_at_pass = 0;
  std::size_t pc = 0;
  for (;;) {
    const Op& op = ops[pc];
    switch (op.kind) {
      case Kind::text:
        detail::place(s, op.text);
        ++pc;
        break;
      case Kind::skip:
        s.skip += op.count;
        ++pc;
        break;
      case Kind::slash:
        for (std::int32_t k = 0; k < op.count; ++k) detail::end_record(s);
        ++pc;
        break;
      case Kind::colon:
        if (!cursor.more()) {
          detail::end_write(s, advance);
          return;
        }
        ++pc;
        break;
      case Kind::group_begin:
        stack[depth++] = Level{static_cast<std::int32_t>(pc), op.count};
        ++pc;
        break;
      case Kind::group_end:
        if (--stack[depth - 1].left > 0) {
          pc = static_cast<std::size_t>(stack[depth - 1].begin) + 1;
        } else {
          --depth;
          ++pc;
        }
        break;
      case Kind::end:
        if (!cursor.more()) {
          detail::end_write(s, advance);
          return;
        }
        if (cursor.taken() == taken_at_pass) {
          format_failure(s, "Format error: no edit descriptor for the items left");
        }
        taken_at_pass = cursor.taken();
        detail::end_record(s);
        depth = 0;
        pc = static_cast<std::size_t>(op.link);
        break;
      default:
        for (std::int32_t k = 0; k < op.count; ++k) {
          if (!cursor.more()) {
            detail::end_write(s, advance);
            return;
          }
          edit_item(s, op, cursor.next());
        }
        ++pc;
        break;
    }
  }
}

}  // namespace console
