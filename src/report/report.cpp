// The text report, the trace records and the console's trace sink.
#include "report.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "console.hpp"

namespace report {
namespace {

// The final evaluations are numbered as the first point.
constexpr std::int32_t FINAL_NF = 1;

// Compiled on the first call and kept for the rest of the run, so the references callers hold stay
// valid. The leading slash ends a record before the label, which leaves an empty line above it;
// with a label alone, output stops at the unused g15.8.
const console::Format& line_format() {
  static const console::Format f = console::Format::compile("(/,' ',a,g15.8)");
  return f;
}
// More than six values reuse the whole format, blank included: eight values give a line of six and
// a line of two.
const console::Format& vector_format() {
  static const console::Format f = console::Format::compile("(' ',6g13.6)");
  return f;
}
// The trace records: the label, then five values a line in G15.7.
const console::Format& trace_format() {
  // Values left over restart at the inner group, not at the label: eight values put five after the
  // label and three on the next line.
  static const console::Format f = console::Format::compile("(1x,a,(1x,5g15.7))");
  return f;
}

void write_record(console::Console& lines, const skewreg::TraceEvent& event) {
  if (event.kind == skewreg::TraceEvent::Kind::log_likelihood) {
    console::write_formatted(
        lines, trace_format(),
        {std::string_view("quor_dev\\(cp,logL): "), event.point, event.log_likelihood});
  } else {
    console::write_formatted(lines, trace_format(),
                             {std::string_view("quor_dev_gh\\gradient: "), event.gradient});
  }
}

}  // namespace

void print_report(const skewreg::Result& r) {
  const console::Format& line = line_format();
  const console::Format& vector = vector_format();
  const auto np = static_cast<std::size_t>(r.parameters);
  const std::span<const double> info = r.information;

  console::write_list({});
  console::write_list({skewreg::convergence_text(r.outcome())});
  console::write_formatted(line, {"max log(likelihood) ", r.log_likelihood});
  console::write_formatted(line, {"Norm of gradient: ", r.gradient_sum_of_squares});
  console::write_formatted(line, {"MLEs of 'centred' parameters (beta(1:p),sigma,gamma1): "});
  console::write_formatted(vector, {std::span<const double>(r.estimates)});
  console::write_formatted(line, {"Observed Fisher information matrix:"});
  // Row i of the lower triangle: the first i entries of the i-th row.
  for (std::size_t i = 1; i <= np; ++i) {
    // With np = 3, row 2 starts at offset 3 and takes two values. One write per row starts each on
    // a new line.
    console::write_formatted(vector, {info.subspan((i - 1) * np, i)});
  }
  // For codes and counts of 0 or more, the sum is positive once either is, so a rank deficiency
  // with ifault 0 is reported too.
  if (r.inversion.ifault + r.inversion.nullty > 0) {
    console::write_list({"nullty, ifault, nf, det: ", r.inversion.nullty, r.inversion.ifault,
                         FINAL_NF, r.inversion.det});
  }
  console::write_formatted(line, {"Standard errors of MLEs:"});
  console::write_formatted(vector, {std::span<const double>(r.standard_errors)});
}

void print_start_diagnostic(const skewreg::Inversion& inv) {
  if (inv.ifault + inv.nullty > 0) {
    console::write_list(
        {std::string_view("nullty, ifault, det: "), inv.nullty, inv.ifault, inv.det});
  }
}

std::string trace_record(const skewreg::TraceEvent& event) {
  console::Console lines{console::Console::LineForm{}};
  write_record(lines, event);
  return lines.text();
}

skewreg::TraceSink console_trace() {
  return [](const skewreg::TraceEvent& event) {
    // The record is built in full before it is written, so a format error there writes nothing of
    // the event. That error becomes a false result; other exceptions pass through to the caller.
    try {
      console::write_lines(console::out(), trace_record(event));
    } catch (const console::FormatError&) {
      return false;
    }
    return true;
  };
}

}  // namespace report
