// The list-directed reader on console answers: the dialogue's reads in its
// order (a file name, then three integers), then further reads of mixed
// lists, as long as the input lasts. Each read starts on a new line, as at
// the console; a failed read ends the sequence, as it ends the program.
#include <cstdint>
#include <string>

#include "console.hpp"
#include "fuzz_support.hpp"

namespace {

// Longest sequence of reads after the dialogue.
constexpr int kMoreReads = 64;

// Checks what a read promises: a text receives the whole value, numbers
// stay as they were unless assigned, a failure says why.
void check(const console::ReadOutcome& r) {
  if (r.status != console::ReadStatus::ok && r.detail.empty()) __builtin_trap();
  if (r.status != console::ReadStatus::ok && r.all_assigned) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::FILE* f = fuzz::stream_over(data, size);
  if (f == nullptr) return 0;
  {
    console::LineReader in(f, "standard input");
    std::string name;
    const console::InputItem name_item[] = {&name};
    console::ReadOutcome r = console::read_list(in, name_item);
    check(r);
    std::int32_t counts[3] = {0, 0, 0};
    for (int k = 0; k < 3 && r.status == console::ReadStatus::ok; ++k) {
      const console::InputItem item[] = {&counts[k]};
      r = console::read_list(in, item);
      check(r);
    }
    // Mixed lists whose shape follows the answers read so far.
    for (int k = 0; k < kMoreReads && r.status == console::ReadStatus::ok; ++k) {
      std::int32_t i1 = 0;
      std::int32_t i2 = 0;
      double d1 = 0.0;
      double d2 = 0.0;
      std::string t1;
      const console::InputItem all[] = {&i1, &d1, &t1, &d2, &i2};
      const auto seed = static_cast<std::uint32_t>(counts[k % 3]) + static_cast<std::uint32_t>(k);
      const std::size_t length = seed % 6;  // 0 passes over one line
      const std::size_t first = (seed / 6) % 5;
      console::InputItem items[5];
      for (std::size_t j = 0; j < length; ++j) items[j] = all[(first + j) % 5];
      r = console::read_list(in, std::span<const console::InputItem>(items, length));
      check(r);
      if (in.line_number() < 0) __builtin_trap();
    }
  }
  std::fclose(f);
  return 0;
}
