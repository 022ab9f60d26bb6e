// The output record model: line control by the first character of a record,
// nothing written at the end of a record, and records left open by
// non-advancing writes.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "internal.hpp"

namespace console {

Console::Console() : state_(std::make_unique<State>()) {}

Console::Console(LineForm) : state_(std::make_unique<State>()) { state_->line_form = true; }

Console::Console(std::FILE* stream) : state_(std::make_unique<State>()) { state_->stream = stream; }

Console::~Console() = default;

const std::string& Console::text() const { return state_->pending; }

Console& out() {
  static Console console(stdout);
  return console;
}

namespace detail {

namespace {

// Exit status of a run whose console output failed: that of every failed
// input or output operation.
constexpr int kOutputFailedStatus = 4;

// What the console does before a record's text, chosen by its first
// character: blank a new line, "0" an empty line first, "1" a new page, "+"
// back to the start of the line, "&" nothing; anything else a new line (the
// character itself is not shown).
void line_control(Console::State& s, char c) {
  if (s.line_form) {
    s.pending.push_back(c);
    return;
  }
  switch (c) {
    case '0':
      s.pending.append("\n\n");
      break;
    case '1':
      s.pending.append("\n\f");
      break;
    case '+':
      s.pending.push_back('\r');
      break;
    case '&':
      break;
    default:
      s.pending.push_back('\n');
      break;
  }
}

// Turns waiting skips into blanks, now that later output follows them.
void release_skip(Console::State& s) {
  if (s.skip > 0) {
    std::int64_t n = s.skip;
    s.skip = 0;
    place_fill(s, ' ', n);
  }
}

}  // namespace

void begin_write(Console::State& s) {
  if (s.open) {
    // Continue the open record, with any skip it ended on; only the
    // line-breaking count starts again.
    s.open = false;
    s.position = 0;
  } else {
    s.at_start = true;
    s.position = 0;
    s.skip = 0;
  }
}

void place(Console::State& s, std::string_view text) {
  if (text.empty()) return;
  release_skip(s);
  std::size_t first = 0;
  if (s.at_start) {
    line_control(s, text[0]);
    s.at_start = false;
    first = 1;
  }
  s.pending.append(text.data() + first, text.size() - first);
  s.position += static_cast<std::int64_t>(text.size());
}

void place_fill(Console::State& s, char c, std::int64_t n) {
  if (n <= 0) return;
  release_skip(s);
  if (s.at_start) {
    line_control(s, c);
    s.at_start = false;
    s.position += 1;
    n -= 1;
  }
  s.pending.append(static_cast<std::size_t>(n), c);
  s.position += n;
}

void end_record(Console::State& s) {
  if (s.line_form || s.at_start) s.pending.push_back('\n');
  s.at_start = true;
  s.open = false;
  s.position = 0;
  s.skip = 0;
}

// When the console cannot take the text (a closed pipe, a full disk, a
// closed descriptor, a file size limit), no error report can reach it
// either: one line on standard error says so with the system's reason, and
// the run ends at once with the status of a failed output operation,
// without the closing message and without the wait for a line.
void flush(Console::State& s) {
  if (s.stream == nullptr || s.pending.empty()) return;
  errno = 0;
  const bool written =
      std::fwrite(s.pending.data(), 1, s.pending.size(), s.stream) == s.pending.size();
  int reason = errno;
  const bool flushed = std::fflush(s.stream) == 0;
  if (reason == 0) reason = errno;
  s.pending.clear();
  if (!written || !flushed) {
    const std::string line =
        std::string("skewreg: cannot write to ") +
        (s.stream == stdout ? "standard output" : "the console") +
        (reason != 0 ? std::string(": ") + std::strerror(reason) : std::string()) + "\n";
    // Written straight to the descriptor: nothing of the failed stream's
    // buffer may follow it.
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    std::_Exit(kOutputFailedStatus);
  }
}

void end_write(Console::State& s, Advance advance) {
  if (advance == Advance::yes) {
    end_record(s);
  } else {
    s.open = true;
  }
  flush(s);
}

}  // namespace detail

void write_lines(Console& c, std::string_view text) {
  Console::State& s = c.state();
  detail::begin_write(s);
  bool first = true;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (!first) detail::end_record(s);
    first = false;
    detail::place(s, line);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  detail::end_write(s, Advance::yes);
}

}  // namespace console
