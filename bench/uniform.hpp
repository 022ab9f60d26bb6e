// The benchmarks' uniform numbers on [0, 1): Marsaglia's xorshift (13, 7,
// 17) from one fixed seed, so every run generates the same data.
#pragma once

#include <cstdint>

namespace bench_data {

struct Uniform {
  std::uint64_t state = 88172645463325252ULL;
  double operator()() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<double>(state >> 11) * 0x1.0p-53;
  }
};

}  // namespace bench_data
