// The batch command: `skewreg [options] DATAFILE` fits the model to a data
// file with no dialogue, prints the text report or one JSON object, and
// tells the outcome by its exit status.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "skewreg/status.hpp"

namespace batch {

// Exit statuses of the batch command.
inline constexpr int STATUS_CONVERGED = 0;
inline constexpr int STATUS_NOT_CONVERGED = 1;
inline constexpr int STATUS_USAGE = 2;
inline constexpr int STATUS_LIKELIHOOD_STOP = 3;
inline constexpr int STATUS_FAILED = 4;

enum class Format { text, json };

// What the options ask for.
struct Arguments {
  std::string file;              // the data file; "-" is standard input
  std::int32_t covariates = -1;  // -1: the values on the first data line minus one
  std::int32_t records = 0;      // 0: every record in the file
  bool header = false;           // the first line holds column names
  bool trace = false;
  Format format = Format::text;
};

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

// The data of a batch fit, packed as the fit holds them.
struct Table {
  std::int32_t records = 0;
  std::int32_t covariates = 0;
  std::vector<double> xy;          // design matrix column by column, then the response
  std::vector<std::string> names;  // covariates, then the response; empty without a header
};

// Reads the data file as `a` says into `t`.
skewreg::Problem read_table(const Arguments& a, Table& t);

// The whole batch command; returns the exit status.
int run(std::span<const std::string_view> args);

}  // namespace batch
