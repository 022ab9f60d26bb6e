// Internals shared by the console's source files: the record state of an
// output stream, the input state of a line reader, the record-control
// primitives and the field writers. Not part of the module's interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "console.hpp"

namespace console {

// The current output record of one console.
struct Console::State {
  std::FILE* stream = nullptr;  // null: a string-backed console
  // Text not yet handed to the stream; for a string-backed console, all of it.
  std::string pending;
  // Characters placed in the record so far, the line control included; after
  // a continued (non-advancing) write it counts from 0 again.
  std::int64_t position = 0;
  bool at_start = true;    // the next character placed is the line control
  bool open = false;       // the last write was non-advancing
  std::int64_t skip = 0;   // nX positions waiting for later output
  bool line_form = false;  // keep line controls, end every record with a line break
};

// The input side of one text stream: the block being consumed and where the
// reader stands. Nothing of a line is kept but the value being read, so the
// state stays bounded whatever the length of a line.
struct LineReader::State {
  std::FILE* stream = nullptr;
  int fd = -1;  // read directly when the stream has a descriptor
  std::string name;
  std::int64_t lines = 0;  // lines of which a byte has been taken

  static constexpr std::size_t kBlock = 1 << 16;
  // The block is followed by this many NUL bytes, so a scan of the block
  // stops at its end without a bounds test, and eight bytes from any place
  // in it can be loaded at once.
  static constexpr std::size_t kPad = 16;
  std::vector<char> block;  // kBlock + kPad bytes
  std::size_t block_pos = 0;
  std::size_t block_len = 0;
  bool eof = false;           // the end of the input was met; it is not read again
  bool failed = false;        // a read failed
  bool at_line_start = true;  // no byte of the current line has been taken

  // The bytes of the value being read (a token or a decoded quoted text),
  // at most kMaxValueBytes of them.
  std::string value;
};

namespace detail {

// Largest width, digit count or exponent width a format may give, and the
// largest repeat count or skip; larger numbers make the format malformed.
constexpr std::int32_t kMaxWidth = 1000;
constexpr std::int32_t kMaxExponentDigits = 9;
constexpr std::int32_t kMaxCount = 32767;

// --- record control -------------------------------------------------------

// Starts a write operation: continues an open record or begins a new one.
void begin_write(Console::State& s);
// Places text in the record; its first character in a record is the line
// control. Waiting skips become blanks first.
void place(Console::State& s, std::string_view text);
// Places `n` copies of `c`.
void place_fill(Console::State& s, char c, std::int64_t n);
// Ends the record; a record that holds nothing becomes an empty line.
void end_record(Console::State& s);
// Ends a write operation (ending the record unless non-advancing) and hands
// the text to the stream.
void end_write(Console::State& s, Advance advance);
// Hands waiting text to the stream.
void flush(Console::State& s);

// --- field writers --------------------------------------------------------
// Each writes exactly `w` characters to `out`; a value that does not fit, or
// one that is not a number or infinite, gives `w` asterisks.

// Iw.m (m < 0: no minimum digit count).
void edit_int(char* out, int w, int m, std::int64_t v);
// Fw.d.
void edit_fixed(char* out, int w, int d, double x);
// Ew.d / Dw.d (e = 0: two exponent digits, or three without the letter) or
// Ew.dEe.
void edit_exponential(char* out, int w, int d, int e, char letter, double x);
// Gw.d / Gw.dEe; list-directed doubles are G25.15 with letter D and e = 3.
void edit_general(char* out, int w, int d, int e, char letter, double x);
// Aw: the text right-justified in w columns, or its first w characters.
void edit_text(char* out, int w, std::string_view t);

// --- input bytes ----------------------------------------------------------

// Reads the next block of the stream into s.block (s.block_pos = 0) and puts
// kPad NUL bytes after it; false at the end of the input or on a read failure
// (s.failed). The end of the input is remembered: once met, nothing more is
// read.
bool refill(LineReader::State& s);

// The next byte (0..255) without taking it; -1 at the end of the input or on
// a read failure.
inline int peek_byte(LineReader::State& s) {
  if (s.block_pos == s.block_len && !refill(s)) return -1;
  return static_cast<unsigned char>(s.block[s.block_pos]);
}

// Takes the byte peek_byte has shown, counting lines.
inline void take_byte(LineReader::State& s) {
  if (s.at_line_start) {
    ++s.lines;
    s.at_line_start = false;
  }
  if (s.block[s.block_pos++] == '\n') s.at_line_start = true;
}

// Takes everything up to and including the next line feed (or to the end of
// the input), keeping none of it. False when the input had no byte left.
bool skip_line(LineReader::State& s);

// One list-directed read of real items from the next line when that line
// starts with plain numbers separated by blanks or single commas, one for
// each item (what follows them on the line is dropped), all within the
// current block. Returns false when the read needs the general rules; the
// reader then still stands at the start of that line, so the general read
// takes it from there and assigns the same values.
bool read_plain_reals(LineReader::State& s, std::span<const InputItem> items);

}  // namespace detail
}  // namespace console
