// Time and peak memory of one table read, against its bounds:
//
//   prof_table n [threads]
//
// writes a plain numeric CSV of n records (bench/table_common.hpp) to a
// temporary file, reads it three times with skewreg::read_design (on
// `threads` threads, default 1) and
// prints, as key=value lines: the least time of a read, the process's peak
// resident set (VmHWM) just after the first, the size of the design (n·4
// doubles) and the bound 1.1·design + 32 MiB; then, with the file's bytes
// held in memory, the least time of five runs of the bare std::from_chars
// loop over them, and the ratio of the two times (target 1.5 or less). The
// read pays the page faults of its fresh storage, which the floor does not.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "floors.hpp"
#include "skewreg/table.hpp"
#include "table_common.hpp"

namespace {

long peak_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: prof_table n [threads]\n");
    return 2;
  }
  const auto n = static_cast<std::size_t>(std::strtoull(argv[1], nullptr, 10));
  skewreg::TableOptions options;
  if (argc == 3) options.threads = std::max(1, std::atoi(argv[2]));
  const char* tmp = std::getenv("TMPDIR");
  const std::string path = std::string(tmp != nullptr ? tmp : "/tmp") + "/skewreg_prof_table.csv";
  if (!table_bench::write_csv(path, n)) return 1;
  double read_ms = 1e300;
  long rss = 0;
  std::size_t design_bytes = 0;
  for (int r = 0; r < 3; ++r) {
    skewreg::Design d;
    const auto t0 = std::chrono::steady_clock::now();
    const skewreg::Problem p = skewreg::read_design(path, options, d);
    read_ms = std::min(read_ms, ms_since(t0));
    if (r == 0) rss = peak_kib();
    if (p) {
      std::fprintf(stderr, "%s\n", p.message.c_str());
      return 1;
    }
    design_bytes = d.xy().size() * sizeof(double);
  }
  std::string text;
  {
    std::ifstream in(path, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::remove(path.c_str());
  const std::string_view body = std::string_view(text).substr(text.find('\n') + 1);
  std::vector<double> floor_ms;
  for (int r = 0; r < 5; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    const floors::Parsed fp = floors::parse_all(body);
    floor_ms.push_back(ms_since(t0));
    if (fp.count != 3 * n) return 1;
  }
  std::sort(floor_ms.begin(), floor_ms.end());
  const double bound_mib = 1.1 * static_cast<double>(design_bytes) / 1048576.0 + 32.0;
  std::printf("records=%zu\nfile_bytes=%zu\nread_ms=%.1f\nfloor_ms=%.1f\nratio=%.2f\n", n,
              text.size(), read_ms, floor_ms[0], read_ms / floor_ms[0]);
  std::printf("design_mib=%.1f\npeak_rss_mib=%.1f\nbound_mib=%.1f\n", design_bytes / 1048576.0,
              rss / 1024.0, bound_mib);
  return 0;
}
