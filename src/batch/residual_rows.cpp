// The residual file's rows: each range of records formatted on its own into
// a buffer of its own, the buffers written in order.
#include "residual_rows.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace batch {

void csv_number(std::string& out, double v) {
  // NaN appends nothing, so the caller's commas leave an empty field.
  if (std::isnan(v)) return;
  if (std::isinf(v)) {
    out += v > 0 ? "Inf" : "-Inf";
    return;
  }
  char buf[32];
  // Without a precision argument, to_chars writes the shortest digits that read back as the same
  // double, at most 24 characters, so buf always suffices. It adds no terminator, hence the append
  // up to r.ptr.
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void residual_rows(const skewreg::Design& d, const skewreg::Residuals& res, std::int64_t first,
                   std::int64_t last, std::string& out) {
  // The dropped records before `first` place the range among the records used.
  auto dropped = std::lower_bound(d.dropped.begin(), d.dropped.end(), first);
  // Results are indexed by records used, not records read. With dropped {2, 5} and first 4, one
  // dropped record lies before the range, so used starts at 3 (after records 0, 1 and 3).
  auto used = static_cast<std::size_t>(first - (dropped - d.dropped.begin()));
  char buf[24];
  const bool weighted = !d.weights.empty();
  for (std::int64_t i = first; i < last; ++i) {
    const auto r = std::to_chars(buf, buf + sizeof buf, d.line_of(i));
    out.append(buf, r.ptr);
    if (dropped != d.dropped.end() && *dropped == i) {
      ++dropped;
      // One comma per field after the line number; used stays put, as a dropped record has no
      // entry in the result columns.
      out += weighted ? ",,,,,\n" : ",,,,\n";
      continue;
    }
    // The fitted mean holds the offset; the residuals are the same with it.
    out += ',';
    csv_number(out, used < d.offset.size() ? res.fitted[used] + d.offset[used] : res.fitted[used]);
    for (const std::vector<double>* col : {&res.residuals, &res.standardized, &res.quantile}) {
      out += ',';
      csv_number(out, (*col)[used]);
    }
    if (weighted) {
      out += ',';
      csv_number(out, d.weights[used]);
    }
    out += '\n';
    ++used;
  }
}

bool for_each_residual_range(const skewreg::Design& d, const skewreg::Residuals& res,
                             std::int32_t threads,
                             const std::function<bool(std::string_view)>& write) {
  const std::int64_t read = d.records + d.records_dropped;
  // Rounds up: 70000 records give 3 ranges, and none give 0, so write is never called.
  const std::int64_t ranges = (read + RESIDUAL_RANGE_RECORDS - 1) / RESIDUAL_RANGE_RECORDS;
  // The inner max keeps clamp's upper bound from falling below 1 when there are no ranges.
  const auto at_once = static_cast<std::size_t>(
      std::clamp<std::int64_t>(threads, 1, std::max<std::int64_t>(ranges, 1)));
  std::vector<std::string> buffers(at_once);
  const auto format = [&](std::int64_t range, std::string& out) {
    out.clear();
    const std::int64_t first = range * RESIDUAL_RANGE_RECORDS;
    residual_rows(d, res, first, std::min(read, first + RESIDUAL_RANGE_RECORDS), out);
  };
  for (std::int64_t start = 0; start < ranges; start += static_cast<std::int64_t>(at_once)) {
    const auto count = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(at_once), ranges - start));
    std::vector<std::thread> others;
    std::vector<std::size_t> refused;
    for (std::size_t k = 1; k < count; ++k) {
      try {
        others.emplace_back(format, start + static_cast<std::int64_t>(k), std::ref(buffers[k]));
      } catch (const std::system_error&) {
        // A thread the system would not start costs only speed: its range is formatted below on
        // the calling thread.
        refused.push_back(k);
      }
    }
    format(start, buffers[0]);
    for (const std::size_t k : refused) format(start + static_cast<std::int64_t>(k), buffers[k]);
    // Every thread must be joined before the buffers are read, reused by the next round or
    // destroyed by the early return.
    for (std::thread& t : others) t.join();
    for (std::size_t k = 0; k < count; ++k) {
      if (!write(buffers[k])) return false;
    }
  }
  return true;
}

}  // namespace batch
