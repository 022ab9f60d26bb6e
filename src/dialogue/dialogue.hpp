// The console dialogue, the program as first specified: the banner, the
// answers (data file, records, covariates, trace), the data input by the
// console's list-directed rules, the least-squares start, one minimization
// and the text report, each once, ended by the console's closing message.
#pragma once

namespace dialogue {

// Conducts the whole dialogue on standard input and output; every run ends
// through the console's closing message and exit status.
[[noreturn]] void run();

}  // namespace dialogue
