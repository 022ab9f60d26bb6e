// The banner and the console dialogue: data file name, number of records,
// number of covariates, trace choice.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "console.hpp"
#include "dialogue_internal.hpp"

#ifndef SKEWREG_DEFAULT_HOME_PAGE
#define SKEWREG_DEFAULT_HOME_PAGE ""
#endif

namespace dialogue {

namespace {

// "(1x,a)": the skip at the start of the record is its line control, so the
// prompt starts a new line.
const console::Format& data_file_prompt_format() {
  static const console::Format f = console::Format::compile("(1x,a)");
  return f;
}

// "(a)": no line control; the prompt continues the record the previous
// prompt left open.
const console::Format& int_prompt_format() {
  static const console::Format f = console::Format::compile("(a)");
  return f;
}

// The prompt text without its trailing blanks and colon, to name the answer.
std::string_view answer_name(std::string_view message) {
  while (!message.empty() && (message.back() == ' ' || message.back() == ':')) {
    message.remove_suffix(1);
  }
  return message;
}

// Ends the program with a report on a failed console read.
[[noreturn]] void answer_failed(std::string_view what, const console::ReadOutcome& r) {
  std::string m;
  switch (r.status) {
    case console::ReadStatus::end_of_input:
      m = "The console input ended before the answer to \"" + std::string(what) + "\"";
      break;
    case console::ReadStatus::out_of_range:
      m = "The answer to \"" + std::string(what) + "\" is out of range";
      break;
    case console::ReadStatus::io_error:
      m = "The console input could not be read (answer to \"" + std::string(what) + "\")";
      break;
    case console::ReadStatus::no_storage:
      m = "Cannot obtain storage for the answer to \"" + std::string(what) + "\"";
      break;
    default:
      m = "The answer to \"" + std::string(what) + "\" is not valid";
      break;
  }
  if (!r.detail.empty()) m += ": " + r.detail;
  console::error_report(m);
}

// Leading and trailing blanks removed.
std::string trim_blanks(const std::string& s) {
  const std::size_t first = s.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  const std::size_t last = s.find_last_not_of(' ');
  return s.substr(first, last - first + 1);
}

}  // namespace

std::string home_page() {
  if (const char* env = std::getenv("SKEWREG_HOME_PAGE")) return env;
  return SKEWREG_DEFAULT_HOME_PAGE;
}

void write_banner() {
  const std::string home = home_page();
  console::write_list({"MLE for regression models with skew-normal errors"});
  console::write_list({"Home page of this program is ", std::string_view(home)});
  console::write_list({"see this page for background documentation"});
  console::write_list({});
  console::write_list({});
}

void prompt_int(std::string_view message, std::int32_t& value) {
  console::write_formatted(int_prompt_format(), {message}, console::Advance::no);
  const console::InputItem items[] = {&value};
  const console::ReadOutcome r = console::read_list(console::in(), items);
  if (r.status != console::ReadStatus::ok) answer_failed(answer_name(message), r);
}

// The counts are checked as soon as they are answered: a run needs at least
// one record and cannot have a negative number of covariates.
void run_dialogue(RunData& d, DataFile& file) {
  console::write_formatted(data_file_prompt_format(), {std::string_view("Data file: ")},
                           console::Advance::no);
  const console::InputItem name_item[] = {&d.datafile};
  const console::ReadOutcome r = console::read_list(console::in(), name_item);
  if (r.status != console::ReadStatus::ok) answer_failed("Data file", r);
  file.open(trim_blanks(d.datafile));

  prompt_int("Number of records: ", d.n);
  if (d.n < 1) {
    file.fail("Number of records must be at least 1; the answer was " + std::to_string(d.n));
  }
  prompt_int("Number of covariates (exluding constant): ", d.p0);
  if (d.p0 < 0) {
    file.fail("Number of covariates must be 0 or more; the answer was " + std::to_string(d.p0));
  }
  prompt_int("Print details of iterations? (type 0 for NO, 1 for YES) ", d.trace);
}

}  // namespace dialogue
