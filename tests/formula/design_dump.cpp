// A test program: the design read_design makes of a table and a formula,
// written as CSV (the constant when the model has one, the covariates and
// the response, headed by their names, every value in its shortest round-trip form), then a line
// "#dropped,N" and "#terms,..." so that tests can set the design beside
// another program's.
//
//   design_dump DATAFILE FORMULA [--missing drop] [--offset COL]
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "skewreg/table.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: design_dump DATAFILE FORMULA [--missing drop] [--offset COL]\n", stderr);
    return 2;
  }
  skewreg::TableOptions o;
  o.formula = argv[2];
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string_view a = argv[i];
    if (a == "--missing" && std::string_view(argv[i + 1]) == "drop")
      o.missing = skewreg::MissingPolicy::drop;
    if (a == "--offset") o.offset = argv[i + 1];
  }
  skewreg::Design d;
  if (const skewreg::Problem p = skewreg::read_design(argv[1], o, d)) {
    std::fprintf(stderr, "%s\n", p.message.c_str());
    return 4;
  }
  const auto n = static_cast<std::size_t>(d.records);
  const std::size_t width = static_cast<std::size_t>(d.covariates) + (d.has_intercept ? 2 : 1);
  std::string out = d.has_intercept ? "(Intercept)," : "";
  for (const std::string& c : d.covariate_names) out += c + ",";
  out += d.response_name + "\n";
  const auto xy = d.xy();
  char buf[32];
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t j = 0; j < width; ++j) {
      if (j > 0) out += ',';
      const auto res = std::to_chars(buf, buf + sizeof buf, xy[j * n + r]);
      out.append(buf, res.ptr);
    }
    out += '\n';
  }
  out += "#dropped," + std::to_string(d.records_dropped) + "\n#terms";
  for (const std::string& t : d.terms) out += "," + t;
  out += "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
