// Fresh storage for column values, with large storage given to the kernel's
// huge pages so that its first writes fault a 2 MiB page at a time.
#include <cstdint>
#include <memory>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "records.hpp"

namespace skewreg::table {

namespace {

// Storage below this size is left as the allocator gives it: its page
// faults cost less than the advice. At and above it, the 2 MiB-aligned
// interior of the storage is advised for huge pages. Nothing is touched
// ahead: a huge page is only faulted in where a value is written, so a
// storage sized from the line count of a file of blank lines stays
// unwritten, and the resident set exceeds what the written values need by
// less than one huge page at each end of what has been written.
constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{2} << 20;
constexpr std::size_t ADVISED_FROM_BYTES = 4 * HUGE_PAGE_BYTES;

}  // namespace

std::unique_ptr<double[]> fresh_values(std::size_t count) {
  auto values = std::make_unique_for_overwrite<double[]>(count);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const std::size_t bytes = count * sizeof(double);
  if (bytes >= ADVISED_FROM_BYTES) {
    const auto begin = reinterpret_cast<std::uintptr_t>(values.get());
    const std::uintptr_t first = (begin + HUGE_PAGE_BYTES - 1) & ~(HUGE_PAGE_BYTES - 1);
    const std::uintptr_t last = (begin + bytes) & ~(HUGE_PAGE_BYTES - 1);
    // Advice only: where the kernel declines it, the storage is as it was.
    if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
#endif
  return values;
}

}  // namespace skewreg::table
