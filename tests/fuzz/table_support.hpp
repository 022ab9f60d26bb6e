// Shared by the table reader's fuzz targets: bytes in memory as a source the
// reader reads from, and the comparison of two designs bit for bit.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "skewreg/table.hpp"
#include "table_internal.hpp"

namespace fuzz {

// The bytes of `t`, handed out in order as the reader asks for them.
class TextSource final : public skewreg::table::ByteSource {
 public:
  explicit TextSource(std::string_view t) : t_(t) {}
  std::ptrdiff_t read(char* to, std::size_t size, std::string&) override {
    const std::size_t n = std::min(size, t_.size());
    if (n > 0) std::memcpy(to, t_.data(), n);
    t_.remove_prefix(n);
    return static_cast<std::ptrdiff_t>(n);
  }

 private:
  std::string_view t_;
};

// True when the two designs hold the same records, names, layout, dropped
// lines and values, bit for bit.
inline bool same_design(const skewreg::Design& a, const skewreg::Design& b) {
  if (a.records != b.records || a.covariates != b.covariates ||
      a.covariate_names != b.covariate_names || a.response_name != b.response_name ||
      a.header != b.header || a.separator != b.separator || a.dropped != b.dropped ||
      a.xy().size() != b.xy().size()) {
    return false;
  }
  if (std::memcmp(a.xy().data(), b.xy().data(), a.xy().size() * sizeof(double)) != 0) return false;
  const std::int64_t read = a.records + a.records_dropped;
  for (std::int64_t i = 0; i < read; ++i) {
    if (a.line_of(i) != b.line_of(i)) return false;
  }
  return true;
}

}  // namespace fuzz
