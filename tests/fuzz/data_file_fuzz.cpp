// The data-file reader: records of a few reals, each one list-directed read
// from the next line on, until the input ends or a read fails, as the
// driver's data input reads them. The first byte chooses how many values a
// record holds (covariates plus the response), the rest is the file.
#include <cmath>
#include <cstdint>
#include <vector>

#include "console.hpp"
#include "fuzz_support.hpp"

namespace {

constexpr std::size_t kMostValues = 8;
constexpr int kMostRecords = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t per = 1 + data[0] % kMostValues;
  std::FILE* f = fuzz::stream_over(data + 1, size - 1);
  if (f == nullptr) return 0;
  {
    console::LineReader file(f, "fuzz.dat");
    std::vector<double> record(per, 0.0);
    std::vector<console::InputItem> items(per);
    for (std::size_t k = 0; k < per; ++k) items[k] = &record[k];
    for (int i = 0; i < kMostRecords; ++i) {
      const console::ReadOutcome r = console::read_list(file, items);
      if (r.status != console::ReadStatus::ok) {
        if (r.detail.empty()) __builtin_trap();
        break;
      }
      if (!r.all_assigned) break;
      // A value that was read is a finite number: overflow is an error.
      for (double v : record) {
        if (!std::isfinite(v)) __builtin_trap();
      }
    }
  }
  std::fclose(f);
  return 0;
}
