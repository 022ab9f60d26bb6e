// The design from the records parsed: columns of numbers laid out from the
// parser's column storage (moved together in place when the table was all
// numbers in one storage), with their names; a factor among the columns, or
// a formula that asks for more than columns of numbers, goes to the formula
// engine with the columns it reads, the one coding of factors.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "records.hpp"
#include "table_internal.hpp"

namespace skewreg::table {

namespace {

Problem failed(const std::string& source, const std::string& what) {
  return {Status::input_error, source + ": " + what};
}

// The values of used column `slot` over every chunk, in order.
std::vector<double> gathered(const std::vector<Chunk>& chunks, std::size_t slot, std::size_t n) {
  std::vector<double> v;
  v.reserve(n);
  for (const Chunk& ch : chunks) {
    const double* from = ch.data + (slot + 1) * ch.stride;
    v.insert(v.end(), from, from + ch.used);
  }
  return v;
}

Problem build_design_unweighted(RecordParser& parser, const Columns& columns, const Chosen& chosen,
                                char sep, const std::string& name, Design& design);

// The index among the records read of used record `u`, given the records
// dropped (ascending) and a cursor into them that only moves forward.
std::int64_t read_index(std::int64_t u, const std::vector<std::int64_t>& dropped,
                        std::size_t& cursor) {
  std::int64_t r = u + static_cast<std::int64_t>(cursor);
  while (cursor < dropped.size() && dropped[cursor] <= r) {
    ++cursor;
    ++r;
  }
  return r;
}

// The design of a formula the engine codes: the used columns handed over
// by the names the formula gives them, its messages placed on the lines of
// the records, and the records it leaves out counted with those dropped
// for a missing value.
Problem engine_design(RecordParser& parser, const Columns& columns, const Chosen& chosen, char sep,
                      const std::string& name, const ModelFormula& formula, ModelOptions options,
                      const std::vector<std::pair<std::string, std::int32_t>>& engine_columns,
                      Design& design) {
  const auto n = static_cast<std::size_t>(parser.records_used());
  std::vector<UsedColumn>& cols = parser.used();
  const std::vector<Chunk>& chunks = parser.chunks();
  const std::size_t k_in = chosen.covariates.size();
  std::vector<std::size_t> slot(static_cast<std::size_t>(columns.count), 0);
  for (std::size_t s = 0; s < k_in; ++s) slot[static_cast<std::size_t>(chosen.covariates[s])] = s;
  slot[static_cast<std::size_t>(chosen.response)] = k_in;
  if (chosen.offset >= 0) slot[static_cast<std::size_t>(chosen.offset)] = k_in + 1;
  const auto slot_of = [&](std::int32_t j) { return slot[static_cast<std::size_t>(j)]; };
  // Each used column's values once: numbers, or text level codes.
  const std::size_t slots = cols.size();
  std::vector<std::vector<double>> numbers(slots);
  std::vector<std::vector<std::int32_t>> codes(slots);
  std::vector<char> ready(slots, 0);
  std::vector<ModelColumn> handed;
  std::vector<std::pair<std::string, std::int32_t>> all = engine_columns;
  if (chosen.offset >= 0) all.emplace_back(options.offset, chosen.offset);
  std::set<std::string> handed_names;
  std::vector<std::pair<std::string, bool>> integer_levels;
  for (const auto& [spec, j] : all) {
    if (!handed_names.insert(spec).second) continue;
    const std::size_t s = slot_of(j);
    const UsedColumn& col = cols[s];
    const bool text = col.text_line != 0;
    if (!ready[s]) {
      numbers[s] = gathered(chunks, s, n);
      if (text) {
        codes[s].assign(numbers[s].begin(), numbers[s].end());
        numbers[s].clear();
      }
      ready[s] = 1;
    }
    ModelColumn m;
    m.name = spec;
    m.label = col.label;
    m.text = text;
    if (text) {
      m.codes = codes[s];
      m.levels = col.levels;
    } else {
      m.numbers = numbers[s];
      if (col.factor_levels) {
        m.integers = !col.real;
        for (const auto& [column, integers] : chosen.integer_levels) {
          if (column == spec) m.integers = integers;
        }
        integer_levels.emplace_back(spec, m.integers);
      }
    }
    handed.push_back(std::move(m));
  }
  parser.held().reset();
  for (Chunk& ch : parser.chunks()) ch.values.reset();

  Design d;
  d.header = columns.header;
  d.separator = sep;
  d.line_marks = std::move(parser.line_marks());
  const std::vector<std::int64_t>& dropped = parser.dropped();
  options.record_label = [&](std::int64_t u) {
    std::size_t cursor = 0;
    return name + ", line " + std::to_string(d.line_of(read_index(u, dropped, cursor)));
  };
  ModelDesign m;
  if (Problem p = build_model_design(formula, handed, options, m)) {
    if (p.message.starts_with(name)) return p;
    return failed(name, p.message);
  }
  for (const std::string& c : m.covariate_names) {
    for (const std::string_view reserved : RESERVED_NAMES) {
      if (c == reserved) {
        return failed(name, "the design's column " + shown(c) +
                                " has the name of the model's parameter " + shown(reserved) +
                                "; rename the column in the header");
      }
    }
  }
  // The records left: those dropped for a missing value and those the
  // design left out, as indices among the records read.
  std::vector<std::int64_t> out;
  {
    std::size_t cursor = 0;
    std::vector<std::int64_t> more;
    for (const std::int64_t u : m.dropped) more.push_back(read_index(u, dropped, cursor));
    out.resize(dropped.size() + more.size());
    std::merge(dropped.begin(), dropped.end(), more.begin(), more.end(), out.begin());
  }
  d.records = m.records;
  d.covariates = m.covariates;
  d.covariate_names = std::move(m.covariate_names);
  d.response_name = m.response_name;
  d.records_dropped = static_cast<std::int64_t>(out.size());
  d.dropped = std::move(out);
  if (chosen.formula_given) {
    d.formula = formula.text;
    d.terms = std::move(m.terms);
  }
  d.has_intercept = m.has_intercept;
  d.offset = std::move(m.offset);
  d.offset_name = std::move(m.offset_name);
  d.integer_levels = std::move(integer_levels);
  d.fitted_records_only = m.fitted_records_only;
  d.adopt(std::move(m.values), m.size);
  design = std::move(d);
  return {};
}

// The case weights of the records used (`weights`, one per record the
// parser kept, whose records read it dropped are `parsed_dropped`) carried
// over to the design: its records are those the parser kept less those the
// design left out (design.dropped). Weights below 0 are refused with the
// record's line; records of weight 0 are then dropped from the design (its
// columns and offset compacted in place) and counted with those dropped.
Problem apply_weights(const std::vector<double>& weights,
                      const std::vector<std::int64_t>& parsed_dropped, const std::string& name,
                      const std::string& label, const std::string& column_name, Design& d) {
  const auto rows = static_cast<std::size_t>(d.records);
  std::vector<double> w;
  w.reserve(rows);
  std::vector<std::int64_t> read;  // the read index of each design record
  read.reserve(rows);
  std::size_t cursor = 0;
  std::size_t left_out = 0;  // position in d.dropped
  for (std::size_t u = 0; u < weights.size(); ++u) {
    const std::int64_t r = read_index(static_cast<std::int64_t>(u), parsed_dropped, cursor);
    while (left_out < d.dropped.size() && d.dropped[left_out] < r) ++left_out;
    if (left_out < d.dropped.size() && d.dropped[left_out] == r) continue;
    if (weights[u] < 0.0) {
      char shown_value[32];
      const auto end = std::to_chars(shown_value, shown_value + sizeof shown_value, weights[u]);
      return failed(name, "line " + std::to_string(d.line_of(r)) + ", " + label +
                              ": the weight \"" + std::string(shown_value, end.ptr) +
                              "\" is negative; weights are 0 or more");
    }
    w.push_back(weights[u]);
    read.push_back(r);
  }
  if (w.size() != rows) return failed(name, "internal error: the weights do not match the design");
  std::size_t zero = 0;
  for (const double v : w) zero += v > 0.0 ? 0 : 1;
  if (zero == rows) return failed(name, "every record has weight 0 (" + label + ")");
  if (zero > 0) {
    // Compact every column of the design (and the offset) over the records
    // of positive weight, in place: each value moves to the same place or
    // lower.
    const std::size_t kept = rows - zero;
    const std::size_t width = static_cast<std::size_t>(d.covariates) + 2;
    std::span<double> v = d.xy();
    for (std::size_t c = 0; c < width; ++c) {
      std::size_t to = c * kept;
      for (std::size_t r = 0; r < rows; ++r) {
        if (w[r] > 0.0) v[to++] = v[c * rows + r];
      }
    }
    std::unique_ptr<double[]> values = fresh_values(kept * width);
    std::copy_n(v.data(), kept * width, values.get());
    d.adopt(std::move(values), kept * width);
    std::vector<std::int64_t> zeros;
    std::size_t to = 0;
    for (std::size_t r = 0; r < rows; ++r) {
      if (w[r] > 0.0) {
        if (!d.offset.empty()) d.offset[to] = d.offset[r];
        w[to++] = w[r];
      } else {
        zeros.push_back(read[r]);
      }
    }
    w.resize(kept);
    if (!d.offset.empty()) d.offset.resize(kept);
    std::vector<std::int64_t> all(d.dropped.size() + zeros.size());
    std::merge(d.dropped.begin(), d.dropped.end(), zeros.begin(), zeros.end(), all.begin());
    d.dropped = std::move(all);
    d.records = static_cast<std::int64_t>(kept);
    d.records_dropped = static_cast<std::int64_t>(d.dropped.size());
    d.records_zero_weight = static_cast<std::int64_t>(zero);
  }
  d.weights = std::move(w);
  d.weights_name = column_name;
  return {};
}

}  // namespace

Problem build_design(RecordParser& parser, const Columns& columns, const Chosen& chosen, char sep,
                     const std::string& name, Design& design) {
  if (chosen.weights < 0)
    return build_design_unweighted(parser, columns, chosen, sep, name, design);
  // The weights: numbers, taken (with the records the parser dropped)
  // before the columns are laid out in their storage.
  const std::size_t k_in = chosen.covariates.size();
  const std::size_t slot = k_in + 1 + (chosen.offset >= 0 ? 1 : 0);
  const UsedColumn& col = parser.used()[slot];
  if (parser.records_used() > 0 && col.text_line != 0) {
    return failed(name, col.label + " is the weights and must hold numbers, not text such as " +
                            col.text_shown);
  }
  const std::vector<double> weights =
      parser.records_used() > 0
          ? gathered(parser.chunks(), slot, static_cast<std::size_t>(parser.records_used()))
          : std::vector<double>{};
  const std::vector<std::int64_t> parsed_dropped = parser.dropped();
  const std::string label = col.label;
  if (Problem p = build_design_unweighted(parser, columns, chosen, sep, name, design)) return p;
  const std::string column_name =
      columns.header && !columns.names[static_cast<std::size_t>(chosen.weights)].empty()
          ? columns.names[static_cast<std::size_t>(chosen.weights)]
          : "x" + std::to_string(chosen.weights + 1);
  return apply_weights(weights, parsed_dropped, name, label, column_name, design);
}

namespace {

Problem build_design_unweighted(RecordParser& parser, const Columns& columns, const Chosen& chosen,
                                char sep, const std::string& name, Design& design) {
  const bool header = columns.header;
  const std::int64_t n = parser.records_used();
  if (n == 0) {
    if (parser.records_read() == 0) return failed(name, "holds no records");
    return failed(name, "every one of the " + std::to_string(parser.records_read()) +
                            " records has a missing value in a column the model uses");
  }

  // The coding of each covariate.
  std::vector<UsedColumn>& cols = parser.used();
  std::vector<Chunk>& chunks = parser.chunks();
  const std::size_t k_in = chosen.covariates.size();
  if (chosen.offset >= 0 && cols[k_in + 1].text_line != 0) {
    return failed(name, cols[k_in + 1].label +
                            " is the offset and must hold numbers, not text such as " +
                            cols[k_in + 1].text_shown);
  }
  bool coded = false;
  for (std::size_t s = 0; s < k_in; ++s)
    coded = coded || cols[s].text_line != 0 || chosen.numeric_factor[s];
  if (chosen.formula_given && (coded || chosen.engine || chosen.offset >= 0)) {
    return engine_design(parser, columns, chosen, sep, name, chosen.formula, chosen.engine_options,
                         chosen.engine_columns, design);
  }
  if (coded) {
    // Columns as listed, factors among them: the engine's coding in the
    // order listed.
    std::vector<std::pair<std::string, std::int32_t>> listed;
    std::vector<std::string> names;
    ModelOptions options = chosen.engine_options;
    options.patsy_order = false;
    for (std::size_t s = 0; s < k_in; ++s) {
      const std::int32_t j = chosen.covariates[s];
      const std::string& header_name =
          header ? columns.names[static_cast<std::size_t>(j)] : std::string();
      names.push_back(header_name.empty() ? "x" + std::to_string(s + 1) : header_name);
      listed.emplace_back(names.back(), j);
      if (chosen.numeric_factor[s]) options.factors.push_back(names.back());
      if (chosen.has_reference[s])
        options.references.emplace_back(names.back(), chosen.reference[s]);
    }
    const std::string response =
        header && !columns.names[static_cast<std::size_t>(chosen.response)].empty()
            ? columns.names[static_cast<std::size_t>(chosen.response)]
            : std::string("y");
    listed.emplace_back(response, chosen.response);
    if (chosen.offset >= 0) {
      options.offset = header && !columns.names[static_cast<std::size_t>(chosen.offset)].empty()
                           ? columns.names[static_cast<std::size_t>(chosen.offset)]
                           : "x" + std::to_string(chosen.offset + 1);
    }
    return engine_design(parser, columns, chosen, sep, name, formula_of_columns(response, names),
                         options, listed, design);
  }
  // The offset, taken before the columns are laid out in its storage.
  std::vector<double> offset;
  if (chosen.offset >= 0) offset = gathered(chunks, k_in + 1, static_cast<std::size_t>(n));
  // Columns of numbers alone: each its own design column.
  std::vector<std::string> names;
  for (std::size_t s = 0; s < k_in; ++s) {
    const std::int32_t j = chosen.covariates[s];
    const std::string& header_name =
        header ? columns.names[static_cast<std::size_t>(j)] : std::string();
    if (chosen.has_reference[s]) {
      return failed(name, cols[s].label +
                              " is numeric: a reference level needs it coded as a factor "
                              "(list it among the factors)");
    }
    names.push_back(header_name.empty() ? "x" + std::to_string(s + 1) : header_name);
  }
  const std::size_t k = k_in;
  const std::string response_name =
      header && !columns.names[static_cast<std::size_t>(chosen.response)].empty()
          ? columns.names[static_cast<std::size_t>(chosen.response)]
          : std::string("y");
  {
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    const auto twice = std::adjacent_find(sorted.begin(), sorted.end());
    if (twice != sorted.end()) {
      return failed(name, "two covariates of the design are named " + shown(*twice) +
                              "; rename a column in the header");
    }
  }
  if (k > static_cast<std::size_t>(INT32_MAX - 2)) return failed(name, "too many covariates");

  const auto rows = static_cast<std::size_t>(n);
  const std::size_t width = k + 2;
  if (rows > SIZE_MAX / sizeof(double) / width) {
    return {Status::no_storage, name + ": the design is too large to hold"};
  }
  std::unique_ptr<double[]> xy;
  const bool one_chunk = chunks.size() == 1 && chunks[0].values != nullptr;
  const bool held =
      parser.held() != nullptr && std::none_of(chunks.begin(), chunks.end(),
                                               [](const Chunk& c) { return c.values != nullptr; });
  if (one_chunk || held) {
    // Numbers only, in one storage, the chunks in order: their columns
    // moved together are the design. Each move goes to the same place or
    // lower, below every value still to be moved.
    std::unique_ptr<double[]>& storage = one_chunk ? chunks[0].values : parser.held();
    double* const v = storage.get();
    for (std::size_t column = 1; column < width; ++column) {
      std::size_t r0 = 0;
      for (const Chunk& ch : chunks) {
        const double* from = ch.data + column * ch.stride;
        double* const to = v + column * rows + r0;
        if (from != to && ch.used > 0) std::memmove(to, from, ch.used * sizeof(double));
        r0 += ch.used;
      }
    }
    std::fill(v, v + rows, 1.0);
    xy = std::move(storage);
  } else {
    // The design, chunk by chunk; each chunk released once laid out.
    xy = fresh_values(rows * width);
    double* const out = xy.get();
    std::size_t r0 = 0;
    for (Chunk& ch : chunks) {
      const std::size_t u = ch.used;
      std::fill(out + r0, out + r0 + u, 1.0);
      for (std::size_t s = 0; s <= k_in; ++s) {
        const double* v = ch.data + (s + 1) * ch.stride;
        std::copy(v, v + u, out + (s + 1) * rows + r0);
      }
      r0 += u;
      ch.values.reset();
    }
    parser.held().reset();
  }

  if (!offset.empty()) {
    double* y = xy.get() + (k + 1) * rows;
    for (std::size_t r = 0; r < rows; ++r) y[r] -= offset[r];
  }

  Design d;
  d.records = n;
  d.covariates = static_cast<std::int32_t>(k);
  d.covariate_names = std::move(names);
  d.response_name = response_name;
  d.header = header;
  d.separator = sep;
  d.records_dropped = static_cast<std::int64_t>(parser.dropped().size());
  d.dropped = std::move(parser.dropped());
  d.line_marks = std::move(parser.line_marks());
  if (chosen.formula_given) {
    d.formula = chosen.formula.text;
    d.terms.emplace_back(CONSTANT_TERM);
    for (const std::string& c : d.covariate_names) d.terms.push_back(c);
  }
  if (!offset.empty()) {
    d.offset = std::move(offset);
    d.offset_name = header && !columns.names[static_cast<std::size_t>(chosen.offset)].empty()
                        ? columns.names[static_cast<std::size_t>(chosen.offset)]
                        : "x" + std::to_string(chosen.offset + 1);
  }
  d.adopt(std::move(xy), rows * width);
  design = std::move(d);
  return {};
}

}  // namespace

}  // namespace skewreg::table
