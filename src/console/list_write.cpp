// List-directed write: one blank as line control, then each item in its
// field (a text as itself, an integer in I12, a double in G25.15 with a
// three-digit D exponent), with the record broken before an item that would
// end beyond column 81.
#include <type_traits>

#include "internal.hpp"

namespace console {

namespace {

constexpr int kIntegerWidth = 12;
constexpr int kRealWidth = 25;
constexpr int kRealDigits = 15;
constexpr int kRealExponentDigits = 3;
// The record length 80 plus the line-control position.
constexpr std::int64_t kLineLimit = 81;

// Begins a new record when the item of `width` would not end by column 81,
// unless the record holds nothing but its line control.
void make_room(Console::State& s, std::int64_t width) {
  if (s.position > 1 && s.position + width > kLineLimit) {
    detail::end_record(s);
    detail::place(s, " ");
  }
}

void put_text(Console::State& s, std::string_view t) {
  make_room(s, static_cast<std::int64_t>(t.size()));
  detail::place(s, t);
}

void put_integer(Console::State& s, std::int32_t v) {
  char field[kIntegerWidth];
  detail::edit_int(field, kIntegerWidth, -1, v);
  make_room(s, kIntegerWidth);
  detail::place(s, std::string_view(field, kIntegerWidth));
}

void put_real(Console::State& s, double x) {
  char field[kRealWidth];
  detail::edit_general(field, kRealWidth, kRealDigits, kRealExponentDigits, 'D', x);
  make_room(s, kRealWidth);
  detail::place(s, std::string_view(field, kRealWidth));
}

}  // namespace

void write_list(Console& c, std::span<const Item> items) {
  Console::State& s = c.state();
  detail::begin_write(s);
  detail::place(s, " ");
  for (const Item& item : items) {
    std::visit(
        [&s](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string_view>) {
            put_text(s, v);
          } else if constexpr (std::is_same_v<T, std::int32_t>) {
            put_integer(s, v);
          } else if constexpr (std::is_same_v<T, double>) {
            put_real(s, v);
          } else if constexpr (std::is_same_v<T, std::span<const double>>) {
            for (double x : v) put_real(s, x);
          } else {
            for (std::int32_t n : v) put_integer(s, n);
          }
        },
        item);
  }
  detail::end_write(s, Advance::yes);
}

}  // namespace console
