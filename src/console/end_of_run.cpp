// The end of every run: the closing message, the wait for one line when a
// person sits at the console, and the exit status.
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "internal.hpp"

namespace console {

void error_report(std::string_view message) {
  Console& c = out();
  Console::State& s = c.state();
  if (s.open) detail::end_record(s);
  // Whatever the message quotes, it reaches the console as one line of
  // visible characters.
  const std::string shown = escape_controls(message);
  write_list(c, {std::string_view(shown)});
  finish(4);
}

void finish(int status) {
  Console::State& s = out().state();
  s.pending.append("\nProgram completed\nPress Enter to Continue.");
  detail::flush(s);
  if (isatty(fileno(stdin)) != 0) {
    // What is left of the line of the last answer is not the wait's line.
    LineReader::State& r = in().state();
    if (!r.at_line_start) detail::skip_line(r);
    detail::skip_line(r);
  }
  std::exit(status);
}

}  // namespace console
