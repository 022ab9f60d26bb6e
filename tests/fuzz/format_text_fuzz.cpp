// The format compiler and the formatted write. The first byte chooses the
// items (how many, and which values), the rest is the format text. Every
// text is compiled; one that compiles is then written under, with items of
// a type that all its data edits accept, into a console held in memory.
//
// Formats are the program's own texts, not user input, and a format such
// as "(32767(32767(32767('x'))))" asks in earnest for 3.5e13 characters:
// writes whose work, bounded from the compiled operations, would exceed a
// few million steps are not made (the compile still is).
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "console.hpp"

namespace {

using Op = console::Format::Op;
using Kind = console::Format::Op::Kind;

constexpr double kMostWork = 4.0e6;
constexpr std::size_t kMostItems = 7;

const double kReals[] = {0.0,
                         -0.0,
                         1.0,
                         -1234.5678,
                         0.05,
                         123456789.0,
                         -0.99999999999,
                         1e-120,
                         -1e-9,
                         0.5,
                         9.9999999999e99,
                         1e300,
                         4.9e-324,
                         2.5,
                         -2.5,
                         std::numeric_limits<double>::quiet_NaN(),
                         std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::max(),
                         0.125};
const std::int32_t kIntegers[] = {0,
                                  1,
                                  -1,
                                  42,
                                  99999,
                                  -100000,
                                  std::numeric_limits<std::int32_t>::max(),
                                  std::numeric_limits<std::int32_t>::min()};
const std::string_view kTexts[] = {
    "", "a", "Data file: ", "nullty, ifault, det: ", "'\"", "0", "1", "+", "&"};

// An upper bound on the characters and steps of one pass through the
// format: every operation counted as often as its enclosing groups repeat it.
double work_of(const std::vector<Op>& ops) {
  double total = 0.0;
  std::vector<double> factor{1.0};
  for (const Op& op : ops) {
    const double m = factor.back();
    switch (op.kind) {
      case Kind::group_begin:
        factor.push_back(m * op.count);
        total += m;
        break;
      case Kind::group_end:
        if (factor.size() > 1) factor.pop_back();
        total += m;
        break;
      case Kind::text:
        total += m * (1.0 + static_cast<double>(op.text.size()));
        break;
      case Kind::skip:
      case Kind::slash:
        total += m * (1.0 + op.count);
        break;
      case Kind::colon:
      case Kind::end:
        total += m;
        break;
      default:  // data edits
        total += m * op.count * (2.0 + op.w + 32.0);
        break;
    }
  }
  return total;
}

enum class Type { text, integer, real, none };

// A type that every data edit of `ops` accepts (G takes any), or none when
// the edits disagree. `resumes_with_edit` tells whether the part of the
// format where a second pass starts holds a data edit, which a write with
// items left over at the end of a pass needs.
Type common_type(const std::vector<Op>& ops, bool& any_edit, bool& resumes_with_edit) {
  bool text_ok = true;
  bool integer_ok = true;
  bool real_ok = true;
  any_edit = false;
  resumes_with_edit = false;
  const std::size_t resume = static_cast<std::size_t>(ops.back().link);
  for (std::size_t k = 0; k < ops.size(); ++k) {
    const Kind kind = ops[k].kind;
    bool edit = true;
    switch (kind) {
      case Kind::edit_a:
        integer_ok = real_ok = false;
        break;
      case Kind::edit_i:
        text_ok = real_ok = false;
        break;
      case Kind::edit_f:
      case Kind::edit_e:
      case Kind::edit_d:
        text_ok = integer_ok = false;
        break;
      case Kind::edit_g:
        break;
      default:
        edit = false;
        break;
    }
    if (edit) {
      any_edit = true;
      if (k >= resume) resumes_with_edit = true;
    }
  }
  if (real_ok) return Type::real;
  if (integer_ok) return Type::integer;
  if (text_ok) return Type::text;
  return Type::none;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const unsigned choice = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const console::Format format = console::Format::compile(text);
  if (!format.ok()) {
    if (format.error().empty()) __builtin_trap();
    return 0;
  }
  const std::vector<Op>& ops = format.ops();
  if (ops.empty() || ops.back().kind != Kind::end) __builtin_trap();
  for (const Op& op : ops) {
    if (op.link < 0 || static_cast<std::size_t>(op.link) >= ops.size()) __builtin_trap();
  }

  bool any_edit = false;
  bool resumes_with_edit = false;
  const Type type = common_type(ops, any_edit, resumes_with_edit);
  std::size_t count = choice % (kMostItems + 1);
  if (type == Type::none || !any_edit) count = 0;
  if (count > 1 && !resumes_with_edit) count = 1;
  if (work_of(ops) * static_cast<double>(count + 1) > kMostWork) return 0;

  std::vector<console::Item> items;
  for (std::size_t k = 0; k < count; ++k) {
    const unsigned pick = choice / 8 + static_cast<unsigned>(k) * 7;
    switch (type) {
      case Type::real:
        items.emplace_back(kReals[pick % std::size(kReals)]);
        break;
      case Type::integer:
        items.emplace_back(kIntegers[pick % std::size(kIntegers)]);
        break;
      default:
        items.emplace_back(kTexts[pick % std::size(kTexts)]);
        break;
    }
  }
  console::Console c;
  const console::Advance advance =
      (choice & 0x80) != 0 ? console::Advance::no : console::Advance::yes;
  console::write_formatted(c, format, items, advance);
  // A second write continues an open record or starts a new one.
  console::write_formatted(c, format, items, console::Advance::yes);
  return 0;
}
