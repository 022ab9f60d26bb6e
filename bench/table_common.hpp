// A generated CSV table for the table reader's benchmarks: a header line
// "x1,x2,y", then n records of two covariates uniform on [0, 10) and a
// response y = 1 + 2·x1 - x2 + noise, each value written with ten
// significant digits, written to `path` in blocks.
#pragma once

#include <charconv>
#include <cstdio>
#include <string>

#include "uniform.hpp"

namespace table_bench {

inline bool write_csv(const std::string& path, std::size_t n) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bench_data::Uniform uniform;
  std::string block = "x1,x2,y\n";
  char buf[96];
  for (std::size_t i = 0; i < n; ++i) {
    const double x1 = 10.0 * uniform();
    const double x2 = 10.0 * uniform();
    const double y = 1.0 + 2.0 * x1 - x2 + 3.0 * (uniform() + uniform() - 1.0);
    char* end = std::to_chars(buf, buf + sizeof buf, x1, std::chars_format::general, 10).ptr;
    *end++ = ',';
    end = std::to_chars(end, buf + sizeof buf, x2, std::chars_format::general, 10).ptr;
    *end++ = ',';
    end = std::to_chars(end, buf + sizeof buf, y, std::chars_format::general, 10).ptr;
    *end++ = '\n';
    block.append(buf, end);
    if (block.size() > (1u << 20)) {
      std::fwrite(block.data(), 1, block.size(), f);
      block.clear();
    }
  }
  std::fwrite(block.data(), 1, block.size(), f);
  return std::fclose(f) == 0;
}

}  // namespace table_bench
