// The text report and the console's trace sink.
#include "report.hpp"

#include <cstddef>
#include <span>
#include <string_view>

#include "console.hpp"

namespace report {
namespace {

// The final evaluations are numbered as the first point.
constexpr std::int32_t FINAL_NF = 1;

const console::Format& line_format() {
  static const console::Format f = console::Format::compile("(/,' ',a,g15.8)");
  return f;
}
const console::Format& vector_format() {
  static const console::Format f = console::Format::compile("(' ',6g13.6)");
  return f;
}

}  // namespace

void print_report(const skewreg::Result& r) {
  const console::Format& line = line_format();
  const console::Format& vector = vector_format();
  const auto np = static_cast<std::size_t>(r.parameters);
  const std::span<const double> info = r.information;

  console::write_list({});
  console::write_list({skewreg::convergence_text(r.outcome())});
  console::write_formatted(line, {"max log(likelihood) ", r.log_likelihood});
  console::write_formatted(line, {"Norm of gradient: ", r.gradient_sum_of_squares});
  console::write_formatted(line, {"MLEs of 'centred' parameters (beta(1:p),sigma,gamma1): "});
  console::write_formatted(vector, {std::span<const double>(r.estimates)});
  console::write_formatted(line, {"Observed Fisher information matrix:"});
  // Row i of the lower triangle: the first i entries of the i-th row.
  for (std::size_t i = 1; i <= np; ++i) {
    console::write_formatted(vector, {info.subspan((i - 1) * np, i)});
  }
  if (r.inversion.ifault + r.inversion.nullty > 0) {
    console::write_list({"nullty, ifault, nf, det: ", r.inversion.nullty, r.inversion.ifault,
                         FINAL_NF, r.inversion.det});
  }
  console::write_formatted(line, {"Standard errors of MLEs:"});
  console::write_formatted(vector, {std::span<const double>(r.standard_errors)});
}

void print_start_diagnostic(const skewreg::Inversion& inv) {
  if (inv.ifault + inv.nullty > 0) {
    console::write_list({std::string_view("nullty, ifault, det: "), inv.nullty, inv.ifault,
                         inv.det});
  }
}

skewreg::TraceSink console_trace() {
  return [](std::string_view record) {
    console::write_lines(console::out(), record);
    return true;
  };
}

}  // namespace report
