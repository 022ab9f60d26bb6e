// The minimizer's printout on the program's console, for the tests of the
// printing paths: each line's layout compiled and written with its values,
// a list-directed line as a list-directed record.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "console.hpp"
#include "toms611.hpp"

namespace toms611::test_support {

class ConsolePrinter final : public Printer {
 public:
  void print(std::string_view layout, std::span<const PrintItem> items) override {
    std::vector<console::Item> values;
    values.reserve(items.size());
    for (const PrintItem& item : items) {
      std::visit([&](const auto& value) { values.emplace_back(value); }, item);
    }
    if (layout == LIST_DIRECTED) {
      console::write_list(console::out(), values);
    } else {
      console::write_formatted(console::out(), console::Format::compile(layout), values);
    }
  }
};

}  // namespace toms611::test_support
