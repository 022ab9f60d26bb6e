// The fitting driver: banner, dialogue, data input, starting values, one
// minimization and the report.
#pragma once

namespace driver {

// Runs the whole program; never returns normally (every run ends through the
// console's closing message), but is declared int for main().
int run(int argc, char** argv);

}  // namespace driver
