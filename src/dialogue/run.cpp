// The dialogue's main routine: the stages of one run in order, each once.
#include <new>
#include <stdexcept>
#include <string_view>

#include "console.hpp"
#include "dialogue.hpp"
#include "dialogue_internal.hpp"
#include "fit_internal.hpp"
#include "report.hpp"

namespace dialogue {

namespace {

// The exit status of a run that the likelihood's own checks stopped.
constexpr int STATUS_LIKELIHOOD_STOP = 3;

}  // namespace

void fit_and_report(const fit::FitStorage& s) {
  skewreg::Options options;
  options.trace = report::console_trace();
  const skewreg::Result r = fit::compute_fit(s, options);
  if (r.status == skewreg::Status::likelihood_stop) {
    console::write_list({std::string_view(r.message)});
    console::finish(STATUS_LIKELIHOOD_STOP);
  }
  if (r.status != skewreg::Status::ok) console::error_report(r.message);
  report::print_report(r);
}

// A stop of the likelihood's checks writes its message as a new record and
// ends the run with the closing message and status 3; storage that cannot
// be obtained is an error report.
void run() {
  RunData d;
  DataFile file;
  try {
    write_banner();
    run_dialogue(d, file);
    create_storage(d);
    read_data(d, file);
    start_values(d);
    fit_and_report(
        fit::FitStorage{d.param, d.step, d.inputs, d.xy, d.vect1, d.vect2, d.b, d.se, d.iv, d.v});
  } catch (const std::bad_alloc&) {
    file.close();
    console::error_report("Cannot obtain storage for the run");
  }
  console::finish(0);
}

}  // namespace dialogue
