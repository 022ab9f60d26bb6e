// The console: every text the program writes or reads goes through here.
//
// Output is built record by record. The first character placed in a record is
// its line control (blank: a new line; "0": an empty line, then a new line;
// "1": new line and form feed; "+": carriage return; "&": nothing), and
// nothing is written at the end of a record: the line break belongs to the
// start of the next one. Three front ends share one set of field writers:
// list-directed write (texts, I12 integers, G25.15 doubles with a D exponent
// of 3 digits, lines broken before column 82), formatted write driven by a
// format text compiled once ("(1x,a,(1x,5g15.7))"), and the non-advancing
// prompt. Input is list-directed: values separated by blanks, tabs, carriage
// returns, line ends or one comma; null values, slash, repeat factors; every
// read starts at a new line. The run ends through `finish` (the closing
// message and the exit status) or through `error_report` (a failed input or
// output operation: message, closing message, exit status 4).
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace console {

// ---------------------------------------------------------------------------
// Output

// One item of an output list: a text, a 32-bit integer, a double, or an array
// of doubles or integers that stands for its elements in order.
using Item = std::variant<std::string_view, std::int32_t, double, std::span<const double>,
                          std::span<const std::int32_t>>;

// An output record stream with its line-control state. The program's console
// is `out()`, writing to standard output; tests make their own, writing into
// a string.
class Console {
 public:
  // Writes into an internal buffer, read back with `text()`.
  Console();
  // Writes into an internal buffer in line form: each record becomes one
  // line that keeps its line-control character as its first character and
  // ends with a line break, as the record reads when it starts a new line.
  // `write_lines` writes such text to another console.
  struct LineForm {};
  explicit Console(LineForm);
  // Writes to `stream`; each write operation hands its text to the stream
  // when it ends.
  explicit Console(std::FILE* stream);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Everything written so far (string-backed consoles only).
  const std::string& text() const;

  struct State;
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// The program's console on standard output.
Console& out();

enum class Advance { yes, no };

// List-directed write of `items` as one record (always advancing).
void write_list(Console& c, std::span<const Item> items);
inline void write_list(Console& c, std::initializer_list<Item> items) {
  write_list(c, std::span<const Item>(items.begin(), items.size()));
}
inline void write_list(std::initializer_list<Item> items) { write_list(out(), items); }

// Writes the records of `text`, in the line form of Console(LineForm), as
// one write operation: the first continues a record left open, exactly as
// the formatted write that made them would have done on `c`.
void write_lines(Console& c, std::string_view text);

// A format text compiled once into its list of operations.
class Format {
 public:
  // Compiles `text`, e.g. "(1x,a,(1x,5g15.7))". Edits: A, Aw, Iw, Iw.m,
  // Fw.d, Ew.d, Ew.dEe, Dw.d, Gw.d, Gw.dEe, nX, '...' and "..." texts
  // (doubled mark = one mark), nHtext, r/ and :; repeat counts on edits and
  // (nested) groups; either case; commas may be left out next to / and :.
  // Widths and digit counts go up to 1000, exponent widths to 9, repeat
  // counts and skips to 32767, nesting to 64 levels. A malformed text gives
  // a Format whose ok() is false and whose error() says what is wrong;
  // writing under it is an error report. A default Format is "()".
  static Format compile(std::string_view text);

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // One compiled operation. Groups become a `group_begin` ... `group_end`
  // pair linked to each other; the outermost parentheses become the final
  // `end`, whose link is the place where the format resumes when items are
  // left (the last group at the outermost level, or the start).
  struct Op {
    enum class Kind : std::uint8_t {
      text,         // a quoted text or nH text, written unchanged
      skip,         // nX: `count` positions
      slash,        // `count` times: end the record, begin a new one
      colon,        // stop when no item is left
      edit_a,       // A (w = 0) or Aw
      edit_i,       // Iw or Iw.m (d holds m, -1 without it)
      edit_f,       // Fw.d
      edit_e,       // Ew.d or Ew.dEe
      edit_d,       // Dw.d
      edit_g,       // Gw.d or Gw.dEe
      group_begin,  // `count` repetitions of the ops up to `link`
      group_end,    // back to `link` while repetitions remain
      end,          // the final closing parenthesis; `link` is the resume point
    };
    Kind kind = Kind::end;
    std::int32_t count = 1;  // repeat count (data edits, groups, slash) or nX's n
    std::int32_t w = 0;      // field width
    std::int32_t d = 0;      // digits after the point / significant digits / I's m
    std::int32_t e = 0;      // exponent digits (0: the default form)
    std::int32_t link = 0;
    std::string text;
  };
  const std::vector<Op>& ops() const { return *ops_; }

 private:
  // The empty format "()", shared by default-constructed and failed Formats.
  static std::shared_ptr<const std::vector<Op>> empty_ops();

  std::shared_ptr<const std::vector<Op>> ops_ = empty_ops();
  std::string error_;
};

// A format error on a line-form console: a malformed format, an item of the
// wrong type, items left with no data edit to take them.
class FormatError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Formatted write of `items` under `format`. I takes integers; F, E, D
// take doubles; A takes texts; G takes all three (an integer as Iw, a text
// as Aw). An item of the wrong type, or items left with no data edit to take
// them, end the run with an error report (on a line-form console: throw
// FormatError).
void write_formatted(Console& c, const Format& format, std::span<const Item> items,
                     Advance advance = Advance::yes);
inline void write_formatted(Console& c, const Format& format, std::initializer_list<Item> items,
                            Advance advance = Advance::yes) {
  write_formatted(c, format, std::span<const Item>(items.begin(), items.size()), advance);
}
inline void write_formatted(const Format& format, std::initializer_list<Item> items,
                            Advance advance = Advance::yes) {
  write_formatted(out(), format, items, advance);
}

// ---------------------------------------------------------------------------
// Input

// A text file (or standard input) read line by line for list-directed reads.
class LineReader {
 public:
  // Reads from `stream`; `name` names it in error reports. The reader takes
  // the stream's bytes in large blocks (straight from its descriptor when it
  // has one), so nothing else may read the stream; closing it stays with
  // the caller.
  LineReader(std::FILE* stream, std::string name);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  const std::string& name() const;
  // Number of lines read so far.
  std::int64_t line_number() const;

  struct State;
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// The console input (standard input).
LineReader& in();

// One item of an input list: where a value goes.
using InputItem = std::variant<std::int32_t*, double*, std::string*>;

enum class ReadStatus {
  ok,            // every item read or deliberately left (null value, slash)
  end_of_input,  // the file or the console input ended before the list was complete
  bad_value,     // a value that is not well formed for its item
  out_of_range,  // a number outside the range of its item
  io_error,      // the stream could not be read
  no_storage,    // storage for the read could not be obtained
};

struct ReadOutcome {
  ReadStatus status = ReadStatus::ok;
  // True when every item received a value (no null value, no slash).
  bool all_assigned = true;
  // What went wrong, for the error report (empty when status is ok).
  std::string detail;
};

// Longest value a read takes (an unquoted token or the text of a quoted
// one): 1 MiB. A longer one is an error as soon as its length is seen, so a
// read never holds more than this of a line.
inline constexpr std::size_t kMaxValueBytes = std::size_t{1} << 20;

// One list-directed read: starts at the next unread line and fills `items`
// in order; what is left of the last line used is dropped. A text item
// receives the whole value (no cutting, no padding). A list with no items
// passes over one line. On failure the items are not to be used; `detail`
// shows the offending value (cut to 40 characters) or what ended the input.
// The read streams through the input: runs of separators, skipped lines and
// the dropped rest of a line are never stored, and a number is known to be
// malformed from its first 41 bytes on, whatever its length.
ReadOutcome read_list(LineReader& r, std::span<const InputItem> items);

// Up to `n` bytes at the reader's position, not taken (a following read
// starts with them); fewer when the input ends or when the stream hands
// over fewer at once. For a look at the start of a file.
std::string_view peek(LineReader& r, std::size_t n);

// ---------------------------------------------------------------------------
// Input shown in messages

// How much of an offending value a message shows (then "..."), and how many
// bytes of a file name.
inline constexpr std::size_t kShownValueChars = 40;
inline constexpr std::size_t kShownNameBytes = 200;

// `text` with each control byte (below 0x20, and 0x7f) written as \xhh with
// two lowercase hex digits, so that a message shows it and stays one line;
// the C1 controls too (controls::escaped).
std::string escape_controls(std::string_view text);

// Where a cut text may end: after any byte, or only where a UTF-8 character
// ends (a text that is not UTF-8 there is cut after any byte).
enum class CutAt { byte, character };

// The first `limit` bytes of `text` followed by "..." when it is longer
// (with CutAt::character, fewer bytes, so that no character is split), the
// control bytes escaped.
std::string shown_cut(std::string_view text, std::size_t limit, CutAt at = CutAt::byte);

// ---------------------------------------------------------------------------
// End of the run

// Ends the open record, writes `message` as a new list-directed record, then
// the closing message, and exits with status 4.
[[noreturn]] void error_report(std::string_view message);

// Writes the closing message ("Program completed", "Press Enter to
// Continue."), waits for one line of console input when standard input is a
// terminal, and exits with `status`.
[[noreturn]] void finish(int status);

}  // namespace console
