// How a library call ended: one status code and one message, used the same
// way by every reader, check and fit of the library, so that only the
// program's front ends turn a failure into a report and an exit status.
//
//   skewreg::Problem p = skewreg::read_design(path, options, design);
//   if (p) { std::cerr << p.message << '\n'; return 4; }
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace skewreg {

enum class Status {
  ok,                // done
  invalid_data,      // sizes or values that do not make a model; the message says which
  exact_fit,         // the least-squares fit is exact: no error distribution to fit
  start_not_finite,  // a least-squares starting value is not finite
  bad_start,         // a given starting point is not finite or lies outside the admitted region
  likelihood_stop,   // the likelihood's own checks refused an argument
  input_error,       // a data file or table could not be read as asked
  output_error,      // a trace record or other output could not be written
  no_storage,        // storage for the data or the fit could not be obtained
  cancelled,  // the caller's cancellation flag was raised (Options::cancel): the work stopped
};

// The name of a status, e.g. "input_error".
constexpr std::string_view status_name(Status status) {
  switch (status) {
    case Status::ok:
      return "ok";
    case Status::invalid_data:
      return "invalid_data";
    case Status::exact_fit:
      return "exact_fit";
    case Status::start_not_finite:
      return "start_not_finite";
    case Status::bad_start:
      return "bad_start";
    case Status::likelihood_stop:
      return "likelihood_stop";
    case Status::input_error:
      return "input_error";
    case Status::output_error:
      return "output_error";
    case Status::no_storage:
      return "no_storage";
    case Status::cancelled:
      return "cancelled";
  }
  return "unknown";
}

// A failure as a value: `status` ok and an empty message when nothing failed.
// Converts to true when something did, so `if (Problem p = f()) ...` reads as
// "if f failed".
struct [[nodiscard]] Problem {
  Status status = Status::ok;
  std::string message;

  Problem() = default;
  Problem(Status s, std::string m) : status(s), message(std::move(m)) {}

  bool ok() const { return status == Status::ok; }
  explicit operator bool() const { return status != Status::ok; }
};

}  // namespace skewreg
