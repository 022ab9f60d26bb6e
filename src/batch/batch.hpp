// The batch command: `skewreg [options] [FORMULA] DATAFILE` fits the model
// to a data table with no dialogue, prints the dialogue's text report, one
// JSON object or a summary table, and tells the outcome by its exit status.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "skewreg/skewreg.hpp"
#include "skewreg/table.hpp"

namespace batch {

// Exit statuses of the batch command.
inline constexpr int STATUS_CONVERGED = 0;
inline constexpr int STATUS_NOT_CONVERGED = 1;
inline constexpr int STATUS_USAGE = 2;
inline constexpr int STATUS_LIKELIHOOD_STOP = 3;
inline constexpr int STATUS_FAILED = 4;
inline constexpr int STATUS_BOUNDARY = 5;
inline constexpr int STATUS_UNCHECKED = 6;

enum class Format { text, json, summary };

// What the options ask for.
struct Arguments {
  std::string file;             // the data file; "-" is standard input
  skewreg::TableOptions table;  // columns, header, separator, missing values, factors
  bool trace = false;
  Format format = Format::summary;  // --trace alone makes it text
  bool format_given = false;        // --format was on the command line
  double level = 0.95;              // of the confidence intervals
  std::int32_t max_evaluations = 200;
  std::int32_t max_iterations = 150;
  std::string residuals;     // a CSV file of fitted values and residuals; empty: none
  std::string plot;          // an SVG file of the diagnostic page; empty: none
  bool check = true;         // the skewness check after the fit
  std::int32_t threads = 0;  // threads of the fit; 0: the cores this process may run on
  skewreg::CovarianceType covariance = skewreg::CovarianceType::observed;  // --se, --cluster
  std::string cluster;  // the column of cluster labels; empty: none
  skewreg::IntervalMethod intervals = skewreg::IntervalMethod::wald;
  // --method: the objective maximized.
  skewreg::Method method = skewreg::Method::ml;
  std::string predict;            // a table of new records to predict; empty: none
  std::string predictions;        // the CSV file of the predictions
  std::vector<double> quantiles;  // their probabilities; empty: the median and the --level interval
  // The progress line on standard error: forced on (--progress) or off
  // (--no-progress); by default shown on a terminal for a long run only.
  enum class Progress { automatic, on, off } progress = Progress::automatic;
};

// The number of cores this process may run on (its affinity mask), at least 1.
std::int32_t available_cores();

enum class Action { fit, help, version, usage_error };

struct Parsed {
  Action action = Action::fit;
  Arguments arguments;
  std::string error;  // one line, for a usage error
};

// Reads the command line (without the program name).
Parsed parse_arguments(std::span<const std::string_view> args);

// The usage lines, and the full help text.
std::string usage();
std::string help();

// The whole batch command; returns the exit status.
int run(std::span<const std::string_view> args);

}  // namespace batch
