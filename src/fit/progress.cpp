// Progress of a run: each stage's start, its throttled fractions and its
// end, handed to the caller's sink and nowhere else.
#include "progress.hpp"

#include <algorithm>

namespace fit {

StageProgress::StageProgress(const skewreg::Options& options, std::string_view stage)
    : options_(options), stage_(stage) {}

void StageProgress::begin() {
  told_ = 0.0;
  if (options_.progress) options_.progress(stage_, 0.0);
}

void StageProgress::advance(double fraction) {
  if (!options_.progress) return;
  fraction = std::clamp(fraction, 0.0, 1.0);
  if (fraction - told_ < options_.progress_step || fraction >= 1.0) return;
  told_ = fraction;
  options_.progress(stage_, fraction);
}

void StageProgress::end() {
  told_ = 1.0;
  if (options_.progress) options_.progress(stage_, 1.0);
}

}  // namespace fit
