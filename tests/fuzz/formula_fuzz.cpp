// The formula engine: the bytes after the first as a formula, its design
// made from a fixed frame of eight records (numbers with a missing value, a
// negative and a zero; text levels with a missing one) with options the
// first byte chooses (records at fault dropped, a numeric column coded as a
// factor, an offset column, a reference level).
//
// Besides crashes and sanitizer findings: a formula parsed twice gives the
// same terms; a design made has as many names as covariates, the storage
// its records and columns ask for, finite values only, and every record
// handed over either used or left out.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "skewreg/formula.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  skewreg::ModelFormula f;
  if (skewreg::parse_model_formula(text, f)) return 0;
  skewreg::ModelFormula again;
  check(!skewreg::parse_model_formula(text, again));
  check(again.terms.size() == f.terms.size() && again.factors.size() == f.factors.size() &&
        again.columns == f.columns && again.has_intercept == f.has_intercept);

  static const double nan = std::nan("");
  static const std::vector<double> y = {1, 2, 3, 4, 5, 6, 7, 8};
  static const std::vector<double> x = {1, -2, 3, 0, 5, 6, nan, 9};
  static const std::vector<double> z = {2, 3, 1, 4, 5, 7, 6, 8};
  static const std::vector<double> n = {1, 2, 3, 1, 2, 3, 1, 2};
  static const std::vector<std::int32_t> codes = {0, 1, 0, 1, -1, 0, 2, 1};
  static const std::vector<std::string> levels = {"p", "q", "r"};
  std::vector<skewreg::ModelColumn> columns(5);
  columns[0].name = "y";
  columns[0].numbers = y;
  columns[1].name = "x";
  columns[1].numbers = x;
  columns[2].name = "z";
  columns[2].numbers = z;
  columns[3].name = "n";
  columns[3].numbers = n;
  columns[4].name = "a";
  columns[4].text = true;
  columns[4].codes = codes;
  columns[4].levels = levels;

  skewreg::ModelOptions o;
  o.drop = (flags & 1) != 0;
  if ((flags & 2) != 0) o.factors = {"n"};
  if ((flags & 4) != 0) o.offset = "z";
  if ((flags & 8) != 0) o.references = {{"a", "q"}};
  o.strict = (flags & 16) != 0;
  skewreg::ModelDesign d;
  if (skewreg::build_model_design(f, columns, o, d)) return 0;
  check(d.covariate_names.size() == static_cast<std::size_t>(d.covariates));
  const std::size_t width = static_cast<std::size_t>(d.covariates) + (d.has_intercept ? 2 : 1);
  check(d.size == static_cast<std::size_t>(d.records) * width);
  check(static_cast<std::size_t>(d.records) + d.dropped.size() == y.size());
  for (const double v : d.xy()) check(std::isfinite(v));
  check(d.offset.empty() || d.offset.size() == static_cast<std::size_t>(d.records));
  return 0;
}
