// Advice that large storage be backed by the kernel's huge pages, so that
// its first writes fault 2 MiB at a time instead of 4 KiB at a time.
//
// Advice only: nothing is written or touched ahead. A huge page is faulted
// in where a value is first written, so storage sized ahead of its data and
// never filled stays unwritten, and the resident set exceeds what the
// written values need by less than one huge page at each end of a written
// range. Where the system has no such advice, or declines it, the storage
// is as the allocator gave it.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace huge_pages {

inline constexpr std::size_t PAGE_BYTES = std::size_t{2} << 20;
// Storage below this size is left alone: its page faults cost less than
// the advice.
inline constexpr std::size_t ADVISED_FROM_BYTES = 4 * PAGE_BYTES;

// Advises the whole huge pages inside [data, data + bytes).
inline void advise(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (data == nullptr || bytes < ADVISED_FROM_BYTES) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + PAGE_BYTES - 1) & ~(PAGE_BYTES - 1);
  const std::uintptr_t last = (begin + bytes) & ~(PAGE_BYTES - 1);
  // The advice takes the page-aligned address formed above.
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace huge_pages
