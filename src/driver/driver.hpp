// The fitting driver: banner, dialogue, data input, starting values, one
// minimization and the report; with command-line arguments, the batch
// command instead of the dialogue.
#pragma once

namespace driver {

// Runs the whole program. Without arguments it conducts the dialogue and
// never returns (every such run ends through the console's closing message);
// with arguments it runs the batch command and returns its exit status.
int run(int argc, char** argv);

}  // namespace driver
