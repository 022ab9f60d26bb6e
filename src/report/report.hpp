// The dialogue's text report of a fit on the console, which the batch
// command's text format prints too: the convergence text, the
// log-likelihood, the gradient's sum of squares, the estimates, the
// observed information, the inversion's diagnostic line and the standard
// errors; the start's diagnostic line; and the trace: the record of each
// trace event, and the sink that writes the records through the console.
#pragma once

#include <string>

#include "skewreg/skewreg.hpp"

namespace report {

// The report of a fit on the console: an empty line, the convergence text,
// the log-likelihood, the gradient's sum of squares, the estimates, the
// lower triangle of the information matrix, the inversion's diagnostic line
// when it found a fault or a rank deficiency, and the standard errors.
void print_report(const skewreg::Result& r);

// The start's diagnostic line, "nullty, ifault, det: ...", written when the
// inversion of xᵀx found a fault or a rank deficiency.
void print_start_diagnostic(const skewreg::Inversion& inv);

// The trace record of an event in line form (each line starts with its
// blank line control and ends with a line break): the event's label, then
// its values five a line in G15.7. A log-likelihood event shows the point
// and the log-likelihood after " quor_dev\(cp,logL): ", a gradient event
// the gradient after " quor_dev_gh\gradient: ".
std::string trace_record(const skewreg::TraceEvent& event);

// A trace sink that writes each event's record through the program's
// console, so that the first record continues a record a prompt left open.
skewreg::TraceSink console_trace();

}  // namespace report
