// The batch command: options, one fit of the data file, and the report as
// the dialogue's text or as one JSON object.
//
// Made for scripts: nothing is asked and nothing is waited for; standard
// output holds the report alone (no banner, no closing message); a failure
// is one line on standard error, "skewreg: " and the message, and the exit
// status says what happened: 0 converged, 1 the report was printed but the
// minimizer did not converge, 2 a usage error, 3 a stop of the likelihood's
// own checks, 4 the input could not be read or the fit could not start.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "batch.hpp"
#include "console.hpp"
#include "report.hpp"
#include "skewreg/skewreg.hpp"

#ifndef SKEWREG_VERSION
#define SKEWREG_VERSION ""
#endif

namespace batch {

namespace {

constexpr std::string_view PROGRAM = "skewreg";
// Help and version end with the status of a run that did what was asked.
constexpr int STATUS_SHOWN = 0;

// A whole number in `text` within [least, INT32_MAX], or false.
bool whole_number(std::string_view text, std::int32_t least, std::int32_t& out) {
  std::int64_t v = 0;
  const char* end = text.data() + text.size();
  const auto r = std::from_chars(text.data(), end, v);
  if (r.ec != std::errc() || r.ptr != end || v < least ||
      v > std::numeric_limits<std::int32_t>::max()) {
    return false;
  }
  out = static_cast<std::int32_t>(v);
  return true;
}

Parsed usage_error(std::string message) {
  Parsed p;
  p.action = Action::usage_error;
  p.error = std::move(message);
  return p;
}

std::string quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

// Writes all of `text` to `stream`; false when it cannot.
bool put(std::FILE* stream, std::string_view text) {
  const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  return std::fflush(stream) == 0 && written;
}

int failure(std::string_view message, int status = STATUS_FAILED) {
  put(stderr, std::string(PROGRAM) + ": " + std::string(message) + "\n");
  return status;
}

// The exit status and report of a library call that failed.
int failure(const skewreg::Problem& p) {
  return failure(p.message, p.status == skewreg::Status::likelihood_stop ? STATUS_LIKELIHOOD_STOP
                                                                         : STATUS_FAILED);
}

// Text for standard output; a failed write is an output error.
int output(std::string_view text, int status) {
  if (put(stdout, text)) return status;
  return failure(std::string("cannot write to standard output: ") + std::strerror(errno));
}

// The labelled table that --header adds to the text report: one line per
// parameter, its name, estimate and standard error.
void print_names_table(const skewreg::Result& r, const std::vector<std::string>& names) {
  std::vector<std::string> labels;
  labels.emplace_back(skewreg::CONSTANT_NAME);
  labels.insert(labels.end(), names.begin(), names.end() - 1);
  labels.emplace_back("sigma");
  labels.emplace_back("gamma1");
  std::size_t width = 0;
  for (const std::string& l : labels) width = std::max(width, l.size());

  static const console::Format heading = console::Format::compile("(/,' ',a,g15.8)");
  static const console::Format row = console::Format::compile("(' ',a,2g13.6)");
  console::write_formatted(heading, {"Estimates and standard errors by name:"});
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const std::string label = labels[i] + std::string(width + 1 - labels[i].size(), ' ');
    console::write_formatted(row, {std::string_view(label), r.estimates[i], r.standard_errors[i]});
  }
}

int fit(const Arguments& a) {
  Table t;
  if (const skewreg::Problem p = read_table(a, t)) return failure(p);
  const skewreg::Start start = skewreg::least_squares_start(t.xy, t.records, t.covariates);
  if (start.status != skewreg::Status::ok) return failure({start.status, start.message});
  const bool text = a.format == Format::text;
  if (text) report::print_start_diagnostic(start.inversion);

  skewreg::Options options;
  if (a.trace) options.trace = report::console_trace();
  const skewreg::Result r = skewreg::fit_from(t.xy, t.records, t.covariates, start, options);
  if (r.status != skewreg::Status::ok) return failure({r.status, r.message});
  const int status = skewreg::converged(r.outcome()) ? STATUS_CONVERGED : STATUS_NOT_CONVERGED;

  if (!text) {
    skewreg::Names names;
    if (!t.names.empty()) {
      names.covariates.assign(t.names.begin(), t.names.end() - 1);
      names.response = t.names.back();
    }
    return output(skewreg::to_json(r, names), status);
  }
  report::print_report(r);
  if (!t.names.empty()) print_names_table(r, t.names);
  // The report's last line ends like every other.
  console::write_list({});
  return status;
}

}  // namespace

std::string usage() {
  return "usage: skewreg [-k K] [-n N] [--header] [--trace] [--format text|json] DATAFILE\n"
         "       skewreg --help | --version\n";
}

std::string help() {
  return usage() +
         "\n"
         "Fits a linear regression with skew-normal errors by maximum likelihood to the\n"
         "records of DATAFILE (- for standard input): each record holds K covariates,\n"
         "then the response. Without arguments, skewreg asks for everything in its\n"
         "console dialogue.\n"
         "\n"
         "options:\n"
         "  -k, --covariates K  covariates per record (default: the number of values on\n"
         "                      the first data line minus one)\n"
         "  -n, --records N     use the first N records (default: every record)\n"
         "      --header        the first line holds column names, which label the output\n"
         "      --trace         a trace record for each likelihood evaluation (text only)\n"
         "      --format F      text (default: the dialogue's report) or json\n"
         "  -h, --help          show this help\n"
         "      --version       show the version\n"
         "\n"
         "exit status: 0 converged; 1 report printed, no convergence; 2 usage error;\n"
         "3 stopped by the likelihood's checks; 4 input or output error (message on\n"
         "standard error).\n";
}

Parsed parse_arguments(std::span<const std::string_view> args) {
  Parsed p;
  Arguments& a = p.arguments;
  std::vector<std::string_view> operands;
  bool options_end = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (options_end || arg.size() < 2 || arg[0] != '-') {
      operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_end = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      p.action = Action::help;
      return p;
    }
    if (arg == "--version") {
      p.action = Action::version;
      return p;
    }
    if (arg == "--header" || arg == "--trace") {
      (arg == "--header" ? a.header : a.trace) = true;
      continue;
    }

    // Options with a value: "-k 3", "-k3", "--covariates 3", "--covariates=3".
    std::string_view name = arg;
    std::string_view value;
    bool attached = false;
    if (arg.starts_with("--")) {
      const std::size_t eq = arg.find('=');
      if (eq != std::string_view::npos) {
        name = arg.substr(0, eq);
        value = arg.substr(eq + 1);
        attached = true;
      }
    } else if (arg.size() > 2) {
      name = arg.substr(0, 2);
      value = arg.substr(2);
      attached = true;
    }
    const bool covariates = name == "-k" || name == "--covariates";
    const bool records = name == "-n" || name == "--records";
    const bool format = name == "--format";
    if (!covariates && !records && !format) {
      if (name == "--header" || name == "--trace") {
        return usage_error("option " + std::string(name) + " takes no value");
      }
      return usage_error("unknown option " + quoted(arg));
    }
    if (!attached) {
      if (i + 1 == args.size()) return usage_error("option " + std::string(name) + " needs a value");
      value = args[++i];
    }
    if (covariates && !whole_number(value, 0, a.covariates)) {
      return usage_error("option " + std::string(name) +
                         " needs a whole number of covariates, 0 or more, not " + quoted(value));
    }
    if (records && !whole_number(value, 1, a.records)) {
      return usage_error("option " + std::string(name) +
                         " needs a whole number of records, 1 or more, not " + quoted(value));
    }
    if (format) {
      if (value == "text") {
        a.format = Format::text;
      } else if (value == "json") {
        a.format = Format::json;
      } else {
        return usage_error("option --format takes text or json, not " + quoted(value));
      }
    }
  }
  if (operands.empty()) return usage_error("no data file given");
  if (operands.size() > 1) {
    return usage_error("one data file only, not " + quoted(operands[0]) + " and " +
                       quoted(operands[1]));
  }
  a.file = std::string(operands[0]);
  if (a.trace && a.format == Format::json) {
    return usage_error("--trace writes text records and cannot go with --format json");
  }
  return p;
}

int run(std::span<const std::string_view> args) {
  const Parsed p = parse_arguments(args);
  switch (p.action) {
    case Action::help:
      return output(help(), STATUS_SHOWN);
    case Action::version:
      return output(std::string(PROGRAM) + " " + SKEWREG_VERSION + "\n", STATUS_SHOWN);
    case Action::usage_error:
      put(stderr, std::string(PROGRAM) + ": " + p.error + "\n" + usage());
      return STATUS_USAGE;
    case Action::fit:
      break;
  }
  try {
    return fit(p.arguments);
  } catch (const std::bad_alloc&) {
    return failure("Cannot obtain storage for the data and the fit");
  } catch (const std::length_error&) {
    return failure("Cannot obtain storage for the data and the fit");
  }
}

}  // namespace batch
