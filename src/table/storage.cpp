// Fresh storage for column values, large storage advised for huge pages.
#include <memory>

#include "huge_pages.hpp"
#include "records.hpp"

namespace skewreg::table {

std::unique_ptr<double[]> fresh_values(std::size_t count) {
  auto values = std::make_unique_for_overwrite<double[]>(count);
  huge_pages::advise(values.get(), count * sizeof(double));
  return values;
}

}  // namespace skewreg::table
