// The batch command's cluster labels and predictions: the extra reads of
// a table they need, and the predictions' file.
#pragma once

#include <cstdint>
#include <vector>

#include "batch.hpp"
#include "skewreg/skewreg.hpp"
#include "skewreg/table.hpp"

namespace batch {

// The cluster label of every record `fitted` used, from the column
// a.cluster of the same table read with `table`'s rules (each distinct
// number one cluster; text columns are read as a factor, each level one
// cluster). A record used whose label is missing is an error naming its
// line.
[[nodiscard]] skewreg::Problem read_clusters(const Arguments& a, const skewreg::TableOptions& table,
                                             const skewreg::Design& fitted,
                                             std::vector<std::int64_t>& labels);

// Reads the new table a.predict with `table`'s rules, codes it as `fitted`
// was coded (a level the fit did not see is an error naming it), and
// writes a.predictions: per record read, its line, the fitted mean and the
// predictive quantiles; a record dropped for a missing value has empty
// fields.
[[nodiscard]] skewreg::Problem write_predictions(const Arguments& a,
                                                 const skewreg::TableOptions& table,
                                                 const skewreg::Design& fitted,
                                                 const skewreg::Analysis& analysis);

}  // namespace batch
