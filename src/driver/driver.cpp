// The program's main routine: without arguments the dialogue, the stages of
// one run in order, each once; with arguments the batch command.
#include <new>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "batch.hpp"
#include "console.hpp"
#include "driver.hpp"
#include "driver_internal.hpp"
#include "fit.hpp"

namespace driver {

int run(int argc, char** argv) {
  if (argc > 1) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    return batch::run(args);
  }
  RunData d;
  DataFile file;
  try {
    write_banner();
    run_dialogue(d, file);
    create_storage(d);
    read_data(d, file);
    start_values(d);
    fit_and_report(FitStorage{d.param, d.step, d.inputs, d.xy, d.vect1, d.vect2, d.b, d.se,
                              d.iv, d.v});
  } catch (const std::bad_alloc&) {
    file.close();
    console::error_report("Cannot obtain storage for the run");
  }
  console::finish(0);
}

}  // namespace driver
