// Progress of a run handed to the caller's sink: stage, fraction, and the
// throttle that keeps the calls of a stage at least a step apart.
#pragma once

#include <string_view>

#include "skewreg/skewreg.hpp"

namespace fit {

// One stage of a run, told to `options.progress` (when set): begin() gives
// fraction 0, advance() the fractions in between that moved at least
// options.progress_step since the last one told, and end() gives 1.
class StageProgress {
 public:
  StageProgress(const skewreg::Options& options, std::string_view stage);
  void begin();
  void advance(double fraction);
  void end();

 private:
  const skewreg::Options& options_;
  std::string_view stage_;
  double told_ = 0.0;
};

}  // namespace fit
