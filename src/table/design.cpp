// The design from the records parsed: each covariate's coding (a number,
// or treatment contrasts for a factor: its levels, reference and 0/1
// columns), the names, and the packed values laid out from the parser's
// column storage (moved together in place when the table was all numbers
// in one storage).
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "records.hpp"
#include "table_internal.hpp"

namespace skewreg::table {

namespace {

std::string number_name(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// How a covariate enters the design.
struct Coding {
  bool factor = false;
  std::size_t first = 0;  // its first column in the design
  std::size_t width = 1;
  // Text factor: level id -> column offset (-1: the reference).
  std::vector<std::int32_t> offset_of_id;
  // Numeric factor: the levels ascending, and their column offsets.
  std::vector<double> values;
  std::vector<std::int32_t> offset_of_value;
};

Problem failed(const std::string& source, const std::string& what) {
  return {Status::input_error, source + ": " + what};
}

}  // namespace

Problem build_design(RecordParser& parser, const Columns& columns, const Chosen& chosen, char sep,
                     const std::string& name, Design& design) {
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
  std::vector<Coding> coding(k_in);
  std::vector<std::string> names;
  std::size_t next = 1;
  for (std::size_t s = 0; s < k_in; ++s) {
    UsedColumn& col = cols[s];
    Coding& c = coding[s];
    const std::int32_t j = chosen.covariates[s];
    const std::string& header_name = header ? columns.names[static_cast<std::size_t>(j)] : std::string();
    const std::string base = header_name.empty() ? "x" + std::to_string(s + 1) : header_name;
    c.first = next;
    const bool text = col.text_line != 0;
    if (!text && !chosen.numeric_factor[s]) {
      if (chosen.has_reference[s]) {
        return failed(name, col.label + " is numeric: a reference level needs it coded as a factor "
                                        "(list it among the factors)");
      }
      names.push_back(base);
      ++next;
      continue;
    }
    c.factor = true;
    std::vector<std::string> level_names;
    std::size_t reference = 0;
    if (text) {
      // Levels in byte order of their text.
      std::vector<std::int32_t> order(col.levels.size());
      std::iota(order.begin(), order.end(), 0);
      std::sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) {
        return col.levels[static_cast<std::size_t>(a)] < col.levels[static_cast<std::size_t>(b)];
      });
      for (const std::int32_t id : order) level_names.push_back(col.levels[static_cast<std::size_t>(id)]);
      if (chosen.has_reference[s]) {
        const auto it = std::find(level_names.begin(), level_names.end(), chosen.reference[s]);
        if (it == level_names.end()) {
          return failed(name, col.label + ": no level " + shown(chosen.reference[s]) +
                                  " to take as the reference; the levels are " + shown_list(level_names));
        }
        reference = static_cast<std::size_t>(it - level_names.begin());
      }
      c.offset_of_id.assign(col.levels.size(), -1);
      std::int32_t off = 0;
      for (std::size_t r = 0; r < order.size(); ++r) {
        if (r != reference) c.offset_of_id[static_cast<std::size_t>(order[r])] = off++;
      }
    } else {
      std::set<double> distinct;
      for (const Chunk& ch : chunks) {
        const double* v = ch.data + (s + 1) * ch.stride;
        for (std::size_t r = 0; r < ch.used; ++r) {
          if (distinct.insert(v[r]).second && distinct.size() > MAX_FACTOR_LEVELS) {
            return failed(name, col.label + ": a factor with more than " +
                                    std::to_string(MAX_FACTOR_LEVELS) + " levels");
          }
        }
      }
      c.values.assign(distinct.begin(), distinct.end());
      for (const double v : c.values) level_names.push_back(number_name(v));
      if (chosen.has_reference[s]) {
        double want = 0.0;
        std::size_t at = c.values.size();
        if (read_number(chosen.reference[s], want) == NumberRead::ok) {
          at = static_cast<std::size_t>(std::lower_bound(c.values.begin(), c.values.end(), want) -
                                        c.values.begin());
          if (at < c.values.size() && c.values[at] != want) at = c.values.size();
        }
        if (at == c.values.size()) {
          return failed(name, col.label + ": no level " + shown(chosen.reference[s]) +
                                  " to take as the reference; the levels are " + shown_list(level_names));
        }
        reference = at;
      }
      c.offset_of_value.assign(c.values.size(), -1);
      std::int32_t off = 0;
      for (std::size_t r = 0; r < c.values.size(); ++r) {
        if (r != reference) c.offset_of_value[r] = off++;
      }
    }
    if (level_names.size() < 2) {
      return failed(name, col.label + " is coded as a factor but has a single level " +
                              shown(level_names.empty() ? std::string() : level_names[0]) +
                              " in the records used: a factor needs two levels or more");
    }
    c.width = level_names.size() - 1;
    for (std::size_t r = 0; r < level_names.size(); ++r) {
      if (r != reference) names.push_back(base + "[T." + level_names[r] + "]");
    }
    next += c.width;
  }
  const std::size_t k = next - 1;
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
  const bool coded = std::any_of(coding.begin(), coding.end(), [](const Coding& c) { return c.factor; });
  const bool one_chunk = chunks.size() == 1 && chunks[0].values != nullptr;
  const bool held = parser.held() != nullptr &&
                    std::none_of(chunks.begin(), chunks.end(), [](const Chunk& c) { return c.values != nullptr; });
  if (!coded && (one_chunk || held)) {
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
        if (s == k_in || !coding[s].factor) {
          const std::size_t column = s == k_in ? k + 1 : coding[s].first;
          std::copy(v, v + u, out + column * rows + r0);
          continue;
        }
        const Coding& c = coding[s];
        for (std::size_t w = 0; w < c.width; ++w) {
          std::fill(out + (c.first + w) * rows + r0, out + (c.first + w) * rows + r0 + u, 0.0);
        }
        for (std::size_t r = 0; r < u; ++r) {
          std::int32_t off = -1;
          if (!c.offset_of_id.empty()) {
            off = c.offset_of_id[static_cast<std::size_t>(v[r])];
          } else {
            const auto at = std::lower_bound(c.values.begin(), c.values.end(), v[r]) - c.values.begin();
            off = c.offset_of_value[static_cast<std::size_t>(at)];
          }
          if (off >= 0) out[(c.first + static_cast<std::size_t>(off)) * rows + r0 + r] = 1.0;
        }
      }
      r0 += u;
      ch.values.reset();
    }
    parser.held().reset();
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
  d.adopt(std::move(xy), rows * width);
  design = std::move(d);
  return {};
}

}  // namespace skewreg::table
