// The rows of the residual file formatted in fixed ranges of records, on
// several threads at once, and handed on in the order of the data.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "skewreg/skewreg.hpp"
#include "skewreg/table.hpp"

namespace batch {

// Records whose rows are formatted together; the ranges never depend on
// the number of threads, and neither do the bytes.
inline constexpr std::int64_t RESIDUAL_RANGE_RECORDS = 1 << 15;

// A double for a CSV file: shortest round-trip form, R's Inf and -Inf, and
// an empty field for NaN.
void csv_number(std::string& out, double v);

// Appends to `out` the rows of records [first, last) of the records read
// (0-based): each its line in the data file, then the fitted mean (with the
// record's offset, d.offset, when there is one), the residual, the
// standardized and the quantile residual, and with case weights (d.weights)
// the record's weight, or empty fields for a dropped record.
void residual_rows(const skewreg::Design& d, const skewreg::Residuals& res, std::int64_t first,
                   std::int64_t last, std::string& out);

// The rows of every record read, RESIDUAL_RANGE_RECORDS at a time, up to
// `threads` ranges formatted at once, handed to `write` range by range in
// the order of the data; false as soon as `write` returns false.
bool for_each_residual_range(const skewreg::Design& d, const skewreg::Residuals& res,
                             std::int32_t threads,
                             const std::function<bool(std::string_view)>& write);

}  // namespace batch
