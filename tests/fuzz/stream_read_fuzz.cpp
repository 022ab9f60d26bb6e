// The list-directed reader as a stream with bounded state: arbitrary bytes,
// optionally repeated into a stream of megabytes with no line end in sight,
// read by lists of reals, integers and texts until the input ends or a read
// fails. The first byte chooses the kinds of up to four items (two bits
// each), the second how many times the rest is repeated (up to 2^12).
//
// Besides crashes and sanitizer findings, the reader must hold no more than
// its value bound: the value in hand never longer than kMaxValueBytes, a text
// item never longer, and a failure's detail short whatever the input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "console.hpp"
#include "fuzz_support.hpp"
#include "internal.hpp"

namespace {

constexpr std::size_t kMostItems = 4;
constexpr unsigned kMostRepeatShift = 12;
// Bytes the repeated input may reach; beyond it the repeats stop.
constexpr std::size_t kMostBytes = std::size_t{8} << 20;
// Longest failure detail: a value shown cut to 40 bytes, each escaped to
// four, a name cut to 200 bytes (also escaped), and the words around them.
constexpr std::size_t kMostDetail =
    4 * (console::kShownValueChars + console::kShownNameBytes) + 200;
constexpr int kMostReads = 1 << 20;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned kinds = data[0];
  const unsigned repeats = 1u << (data[1] % (kMostRepeatShift + 1));
  std::string bytes;
  for (unsigned k = 0; k < repeats && bytes.size() + size - 2 <= kMostBytes; ++k) {
    bytes.append(reinterpret_cast<const char*>(data + 2), size - 2);
  }
  std::FILE* f =
      fuzz::stream_over(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (f == nullptr) return 0;
  {
    console::LineReader reader(f, "fuzz input");
    const std::size_t count = 1 + (kinds >> 6) % kMostItems;
    std::vector<double> reals(count);
    std::vector<std::int32_t> ints(count);
    std::vector<std::string> texts(count);
    std::vector<console::InputItem> items(count);
    for (std::size_t k = 0; k < count; ++k) {
      switch ((kinds >> (2 * k)) & 3u) {
        case 0:
        case 1:
          items[k] = &reals[k];
          break;
        case 2:
          items[k] = &ints[k];
          break;
        default:
          items[k] = &texts[k];
          break;
      }
    }
    for (int r = 0; r < kMostReads; ++r) {
      const console::ReadOutcome o = console::read_list(reader, items);
      check(reader.state().value.size() <= console::kMaxValueBytes);
      check(o.detail.size() <= kMostDetail);
      for (const std::string& t : texts) check(t.size() <= console::kMaxValueBytes);
      if (o.status != console::ReadStatus::ok) break;
    }
  }
  std::fclose(f);
  return 0;
}
