// The batch command: options, one fit of the data table, and the report as
// the dialogue's text, one JSON object or a summary table.
//
// Made for scripts: nothing is asked and nothing is waited for; standard
// output holds the report alone (no banner, no closing message); a failure
// is one line on standard error, "skewreg: " and the message, and the exit
// status says what happened: 0 converged, 1 the report was printed but the
// minimizer did not converge, 2 a usage error, 3 a stop of the likelihood's
// own checks, 4 the input could not be read, the fit could not start or an
// output could not be written, 5 the boundary verdict, 6 the fit reported
// with the skewness check not made; when several apply, 4 > 1 > 6 > 5 > 0.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include "batch.hpp"
#include "datafile.hpp"
#include "output_file.hpp"
#include "predictions.hpp"
#include "console.hpp"
#include "report.hpp"
#include "residual_rows.hpp"
#include "skewreg/check.hpp"
#include "skewreg/skewreg.hpp"

#ifndef SKEWREG_VERSION
// Fallback that lets the code compile when the build does not define the macro; a definition from
// the build wins because of the guard around it. The text is used in one place, the --version line
// that run() prints after the program name.
#define SKEWREG_VERSION ""
#endif

namespace batch {

namespace {

// Prefix of the progress line and of each failure message, and the name --version prints. It is a
// string_view, which has no operator+ with strings here, so the uses wrap it in std::string first.
// The texts of usage() and help() spell the name out themselves and do not follow a change made
// here.
constexpr std::string_view PROGRAM = "skewreg";
// Help and version end with the status of a run that did what was asked.
constexpr int STATUS_SHOWN = 0;

// A whole number in `text` within [least, INT32_MAX], or false.
template <class Int>
bool whole_number(std::string_view text, Int least, Int& out) {
  // Parsing into 64 bits lets a value such as 3000000000 be read in full and then refused by the
  // range test, instead of being cut when cast. A value beyond 64 bits comes back as an error
  // code.
  std::int64_t v = 0;
  const char* end = text.data() + text.size();
  const auto r = std::from_chars(text.data(), end, v);
  // The pointer test makes the whole text count: "3x" stops at the x and is refused. Empty text, a
  // leading blank and a leading plus sign are refused by from_chars itself, and "-1" is read and
  // then fails against least.
  if (r.ec != std::errc() || r.ptr != end || v < least ||
      v > std::numeric_limits<std::int32_t>::max()) {
    return false;
  }
  // Written only on success, so an option that is refused leaves the caller's default as it was.
  // The cast cannot lose anything for a 32-bit or 64-bit Int, as v lies between least and
  // INT32_MAX by now.
  out = static_cast<Int>(v);
  return true;
}

// Builds a fresh Parsed, so the options gathered up to the error are discarded and the caller sees
// only the action and the message. That lets parse_arguments() leave at any point with a plain
// return.
Parsed usage_error(std::string message) {
  Parsed p;
  p.action = Action::usage_error;
  p.error = std::move(message);
  return p;
}

std::string quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

// Writes all of `text` to `stream`; false when it cannot.
bool put(std::FILE* stream, std::string_view text) {
  // fwrite may only fill the stream's buffer, so a full disk or a closed pipe can show up no
  // earlier than the flush. Both results are needed, and the flush stands first in the return so
  // that it also runs after a short write.
  const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  return std::fflush(stream) == 0 && written;
}

// Blanks the progress line, if one is shown, before other text is written.
void clear_progress();

// Returns the status it was given so that a caller can report and leave in one statement, return
// failure(...). The progress line is blanked first, because the message would otherwise be
// appended to it on the same terminal line.
int failure(std::string_view message, int status = STATUS_FAILED) {
  clear_progress();
  put(stderr, std::string(PROGRAM) + ": " + std::string(message) + "\n");
  return status;
}

// The exit status and report of a library call that failed.
int failure(const skewreg::Problem& p) {
  // Only a stop of the likelihood's checks has an exit status of its own; each other library
  // status, whatever its cause, ends as STATUS_FAILED.
  return failure(p.message, p.status == skewreg::Status::likelihood_stop ? STATUS_LIKELIHOOD_STOP
                                                                         : STATUS_FAILED);
}

// Text for standard output; a failed write is an output error.
int output(std::string_view text, int status) {
  // Standard output and standard error are often the same terminal, so the progress line has to go
  // before the first byte of the report. Without this the report would start behind the
  // percentage.
  clear_progress();
  if (put(stdout, text)) return status;
  // The text from errno is put together as the argument, before failure() starts writing to
  // standard error, since those writes could change errno. The failure status replaces the status
  // passed in, which is how an output error takes precedence over the outcome of the fit.
  return failure(std::string("cannot write to standard output: ") + std::strerror(errno));
}

// The labelled table that a header adds to the text report: one line per
// parameter, its name, estimate and standard error.
void print_names_table(const skewreg::Result& r, std::vector<std::string> labels) {
  // Escaping has to come before the widths are measured: an escaped name can be longer than the
  // raw one, and the columns would no longer line up.
  for (std::string& l : labels) l = console::escape_controls(l);  // no control byte to the terminal
  std::size_t width = 0;
  for (const std::string& l : labels) width = std::max(width, l.size());

  // Both formats are static, so they are compiled on the first call and reused after that.
  static const console::Format heading = console::Format::compile("(/,' ',a,g15.8)");
  static const console::Format row = console::Format::compile("(' ',a,2g13.6)");
  console::write_formatted(heading, {"Estimates and standard errors by name:"});
  // The loop runs over the labels and uses the same index for the estimates and standard errors,
  // so the caller must pass labels in the order of the parameters and no more of them than the
  // result holds.
  for (std::size_t i = 0; i < labels.size(); ++i) {
    // Pads each label to the longest one plus one blank. With a longest label of 9 characters, a
    // label of 1 gets 9 blanks and the longest gets 1, so both end at 10. As width is the maximum
    // of these sizes, the unsigned subtraction cannot wrap.
    const std::string label = labels[i] + std::string(width + 1 - labels[i].size(), ' ');
    console::write_formatted(row, {std::string_view(label), r.estimates[i], r.standard_errors[i]});
  }
}

// The residual file: a header, then one row per record read, in the order
// of the data: its line in the data file, the fitted mean, the residual,
// the standardized and the quantile residual; a dropped record has its line
// and empty fields.
skewreg::Problem write_residuals(const std::string& path, const skewreg::Design& d,
                                 const skewreg::Residuals& res, std::int32_t threads) {
  // The second argument names the kind of file, as write_output() is given "plot" for the other
  // one.
  OutputFile f(path, "residual");
  if (skewreg::Problem p = f.open()) return p;
  // A failed write stops the rows; finish() reports it.
  if (f.write(d.weights.empty() ? "line,fitted,residual,standardized,quantile\n"
                                : "line,fitted,residual,standardized,quantile,weights\n")) {
    // The rows arrive as ready text in ranges, and the result of each write goes back to the
    // producer as the signal whether to go on. When the header could not be written, no rows are
    // formed at all, and control goes straight to finish().
    for_each_residual_range(d, res, threads, [&f](std::string_view rows) { return f.write(rows); });
  }
  return f.finish();
}

// Every file the options ask to be written besides standard output.
std::vector<OutputName> outputs(const Arguments& a) {
  // The option's name travels with the path so that same_file_refusal() can be given both. A new
  // option that writes a file has to be added here, or run() will not compare its path with the
  // data file and the other outputs.
  std::vector<OutputName> named;
  if (!a.residuals.empty()) named.push_back({"--residuals", a.residuals});
  if (!a.plot.empty()) named.push_back({"--plot", a.plot});
  if (!a.predictions.empty()) named.push_back({"--predictions", a.predictions});
  return named;
}

// A run expected to take less than PROGRESS_SECONDS shows no progress
// line. The estimate: SECONDS_PER_RECORD_PARAMETER for each record times
// parameter on one thread for the fit, CHECK_FACTOR times that with the
// check, divided by the threads up to THREAD_SPEEDUP_CAP (measured at 10^6
// records and 3 parameters: 3.1 s on one thread without the check, 8.9 s
// with it; 0.9 s and 3.3 s on six threads); reading is expected to take
// that long from PROGRESS_READ_BYTES of data text.
constexpr double PROGRESS_SECONDS = 2.0;
// A rounded figure from the measurement above: 10^6 records times 3 parameters gives 3.0 s,
// against 3.1 s measured on one thread.
constexpr double SECONDS_PER_RECORD_PARAMETER = 1.0e-6;
// With the check the same table is expected to take 3.0 * 2.8 = 8.4 s on one thread, against 8.9 s
// measured.
constexpr double CHECK_FACTOR = 2.8;
// The measured gain on six threads is 3.1 / 0.9, about 3.4, without the check and 8.9 / 3.3, about
// 2.7, with it. The cap lies between the two, so more threads than three do not lower the estimate
// further.
constexpr double THREAD_SPEEDUP_CAP = 3.0;
// A size in bytes, compared with what stat() reports for the data file before it is opened for
// reading; the number of records is not known at that point.
constexpr double PROGRESS_READ_BYTES = 1e8;

// Used after the table is read, as it needs the record count. For 10^6 records and 2 covariates
// the work is 10^6 * 5 * 10^-6 = 5 s, or 14 s with the check; six threads count as three, which
// leaves about 1.7 s and 4.7 s. Only the second reaches PROGRESS_SECONDS and shows the line.
double expected_seconds(const Arguments& a, std::int64_t records, std::int32_t covariates,
                        std::int32_t threads) {
  // The factors are converted to double before they are multiplied, so a large table cannot
  // overflow an integer product.
  const double work = static_cast<double>(records) * static_cast<double>(covariates + 3) *
                      SECONDS_PER_RECORD_PARAMETER * (a.check ? CHECK_FACTOR : 1.0);
  // Needs at least one thread, or it would divide by zero; fit() passes either an option parsed as
  // 1 or more or the result of available_cores(), which is 1 at the least.
  return work / std::min(static_cast<double>(threads), THREAD_SPEEDUP_CAP);
}

// The progress line on standard error: the stage and its fraction, written
// over itself with a carriage return, and blanked when the run ends.
class ProgressLine;
// The line of the run in progress (the batch command makes one run).
ProgressLine* active_progress = nullptr;

// The object registers itself in active_progress, which lets failure() and output() blank the line
// without being handed the object. That pointer holds one address, so copying is deleted and only
// one object should exist at a time. The line can be hidden at first and switched on later by
// show(); until then tell() does nothing.
class ProgressLine {
 public:
  explicit ProgressLine(bool shown) : shown_(shown) { active_progress = this; }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  // Runs on each way out of fit(), also when an exception unwinds it. The line is therefore gone
  // before the handlers in run() write their message, and the pointer is reset so that
  // clear_progress() does not reach a destroyed object.
  ~ProgressLine() {
    clear();
    active_progress = nullptr;
  }
  bool shown() const { return shown_; }
  void show() { shown_ = true; }
  void tell(std::string_view stage, double fraction) {
    if (!shown_) return;
    // The clamp keeps a fraction slightly outside 0 to 1 from showing as -1% or 101%. Rounding
    // down means that 0.999 shows as 99%, and 100% appears only when the fraction reaches 1.
    const int percent = static_cast<int>(std::floor(std::clamp(fraction, 0.0, 1.0) * 100.0));
    std::string text =
        std::string(PROGRAM) + ": " + std::string(stage) + " " + std::to_string(percent) + "%";
    // Many calls fall within the same percent, and each write is flushed; skipping an unchanged
    // text keeps a fast stage from flooding the terminal.
    if (text == last_) return;
    // A shorter text must cover the longer one before it. After "skewreg: reading 100%" (21
    // characters), "skewreg: fit 0%" (15) is padded with 6 blanks; otherwise the tail of the old
    // line would stay visible.
    const std::size_t width = std::max(text.size(), last_.size());
    // Stored without the padding: once the blanks are written the screen holds nothing beyond this
    // text, so the next update needs to cover only its real length.
    last_ = text;
    text.resize(width, ' ');
    put(stderr, "\r" + text);
  }
  // Blanks the line, so that messages after it start on a clean line.
  void clear() {
    // An empty last_ means that nothing is on the screen, so repeated calls, or a call when the
    // line was never shown, write nothing to standard error.
    if (last_.empty()) return;
    put(stderr, "\r" + std::string(last_.size(), ' ') + "\r");
    // Forgetting the text also makes the next tell() draw the line again, even if stage and
    // percentage are the same as before the message.
    last_.clear();
  }

 private:
  bool shown_ = false;
  std::string last_;
};

// Defined only here because it needs the complete class, while failure() and output() above
// already call it through the declaration. With no run in progress, as for --help, it does
// nothing.
void clear_progress() {
  if (active_progress != nullptr) active_progress->clear();
}

// Whether a run may show its progress by default: standard error is a
// terminal.
bool progress_allowed(const Arguments& a) {
  // An explicit --progress holds even when standard error is redirected to a file, and
  // --no-progress fails both halves. Only the automatic setting asks for a terminal, and fit()
  // then still waits for an expected duration before it shows anything.
  return a.progress == Arguments::Progress::on ||
         (a.progress == Arguments::Progress::automatic && isatty(STDERR_FILENO) == 1);
}

// The data's source for messages and the summary: the file name, or
// "standard input".
std::string source_name(const std::string& file) {
  // "-" is the operand that stands for standard input; a message that began with a bare dash would
  // not tell the user which data were meant.
  return file == "-" ? std::string("standard input") : file;
}

// Makes the one run: read the table, fill the settings, analyze, write the residual, prediction
// and plot files, then print the report. The files come before the report, so with json or summary
// a failed file ends the run with nothing on standard output. Each step that returns a Problem
// ends the run through failure(); the outcome of the fit itself is kept in status and returned at
// the end.
int fit(const Arguments& a) {
  // The option is parsed as 1 or more, so a value that is not positive can only mean it was not
  // given. The number found here is used for reading, fitting and the residuals alike.
  const std::int32_t threads = a.threads > 0 ? a.threads : available_cores();
  skewreg::TableOptions table = a.table;
  table.threads = threads;
  const bool allowed = progress_allowed(a);
  // Shown from the start only for an explicit --progress. In the automatic case it starts hidden
  // and one of the two estimates below, the file's size or the records read, may switch it on.
  ProgressLine progress(a.progress == Arguments::Progress::on);
  // Standard input is left out because its length cannot be learned from a file name. If stat()
  // fails the line simply stays hidden, and read_design() is left to report what is wrong with the
  // file.
  if (allowed && !progress.shown() && a.file != "-") {
    struct stat info {};
    if (stat(a.file.c_str(), &info) == 0 &&
        static_cast<double>(info.st_size) >= PROGRESS_READ_BYTES) {
      progress.show();
    }
  }
  skewreg::Design d;
  progress.tell("reading", 0.0);
  const skewreg::Problem read_problem = skewreg::read_design(a.file, table, d);
  // Told before the result is examined; if reading failed, failure() blanks the line again before
  // its message.
  progress.tell("reading", 1.0);
  if (read_problem) return failure(read_problem);
  // The second chance for the automatic line: a file under the size limit can still hold enough
  // records for a long fit. It must come before the test of progress.shown() below, which decides
  // whether the library gets a callback at all.
  if (allowed && expected_seconds(a, d.records, d.covariates, threads) >= PROGRESS_SECONDS)
    progress.show();
  // The count is held in 64 bits but the analysis is limited to what 32 bits can number,
  // 2147483647 records, so a larger table is refused here with a message before any fitting
  // begins.
  if (d.records > std::numeric_limits<std::int32_t>::max()) {
    return failure("the data hold more than " +
                   std::to_string(std::numeric_limits<std::int32_t>::max()) + " records");
  }
  const bool text = a.format == Format::text;

  skewreg::AnalysisOptions settings;
  if (a.trace) settings.fit.trace = report::console_trace();
  settings.fit.max_evaluations = a.max_evaluations;
  settings.fit.max_iterations = a.max_iterations;
  settings.fit.threads = threads;
  if (progress.shown()) {
    // The callback holds a reference to progress. That object is declared before settings and
    // analysis and is therefore destroyed after them, so a copy of the callback kept in either
    // cannot outlive it; keep this order of declarations.
    settings.fit.progress = [&progress](std::string_view stage, double fraction) {
      progress.tell(stage, fraction);
    };
  }
  settings.level = a.level;
  settings.names.covariates = d.covariate_names;
  settings.names.response = d.response_name;
  settings.source = source_name(a.file);
  settings.records_dropped = d.records_dropped;
  settings.missing = a.table.missing == skewreg::MissingPolicy::drop ? "drop" : "error";
  settings.formula = d.formula;
  settings.terms = d.terms;
  settings.offset = d.offset_name;
  settings.fit.weights = d.weights;
  settings.weights = d.weights_name;
  settings.records_zero_weight = d.records_zero_weight;
  settings.fit.intercept = d.has_intercept;
  // The check runs by default; without it nothing follows the fit, so a
  // run costs no more than the fit (no profile in the summary or the plot).
  settings.check = a.check ? skewreg::CheckMode::full : skewreg::CheckMode::none;
  settings.covariance = a.covariance;
  settings.intervals = a.intervals;
  settings.fit.method = a.method;
  if (!a.cluster.empty()) {
    // This reads the data file again for the cluster column, with the same table options and the
    // design already read. It is the reason parse_arguments() refuses --cluster with data from
    // standard input.
    if (const skewreg::Problem p = read_clusters(a, table, d, settings.clusters)) return failure(p);
  }
  // Has to follow the last assignment to settings, since it judges them as a whole. A combination
  // refused here costs no fit.
  if (const skewreg::Problem p = skewreg::validate(settings)) return failure(p);
  // The start's diagnostic line comes before any trace record.
  const auto diagnostic = [&](const skewreg::Start& s) {
    if (text && s.status == skewreg::Status::ok) report::print_start_diagnostic(s.inversion);
  };
  const skewreg::Analysis analysis =
      skewreg::analyze(d.xy(), d.records, d.covariates, settings, diagnostic);
  // A fit that cannot be made names the data it was asked of.
  if (analysis.status != skewreg::Status::ok) {
    // The library's status is kept, so a stop of the likelihood's checks still gives its own exit
    // status, while the message gains the name of the data. The name is escaped because it comes
    // from the command line and may hold control characters.
    return failure(
        {analysis.status, console::escape_controls(settings.source) + ": " + analysis.message});
  }
  const std::span<const double> xy = d.xy();
  // Statuses by precedence: an output error (4) returns at once; then no
  // convergence (1), a check that could not be made (6), the boundary (5).
  int status = STATUS_CONVERGED;
  // The order of the tests is the order of precedence: a run that did not converge stays at 1
  // whatever the check says. The last test reads made_check() only when the full check was asked
  // for and its state is not unchecked, so keep it behind the other two.
  if (!analysis.reported_converged()) {
    status = STATUS_NOT_CONVERGED;
  } else if (analysis.check_state() == skewreg::CheckState::unchecked) {
    status = STATUS_UNCHECKED;
  } else if (analysis.settings.check == skewreg::CheckMode::full &&
             analysis.made_check()->verdict == skewreg::Verdict::boundary) {
    status = STATUS_BOUNDARY;
  }
  // Separate from the choice of the status, so the reason is also given when the run ends with 1
  // for no convergence. The hint depends on the model: a fit with an intercept points to the data,
  // one without says that such models are not checked.
  if (analysis.check_state() == skewreg::CheckState::unchecked) {
    clear_progress();
    put(stderr, std::string(PROGRAM) + ": " + console::escape_controls(settings.source) + ": " +
                    std::string(analysis.unchecked_reason()) + " " +
                    (d.has_intercept ? "Look for ties or extreme values among the responses"
                                     : "A model without an intercept is not checked") +
                    (a.check ? "; --no-check skips the check" : "") + ".\n");
  }

  // The residuals are formed once, for the residual file and the plot.
  skewreg::Residuals res;
  // Without --residuals nothing is formed here, even if a plot is wanted; the plot then uses the
  // overload of plot_svg() that takes no residuals.
  const bool formed = !a.residuals.empty();
  if (formed) {
    res = skewreg::residuals(analysis, xy);
    if (res.status != skewreg::Status::ok) return failure({res.status, res.message});
    if (const skewreg::Problem p = write_residuals(a.residuals, d, res, settings.fit.threads))
      return failure(p);
    // The plot reads the fitted values and the residuals (and the quantile
    // residuals only at the half-normal limit): the rest goes now.
    std::vector<double>().swap(res.standardized);
    const skewreg::Result& shown = analysis.reported();
    // The quantile residuals are kept only if the last direct parameter is infinite, which is the
    // half-normal limit. The size and emptiness tests come first because back() on an empty vector
    // is undefined.
    if (!(shown.direct.size() == shown.estimates.size() && !shown.direct.empty() &&
          std::isinf(shown.direct.back())))
      std::vector<double>().swap(res.quantile);
    if (a.plot.empty()) res = skewreg::Residuals{};
  }
  if (!a.predict.empty()) {
    if (const skewreg::Problem p = write_predictions(a, table, d, analysis)) return failure(p);
  }
  if (!a.plot.empty()) {
    std::string svg;
    if (const skewreg::Problem p = formed ? skewreg::plot_svg(analysis, xy, res, svg)
                                          : skewreg::plot_svg(analysis, xy, svg))
      return failure(p);
    // The plot is complete text by now, so the residuals are released before the file is written
    // and the report is built.
    res = skewreg::Residuals{};
    if (const skewreg::Problem p = write_output(a.plot, "plot", svg)) return failure(p);
  }

  // The json and summary reports are each built as one string and leave through output(), which
  // turns a failed write into an output error. The text format goes on below, since its report is
  // printed piece by piece by the console routines.
  switch (a.format) {
    case Format::json:
      return output(skewreg::to_json(analysis), status);
    case Format::summary:
      return output(skewreg::summary_text(analysis), status);
    case Format::text:
      break;
  }
  // The text is the dialogue's report of the minimization whose end point
  // is reported.
  const skewreg::Result& shown = analysis.minimization();
  // The printing that follows does not pass through output(), so the progress line has to be
  // blanked here.
  clear_progress();
  report::print_report(shown);
  if (d.header)
    print_names_table(shown,
                      skewreg::parameter_names(settings.names, shown.covariates, shown.intercept));
  // The report's last line ends like every other.
  console::write_list({});
  return status;
}

// The value of an option: what follows "=" or the option letter, or the
// next argument.
struct OptionValue {
  std::string_view name;
  std::string_view value;
  bool attached = false;
};

// Splits a list of column names at commas outside double quotes; a quoted
// name loses its quotes (a doubled quote inside stands for one).
std::vector<std::string> column_list(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted_name = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted_name) {
      // Tested before the closing quote, because the first of two quotes would otherwise end the
      // name. The extra increment skips the second one so that it is not read again.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        cur += '"';
        ++i;
      } else if (c == '"') {
        quoted_name = false;
      } else {
        cur += c;
      }
    } else if (c == '"') {
      quoted_name = true;
    } else if (c == ',') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // No comma follows the last name, so it has to be added after the loop.
  out.push_back(cur);
  return out;
}

}  // namespace

// Counts the processors this process may run on, so a run confined to 2 of 64 by its affinity mask
// starts 2 threads and not 64. If the mask cannot be read, the machine's count is used, and 1 if
// that is unknown too, since hardware_concurrency() may return 0. The result is thus never below
// 1.
std::int32_t available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? static_cast<std::int32_t>(hardware) : 1;
}

// Also the start of help() and the second part of each usage error, so a change here shows in all
// three.
std::string usage() {
  return "usage: skewreg [options] [FORMULA] DATAFILE\n"
         "       skewreg --help | --version\n";
}

// Text only, with nothing derived from the parser. The names, defaults and accepted values are
// repeated by hand, so a change in parse_arguments() or in the exit statuses has to be made here
// as well.
std::string help() {
  return usage() +
         "\n"
         "Fits a linear regression with skew-normal errors by maximum likelihood to the\n"
         "records of DATAFILE (- for standard input), a CSV or whitespace table. By\n"
         "default the last column is the response and every other column a covariate;\n"
         "a FORMULA or -y/-x choose columns by name or number. Without arguments,\n"
         "skewreg asks for everything in its console dialogue.\n"
         "\n"
         "formula (as R and patsy write them; the design's names are patsy's):\n"
         "  y ~ a + b               terms joined by +; a term given twice counts once\n"
         "  y ~ a*b                 a + b + a:b (a:b: products, or each level combination)\n"
         "  y ~ (a + b + c)^2       every term of up to 2 of them (** also)\n"
         "  y ~ a*b - a             - removes a term; -1, +0 and 0 + remove the intercept\n"
         "  y ~ x - 1, y ~ 0 + x    a model without an intercept (errors of mean 0; the\n"
         "                          direct location's shift is reported on its own, and\n"
         "                          the skewness check is not made: exit status 6)\n"
         "  y ~ a / b               a + a:b\n"
         "  y ~ log(x) + sqrt(z)    log, log2, log10, log1p, exp, sqrt, abs, also np.log\n"
         "  y ~ I(x**2) + I(x/z)    arithmetic: + - * / ** (^), numbers, parentheses\n"
         "  y ~ C(g) + factor(n)    code a column as a factor (text columns are anyway);\n"
         "                          numeric levels named as patsy names them on the frame\n"
         "                          pandas reads: C(n)[T.2] for integers, C(h)[T.2.0] or\n"
         "                          [T.1e-05] when any value has a point, an exponent or\n"
         "                          is missing\n"
         "  y ~ C(g, Treatment(reference='b'))  with its reference level\n"
         "  y ~ poly(x, 3) + z      orthogonal polynomials of degree 1 to 3 over the\n"
         "                          records used, as R's poly: poly(x, 3)1 ... poly(x, 3)3\n"
         "                          (no --predict with them: they are the fit's records')\n"
         "  y ~ x + offset(t)       a known part of the mean, coefficient 1\n"
         "  y ~ . + `age years`     . for every other column; `name` or Q('name') for\n"
         "                          names with other characters\n"
         "  np.log(y) ~ x           the response may be a function of a column\n"
         "\n"
         "columns:\n"
         "  -y, --response COL      the response column (header name or 1-based number)\n"
         "  -x, --predictors COLS   covariate columns, comma-separated (a name holding a\n"
         "                          comma in double quotes); may be repeated\n"
         "  -k, --covariates K      the first K columns are the covariates and column K+1\n"
         "                          the response (unless -y names it)\n"
         "      --factor COL        code the numeric column COL as a factor (text columns\n"
         "                          are factors anyway); may be repeated\n"
         "      --reference COL=L   level L is the reference of factor COL (default: the\n"
         "                          first level; a number as 2 or 2.0); may be repeated\n"
         "      --offset COL        a column of numbers added to the mean with coefficient\n"
         "                          1 (fitted as the response less it)\n"
         "      --weights COL       case weights: a column of numbers, each 0 or more\n"
         "                          (integer weights fit as records repeated that often;\n"
         "                          records of weight 0 are dropped and counted)\n"
         "table:\n"
         "  -n, --records N         read at most the first N records (default: every record)\n"
         "      --header            the first line holds column names\n"
         "      --no-header         every line is a record (default: detected)\n"
         "      --sep S             field separator: ',', ';', tab, blanks or auto (default)\n"
         "      --missing M         error (default): a missing value (empty, NA, NaN, nan,\n"
         "                          ., null, NULL) in a chosen column, or a value a term\n"
         "                          cannot take (log of 0), stops the run; drop: records\n"
         "                          with one are dropped and counted\n"
         "fit and output:\n"
         "      --format F          summary (default: estimates, intervals, tests and the\n"
         "                          skewness verdict, as R's summary() lays them out),\n"
         "                          json (every number, for programs) or text (the\n"
         "                          dialogue's report layout with the library's numbers)\n"
         "      --level L           confidence level of the intervals (default 0.95)\n"
         "      --se S              the covariance of the standard errors, z, p-values,\n"
         "                          intervals and Wald test: observed (default: the\n"
         "                          inverse observed information), robust (sandwich,\n"
         "                          HC0) or robust-hc1 (HC0 times n/(n - q))\n"
         "      --cluster COL       cluster-robust standard errors, clusters by the\n"
         "                          values (numbers or text) of column COL\n"
         "      --method M          ml (default): maximum likelihood; mple: maximum\n"
         "                          penalized likelihood, the log-likelihood less\n"
         "                          0.875913*log(1 + 0.856250*lambda^2), an estimate\n"
         "                          inside the region where the likelihood is highest\n"
         "                          on its boundary\n"
         "      --intervals M       wald (default): sigma's on the log scale, gamma1's on\n"
         "                          atanh(gamma1/0.995271746431), so inside the space;\n"
         "                          profile: profile-likelihood intervals of every\n"
         "                          parameter\n"
         "      --predict NEW       predict the records of table NEW (the fit's columns,\n"
         "                          coded alike) into the file of --predictions\n"
         "      --predictions FILE  CSV of the line, mean x*beta and predictive quantiles\n"
         "                          of each record of NEW (plug-in: the parameters'\n"
         "                          estimation error is ignored)\n"
         "      --quantiles P,...   the quantiles' probabilities (default: the median and\n"
         "                          the equal-tailed --level interval)\n"
         "      --max-evaluations N evaluations of the deviance allowed (default 200)\n"
         "      --max-iterations N  iterations of the minimizer allowed (default 150)\n"
         "      --residuals FILE    write the line, fitted value, residual, standardized and\n"
         "                          quantile residual of every record read as CSV\n"
         "                          (with --weights, a last column `weights`: the case\n"
         "                          weight of each record)\n"
         "      --threads N         threads that read a large data file, evaluate the\n"
         "                          likelihood and form the residuals (default: the cores\n"
         "                          this process may run on); the results are the same\n"
         "                          for every N\n"
         "      --plot FILE.svg     write a one-page diagnostic plot of the fit (SVG)\n"
         "                          (an output may name neither the data file nor the\n"
         "                          other output; each is written whole or not at all)\n"
         "      --no-check          skip the skewness check after the fit: no profile of\n"
         "                          gamma1 is computed, so the summary has no profile\n"
         "                          interval and the plot's profile panel says none was\n"
         "                          computed; the run costs no more than the fit\n"
         "      --trace             a trace record for each likelihood evaluation of the\n"
         "                          main minimization; implies --format text\n"
         "      --progress          a line on standard error that tells the stage\n"
         "                          (reading, fit, check, residuals, plot) and its\n"
         "                          fraction done, updated in place (default: only when\n"
         "                          standard error is a terminal and the run is expected\n"
         "                          to take more than about 2 seconds)\n"
         "      --no-progress       never a progress line\n"
         "  -h, --help              show this help\n"
         "      --version           show the version\n"
         "\n"
         "exit status (when several apply, the first in this list):\n"
         "  4 input or output error (message on standard error)\n"
         "  1 report printed, no convergence\n"
         "  6 fit reported; the skewness check could not be made (verdict unchecked,\n"
         "    its reason on standard error)\n"
         "  5 the likelihood is highest on the boundary of the skewness (verdict\n"
         "    boundary: the skewness has no interior estimate)\n"
         "  0 converged\n"
         "and, each ending the run alone: 2 usage error; 3 stopped by the likelihood's\n"
         "checks.\n";
}

// Works in two passes: the loop takes options in order and sets operands aside, then the tests
// after it judge combinations, which may depend on options given in any order. The first error
// found ends the parse. Help and version also end it at once, so "-h --bogus" shows the help while
// "--bogus -h" is a usage error. Values are copied into strings, so the result does not depend on
// the views in args.
Parsed parse_arguments(std::span<const std::string_view> args) {
  Parsed p;
  Arguments& a = p.arguments;
  skewreg::TableOptions& t = a.table;
  std::vector<std::string_view> operands;
  bool options_end = false;
  bool header_given = false;
  bool se_given = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // A lone "-" and an empty argument are shorter than 2 characters and count as operands, which
    // lets "-" stand for standard input. After "--" everything is an operand, so a file whose name
    // starts with a dash can still be given.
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
    if (arg == "--header" || arg == "--no-header") {
      const skewreg::Header h =
          arg == "--header" ? skewreg::Header::present : skewreg::Header::absent;
      // Without header_given the first --header would be compared with the default setting and
      // could be refused on its own. The same option given twice is accepted.
      if (header_given && t.header != h) {
        return usage_error("--header and --no-header cannot go together");
      }
      header_given = true;
      t.header = h;
      continue;
    }
    if (arg == "--trace") {
      a.trace = true;
      continue;
    }
    if (arg == "--no-check") {
      a.check = false;
      continue;
    }
    if (arg == "--progress" || arg == "--no-progress") {
      // Unlike the header options these two do not exclude each other; the last one given holds.
      a.progress = arg == "--progress" ? Arguments::Progress::on : Arguments::Progress::off;
      continue;
    }

    // Options with a value: "-k 3", "-k3", "--covariates 3", "--covariates=3".
    OptionValue o{arg, {}, false};
    if (arg.starts_with("--")) {
      // The split is at the first equals sign, so "--reference=g=b" becomes the name "--reference"
      // and the value "g=b". An empty value still counts as attached: "--plot=" does not take the
      // next argument but reaches the option's own test for an empty name.
      const std::size_t eq = arg.find('=');
      if (eq != std::string_view::npos) o = {arg.substr(0, eq), arg.substr(eq + 1), true};
    } else if (arg.size() > 2) {
      // A short option is always two characters, and the rest is its value as it stands: "-k3"
      // gives "3", but "-k=3" gives "=3", which is then refused as a number.
      o = {arg.substr(0, 2), arg.substr(2), true};
    }
    const std::string_view name = o.name;
    static constexpr std::string_view VALUED[] = {"-k",
                                                  "--covariates",
                                                  "-n",
                                                  "--records",
                                                  "--format",
                                                  "-y",
                                                  "--response",
                                                  "-x",
                                                  "--predictors",
                                                  "--sep",
                                                  "--missing",
                                                  "--factor",
                                                  "--reference",
                                                  "--level",
                                                  "--max-evaluations",
                                                  "--max-iterations",
                                                  "--residuals",
                                                  "--plot",
                                                  "--threads",
                                                  "--offset",
                                                  "--weights",
                                                  "--se",
                                                  "--cluster",
                                                  "--intervals",
                                                  "--method",
                                                  "--predict",
                                                  "--predictions",
                                                  "--quantiles"};
    // A name must be in this list and also have a branch below; an option in the list without a
    // branch would be accepted and ignored. Flags reach this point only with something attached,
    // as "--trace=1", because the exact forms were taken above, and they get a message of their
    // own.
    if (std::find(std::begin(VALUED), std::end(VALUED), name) == std::end(VALUED)) {
      if (name == "--header" || name == "--no-header" || name == "--trace" ||
          name == "--no-check" || name == "--progress" || name == "--no-progress") {
        return usage_error("option " + std::string(name) + " takes no value");
      }
      return usage_error("unknown option " + quoted(arg));
    }
    if (!o.attached) {
      if (i + 1 == args.size())
        return usage_error("option " + std::string(name) + " needs a value");
      // The next argument is taken whatever it looks like, so "-k -1" reports -1 as a bad number
      // instead of an unknown option. The increment keeps the loop from reading it again.
      o.value = args[++i];
    }
    const std::string_view value = o.value;
    const std::string n(name);
    if (name == "-k" || name == "--covariates") {
      if (!whole_number<std::int32_t>(value, 0, t.covariates)) {
        return usage_error("option " + n + " needs a whole number of covariates, 0 or more, not " +
                           quoted(value));
      }
    } else if (name == "-n" || name == "--records") {
      if (!whole_number<std::int64_t>(value, 1, t.records)) {
        return usage_error("option " + n + " needs a whole number of records, 1 or more, not " +
                           quoted(value));
      }
    } else if (name == "--format") {
      a.format_given = true;
      if (value == "text") {
        a.format = Format::text;
      } else if (value == "json") {
        a.format = Format::json;
      } else if (value == "summary") {
        a.format = Format::summary;
      } else {
        return usage_error("option --format takes text, json or summary, not " + quoted(value));
      }
    } else if (name == "-y" || name == "--response") {
      if (value.empty()) return usage_error("option " + n + " needs a column name or number");
      t.response = std::string(value);
    } else if (name == "-x" || name == "--predictors") {
      // Names are appended, so "-x a -x b,c" gives a, b and c in that order.
      for (std::string& c : column_list(value)) {
        if (c.empty())
          return usage_error("option " + n + " names an empty column in " + quoted(value));
        t.predictors.push_back(std::move(c));
      }
    } else if (name == "--sep") {
      if (value == ",") {
        t.separator = ',';
      } else if (value == ";") {
        t.separator = ';';
      } else if (value == "tab" || value == "\t" || value == "\\t") {
        // Three spellings are accepted: the word, a real tab character, and a backslash followed
        // by t, which is what arrives when the shell does not translate it.
        t.separator = '\t';
      } else if (value == "blanks" || value == "space" || value == " ") {
        t.separator = skewreg::SEPARATOR_BLANKS;
      } else if (value == "auto") {
        t.separator = skewreg::SEPARATOR_DETECT;
      } else {
        return usage_error("option --sep takes ',', ';', tab, blanks or auto, not " +
                           quoted(value));
      }
    } else if (name == "--missing") {
      if (value == "error") {
        t.missing = skewreg::MissingPolicy::error;
      } else if (value == "drop") {
        t.missing = skewreg::MissingPolicy::drop;
      } else {
        return usage_error("option --missing takes error or drop, not " + quoted(value));
      }
    } else if (name == "--weights") {
      if (value.empty()) return usage_error("option --weights needs a column name or number");
      // A second column is refused with both names in the message, whereas a repeated --response
      // simply replaces the first.
      if (!t.weights.empty())
        return usage_error("one weights column only, not " + quoted(t.weights) + " and " +
                           quoted(value));
      t.weights = std::string(value);
    } else if (name == "--offset") {
      if (value.empty()) return usage_error("option --offset needs a column name or number");
      if (!t.offset.empty())
        return usage_error("one offset column only, not " + quoted(t.offset) + " and " +
                           quoted(value));
      t.offset = std::string(value);
    } else if (name == "--factor") {
      for (std::string& c : column_list(value)) t.factors.push_back(std::move(c));
    } else if (name == "--reference") {
      // Split at the last equals sign, so a column name may contain one but a level may not:
      // "a=b=c" means level c of column a=b. An empty column is refused; an empty level passes on
      // to the table reader.
      const std::size_t eq = value.rfind('=');
      if (eq == std::string_view::npos || eq == 0) {
        return usage_error("option --reference takes COL=LEVEL, not " + quoted(value));
      }
      t.references.emplace_back(std::string(value.substr(0, eq)),
                                std::string(value.substr(eq + 1)));
    } else if (name == "--level") {
      double v = 0.0;
      const auto r = std::from_chars(value.data(), value.data() + value.size(), v);
      // The range is tested as a negated "inside", because from_chars also accepts "nan", and NaN
      // would slip through a test for v <= 0 or v >= 1. Thus 0.95 passes, while 95, 0 and 1 are
      // refused.
      if (r.ec != std::errc() || r.ptr != value.data() + value.size() || !(v > 0.0 && v < 1.0)) {
        return usage_error("option --level needs a number between 0 and 1, not " + quoted(value));
      }
      a.level = v;
    } else if (name == "--max-evaluations" || name == "--max-iterations") {
      std::int32_t& limit = name == "--max-evaluations" ? a.max_evaluations : a.max_iterations;
      if (!whole_number<std::int32_t>(value, 1, limit)) {
        return usage_error("option " + n + " needs a whole number, 1 or more, not " +
                           quoted(value));
      }
    } else if (name == "--threads") {
      if (!whole_number<std::int32_t>(value, 1, a.threads)) {
        return usage_error("option --threads needs a whole number, 1 or more, not " +
                           quoted(value));
      }
    } else if (name == "--se") {
      if (value == "observed") {
        a.covariance = skewreg::CovarianceType::observed;
      } else if (value == "robust") {
        a.covariance = skewreg::CovarianceType::robust;
      } else if (value == "robust-hc1") {
        a.covariance = skewreg::CovarianceType::robust_hc1;
      } else {
        return usage_error("option --se takes observed, robust or robust-hc1, not " +
                           quoted(value));
      }
      se_given = true;
    } else if (name == "--cluster") {
      if (value.empty()) return usage_error("option --cluster needs a column name or number");
      a.cluster = std::string(value);
    } else if (name == "--intervals") {
      if (value == "wald") {
        a.intervals = skewreg::IntervalMethod::wald;
      } else if (value == "profile") {
        a.intervals = skewreg::IntervalMethod::profile;
      } else {
        return usage_error("option --intervals takes wald or profile, not " + quoted(value));
      }
    } else if (name == "--method") {
      if (value == "ml") {
        a.method = skewreg::Method::ml;
      } else if (value == "mple") {
        a.method = skewreg::Method::mple;
      } else {
        return usage_error("option --method takes ml or mple, not " + quoted(value));
      }
    } else if (name == "--predict" || name == "--predictions") {
      if (value.empty()) return usage_error("option " + n + " needs a file name");
      (name == "--predict" ? a.predict : a.predictions) = std::string(value);
    } else if (name == "--quantiles") {
      // A repeated --quantiles replaces the earlier list instead of adding to it. Since empty text
      // yields one empty item, which is refused, an accepted option leaves at least one value, and
      // the test after the loop can take an empty list to mean that the option was not given.
      a.quantiles.clear();
      for (const std::string& item : column_list(value)) {
        double v = 0.0;
        const auto r = std::from_chars(item.data(), item.data() + item.size(), v);
        if (item.empty() || r.ec != std::errc() || r.ptr != item.data() + item.size() ||
            !(v > 0.0 && v < 1.0)) {
          return usage_error("option --quantiles needs numbers between 0 and 1, not " +
                             quoted(item));
        }
        a.quantiles.push_back(v);
      }
    } else if (name == "--residuals") {
      if (value.empty()) return usage_error("option --residuals needs a file name");
      a.residuals = std::string(value);
    } else if (name == "--plot") {
      if (value.empty()) return usage_error("option --plot needs a file name");
      a.plot = std::string(value);
    }
  }
  // An operand holding "~" is the formula.
  std::vector<std::string_view> files;
  // Sorted only after the loop, so the formula and the data file may come in either order and may
  // be mixed with options.
  for (const std::string_view op : operands) {
    if (op.find('~') != std::string_view::npos) {
      if (!t.formula.empty())
        return usage_error("one formula only, not " + quoted(t.formula) + " and " + quoted(op));
      t.formula = std::string(op);
    } else {
      files.push_back(op);
    }
  }
  if (!t.formula.empty() && (!t.response.empty() || !t.predictors.empty())) {
    return usage_error("a formula goes neither with --response nor with --predictors");
  }
  if (files.empty()) return usage_error("no data file given");
  if (files.size() > 1) {
    return usage_error("one data file only, not " + quoted(files[0]) + " and " + quoted(files[1]));
  }
  a.file = std::string(files[0]);
  if (!a.cluster.empty()) {
    // The flag is needed because a.covariance alone cannot tell an explicit "--se observed" from
    // the default. Testing it after the loop makes the order of the two options irrelevant.
    if (se_given) {
      return usage_error(
          "--cluster and --se cannot go together (--cluster gives cluster-robust "
          "standard errors)");
    }
    a.covariance = skewreg::CovarianceType::cluster;
  }
  if (!a.cluster.empty() && a.file == "-") {
    return usage_error(
        "--cluster reads the data a second time for its column and cannot take "
        "them from standard input");
  }
  if (a.predict == "-" && a.file == "-") {
    return usage_error(
        "the data and the records of --predict cannot both come from standard input");
  }
  // Comparing the two empty() results is an exclusive or: it is true when exactly one of the pair
  // was given.
  if (a.predict.empty() != a.predictions.empty()) {
    return usage_error("--predict and --predictions go together");
  }
  if (!a.quantiles.empty() && a.predict.empty()) {
    return usage_error("--quantiles goes with --predict");
  }
  // The trace's records belong to the text report.
  if (a.trace && !a.format_given) a.format = Format::text;
  if (a.trace && a.format != Format::text) {
    return usage_error("--trace writes text records and goes only with --format text");
  }
  return p;
}

// Entry of the batch command; the return value is the process's exit status. Help, version and
// usage errors end here without touching any file, and only a fit goes on to the test of the file
// names and then to fit().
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
  // Before anything is read: no output may overwrite the data or another.
  std::vector<OutputName> inputs;
  // The prediction table is an input as well, so it is handed over separately from the outputs and
  // no output may name it either.
  if (!p.arguments.predict.empty()) inputs.push_back({"--predict", p.arguments.predict});
  if (const std::string why = same_file_refusal(p.arguments.file, outputs(p.arguments), inputs);
      !why.empty()) {
    put(stderr, std::string(PROGRAM) + ": " + why + "\n" + usage());
    return STATUS_USAGE;
  }
  // Storage for the table and the fit grows with the data, so running out of it is reported as a
  // failure with its own message and exit status instead of ending the process by an uncaught
  // exception. length_error is what a standard container throws when asked for more elements than
  // it could ever hold.
  try {
    return fit(p.arguments);
  } catch (const std::bad_alloc&) {
    return failure("Cannot obtain storage for the data and the fit");
  } catch (const std::length_error&) {
    return failure("Cannot obtain storage for the data and the fit");
  }
}

}  // namespace batch
