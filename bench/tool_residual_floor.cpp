// The floor of writing a residual file: reads one that skewreg wrote (not
// timed), then writes the same bytes again with nothing but std::to_chars
// on T threads, each formatting its own share of the records into a buffer
// of its own, the buffers written in order; prints floor_ms=... The copy
// must equal the original (bench/run compares them).
//
//   tool_residual_floor RESIDUALS.csv COPY.csv THREADS
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Row {
  std::int64_t line;
  bool dropped;
  double v[4];
};

void number(std::string& out, double v) {
  if (std::isnan(v)) return;
  if (std::isinf(v)) {
    out += v > 0 ? "Inf" : "-Inf";
    return;
  }
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

double field(const char*& p, const char* end) {
  const char* q = p;
  while (q < end && *q != ',' && *q != '\n') ++q;
  double v = std::nan("");
  if (q - p == 3 && std::string_view(p, 3) == "Inf") v = INFINITY;
  else if (q - p == 4 && std::string_view(p, 4) == "-Inf") v = -INFINITY;
  else if (q > p) std::from_chars(p, q, v);
  p = q < end ? q + 1 : q;
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: tool_residual_floor RESIDUALS.csv COPY.csv THREADS\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t header_end = text.find('\n') + 1;
  const std::string header = text.substr(0, header_end);
  std::vector<Row> rows;
  const char* p = text.data() + header_end;
  const char* const end = text.data() + text.size();
  while (p < end) {
    Row r{};
    const char* q = p;
    while (*q != ',') ++q;
    std::from_chars(p, q, r.line);
    p = q + 1;
    r.dropped = std::string_view(p, 4) == ",,,\n";
    if (r.dropped) {
      p += 4;
    } else {
      for (double& v : r.v) v = field(p, end);
    }
    rows.push_back(r);
  }

  const auto threads = static_cast<std::size_t>(std::max(1, std::atoi(argv[3])));
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> parts(threads);
  std::vector<std::thread> workers;
  const std::size_t share = (rows.size() + threads - 1) / threads;
  for (std::size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::string& out = parts[t];
      char buf[24];
      for (std::size_t i = t * share; i < std::min(rows.size(), (t + 1) * share); ++i) {
        const auto r = std::to_chars(buf, buf + sizeof buf, rows[i].line);
        out.append(buf, r.ptr);
        if (rows[i].dropped) {
          out += ",,,,\n";
          continue;
        }
        for (const double v : rows[i].v) {
          out += ',';
          number(out, v);
        }
        out += '\n';
      }
    });
  }
  for (std::thread& w : workers) w.join();
  std::FILE* f = std::fopen(argv[2], "w");
  if (f == nullptr) return 1;
  std::fwrite(header.data(), 1, header.size(), f);
  for (const std::string& s : parts) std::fwrite(s.data(), 1, s.size(), f);
  std::fclose(f);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("floor_ms=%.1f\nrecords=%zu\n", ms, rows.size());
  return 0;
}
