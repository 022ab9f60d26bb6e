// The end of every run: the closing message, the wait for one line when a
// person sits at the console, and the exit status.
#include <cstdlib>

#include <unistd.h>

#include "internal.hpp"

namespace console {

void error_report(std::string_view message) {
  Console& c = out();
  Console::State& s = c.state();
  if (s.open) detail::end_record(s);
  write_list(c, {message});
  finish(4);
}

void finish(int status) {
  Console::State& s = out().state();
  s.pending.append("\nProgram completed\nPress Enter to Continue.");
  detail::flush(s);
  if (isatty(fileno(stdin)) != 0) {
    LineReader::State& r = in().state();
    detail::next_line(r);
  }
  std::exit(status);
}

}  // namespace console
